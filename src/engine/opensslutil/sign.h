// SPDX-License-Identifier: Apache-2.0
#pragma once

// Signatures and requests by the openssl program for keys held in memory:
// the key goes to the program through a pipe (descriptor 3), never by name
// or on its argument vector.

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/opensslutil/run.h"
#include "platform/error.h"
#include "x509/csr.h"

namespace orvane::engine::opensslutil {

// `openssl dgst -sha256 -sign`: the DER signature of `data` by `key`.
[[nodiscard]] Result<std::vector<uint8_t>> SignSha256(EVP_PKEY* key, std::string_view data,
                                                      const Runner& run);

// `openssl req -new`: a DER request for the subject common name and the
// alternative names of `tmpl`, signed by `key`. Names that the command line
// cannot carry faithfully are refused.
[[nodiscard]] Result<std::vector<uint8_t>> CreateRequest(
    const x509::CertificateRequestTemplate& tmpl, EVP_PKEY* key, const Runner& run);

}  // namespace orvane::engine::opensslutil
