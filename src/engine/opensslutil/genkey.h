// SPDX-License-Identifier: Apache-2.0
#pragma once

// Key generation, encryption and decryption by the openssl program. Passwords
// travel through pipes, never on a command line; no unencrypted key is
// written to disk by these functions.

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
// CheckGeneratedKey's when the output is not one RSA key of that size.
[[nodiscard]] Result<platform::PKey> GenerateRSAPrivateKey(int bits, const Runner& run);

// A new ECDSA key on the named curve `curve` ("P-256", "P-384") from `openssl
// genpkey`, in the named-curve form, held only in memory. Errors: "failed to
// generate key: <run error>", or LoadKeyPem's unchanged.
[[nodiscard]] Result<platform::PKey> GenerateECPrivateKey(std::string_view curve,
                                                          const Runner& run);

// `key` as the PEM text of a key file. With an empty passphrase: plain
// PKCS#8 "PRIVATE KEY" through the PEM layer, no run. Otherwise the in-memory
// PKCS#8 text is encrypted by `openssl pkcs8` (PBES2, AES-256-CBC,
// HMAC-SHA256) and checked to open with the passphrase to `key` (CheckPkcs8).
// Errors: "failed to encrypt private key: <run error or what is wrong with its
// output>", or the PEM layer's. Writes no file.
[[nodiscard]] Result<Secret> EncodePrivateKey(EVP_PKEY* key, const Secret& passphrase,
                                              const Runner& run);

// The PKCS#8 form of the plain PEM key `pem`, encrypted under `passphrase`
// or unencrypted ("-nocrypt") when it is empty. The output must hold the key
// of `pem` (CheckPkcs8). Errors: LoadKeyPem's for `pem`, "failed to encrypt
// private key: ...". Writes no file.
[[nodiscard]] Result<Secret> EncryptPrivateKey(std::string_view pem, const Secret& passphrase,
                                               const Runner& run);

// The key at `path`, decrypted by `openssl pkcs8` with `passphrase` (none when
// empty) and parsed from the plain PEM it prints. Errors: "failed to decrypt
// private key: <run error>", or LoadKeyPem's unchanged. Writes no file.
[[nodiscard]] Result<platform::PKey> LoadPrivateKey(const std::string& path,
                                                    const Secret& passphrase, const Runner& run);

// LoadPrivateKey for the PEM text `pem`, which the program reads from a
// private temporary file ("key" + random in the system's temporary directory,
// removed on every path). Errors: PrivateTempFile's, LoadPrivateKey's.
[[nodiscard]] Result<platform::PKey> DecodePrivateKey(const Secret& pem, const Secret& passphrase,
                                                      const Runner& run);

// The password pipe of one run: all of `passphrase` and then end of input,
// no terminator added. A child that stops reading drops the rest silently; any
// other write failure prints "failed to write password to pipe: <error>" and a
// line feed on standard output and never fails the run. `passphrase` must
// outlive the run.
platform::Feed createPasswordReader(const Secret& passphrase);

}  // namespace orvane::engine::opensslutil
