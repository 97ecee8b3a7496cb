#include "auth/algo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "platform/fs.h"
#include "platform/pbkdf2.h"

namespace orvane::auth {

namespace {

inline constexpr platform::Sentinel kErrKeyfileEmpty{"keyfile is empty"};

platform::Error illegalBase64(size_t pos) {
  return platform::Error::New("illegal base64 data at input byte " + std::to_string(pos));
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Derives the 32-byte key shared by both schemes.
Secret deriveKey(std::string_view key) {
  auto [password, salt] = genSaltAndPassword(key);
  Secret out;
  out.resize(kDerivedKeyBytes);
  platform::Pbkdf2Hmac(platform::Pbkdf2Digest::kSha256, password.bytes(), salt.bytes(),
                       kPassphraseIterations, {out.data(), out.size()});
  return out;
}

}  // namespace

Result<Secret> GetEncryptionKey(const std::string& path) {
  if (path.empty()) {
    return platform::Fail(kErrKeyfileEmpty);
  }
  // Only the header line and the key region matter: read no more than a
  // bounded header and 32 bytes, so a huge or endless file cannot exhaust
  // memory.
  constexpr size_t kReadLimit = kMaxKeyHeaderBytes + kKeyRegionBytes;
  auto contents = platform::ReadSecretFileAtMost(path, kReadLimit);
  if (!contents) {
    return platform::Fail(contents.error());
  }
  std::string_view all = contents->view();
  size_t start = all.find('\n');
  if (all.size() == kReadLimit && (start == std::string_view::npos || start >= kMaxKeyHeaderBytes)) {
    // The file goes on and its first line is longer than any real header.
    return platform::Fail(platform::Error::New(
        "read " + path + ": no line feed in the first " + std::to_string(kMaxKeyHeaderBytes) +
        " bytes"));
  }
  start = start == std::string_view::npos ? 0 : start + 1;
  Secret region;
  region.resize(kKeyRegionBytes);  // zero-filled past the end of the file
  std::string_view avail = all.substr(start, kKeyRegionBytes);
  std::copy(avail.begin(), avail.end(), region.data());
  return region;
}

Result<Secret> EncryptionKey(const std::string& path) {
  if (path.empty()) {
    return Secret();
  }
  auto region = GetEncryptionKey(path);
  if (!region) {
    return platform::Fail(region.error());
  }
  return DecodeBase64SkippingNewlines(region->view());
}

Result<Secret> DecodeBase64SkippingNewlines(std::string_view in) {
  // Decodes quantum by quantum; the error offsets are those a strict
  // streaming decoder reports, so a user can find the bad character.
  Secret out;
  out.reserve(in.size() / 4 * 3 + 3);
  const size_t n = in.size();
  size_t si = 0;
  auto isNewline = [&](size_t k) { return in[k] == '\r' || in[k] == '\n'; };
  for (;;) {
    unsigned char vals[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool done = false;
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) {
          return out;
        }
        return platform::Fail(illegalBase64(si - static_cast<size_t>(j)));
      }
      unsigned char c = static_cast<unsigned char>(in[si]);
      ++si;
      int v = base64Value(c);
      if (v >= 0) {
        vals[j] = static_cast<unsigned char>(v);
        continue;
      }
      if (c == '\n' || c == '\r') {
        --j;  // a skipped line break takes no place in the quantum
        continue;
      }
      if (c != '=') {
        return platform::Fail(illegalBase64(si - 1));
      }
      // Padding: it ends the input.
      if (j < 2) {
        return platform::Fail(illegalBase64(si - 1));
      }
      if (j == 2) {
        while (si < n && isNewline(si)) {
          ++si;
        }
        if (si == n) {
          return platform::Fail(illegalBase64(n));
        }
        if (in[si] != '=') {
          return platform::Fail(illegalBase64(si - 1));
        }
        ++si;
      }
      while (si < n && isNewline(si)) {
        ++si;
      }
      if (si < n) {
        return platform::Fail(illegalBase64(si));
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

std::pair<Secret, Secret> genSaltAndPassword(std::string_view key) {
  unsigned char d1[SHA256_DIGEST_LENGTH];
  unsigned char d2[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d1);
  SHA256(d1, sizeof d1, d2);
  Secret password;
  Secret salt;
  password.resize(SHA256_DIGEST_LENGTH);
  salt.resize(SHA256_DIGEST_LENGTH);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    password.data()[i] = static_cast<uint8_t>(kPassphraseAlphabet[d1[i] % 87]);
    salt.data()[i] = static_cast<uint8_t>(kPassphraseAlphabet[d2[i] % 87]);
  }
  OPENSSL_cleanse(d1, sizeof d1);
  OPENSSL_cleanse(d2, sizeof d2);
  return {std::move(password), std::move(salt)};
}

Secret GenPassphrase(std::string_view key) {
  Secret raw = deriveKey(key);
  // 32 bytes encode to 44 characters with one "=": drop the padding.
  unsigned char encoded[45];
  int len = EVP_EncodeBlock(encoded, raw.data(), static_cast<int>(raw.size()));
  Secret out(std::string_view(reinterpret_cast<const char*>(encoded), static_cast<size_t>(len) - 1));
  OPENSSL_cleanse(encoded, sizeof encoded);
  return out;
}

Secret GenPassphraseOld(std::string_view key) { return deriveKey(key); }

}  // namespace orvane::auth
