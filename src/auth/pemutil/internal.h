// SPDX-License-Identifier: Apache-2.0
#pragma once

// Shared by the reading and the writing half of the PEM layer (private to
// auth): the label lists and checks, block encoding and key parsing.

#include <span>
#include <string>
#include <string_view>

#include "auth/pemutil/pem.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::auth::pemutil {

// The label lists, in their fixed order.
inline constexpr std::string_view pkcs8KeyTypes[] = {"ENCRYPTED PRIVATE KEY", "PRIVATE KEY"};
inline constexpr std::string_view legacyKeyTypes[] = {"RSA PRIVATE KEY", "EC PRIVATE KEY"};
inline constexpr std::string_view publicKeyTypes[] = {"RSA PUBLIC KEY", "PUBLIC KEY"};
inline constexpr std::string_view privateKeyTypes[] = {"ENCRYPTED PRIVATE KEY", "PRIVATE KEY",
                                                       "RSA PRIVATE KEY", "EC PRIVATE KEY"};

bool IsPkcs8KeyType(std::string_view label);
bool isPrivateKeyPEMType(std::string_view label);
bool isCertPemType(std::string_view label);
bool isValidPEMType(std::string_view label);

// An error whose text is the label itself, for use as the inner half of a wrap.
Error LabelError(std::string_view label);

// An error worded by this layer; the OpenSSL reasons queued behind it are
// dropped, so none is left for a later call to trip over.
Error CauseText(std::string text);

// The RFC 7468 text of a block: BEGIN line, headers ("Proc-Type" first, then
// the rest by name, then an empty line) when there are any, the body in
// 64-character base64 lines, END line; line feeds only. The text of a key
// block is as secret as the key, hence the self-cleansing buffer.
Secret EncodeBlock(const Block& block);

// Success for the kinds of key the loader gives back (RSA, EC, Ed25519);
// anything else is refused with "unsupported key type NAME", since it could
// not be read again or used to sign.
[[nodiscard]] Result<void> CheckKeyKind(EVP_PKEY* key);

// Decrypts `data`, a whole number of cipher blocks, with `cipher` under `key`
// and `iv`; the padding is left in place for the caller to judge. Error:
// OsslError(what).
[[nodiscard]] Result<Secret> DecryptBlocks(const EVP_CIPHER* cipher, const uint8_t* key,
                                           const uint8_t* iv, std::span<const uint8_t> data,
                                           std::string_view what);

// Parses a DER private key under its label: "EC PRIVATE KEY" (SEC 1),
// "RSA PRIVATE KEY" (PKCS#1), anything else PKCS#8, encrypted (PBES2) when
// the passphrase is non-empty. Returns a key that can sign (RSA, ECDSA on
// P-224/256/384/521, Ed25519), or ErrParseKey / ErrDecryptBlock wrapping
// (label wrapping the cause).
[[nodiscard]] Result<platform::PKey> parseKeyFromBytes(std::span<const uint8_t> der,
                                                       const Secret& passphrase,
                                                       std::string_view label);

// Whether a DER body already parses as a plain private key: unencrypted
// PKCS#8, then SEC 1, then PKCS#1, each tried in turn.
bool isKeyParseable(std::span<const uint8_t> der);

}  // namespace orvane::auth::pemutil
