// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the openssl program printed, checked before anything is built on it:
// an exit status of 0 says nothing about the output of a broken, replaced or
// truncated program. Each check takes the captured bytes as they came.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"
#include "x509/template.h"

namespace orvane::engine::opensslutil {

using platform::Result;
using platform::Secret;

// The length of a SHA-256 digest.
inline constexpr size_t kDigestBytes = 32;

// A digest of `dgst -binary -sha256`: exactly 32 bytes. Error: "openssl dgst
// printed N bytes, want 32".
[[nodiscard]] Result<void> CheckDigest(std::string_view out);

// The key `genpkey` printed: one "PRIVATE KEY" PEM block and nothing else but
// white space, an RSA key of `bits` bits, or with a `curve` an EC key on that
// named curve ("P-256"). Errors: LoadKeyPem's unchanged for a block that does
// not parse, else "failed to generate key: openssl genpkey printed ..." naming
// what is wrong.
[[nodiscard]] Result<platform::PKey> CheckGeneratedKey(std::string_view pem, int bits,
                                                       std::string_view curve = {});

// The PKCS#8 PEM `pkcs8 -topk8` printed for `want`: one block, encrypted
// ("ENCRYPTED PRIVATE KEY") when `passphrase` is non-empty and plain ("PRIVATE
// KEY") otherwise, that opens with `passphrase` to the same key as `want`.
// Errors: "failed to encrypt private key: ..." naming what is wrong.
[[nodiscard]] Result<void> CheckPkcs8(std::string_view pem, const Secret& passphrase,
                                      const EVP_PKEY* want);

// A further check of a certificate CheckCertificate parsed; its error is
// returned as it is.
using CertificateCheck = std::function<Result<void>(X509* cert)>;

// The DER certificate `req -x509` or `x509 -req` printed: exactly one
// certificate and nothing after it, whose public key is `key`'s, and that
// passes `also` when set (parsed once for both). Errors: "MESSAGE: no DER
// certificate on standard output", "MESSAGE: the certificate's public key is
// not the key's", and those of `also`.
[[nodiscard]] Result<std::vector<uint8_t>> CheckCertificate(std::string_view der,
                                                            const EVP_PKEY* key,
                                                            std::string_view message,
                                                            const CertificateCheck& also = {});

// `cert`, as CheckCertificate parsed it, against the template it was asked
// for (x509::CheckAgainstTemplate), issued by `signer` (null: self-signed).
// Errors: "MESSAGE: the certificate openssl printed is not the one asked for:
// ..." naming what differs.
[[nodiscard]] Result<void> CheckIssuedAsAsked(X509* cert, const x509::CertificateTemplate& tmpl,
                                              X509* signer, std::string_view message);

// Whether the output of `list -providers` shows a provider named "fips"
// whose status is active.
bool FipsProviderActive(std::string_view listing);

}  // namespace orvane::engine::opensslutil
