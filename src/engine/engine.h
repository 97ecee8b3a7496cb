// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine seam: every cryptographic step of a run (generating, loading and
// saving a key, deriving the passphrase, issuing a certificate) goes through
// one Engine. The program's entry picks the engine once and passes it down;
// library callers that pass none get the in-process one.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"
#include "x509/template.h"

namespace orvane::engine {

using config::Config;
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

class Engine {
 public:
  virtual ~Engine() = default;

  // The info line a run starts with; empty when there is none.
  virtual std::string_view StartNotice() const = 0;

  // Checks `config` against what this engine can honour before anything is
  // written: logs a warning for each setting it cannot follow exactly and
  // fails for one it cannot follow at all. The default accepts everything.
  [[nodiscard]] virtual platform::Result<void> CheckConfig(const Config&) const { return {}; }

  // Whether a key file still under the old passphrase scheme can be opened
  // and moved to the current one.
  virtual bool SupportsOldPassphraseScheme() const = 0;

  // Success when this engine can generate keys of `request`'s kind; asked before
  // a run writes anything, so that a refused kind leaves every file alone.
  [[nodiscard]] virtual platform::Result<void> CheckKeyRequest(const KeyRequest& request) const = 0;

  // A new key as `request` describes, held in memory only.
  [[nodiscard]] virtual platform::Result<platform::PKey> GenerateKey(
      const KeyRequest& request) const = 0;

  // The private key in the PEM file at `path`, decrypted with `passphrase`
  // (none when empty).
  [[nodiscard]] virtual platform::Result<platform::PKey> LoadPrivateKey(
      const std::string& path, const platform::Secret& passphrase) const = 0;

  // Writes `key` to `path` as PKCS#8 PEM (encrypted under `passphrase` when it
  // is non-empty), mode 0400, replacing the file atomically.
  [[nodiscard]] virtual platform::Result<void> SavePrivateKey(
      const std::string& path, EVP_PKEY* key, const platform::Secret& passphrase) const = 0;

  // The current-scheme passphrase of the encryption key `enc_key`.
  [[nodiscard]] virtual platform::Result<platform::Secret> DerivePassphrase(
      std::string_view enc_key) const = 0;

  // Issues `tmpl` for `key` as `config` describes (self-signed, or by the CA
  // of config.Signer) and returns the DER certificate. `key_path` is the file
  // that holds `key` now (KeyFile, or the pending file of a new key), for an
  // engine that reads the key from a file. Failures of its own steps are
  // logged here.
  [[nodiscard]] virtual platform::Result<std::vector<uint8_t>> IssueCertificate(
      const CertificateTemplate& tmpl, const Config& config, EVP_PKEY* key,
      const std::string& key_path) const = 0;
};

// libcrypto in this process.
std::unique_ptr<Engine> NewLibcryptoEngine();

// The `openssl` program for every step, looked up in $PATH.
std::unique_ptr<Engine> NewOpensslEngine();

// The in-process engine, for library callers that choose none.
const Engine& DefaultEngine();

}  // namespace orvane::engine
