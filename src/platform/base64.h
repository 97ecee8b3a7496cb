// SPDX-License-Identifier: Apache-2.0
#pragma once

// Standard base64 (RFC 4648 alphabet): one strict decoder and one encoder
// without padding.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::platform {

// Sets of characters the decoder passes over wherever they stand.
inline constexpr std::string_view kBase64SkipLineBreaks = "\r\n";
inline constexpr std::string_view kBase64SkipWhitespace = " \t\r\n";

// Decodes padded standard base64, passing over the characters in `skip`; they
// take no place in a quantum. Strict: every quantum complete, padding only at
// the end and only after at least two characters, nothing but skipped
// characters after it. Stops at the first fault, so a failed attempt costs no
// more than the prefix it looked at. Error: "illegal base64 data at input
// byte N", N the offset in `in` at which a streaming decoder notices the fault
// (for a short final quantum, where that quantum's characters began counting
// back from the end).
[[nodiscard]] Result<Secret> DecodeBase64(std::string_view in, std::string_view skip);

// Standard base64 of `bytes` with the trailing '=' padding dropped: 43
// characters for 32 bytes. Secret because it encodes derived passphrases.
Secret EncodeBase64Unpadded(std::span<const uint8_t> bytes);

}  // namespace orvane::platform
