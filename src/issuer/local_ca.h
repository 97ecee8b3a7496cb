// SPDX-License-Identifier: Apache-2.0
#pragma once

// The issuer of a certificate signed by a local CA: a certificate and key
// pair in two files.

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "issuer/issuer.h"
#include "platform/error.h"

namespace orvane::issuer {

// Where the CA pair is, and whether its key is under the run's passphrase.
struct LocalCAFiles {
  std::string CertFile;
  std::string KeyFile;
  bool Encrypted = false;
};

// Issues through `engine` (which must outlive the issuer) signed by the pair
// in `files`. The CA certificate is read here, once, and serves every check,
// the signature and the chain (its DER); a certificate that cannot be loaded
// is reported when a certificate is issued, after the CA key. The CA key is
// read when a certificate is issued. Load failures are logged "Unable to load
// CA cert/key pair: ...", with a hint when the key's form disagrees with
// Encrypted.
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
