// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>

#include "platform/ossl.h"

namespace orvane::testing {

// The SubjectPublicKeyInfo DER of `key`, to compare keys by their public
// half; empty when it cannot be encoded.
std::string SpkiDer(EVP_PKEY* key);

// The certificate in `der`; null when it does not parse.
platform::X509Ptr ParseCertDer(std::span<const uint8_t> der);

}  // namespace orvane::testing
