// SPDX-License-Identifier: Apache-2.0
#include "issuer/acme/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "issuer/acme/library.h"
#include "platform/cleanup.h"

namespace orvane::issuer::acme {

using platform::Error;
using platform::Fail;

namespace {

// The libcurl functions we call, resolved once from the shared library.
struct Curl {
  // Each member takes its type from libcurl's own declaration through decltype, so a call through
  // the pointer is checked like a direct one, yet the program does not link against libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_reset) reset = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// F is deduced from the member passed as `out`, so the cast always matches the pointer's declared
// type. A missing symbol leaves `out` null and returns false.
template <typename F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// Loading happens once per process. The outcome stays in the statics, so after a failure each
// later call returns the same error without trying again, and after a success each caller gets the
// same table, valid until the process exits.
Result<const Curl*> loadCurl() {
  static std::once_flag once;
  static Curl curl;
  static std::string failure;
  std::call_once(once, [] {
    auto loaded = LoadLibrary("libcurl.so.4");
    if (!loaded) {
      failure = loaded.error().Text();
      return;
    }
    void* lib = *loaded;
    // The && chain stops at the first missing function, so global_init below is called only once
    // all ten pointers are set.
    const bool ok = resolve(lib, "curl_global_init", curl.global_init) &&
                    resolve(lib, "curl_easy_init", curl.easy_init) &&
                    resolve(lib, "curl_easy_setopt", curl.setopt) &&
                    resolve(lib, "curl_easy_perform", curl.perform) &&
                    resolve(lib, "curl_easy_getinfo", curl.getinfo) &&
                    resolve(lib, "curl_easy_cleanup", curl.cleanup) &&
                    resolve(lib, "curl_easy_reset", curl.reset) &&
                    resolve(lib, "curl_easy_strerror", curl.strerror) &&
                    resolve(lib, "curl_slist_append", curl.slist_append) &&
                    resolve(lib, "curl_slist_free_all", curl.slist_free_all);
    if (!ok || curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "loading libcurl: a function is missing or it does not start";
    }
  });
  if (!failure.empty()) {
    return Fail(Error::New(failure));
  }
  return &curl;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f may have.
std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// What one transfer collects: the body up to the cap, and the headers.
struct Transfer {
  // Filled by onBody and onHeader through the user pointer. `over_cap` records why a transfer was
  // cut short, since libcurl itself reports just a write error.
  HttpResponse response = {};
  size_t max_body = 0;
  bool over_cap = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The test comes before the append, so the stored body never exceeds `max_body`. A body of
  // exactly that size passes: with a cap of 10 and 8 bytes held, a piece of 2 is kept and a piece
  // of 3 ends the transfer.
  if (t->response.body.size() + len > t->max_body) {
    t->over_cap = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, len);
  return len;
}

// libcurl passes one complete header line per call, the status line and the closing blank line
// included. The blank line has no colon and is skipped. The split is at the first colon, so
// "Retry-After: 5" is stored as ("retry-after", "5") and later colons stay in the value.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after 100 Continue)
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(lower(std::string(line.substr(0, colon))),
                                     trim(line.substr(colon + 1)));
  }
  // The full length is returned for skipped lines too, because any other count makes libcurl abort
  // the transfer.
  return size * n;
}

// A termination signal noted during a transfer ends it within a second
// (libcurl calls this at least that often), so the run can unwind.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return platform::TerminationPending() != 0 ? 1 : 0;
}

// The easy handle carries the state of the transfer in progress, so one client serves one request
// at a time and must not be used by two threads at once.
class CurlClient final : public HttpClient {
 public:
  // One handle for every request: its connection (and TLS session) is
  // reused from one request to the next.
  CurlClient(const Curl& curl, HttpOptions options)
      : curl_(curl), options_(std::move(options)), handle_(curl.easy_init(), curl.cleanup) {}

  Result<HttpResponse> Get(const std::string& url, bool head) override {
    return perform(head ? "HEAD" : "GET", url, nullptr, {});
  }

  Result<HttpResponse> Post(const std::string& url, std::string_view body,
                            std::string_view accept) override {
    return perform("POST", url, &body, accept);
  }

 private:
  // Runs after each reset, which drops all of these options. libcurl keeps the address of `t`, so
  // `t` must live until the transfer ends. setopt is variadic, so numbers must be passed as long,
  // hence the L suffixes and the casts.
  void setCommon(CURL* h, Transfer& t, const std::string& url) const {
    curl_.setopt(h, CURLOPT_URL, url.c_str());
    curl_.setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // A 3xx answer comes back to the caller as an ordinary response with its status and headers.
    curl_.setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would interfere with the handlers
    // of the process and with other threads.
    curl_.setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_.setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_.setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_.setopt(h, CURLOPT_USERAGENT, "orvane-pki");
    if (!options_.roots.empty()) {
      curl_.setopt(h, CURLOPT_CAINFO, options_.roots.c_str());
      // With CAINFO alone, libcurl could still consult its built-in certificate directory.
      // Clearing the path leaves the given file as the source of roots.
      curl_.setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_.setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_.setopt(h, CURLOPT_WRITEDATA, &t);
    curl_.setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_.setopt(h, CURLOPT_HEADERDATA, &t);
    curl_.setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    // libcurl calls the progress function only when NOPROGRESS is off. Without this line a
    // termination signal would not end a transfer early.
    curl_.setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  // A null `body` means GET or HEAD, while a pointer to an empty view is still a POST. Success
  // means that a response arrived, whatever its status: a 404 or 500 is returned as a value, and
  // judging it is left to the caller.
  Result<HttpResponse> perform(std::string_view method, const std::string& url,
                               const std::string_view* body, std::string_view accept) const {
    CURL* const raw = handle_.get();
    // The constructor cannot report a failed easy_init, so the null handle turns up here, on the
    // first request.
    if (raw == nullptr) {
      return Fail(Error::New(std::string(method) + " " + url + ": libcurl cannot start"));
    }
    // Clears the options of the previous request, so that a HEAD's NOBODY or a POST's body does
    // not leak into this one. Open connections and cached TLS sessions survive a reset.
    curl_.reset(raw);
    Transfer t{.max_body = options_.max_body};
    setCommon(raw, t, url);
    curl_slist* headers = nullptr;
    if (body != nullptr) {
      headers = curl_.slist_append(headers, "Content-Type: application/jose+json");
      headers = curl_.slist_append(headers, "Expect:");  // no 100-continue round trip
      curl_.setopt(raw, CURLOPT_POST, 1L);
      // libcurl does not copy these bytes, so `body` must stay valid until perform returns. The
      // view need not end in a NUL, which is why the size is set explicitly.
      curl_.setopt(raw, CURLOPT_POSTFIELDS, body->data());
      curl_.setopt(raw, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else if (method == "HEAD") {
      curl_.setopt(raw, CURLOPT_NOBODY, 1L);
    }
    if (!accept.empty()) {
      headers = curl_.slist_append(headers, ("Accept: " + std::string(accept)).c_str());
    }
    curl_.setopt(raw, CURLOPT_HTTPHEADER, headers);
    const CURLcode rc = curl_.perform(raw);
    // The list may be freed only after the transfer, because libcurl reads it while sending. It is
    // null when no header was added, which the call accepts.
    curl_.slist_free_all(headers);
    // The causes we know are tested before `rc`, because libcurl would describe them just as a
    // write error or an aborted callback. A signal noted during the transfer also turns a
    // completed response into an error.
    if (t.over_cap) {
      return Fail(Error::New(std::string(method) + " " + url + ": response body over " +
                             platform::SizeText(options_.max_body)));
    }
    if (const int sig = platform::TerminationPending(); sig != 0) {
      return Fail(Error::New(std::string(method) + " " + url + ": interrupted by " +
                             platform::TerminationSignalName(sig)));
    }
    if (rc != CURLE_OK) {
      return Fail(Error::New(std::string(method) + " " + url + ": " + curl_.strerror(rc)));
    }
    curl_.getinfo(raw, CURLINFO_RESPONSE_CODE, &t.response.status);
    // The explicit move is needed: `response` is a member of a local, which a plain return would
    // copy, body and all.
    return std::move(t.response);
  }

  const Curl& curl_;
  const HttpOptions options_;
  std::unique_ptr<CURL, void (*)(CURL*)> handle_;
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  // The comparison is exact. onHeader stores names in lower case, so a `name` with capitals
  // matches nothing.
  for (const auto& [k, v] : headers) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

std::vector<std::string> HttpResponse::Links(std::string_view rel) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k != "link") {
      continue;
    }
    // One header may hold several links: <url>;rel="x", <url2>;rel="y"
    size_t at = 0;
    // Each link's parameters run from its '>' to the next '<' or the end of the value. In
    // <u1>;rel="next", <u2>;rel="alternate" the first link gets ;rel="next", and the second
    // ;rel="alternate", so asking for "alternate" yields u2. An unclosed '<' ends the scan of this
    // header but keeps the links already found.
    while ((at = v.find('<', at)) != std::string::npos) {
      const size_t end = v.find('>', at);
      if (end == std::string::npos) {
        break;
      }
      const size_t next = v.find('<', end);
      const std::string params =
          v.substr(end + 1, next == std::string::npos ? std::string::npos : next - end - 1);
      const std::string want = "rel=\"" + std::string(rel) + "\"";
      // The relation is accepted with or without quotes.
      if (params.find(want) != std::string::npos ||
          params.find("rel=" + std::string(rel)) != std::string::npos) {
        out.push_back(v.substr(at + 1, end - at - 1));
      }
      // Continuing from the '>' moves the search past this link, so the loop always advances.
      at = end;
    }
  }
  return out;
}

Result<std::unique_ptr<HttpClient>> NewHttpClient(HttpOptions options) {
  auto curl = loadCurl();
  if (!curl) {
    return Fail(curl.error());
  }
  return std::make_unique<CurlClient>(**curl, std::move(options));
}

}  // namespace orvane::issuer::acme
