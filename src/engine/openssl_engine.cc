// SPDX-License-Identifier: Apache-2.0
// The engine that runs the openssl program for every cryptographic step.

#include "engine/openssl_engine.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "engine/opensslutil/config.h"
#include "engine/opensslutil/genkey.h"
#include "engine/opensslutil/genpass.h"
#include "engine/opensslutil/output_check.h"
#include "engine/opensslutil/sign.h"
#include "log/log.h"

namespace orvane::engine {

using x509::CertificateTemplate;

namespace {

using platform::PKey;
using platform::Result;
using platform::Secret;

constexpr int64_t kHoursPerDay = 24;

class OpensslEngine final : public Engine {
 public:
  // `in_background`: the provider check runs as a child of its own from
  // StartSetupCheck on, outside `run`.
  OpensslEngine(opensslutil::Runner run, bool in_background)
      : run_(std::move(run)), in_background_(in_background) {}

  std::string_view StartNotice() const override {
    return "FIPS mode is enabled. OpenSSL will be used for crypto operations.";
  }

  // The listing is a process start of its own: it overlaps with the reading
  // of the configuration and the checks before anything is written.
  void StartSetupCheck() const override {
    if (in_background_ && !pending_listing_) {
      pending_listing_.emplace(platform::Start(providerListing()));
    }
  }

  // FIPS mode is only as good as the provider the openssl program runs on:
  // without an active FIPS provider it runs on the default one.
  void WarnAboutSetup() const override {
    auto listed = listProviders();
    if (!listed) {
      log::Warningf(
          "FIPS mode cannot tell whether the openssl program has a FIPS provider active: "
          "openssl list -providers: %v",
          listed.error());
    } else if (!opensslutil::FipsProviderActive(listed->view())) {
      log::Warningf(
          "the openssl program has no FIPS provider active (openssl list -providers): it "
          "runs on its default provider; activate the FIPS provider in its OpenSSL "
          "configuration");
    }
  }

  // The openssl runs start the certificate at the moment of the run and take
  // its validity in whole days (-days), and refuse zero days.
  Result<void> CheckValidity(const Validity& validity) const override {
    const int64_t expiry_hours = validity.expiry_hours;
    if (validity.start_date_set) {
      log::Warningf(
          "startdate is ignored in FIPS mode: the certificate is valid from the moment "
          "of the run");
    }
    if (validity.backdate_set) {
      log::Warningf(
          "backdate is ignored in FIPS mode: the certificate is valid from the moment "
          "of the run");
    }
    if (expiry_hours < kHoursPerDay) {
      return platform::Fail(
          platform::Error::New("expiry of " + std::to_string(expiry_hours) +
                               " hours is less than one day, the shortest validity in FIPS mode"));
    }
    if (expiry_hours % kHoursPerDay != 0) {
      log::Warningf(
          "expiry of %d hours is not a whole number of days: FIPS mode rounds it down to "
          "%d hours",
          expiry_hours, expiry_hours / kHoursPerDay * kHoursPerDay);
    }
    return {};
  }

  bool FollowsStartDate() const override { return false; }

  // -days: whole days from the moment of the run; a backdate is ignored.
  std::chrono::seconds Lifetime(const Validity& validity) const override {
    return std::chrono::days(validity.expiry_hours / kHoursPerDay);
  }

  // Compared in whole days, the unit openssl is given.
  bool LifetimeMatches(std::chrono::seconds lifetime, const Validity& validity) const override {
    return std::chrono::floor<std::chrono::days>(lifetime) ==
           std::chrono::days(validity.expiry_hours / kHoursPerDay);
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

  Result<PKey> DecodePrivateKey(const Secret& pem, const Secret& passphrase) const override {
    return opensslutil::DecodePrivateKey(pem, passphrase, run_);
  }

  Result<Secret> EncodePrivateKey(EVP_PKEY* key, const Secret& passphrase) const override {
    return opensslutil::EncodePrivateKey(key, passphrase, run_);
  }

  Result<Secret> DerivePassphrase(std::string_view enc_key) const override {
    return opensslutil::GenPassphrase(enc_key, run_);
  }

  // The program reads the key, and the signer's certificate and key, by name:
  // each goes to a private temporary file of its own, removed on every path.
  // `key.key` is what the certificate it prints must carry.
  Result<std::vector<uint8_t>> IssueCertificate(const CertificateTemplate& tmpl,
                                                const SubjectKey& key,
                                                const Signer* signer) const override {
    auto key_file = opensslutil::PrivateTempFile("key", key.pem.bytes());
    if (!key_file) {
      return platform::Fail(key_file.error());
    }
    std::optional<platform::TempFile> ca_key;
    std::optional<platform::TempFile> ca_cert;
    if (signer != nullptr) {
      auto k = opensslutil::PrivateTempFile("signer.key", signer->key_pem.bytes());
      if (!k) {
        return platform::Fail(k.error());
      }
      ca_key = std::move(*k);
      auto c = opensslutil::PrivateTempFile(
          "signer.pem",
          {reinterpret_cast<const uint8_t*>(signer->cert_pem.data()), signer->cert_pem.size()});
      if (!c) {
        return platform::Fail(c.error());
      }
      ca_cert = std::move(*c);
    }
    // The template holds the validity and the usages the job needs: its
    // length in hours, and clientAuth beside serverAuth for a client leaf.
    const int64_t expiry_hours =
        std::chrono::duration_cast<std::chrono::hours>(tmpl.NotAfter - tmpl.NotBefore).count();
    const bool is_client = std::ranges::find(tmpl.ExtKeyUsage, x509::ExtKeyUsage::ClientAuth) !=
                           tmpl.ExtKeyUsage.end();
    auto job = opensslutil::NewConfig(tmpl, expiry_hours, is_client, key_file->path(),
                                      ca_key ? ca_key->path() : "", ca_cert ? ca_cert->path() : "");
    log::Info("Generated openssl.cnf:", job.OpenSSLCnf);
    X509* ca = signer != nullptr ? signer->cert : nullptr;
    return job.CreateCertificate(key.passphrase, key.key, run_, [&](X509* cert) {
      return opensslutil::CheckIssuedAsAsked(
          cert, tmpl, ca, ca != nullptr ? opensslutil::kMsgSigned : opensslutil::kMsgSelfSigned);
    });
  }

  Result<std::vector<uint8_t>> SignSha256(EVP_PKEY* key, std::string_view data) const override {
    return opensslutil::SignSha256(key, data, run_);
  }

  Result<std::vector<uint8_t>> CreateRequest(const x509::CertificateRequestTemplate& tmpl,
                                             EVP_PKEY* key) const override {
    return opensslutil::CreateRequest(tmpl, key, run_);
  }

 private:
  static platform::RunRequest providerListing() {
    platform::RunRequest request = opensslutil::OpensslRun({"list", "-providers"});
    request.capture_stdout = true;
    request.quiet_stderr = true;
    return request;
  }

  // The listing started by StartSetupCheck, or else one run now.
  Result<Secret> listProviders() const {
    if (!pending_listing_) {
      return run_(providerListing());
    }
    Result<platform::StartedRun> started = std::move(*pending_listing_);
    pending_listing_.reset();
    return started ? started->Wait() : platform::Fail(started.error());
  }

  opensslutil::Runner run_;
  bool in_background_;
  mutable std::optional<Result<platform::StartedRun>> pending_listing_;
};

}  // namespace

std::unique_ptr<Engine> NewOpensslEngine(opensslutil::Runner run) {
  return std::make_unique<OpensslEngine>(std::move(run), /*in_background=*/false);
}

std::unique_ptr<Engine> NewOpensslEngine() {
  return std::make_unique<OpensslEngine>(opensslutil::DefaultRunner(), /*in_background=*/true);
}

}  // namespace orvane::engine
