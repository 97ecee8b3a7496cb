// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <span>

namespace orvane::auth::pemutil {

// The PRF of a PBKDF2 derivation.
enum class Pbkdf2Digest { kSha1, kSha256 };

// PBKDF2-HMAC (RFC 8018) of `password` and `salt` over `iterations` rounds,
// filling `out`. Backed by Nettle, which runs the rounds without libcrypto's
// per-round context copy and allocation (about half the cost); the bytes are
// those of any other PBKDF2. `iterations` must be at least 1 and `out`
// non-empty. Not for FIPS mode: there every derivation goes through
// libcrypto's providers.
void Pbkdf2Hmac(Pbkdf2Digest digest, std::span<const uint8_t> password,
                std::span<const uint8_t> salt, unsigned iterations, std::span<uint8_t> out);

}  // namespace orvane::auth::pemutil
