// SPDX-License-Identifier: Apache-2.0
#pragma once

// The public face of the PEM layer: its error values, the decoded block and
// the inputs a load accepts. Everything else in this folder is private to
// auth and its tests.

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::auth::pemutil {

using platform::Error;
using platform::Result;
using platform::Secret;
using platform::Sentinel;

// The twelve error values of the PEM layer; callers test them with Is().
inline constexpr Sentinel ErrInputNotDecodable{"input cannot be PEM-decoded"};
inline constexpr Sentinel ErrNilBlock{"PEM-block is nil"};
inline constexpr Sentinel ErrTypeMismatch{"PEM type mismatch"};
inline constexpr Sentinel ErrHeadersNotEmpty{"PEM headers are non-empty"};
inline constexpr Sentinel ErrParseKey{"failed to parse key PEM"};
inline constexpr Sentinel ErrDecryptBlock{"failed to decrypt PEM-block"};
inline constexpr Sentinel ErrReadFile{"failed to read PEM-encoded file"};
inline constexpr Sentinel ErrParseBlock{"failed to parse PEM-block"};
inline constexpr Sentinel ErrInputNotEncodable{"input cannot be PEM-encoded"};
inline constexpr Sentinel ErrInvalidType{"invalid PEM type"};
inline constexpr Sentinel ErrConvertPKCS8{"failed to convert private key to pkcs8"};
inline constexpr Sentinel ErrNoFilePath{"no file path provided"};

// One PEM block: label, RFC 1421 headers and the decoded body. The body may
// hold unencrypted key bytes, hence the self-cleansing buffer.
struct Block {
  std::string type;
  std::map<std::string, std::string> headers;
  Secret bytes;
};

// What a PEM load reads: nothing (an error), a file path, PEM bytes, or a
// block already decoded.
struct FilePath {
  std::string path;
};
struct PemBytes {
  std::string_view bytes;
};
using PemInput = std::variant<std::monostate, FilePath, PemBytes, Block>;

}  // namespace orvane::auth::pemutil
