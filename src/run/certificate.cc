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
#include "x509/start_date.h"

namespace orvane::run {

using config::Config;
using config::FileRole;
using engine::Engine;
using platform::Error;
using platform::Fail;
using platform::Result;
using x509::ParseStartDate;

namespace {

// Warnings for settings that give a certificate nobody can use or that drop
// part of the configuration without a word.
void warnTemplate(const Config& config) {
  if (config.Expiry == 0) {
    log::Warningf(
        "expiry is 0 hours: the certificate is valid for no time; set expiry in hours "
        "(8760 is a year)");
  } else if (config.Expiry < 0) {
    log::Warningf(
        "expiry is %d hours: the certificate ends before it starts; set expiry in hours "
        "(8760 is a year)",
        config.Expiry);
  }
  const bool group = !config.Auth.Group.empty();
  const bool dataset = !config.Auth.DatasetID.empty();
  if (group != dataset) {
    log::Warningf("auth is ignored: auth.%s is set but auth.%s is empty, and it needs both",
                  group ? "group" : "datasetid", group ? "datasetid" : "group");
  }
}

}  // namespace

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
  issuer::LocalCAFiles files{.cert_file = config.Signer.CertFile,
                             .key_file = config.Signer.KeyFile,
                             .encrypted = config.Signer.Encrypted};
  if (inputs.signer_cert == nullptr) {
    return issuer::NewLocalCA(engine, std::move(files));
  }
  return issuer::NewLocalCA(engine, std::move(files), inputs.signer_cert);
}

Result<void> CheckIssuerBeforeKeyWork(const Config& config, const issuer::Issuer& issuer,
                                      std::chrono::system_clock::time_point now) {
  std::chrono::sys_seconds start = std::chrono::floor<std::chrono::seconds>(now);
  if (!config.StartDate.empty()) {
    auto parsed = ParseStartDate(config.StartDate);
    if (!parsed) {
      return {};  // reported when the template is made
    }
    start = *parsed;
  }
  return issuer.CheckBeforeKeyWork(start);
}

Result<issuer::Issued> GenerateCertificate(const Config& config, const issuer::Issuer& issuer,
                                           const engine::SubjectKey& key) {
  auto tmpl = NewCertificateTemplate(config, std::chrono::system_clock::now());
  if (!tmpl) {
    return Fail(tmpl.error());
  }
  FitKeyUsageToKey(*tmpl, key.key);
  if (!UsesAcme(config)) {
    warnTemplate(config);  // the CA decides the validity
  }
  return issuer.Issue(*tmpl, key);
}

namespace {
Error saveError(const Error& err) {
  return log::WithLine(err, "Failed to save certificate: %v", err);
}

mode_t fileMode(FileRole role) { return config::RunFileFor(role).mode; }
}  // namespace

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
  auto saved = files.Prepare(config.CertFile, bytes,
                             {.temp_prefix = {}, .mode = fileMode(FileRole::kCert)}, saveError);
  if (!saved) {
    return Fail(saveError(saved.error()));
  }
  return saved;
}

Result<std::string> ChainFileText(const Config& config, const issuer::SharedCACert& signer,
                                  std::span<const uint8_t> der) {
  std::string text = auth::CertificatePemText(der);
  if (signer == nullptr) {
    return text;
  }
  if (!*signer) {
    return Fail(signer->error());
  }
  // The certificate was issued in an earlier run: make sure the file still
  // holds the certificate whose key signed it.
  const unsigned char* p = der.data();
  platform::X509Ptr issued(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* signer_key = X509_get0_pubkey((*signer)->cert.get());
  if (!issued || signer_key == nullptr || X509_verify(issued.get(), signer_key) != 1) {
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
  if (!text) {
    return Fail(chainError(text.error()));
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()),
                                       text->size());
  auto saved = files.Prepare(config.ChainFile, bytes,
                             {.temp_prefix = {}, .mode = fileMode(FileRole::kChain)}, chainError);
  if (!saved) {
    return Fail(chainError(saved.error()));
  }
  return saved;
}

}  // namespace

Result<void> SaveChain(const Config& config, const issuer::SharedCACert& signer,
                       std::span<const uint8_t> der, platform::FileSet& files) {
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
  for (const auto& der : issued.chain) {
    text += auth::CertificatePemText(der);
  }
  return prepareChain(config, text, files);
}

}  // namespace orvane::run
