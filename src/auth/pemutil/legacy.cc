// SPDX-License-Identifier: Apache-2.0
// Legacy PEM decryption: RFC 1423 "DEK-Info" blocks with OpenSSL's MD5 key
// derivation.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/pemutil/decode.h"

namespace orvane::auth::pemutil {

using platform::Fail;

namespace {

struct LegacyCipher {
  std::string_view name;
  size_t key_len;
  size_t block_len;
};

constexpr LegacyCipher kLegacyCiphers[] = {
    {"DES-CBC", 8, 8},       {"DES-EDE3-CBC", 24, 8}, {"AES-128-CBC", 16, 16},
    {"AES-192-CBC", 24, 16}, {"AES-256-CBC", 32, 16},
};

// Single DES lives in OpenSSL's legacy provider. It is loaded once, together
// with the default provider, into a library context of our own so the rest of
// the process keeps its usual providers.
struct DesCbc {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* cipher = nullptr;
};

const DesCbc& desCbc() {
  static const DesCbc des = [] {
    DesCbc d;
    d.ctx = OSSL_LIB_CTX_new();
    if (d.ctx != nullptr && OSSL_PROVIDER_load(d.ctx, "default") != nullptr &&
        OSSL_PROVIDER_load(d.ctx, "legacy") != nullptr) {
      d.cipher = EVP_CIPHER_fetch(d.ctx, "DES-CBC", nullptr);
    }
    platform::ClearOsslErrors();
    return d;  // kept for the life of the process
  }();
  return des;
}

Result<const EVP_CIPHER*> cipherFor(std::string_view name) {
  if (name == "DES-CBC") {
    if (desCbc().cipher == nullptr) {
      return Fail(Error::New(
          "x509: DES-CBC is unavailable (the OpenSSL legacy provider could not be loaded)"));
    }
    return desCbc().cipher;
  }
  if (name == "DES-EDE3-CBC") {
    return EVP_des_ede3_cbc();
  }
  if (name == "AES-128-CBC") {
    return EVP_aes_128_cbc();
  }
  if (name == "AES-192-CBC") {
    return EVP_aes_192_cbc();
  }
  return EVP_aes_256_cbc();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// D1 = MD5(pass || salt), Di = MD5(Di-1 || pass || salt), key = D1 || D2 ...
Result<Secret> deriveLegacyKey(const Secret& passphrase, std::span<const uint8_t> salt,
                               size_t key_len) {
  Secret key;
  Secret digest(std::string_view("0123456789abcdef"));  // MD5 size, overwritten below
  platform::MdCtx md(EVP_MD_CTX_new());
  while (key.size() < key_len) {
    unsigned int len = 0;
    if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
        (!key.empty() && EVP_DigestUpdate(md.get(), digest.data(), digest.size()) != 1) ||
        EVP_DigestUpdate(md.get(), passphrase.data(), passphrase.size()) != 1 ||
        EVP_DigestUpdate(md.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1 || len != digest.size()) {
      return Fail(platform::OsslError("x509: MD5 key derivation failed"));
    }
    key.append(digest.view().substr(0, key_len - key.size()));
  }
  return key;
}

const LegacyCipher* findCipher(std::string_view mode) {
  for (const LegacyCipher& c : kLegacyCiphers) {
    if (c.name == mode) {
      return &c;
    }
  }
  return nullptr;
}

// Hex pairs in either case; nothing when a digit is missing or not hex.
std::optional<std::vector<uint8_t>> parseHexIv(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> iv;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    iv.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return iv;
}

// What the "DEK-Info: <mode>,<hex IV>" header names.
struct DekInfo {
  const LegacyCipher* cipher = nullptr;
  std::vector<uint8_t> iv;  // also the salt of the key derivation
};

Result<DekInfo> parseDekInfo(const Block& block) {
  auto dek = block.headers.find("DEK-Info");
  if (dek == block.headers.end()) {
    return Fail(Error::New("x509: no DEK-Info header in block"));
  }
  std::string_view value = dek->second;
  size_t comma = value.find(',');
  if (comma == std::string_view::npos) {
    return Fail(Error::New("x509: malformed DEK-Info header"));
  }
  DekInfo info;
  info.cipher = findCipher(value.substr(0, comma));
  if (info.cipher == nullptr) {
    return Fail(Error::New("x509: unknown encryption mode"));
  }
  std::optional<std::vector<uint8_t>> iv = parseHexIv(value.substr(comma + 1));
  if (!iv) {
    return Fail(Error::New("x509: malformed DEK-Info IV"));
  }
  if (iv->size() != info.cipher->block_len) {
    return Fail(Error::New("x509: incorrect IV size"));
  }
  info.iv = std::move(*iv);
  return info;
}

// RFC 1423 padding: n bytes of value n, 1 <= n <= block size. Bad padding is
// what a wrong passphrase most often leaves behind.
Result<Secret> removePadding(Secret plain, size_t block_len) {
  const size_t n = plain.empty() ? 0 : plain.data()[plain.size() - 1];
  bool ok = n >= 1 && n <= block_len && n <= plain.size();
  for (size_t i = 0; ok && i < n; ++i) {
    ok = plain.data()[plain.size() - 1 - i] == n;
  }
  if (!ok) {
    return Fail(Error::New("x509: decryption password incorrect"));
  }
  plain.resize(plain.size() - n);
  return plain;
}

}  // namespace

Result<Secret> decryptPEMBlock(const Block& block, const Secret& passphrase) {
  Result<DekInfo> dek = parseDekInfo(block);
  if (!dek) {
    return Fail(dek.error());
  }
  const LegacyCipher& cipher_info = *dek->cipher;
  Result<const EVP_CIPHER*> cipher = cipherFor(cipher_info.name);
  if (!cipher) {
    return Fail(cipher.error());
  }
  Result<Secret> key =
      deriveLegacyKey(passphrase, std::span<const uint8_t>(dek->iv).first(8), cipher_info.key_len);
  if (!key) {
    return Fail(key.error());
  }
  const Secret& body = block.bytes;
  if (body.size() % cipher_info.block_len != 0) {
    return Fail(Error::New("x509: encrypted PEM data is not a multiple of the block size"));
  }
  if (body.empty()) {
    return Fail(Error::New("x509: invalid padding"));
  }
  Result<Secret> decrypted = DecryptBlocks(*cipher, key->data(), dek->iv.data(), body.bytes(),
                                           "x509: legacy decryption failed");
  if (!decrypted) {
    return Fail(decrypted.error());
  }
  return removePadding(std::move(*decrypted), cipher_info.block_len);
}

}  // namespace orvane::auth::pemutil
