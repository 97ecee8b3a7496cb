// SPDX-License-Identifier: Apache-2.0
// Reading encrypted PKCS#8: PBES2 with PBKDF2 (HMAC-SHA-1/SHA-256) or scrypt,
// and AES-CBC or DES-EDE3-CBC. The DER is walked here rather than handed to
// libcrypto's one-call decryptor so that every refusal has a precise reason
// and costly KDF parameters are refused before any work is done.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string>

#include "auth/pemutil/decode.h"
#include "auth/pemutil/pbkdf2.h"

namespace orvane::auth::pemutil {

using platform::Fail;
using platform::Pbe2ParamPtr;
using platform::Pbkdf2ParamPtr;
using platform::ScryptParamsPtr;
using platform::X509SigPtr;

namespace {

// Decodes an algorithm's SEQUENCE parameter with `d2i`, requiring that the
// whole parameter is consumed.
template <typename T, T* (*D2i)(T**, const unsigned char**, long), void (*Free)(T*)>
T* unpackSequence(const X509_ALGOR* alg) {
  // X509_ALGOR_get0 lends pointers into `alg`, so nothing fetched here is freed. The decoded
  // structure is new and passes to the caller, which puts it straight into an owning pointer.
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  // An absent parameter and one of another type both give null, which callers report as invalid
  // parameters.
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) {
    return nullptr;
  }
  // For a SEQUENCE, the ASN1_STRING holds the complete encoding, tag and length included, so `D2i`
  // can start at its first byte. It moves `p` past what it consumed, which is what the length
  // comparison below relies on.
  const auto* str = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(str);
  const long len = ASN1_STRING_length(str);
  T* out = D2i(nullptr, &p, len);
  if (out != nullptr && p != ASN1_STRING_get0_data(str) + len) {
    // Trailing bytes inside the parameter: not well-formed.
    Free(out);
    return nullptr;
  }
  return out;
}

// Holds the getter rather than its result, because the EVP_* functions cannot be called in a
// constant expression.
struct SchemeCipher {
  int nid;
  const EVP_CIPHER* (*cipher)();
};
// A cipher added here must take a bare OCTET STRING IV as its parameter and work on whole blocks:
// readScheme and decryptData assume both.
constexpr SchemeCipher kSchemeCiphers[] = {
    {NID_des_ede3_cbc, EVP_des_ede3_cbc},
    {NID_aes_128_cbc, EVP_aes_128_cbc},
    {NID_aes_192_cbc, EVP_aes_192_cbc},
    {NID_aes_256_cbc, EVP_aes_256_cbc},
};

// A non-negative INTEGER that fits in 64 bits, or nothing.
std::optional<uint64_t> asUint(const ASN1_INTEGER* v) {
  uint64_t out = 0;
  // A null `v` is an absent field and gives nothing, just like a bad value, so callers test
  // optional fields for null before calling.
  if (v == nullptr || ASN1_INTEGER_get_uint64(&out, v) != 1) {
    platform::ClearOsslErrors();
    return std::nullopt;
  }
  return out;
}

// Each parameter is checked before the derivation starts, and `key_len` comes from the cipher,
// never from the input.
Result<Secret> derivePbkdf2(const X509_ALGOR* kdf, const Secret& pass, size_t key_len) {
  Pbkdf2ParamPtr params(unpackSequence<PBKDF2PARAM, d2i_PBKDF2PARAM, PBKDF2PARAM_free>(kdf));
  // The salt field can hold any ASN.1 type; this check is what makes reading `value.octet_string`
  // further down valid.
  if (!params || params->salt == nullptr || params->salt->type != V_ASN1_OCTET_STRING) {
    return Fail(CauseText("pkcs8: invalid KDF parameters"));
  }
  std::optional<uint64_t> iter = asUint(params->iter);
  if (!iter || *iter == 0) {
    return Fail(CauseText("pkcs8: invalid KDF parameters"));
  }
  // The key length is optional, but a stated one must agree with the cipher: 16 alongside
  // AES-256-CBC, which needs 32, is refused.
  if (params->keylength != nullptr) {
    std::optional<uint64_t> stated = asUint(params->keylength);
    if (!stated || *stated != key_len) {
      return Fail(CauseText("pkcs8: invalid KDF parameters"));
    }
  }
  // An absent PRF means HMAC-SHA-1, the default of the PBKDF2 parameter syntax.
  Pbkdf2Digest md = Pbkdf2Digest::kSha1;
  if (params->prf != nullptr) {
    const ASN1_OBJECT* prf = nullptr;
    X509_ALGOR_get0(&prf, nullptr, nullptr, params->prf);
    switch (OBJ_obj2nid(prf)) {
      case NID_hmacWithSHA1:
        md = Pbkdf2Digest::kSha1;
        break;
      case NID_hmacWithSHA256:
        md = Pbkdf2Digest::kSha256;
        break;
      default:
        return Fail(CauseText("pkcs8: unsupported hash function"));
    }
  }
  // Compared as a 64-bit value, ahead of the cast to unsigned in the call below: with a 32-bit
  // unsigned, 4294967297 would be cut down to 1.
  if (*iter > static_cast<uint64_t>(kMaxPbkdf2Iterations)) {
    return Fail(CauseText("pkcs8: PBKDF2 iteration count " + std::to_string(*iter) +
                          " exceeds the limit of " + std::to_string(kMaxPbkdf2Iterations)));
  }
  const ASN1_OCTET_STRING* salt = params->salt->value.octet_string;
  Secret key;
  key.resize(key_len);
  Pbkdf2Hmac(md, pass.bytes(),
             {ASN1_STRING_get0_data(salt), static_cast<size_t>(ASN1_STRING_length(salt))},
             static_cast<unsigned>(*iter), {key.data(), key.size()});
  return key;
}

Result<Secret> deriveScrypt(const X509_ALGOR* kdf, const Secret& pass, size_t key_len) {
  ScryptParamsPtr params(unpackSequence<SCRYPT_PARAMS, d2i_SCRYPT_PARAMS, SCRYPT_PARAMS_free>(kdf));
  if (!params || params->salt == nullptr) {
    return Fail(CauseText("pkcs8: invalid KDF parameters"));
  }
  std::optional<uint64_t> n = asUint(params->costParameter);
  std::optional<uint64_t> r = asUint(params->blockSize);
  std::optional<uint64_t> p = asUint(params->parallelizationParameter);
  // N must be a power of two above 1, which clearing its lowest set bit tests: 16384 & 16383 is 0,
  // while 12288 & 12287 leaves 8192.
  if (!n || !r || !p || *n < 2 || (*n & (*n - 1)) != 0 || *r == 0 || *p == 0) {
    return Fail(CauseText("pkcs8: invalid KDF parameters"));
  }
  if (params->keyLength != nullptr) {
    std::optional<uint64_t> stated = asUint(params->keyLength);
    if (!stated || *stated != key_len) {
      return Fail(CauseText("pkcs8: invalid KDF parameters"));
    }
  }
  // Working memory: 128*r*(N+2) for V plus 128*r*p for B, in 128-bit
  // arithmetic so hostile values cannot wrap around.
  const unsigned __int128 need = static_cast<unsigned __int128>(128) * *r * (*n + 2) +
                                 static_cast<unsigned __int128>(128) * *r * *p;
  // With N=16384, r=8, p=1 the sum is 16779264 + 1024 = 16780288 bytes.
  if (need > kMaxScryptMemory) {
    // Rounded up, so 16780288 bytes show as 17 MiB and a need just over the limit never prints as
    // the limit itself.
    const unsigned __int128 mib = (need + (1u << 20) - 1) >> 20;
    // std::to_string has no 128-bit overload; capping the value first keeps the cast to 64 bits
    // exact.
    const std::string shown =
        mib > 1'000'000'000 ? "over 1000000000" : std::to_string(static_cast<uint64_t>(mib));
    return Fail(CauseText("pkcs8: scrypt parameters need " + shown +
                          " MiB of memory, above the limit of " +
                          std::to_string(kMaxScryptMemory >> 20) + " MiB"));
  }
  // Bounds time separately from memory, since p multiplies the work but hardly adds to the
  // buffers. At N=16384, r=8, going from p=1 to p=16 raises the work from 16 to 256 MiB and the
  // memory by only 15 KiB.
  const unsigned __int128 work = static_cast<unsigned __int128>(128) * *r * *n * *p;
  if (work > kMaxScryptWork) {
    return Fail(CauseText("pkcs8: scrypt parameters N=" + std::to_string(*n) +
                          " r=" + std::to_string(*r) + " p=" + std::to_string(*p) +
                          " exceed the work limit of " + std::to_string(kMaxScryptWork >> 20) +
                          " MiB mixed"));
  }
  Secret key;
  key.resize(key_len);
  // libcrypto applies its own parameter and memory checks too. Passing the same memory limit
  // replaces its built-in default, and a refusal here is reported as invalid parameters.
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(pass.data()), pass.size(),
                     ASN1_STRING_get0_data(params->salt),
                     static_cast<size_t>(ASN1_STRING_length(params->salt)), *n, *r, *p,
                     kMaxScryptMemory, key.data(), key_len) != 1) {
    return Fail(CauseText("pkcs8: invalid KDF parameters"));
  }
  return key;
}

// An EncryptedPrivateKeyInfo under PBES2: the parameters and the encrypted
// data, both owned by `sig`.
struct Pbes2 {
  X509SigPtr sig;
  Pbe2ParamPtr params;
  // Points into the X509_SIG object. Moving a Pbes2 keeps it valid, because only the owning
  // pointer moves, but it must not outlive `sig`.
  const ASN1_OCTET_STRING* data = nullptr;
};

Result<Pbes2> readPbes2(std::span<const uint8_t> der) {
  const unsigned char* in = der.data();
  Pbes2 out;
  // X509_SIG has the same shape as EncryptedPrivateKeyInfo, an algorithm followed by an OCTET
  // STRING, so its decoder serves here.
  out.sig.reset(d2i_X509_SIG(nullptr, &in, static_cast<long>(der.size())));
  if (!out.sig) {
    return Fail(CauseText("pkcs8: only PKCS #5 v2.0 supported"));
  }
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(out.sig.get(), &alg, &out.data);
  const ASN1_OBJECT* alg_oid = nullptr;
  X509_ALGOR_get0(&alg_oid, nullptr, nullptr, alg);
  if (OBJ_obj2nid(alg_oid) != NID_pbes2) {
    return Fail(CauseText("pkcs8: only PBES2 supported"));
  }
  out.params.reset(unpackSequence<PBE2PARAM, d2i_PBE2PARAM, PBE2PARAM_free>(alg));
  if (!out.params || out.params->keyfunc == nullptr || out.params->encryption == nullptr) {
    return Fail(CauseText("pkcs8: invalid PBES2 parameters"));
  }
  return out;
}

// The encryption scheme: a cipher we support and an IV of its length.
struct Scheme {
  const EVP_CIPHER* cipher = nullptr;
  const ASN1_OCTET_STRING* iv = nullptr;  // owned by the PBES2 parameters
};

Result<Scheme> readScheme(const X509_ALGOR* encryption) {
  const ASN1_OBJECT* enc_oid = nullptr;
  int iv_type = V_ASN1_UNDEF;
  const void* iv_val = nullptr;
  X509_ALGOR_get0(&enc_oid, &iv_type, &iv_val, encryption);
  Scheme out;
  for (const SchemeCipher& c : kSchemeCiphers) {
    if (OBJ_obj2nid(enc_oid) == c.nid) {
      out.cipher = c.cipher();
    }
  }
  if (out.cipher == nullptr) {
    return Fail(CauseText("pkcs8: unsupported cipher (OID: " + platform::DottedOid(enc_oid) + ")"));
  }
  out.iv = static_cast<const ASN1_OCTET_STRING*>(iv_val);
  // The type is tested before the IV is read as a string. The length must match exactly (16 bytes
  // for AES, 8 for DES-EDE3) because decryptData passes on the IV as a bare pointer.
  if (iv_type != V_ASN1_OCTET_STRING || out.iv == nullptr ||
      static_cast<size_t>(ASN1_STRING_length(out.iv)) !=
          static_cast<size_t>(EVP_CIPHER_get_iv_length(out.cipher))) {
    return Fail(CauseText("pkcs8: invalid cipher parameters"));
  }
  return out;
}

// Hands on the whole algorithm, not just its OID, since each derivation unpacks its own parameter
// structure from it.
Result<Secret> deriveKey(const X509_ALGOR* keyfunc, const Secret& passphrase, size_t key_len) {
  const ASN1_OBJECT* kdf_oid = nullptr;
  X509_ALGOR_get0(&kdf_oid, nullptr, nullptr, keyfunc);
  switch (OBJ_obj2nid(kdf_oid)) {
    case NID_id_pbkdf2:
      return derivePbkdf2(keyfunc, passphrase, key_len);
    case NID_id_scrypt:
      return deriveScrypt(keyfunc, passphrase, key_len);
    default:
      return Fail(CauseText("pkcs8: unsupported KDF (OID: " + platform::DottedOid(kdf_oid) + ")"));
  }
}

Result<Secret> decryptData(const Scheme& scheme, const Secret& key, const ASN1_OCTET_STRING* data) {
  const size_t block_len = static_cast<size_t>(EVP_CIPHER_get_block_size(scheme.cipher));
  const size_t len = static_cast<size_t>(ASN1_STRING_length(data));
  // Padded CBC data fills at least one whole block: under AES 48 bytes pass, while 50 leave a
  // remainder of 2 and are refused.
  if (len == 0 || len % block_len != 0) {
    return Fail(CauseText("pkcs8: encrypted data is not a multiple of the cipher block size"));
  }
  return DecryptBlocks(scheme.cipher, key.data(), ASN1_STRING_get0_data(scheme.iv),
                       {ASN1_STRING_get0_data(data), len}, "pkcs8: decryption failed");
}

// The plaintext must be a PrivateKeyInfo; what follows it (the padding) is
// not judged on its own. Anything else means the passphrase was wrong.
Result<Secret> keepPrivateKeyInfo(Secret plain) {
  const unsigned char* p = plain.data();
  platform::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size())));
  if (!info) {
    return Fail(CauseText("pkcs8: incorrect password"));
  }
  // `p` now stands just past the structure, so this cuts off the padding: 121 bytes of key padded
  // to 128 shrink back to 121. parsePkcs8Plain refuses trailing bytes, so it depends on this cut.
  plain.resize(static_cast<size_t>(p - plain.data()));
  return plain;
}

}  // namespace

Result<Secret> DecryptPKCS8(std::span<const uint8_t> der, const Secret& passphrase) {
  // Must stay alive until decryption is done: the scheme's IV and the encrypted data are borrowed
  // from it.
  Result<Pbes2> pbes2 = readPbes2(der);
  if (!pbes2) {
    return Fail(pbes2.error());
  }
  // The encryption scheme first: its key length drives the derivation.
  Result<Scheme> scheme = readScheme(pbes2->params->encryption);
  if (!scheme) {
    return Fail(scheme.error());
  }
  // For example 32 bytes for AES-256-CBC and 24 for DES-EDE3-CBC. decryptData passes the key
  // without a length, so the derived key has to be exactly this long.
  const size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(scheme->cipher));
  Result<Secret> key = deriveKey(pbes2->params->keyfunc, passphrase, key_len);
  if (!key) {
    return Fail(key.error());
  }
  Result<Secret> plain = decryptData(*scheme, *key, pbes2->data);
  if (!plain) {
    return Fail(plain.error());
  }
  return keepPrivateKeyInfo(std::move(*plain));
}

}  // namespace orvane::auth::pemutil
