// SPDX-License-Identifier: Apache-2.0
#include "platform/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>
#include <string>

namespace orvane::platform {

namespace {

Error illegalBase64(size_t pos) {
  return Error::New("illegal base64 data at input byte " + std::to_string(pos));
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// After a '=' at place `j` of a quantum (the byte before `si`): a second '='
// when `j` is 2, then nothing but skipped characters to the end. Returns the
// offset a strict decoder reports, or nullopt when the input ends properly.
std::optional<size_t> badPadding(std::string_view in, std::string_view skip, size_t si, int j) {
  const size_t n = in.size();
  auto skip_ahead = [&] {
    while (si < n && skip.find(in[si]) != std::string_view::npos) {
      ++si;
    }
  };
  if (j < 2) {
    return si - 1;
  }
  if (j == 2) {
    skip_ahead();
    if (si == n) {
      return n;
    }
    if (in[si] != '=') {
      return si - 1;
    }
    ++si;
  }
  skip_ahead();
  if (si < n) {
    return si;
  }
  return std::nullopt;
}

}  // namespace

Result<Secret> DecodeBase64(std::string_view in, std::string_view skip) {
  // Decodes quantum by quantum; the error offsets are those a strict
  // streaming decoder reports, so a user can find the bad character.
  Secret out;
  out.reserve(in.size() / 4 * 3 + 3);
  const size_t n = in.size();
  size_t si = 0;
  auto skipped = [&](char c) { return skip.find(c) != std::string_view::npos; };
  for (;;) {
    unsigned char vals[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool done = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) {
          return out;
        }
        return Fail(illegalBase64(si - static_cast<size_t>(j)));
      }
      unsigned char c = static_cast<unsigned char>(in[si]);
      ++si;
      int v = base64Value(c);
      if (v >= 0) {
        vals[j] = static_cast<unsigned char>(v);
        continue;
      }
      if (skipped(static_cast<char>(c))) {
        --j;  // a skipped character takes no place in the quantum
        continue;
      }
      if (c != '=') {
        return Fail(illegalBase64(si - 1));
      }
      // Padding: it ends the input.
      if (auto bad = badPadding(in, skip, si, j)) {
        return Fail(illegalBase64(*bad));
      }
      dlen = static_cast<size_t>(j);
      done = true;
      break;
    }
    out.push_back(static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4)));
    if (dlen > 2) {
      out.push_back(static_cast<uint8_t>((vals[1] << 4) | (vals[2] >> 2)));
    }
    if (dlen > 3) {
      out.push_back(static_cast<uint8_t>((vals[2] << 6) | vals[3]));
    }
    OPENSSL_cleanse(vals, sizeof vals);
    if (done) {
      return out;
    }
  }
}

Secret EncodeBase64Unpadded(std::span<const uint8_t> bytes) {
  Secret out;
  // EVP_EncodeBlock writes a terminating NUL after the 4 * ceil(n / 3) characters.
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  while (len > 0 && out.data()[len - 1] == '=') {
    --len;
  }
  out.resize(len);
  return out;
}

}  // namespace orvane::platform
