#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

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

// An error "what: <OpenSSL's reasons>" that drains the thread's error queue,
// so no stale reason is ever left behind for a later call to trip over.
Error OsslError(std::string_view what);

// Empties the thread's OpenSSL error queue.
void ClearOsslErrors();

}  // namespace orvane::platform
