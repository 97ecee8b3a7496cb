// SPDX-License-Identifier: Apache-2.0
#include "issuer/acme/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "log/log.h"
#include "platform/cleanup.h"
#include "platform/ossl.h"
#include "x509/cert_time.h"

namespace orvane::issuer::acme {

using platform::Error;
using platform::Fail;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with the round counter in post, where rounds spent waiting for a busy CA count too.
// With bad nonces alone, attempts 0 to 9 are retried and the eleventh such answer is returned as
// an error.
constexpr int kMaxNonceRetries = 10;
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// A missing key, a value that is no string and a `j` that is no object all give "", so callers
// test for empty and never meet a JSON exception.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) {
    return "";
  }
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// With exceptions off, a parse error comes back as a discarded value. Callers rely on getting an
// object, because json::value() throws on anything else. The message gives the status and size of
// the body rather than its text.
Result<json> parseJson(std::string_view what, const HttpResponse& resp) {
  json j = json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error::New(std::string(what) + ": the server's answer is not a JSON object (" +
                           std::to_string(resp.status) + ", " + std::to_string(resp.body.size()) +
                           " bytes)"));
  }
  return j;
}

// The common name of the issuer of the last certificate of `pem`.
std::string topIssuerCN(const std::string& pem) {
  platform::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::string cn;
  // Each pass overwrites `cn`, so the last certificate read decides. The loop ends when no further
  // certificate can be read; text without a certificate gives "".
  while (platform::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    char buf[256] = {};
    const int len = X509_NAME_get_text_by_NID(X509_get_issuer_name(cert.get()), NID_commonName, buf,
                                              sizeof buf);
    cn = len > 0 ? std::string(buf, static_cast<size_t>(len)) : "";
  }
  // Reaching the end of the input leaves an error in OpenSSL's queue, which a later, unrelated
  // check could mistake for its own.
  platform::ClearOsslErrors();
  return cn;
}

// A termination signal noted while the run's answers to the challenges are
// out: no further request, and no further wait, so the run unwinds.
Error interrupted(int sig) {
  return Error::New(std::string("interrupted by ") + platform::TerminationSignalName(sig));
}

// Gives "type: detail", just one of them when the other is missing, and "" when there is neither.
std::string describe(const json& problem) {
  std::string text = str(problem, "type");
  if (const std::string detail = str(problem, "detail"); !detail.empty()) {
    text += text.empty() ? detail : ": " + detail;
  }
  return text;
}

}  // namespace

// Works for any body: one that is not a JSON object, such as a proxy's HTML page, leaves just the
// request and the status. Each subproblem adds a line naming its identifier, so a refused order
// shows which names were at fault.
Error ProblemError(std::string_view what, const HttpResponse& resp) {
  json p = json::parse(resp.body, nullptr, false);
  std::string text = std::string(what) + ": " + std::to_string(resp.status);
  if (!p.is_discarded() && p.is_object()) {
    text += " " + describe(p);
  }
  Error err = Error::New(text);
  if (!p.is_discarded() && p.is_object() && p.contains("subproblems") &&
      p["subproblems"].is_array()) {
    for (const json& sub : p["subproblems"]) {
      // The reference keeps the conditional's temporary alive. A missing identifier becomes a null
      // value, for which str gives "".
      const json& id = sub.is_object() && sub.contains("identifier") ? sub["identifier"] : json();
      err = log::WithLine(err, "%s: %s", str(id, "value"), describe(sub));
    }
  }
  return err;
}

// Reads both forms HTTP allows, a number of seconds or a date. An empty or unreadable value gives
// nullopt, and the caller picks its own fallback.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  if (value.empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  const std::string v(value);
  const long secs = std::strtol(v.c_str(), &end, 10);
  // The whole text has to be the number: "120" is 120 seconds, while a date stops strtol at its
  // first letter and goes on to strptime. A negative number fits neither form and ends as nullopt.
  if (end != v.c_str() && *end == '\0' && secs >= 0) {
    return std::chrono::seconds(secs);
  }
  std::tm tm{};
  if (strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm) == nullptr) {
    return std::nullopt;
  }
  // timegm takes the fields as UTC, which the GMT of the format calls for; mktime would shift them
  // by the local zone. A date already past gives 0 instead of a negative wait.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  return std::max(std::chrono::seconds(0),
                  std::chrono::duration_cast<std::chrono::seconds>(at - now));
}

// Has to succeed before the other requests, which take their URLs from `directory_` or from
// answers obtained through it. This is a plain GET without nonce or signature, so it has its own
// busy loop instead of going through post.
Result<void> Client::LoadDirectory() {
  const auto since = Clock::now();
  Result<HttpResponse> resp;
  for (;;) {
    resp = http_.Get(directory_url_);
    if (!resp) {
      return Fail(log::WithLine(resp.error(), "ACME directory %s unreachable: %v", directory_url_,
                                resp.error()));
    }
    auto busy = waitBusy(*resp, "GET " + directory_url_, since);
    if (!busy) {
      return Fail(busy.error());
    }
    if (!*busy) {
      break;
    }
  }
  if (resp->status != 200) {
    return Fail(ProblemError("GET " + directory_url_, *resp));
  }
  auto dir = parseJson("ACME directory " + directory_url_, *resp);
  if (!dir) {
    return Fail(dir.error());
  }
  directory_ = std::move(*dir);
  // Checking these up front lets nonce() use newNonce without a test of its own. An entry that
  // issuing does not need, such as revokeCert, is left to endpoint when it is asked for.
  for (const char* name : {"newNonce", "newAccount", "newOrder"}) {
    if (str(directory_, name).empty()) {
      return Fail(Error::New("ACME directory " + directory_url_ + " has no " + name));
    }
  }
  return {};
}

Result<std::string> Client::endpoint(const char* name) const {
  std::string url = str(directory_, name);
  if (url.empty()) {
    return Fail(Error::New("ACME directory " + directory_url_ + " has no " + name));
  }
  return url;
}

// A nonce is good for one request, so the saved one is taken out as it is returned. post saves the
// nonce of each answer, which spares the extra HEAD request whenever an answer carried one.
Result<std::string> Client::nonce() {
  if (!nonce_.empty()) {
    return std::exchange(nonce_, {});
  }
  const std::string url = str(directory_, "newNonce");
  auto resp = http_.Get(url, /*head=*/true);
  if (!resp) {
    return Fail(resp.error());
  }
  std::string n = resp->Header("replay-nonce");
  if (n.empty()) {
    return Fail(
        Error::New("HEAD " + url + ": no Replay-Nonce (" + std::to_string(resp->status) + ")"));
  }
  return n;
}

// Waits out a 429 or 503 as long as the CA asks and the bound allows: true
// to try again; false when the answer is no such status.
Result<bool> Client::waitBusy(const HttpResponse& resp, const std::string& what,
                              Clock::time_point since) {
  if (resp.status != 429 && resp.status != 503) {
    return false;
  }
  const auto now = std::chrono::system_clock::now();
  // A missing or unreadable Retry-After counts as one second.
  const auto wait = RetryAfter(resp.Header("retry-after"), now).value_or(std::chrono::seconds(1));
  // The wait ahead is added to the time already spent, so a hopeless wait fails at once and not
  // after sleeping. With a bound of 60 s, 50 s spent and 20 s asked, 70 is past 60 and the run
  // gives up now.
  if (Clock::now() - since + wait > waits_.busy_total) {
    return Fail(log::WithLine(ProblemError(what, resp),
                              "the CA asks to retry after %s; that is past the %v this run waits",
                              x509::FormatUTC(std::chrono::floor<std::chrono::seconds>(now + wait)),
                              platform::DurationText(waits_.busy_total)));
  }
  log::Infof("The CA is busy (%d): retrying in %ds", resp.status, wait.count());
  if (!platform::SleepUnlessTerminating(wait)) {
    return Fail(interrupted(platform::TerminationPending()));
  }
  return true;
}

// Sends one signed request and returns an answer below 400; anything else becomes an error. A null
// `payload` signs an empty string, which ACME takes as a read of the resource, and so differs from
// a payload of {}.
Result<HttpResponse> Client::post(const std::string& url, const json* payload,
                                  std::string_view accept) {
  const auto since = Clock::now();
  // The loop has no limit of its own: bad nonces are bounded by kMaxNonceRetries and busy answers
  // by `busy_total`, measured from `since` across all rounds. Each round signs anew because the
  // nonce is part of the signed header.
  for (int attempt = 0;; ++attempt) {
    if (const int sig = platform::TerminationPending(); sig != 0) {
      return Fail(interrupted(sig));
    }
    auto n = nonce();
    if (!n) {
      return Fail(n.error());
    }
    json header{{"nonce", *n}, {"url", url}};
    // ACME wants exactly one of the two: the public key while no account URL is known, the account
    // URL from then on.
    if (account_url_.empty()) {
      header["jwk"] = signer_.Jwk();
    } else {
      header["kid"] = account_url_;
    }
    auto jws = FlattenedJws(signer_, std::move(header), payload ? payload->dump() : "");
    if (!jws) {
      return Fail(jws.error());
    }
    auto resp = http_.Post(url, *jws, accept);
    if (!resp) {
      return Fail(resp.error());
    }
    // Saved before the status is looked at, since error answers carry a nonce as well. Without the
    // header this leaves "" and the next round fetches one.
    nonce_ = resp->Header("replay-nonce");
    if (resp->status == 400 && attempt < kMaxNonceRetries &&
        resp->body.find(kBadNonce) != std::string::npos) {
      continue;  // the error's own nonce is fresh
    }
    auto busy = waitBusy(*resp, "POST " + url, since);
    if (!busy) {
      return Fail(busy.error());
    }
    if (*busy) {
      continue;
    }
    if (resp->status >= 400) {
      return Fail(ProblemError("POST " + url, *resp));
    }
    return std::move(*resp);
  }
}

// For callers that need just the body; NewOrder and poll call post themselves because they also
// read headers.
Result<json> Client::postJson(const std::string& url, const json* payload) {
  auto resp = post(url, payload);
  if (!resp) {
    return Fail(resp.error());
  }
  return parseJson("POST " + url, *resp);
}

// Sets `account_url_`, which switches later requests from the key to the account URL, so it comes
// before NewOrder. With `only_existing` the terms, contact and binding are left out, and an error
// answer from the CA is passed on.
Result<std::string> Client::Account(const AccountRequest& request, bool only_existing) {
  auto url = endpoint("newAccount");
  if (!url) {
    return Fail(url.error());
  }
  const json meta = directory_.value("meta", json::object());
  json payload = json::object();
  if (only_existing) {
    payload["onlyReturnExisting"] = true;
  } else {
    if (const std::string tos = str(meta, "termsOfService"); !tos.empty()) {
      if (!request.agree_tos) {
        return Fail(Error::New("the CA publishes terms of service at " + tos +
                               ": read them and set acme.agreetos: true"));
      }
      payload["termsOfServiceAgreed"] = true;
    }
    if (!request.email.empty()) {
      payload["contact"] = json::array({"mailto:" + request.email});
    }
    if (!request.eab_kid.empty() && request.eab_key != nullptr) {
      // The binding covers the account's public key and the newAccount URL, tying this key to the
      // account the CA knows under `eab_kid`.
      auto eab = ExternalAccountBinding(request.eab_kid, *request.eab_key, signer_.Jwk(), *url);
      if (!eab) {
        return Fail(eab.error());
      }
      payload["externalAccountBinding"] = std::move(*eab);
    } else if (meta.is_object() && meta.value("externalAccountRequired", false)) {
      return Fail(
          Error::New("the CA requires an external account binding: set acme.eabkid "
                     "and acme.eabhmacfile"));
    }
  }
  account_url_.clear();  // newAccount is signed with the JWK
  auto resp = post(*url, &payload);
  if (!resp) {
    return Fail(resp.error());
  }
  std::string location = resp->Header("location");
  if (location.empty()) {
    return Fail(Error::New("POST " + *url + ": no account URL (Location) in the answer"));
  }
  // Set only once the CA has named the account; after an earlier failure of the request it stays
  // empty and requests go on being signed with the key.
  account_url_ = location;
  return location;
}

// Leaves the order and its URL in the object, where Authorize and Finalize pick them up, so it has
// to run before both.
Result<std::string> Client::NewOrder(const std::vector<Identifier>& ids) {
  auto url = endpoint("newOrder");
  if (!url) {
    return Fail(url.error());
  }
  json list = json::array();
  for (const Identifier& id : ids) {
    list.push_back({{"type", id.type}, {"value", id.value}});
  }
  const json payload{{"identifiers", list}};
  auto resp = post(*url, &payload);
  if (!resp) {
    return Fail(resp.error());
  }
  auto order = parseJson("POST " + *url, *resp);
  if (!order) {
    return Fail(order.error());
  }
  order_url_ = resp->Header("location");
  if (order_url_.empty()) {
    return Fail(Error::New("POST " + *url + ": no order URL (Location) in the answer"));
  }
  order_ = std::move(*order);
  return order_url_;
}

// Asks until the status is `until` or "invalid", and returns the body in both cases: success here
// does not mean the wanted status, so callers compare it themselves. Other statuses, such as
// "pending" or "processing", keep it waiting.
Result<json> Client::poll(const std::string& url, std::string_view until) {
  const auto start = Clock::now();
  auto delay = waits_.first_poll;
  for (;;) {
    auto resp = post(url, nullptr);
    if (!resp) {
      return Fail(resp.error());
    }
    auto body = parseJson("POST " + url, *resp);
    if (!body) {
      return Fail(body.error());
    }
    const std::string status = str(*body, "status");
    if (status == until || status == "invalid") {
      return body;
    }
    // Tested after a request, so the resource is read at least once, and once more after a wait
    // that ran past the bound.
    if (Clock::now() - start > waits_.poll_total) {
      return Fail(Error::New(url + ": still " + status + " after " +
                             platform::DurationText(waits_.poll_total)));
    }
    // The CA's Retry-After when it gives one, else a delay that starts
    // short and doubles up to the cap.
    const auto asked = RetryAfter(resp->Header("retry-after"), std::chrono::system_clock::now());
    // Retry-After can lengthen the wait but not shorten it: with a delay of 4 s, an answer of 1 s
    // still waits 4 s and one of 10 s waits 10 s. The delay doubles either way; from 1 s with a
    // cap of 5 s it runs 1, 2, 4, 5, 5.
    if (!platform::SleepUnlessTerminating(asked ? std::max<std::chrono::milliseconds>(*asked, delay)
                                                : delay)) {
      return Fail(interrupted(platform::TerminationPending()));
    }
    delay = std::min(delay * 2, waits_.poll_cap);
  }
}

// The answers have to stay in place until this returns, since the CA may fetch them at any time
// before it has decided. Taking them away is left to the solver's owner.
Result<void> Client::Authorize(ChallengeSolver& solver) {
  if (!order_.contains("authorizations") || !order_["authorizations"].is_array()) {
    return Fail(Error::New(order_url_ + ": the order lists no authorizations"));
  }
  // Every challenge is answered and triggered first, so that the CA
  // validates them side by side; then each is waited for.
  std::vector<std::pair<std::string, std::string>> pending;  // URL, identifier
  for (const json& a : order_["authorizations"]) {
    if (!a.is_string()) {
      continue;
    }
    auto name = startAuthorization(a.get<std::string>(), solver);
    if (!name) {
      return Fail(name.error());
    }
    // An empty name marks an authorization that is valid already, with nothing to wait for.
    if (!name->empty()) {
      pending.emplace_back(a.get<std::string>(), *name);
    }
  }
  for (const auto& [url, name] : pending) {
    if (auto r = finishAuthorization(url, name, solver.Type()); !r) {
      return r;
    }
  }
  return {};
}

// Puts the answer for one authorization in place and tells the CA to check it, without waiting for
// the outcome. Returns the identifier's name for finishAuthorization.
Result<std::string> Client::startAuthorization(const std::string& url, ChallengeSolver& solver) {
  auto authz = postJson(url, nullptr);
  if (!authz) {
    return Fail(authz.error());
  }
  const std::string status = str(*authz, "status");
  if (status == "valid") {
    return "";  // authorized already (an earlier order of the account)
  }
  const std::string name = str(authz->value("identifier", json::object()), "value");
  // A named copy, because `chosen` points into it and is used to the end of the function; looping
  // over the temporary would leave that pointer dangling.
  const json challenges = authz->value("challenges", json::array());
  const json* chosen = nullptr;
  for (const json& c : challenges) {
    if (str(c, "type") == solver.Type()) {
      chosen = &c;
    }
  }
  if (chosen == nullptr) {
    return Fail(
        Error::New(name + ": the CA offers no " + std::string(solver.Type()) + " challenge"));
  }
  auto thumb = Thumbprint(signer_.Jwk());
  if (!thumb) {
    return Fail(thumb.error());
  }
  const std::string token = str(*chosen, "token");
  // The answer for a wildcard belongs to its base domain: "*.example.org" is presented as
  // "example.org", while messages keep the full name.
  const std::string id = name.starts_with("*.") ? name.substr(2) : name;
  // The answer must be in place before the request below, after which the CA may validate at once.
  if (auto r = solver.Present(id, token, KeyAuthorization(token, *thumb)); !r) {
    return Fail(r.error());
  }
  // The empty object is what starts the validation; a null payload would merely read the
  // challenge.
  const json empty = json::object();
  if (auto r = postJson(str(*chosen, "url"), &empty); !r) {
    return Fail(r.error());
  }
  return name;
}

Result<void> Client::finishAuthorization(const std::string& url, const std::string& name,
                                         std::string_view type) {
  auto done = poll(url, "valid");
  if (!done) {
    return Fail(done.error());
  }
  if (str(*done, "status") != "valid") {
    std::string why;
    // The reason for a refusal sits in the challenge and not in the authorization. If several
    // challenges carry an error, the last one is shown.
    for (const json& c : done->value("challenges", json::array())) {
      if (c.is_object() && c.contains("error")) {
        why = ": " + describe(c["error"]);
      }
    }
    return Fail(
        Error::New("the CA did not validate " + name + " (" + std::string(type) + ")" + why));
  }
  return {};
}

// Takes the order from "ready" to "valid" and fetches the certificate. The order becomes ready
// once its authorizations are valid, so Authorize comes first.
Result<DownloadedChain> Client::Finalize(std::span<const uint8_t> csr,
                                         const std::string& preferred_chain) {
  auto ready = poll(order_url_, "ready");
  if (!ready) {
    return Fail(ready.error());
  }
  if (str(*ready, "status") != "ready") {
    return Fail(Error::New(order_url_ + ": the order is " + str(*ready, "status") + " " +
                           describe(ready->value("error", json::object()))));
  }
  const json payload{{"csr", Base64Url(csr)}};
  // The answer's body is not used: issuing may take a while, so the order is polled again for the
  // outcome.
  if (auto r = postJson(str(*ready, "finalize"), &payload); !r) {
    return Fail(r.error());
  }
  auto valid = poll(order_url_, "valid");
  if (!valid) {
    return Fail(valid.error());
  }
  // The certificate's URL is part of a valid order; a "valid" without one is treated as a failure
  // too.
  const std::string cert_url = str(*valid, "certificate");
  if (str(*valid, "status") != "valid" || cert_url.empty()) {
    return Fail(Error::New(order_url_ + ": the order is " + str(*valid, "status") +
                           " after finalize " + describe(valid->value("error", json::object()))));
  }
  return download(cert_url, preferred_chain);
}

Result<DownloadedChain> Client::download(const std::string& url,
                                         const std::string& preferred_chain) {
  constexpr std::string_view kPemChain = "application/pem-certificate-chain";
  auto resp = post(url, nullptr, kPemChain);
  if (!resp) {
    return Fail(resp.error());
  }
  DownloadedChain first{.pem = resp->body, .top_issuer = topIssuerCN(resp->body)};
  // No further request is made when there is no preference or the default chain already meets it.
  // The comparison is exact, case included.
  if (preferred_chain.empty() || first.top_issuer == preferred_chain) {
    return first;
  }
  // Alternates are fetched one by one up to the first match. A failed download ends the run here,
  // even though the default chain is at hand.
  for (const std::string& alt : resp->Links("alternate")) {
    auto other = post(alt, nullptr, kPemChain);
    if (!other) {
      return Fail(other.error());
    }
    DownloadedChain chain{.pem = other->body, .top_issuer = topIssuerCN(other->body)};
    if (chain.top_issuer == preferred_chain) {
      return chain;
    }
  }
  // A preference that no chain meets is logged and is not an error.
  log::Infof("No chain of the CA ends at \"%s\": taking the default one (%s)", preferred_chain,
             first.top_issuer);
  return first;
}

// Signed with the account URL if Account has set one, otherwise with the signer's own key. The
// answer's body is not needed, as post has already turned a refusal into an error.
Result<void> Client::Revoke(std::span<const uint8_t> der) {
  auto url = endpoint("revokeCert");
  if (!url) {
    return Fail(url.error());
  }
  const json payload{{"certificate", Base64Url(der)}};
  auto resp = post(*url, &payload);
  if (!resp) {
    return Fail(resp.error());
  }
  return {};
}

}  // namespace orvane::issuer::acme
