// SPDX-License-Identifier: Apache-2.0
#pragma once

// The writing half of the PEM layer: PEM files written atomically with mode
// 0400, private keys always stored as PKCS#8 (PBES2-encrypted under a
// passphrase when one is given).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "auth/pemutil/internal.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::auth::pemutil {

// What a PEM file can be made from: nothing (refused), a DER body, or a
// private key. A key is not taken over; the record holds its own reference.
using EncodeInput = std::variant<std::monostate, std::span<const uint8_t>, EVP_PKEY*>;

// PKCS#8 parameters of an encrypted key: PBES2 with PBKDF2-HMAC-SHA256 and
// AES-256-CBC.
inline constexpr int kPkcs8SaltLen = 8;
#ifdef ORVANE_FUZZING
inline constexpr int kPkcs8Iterations = 16;  // fuzzing builds: keep executions fast
#else
inline constexpr int kPkcs8Iterations = 10000;
#endif
inline constexpr int kPkcs8IvLen = 16;

// A PEM file about to be written. It holds a body or a key, never both from
// the start; converting a private key fills `bytes` with its PKCS#8 encoding
// and sets `type` to "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY". One Save
// per record: conversion changes the record in place.
struct PkiFile {
  // The DER body to write; none when the record was made from a key.
  std::optional<Secret> bytes;
  // The key to convert, given or parsed from the body.
  platform::PKey key;
  // The block's label.
  std::string type;
  // The passphrase; empty writes a key unencrypted.
  Secret passphrase;

  // Writes the record to `path`: ErrNoFilePath for an empty path (nothing is
  // created), conversion errors of convertToPKCS8 for private-key labels, or
  // the file system's error. The target is replaced atomically, mode 0400.
  [[nodiscard]] Result<void> Save(const std::string& path);

  // The PEM text Save writes, without writing it: the same conversion and
  // errors, nothing touched on disk.
  [[nodiscard]] Result<Secret> Encode();

  // Replaces the body (or the key) by its PKCS#8 encoding, encrypted under
  // `passphrase` when it is non-empty, and sets the label accordingly. Errors:
  // parseKeyFromBytes' ErrParseKey for a body that is not a plain key of its
  // label; ErrConvertPKCS8 wrapping the cause when encoding fails.
  [[nodiscard]] Result<void> convertToPKCS8();
};

// Makes a record from `input` under `label`. The label is checked first
// (ErrInvalidType wrapping the label), then the input (ErrInputNotEncodable
// wrapping the kind's name for nothing or a null key).
[[nodiscard]] Result<PkiFile> NewPkiFile(EncodeInput input, const Secret& passphrase,
                                         std::string_view label);

// Writes one PEM block (label, no headers, 64-character base64 lines, line
// feeds only) to `path` through a temporary file in the target's directory,
// set to mode 0400 before anything is written. Errors are the file system's,
// naming the operation and the file; the target is left as it was.
[[nodiscard]] Result<void> savePEM(const std::string& path, std::span<const uint8_t> body,
                                   std::string_view label);

}  // namespace orvane::auth::pemutil
