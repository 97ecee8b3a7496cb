// SPDX-License-Identifier: Apache-2.0
// The engine that runs the openssl program for every cryptographic step.

#include "engine/openssl_engine.h"

#include <utility>

#include "engine/opensslutil/config.h"
#include "engine/opensslutil/genkey.h"
#include "engine/opensslutil/genpass.h"
#include "log/log.h"

namespace orvane::engine {

using config::Config;
using x509::CertificateTemplate;

namespace {

using platform::PKey;
using platform::Result;
using platform::Secret;

constexpr int64_t kHoursPerDay = 24;

class OpensslEngine final : public Engine {
 public:
  explicit OpensslEngine(opensslutil::Runner run) : run_(std::move(run)) {}

  std::string_view StartNotice() const override {
    return "FIPS mode is enabled. OpenSSL will be used for crypto operations.";
  }

  // The openssl runs start the certificate at the moment of the run and take
  // its validity in whole days (-days), and refuse zero days.
  Result<void> CheckConfig(const Config& config) const override {
    if (config.KeyFile.empty() || config.CertFile.empty()) {
      return {};  // no certificate is issued
    }
    if (!config.StartDate.empty()) {
      log::Warningf(
          "startdate is ignored in FIPS mode: the certificate is valid from the moment "
          "of the run");
    }
    if (config.Backdate != 0) {
      log::Warningf(
          "backdate is ignored in FIPS mode: the certificate is valid from the moment "
          "of the run");
    }
    if (config.Expiry < kHoursPerDay) {
      return platform::Fail(
          platform::Error::New("expiry of " + std::to_string(config.Expiry) +
                               " hours is less than one day, the shortest validity in FIPS mode"));
    }
    if (config.Expiry % kHoursPerDay != 0) {
      log::Warningf(
          "expiry of %d hours is not a whole number of days: FIPS mode rounds it down to "
          "%d hours",
          config.Expiry, config.Expiry / kHoursPerDay * kHoursPerDay);
    }
    return {};
  }

  bool SupportsOldPassphraseScheme() const override { return false; }

  // FIPS mode keeps to the key types that validated modules approve for
  // certificate signatures; Ed25519 is left out.
  Result<void> CheckKeyRequest(const KeyRequest& request) const override {
    if (request.kind == KeyRequest::Kind::Ed25519) {
      return platform::Fail(ErrEd25519InFipsMode);
    }
    return {};
  }

  Result<PKey> GenerateKey(const KeyRequest& request) const override {
    if (auto r = CheckKeyRequest(request); !r) {
      return platform::Fail(r.error());
    }
    switch (request.kind) {
      case KeyRequest::Kind::RSA:
        return opensslutil::GenerateRSAPrivateKey(request.bits, run_);
      case KeyRequest::Kind::EC:
        return opensslutil::GenerateECPrivateKey(request.curve, run_);
      case KeyRequest::Kind::Ed25519:
        break;
    }
    return platform::Fail(platform::Error::New("unsupported key kind"));
  }

  Result<PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase) const override {
    return opensslutil::LoadPrivateKey(path, passphrase, run_);
  }

  Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key,
                              const Secret& passphrase) const override {
    return opensslutil::SavePrivateKey(path, key, passphrase, run_);
  }

  Result<Secret> DerivePassphrase(std::string_view enc_key) const override {
    return opensslutil::GenPassphrase(enc_key, run_);
  }

  // The program reads the key from `key_path` itself; `key` is what the
  // certificate it prints must carry.
  Result<std::vector<uint8_t>> IssueCertificate(const CertificateTemplate& tmpl,
                                                const Config& config, EVP_PKEY* key,
                                                const std::string& key_path) const override {
    auto job = opensslutil::NewConfig(tmpl, config.Expiry, config.IsClient, key_path,
                                      config.Signer.KeyFile, config.Signer.CertFile);
    log::Info("Generated openssl.cnf:", job.OpenSSLCnf);
    return job.CreateCertificate(config.Passphrase, key, run_);
  }

 private:
  opensslutil::Runner run_;
};

}  // namespace

std::unique_ptr<Engine> NewOpensslEngine(opensslutil::Runner run) {
  return std::make_unique<OpensslEngine>(std::move(run));
}

std::unique_ptr<Engine> NewOpensslEngine() {
  return NewOpensslEngine(opensslutil::DefaultRunner());
}

}  // namespace orvane::engine
