// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace orvane::platform {

// One deleter per OpenSSL free function; one owner alias per type we own.
template <auto F>
struct OsslDeleter {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};

template <typename T, auto F>
using OsslPtr = std::unique_ptr<T, OsslDeleter<F>>;

using PKey = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using Kdf = OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtx = OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bio = OsslPtr<BIO, BIO_free_all>;
using BigNum = OsslPtr<BIGNUM, BN_free>;
// For private key values: wiped before being freed.
using SecretBigNum = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtx = OsslPtr<BN_CTX, BN_CTX_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using X509ReqPtr = OsslPtr<X509_REQ, X509_REQ_free>;
using X509NamePtr = OsslPtr<X509_NAME, X509_NAME_free>;
using X509ExtPtr = OsslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using Asn1Integer = OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1Time = OsslPtr<ASN1_TIME, ASN1_TIME_free>;
using Asn1OctetString = OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1Object = OsslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using GeneralNames = OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Pkcs8Info = OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509SigPtr = OsslPtr<X509_SIG, X509_SIG_free>;
using X509AlgorPtr = OsslPtr<X509_ALGOR, X509_ALGOR_free>;
using Pbe2ParamPtr = OsslPtr<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2ParamPtr = OsslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;
using ScryptParamsPtr = OsslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;
using DecoderCtx = OsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using ParamBld = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using Asn1BitString = OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1Ia5String = OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using AuthorityKeyId = OsslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using BasicConstraints = OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using ExtendedKeyUsage = OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using GeneralName = OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using EcdsaSig = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using Mac = OsslPtr<EVP_MAC, EVP_MAC_free>;
using MacCtx = OsslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using X509Store = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtx = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
// A stack of extensions that owns them.
inline void FreeExtensions(STACK_OF(X509_EXTENSION) * s) {
  sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
}
using ExtensionStack = OsslPtr<STACK_OF(X509_EXTENSION), FreeExtensions>;
// A stack of certificates that borrows them: freeing it leaves each one to
// its own owner.
inline void FreeBorrowedCerts(STACK_OF(X509) * s) { sk_X509_free(s); }
using BorrowedCertStack = OsslPtr<STACK_OF(X509), FreeBorrowedCerts>;
// A string OpenSSL allocated for us (BN_bn2dec and the like).
inline void FreeOsslString(char* s) { OPENSSL_free(s); }
using OsslString = OsslPtr<char, FreeOsslString>;

// An error "what: <OpenSSL's reasons>" that drains the thread's error queue,
// so no stale reason is ever left behind for a later call to trip over.
Error OsslError(std::string_view what);

// Empties the thread's OpenSSL error queue.
void ClearOsslErrors();

// The DER encoding of `obj` by the i2d function `I2d`, written straight into
// a buffer of ours: a vector, or a Secret for key material. Error:
// OsslError(what) when the object cannot be encoded.
template <auto I2d, typename Buffer = std::vector<uint8_t>, typename T>
[[nodiscard]] Result<Buffer> ToDer(const T* obj, std::string_view what) {
  const int len = I2d(obj, nullptr);
  if (len <= 0) {
    return Fail(OsslError(what));
  }
  Buffer der;
  der.resize(static_cast<size_t>(len));
  unsigned char* p = der.data();
  if (I2d(obj, &p) != len) {
    return Fail(OsslError(what));
  }
  return der;
}

// The dotted-decimal text of `oid` ("1.2.840.10045.2.1"), however long, or
// "?" when it has none.
std::string DottedOid(const ASN1_OBJECT* oid);

// The NID of the elliptic curve named `name` when keys may use it: the NIST
// prime curves P-224, P-256, P-384 and P-521, by their NIST or their SECG /
// X9.62 name ("P-256" or "prime256v1"). NID_undef for any other name.
int AllowedCurveNid(std::string_view name);

}  // namespace orvane::platform
