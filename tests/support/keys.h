#pragma once

#include <openssl/evp.h>

namespace orvane::testing {

// Keys are expensive to make: tests share one of each kind for the whole run.
// The returned keys are owned here and live until the process ends.
EVP_PKEY* SharedRsaKey();      // 1024 bits
EVP_PKEY* SharedEcKey();       // P-256
EVP_PKEY* SharedEd25519Key();

}  // namespace orvane::testing
