// SPDX-License-Identifier: Apache-2.0
#include "auth/pemutil/encode.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>
#include <vector>

#include "auth/pemutil/pbkdf2.h"
#include "platform/fs.h"

namespace orvane::auth::pemutil {

namespace {

using platform::Fail;
using platform::OsslError;
using platform::Wrap;

// The unencrypted PrivateKeyInfo DER of `key`, only ever in cleansed memory
// (the intermediate PKCS8_PRIV_KEY_INFO cleanses its key octets when freed).
Result<Secret> privateKeyInfo(EVP_PKEY* key) {
  platform::Pkcs8Info info(EVP_PKEY2PKCS8(key));
  if (!info) {
    return Fail(OsslError("cannot encode private key"));
  }
  return platform::ToDer<i2d_PKCS8_PRIV_KEY_INFO, Secret>(info.get(), "cannot encode private key");
}

// EncryptedPrivateKeyInfo under PBES2: PBKDF2 with a fresh 8-byte salt, 10000
// iterations and hmacWithSHA256 (NULL parameters, no keyLength field), then
// AES-256-CBC with a fresh 16-byte IV and PKCS#7 padding. The key is derived
// here (pemutil/pbkdf2.h) rather than inside libcrypto's one-call encryptor,
// which would pay its per-round HMAC overhead.
Result<Secret> encryptedPrivateKeyInfo(EVP_PKEY* key, const Secret& pass) {
  if (pass.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(Error::New("passphrase too long"));
  }
  auto plain = privateKeyInfo(key);
  if (!plain) {
    return Fail(plain.error());
  }
  const EVP_CIPHER* cipher = EVP_aes_256_cbc();
  unsigned char salt[kPkcs8SaltLen];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) {
    return Fail(OsslError("cannot set up PBES2 parameters"));
  }
  // The key length is left out for every cipher but RC2, and a PRF other
  // than the default hmacWithSHA1 is encoded with explicit NULL parameters.
  platform::X509AlgorPtr pbe(
      PKCS5_pbe2_set_iv(cipher, kPkcs8Iterations, salt, kPkcs8SaltLen, iv, NID_hmacWithSHA256));
  if (!pbe) {
    return Fail(OsslError("cannot set up PBES2 parameters"));
  }
  Secret derived;
  derived.resize(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
  Pbkdf2Hmac(Pbkdf2Digest::kSha256, pass.bytes(), {salt, sizeof salt}, kPkcs8Iterations,
             {derived.data(), derived.size()});

  // Never larger than the plaintext plus one block of padding.
  std::vector<unsigned char> sealed(plain->size() + EVP_MAX_BLOCK_LENGTH);
  platform::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  if (plain->size() > static_cast<size_t>(INT_MAX - EVP_MAX_BLOCK_LENGTH) || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, derived.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &out_len, plain->data(),
                        static_cast<int>(plain->size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + out_len, &final_len) != 1) {
    return Fail(OsslError("cannot encrypt private key"));
  }
  platform::X509SigPtr sig(X509_SIG_new());
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  if (sig) {
    X509_SIG_getm(sig.get(), &alg, &data);
  }
  if (!sig || X509_ALGOR_copy(alg, pbe.get()) != 1 ||
      ASN1_OCTET_STRING_set(data, sealed.data(), out_len + final_len) != 1) {
    return Fail(OsslError("cannot encrypt private key"));
  }
  return platform::ToDer<i2d_X509_SIG, Secret>(sig.get(), "cannot encode encrypted private key");
}

}  // namespace

Result<PkiFile> NewPkiFile(EncodeInput input, const Secret& passphrase, std::string_view label) {
  if (!isValidPEMType(label)) {
    return Fail(Wrap(ErrInvalidType, LabelError(label)));
  }
  PkiFile file;
  file.type = std::string(label);
  file.passphrase = passphrase.Clone();
  if (auto* der = std::get_if<std::span<const uint8_t>>(&input)) {
    file.bytes.emplace(*der);
    return file;
  }
  if (auto* key = std::get_if<EVP_PKEY*>(&input); key != nullptr && *key != nullptr) {
    if (EVP_PKEY_up_ref(*key) != 1) {
      return Fail(Wrap(ErrInputNotEncodable, OsslError("cannot reference private key")));
    }
    file.key.reset(*key);
    return file;
  }
  const char* kind = std::holds_alternative<EVP_PKEY*>(input) ? "null private key" : "no input";
  return Fail(Wrap(ErrInputNotEncodable, Error::New(kind)));
}

Result<void> PkiFile::Save(const std::string& path) {
  if (path.empty()) {
    return Fail(ErrNoFilePath);
  }
  auto text = Encode();
  if (!text) {
    return Fail(text.error());
  }
  return platform::WriteFileAtomic(path, text->bytes(), {.temp_prefix = {}, .mode = 0400});
}

Result<Secret> PkiFile::Encode() {
  if (isPrivateKeyPEMType(type)) {
    if (auto converted = convertToPKCS8(); !converted) {
      return Fail(converted.error());
    }
  }
  if (!bytes) {
    // A key under a certificate or public-key label: there is no body to
    // write, and an empty block would pass for a valid file.
    return Fail(Wrap(ErrInputNotEncodable, Error::New("private key under label " + type)));
  }
  return EncodeBlock(Block{type, {}, Secret(bytes->bytes())});
}

Result<void> PkiFile::convertToPKCS8() {
  if (bytes) {
    auto parsed = parseKeyFromBytes(bytes->bytes(), Secret(), type);
    if (!parsed) {
      return Fail(parsed.error());
    }
    key = std::move(*parsed);
  }
  if (!key) {
    return Fail(Wrap(ErrConvertPKCS8, Error::New("no private key")));
  }
  if (auto kind = CheckKeyKind(key.get()); !kind) {
    return Fail(Wrap(ErrConvertPKCS8, kind.error()));
  }
  auto der = passphrase.empty() ? privateKeyInfo(key.get())
                                : encryptedPrivateKeyInfo(key.get(), passphrase);
  if (!der) {
    return Fail(Wrap(ErrConvertPKCS8, der.error()));
  }
  bytes = std::move(*der);
  type = passphrase.empty() ? "PRIVATE KEY" : "ENCRYPTED PRIVATE KEY";
  return {};
}

Result<void> savePEM(const std::string& path, std::span<const uint8_t> body,
                     std::string_view label) {
  Block block{std::string(label), {}, Secret(body)};
  Secret text = EncodeBlock(block);
  return platform::WriteFileAtomic(path, text.bytes(), {.temp_prefix = {}, .mode = 0400});
}

}  // namespace orvane::auth::pemutil
