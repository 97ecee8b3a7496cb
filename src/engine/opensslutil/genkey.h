// SPDX-License-Identifier: Apache-2.0
#pragma once

// Key generation, encryption and decryption by the openssl program. Passwords
// travel through pipes, never on a command line; no unencrypted key is
// written to disk when a passphrase is given.

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "engine/opensslutil/run.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/process.h"
#include "platform/secret.h"

namespace orvane::engine::opensslutil {

using platform::Result;
using platform::Secret;

// A new RSA key of `bits` bits from `openssl genpkey`, held only in memory.
// Errors: "failed to generate key: <run error>", LoadKeyPem's unchanged, or
// checkGeneratedKey's when the output is not one RSA key of that size.
[[nodiscard]] Result<platform::PKey> GenerateRSAPrivateKey(int bits,
                                                           const Runner& run = DefaultRunner());

// A new ECDSA key on the named curve `curve` ("P-256", "P-384") from `openssl
// genpkey`, in the named-curve form, held only in memory. Errors: "failed to
// generate key: <run error>", or LoadKeyPem's unchanged.
[[nodiscard]] Result<platform::PKey> GenerateECPrivateKey(std::string_view curve,
                                                          const Runner& run = DefaultRunner());

// Writes `key` to `path` (mode 0400, atomically). With an empty passphrase:
// plain PKCS#8 "PRIVATE KEY" through the PEM layer, no run. Otherwise the
// in-memory PKCS#8 text is encrypted by `openssl pkcs8` (PBES2, AES-256-CBC,
// HMAC-SHA256), checked to open with the passphrase to `key` (checkPkcs8),
// and only then does the encrypted form reach the file. Errors: "failed to
// encrypt private key: <run error or what is wrong with its output>", or the
// writer's unchanged;
// on any error the file keeps its previous content.
[[nodiscard]] Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key,
                                          const Secret& passphrase,
                                          const Runner& run = DefaultRunner());

// Replaces the PEM key at `path` with its PKCS#8 form, encrypted under
// `passphrase` or unencrypted ("-nocrypt") when it is empty; mode 0400,
// atomically. `path` must be a regular file of at most 64 MiB holding a plain
// key, which the output must match (checkPkcs8). Errors: the read error of
// `path`, LoadKeyPem's, "failed to encrypt private key: ...", or the
// writer's; on any error the file is untouched.
[[nodiscard]] Result<void> EncryptPrivateKey(const std::string& path, const Secret& passphrase,
                                             const Runner& run = DefaultRunner());

// The key at `path`, decrypted by `openssl pkcs8` with `passphrase` (none when
// empty) and parsed from the plain PEM it prints. Errors: "failed to decrypt
// private key: <run error>", or LoadKeyPem's unchanged. Writes no file.
[[nodiscard]] Result<platform::PKey> LoadPrivateKey(const std::string& path,
                                                    const Secret& passphrase,
                                                    const Runner& run = DefaultRunner());

// The password pipe of one run: all of `passphrase` and then end of input,
// no terminator added. A child that stops reading drops the rest silently; any
// other write failure prints "failed to write password to pipe: <error>" and a
// line feed on standard output and never fails the run. `passphrase` must
// outlive the run.
platform::Feed createPasswordReader(const Secret& passphrase);

}  // namespace orvane::engine::opensslutil
