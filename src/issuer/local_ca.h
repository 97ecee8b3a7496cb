// SPDX-License-Identifier: Apache-2.0
#pragma once

// The issuer of a certificate signed by a local CA: a certificate and key
// pair in two files.

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "issuer/issuer.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::issuer {

// Where the CA pair is, and whether its key is under the run's passphrase.
// During a rotation of the encryption key, a CA key still under the previous
// passphrase is used under `old_passphrase` (and re-encrypted in memory only).
struct LocalCAFiles {
  std::string cert_file;
  std::string key_file;
  bool encrypted = false;
  platform::Secret old_passphrase = {};
  std::string old_source = {};  // what old_passphrase comes from, as messages name it
};

// The CA certificate as read from its file: the text (the openssl program
// reads it again by name), the parsed certificate and its DER for the chain.
struct CACert {
  platform::Secret pem;
  platform::X509Ptr cert;
  std::vector<uint8_t> der;
};

// The CA certificate read once from `path`, shared by whoever judges or
// chains with it; the read's outcome is kept, failure included.
using SharedCACert = std::shared_ptr<const Result<CACert>>;

// Reads the first certificate of the PEM file at `path`. Errors: the read's
// (pemutil::ErrReadFile) or the loader's; never logged.
SharedCACert ReadCACert(const std::string& path);

// Issues through `engine` (which must outlive the issuer) signed by the pair
// in `files`. The CA certificate `ca` (ReadCACert of files.CertFile) serves
// every check, the signature and the chain (its DER); a certificate that
// could not be loaded is reported when a certificate is issued, after the CA
// key. The CA key is read when a certificate is issued. Load failures carry
// the line "Unable to load CA cert/key pair: ...", followed by a hint when
// the key's form disagrees with Encrypted.
std::unique_ptr<Issuer> NewLocalCA(const engine::Engine& engine, LocalCAFiles files,
                                   SharedCACert ca);

// The same, reading the CA certificate here.
std::unique_ptr<Issuer> NewLocalCA(const engine::Engine& engine, LocalCAFiles files);

// Whether the CA certificate `ca` (read from `path`) can sign a certificate
// valid from `start` to `end`: a CA by its basic constraints (a version 1
// certificate without extensions counts as a legacy root), keyCertSign among
// its key usages when it lists any, and valid at `start`. The error names the
// file and the reason ("ca.pem expired on ..."). With `warn`, a warning when
// `end` is past the CA's end.
[[nodiscard]] platform::Result<void> CheckSigner(const std::string& path, X509* ca,
                                                 std::chrono::sys_seconds start,
                                                 std::chrono::sys_seconds end, bool warn);

}  // namespace orvane::issuer
