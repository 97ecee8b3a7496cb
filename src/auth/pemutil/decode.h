// SPDX-License-Identifier: Apache-2.0
#pragma once

// The reading half of the PEM layer: decoding PEM text into blocks, and
// blocks into certificates and signing keys.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/pemutil/internal.h"
#include "platform/error.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::auth::pemutil {

// The first PEM block of an input, what followed it, and the PEM text itself.
// Serves one load; AsSigner may replace the block's body with its plaintext.
struct DecodedPEM {
  // The first block found; empty when the input holds none.
  std::optional<Block> block;
  // The input after that block (all of it when there is no block; empty when
  // the input was a block). May hold further keys, hence secret.
  Secret rest;
  // The PEM text: file contents, the given bytes, or the given block encoded.
  Secret bytes;

  // Parses the block as a DER X.509 certificate. Errors: ErrNilBlock,
  // ErrTypeMismatch (label), ErrHeadersNotEmpty, ErrParseBlock.
  [[nodiscard]] Result<platform::X509Ptr> AsCert() const;

  // Parses the block as a private key that can sign. A legacy-labelled block
  // is decrypted first when `passphrase` is non-empty (ErrDecryptBlock on
  // failure, the body left empty); then parseKeyFromBytes decides.
  [[nodiscard]] Result<platform::PKey> AsSigner(const Secret& passphrase);
};

// Largest PEM file read; keys and certificates are a few KiB.
inline constexpr size_t kMaxPemFileBytes = 64 << 20;

// Reads `input` (a file path, PEM bytes or a block) and decodes its first
// block. No block is not an error here. Errors: ErrReadFile wrapping the read
// error (naming the file) or "read PATH: larger than 64 MiB",
// ErrInputNotDecodable for an empty input variant.
[[nodiscard]] Result<DecodedPEM> NewDecodedPEM(PemInput input);

// Whether the key file at `path` is encrypted, without a passphrase: false for
// a body that already parses as a key; else true for a "DEK-Info" header, a
// "Proc-Type: 4,ENCRYPTED" header or the label "ENCRYPTED PRIVATE KEY".
// Errors: those of NewDecodedPEM, and ErrNilBlock when the file holds no block.
[[nodiscard]] Result<bool> IsKeyFileEncrypted(const std::string& path);

// The same for the key text `input`; `name` is the file named in ErrNilBlock's
// message.
[[nodiscard]] Result<bool> IsKeyEncrypted(PemInput input, std::string_view name);

// ---- Internal to the PEM layer (exposed for its tests and benchmarks). ----

// One decoded block and where the rest of the input begins.
struct BlockDecodeResult {
  std::optional<Block> block;
  // Offset in the input just after the block's END line (and its line feed);
  // 0 when no block was found.
  size_t rest_offset = 0;
};

// Finds the first well-formed PEM block in `input`. Time is linear in the
// input size, however many broken candidates it holds.
BlockDecodeResult DecodePEMBlock(std::string_view input);

// Checks a block for a load: ErrNilBlock when absent, ErrTypeMismatch wrapping
// the label when `pred` rejects it, ErrHeadersNotEmpty when a block whose label
// is not a private-key label carries headers.
[[nodiscard]] Result<void> isValidPEMBlock(const std::optional<Block>& block,
                                           bool (*pred)(std::string_view));

// Parses a block's body as DER X.509. Error: ErrParseBlock wrapping (label
// wrapping the parser's error).
[[nodiscard]] Result<platform::X509Ptr> parseCert(const Block& block);

// Decrypts a legacy (RFC 1421 "DEK-Info") block with OpenSSL's MD5 key
// derivation and returns the plaintext with its padding removed. Errors are
// plain causes ("x509: ..."); the caller wraps them in ErrDecryptBlock.
[[nodiscard]] Result<Secret> decryptPEMBlock(const Block& block, const Secret& passphrase);

// Decrypts a PBES2 EncryptedPrivateKeyInfo and returns the plaintext (a
// PrivateKeyInfo, possibly followed by padding). Errors are plain "pkcs8: ..."
// causes. Refuses costly KDF parameters before doing any work.
[[nodiscard]] Result<Secret> DecryptPKCS8(std::span<const uint8_t> der, const Secret& passphrase);

// Work limits for encrypted PKCS#8 bodies from outside input. Fuzzing builds
// lower them so that each execution stays fast.
#ifdef ORVANE_FUZZING
inline constexpr long kMaxPbkdf2Iterations = 4096;
inline constexpr uint64_t kMaxScryptMemory = 2ull << 20;
inline constexpr uint64_t kMaxScryptWork = 4ull << 20;
#else
inline constexpr long kMaxPbkdf2Iterations = 10'000'000;
inline constexpr uint64_t kMaxScryptMemory = 256ull << 20;
// scrypt's time grows with 128*N*r*p bytes mixed; memory alone does not bound
// it (p multiplies the work, not the memory).
inline constexpr uint64_t kMaxScryptWork = 512ull << 20;
#endif

}  // namespace orvane::auth::pemutil
