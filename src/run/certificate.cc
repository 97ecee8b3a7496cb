// SPDX-License-Identifier: Apache-2.0
// Issuing a certificate: the issuer the configuration asks for, the template,
// then the issue; saving the certificate and its chain, alone or as files of
// the run's set.

#include "run/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "auth/cert.h"
#include "config/run_files.h"
#include "engine/engine.h"
#include "issuer/local_ca.h"
#include "issuer/self_signed.h"
#include "log/log.h"
#include "run/acme.h"
#include "run/cert_template.h"
#include "run/ownership.h"
#include "x509/start_date.h"

namespace orvane::run {

using config::Config;
using config::FileRole;
using engine::Engine;
using platform::Error;
using platform::Fail;
using platform::Result;
using x509::ParseStartDate;

namespace {}  // namespace

// ACME is tested first, so it takes precedence even when Signer.CertFile is set. The result of
// reading the ACME setup is handed over unexamined, which means a failed read is not reported by
// this function.
std::unique_ptr<issuer::Issuer> NewIssuer(const Config& config, const RunInputs& inputs,
                                          const Engine& engine) {
  if (UsesAcme(config)) {
    return issuer::NewAcmeCA(engine, std::make_shared<const Result<issuer::AcmeSetup>>(
                                         ReadAcmeSetup(config, inputs, engine)));
  }
  // Only the CA certificate path decides: a certificate without a key path
  // goes to the loader, which refuses it.
  if (config.Signer.CertFile.empty()) {
    return issuer::NewSelfSigned(engine);
  }
  // The old passphrase is cloned because `inputs` is const and stays in use after this call: a key
  // left by a rotation may still have to be opened with it.
  issuer::LocalCAFiles files{.cert_file = config.Signer.CertFile,
                             .key_file = config.Signer.KeyFile,
                             .encrypted = config.Signer.Encrypted,
                             .old_passphrase = inputs.old_passphrase.Clone(),
                             .old_source = config.OldEncKeyFile};
  // With a certificate already read, the issuer gets that same object, which is also the one a
  // chain rewrite verifies against.
  if (inputs.signer_cert == nullptr) {
    return issuer::NewLocalCA(engine, std::move(files));
  }
  return issuer::NewLocalCA(engine, std::move(files), inputs.signer_cert);
}

// Expiry is in hours while Backdate is in seconds. Zero counts as no backdate: 300 gives
// backdate_set true and backdate_seconds 300, 0 gives false and 0.
engine::Engine::Validity ConfiguredValidity(const Config& config) {
  return {.start_date_set = !config.StartDate.empty(),
          .backdate_set = config.Backdate != 0,
          .expiry_hours = config.Expiry,
          .backdate_seconds = config.Backdate};
}

std::chrono::sys_seconds IssueStart(const Config& config, const Engine& engine,
                                    std::chrono::system_clock::time_point now) {
  // Both conditions must hold: an engine that starts certificates at the moment of the run gets
  // `now` even when a start date is configured.
  if (!config.StartDate.empty() && engine.FollowsStartDate()) {
    if (auto parsed = ParseStartDate(config.StartDate)) {
      return *parsed;
    }
  }
  // Certificate times have whole seconds. Rounding down keeps the start from lying after `now`:
  // 12:00:00.9 gives 12:00:00.
  return std::chrono::floor<std::chrono::seconds>(now);
}

Result<void> CheckIssuerBeforeKeyWork(const Config& config, const issuer::Issuer& issuer,
                                      const Engine& engine,
                                      std::chrono::system_clock::time_point now) {
  // Without this exit IssueStart would fall back to `now`, and the signer would be judged at a
  // moment the configuration never asked for.
  if (!config.StartDate.empty() && !ParseStartDate(config.StartDate)) {
    return {};  // reported when the template is made
  }
  return issuer.CheckBeforeKeyWork(IssueStart(config, engine, now));
}

Result<issuer::Issued> GenerateCertificate(const Config& config, const issuer::Issuer& issuer,
                                           const engine::SubjectKey& key, const Engine* engine) {
  // The clock is read once, so the template and the validity set below start from the same moment.
  const auto now = std::chrono::system_clock::now();
  auto tmpl = NewCertificateTemplate(config, now);
  if (!tmpl) {
    return Fail(tmpl.error());
  }
  // The template is built first, so its own failures still apply before its dates are replaced. At
  // 10:00:00.7 with a lifetime of 24 hours, NotBefore becomes 10:00:00 and NotAfter 10:00:00 the
  // next day. A null `engine` leaves the template's dates alone.
  if (engine != nullptr && !engine->FollowsStartDate()) {
    tmpl->NotBefore = std::chrono::floor<std::chrono::seconds>(now);
    tmpl->NotAfter = tmpl->NotBefore + engine->Lifetime(ConfiguredValidity(config));
  }
  // The template comes from the configuration alone and knows nothing of the actual key, so the
  // usage has to be fitted before the issue signs it in.
  FitKeyUsageToKey(*tmpl, key.key);
  return issuer.Issue(*tmpl, key);
}

namespace {
Error saveError(const Error& err) {
  return log::WithLine(err, "Failed to save certificate: %v", err);
}

// The mode comes from the run's file table, the same source the ownership rewrite of kept files
// uses.
mode_t fileMode(FileRole role) { return config::RunFileFor(role).mode; }
}  // namespace

// Wraps the overload below in a set of one file. A failed preparation returns before Commit, so
// CertFile is not replaced.
Result<void> saveCertificate(const Config& config, std::span<const uint8_t> der) {
  platform::FileSet files;
  if (auto r = saveCertificate(config, der, files); !r) {
    return r;
  }
  return files.Commit();
}

Result<void> saveCertificate(const Config& config, std::span<const uint8_t> der,
                             platform::FileSet& files) {
  if (config.CertFile.empty()) {
    // No target to reserve beside: the PEM writer refuses it and says why.
    auto r = auth::SavePEM(config.CertFile, der, "CERTIFICATE", platform::Secret());
    if (!r) {
      return Fail(saveError(r.error()));
    }
    return r;
  }
  // Written whole beside its target, as one PEM block, to be renamed by the
  // set's commit.
  const std::string text = auth::CertificatePemText(der);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto opts = OutputWriteOptions(config, fileMode(FileRole::kCert));
  // saveError is used twice: Prepare takes it for a rename that fails later in the commit, and the
  // check below applies it to failures met now, including options that could not be made.
  auto saved = opts ? files.Prepare(config.CertFile, bytes, *opts, saveError)
                    : Result<void>(Fail(opts.error()));
  if (!saved) {
    return Fail(saveError(saved.error()));
  }
  return saved;
}

Result<std::string> ChainFileText(const Config& config, const issuer::SharedCACert& signer,
                                  std::span<const uint8_t> der) {
  std::string text = auth::CertificatePemText(der);
  // `signer` has three states: null for a self-signed certificate, a held error from reading the
  // file, or a held certificate.
  if (signer == nullptr) {
    return text;
  }
  if (!*signer) {
    return Fail(signer->error());
  }
  // The certificate was issued in an earlier run: make sure the file still
  // holds the certificate whose key signed it.
  const unsigned char* p = der.data();
  // d2i_X509 advances the pointer it is given, hence the separate `p`; `der` itself stays at its
  // start.
  platform::X509Ptr issued(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Borrowed from the signer's certificate, so it must not be freed here.
  EVP_PKEY* signer_key = X509_get0_pubkey((*signer)->cert.get());
  // X509_verify gives 1 for a matching signature, 0 for a mismatch and a negative value on error,
  // so anything but 1 is refused. Only the signature is compared, not names or dates.
  if (!issued || signer_key == nullptr || X509_verify(issued.get(), signer_key) != 1) {
    // Entries left in OpenSSL's error queue could otherwise be taken for the failure of a later
    // call.
    platform::ClearOsslErrors();
    return Fail(Error::New("signer certificate " + config.Signer.CertFile +
                           " did not issue the certificate"));
  }
  text += auth::CertificatePemText((*signer)->der);
  return text;
}

namespace {

// `err` carrying the chain's line.
Error chainError(const Error& err) {
  return log::WithLine(err, "Failed to save certificate chain: %v", err);
}

// Adds `text` as ChainFile to `files`; a failure, here or in the commit,
// carries the chain's line.
Result<void> prepareChain(const Config& config, const Result<std::string>& text,
                          platform::FileSet& files) {
  // Taking the text as a Result lets both SaveChain overloads share this path, and a text that
  // could not be made gets the same line as a failed write.
  if (!text) {
    return Fail(chainError(text.error()));
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()),
                                       text->size());
  auto opts = OutputWriteOptions(config, fileMode(FileRole::kChain));
  auto saved = opts ? files.Prepare(config.ChainFile, bytes, *opts, chainError)
                    : Result<void>(Fail(opts.error()));
  if (!saved) {
    return Fail(chainError(saved.error()));
  }
  return saved;
}

}  // namespace

Result<void> SaveChain(const Config& config, const issuer::SharedCACert& signer,
                       std::span<const uint8_t> der, platform::FileSet& files) {
  // Tested before the text is made, so a run without a chain file never fails on a signer
  // mismatch.
  if (config.ChainFile.empty()) {
    return {};
  }
  return prepareChain(config, ChainFileText(config, signer, der), files);
}

Result<void> SaveChain(const Config& config, const issuer::Issued& issued,
                       platform::FileSet& files) {
  if (config.ChainFile.empty()) {
    return {};
  }
  std::string text = auth::CertificatePemText(issued.certificate);
  // The issued certificate stays first and the issuer's order is kept: a chain of two gives three
  // PEM blocks, an empty one just the certificate.
  for (const auto& der : issued.chain) {
    text += auth::CertificatePemText(der);
  }
  return prepareChain(config, text, files);
}

}  // namespace orvane::run
