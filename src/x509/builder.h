// SPDX-License-Identifier: Apache-2.0
#pragma once

// The certificate builder: a template, a subject key and a signer in, DER out.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "platform/error.h"
#include "x509/template.h"

namespace orvane::x509 {

// Builds and signs a certificate: subject key `pub`, signed by `signer`. With
// `parent` null the certificate is self-signed (issuer = its subject);
// otherwise the issuer is parent's subject exactly as encoded, and `signer`
// must match parent's public key. Refuses unsupported key kinds and DNS names
// that are not ASCII. Logs nothing.
[[nodiscard]] platform::Result<std::vector<uint8_t>> CreateCertificate(
    const CertificateTemplate& tmpl, X509* parent, EVP_PKEY* pub, EVP_PKEY* signer);

}  // namespace orvane::x509
