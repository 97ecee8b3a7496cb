// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine seam: every cryptographic step of a run (generating, decoding
// and encoding a key, deriving the passphrase, issuing a certificate) goes
// through one Engine. An engine takes bytes and returns bytes: it never reads
// or writes a file of the run. The program's entry picks the engine once and
// passes it down.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"
#include "x509/csr.h"
#include "x509/template.h"

namespace orvane::engine {

using x509::CertificateTemplate;
// The key to generate: RSA of a given size, ECDSA on a named curve, or
// Ed25519. A new kind adds its enumerator here and a branch to each engine's
// GenerateKey and CheckKeyRequest.
struct KeyRequest {
  enum class Kind { RSA, EC, Ed25519 };
  Kind kind = Kind::RSA;
  int bits = 0;                 // RSA: modulus size, already checked against the limits
  std::string_view curve = {};  // EC: the curve's NIST name, "P-256" or "P-384"

  static KeyRequest RSA(int bits) { return KeyRequest{.kind = Kind::RSA, .bits = bits}; }
  static KeyRequest EC(std::string_view curve) {
    return KeyRequest{.kind = Kind::EC, .curve = curve};
  }
  static KeyRequest Ed25519() { return KeyRequest{.kind = Kind::Ed25519}; }
};

// The key a certificate is issued for: in memory, and as the PEM text of its
// key file (PKCS#8, encrypted under `passphrase` when that is non-empty), for
// an engine that hands the key to another program.
struct SubjectKey {
  EVP_PKEY* key = nullptr;
  const platform::Secret& pem;
  // The run's passphrase; it also opens the signer's key when that is encrypted.
  const platform::Secret& passphrase;
};

// A CA that signs: its certificate (parsed, and the PEM text of its file) and
// the PEM text of its private key as read from their files.
struct Signer {
  X509* cert = nullptr;
  std::string_view cert_pem;
  const platform::Secret& key_pem;
  bool key_encrypted = false;  // whether the run's passphrase opens key_pem
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The info line a run starts with; empty when there is none.
  virtual std::string_view StartNotice() const = 0;

  // Starts, in the background, the look at the setup that WarnAboutSetup
  // tells about, so that the run's first steps go on meanwhile. Without it
  // WarnAboutSetup looks itself.
  virtual void StartSetupCheck() const {}

  // Warns, once per run (the run calls it after StartNotice), about a setup
  // that does not do what the engine promises.
  virtual void WarnAboutSetup() const {}

  // The validity a certificate would get: whether a start date or a backdate
  // is set, and the expiry in hours.
  struct Validity {
    bool start_date_set = false;
    bool backdate_set = false;
    int64_t expiry_hours = 0;
    int64_t backdate_seconds = 0;
  };

  // Checks `validity` against what this engine can honour, before anything is
  // written: logs a warning for each setting it cannot follow exactly and
  // fails for one it cannot follow at all. The default accepts everything.
  [[nodiscard]] virtual platform::Result<void> CheckValidity(const Validity& /*validity*/) const {
    return {};
  }

  // Whether a certificate starts where a start date says; false: at the
  // moment of the run, whatever was asked.
  virtual bool FollowsStartDate() const { return true; }

  // The lifetime, notBefore to notAfter, of a certificate this engine issues
  // for `validity`: the expiry, and the backdate before the run's moment.
  virtual std::chrono::seconds Lifetime(const Validity& validity) const {
    return std::chrono::hours(validity.expiry_hours) +
           std::chrono::seconds(validity.start_date_set ? 0 : validity.backdate_seconds);
  }

  // Whether a certificate on disk valid for `lifetime` has the lifetime this
  // engine issues for `validity`: within a minute (the run's own seconds).
  virtual bool LifetimeMatches(std::chrono::seconds lifetime, const Validity& validity) const {
    const std::chrono::seconds want = Lifetime(validity);
    return lifetime - want <= std::chrono::minutes(1) && want - lifetime <= std::chrono::minutes(1);
  }

  // Whether a key file still under the old passphrase scheme can be opened
  // and moved to the current one.
  virtual bool SupportsOldPassphraseScheme() const = 0;

  // Success when this engine can generate keys of `request`'s kind; asked before
  // a run writes anything, so that a refused kind leaves every file alone.
  [[nodiscard]] virtual platform::Result<void> CheckKeyRequest(const KeyRequest& request) const = 0;

  // A new key as `request` describes, held in memory only.
  [[nodiscard]] virtual platform::Result<platform::PKey> GenerateKey(
      const KeyRequest& request) const = 0;

  // The private key in `pem` (the text of a key file), decrypted with
  // `passphrase` (none when empty).
  [[nodiscard]] virtual platform::Result<platform::PKey> DecodePrivateKey(
      const platform::Secret& pem, const platform::Secret& passphrase) const = 0;

  // `key` as the PEM text of a key file: PKCS#8, encrypted under `passphrase`
  // when it is non-empty, plain otherwise.
  [[nodiscard]] virtual platform::Result<platform::Secret> EncodePrivateKey(
      EVP_PKEY* key, const platform::Secret& passphrase) const = 0;

  // The current-scheme passphrase of the encryption key `enc_key`.
  [[nodiscard]] virtual platform::Result<platform::Secret> DerivePassphrase(
      std::string_view enc_key) const = 0;

  // Issues `tmpl` for `key`, signed by `signer` or self-signed when it is
  // null, and returns the DER certificate. Failures of its own steps carry
  // their line ("Unable to load CA cert/key pair: ...", "Failed to create
  // certificate: ...").
  [[nodiscard]] virtual platform::Result<std::vector<uint8_t>> IssueCertificate(
      const CertificateTemplate& tmpl, const SubjectKey& key, const Signer* signer) const = 0;

  // The SHA-256 signature of `data` by `key` (ECDSA as a DER Ecdsa-Sig-Value,
  // RSA as PKCS#1 v1.5): the JWS signatures of an ACME account.
  [[nodiscard]] virtual platform::Result<std::vector<uint8_t>> SignSha256(
      EVP_PKEY* key, std::string_view data) const = 0;

  // A DER PKCS#10 request for `tmpl` signed by `key` with SHA-256 (Ed25519
  // without a digest): the request an ACME order is finalized with.
  [[nodiscard]] virtual platform::Result<std::vector<uint8_t>> CreateRequest(
      const x509::CertificateRequestTemplate& tmpl, EVP_PKEY* key) const = 0;
};

// libcrypto in this process.
std::unique_ptr<Engine> NewLibcryptoEngine();

// The `openssl` program for every step, looked up in $PATH.
std::unique_ptr<Engine> NewOpensslEngine();

}  // namespace orvane::engine
