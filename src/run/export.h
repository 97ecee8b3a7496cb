// SPDX-License-Identifier: Apache-2.0
#pragma once

// Operations for programs that use the generator as a library: PKCS#10
// certificate signing requests for a key, and a key exported as PKCS#8 PEM
// text under the passphrase of an encryption-key file.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "platform/secret.h"
#include "x509/csr.h"

namespace orvane::run {

using config::Config;
using x509::CertificateRequestTemplate;

// A request for `key` with common name `hostName`, the rest of the subject
// from config.Subject, and the alternative names: the built-in ones, each DNS
// entry followed by its first label, then the IP entries (empty entries
// skipped). Replaces config.SubjectAltNames with that list. Errors:
// ErrEmptyCSRArgument (nothing changed), the encoder's error, or the builder's
// (carrying the line "Failed to create certificate request: …", see
// Error::Lines). Returns DER.
[[nodiscard]] platform::Result<std::vector<uint8_t>> GenerateCSR(
    Config& config, EVP_PKEY* key, const std::string& hostName,
    const std::vector<std::string>& dnsSANs, const std::vector<std::string>& ipSANs);

// `key` as PKCS#8 PEM text: "ENCRYPTED PRIVATE KEY" under the passphrase
// derived from `encKeyFile`, "PRIVATE KEY" when that passphrase is empty.
// Sets config.EncKeyFile and config.Passphrase and writes the passphrase file
// when one is configured (SetPassphrase). Derived and encoded in process;
// the error carries the line "Error saving key file: …" when the key cannot
// be encoded.
[[nodiscard]] platform::Result<platform::Secret> GenerateEncryptedPEMKey(
    Config& config, EVP_PKEY* key, const std::string& encKeyFile);

}  // namespace orvane::run
