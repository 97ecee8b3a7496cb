// SPDX-License-Identifier: Apache-2.0
// The X.509 pieces certificates and requests share: subject names,
// alternative names, extended key usage and extensions given as raw DER.

#include "x509/encode.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/ossl.h"

namespace orvane::x509 {

using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;

namespace {

// PrintableString's alphabet: letters, digits, space and '()+,-./:=?.
bool isPrintable(std::string_view s) {
  // An empty value passes, so it is written as an empty PrintableString. "R&D" fails on the
  // ampersand and goes out as UTF8String.
  for (char c : s) {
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
  size_t i = 0;
  while (i < s.size()) {
    // The lead byte fixes how many continuation bytes follow (`n`) and supplies the top bits of
    // the code point (`cp`).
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
      // Lands here for a continuation byte with no lead (0x80-0xBF), for 0xC0 and 0xC1, which
      // could only start overlong forms, and for 0xF5 and up, which would exceed U+10FFFF.
      return false;
    }
    // i + n is the index of the sequence's last byte. For 0xE2 0x82 at the end of the text, i = 0
    // and n = 2 give 2 >= 2, so the cut-off sequence is refused before the loop reads past the
    // end.
    if (i + n >= s.size()) {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
      cp = (cp << 6) | (c & 0x3F);
    }
    // Two-byte forms need no check, since a lead of 0xC2 already starts at 0x80. E0 80 80 decodes
    // to 0 and fails as overlong; F4 90 80 80 decodes to 0x110000 and fails as too large.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Needed because IA5String is a 7-bit type, while ASN1_STRING_set copies bytes without looking at
// them.
bool isAscii(std::string_view s) {
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) > 0x7F) {
      return false;
    }
  }
  return true;
}

// Appends one attribute as its own RDN, PrintableString when it can be.
Result<void> addNameEntry(X509_NAME* name, int nid, std::string_view value) {
  int type = V_ASN1_PRINTABLESTRING;
  if (!isPrintable(value)) {
    if (!isValidUtf8(value)) {
      return Fail(
          Error::New(std::string("subject ") + OBJ_nid2sn(nid) + " value is not valid UTF-8"));
    }
    type = V_ASN1_UTF8STRING;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  // The -1 appends at the end and the 0 opens a new RDN, so the name keeps the order of the calls.
  // OpenSSL copies the bytes.
  if (X509_NAME_add_entry_by_NID(name, nid, type, bytes, static_cast<int>(value.size()), -1, 0) !=
      1) {
    return Fail(OsslError("adding a subject attribute"));
  }
  return {};
}

// Builds a DNS or URI name, as `type` says; `what` only words the error message.
Result<platform::GeneralName> ia5Name(int type, const std::string& value, std::string_view what) {
  if (!isAscii(value)) {
    return Fail(Error::New(std::string(what) + " \"" + value + "\" is not plain ASCII"));
  }
  platform::Asn1Ia5String ia5(ASN1_IA5STRING_new());
  platform::GeneralName gn(GENERAL_NAME_new());
  // The order matters: both allocations are tested before the string is written to.
  if (!ia5 || !gn ||
      ASN1_STRING_set(ia5.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return Fail(OsslError("encoding an alternative name"));
  }
  // The name takes over the string, hence release(); freeing it here as well would be a double
  // free.
  GENERAL_NAME_set0_value(gn.get(), type, ia5.release());
  return gn;
}

// The name holds raw address bytes without a family marker, so their count, 4 or 16, is what tells
// IPv4 from IPv6.
Result<platform::GeneralName> ipName(const IPAddress& ip) {
  const std::span<const uint8_t> bytes = IPAddressBytes(ip);
  platform::Asn1OctetString os(ASN1_OCTET_STRING_new());
  platform::GeneralName gn(GENERAL_NAME_new());
  if (!os || !gn ||
      ASN1_OCTET_STRING_set(os.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail(OsslError("encoding an IP address"));
  }
  GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, os.release());
  return gn;
}

}  // namespace

// The returned views point into `subject`, which must outlive them and stay unchanged meanwhile.
std::vector<std::pair<int, std::string_view>> NameAttributes(const SubjectName& subject) {
  std::vector<std::pair<int, std::string_view>> out;
  // `values` is a reference on purpose: with copied lists the views would dangle once this
  // function returns.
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
      out.emplace_back(list.nid, value);
    }
  }
  if (!subject.CommonName.empty()) {
    out.emplace_back(NID_commonName, subject.CommonName);
  }
  if (!subject.SerialNumber.empty()) {
    out.emplace_back(NID_serialNumber, subject.SerialNumber);
  }
  return out;
}

// The span points into `ip`, so it must not outlive the address passed in.
std::span<const uint8_t> IPAddressBytes(const IPAddress& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix);
  return v4 ? std::span<const uint8_t>(ip).subspan(12) : std::span<const uint8_t>(ip);
}

// A subject with nothing set yields an empty name, not an error.
Result<platform::X509NamePtr> BuildSubject(const SubjectName& subject) {
  platform::X509NamePtr name(X509_NAME_new());
  if (!name) {
    return Fail(OsslError("allocating the subject"));
  }
  for (const auto& [nid, value] : NameAttributes(subject)) {
    if (auto r = addNameEntry(name.get(), nid, value); !r) {
      return Fail(r.error());
    }
  }
  return name;
}

Result<platform::GeneralNames> BuildAltNames(const std::vector<std::string>& dns_names,
                                             const std::vector<IPAddress>& ip_addresses,
                                             const std::vector<std::string>& uris) {
  platform::GeneralNames names(GENERAL_NAMES_new());
  if (!names) {
    return Fail(OsslError("allocating alternative names"));
  }
  // Takes the Result itself, so a name that failed to build and a failed push leave by the same
  // path. Ownership moves to the list only after the push has succeeded.
  auto push = [&](Result<platform::GeneralName> gn) -> Result<void> {
    if (!gn) {
      return Fail(gn.error());
    }
    if (sk_GENERAL_NAME_push(names.get(), gn->get()) <= 0) {
      return Fail(OsslError("adding an alternative name"));
    }
    gn->release();
    return {};
  };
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

// Keeps duplicates, and an empty list gives an empty stack rather than an error.
Result<platform::ExtendedKeyUsage> BuildExtKeyUsage(const std::vector<std::string>& oids) {
  platform::ExtendedKeyUsage eku(sk_ASN1_OBJECT_new_null());
  if (!eku) {
    return Fail(OsslError("allocating extended key usage"));
  }
  for (const std::string& id : oids) {
    // The 1 accepts numeric identifiers only, so a name such as "serverAuth" is refused.
    ASN1_OBJECT* obj = OBJ_txt2obj(id.c_str(), 1);
    if (obj == nullptr) {
      // The failed lookup leaves entries on OpenSSL's error queue; left there, they could be
      // mistaken for the cause of a later failure.
      platform::ClearOsslErrors();
      return Fail(Error::New("invalid object identifier \"" + id + "\""));
    }
    if (sk_ASN1_OBJECT_push(eku.get(), obj) <= 0) {
      // `obj` is a raw pointer that the stack did not take, so it has to be freed by hand.
      ASN1_OBJECT_free(obj);
      return Fail(OsslError("adding an extended key usage"));
    }
  }
  return eku;
}

// The value is wrapped in an OCTET STRING as it stands; it is not parsed or checked to be DER.
Result<platform::X509ExtPtr> EncodeExtension(const Extension& extension) {
  platform::Asn1Object oid(OBJ_txt2obj(extension.Id.c_str(), 1));
  if (!oid) {
    platform::ClearOsslErrors();
    return Fail(Error::New("invalid extension identifier \"" + extension.Id + "\""));
  }
  platform::Asn1OctetString value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), extension.Value.data(),
                                      static_cast<int>(extension.Value.size())) != 1) {
    return Fail(OsslError("encoding extension " + extension.Id));
  }
  // The null first argument asks for a new extension. OpenSSL copies the identifier and the value,
  // so `oid` and `value` still free their own.
  platform::X509ExtPtr ext(
      X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), extension.Critical ? 1 : 0, value.get()));
  if (!ext) {
    return Fail(OsslError("encoding extension " + extension.Id));
  }
  return ext;
}

}  // namespace orvane::x509
