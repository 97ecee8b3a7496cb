// SPDX-License-Identifier: Apache-2.0
// PBKDF2-HMAC against libcrypto's implementation: the same bytes for any
// password, salt, small iteration count and output length, with either PRF.
// Input layout: flags byte (bit 0: SHA-256), iterations byte, length byte,
// salt length byte, then the salt and the password (the rest).
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "auth/pemutil/pbkdf2.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) {
    return 0;
  }
  const bool sha256 = (data[0] & 1) != 0;
  const unsigned iterations = 1 + data[1] % 64;
  const size_t length = 1 + data[2] % 130;  // up to five blocks, partial last ones included
  const size_t salt_len = std::min<size_t>(data[3], size - 4);
  const uint8_t* salt = data + 4;
  const uint8_t* password = salt + salt_len;
  const size_t password_len = size - 4 - salt_len;

  std::vector<uint8_t> want(length);
  FUZZ_CHECK(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password),
                               static_cast<int>(password_len), salt, static_cast<int>(salt_len),
                               static_cast<int>(iterations), sha256 ? EVP_sha256() : EVP_sha1(),
                               static_cast<int>(length), want.data()) == 1);
  std::vector<uint8_t> got(length);
  orvane::auth::pemutil::Pbkdf2Hmac(sha256 ? orvane::auth::pemutil::Pbkdf2Digest::kSha256
                                           : orvane::auth::pemutil::Pbkdf2Digest::kSha1,
                                    {password, password_len}, {salt, salt_len}, iterations, got);
  FUZZ_CHECK(got == want);
  return 0;
}
