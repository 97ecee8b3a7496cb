// The engine that runs the openssl program for every cryptographic step.

#include "generator/openssl_engine.h"

#include <utility>

#include "generator/opensslutil/config.h"
#include "generator/opensslutil/genkey.h"
#include "generator/opensslutil/genpass.h"
#include "log/log.h"

namespace orvane::generator {

namespace {

using platform::PKey;
using platform::Result;
using platform::Secret;

// Keeps no state but the runner: a method that needs openssl passes its arguments and run_ to an
// opensslutil function, then hands the result or the error back as it came.
class OpensslEngine final : public Engine {
 public:
  explicit OpensslEngine(opensslutil::Runner run) : run_(std::move(run)) {}

  std::string_view StartNotice() const override {
    return "FIPS mode is enabled. OpenSSL will be used for crypto operations.";
  }

  // DerivePassphrase below has a single derivation to offer, the PBKDF2 one in genpass.cc.
  bool SupportsOldPassphraseScheme() const override { return false; }

  Result<PKey> GenerateKey(const KeySpec& spec) const override {
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added without its case. A value that matches no case leaves the switch and reaches the
    // error, so a Result is still returned.
    switch (spec.kind) {
      case KeySpec::Kind::RSA:
        return opensslutil::GenerateRSAPrivateKey(spec.bits, run_);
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

  // The program reads the key from config.KeyFile itself; `key` is what the
  // certificate it prints must carry.
  Result<std::vector<uint8_t>> IssueCertificate(const CertificateTemplate& tmpl,
                                                const Config& config, EVP_PKEY* key) const override {
    auto job = opensslutil::NewConfig(tmpl, config.Expiry, config.IsClient, config.KeyFile,
                                      config.Signer.KeyFile, config.Signer.CertFile);
    // Logged before the run, so that when openssl fails the log still shows the configuration it
    // was given.
    log::Info("Generated openssl.cnf:", job.OpenSSLCnf);
    return job.CreateCertificate(config.Passphrase, key, run_);
  }

 private:
  // Set once at construction and lent to the opensslutil calls, which is how a test puts a
  // recorder in place of the real program.
  opensslutil::Runner run_;
};

}  // namespace

std::unique_ptr<Engine> NewOpensslEngine(opensslutil::Runner run) {
  return std::make_unique<OpensslEngine>(std::move(run));
}

std::unique_ptr<Engine> NewOpensslEngine() {
  return NewOpensslEngine(opensslutil::DefaultRunner());
}

}  // namespace orvane::generator
