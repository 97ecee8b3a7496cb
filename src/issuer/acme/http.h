// SPDX-License-Identifier: Apache-2.0
#pragma once

// HTTPS requests to an ACME server on libcurl, loaded when the first ACME
// run needs it (every other run starts without it): HTTPS only, the
// configured roots or the system store, proxies from the environment, no
// redirects, connect and total deadlines and a cap on every body.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace orvane::issuer::acme {

using platform::Result;

struct HttpOptions {
  std::string roots = {};  // a PEM file of trusted roots; empty: the system store
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
  size_t max_body = size_t{1} << 20;
};

struct HttpResponse {
  long status = 0;
  std::string body = {};
  // Header lines as received, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers = {};

  // The first value of header `name` (lower case); empty when absent.
  std::string Header(std::string_view name) const;
  // The URLs of the Link headers with rel="`rel`".
  std::vector<std::string> Links(std::string_view rel) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A GET (or HEAD with `head`). Errors: "GET URL: reason".
  [[nodiscard]] virtual Result<HttpResponse> Get(const std::string& url, bool head = false) = 0;
  // A POST of `body` as application/jose+json, asking for `accept`.
  [[nodiscard]] virtual Result<HttpResponse> Post(const std::string& url, std::string_view body,
                                                  std::string_view accept = {}) = 0;
};

// A client on libcurl. Error when the library cannot be loaded.
[[nodiscard]] Result<std::unique_ptr<HttpClient>> NewHttpClient(HttpOptions options);

}  // namespace orvane::issuer::acme
