// SPDX-License-Identifier: Apache-2.0
#include "issuer/acme_ca.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "issuer/acme/challenge.h"
#include "issuer/acme/client.h"
#include "issuer/acme/http.h"
#include "issuer/acme/jose.h"
#include "log/log.h"
#include "platform/cleanup.h"
#include "x509/csr.h"
#include "x509/san.h"

namespace orvane::issuer {

using acme::Identifier;
using acme::json;
using platform::Error;
using platform::Fail;

namespace {

// Obtains a certificate from an ACME CA, and revokes one with the same account. Issuing turns the
// template into a list of identifiers, opens a session, places an order, answers its challenges,
// finalizes with a request signed by the certificate's key, and checks the download before
// packaging it. The identifier list ties these steps together: the order, the request and the
// final comparison of names all use it. The client receives the order only once, so the order,
// authorization and finalization calls must keep their sequence. Revocation needs just a session
// and the certificate's DER.
constexpr std::chrono::seconds kHookDeadline{60};
// How long a run that got a termination signal may take to take its answers
// to the challenges away before it ends anyway.
constexpr std::chrono::seconds kCleanupGrace{30};

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
  // byte above 0x7f would be where char is signed.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The identifiers of the template: its common name and DNS names (once
// each, in lower case), then its IP addresses.
std::vector<Identifier> identifiers(const CertificateTemplate& tmpl) {
  // The order of this list matters: makeRequest takes the subject's common name from its first
  // entry.
  std::vector<Identifier> ids;
  std::set<std::string> seen;
  auto add = [&](std::string type, std::string value) {
    if (!value.empty() && seen.insert(type + ":" + value).second) {
      ids.push_back({std::move(type), std::move(value)});
    }
  };
  if (!tmpl.Subject.CommonName.empty()) {
    // A common name that parses as an IP address becomes an "ip" identifier in FormatIPAddress's
    // spelling, so that the same address among IPAddresses is recognized as a duplicate.
    const auto ip = x509::ParseIPAddress(tmpl.Subject.CommonName);
    add(ip ? "ip" : "dns", ip ? x509::FormatIPAddress(*ip) : lower(tmpl.Subject.CommonName));
  }
  for (const std::string& dns : tmpl.DNSNames) {
    add("dns", lower(dns));
  }
  for (const x509::IPAddress& ip : tmpl.IPAddresses) {
    add("ip", x509::FormatIPAddress(ip));
  }
  return ids;
}

// The names of `cert`'s alternative names, as identifiers are written.
std::set<std::string> certNames(X509* cert) {
  std::set<std::string> names;
  // The result is null for a certificate without this extension. The loop is then skipped and the
  // empty set returned, which cannot equal the wanted names because issue refuses an empty
  // identifier list.
  platform::GeneralNames gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens.get(), i);
    if (gen->type == GEN_DNS) {
      const ASN1_STRING* s = gen->d.dNSName;
      names.insert("dns:" +
                   lower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     static_cast<size_t>(ASN1_STRING_length(s)))));
    } else if (gen->type == GEN_IPADD) {
      const ASN1_STRING* s = gen->d.iPAddress;
      x509::IPAddress ip{};
      const int len = ASN1_STRING_length(s);
      if (len == 4) {
        ip[10] = ip[11] = 0xff;
        std::copy_n(ASN1_STRING_get0_data(s), 4, ip.begin() + 12);
      } else if (len == 16) {
        std::copy_n(ASN1_STRING_get0_data(s), 16, ip.begin());
      }
      names.insert("ip:" + x509::FormatIPAddress(ip));
    } else {
      // No wanted name is spelled "other", since those all start with a type and a colon. A single
      // URI or e-mail name therefore makes the comparison in checkIssued fail instead of going
      // unnoticed.
      names.insert("other");
    }
  }
  return names;
}

// The certificates of a PEM chain, in order.
Result<std::vector<platform::X509Ptr>> parseChain(const std::string& pem) {
  platform::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<platform::X509Ptr> certs;
  // The loop ends when a read yields no certificate, which is also how the end of the text shows.
  // That last read leaves an entry in OpenSSL's error queue, so the queue is cleared below even on
  // success.
  while (platform::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    certs.push_back(std::move(cert));
  }
  platform::ClearOsslErrors();
  if (certs.empty()) {
    return Fail(Error::New("the CA's certificate download holds no PEM certificate"));
  }
  return certs;
}

// The downloaded certificate is the one asked for: the run's key, exactly
// the identifiers, and a chain that verifies up to its last certificate.
Result<void> checkIssued(const std::vector<platform::X509Ptr>& chain, EVP_PKEY* key,
                         const std::vector<Identifier>& ids) {
  // front() needs a non-empty chain, which parseChain ensures by returning an error when it found
  // no certificate.
  X509* leaf = chain.front().get();
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf), key) != 1) {
    return Fail(Error::New("the CA's certificate is not for this run's key"));
  }
  std::set<std::string> want;
  for (const Identifier& id : ids) {
    want.insert(id.type + ":" + id.value);
  }
  // Set equality refuses a missing name as well as an extra one: asked for a.example and
  // b.example, a certificate for only a.example fails, and so does one that adds c.example.
  if (certNames(leaf) != want) {
    return Fail(Error::New("the CA's certificate names differ from the identifiers asked for"));
  }
  platform::X509Store store(X509_STORE_new());
  platform::X509StoreCtx ctx(X509_STORE_CTX_new());
  platform::BorrowedCertStack untrusted(sk_X509_new_null());
  for (size_t i = 1; i < chain.size(); ++i) {
    // The push takes no reference of its own; the certificates still belong to `chain`, which must
    // outlive the verification.
    sk_X509_push(untrusted.get(), chain[i].get());
  }
  X509_STORE_add_cert(store.get(), chain.back().get());
  // The chain's last certificate is the anchor, and it is often an intermediate rather than a
  // self-signed root. Without this flag OpenSSL would go on looking for a self-signed issuer and
  // reject such a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) == 1 &&
                  X509_verify_cert(ctx.get()) == 1;
  // The reason is kept in the context, not in the error queue, so clearing the queue does not lose
  // it.
  const int why = X509_STORE_CTX_get_error(ctx.get());
  platform::ClearOsslErrors();
  if (!ok) {
    return Fail(Error::New(std::string("the CA's chain does not verify: ") +
                           X509_verify_cert_error_string(why)));
  }
  return {};
}

// Any challenge other than "dns-01" is answered over HTTP. There a webroot takes precedence over
// the listen address, and with neither set the responder listens on port 80 of the IPv6 wildcard
// address.
Result<std::unique_ptr<acme::ChallengeSolver>> newSolver(const AcmeSettings& s) {
  if (s.challenge == "dns-01") {
    return acme::NewDnsHook(s.dns_hook, kHookDeadline);
  }
  if (!s.webroot.empty()) {
    return acme::NewWebroot(s.webroot);
  }
  return acme::NewHttpResponder(s.listen.empty() ? "[::]:80" : s.listen);
}

// Answers the order's challenges through the configured solver and takes the
// answers away again. A termination signal meanwhile is held until they are
// gone: removing a DNS record runs the hook, which no signal handler can do,
// so the signal only makes the requests and waits stop, the failure unwinds
// through the solver's clean-up, and the process then ends as the signal
// would have ended it (with at most kCleanupGrace for all of it).
Result<void> authorize(const AcmeSettings& s, acme::Client& client) {
  // Declared before the solver so that it is destroyed after it: the deferral still holds while
  // the solver is cleaned up and destroyed.
  const platform::TerminationDeferred deferred(kCleanupGrace);
  auto solver = newSolver(s);
  if (!solver) {
    return Fail(solver.error());
  }
  // The result is kept rather than returned at once, because CleanUp has to run after a failed
  // authorization just as after a successful one.
  auto r = client.Authorize(**solver);
  if (const int sig = platform::TerminationPending(); sig != 0) {
    log::Infof("%s: taking the answers to the CA's challenges away before ending",
               platform::TerminationSignalName(sig));
  }
  (*solver)->CleanUp();
  return r;
}

// A client with its account, the directory loaded.
struct Session {
  // Members are destroyed in reverse order, so the client goes before the signer and the HTTP
  // client it was built on. Keep it declared last of the three.
  std::unique_ptr<acme::HttpClient> http;
  std::unique_ptr<acme::JwsSigner> signer;
  std::unique_ptr<acme::Client> client;
  std::string account_url;
};

// Loads the directory first, since ACME clients learn the CA's endpoints from it, and then settles
// the account: a known URL is used as it is, otherwise the CA is asked. `only_existing` is passed
// on with that question; issue sets it to false and RevokeAcme to true.
Result<Session> openSession(const AcmeSetup& setup, const engine::Engine& engine,
                            bool only_existing) {
  Session s;
  auto http = acme::NewHttpClient({.roots = setup.settings.roots});
  // A failed HTTP client is turned into a failed signer carrying the same error, so the one check
  // below covers both.
  auto signer = http ? acme::NewKeySigner(setup.account.key.get(), engine)
                     : Result<std::unique_ptr<acme::JwsSigner>>(Fail(http.error()));
  if (!signer) {
    return Fail(signer.error());
  }
  s.http = std::move(*http);
  s.signer = std::move(*signer);
  // The client is built on the heap objects themselves. Returning the Session moves only the
  // pointers, so the addresses stay the same.
  s.client = std::make_unique<acme::Client>(*s.http, *s.signer, setup.settings.directory);
  if (auto r = s.client->LoadDirectory(); !r) {
    return Fail(r.error());
  }
  if (!setup.account.known_url.empty()) {
    s.account_url = setup.account.known_url;
    s.client->UseAccount(s.account_url);
    return s;
  }
  const acme::AccountRequest req{.email = setup.settings.email,
                                 .agree_tos = setup.settings.agree_tos,
                                 .eab_kid = setup.settings.eab_kid,
                                 .eab_key = &setup.settings.eab_key};
  auto url = s.client->Account(req, only_existing);
  if (!url) {
    return Fail(url.error());
  }
  s.account_url = *url;
  return s;
}

Result<std::vector<uint8_t>> makeRequest(const std::vector<Identifier>& ids, EVP_PKEY* key,
                                         const engine::Engine& engine) {
  x509::CertificateRequestTemplate req;
  req.SignatureDigest = x509::CSRDigest::SHA256;
  // Ed25519 has its hash built into the signature scheme and takes no separate digest, so SHA256
  // is not asked for with such a key.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    req.SignatureDigest = x509::CSRDigest::Default;
  }
  for (const Identifier& id : ids) {
    if (id.type == "dns") {
      req.DNSNames.push_back(id.value);
    } else {
      req.IPAddresses.push_back(x509::ParseIPAddress(id.value).value_or(x509::IPAddress{}));
    }
  }
  // If the template had no common name, the first DNS name fills it. When the first identifier is
  // an IP address the subject stays empty and the address appears only among the alternative
  // names.
  if (!ids.empty() && ids.front().type == "dns") {
    req.Subject.CommonName = ids.front().value;
  }
  return engine.CreateRequest(req, key);
}

class AcmeCA final : public Issuer {
 public:
  AcmeCA(const engine::Engine& engine, std::shared_ptr<const Result<AcmeSetup>> setup)
      : engine_(engine), setup_(std::move(setup)) {}

  // The start time plays no part here. CheckCanIssue is not overridden, so its default also ends
  // up here, and trouble with the CA itself shows only in Issue.
  Result<void> CheckBeforeKeyWork(std::chrono::sys_seconds) const override {
    if (!*setup_) {
      return Fail(setup_->error());
    }
    return {};
  }

  Result<Issued> Issue(const CertificateTemplate& tmpl, const SubjectKey& key) const override {
    if (!*setup_) {
      return Fail(setup_->error());
    }
    auto issued = issue(**setup_, tmpl, key.key);
    if (!issued) {
      return Fail(log::WithLine(issued.error(), "Failed to get a certificate from %s: %v",
                                (*setup_)->settings.directory, issued.error()));
    }
    return issued;
  }

 private:
  Result<Issued> issue(const AcmeSetup& setup, const CertificateTemplate& tmpl,
                       EVP_PKEY* key) const;
  Result<Issued> package(const AcmeSetup& setup, const Session& session,
                         const acme::DownloadedChain& downloaded, const std::string& order_url,
                         EVP_PKEY* key, const std::vector<Identifier>& ids) const;

  const engine::Engine& engine_;
  std::shared_ptr<const Result<AcmeSetup>> setup_;
};

Result<Issued> AcmeCA::issue(const AcmeSetup& setup, const CertificateTemplate& tmpl,
                             EVP_PKEY* key) const {
  // Compared before the CA is contacted, so a mix-up of keys costs no order. ACME does not allow
  // the account key to be the certificate's key.
  if (EVP_PKEY_eq(key, setup.account.key.get()) == 1) {
    return Fail(Error::New("the certificate's key is the ACME account key (" +
                           setup.account.key_path + "): they must differ"));
  }
  const std::vector<Identifier> ids = identifiers(tmpl);
  if (ids.empty()) {
    return Fail(Error::New("no identifiers: set subject.CN or san"));
  }
  auto session = openSession(setup, engine_, /*only_existing=*/false);
  if (!session) {
    return Fail(session.error());
  }
  auto order_url = session->client->NewOrder(ids);
  if (!order_url) {
    return Fail(order_url.error());
  }
  if (auto r = authorize(setup.settings, *session->client); !r) {
    return Fail(r.error());
  }
  // The request is built from `ids`, not from the template, so it names what was ordered, without
  // duplicates and in the same spelling.
  auto csr = makeRequest(ids, key, engine_);
  if (!csr) {
    return Fail(csr.error());
  }
  auto downloaded = session->client->Finalize(*csr, setup.settings.preferred_chain);
  if (!downloaded) {
    return Fail(downloaded.error());
  }
  return package(setup, *session, *downloaded, *order_url, key, ids);
}

Result<Issued> AcmeCA::package(const AcmeSetup& setup, const Session& session,
                               const acme::DownloadedChain& downloaded,
                               const std::string& order_url, EVP_PKEY* key,
                               const std::vector<Identifier>& ids) const {
  auto chain = parseChain(downloaded.pem);
  if (!chain) {
    return Fail(chain.error());
  }
  // Nothing is encoded or handed back until the certificate has passed this check, so the files
  // and facts below always accompany a checked one.
  if (auto r = checkIssued(*chain, key, ids); !r) {
    return Fail(r.error());
  }
  Issued out;
  for (size_t i = 0; i < chain->size(); ++i) {
    auto der = platform::ToDer<i2d_X509>((*chain)[i].get(), "encoding the CA's certificate");
    if (!der) {
      return Fail(der.error());
    }
    (i == 0 ? out.certificate : out.chain.emplace_back()) = std::move(*der);
  }
  // The text is present only when this run made the account key; a key that was already there is
  // not written again. It is cloned because the setup is const and shared with other holders.
  if (!setup.account.new_pem.empty()) {
    out.files.push_back(
        {.path = setup.account.key_path,
         .bytes = std::make_shared<const platform::Secret>(setup.account.new_pem.Clone()),
         .mode = setup.account.key_mode});
  }
  // Unlike the key, the state file is part of every issue, including one that used a known account
  // URL.
  out.files.push_back({.path = setup.account.state_path,
                       .bytes = std::make_shared<const platform::Secret>(
                           AcmeStateText(setup.settings.directory, session.account_url)),
                       .mode = setup.account.state_mode});
  out.facts = {{"acmeDirectory", setup.settings.directory},
               {"acmeAccount", session.account_url},
               {"acmeOrder", order_url},
               {"acmeChain", downloaded.top_issuer}};
  return out;
}

}  // namespace

std::string AcmeStateText(const std::string& directory, const std::string& url) {
  return json{{"directory", directory}, {"account", url}}.dump() + "\n";
}

std::pair<std::string, std::string> ParseAcmeState(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  // Looking up a missing member of this non-const object adds a null, which then fails is_string.
  // The is_object test has to come first, because a lookup by name throws on an array or a string.
  if (j.is_discarded() || !j.is_object() || !j["directory"].is_string() ||
      !j["account"].is_string()) {
    return {};
  }
  return {j["directory"].get<std::string>(), j["account"].get<std::string>()};
}

std::unique_ptr<Issuer> NewAcmeCA(const engine::Engine& engine,
                                  std::shared_ptr<const Result<AcmeSetup>> setup) {
  return std::make_unique<AcmeCA>(engine, std::move(setup));
}

Result<platform::Secret> DecodeEabKey(std::string_view text) {
  // Only the end is trimmed, typically a final newline; white space elsewhere is left for the
  // decoder to judge. Text that is empty after trimming ends in the same error as malformed text.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  auto key = acme::DecodeBase64Url(text);
  if (!key || key->empty()) {
    return Fail(Error::New("not a base64url key"));
  }
  return key;
}

Result<void> RevokeAcme(const AcmeSetup& setup, const engine::Engine& engine,
                        std::span<const uint8_t> der) {
  auto session = openSession(setup, engine, /*only_existing=*/true);
  if (!session) {
    return Fail(session.error());
  }
  return session->client->Revoke(der);
}

}  // namespace orvane::issuer
