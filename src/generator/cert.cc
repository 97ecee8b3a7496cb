// The certificate template and the X.509 builder that issues it.

#include "generator/cert.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "auth/cert.h"
#include "log/log.h"

namespace orvane::generator {

using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;

namespace {

using Asn1BitString = platform::OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using Asn1Ia5String = platform::OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using AuthorityKeyId = platform::OsslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using BasicConstraints = platform::OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using ExtendedKeyUsage = platform::OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using GeneralName = platform::OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;

// One hour as a signed 64-bit count of nanoseconds bounds the expiry.
constexpr int64_t kNanosPerHour = 3'600'000'000'000;
// The division rounds down, so 2562047 hours still fit in the signed 64-bit count and 2562048
// would not.
constexpr int64_t kMaxExpiryHours = INT64_MAX / kNanosPerHour;  // 2562047, about 292 years

Result<platform::BigNum> randomSerial() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail(OsslError("reading the random source"));
  }
  // The 16 bytes are read as an unsigned big-endian number, so the serial is never negative, which
  // createCertificate insists on. With the top bit set, DER adds a leading zero byte, making 17
  // bytes, still within the 20 that X.509 profiles allow.
  platform::BigNum serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial) {
    return Fail(OsslError("making the serial number"));
  }
  return serial;
}

// PrintableString's alphabet: letters, digits, space and '()+,-./:=?.
bool isPrintable(std::string_view s) {
  for (char c : s) {
    // Characters such as '_', '@', '*' and '&' are outside the set, so a value like "a_b" goes to
    // addNameEntry's UTF-8 branch. An empty value passes.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUtf8(std::string_view s) {
  // The lead byte gives n, the number of continuation bytes, and the top bits of the code point;
  // each continuation byte then adds 6 bits. E2 82 AC starts with 0x2, grows to 0x82 and ends as
  // 0x20AC.
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      // This refuses a continuation byte in lead position, C0 and C1, which could only start
      // overlong forms, and F5 upwards, which lie past the last code point.
      return false;
    }
    // i + n is the index of the last byte of the sequence, so a sequence cut off by the end of the
    // text is refused before anything past it is read.
    if (i + n >= s.size()) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte forms need no test here because their lead byte starts at C2. E0 80 80 gives 0 and
    // is overlong, ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, which is
    // too large.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and pass as
    // ASCII.
    if (static_cast<unsigned char>(c) > 0x7F) {
      return false;
    }
  }
  return true;
}

// Appends one attribute as its own RDN, PrintableString when it can be.
Result<void> addNameEntry(X509_NAME* name, int nid, const std::string& value) {
  int type = V_ASN1_PRINTABLESTRING;
  if (!isPrintable(value)) {
    if (!isValidUtf8(value)) {
      return Fail(
          Error::New(std::string("subject ") + OBJ_nid2sn(nid) + " value is not valid UTF-8"));
    }
    type = V_ASN1_UTF8STRING;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  // Position -1 appends and set 0 opens a new RDN, so the order of the calls is the order in the
  // encoded name. The length is passed explicitly, so a zero byte inside the value does not cut it
  // short.
  if (X509_NAME_add_entry_by_NID(name, nid, type, bytes, static_cast<int>(value.size()), -1, 0) !=
      1) {
    return Fail(OsslError("adding a subject attribute"));
  }
  return {};
}

}  // namespace

Result<platform::X509NamePtr> buildSubject(const SubjectName& subject) {
  platform::X509NamePtr name(X509_NAME_new());
  if (!name) {
    return Fail(OsslError("allocating the subject"));
  }
  // The order of this table, followed by the common name and the serial number, fixes the order of
  // the encoded subject. Changing it changes the DER bytes that createCertificate compares with
  // the issuer. The table refers to the caller's lists and copies nothing.
  const struct {
    int nid;
    const std::vector<std::string>& values;
  } lists[] = {
      {NID_countryName, subject.Country},
      {NID_stateOrProvinceName, subject.Province},
      {NID_localityName, subject.Locality},
      {NID_organizationName, subject.Organization},
      {NID_organizationalUnitName, subject.OrganizationalUnit},
  };
  for (const auto& list : lists) {
    for (const std::string& value : list.values) {
      if (auto r = addNameEntry(name.get(), list.nid, value); !r) {
        return Fail(r.error());
      }
    }
  }
  // An empty common name or serial number is left out, whereas an empty string inside one of the
  // lists above still becomes an attribute.
  if (!subject.CommonName.empty()) {
    if (auto r = addNameEntry(name.get(), NID_commonName, subject.CommonName); !r) {
      return Fail(r.error());
    }
  }
  if (!subject.SerialNumber.empty()) {
    if (auto r = addNameEntry(name.get(), NID_serialNumber, subject.SerialNumber); !r) {
      return Fail(r.error());
    }
  }
  return name;
}

namespace {

// UTCTime for 1950-2049, GeneralizedTime for the other years 0000-9999.
Result<platform::Asn1Time> asn1Time(std::chrono::sys_seconds t) {
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is 23:59:59 on 31 December 1969.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  const int year = static_cast<int>(ymd.year());
  // Both formats have a fixed number of year digits, so a year outside this range has no encoding.
  // A late start date plus a long expiry can end up here.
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
  // The last second of 2049 becomes "491231235959Z"; one second later it is "20500101000000Z".
  // X.509 asks for this switch, since a two-digit year of 50 or more is read as 19xx.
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
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return EVP_sha256();
    case EVP_PKEY_ED25519:
      // The null pointer is a successful result here, so callers must test the Result and not the
      // digest pointer.
      return nullptr;
    case EVP_PKEY_EC: {
      char group[80] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
        // The group name may be an OpenSSL short name such as "prime256v1" or a NIST name such as
        // "P-256", so the second lookup runs when the first finds nothing.
        int nid = OBJ_sn2nid(group);
        if (nid == NID_undef) {
          nid = EC_curve_nist2nid(group);
        }
        switch (nid) {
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
      // The message below is built from our own text, so whatever the lookups left in the
      // library's error queue is dropped; it would otherwise show up in the report of a later
      // failure.
      platform::ClearOsslErrors();
      return Fail(Error::New("unsupported elliptic curve " +
                             std::string(group[0] != '\0' ? group : "(unnamed)")));
    }
    default: {
      const char* kind = EVP_PKEY_get0_type_name(key);
      return Fail(Error::New(std::string("unsupported key type ") + (kind ? kind : "(unknown)")));
    }
  }
}

Result<void> addExtension(X509* cert, int nid, bool critical, void* value) {
  // `value` must point to the structure that belongs to `nid`, for instance a BASIC_CONSTRAINTS
  // for NID_basic_constraints; being a void pointer, it gets no check from the compiler.
  // X509_add_ext stores a copy, so `ext` is still freed here.
  platform::X509ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(OsslError(std::string("adding the ") + OBJ_nid2ln(nid) + " extension"));
  }
  return {};
}

Result<std::string> nameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, the library allocates the buffer itself, which is why it is
  // copied out and released with OPENSSL_free.
  const int len = i2d_X509_NAME(name, &der);
  if (len < 0) {
    return Fail(OsslError("encoding a name"));
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<GeneralName> ia5Name(int type, const std::string& value, std::string_view what) {
  if (!isAscii(value)) {
    return Fail(Error::New(std::string(what) + " \"" + value + "\" is not plain ASCII"));
  }
  Asn1Ia5String ia5(ASN1_IA5STRING_new());
  GeneralName gn(GENERAL_NAME_new());
  if (!ia5 || !gn ||
      ASN1_STRING_set(ia5.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return Fail(OsslError("encoding an alternative name"));
  }
  // The name takes over the string, so it is released here; keeping it owned in both places would
  // free it twice. `type` must be one whose value is an IA5String, as GEN_DNS and GEN_URI are.
  GENERAL_NAME_set0_value(gn.get(), type, ia5.release());
  return gn;
}

Result<GeneralName> ipName(const IPAddress& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix);
  platform::Asn1OctetString os(ASN1_OCTET_STRING_new());
  GeneralName gn(GENERAL_NAME_new());
  const uint8_t* bytes = v4 ? ip.data() + 12 : ip.data();
  if (!os || !gn || ASN1_OCTET_STRING_set(os.get(), bytes, v4 ? 4 : 16) != 1) {
    return Fail(OsslError("encoding an IP address"));
  }
  GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, os.release());
  return gn;
}

}  // namespace

Result<platform::GeneralNames> buildAltNames(const std::vector<std::string>& dns_names,
                                             const std::vector<IPAddress>& ip_addresses,
                                             const std::vector<std::string>& uris) {
  platform::GeneralNames names(GENERAL_NAMES_new());
  if (!names) {
    return Fail(OsslError("allocating alternative names"));
  }
  auto push = [&](Result<GeneralName> gn) -> Result<void> {
    if (!gn) {
      return Fail(gn.error());
    }
    if (sk_GENERAL_NAME_push(names.get(), gn->get()) <= 0) {
      return Fail(OsslError("adding an alternative name"));
    }
    // Ownership passes to the list only once the push has worked. After a failed push `gn` still
    // owns the name and frees it on return.
    gn->release();
    return {};
  };
  // The groups are written as DNS names, then IP addresses, then URIs, each in the order given.
  // One bad entry fails the whole list, so no name is dropped unnoticed.
  for (const std::string& dns : dns_names) {
    if (auto r = push(ia5Name(GEN_DNS, dns, "DNS name")); !r) {
      return Fail(r.error());
    }
  }
  for (const IPAddress& ip : ip_addresses) {
    if (auto r = push(ipName(ip)); !r) {
      return Fail(r.error());
    }
  }
  for (const std::string& uri : uris) {
    if (auto r = push(ia5Name(GEN_URI, uri, "URI")); !r) {
      return Fail(r.error());
    }
  }
  return names;
}

namespace {

Result<void> addSubjectAltName(X509* cert, const CertificateTemplate& tmpl) {
  // The extension must hold at least one name, so with none to write it is left out altogether.
  if (tmpl.DNSNames.empty() && tmpl.IPAddresses.empty() && tmpl.URIs.empty()) {
    return {};
  }
  auto names = buildAltNames(tmpl.DNSNames, tmpl.IPAddresses, tmpl.URIs);
  if (!names) {
    return Fail(names.error());
  }
  // With an empty subject the alternative names are the only identity and
  // the extension must be critical.
  const bool critical = X509_NAME_entry_count(X509_get_subject_name(cert)) == 0;
  return addExtension(cert, NID_subject_alt_name, critical, names->get());
}

Result<void> addExtensions(X509* cert, const CertificateTemplate& tmpl, X509* parent,
                           bool issuer_is_subject) {
  // Extensions appear in the certificate in the order they are added here. The subject name and
  // the public key must already be set on `cert`, because the key identifier and the alternative
  // names step read them back. A usage of zero leaves the extension out.
  if (tmpl.KeyUsage != 0) {
    Asn1BitString bits(ASN1_BIT_STRING_new());
    if (!bits) {
      return Fail(OsslError("allocating key usage"));
    }
    // Setting bits one by one keeps the encoding minimal: trailing zero bytes
    // are dropped and the unused-bit count follows from the last byte.
    for (int bit = 0; bit < 9; ++bit) {
      // Bit n of the mask becomes named bit n of the BIT STRING; X.509 defines nine usages,
      // numbered 0 to 8.
      if ((tmpl.KeyUsage & (1 << bit)) != 0 && ASN1_BIT_STRING_set_bit(bits.get(), bit, 1) != 1) {
        return Fail(OsslError("setting key usage"));
      }
    }
    if (auto r = addExtension(cert, NID_key_usage, true, bits.get()); !r) {
      return r;
    }
  }
  if (!tmpl.ExtKeyUsage.empty()) {
    ExtendedKeyUsage eku(sk_ASN1_OBJECT_new_null());
    if (!eku) {
      return Fail(OsslError("allocating extended key usage"));
    }
    for (ExtKeyUsage usage : tmpl.ExtKeyUsage) {
      // Every value other than ServerAuth is written as client authentication, so a new enumerator
      // needs its own case here.
      const int nid = usage == ExtKeyUsage::ServerAuth ? NID_server_auth : NID_client_auth;
      if (sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) <= 0) {
        return Fail(OsslError("adding an extended key usage"));
      }
    }
    if (auto r = addExtension(cert, NID_ext_key_usage, false, eku.get()); !r) {
      return r;
    }
  }
  if (tmpl.BasicConstraintsValid) {
    BasicConstraints bc(BASIC_CONSTRAINTS_new());
    if (!bc) {
      return Fail(OsslError("allocating basic constraints"));
    }
    // DER encodes TRUE as 0xFF. Zero is the default and is omitted, so an end-entity certificate
    // gets an empty constraints sequence.
    bc->ca = tmpl.IsCA ? 0xFF : 0;
    // A length of 0 is ambiguous, so MaxPathLenZero decides: 0 with the flag writes a limit of 0,
    // 0 without it writes no limit, and a negative length never writes one. `bc` owns the integer
    // and frees it.
    if (tmpl.MaxPathLen > 0 || (tmpl.MaxPathLen == 0 && tmpl.MaxPathLenZero)) {
      bc->pathlen = ASN1_INTEGER_new();
      if (!bc->pathlen || ASN1_INTEGER_set(bc->pathlen, tmpl.MaxPathLen) != 1) {
        return Fail(OsslError("setting the path length"));
      }
    }
    if (auto r = addExtension(cert, NID_basic_constraints, true, bc.get()); !r) {
      return r;
    }
  }
  if (tmpl.IsCA) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    platform::Asn1OctetString ski(ASN1_OCTET_STRING_new());
    // The identifier is the SHA-1 digest of the public key bits already in `cert`, so the key has
    // to be set before this point.
    if (!ski || X509_pubkey_digest(cert, EVP_sha1(), digest, &len) != 1 ||
        ASN1_OCTET_STRING_set(ski.get(), digest, static_cast<int>(len)) != 1) {
      return Fail(OsslError("computing the subject key identifier"));
    }
    if (auto r = addExtension(cert, NID_subject_key_identifier, false, ski.get()); !r) {
      return r;
    }
  }
  // A self-issued certificate gets no authority key identifier; otherwise the parent's subject key
  // identifier is copied so that verifiers can find the issuing key.
  if (parent != nullptr && !issuer_is_subject) {
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(parent);
    platform::ClearOsslErrors();
    // A parent with no identifier, or an empty one, is no error: the extension is simply left out.
    if (skid != nullptr && ASN1_STRING_length(skid) > 0) {
      AuthorityKeyId akid(AUTHORITY_KEYID_new());
      // `skid` belongs to the parent while `akid` frees its own field, so a duplicate is needed.
      if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(skid)) == nullptr) {
        return Fail(OsslError("copying the authority key identifier"));
      }
      if (auto r = addExtension(cert, NID_authority_key_identifier, false, akid.get()); !r) {
        return r;
      }
    }
  }
  if (auto r = addSubjectAltName(cert, tmpl); !r) {
    return r;
  }
  // Extra extensions come last and are not compared with those above, so an identifier that was
  // already added would appear twice.
  for (const Extension& extra : tmpl.ExtraExtensions) {
    auto ext = encodeExtension(extra);
    if (!ext) {
      return Fail(ext.error());
    }
    if (X509_add_ext(cert, ext->get(), -1) != 1) {
      return Fail(OsslError("adding extension " + extra.Id));
    }
  }
  return {};
}

}  // namespace

Result<platform::X509ExtPtr> encodeExtension(const Extension& extension) {
  // The 1 restricts the text to dotted numbers, so a name such as "basicConstraints" is refused
  // even though the library knows it.
  platform::Asn1Object oid(OBJ_txt2obj(extension.Id.c_str(), 1));
  if (!oid) {
    platform::ClearOsslErrors();
    return Fail(Error::New("invalid extension identifier \"" + extension.Id + "\""));
  }
  // The value bytes are wrapped in the OCTET STRING as they are, with no check that they are valid
  // DER for this identifier.
  platform::Asn1OctetString value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), extension.Value.data(),
                                      static_cast<int>(extension.Value.size())) != 1) {
    return Fail(OsslError("encoding extension " + extension.Id));
  }
  // The new extension holds copies of the identifier and the value, so both locals are freed on
  // return.
  platform::X509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(),
                                                        extension.Critical ? 1 : 0, value.get()));
  if (!ext) {
    return Fail(OsslError("encoding extension " + extension.Id));
  }
  return ext;
}

Result<void> addAuthExtension(const Config& config, CertificateTemplate& tmpl) {
  const std::string& group = config.Auth.Group;
  // Both settings are needed. With either one empty the template stays untouched, and a group name
  // is not even checked when the dataset ID is missing.
  if (group.empty() || config.Auth.DatasetID.empty()) {
    return {};
  }
  tmpl.Subject.SerialNumber = config.Auth.DatasetID;
  if (group == "client") {
    // These are assignments, not additions: they replace the key usages and extended usages chosen
    // earlier, so a template that allowed server authentication ends up with client authentication
    // only.
    tmpl.ExtraExtensions = {Extension{std::string(kGroupAttributeOid), false, {0x00}}};
    tmpl.KeyUsage = KeyUsageDigitalSignature;
    tmpl.ExtKeyUsage = {ExtKeyUsage::ClientAuth};
    log::Infof("added attribute group '%s'", group);
    return {};
  }
  if (group == "server" || group == "enrollment") {
    return Fail(Error::New("unsupported attribute group '" + group + "'"));
  }
  return Fail(Error::New("invalid attribute group '" + group + "'"));
}

Result<CertificateTemplate> newCertificateTemplate(const Config& config,
                                                   std::chrono::system_clock::time_point now) {
  CertificateTemplate tmpl;
  if (!config.StartDate.empty()) {
    auto start = parseStartDate(config.StartDate);
    if (!start) {
      log::Errorf("Failed to parse not before date: %v", start.error());
      return Fail(start.error());
    }
    tmpl.NotBefore = *start;
  } else {
    // Certificate times have whole seconds, so the fraction is dropped downwards and the start
    // never lies after `now`.
    tmpl.NotBefore = std::chrono::floor<std::chrono::seconds>(now);
  }
  // The validity is counted in nanoseconds as a signed 64-bit number; an
  // expiry that does not fit is refused rather than wrapped around.
  if (config.Expiry > kMaxExpiryHours || config.Expiry < -kMaxExpiryHours) {
    Error err = Error::New("expiry of " + std::to_string(config.Expiry) +
                           " hours is out of range: at most " + std::to_string(kMaxExpiryHours) +
                           " hours either way");
    log::Errorf("Invalid expiry: %v", err);
    return Fail(err);
  }
  // An expiry of 24 ends the validity one day after the start, and a negative one puts the end
  // before the start. Whether the resulting year can be encoded is only checked in asn1Time.
  tmpl.NotAfter = tmpl.NotBefore + std::chrono::hours(config.Expiry);

  auto serial = randomSerial();
  if (!serial) {
    log::Errorf("Failed to generate serial number: %v", serial.error());
    return Fail(serial.error());
  }
  tmpl.SerialNumber = std::move(*serial);

  const Subject& s = config.Subject;
  tmpl.Subject.CommonName = s.CommonName;
  // Each list gets one element even when the configured value is empty, so buildSubject writes
  // these five attributes in any case and the subject of such a template is never empty.
  tmpl.Subject.Country = {s.Country};
  tmpl.Subject.Province = {s.Province};
  tmpl.Subject.Locality = {s.Locality};
  tmpl.Subject.Organization = {s.Organization};
  tmpl.Subject.OrganizationalUnit = {s.OrganizationalUnit};

  // This is set for every certificate, so one that is not a CA says so explicitly.
  tmpl.BasicConstraintsValid = true;
  addSubjectAltNames(config.SubjectAltNames, tmpl);

  if (config.IsCA) {
    tmpl.IsCA = true;
  } else {
    tmpl.KeyUsage = KeyUsageDigitalSignature | KeyUsageKeyEncipherment;
    tmpl.ExtKeyUsage = {ExtKeyUsage::ServerAuth};
    // The client usage is added to the server usage, so such a certificate serves both roles.
    if (config.IsClient) {
      tmpl.ExtKeyUsage.push_back(ExtKeyUsage::ClientAuth);
    }
  }

  // This must come after the usages are chosen, because it overwrites them for the client group;
  // run earlier, its choice would be lost for a certificate that is not a CA.
  if (auto r = addAuthExtension(config, tmpl); !r) {
    log::Errorf("Error adding auth attribute: %v", r.error());
    return Fail(r.error());
  }
  return tmpl;
}

Result<std::vector<uint8_t>> createCertificate(const CertificateTemplate& tmpl, X509* parent,
                                               EVP_PKEY* pub, EVP_PKEY* signer) {
  if (pub == nullptr || signer == nullptr) {
    return Fail(Error::New("no key given"));
  }
  auto digest = signatureDigest(signer);
  if (!digest) {
    return Fail(Error::New("signing key: " + digest.error().Text()));
  }
  // Only the key type matters here; the digest itself is not used. An unsupported public key is
  // refused before anything is built.
  if (auto kind = signatureDigest(pub); !kind) {
    return Fail(Error::New("public key: " + kind.error().Text()));
  }
  // Without this test a certificate could name the parent as issuer and carry a signature that the
  // parent's key does not verify.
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

  platform::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(OsslError("allocating the certificate"));
  }
  platform::Asn1Integer serial(BN_to_ASN1_INTEGER(tmpl.SerialNumber.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) {
    return Fail(OsslError("setting the serial number"));
  }
  auto subject = buildSubject(tmpl.Subject);
  if (!subject) {
    return Fail(subject.error());
  }
  // The issuer is copied from the parent as encoded there, never rebuilt.
  const X509_NAME* issuer = parent != nullptr ? X509_get_subject_name(parent) : subject->get();
  if (X509_set_subject_name(cert.get(), subject->get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer) != 1) {
    return Fail(OsslError("setting the names"));
  }
  // The names are compared as DER bytes to tell addExtensions whether the certificate is
  // self-issued. The same text encoded once as PrintableString and once as UTF8String therefore
  // counts as two different names.
  auto subject_der = nameDer(subject->get());
  auto issuer_der = nameDer(X509_get_issuer_name(cert.get()));
  if (!subject_der) {
    return Fail(subject_der.error());
  }
  if (!issuer_der) {
    return Fail(issuer_der.error());
  }

  auto not_before = asn1Time(tmpl.NotBefore);
  if (!not_before) {
    return Fail(not_before.error());
  }
  auto not_after = asn1Time(tmpl.NotAfter);
  if (!not_after) {
    return Fail(not_after.error());
  }
  if (X509_set1_notBefore(cert.get(), not_before->get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after->get()) != 1) {
    return Fail(OsslError("setting the validity"));
  }
  // The key goes in before the extensions because a CA's subject key identifier is computed from
  // it.
  if (X509_set_pubkey(cert.get(), pub) != 1) {
    return Fail(OsslError("setting the public key"));
  }
  if (auto r = addExtensions(cert.get(), tmpl, parent, *subject_der == *issuer_der); !r) {
    return Fail(r.error());
  }
  // Signing comes last since the signature covers every field set above. X509_sign returns the
  // signature's size, so zero or less is failure; for Ed25519 the digest passed is null.
  if (X509_sign(cert.get(), signer, *digest) <= 0) {
    return Fail(OsslError("signing the certificate"));
  }
  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) {
    return Fail(OsslError("encoding the certificate"));
  }
  std::vector<uint8_t> der(static_cast<size_t>(len));
  // The first call only measured the encoding. This one writes it and moves p to the end, so p has
  // to be a separate variable from the buffer's own pointer.
  unsigned char* p = der.data();
  if (i2d_X509(cert.get(), &p) != len) {
    return Fail(OsslError("encoding the certificate"));
  }
  return der;
}

Result<void> saveCertificate(const Config& config, std::span<const uint8_t> der) {
  if (auto r = auth::SavePEM(config.CertFile, der, "CERTIFICATE", platform::Secret()); !r) {
    // The failure is logged here and also returned, so a caller that logs it again reports it
    // twice.
    log::Errorf("Failed to save certificate: %v", r.error());
    return r;
  }
  return {};
}

}  // namespace orvane::generator
