// SPDX-License-Identifier: Apache-2.0
#pragma once

// The ACME protocol (RFC 8555) over an HttpClient: the directory, nonces
// (with the badNonce retry), the account, orders, authorizations and their
// challenges, finalize, the certificate with its alternate chains, and
// revocation. Nothing here touches a file of the run.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "issuer/acme/challenge.h"
#include "issuer/acme/http.h"
#include "issuer/acme/jose.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::issuer::acme {

// How long the client waits for the CA, and for what.
struct Waits {
  std::chrono::milliseconds first_poll = std::chrono::milliseconds(20);
  std::chrono::milliseconds poll_cap = std::chrono::seconds(5);
  std::chrono::milliseconds poll_total = std::chrono::seconds(120);
  std::chrono::milliseconds busy_total = std::chrono::seconds(60);  // 429 and 503
};

struct AccountRequest {
  std::string email = {};
  bool agree_tos = false;
  std::string eab_kid = {};
  const platform::Secret* eab_key = nullptr;  // set with eab_kid
};

// An identifier of an order: "dns" or "ip" and its value.
struct Identifier {
  std::string type;
  std::string value;
};

// A certificate as the CA sent it: the PEM chain (certificate first) and the
// common name of the top certificate's issuer, which names the chain.
struct DownloadedChain {
  std::string pem;
  std::string top_issuer;
};

class Client {
 public:
  Client(HttpClient& http, const JwsSigner& signer, std::string directory, Waits waits = {})
      : http_(http), signer_(signer), directory_url_(std::move(directory)), waits_(waits) {}

  // Fetches the directory. Errors name its URL.
  [[nodiscard]] Result<void> LoadDirectory();

  // The account URL of the signer's key: created (or found) with
  // `request`, or, with `only_existing`, looked up without creating one.
  [[nodiscard]] Result<std::string> Account(const AccountRequest& request, bool only_existing);
  void UseAccount(std::string url) { account_url_ = std::move(url); }

  // A new order for `ids`; returns its URL and keeps its body.
  [[nodiscard]] Result<std::string> NewOrder(const std::vector<Identifier>& ids);

  // Every authorization of the order not yet valid, answered through
  // `solver` and waited for.
  [[nodiscard]] Result<void> Authorize(ChallengeSolver& solver);

  // Finalizes the order with the DER request `csr` and downloads the
  // certificate, with the alternate chain whose top issuer is
  // `preferred_chain` when one is (the default chain otherwise).
  [[nodiscard]] Result<DownloadedChain> Finalize(std::span<const uint8_t> csr,
                                                 const std::string& preferred_chain);

  // Revokes the DER certificate `der` with the account's key.
  [[nodiscard]] Result<void> Revoke(std::span<const uint8_t> der);

 private:
  [[nodiscard]] Result<HttpResponse> post(const std::string& url, const json* payload,
                                          std::string_view accept = {});
  [[nodiscard]] Result<std::string> nonce();
  [[nodiscard]] Result<json> postJson(const std::string& url, const json* payload);
  [[nodiscard]] Result<json> poll(const std::string& url, std::string_view until);
  // Answers and triggers the authorization at `url`: its identifier, or
  // empty when it is valid already.
  [[nodiscard]] Result<std::string> startAuthorization(const std::string& url,
                                                       ChallengeSolver& solver);
  [[nodiscard]] Result<void> finishAuthorization(const std::string& url, const std::string& name,
                                                 std::string_view type);
  [[nodiscard]] Result<DownloadedChain> download(const std::string& url,
                                                 const std::string& preferred_chain);
  [[nodiscard]] Result<std::string> endpoint(const char* name) const;
  // `what` names the request ("POST URL") in the error.
  [[nodiscard]] Result<bool> waitBusy(const HttpResponse& resp, const std::string& what,
                                      std::chrono::steady_clock::time_point since);

  HttpClient& http_;
  const JwsSigner& signer_;
  std::string directory_url_;
  Waits waits_;
  json directory_;
  std::string nonce_;
  std::string account_url_;
  std::string order_url_;
  json order_;
};

// The problem document of `resp` (RFC 7807) as an error: "METHOD URL: STATUS
// TYPE: detail", each subproblem a line of its own.
platform::Error ProblemError(std::string_view what, const HttpResponse& resp);

// Parses a Retry-After value (seconds or an HTTP date) into a wait from
// `now`; nullopt when absent or unreadable.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now);

}  // namespace orvane::issuer::acme
