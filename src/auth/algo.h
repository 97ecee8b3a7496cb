// SPDX-License-Identifier: Apache-2.0
#pragma once

// The encryption-key file and the passphrases derived from it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::auth {

using platform::Result;
using platform::Secret;

// The 87 printable characters onto which digest bytes are mapped: 26 lower,
// 26 upper, 10 digits, 25 punctuation, no space. Every protected key depends
// on this exact table and order; never change it.
inline constexpr std::string_view kPassphraseAlphabet =
    "abcdefghijklmnopqrstuvwxyz"
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "0123456789"
    "!#%&()*+,-./:<=>?@[]^_{}~";
static_assert(kPassphraseAlphabet.size() == 87);

// PBKDF2 parameters of the current scheme.
inline constexpr int kPassphraseIterations = 15000;
inline constexpr size_t kDerivedKeyBytes = 32;
// Size of the key region of the encryption-key file.
inline constexpr size_t kKeyRegionBytes = 32;

// Longest first line (header) of an encryption-key file that is read.
inline constexpr size_t kMaxKeyHeaderBytes = 1 << 20;

// The 32-byte key region of the file at `path`: the bytes after the first
// line feed (from the start when there is none), zero-filled past the end of
// the file. Errors: "keyfile is empty" for an empty path, the open or read
// error (anything but a regular file is refused without waiting), or
// "read PATH: no line feed in the first 1048576 bytes" for a file longer than
// that whose first line feed (if any) lies beyond kMaxKeyHeaderBytes.
[[nodiscard]] Result<Secret> GetEncryptionKey(const std::string& path);

// The decoded encryption key of the file at `path` (at most 24 bytes); an
// empty path gives an empty key. Errors: those of GetEncryptionKey unchanged,
// "illegal base64 data at input byte N", or "no key in encryption key file
// PATH: ..." when the region decodes to no byte.
[[nodiscard]] Result<Secret> EncryptionKey(const std::string& path);

// Each byte b of `digest` replaced by the alphabet character at b mod 87.
Secret MapOntoAlphabet(std::span<const uint8_t> digest);

// (password text, salt text): each digest byte of SHA-256(key), then of
// SHA-256 of that, mapped onto the alphabet modulo 87.
std::pair<Secret, Secret> genSaltAndPassword(std::string_view key);

// The current-scheme passphrase: PBKDF2-HMAC-SHA256(password, salt, 15000,
// 32 bytes) as unpadded standard base64, 43 characters.
Secret GenPassphrase(std::string_view key);

// The old-scheme passphrase: the same 32 derived bytes, raw.
Secret GenPassphraseOld(std::string_view key);

}  // namespace orvane::auth
