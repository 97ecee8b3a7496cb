// SPDX-License-Identifier: Apache-2.0
#pragma once

// Loading and saving of keys and certificates as PEM files.

#include <span>
#include <string>
#include <string_view>

#include "auth/pemutil/pem.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::auth {

using platform::Result;
using platform::Secret;

// What a load reads: a file path, PEM bytes or a block already decoded.
using pemutil::FilePath;
using pemutil::PemBytes;
using pemutil::PemInput;

// Loads the first PEM block of `input` as a private key that can sign; an
// encrypted key needs its passphrase, a plain key needs an empty one. Errors
// are the PEM layer's values (ErrReadFile, ErrParseKey, ErrDecryptBlock, ...).
[[nodiscard]] Result<platform::PKey> LoadKeyPem(PemInput input, const Secret& passphrase);

// Loads the first PEM block of `input` as an X.509 certificate.
[[nodiscard]] Result<platform::X509Ptr> LoadCertPem(PemInput input);

struct KeyCertPair {
  platform::PKey key;
  platform::X509Ptr cert;
};
// Loads the key first (a bad key never opens the certificate path), then the
// certificate. The two are not matched against each other.
[[nodiscard]] Result<KeyCertPair> LoadKeyCertPair(const std::string& key_path,
                                                  const std::string& cert_path,
                                                  const Secret& passphrase);

// Whether the key file at `path` is encrypted, judged without a passphrase:
// false for a body that already parses as a key; else true for a "DEK-Info"
// header, a "Proc-Type: 4,ENCRYPTED" header or the label "ENCRYPTED PRIVATE
// KEY". Errors: the read errors of a load (pemutil::ErrReadFile ...), and
// pemutil::ErrNilBlock when the file holds no block.
[[nodiscard]] Result<bool> IsKeyFileEncrypted(const std::string& path);

// IsKeyFileEncrypted for `pem`, the text read from the key file `path`.
[[nodiscard]] Result<bool> IsKeyPemEncrypted(const Secret& pem, const std::string& path);

// Success for the kinds of key a load gives back (RSA, EC, Ed25519); anything
// else is refused with "unsupported key type NAME", since it could not be
// read again or used to sign.
[[nodiscard]] Result<void> CheckKeyKind(EVP_PKEY* key);

// The curve of an EC key when keys may use it (platform::AllowedCurveNid);
// NID_undef for an unnamed or other curve and for every other kind of key.
int KeyCurveNid(const EVP_PKEY* key);

// Writes `key` to `path` as PKCS#8 PEM, "ENCRYPTED PRIVATE KEY" under
// `passphrase` or "PRIVATE KEY" when it is empty; mode 0400, atomically.
[[nodiscard]] Result<void> SavePrivateKeyPEM(const std::string& path, EVP_PKEY* key,
                                             const Secret& passphrase);

// `key` as the PKCS#8 PEM text SavePrivateKeyPEM writes, held in memory only.
// Errors: SavePrivateKeyPEM's conversion errors.
[[nodiscard]] Result<Secret> EncodePrivateKeyPEM(EVP_PKEY* key, const Secret& passphrase);

// The bytes of the PEM file at `path`, read as a load reads them (a regular
// file of at most 64 MiB). Errors: pemutil::ErrReadFile wrapping the read
// error, which names the file.
[[nodiscard]] Result<Secret> ReadPemFile(const std::string& path);

// The PEM text of one "CERTIFICATE" block with body `der`, byte for byte as
// SavePEM writes it.
std::string CertificatePemText(std::span<const uint8_t> der);

// Writes a DER body under `label` to `path` (mode 0400, atomically). Private
// key labels are converted to PKCS#8 (encrypted when `passphrase` is set);
// other valid labels are written unchanged.
[[nodiscard]] Result<void> SavePEM(const std::string& path, std::span<const uint8_t> der,
                                   std::string_view label, const Secret& passphrase);

}  // namespace orvane::auth
