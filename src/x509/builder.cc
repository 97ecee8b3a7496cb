// SPDX-License-Identifier: Apache-2.0
// The X.509 builder: a signed DER certificate from a template.

#include "x509/builder.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

#include "platform/ossl.h"
#include "x509/encode.h"

namespace orvane::x509 {

using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;

namespace {

// UTCTime for 1950-2049, GeneralizedTime for the other years 0000-9999.
Result<platform::Asn1Time> asn1Time(std::chrono::sys_seconds t) {
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: one
  // second before the epoch is 1969-12-31 23:59:59, not a negative second on 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return Fail(Error::New("validity date in year " + std::to_string(year) + " cannot be encoded"));
  }
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned mday = static_cast<unsigned>(ymd.day());
  const auto h = static_cast<int>(hms.hours().count());
  const auto m = static_cast<int>(hms.minutes().count());
  const auto s = static_cast<int>(hms.seconds().count());
  char text[32];
  platform::Asn1Time out(ASN1_TIME_new());
  if (!out) {
    return Fail(OsslError("allocating a time"));
  }
  int ok;
  // UTCTime has a two-digit year, which readers take as 19xx from 50 up and 20xx below. 2024-03-05
  // 07:08:09 becomes "240305070809Z", while the start of 2050 needs "20500101000000Z".
  if (year >= 1950 && year <= 2049) {
    std::snprintf(text, sizeof text, "%02d%02u%02u%02d%02d%02dZ", year % 100, month, mday, h, m, s);
    ok = ASN1_UTCTIME_set_string(out.get(), text);
  } else {
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", year, month, mday, h, m, s);
    ok = ASN1_GENERALIZEDTIME_set_string(out.get(), text);
  }
  if (ok != 1) {
    return Fail(OsslError(std::string("encoding the time ") + text));
  }
  return out;
}

// The digest that goes with a signing key; Ed25519 signs without one.
Result<const EVP_MD*> signatureDigest(EVP_PKEY* key) {
  // Success can hold a null digest, so callers must test the Result and not the pointer. X509_sign
  // needs that null for Ed25519, which hashes the message itself.
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_ED25519:
      return nullptr;
    case EVP_PKEY_EC: {
      char group[80] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
        // The digest grows with the curve: SHA-256 for P-224 and P-256, SHA-384 for P-384, SHA-512
        // for P-521.
        switch (platform::AllowedCurveNid(group)) {
          case NID_secp224r1:
          case NID_X9_62_prime256v1:
            return EVP_sha256();
          case NID_secp384r1:
            return EVP_sha384();
          case NID_secp521r1:
            return EVP_sha512();
          default:
            break;
        }
      }
      // Reached both when the group has no name and when its curve is not accepted. The queue is
      // emptied so that OpenSSL errors left by the lookup cannot surface in a later OsslError.
      platform::ClearOsslErrors();
      return Fail(Error::New("unsupported elliptic curve " +
                             std::string(group[0] != '\0' ? group : "(unnamed)")));
    }
    default: {
      // The name may be null, and appending a null pointer to a std::string is undefined.
      const char* kind = EVP_PKEY_get0_type_name(key);
      return Fail(Error::New(std::string("unsupported key type ") + (kind ? kind : "(unknown)")));
    }
  }
}

// `value` must be the OpenSSL structure that belongs to `nid`; being a void pointer, it gets no
// check from the compiler. It stays the caller's. X509_add_ext stores a copy, so `ext` is freed
// here, and -1 appends, which makes the order of calls the order in the certificate.
Result<void> addExtension(X509* cert, int nid, bool critical, void* value) {
  platform::X509ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(OsslError(std::string("adding the ") + OBJ_nid2ln(nid) + " extension"));
  }
  return {};
}

// Critical; each KeyUsage bit set in its own place.
Result<void> addKeyUsage(X509* cert, const CertificateTemplate& tmpl) {
  if (tmpl.KeyUsage == 0) {
    return {};
  }
  platform::Asn1BitString bits(ASN1_BIT_STRING_new());
  if (!bits) {
    return Fail(OsslError("allocating key usage"));
  }
  // Setting bits one by one keeps the encoding minimal: trailing zero bytes
  // are dropped and the unused-bit count follows from the last byte.
  for (int bit = 0; bit < 9; ++bit) {
    // Bit n of the template becomes bit n of the BIT STRING, counted from the top of the first
    // byte. A KeyUsage of 0x05 sets bits 0 and 2, giving the byte 0xa0 with 5 unused bits. Bit 8
    // falls in a second byte.
    if ((tmpl.KeyUsage & (1 << bit)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) {
      return Fail(OsslError("setting key usage"));
    }
  }
  return addExtension(cert, NID_key_usage, true, bits.get());
}

// Not critical; the purposes in template order.
Result<void> addExtKeyUsage(X509* cert, const CertificateTemplate& tmpl) {
  if (tmpl.ExtKeyUsage.empty()) {
    return {};
  }
  std::vector<std::string> oids;
  for (ExtKeyUsage usage : tmpl.ExtKeyUsage) {
    // ServerAuth maps to the TLS server purpose; any other value takes the TLS client one.
    oids.push_back(usage == ExtKeyUsage::ServerAuth ? "1.3.6.1.5.5.7.3.1" : "1.3.6.1.5.5.7.3.2");
  }
  auto eku = BuildExtKeyUsage(oids);
  if (!eku) {
    return Fail(eku.error());
  }
  return addExtension(cert, NID_ext_key_usage, false, eku->get());
}

// Critical; a path length only when one is asked for.
Result<void> addBasicConstraints(X509* cert, const CertificateTemplate& tmpl) {
  if (!tmpl.BasicConstraintsValid) {
    return {};
  }
  platform::BasicConstraints bc(BASIC_CONSTRAINTS_new());
  if (!bc) {
    return Fail(OsslError("allocating basic constraints"));
  }
  // DER writes TRUE as 0xFF. FALSE is the default and is left out of the encoding.
  bc->ca = tmpl.IsCA ? 0xFF : 0;
  // MaxPathLenZero tells a wanted length of 0 from an unset field: 3 gives 3, 0 with the flag
  // gives 0, and 0 without it or a negative value gives no length.
  if (tmpl.MaxPathLen > 0 || (tmpl.MaxPathLen == 0 && tmpl.MaxPathLenZero)) {
    // `bc` owns the integer from here on and frees it on every return.
    bc->pathlen = ASN1_INTEGER_new();
    if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, tmpl.MaxPathLen) != 1) {
      return Fail(OsslError("setting the path length"));
    }
  }
  return addExtension(cert, NID_basic_constraints, true, bc.get());
}

// A CA's own key identifier: the SHA-1 of its public key.
Result<void> addSubjectKeyId(X509* cert, const CertificateTemplate& tmpl) {
  // The digest is taken from the key already stored in `cert`, so the public key must be set
  // before the extensions are added.
  if (!tmpl.IsCA) {
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  platform::Asn1OctetString ski(ASN1_OCTET_STRING_new());
  if (!ski || X509_pubkey_digest(cert, EVP_sha1(), digest, &len) != 1 ||
      ASN1_OCTET_STRING_set(ski.get(), digest, static_cast<int>(len)) != 1) {
    return Fail(OsslError("computing the subject key identifier"));
  }
  return addExtension(cert, NID_subject_key_identifier, false, ski.get());
}

// The parent's key identifier, when it has one and is not the subject itself.
Result<void> addAuthorityKeyId(X509* cert, X509* parent, bool issuer_is_subject) {
  // `issuer_is_subject` comes from setNames and compares names, not keys.
  if (parent == nullptr || issuer_is_subject) {
    return {};
  }
  // `skid` still belongs to `parent`. A parent without an identifier is no failure: the extension
  // is left out, and whatever the lookup queued is cleared.
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(parent);
  platform::ClearOsslErrors();
  if (skid == nullptr || ASN1_STRING_length(skid) <= 0) {
    return {};
  }
  platform::AuthorityKeyId akid(AUTHORITY_KEYID_new());
  // The copy is needed because `akid` frees its keyid. Its issuer and serial fields stay unset, so
  // the parent is identified by key alone.
  if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(skid)) == nullptr) {
    return Fail(OsslError("copying the authority key identifier"));
  }
  return addExtension(cert, NID_authority_key_identifier, false, akid.get());
}

// Reads the subject back from `cert`, so setNames must have run before; otherwise the name would
// look empty and the extension would be marked critical.
Result<void> addSubjectAltName(X509* cert, const CertificateTemplate& tmpl) {
  if (tmpl.DNSNames.empty() && tmpl.IPAddresses.empty() && tmpl.URIs.empty()) {
    return {};
  }
  auto names = BuildAltNames(tmpl.DNSNames, tmpl.IPAddresses, tmpl.URIs);
  if (!names) {
    return Fail(names.error());
  }
  // With an empty subject the alternative names are the only identity and
  // the extension must be critical.
  const bool critical = X509_NAME_entry_count(X509_get_subject_name(cert)) == 0;
  return addExtension(cert, NID_subject_alt_name, critical, names->get());
}

// The template's own extensions, verbatim and last.
Result<void> addExtraExtensions(X509* cert, const CertificateTemplate& tmpl) {
  for (const Extension& extra : tmpl.ExtraExtensions) {
    auto ext = EncodeExtension(extra);
    if (!ext) {
      return Fail(ext.error());
    }
    if (X509_add_ext(cert, ext->get(), -1) != 1) {
      return Fail(OsslError("adding extension " + extra.Id));
    }
  }
  return {};
}

// The extensions in the order they are encoded.
Result<void> addExtensions(X509* cert, const CertificateTemplate& tmpl, X509* parent,
                           bool issuer_is_subject) {
  // These four share one signature and can run in a loop. The first failure stops it and leaves
  // `cert` partly filled, for the caller to discard.
  for (auto add : {addKeyUsage, addExtKeyUsage, addBasicConstraints, addSubjectKeyId}) {
    if (auto r = add(cert, tmpl); !r) {
      return r;
    }
  }
  if (auto r = addAuthorityKeyId(cert, parent, issuer_is_subject); !r) {
    return r;
  }
  if (auto r = addSubjectAltName(cert, tmpl); !r) {
    return r;
  }
  return addExtraExtensions(cert, tmpl);
}

// Refuses what cannot be signed: a missing key, an unsupported key kind, a
// signer that is not the parent's key, a missing or negative serial. Returns
// the signer's digest.
Result<const EVP_MD*> checkSigningInputs(const CertificateTemplate& tmpl, X509* parent,
                                         EVP_PKEY* pub, EVP_PKEY* signer) {
  if (pub == nullptr || signer == nullptr) {
    return Fail(Error::New("no key given"));
  }
  auto digest = signatureDigest(signer);
  if (!digest) {
    return Fail(Error::New("signing key: " + digest.error().Text()));
  }
  // Only the verdict matters here: the digest follows the signer, but the certified key must be of
  // a supported kind too.
  if (auto kind = signatureDigest(pub); !kind) {
    return Fail(Error::New("public key: " + kind.error().Text()));
  }
  // Without this, a certificate could be issued whose signature does not verify under its CA. A
  // null parent has no key to compare with. The mismatch also queues OpenSSL errors, cleared
  // because the message here replaces them.
  if (parent != nullptr && X509_check_private_key(parent, signer) != 1) {
    platform::ClearOsslErrors();
    return Fail(Error::New("the CA private key does not match the CA certificate's public key"));
  }
  if (!tmpl.SerialNumber) {
    return Fail(Error::New("no serial number given"));
  }
  if (BN_is_negative(tmpl.SerialNumber.get())) {
    return Fail(Error::New("negative serial number"));
  }
  return digest;
}

// Sets the subject and the issuer (copied from the parent as encoded there,
// never rebuilt); returns whether the two encode alike.
Result<bool> setNames(X509* cert, const CertificateTemplate& tmpl, X509* parent) {
  auto subject = BuildSubject(tmpl.Subject);
  if (!subject) {
    return Fail(subject.error());
  }
  // `issuer` is borrowed from the parent or from `subject`. Both setters copy, so nothing in
  // `cert` depends on `subject` after the return.
  const X509_NAME* issuer = parent != nullptr ? X509_get_subject_name(parent) : subject->get();
  if (X509_set_subject_name(cert, subject->get()) != 1 || X509_set_issuer_name(cert, issuer) != 1) {
    return Fail(OsslError("setting the names"));
  }
  // The comparison is byte for byte: the same text stored as PrintableString in one name and
  // UTF8String in the other counts as different. With no parent both names come from `subject`, so
  // the result is true.
  auto subject_der = platform::ToDer<i2d_X509_NAME>(subject->get(), "encoding a name");
  auto issuer_der = platform::ToDer<i2d_X509_NAME>(X509_get_issuer_name(cert), "encoding a name");
  if (!subject_der) {
    return Fail(subject_der.error());
  }
  if (!issuer_der) {
    return Fail(issuer_der.error());
  }
  return *subject_der == *issuer_der;
}

// Both times are converted before either is stored, so a date that cannot be encoded leaves the
// validity untouched. The set1 calls copy their argument.
Result<void> setValidity(X509* cert, const CertificateTemplate& tmpl) {
  auto not_before = asn1Time(tmpl.NotBefore);
  if (!not_before) {
    return Fail(not_before.error());
  }
  auto not_after = asn1Time(tmpl.NotAfter);
  if (!not_after) {
    return Fail(not_after.error());
  }
  if (X509_set1_notBefore(cert, not_before->get()) != 1 ||
      X509_set1_notAfter(cert, not_after->get()) != 1) {
    return Fail(OsslError("setting the validity"));
  }
  return {};
}

}  // namespace

// The order matters: names and public key go in before the extensions, which read them back, and
// the signature comes last because it covers everything else. A null `parent` makes the
// certificate its own issuer by name. All pointers stay the caller's.
Result<std::vector<uint8_t>> CreateCertificate(const CertificateTemplate& tmpl, X509* parent,
                                               EVP_PKEY* pub, EVP_PKEY* signer) {
  auto digest = checkSigningInputs(tmpl, parent, pub, signer);
  if (!digest) {
    return Fail(digest.error());
  }
  platform::X509Ptr cert(X509_new());
  // Extensions are allowed only in version 3.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(OsslError("allocating the certificate"));
  }
  // With a null second argument a new integer is allocated; the certificate takes a copy, and
  // `serial` frees the original.
  platform::Asn1Integer serial(BN_to_ASN1_INTEGER(tmpl.SerialNumber.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) {
    return Fail(OsslError("setting the serial number"));
  }
  auto issuer_is_subject = setNames(cert.get(), tmpl, parent);
  if (!issuer_is_subject) {
    return Fail(issuer_is_subject.error());
  }
  if (auto r = setValidity(cert.get(), tmpl); !r) {
    return Fail(r.error());
  }
  if (X509_set_pubkey(cert.get(), pub) != 1) {
    return Fail(OsslError("setting the public key"));
  }
  if (auto r = addExtensions(cert.get(), tmpl, parent, *issuer_is_subject); !r) {
    return Fail(r.error());
  }
  // X509_sign returns the signature's size on success, not 1, hence the test for a positive value.
  if (X509_sign(cert.get(), signer, *digest) <= 0) {
    return Fail(OsslError("signing the certificate"));
  }
  return platform::ToDer<i2d_X509>(cert.get(), "encoding the certificate");
}

}  // namespace orvane::x509
