// SPDX-License-Identifier: Apache-2.0
// Private key parsing: SEC 1, PKCS#1 and PKCS#8 (plain or PBES2-encrypted),
// limited to keys that can sign: RSA, ECDSA on named NIST curves, Ed25519.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <iterator>
#include <memory>
#include <string>

#include "auth/pemutil/decode.h"
#include "auth/pemutil/internal.h"

namespace orvane::auth::pemutil {

using platform::Fail;
using platform::PKey;

Error CauseText(std::string text) {
  platform::ClearOsslErrors();
  return Error::New(std::move(text));
}

namespace {

// An ECDSA key must sit on one of the NIST curves, named rather than spelled
// out as explicit parameters.
Result<void> checkEcKey(EVP_PKEY* key) {
  char group[80] = {};
  char encoding[32] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return Fail(
        CauseText("x509: EC key has no named curve (explicit parameters are not supported)"));
  }
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding,
                                     &len) == 1 &&
      std::string_view(encoding) != OSSL_PKEY_EC_ENCODING_GROUP) {
    return Fail(
        CauseText("x509: EC key has explicit curve parameters; only named curves are supported"));
  }
  if (platform::AllowedCurveNid(group) == NID_undef) {
    return Fail(CauseText(std::string("x509: unsupported elliptic curve ") + group));
  }
  return {};
}

// Checks that an RSA key's values belong together, so a malformed key is
// refused at load rather than at signing: odd modulus and primes, n = p*q,
// e*d = 1 modulo p-1 and q-1, and the CRT values derived from them.
// libcrypto's own key check is not run: it accepts the prime 2, and its
// primality tests cost more than the rest of a run on every load, while a key
// that passes these relations signs and verifies correctly either way.
Result<void> checkRsaKey(EVP_PKEY* key) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  platform::SecretBigNum v[8];
  for (size_t i = 0; i < 8; ++i) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, names[i], &raw) != 1) {
      return Fail(CauseText("x509: invalid RSA private key: missing modulus, exponents or primes"));
    }
    v[i].reset(raw);
  }
  const BIGNUM *n = v[0].get(), *e = v[1].get(), *d = v[2].get(), *p = v[3].get(), *q = v[4].get(),
               *dmp1 = v[5].get(), *dmq1 = v[6].get(), *iqmp = v[7].get();
  if (!BN_is_odd(n) || !BN_is_odd(p) || !BN_is_odd(q)) {
    return Fail(CauseText("x509: invalid RSA private key: even modulus or prime factor"));
  }
  // A third prime would show up as a modulus other than p*q.
  platform::BnCtx ctx(BN_CTX_secure_new());
  platform::SecretBigNum pq(BN_new()), p1(BN_new()), q1(BN_new()), ed(BN_new()), r(BN_new());
  if (!ctx || !pq || !p1 || !q1 || !ed || !r) {
    return Fail(platform::OsslError("x509: checking RSA private key"));
  }
  auto mod_is = [&](const BIGNUM* a, const BIGNUM* m, const BIGNUM* want) {
    return BN_mod(r.get(), a, m, ctx.get()) == 1 && BN_cmp(r.get(), want) == 0;
  };
  bool ok = BN_mul(pq.get(), p, q, ctx.get()) == 1 && BN_cmp(pq.get(), n) == 0 &&
            BN_sub(p1.get(), p, BN_value_one()) == 1 && BN_sub(q1.get(), q, BN_value_one()) == 1 &&
            BN_mul(ed.get(), e, d, ctx.get()) == 1 && mod_is(ed.get(), p1.get(), BN_value_one()) &&
            mod_is(ed.get(), q1.get(), BN_value_one()) && mod_is(d, p1.get(), dmp1) &&
            mod_is(d, q1.get(), dmq1) && BN_mod_mul(r.get(), iqmp, q, p, ctx.get()) == 1 &&
            BN_is_one(r.get());
  platform::ClearOsslErrors();
  if (!ok) {
    return Fail(CauseText("x509: invalid RSA private key: inconsistent key values"));
  }
  return {};
}

// The tag of the second element of the outer SEQUENCE: an INTEGER in PKCS#1,
// an OCTET STRING in SEC 1, a SEQUENCE (the algorithm) in PKCS#8. libcrypto's
// type-specific decoders fall back to PKCS#8, so the structure is told apart
// here before decoding.
int secondElementTag(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0;
  int xclass = 0;
  long total = static_cast<long>(der.size());
  int r = ASN1_get_object(&p, &len, &tag, &xclass, total);
  if ((r & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (r & V_ASN1_CONSTRUCTED) == 0) {
    return -1;
  }
  const unsigned char* end = p + len;
  r = ASN1_get_object(&p, &len, &tag, &xclass, end - p);  // version
  if ((r & 0x80) != 0 || tag != V_ASN1_INTEGER || xclass != V_ASN1_UNIVERSAL) {
    return -1;
  }
  p += len;
  r = ASN1_get_object(&p, &len, &tag, &xclass, end - p);
  if ((r & 0x80) != 0 || xclass != V_ASN1_UNIVERSAL) {
    return -1;
  }
  return tag;
}

// Decodes a type-specific DER private key (PKCS#1 RSAPrivateKey or SEC 1
// ECPrivateKey) that must span the whole body.
Result<PKey> decodeTypeSpecific(std::span<const uint8_t> der, const char* type, int second_tag,
                                const char* what) {
  if (der.empty() || der.size() > LONG_MAX || secondElementTag(der) != second_tag) {
    return Fail(CauseText(std::string("x509: failed to parse ") + what + ": not a " +
                          (second_tag == V_ASN1_INTEGER ? "PKCS#1" : "SEC 1") + " structure"));
  }
  EVP_PKEY* raw = nullptr;
  platform::DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", type,
                                                          EVP_PKEY_PRIVATE_KEY, nullptr, nullptr));
  const unsigned char* p = der.data();
  size_t left = der.size();
  if (!dctx || der.empty() || OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 ||
      raw == nullptr) {
    PKey drop(raw);
    return Fail(platform::OsslError(std::string("x509: failed to parse ") + what));
  }
  PKey key(raw);
  if (left != 0) {
    return Fail(CauseText(std::string("x509: trailing data after ") + what));
  }
  return key;
}

Result<PKey> parseSec1(std::span<const uint8_t> der) {
  Result<PKey> key = decodeTypeSpecific(der, "EC", V_ASN1_OCTET_STRING, "EC private key");
  if (!key) {
    return key;
  }
  if (auto ok = checkEcKey(key->get()); !ok) {
    return Fail(ok.error());
  }
  return key;
}

Result<PKey> parsePkcs1(std::span<const uint8_t> der) {
  Result<PKey> key = decodeTypeSpecific(der, "RSA", V_ASN1_INTEGER, "RSA private key");
  if (!key) {
    return key;
  }
  if (auto ok = checkRsaKey(key->get()); !ok) {
    return Fail(ok.error());
  }
  return key;
}

// The RSA key of a PrivateKeyInfo, decoded from its RSAPrivateKey directly:
// libcrypto's generic PKCS#8 decoder sets up its whole decoder chain on first
// use, which costs more than the rest of loading a key. Like that decoder, it
// ignores the algorithm's parameters and bytes after the RSAPrivateKey; a
// key with more than two primes is left to the consistency check to refuse.
EVP_PKEY* rsaFromPkcs8(const PKCS8_PRIV_KEY_INFO* info) {
  const unsigned char* p = nullptr;
  int len = 0;
  if (PKCS8_pkey_get0(nullptr, &p, &len, nullptr, info) != 1) {
    return nullptr;
  }
  // The RSA type is deprecated as an interface, not as a format; its decoder
  // is the one that reads exactly RSAPrivateKey. Its private numbers come
  // from the secure heap and are cleared when it is freed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
  };
  std::unique_ptr<RSA, RsaFree> rsa(d2i_RSAPrivateKey(nullptr, &p, len));
  if (!rsa) {
    return nullptr;
  }
  const BIGNUM* parts[] = {RSA_get0_n(rsa.get()),    RSA_get0_e(rsa.get()),
                           RSA_get0_d(rsa.get()),    RSA_get0_p(rsa.get()),
                           RSA_get0_q(rsa.get()),    RSA_get0_dmp1(rsa.get()),
                           RSA_get0_dmq1(rsa.get()), RSA_get0_iqmp(rsa.get())};
#pragma GCC diagnostic pop
  static const char* const kNames[] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  platform::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) {
    return nullptr;
  }
  for (size_t i = 0; i < std::size(parts); ++i) {
    // A key without CRT values decodes, but is refused by the check after.
    if (parts[i] != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), kNames[i], parts[i]) != 1) {
      return nullptr;
    }
  }
  // Private numbers from the secure heap keep their copies there, and they
  // are cleared when the params are freed.
  platform::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  platform::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return key;
}

Result<PKey> parsePkcs8Plain(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  platform::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) {
    return Fail(platform::OsslError("x509: failed to parse PKCS#8 private key"));
  }
  if (p != der.data() + der.size()) {
    return Fail(CauseText("x509: trailing data after PKCS#8 private key"));
  }
  const ASN1_OBJECT* oid = nullptr;
  const X509_ALGOR* alg = nullptr;
  PKCS8_pkey_get0(&oid, nullptr, nullptr, &alg, info.get());
  const int nid = OBJ_obj2nid(oid);
  if (nid == NID_X9_62_id_ecPublicKey) {
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    if (ptype != V_ASN1_OBJECT) {
      return Fail(
          CauseText("x509: EC key has explicit curve parameters; only named curves are supported"));
    }
  } else if (nid != NID_rsaEncryption && nid != NID_ED25519) {
    std::string name = nid == NID_undef ? "" : std::string(OBJ_nid2sn(nid)) + " ";
    return Fail(CauseText("x509: unsupported private key algorithm " + name +
                          "(OID: " + platform::DottedOid(oid) + ")"));
  }
  PKey key(nid == NID_rsaEncryption ? rsaFromPkcs8(info.get()) : EVP_PKCS82PKEY(info.get()));
  if (!key) {
    return Fail(platform::OsslError("x509: failed to parse PKCS#8 private key"));
  }
  if (nid == NID_X9_62_id_ecPublicKey) {
    if (auto ok = checkEcKey(key.get()); !ok) {
      return Fail(ok.error());
    }
  } else if (nid == NID_rsaEncryption) {
    if (auto ok = checkRsaKey(key.get()); !ok) {
      return Fail(ok.error());
    }
  }
  return key;
}

}  // namespace

bool isKeyParseable(std::span<const uint8_t> der) {
  bool ok =
      parsePkcs8Plain(der).has_value() || parseSec1(der).has_value() || parsePkcs1(der).has_value();
  platform::ClearOsslErrors();
  return ok;
}

Result<PKey> parseKeyFromBytes(std::span<const uint8_t> der, const Secret& passphrase,
                               std::string_view label) {
  Result<PKey> key;
  if (label == "EC PRIVATE KEY") {
    key = parseSec1(der);
  } else if (label == "RSA PRIVATE KEY") {
    key = parsePkcs1(der);
  } else if (passphrase.empty()) {
    key = parsePkcs8Plain(der);
  } else {
    Result<Secret> plain = DecryptPKCS8(der, passphrase);
    key = plain ? parsePkcs8Plain(plain->bytes()) : Fail(plain.error());
  }
  if (!key) {
    const platform::Sentinel& outer =
        label == "PRIVATE KEY" && !passphrase.empty() ? ErrDecryptBlock : ErrParseKey;
    return Fail(platform::Wrap(outer, platform::Wrap(LabelError(label), key.error())));
  }
  return key;
}

}  // namespace orvane::auth::pemutil
