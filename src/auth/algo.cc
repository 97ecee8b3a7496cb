// SPDX-License-Identifier: Apache-2.0
#include "auth/algo.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

#include "auth/pemutil/pbkdf2.h"
#include "platform/base64.h"
#include "platform/fs.h"

namespace orvane::auth {

namespace {

inline constexpr platform::Sentinel kErrKeyfileEmpty{"keyfile is empty"};

// Derives the 32-byte key shared by both schemes.
Secret deriveKey(std::string_view key) {
  auto [password, salt] = genSaltAndPassword(key);
  Secret out;
  out.resize(kDerivedKeyBytes);
  pemutil::Pbkdf2Hmac(pemutil::Pbkdf2Digest::kSha256, password.bytes(), salt.bytes(),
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
  // Opened without waiting: a FIFO or a device is refused, never read.
  auto fd = platform::OpenRegular(path);
  if (!fd) {
    return platform::Fail(fd.error());
  }
  auto contents = platform::ReadSecretAtMost(fd->get(), path, kReadLimit);
  if (!contents) {
    return platform::Fail(contents.error());
  }
  std::string_view all = contents->view();
  size_t start = all.find('\n');
  if (all.size() == kReadLimit &&
      (start == std::string_view::npos || start >= kMaxKeyHeaderBytes)) {
    // The file goes on and its first line is longer than any real header.
    return platform::Fail(platform::Error::New("read " + path + ": no line feed in the first " +
                                               std::to_string(kMaxKeyHeaderBytes) + " bytes"));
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
  auto key = platform::DecodeBase64(region->view(), platform::kBase64SkipLineBreaks);
  if (!key) {
    return platform::Fail(key.error());
  }
  // A region of nothing but line breaks decodes to no byte; taken as "no key"
  // it would silently leave every private key unencrypted.
  if (key->empty()) {
    return platform::Fail(platform::Error::New(
        "no key in encryption key file " + path +
        ": the 32 bytes after its first line (the whole file when it has no line feed) "
        "must hold the key in base64"));
  }
  return key;
}

Secret MapOntoAlphabet(std::span<const uint8_t> digest) {
  Secret out;
  out.reserve(digest.size());
  for (uint8_t b : digest) {
    out.push_back(static_cast<uint8_t>(kPassphraseAlphabet[b % kPassphraseAlphabet.size()]));
  }
  return out;
}

std::pair<Secret, Secret> genSaltAndPassword(std::string_view key) {
  unsigned char d1[SHA256_DIGEST_LENGTH];
  unsigned char d2[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d1);
  SHA256(d1, sizeof d1, d2);
  Secret password = MapOntoAlphabet(d1);
  Secret salt = MapOntoAlphabet(d2);
  OPENSSL_cleanse(d1, sizeof d1);
  OPENSSL_cleanse(d2, sizeof d2);
  return {std::move(password), std::move(salt)};
}

Secret GenPassphrase(std::string_view key) {
  return platform::EncodeBase64Unpadded(deriveKey(key).bytes());
}

Secret GenPassphraseOld(std::string_view key) { return deriveKey(key); }

}  // namespace orvane::auth
