// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/evp.h>

#include <string>

namespace orvane::testing {

// Keys are expensive to make: tests share one of each kind for the whole run.
// The returned keys are owned here and live until the process ends.
EVP_PKEY* SharedRsaKey();  // 1024 bits
EVP_PKEY* SharedEcKey();   // P-256
EVP_PKEY* SharedEd25519Key();
EVP_PKEY* SharedOtherRsaKey();  // 1024 bits, not SharedRsaKey

// The encryption key the tests configure: its line in base64, the bytes that
// line decodes to, and a whole key file (any first line, then the key line).
inline constexpr char kTestEncKeyBase64[] = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u";
inline constexpr char kTestEncKeyRaw[] = "0123456789abcdefghijklmn";
inline constexpr char kTestEncKeyFile[] = "header\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n";

// Whether the key file at `key` opens with the passphrase of the test
// encryption key and is the key of the certificate file at `cert`.
bool KeyMatchesCert(const std::string& key, const std::string& cert);

}  // namespace orvane::testing
