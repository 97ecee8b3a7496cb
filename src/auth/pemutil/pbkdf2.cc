// SPDX-License-Identifier: Apache-2.0
#include "auth/pemutil/pbkdf2.h"

#include <nettle/pbkdf2.h>
#include <openssl/crypto.h>

namespace orvane::auth::pemutil {

namespace {

// Nettle keeps the HMAC states (password-equivalent) and the running blocks
// in its own stack frames and leaves them there. Overwriting the same depth
// of stack right after the call wipes them; 4 KiB covers its deepest frames
// with room to spare.
[[gnu::noinline]] void wipeStackBelow() {
  unsigned char scratch[4096];
  OPENSSL_cleanse(scratch, sizeof scratch);
}

}  // namespace

void Pbkdf2Hmac(Pbkdf2Digest digest, std::span<const uint8_t> password,
                std::span<const uint8_t> salt, unsigned iterations, std::span<uint8_t> out) {
  if (digest == Pbkdf2Digest::kSha256) {
    pbkdf2_hmac_sha256(password.size(), password.data(), iterations, salt.size(), salt.data(),
                       out.size(), out.data());
  } else {
    pbkdf2_hmac_sha1(password.size(), password.data(), iterations, salt.size(), salt.data(),
                     out.size(), out.data());
  }
  wipeStackBelow();
}

}  // namespace orvane::auth::pemutil
