// SPDX-License-Identifier: Apache-2.0
#pragma once

// The passphrase derived from the encryption key in FIPS mode: the digests by
// the openssl program, PBKDF2 by libcrypto under the same OpenSSL
// configuration and providers; the same passphrase as the default derivation.

#include <string_view>

#include "engine/opensslutil/run.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::engine::opensslutil {

using platform::Result;
using platform::Secret;

// The 43-character passphrase (unpadded standard base64) of PBKDF2-HMAC-SHA256
// over the password and salt of genSaltAndPassword, 15000 iterations, 32
// bytes. Errors of the digest and derivation steps are returned unchanged.
[[nodiscard]] Result<Secret> GenPassphrase(std::string_view enc_key, const Runner& run);

struct SaltAndPassword {
  Secret password;  // SHA-256(key) mapped onto the passphrase alphabet
  Secret salt;      // SHA-256 of that digest, mapped the same way
};

// The 32-byte password and salt texts of `enc_key`, each digest byte b
// replaced by the alphabet character at b mod 87. sha256Sum errors unchanged.
[[nodiscard]] Result<SaltAndPassword> genSaltAndPassword(std::string_view enc_key,
                                                         const Runner& run);

// PBKDF2-HMAC-SHA256(password, salt, 15000 iterations, 32 bytes), fetched
// as "PBKDF2" from the default library context, so it runs in whatever
// provider the system's OpenSSL configuration selects (the FIPS provider on a
// system set up for it), exactly as the openssl program would. The password
// never leaves this process: `openssl kdf` takes it only on its command line.
// Errors: "salt must be at least 8 bytes", "failed to generate key: <libcrypto
// errors>" (for instance when no provider offers PBKDF2 under the configured
// properties).
[[nodiscard]] Result<Secret> deriveKey(std::string_view password, std::string_view salt);

// The 32-byte SHA-256 digest of `data` by `openssl dgst`, the data fed on its
// standard input, its diagnostics discarded. Run errors are returned as they
// are ("exit status 1", "exec \"openssl\": ..."), not wrapped; an output of
// any other length than 32 bytes is "openssl dgst printed N bytes, want 32".
[[nodiscard]] Result<Secret> sha256Sum(std::string_view data, const Runner& run);

}  // namespace orvane::engine::opensslutil
