// SPDX-License-Identifier: Apache-2.0
// Issuing a certificate: the template, a check that the configured signer can
// sign it, then the engine signs it; saving it, alone or as one file of the
// run's set.

#include "run/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "auth/cert.h"
#include "config/run_files.h"
#include "engine/engine.h"
#include "log/log.h"
#include "run/cert_template.h"
#include "x509/cert_time.h"
#include "x509/start_date.h"

namespace orvane::run {

using config::Config;
using config::FileRole;
using engine::Engine;
using platform::Error;
using platform::Fail;
using platform::Result;
using x509::CertificateTime;
using x509::FormatUTC;
using x509::ParseStartDate;

namespace {

// A validity bound of a certificate and its text ("2025-01-31 12:00:00 UTC");
// false when OpenSSL cannot read it.
bool validityTime(const ASN1_TIME* t, std::chrono::sys_seconds& out, std::string& text) {
  auto seconds = CertificateTime(t);
  if (!seconds) {
    return false;
  }
  out = *seconds;
  text = FormatUTC(out);
  return true;
}

// Whether the certificate at `path` can sign `tmpl`: a CA by its basic
// constraints (a version 1 certificate without extensions counts as a legacy
// root), keyCertSign among its key usages when it lists any, and valid at the
// new certificate's start. A certificate it signs otherwise is one no
// verifier accepts. Warns when the new certificate outlives its signer.
Result<void> checkSigner(const std::string& path, X509* ca, std::chrono::sys_seconds start,
                         std::chrono::sys_seconds end, bool warn) {
  const bool legacy_root = X509_get_version(ca) == X509_VERSION_1 && X509_get_ext_count(ca) == 0;
  if (!legacy_root) {
    int critical = 0;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(ca, NID_basic_constraints, &critical, nullptr));
    const bool is_ca = bc != nullptr && bc->ca != 0;
    const bool has_bc = bc != nullptr || critical == -2;
    BASIC_CONSTRAINTS_free(bc);
    if (!is_ca) {
      return Fail(Error::New(path + " is not a CA certificate (" +
                             (has_bc ? "basicConstraints CA:FALSE" : "no basicConstraints") + ")"));
    }
    // UINT32_MAX: no keyUsage extension, so every use is allowed.
    const uint32_t usage = X509_get_key_usage(ca);
    if (usage != UINT32_MAX && (usage & KU_KEY_CERT_SIGN) == 0) {
      return Fail(Error::New(path + " may not sign certificates (keyUsage without keyCertSign)"));
    }
  }
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
  std::string not_before_text;
  std::string not_after_text;
  if (!validityTime(X509_get0_notBefore(ca), not_before, not_before_text) ||
      !validityTime(X509_get0_notAfter(ca), not_after, not_after_text)) {
    return Fail(Error::New(path + " has a validity period that cannot be read"));
  }
  if (start < not_before) {
    return Fail(Error::New(path + " is not valid until " + not_before_text +
                           ", after the new certificate's start"));
  }
  if (start > not_after) {
    return Fail(Error::New(path + " expired on " + not_after_text));
  }
  if (warn && end > not_after) {
    log::Warningf("the new certificate outlives its signer: %s expires on %s", path,
                  not_after_text);
  }
  return {};
}

// Says which way signer.encrypted is wrong when the CA key could not be
// loaded and the file's form disagrees with the setting.
void hintSignerEncryption(const Config& config) {
  auto encrypted = auth::IsKeyFileEncrypted(config.Signer.KeyFile);
  if (!encrypted) {
    return;
  }
  if (*encrypted && !config.Signer.Encrypted) {
    log::Errorf("hint: the signer key %s is encrypted; set signer.encrypted: true%s",
                config.Signer.KeyFile,
                config.Passphrase.empty() ? " and an enckeyfile whose passphrase opens it" : "");
  } else if (*encrypted && config.Passphrase.empty()) {
    log::Errorf(
        "hint: the signer key %s is encrypted but this run has no passphrase; set enckeyfile",
        config.Signer.KeyFile);
  } else if (!*encrypted && config.Signer.Encrypted && !config.Passphrase.empty()) {
    log::Errorf("hint: the signer key %s is not encrypted; set signer.encrypted: false",
                config.Signer.KeyFile);
  }
}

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

Result<void> CheckConfiguredSigner(const Config& config, std::chrono::sys_seconds start,
                                   std::chrono::sys_seconds end, bool warn) {
  if (config.Signer.CertFile.empty()) {
    return {};
  }
  // A certificate that does not load is left to the engine's loader, whose
  // errors say why.
  auto ca = auth::LoadCertPem(auth::FilePath{config.Signer.CertFile});
  if (!ca) {
    return {};
  }
  if (auto usable = checkSigner(config.Signer.CertFile, ca->get(), start, end, warn); !usable) {
    log::Errorf("Unable to load CA cert/key pair: %v", usable.error());
    return usable;
  }
  return {};
}

Result<void> CheckSignerBeforeKeyWork(const Config& config,
                                      std::chrono::system_clock::time_point now) {
  std::chrono::sys_seconds start = std::chrono::floor<std::chrono::seconds>(now);
  if (!config.StartDate.empty()) {
    auto parsed = ParseStartDate(config.StartDate);
    if (!parsed) {
      return {};  // reported when the template is made
    }
    start = *parsed;
  }
  return CheckConfiguredSigner(config, start, start, /*warn=*/false);
}

Result<std::vector<uint8_t>> GenerateCertificate(const Config& config, EVP_PKEY* key,
                                                 const Engine& engine) {
  return GenerateCertificate(config, key, config.KeyFile, engine);
}

Result<std::vector<uint8_t>> GenerateCertificate(const Config& config, EVP_PKEY* key,
                                                 const std::string& key_path,
                                                 const Engine& engine) {
  auto tmpl = NewCertificateTemplate(config, std::chrono::system_clock::now());
  if (!tmpl) {
    return Fail(tmpl.error());
  }
  fitKeyUsageToKey(*tmpl, key);
  warnTemplate(config);
  if (auto usable = CheckConfiguredSigner(config, tmpl->NotBefore, tmpl->NotAfter, true); !usable) {
    return Fail(usable.error());
  }
  auto der = engine.IssueCertificate(*tmpl, config, key, key_path);
  if (!der && !config.Signer.CertFile.empty()) {
    hintSignerEncryption(config);
  }
  return der;
}

namespace {
void logSaveError(const platform::Error& err) {
  log::Errorf("Failed to save certificate: %v", err);
}

mode_t fileMode(FileRole role) { return config::RunFileFor(role).Mode; }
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
      logSaveError(r.error());
    }
    return r;
  }
  // Written whole beside its target, as one PEM block, to be renamed by the
  // set's commit.
  const std::string text = auth::CertificatePemText(der);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  auto saved = files.Prepare(config.CertFile, bytes,
                             {.temp_prefix = {}, .mode = fileMode(FileRole::kCert)}, logSaveError);
  if (!saved) {
    logSaveError(saved.error());
  }
  return saved;
}

Result<std::string> ChainFileText(const Config& config, std::span<const uint8_t> der) {
  std::string text = auth::CertificatePemText(der);
  if (config.Signer.CertFile.empty()) {
    return text;
  }
  auto signer = auth::LoadCertPem(auth::FilePath{config.Signer.CertFile});
  if (!signer) {
    return Fail(signer.error());
  }
  // The file is read a second time after signing: make sure it still holds
  // the certificate whose key signed this one.
  const unsigned char* p = der.data();
  platform::X509Ptr issued(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* signer_key = X509_get0_pubkey(signer->get());
  if (!issued || signer_key == nullptr || X509_verify(issued.get(), signer_key) != 1) {
    platform::ClearOsslErrors();
    return Fail(Error::New("signer certificate " + config.Signer.CertFile +
                           " did not issue the certificate"));
  }
  auto signer_der = platform::ToDer<i2d_X509>(signer->get(), "encoding the signer certificate");
  if (!signer_der) {
    return Fail(signer_der.error());
  }
  text += auth::CertificatePemText(*signer_der);
  return text;
}

Result<void> SaveChain(const Config& config, std::span<const uint8_t> der,
                       platform::FileSet& files) {
  if (config.ChainFile.empty()) {
    return {};
  }
  auto text = ChainFileText(config, der);
  auto log_error = [](const Error& err) {
    log::Errorf("Failed to save certificate chain: %v", err);
  };
  if (!text) {
    log_error(text.error());
    return Fail(text.error());
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()),
                                       text->size());
  auto saved = files.Prepare(config.ChainFile, bytes,
                             {.temp_prefix = {}, .mode = fileMode(FileRole::kChain)}, log_error);
  if (!saved) {
    log_error(saved.error());
  }
  return saved;
}

}  // namespace orvane::run
