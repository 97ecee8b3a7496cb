// SPDX-License-Identifier: Apache-2.0
#include "x509/cert_compare.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ossl.h"
#include "x509/cert_time.h"
#include "x509/encode.h"

namespace orvane::x509 {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

std::string ipKey(const unsigned char* bytes, int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "IP:";
  for (int i = 0; i < len; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// One extension the template asks for: its dotted identifier, criticality,
// and whether it must be there (false: it may be).
struct WantedExtension {
  std::string oid;
  bool critical;
  bool required;
};

std::string oidOf(int nid) {
  char buf[80];
  OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(nid), 1);
  return buf;
}

std::vector<WantedExtension> wantedExtensions(const CertificateTemplate& tmpl) {
  std::vector<WantedExtension> out = {
      {oidOf(NID_basic_constraints), true, true},
      {oidOf(NID_subject_key_identifier), false, tmpl.IsCA},
      {oidOf(NID_authority_key_identifier), false, false},
  };
  if (tmpl.KeyUsage != 0) {
    out.push_back({oidOf(NID_key_usage), true, true});
  }
  if (!tmpl.ExtKeyUsage.empty()) {
    out.push_back({oidOf(NID_ext_key_usage), false, true});
  }
  if (!AltNamesOf(tmpl).empty()) {
    out.push_back({oidOf(NID_subject_alt_name), NameAttributes(tmpl.Subject).empty(), true});
  }
  for (const Extension& e : tmpl.ExtraExtensions) {
    out.push_back({e.Id, e.Critical, true});
  }
  return out;
}

// The extensions' identifiers and criticality against the wanted set.
std::string extensionSetDiffers(X509* cert, const CertificateTemplate& tmpl) {
  const std::vector<WantedExtension> wanted = wantedExtensions(tmpl);
  std::map<std::string, bool> seen;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    char buf[80];
    OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(ext), 1);
    const auto w = std::ranges::find(wanted, std::string_view(buf), &WantedExtension::oid);
    if (w == wanted.end()) {
      return std::string(buf) + " is not asked for";
    }
    if (!seen.emplace(buf, X509_EXTENSION_get_critical(ext) != 0).second) {
      return std::string(buf) + " is there twice";
    }
    if (seen[buf] != w->critical) {
      return std::string(buf) + (w->critical ? " is not critical" : " is critical");
    }
  }
  for (const WantedExtension& w : wanted) {
    if (w.required && !seen.contains(w.oid)) {
      return w.oid + " is missing";
    }
  }
  return "";
}

// keyUsage bits as OpenSSL reports them: bit n of ours is the n-th bit of
// the DER bit string, the first byte high bit first.
uint32_t opensslKeyUsage(int bits) {
  if (bits == 0) {
    return UINT32_MAX;
  }
  uint32_t out = 0;
  for (int n = 0; n < 9; ++n) {
    if ((bits & (1 << n)) != 0) {
      out |= n < 8 ? (0x80u >> n) : 0x8000u;
    }
  }
  return out;
}

uint32_t opensslExtKeyUsage(const std::vector<ExtKeyUsage>& usages) {
  if (usages.empty()) {
    return UINT32_MAX;
  }
  uint32_t out = 0;
  for (ExtKeyUsage u : usages) {
    out |= u == ExtKeyUsage::ServerAuth ? XKU_SSL_SERVER : XKU_SSL_CLIENT;
  }
  return out;
}

bool extraValuesAgree(X509* cert, const CertificateTemplate& tmpl) {
  for (const Extension& e : tmpl.ExtraExtensions) {
    platform::Asn1Object obj(OBJ_txt2obj(e.Id.c_str(), 1));
    const int at = obj ? X509_get_ext_by_OBJ(cert, obj.get(), -1) : -1;
    if (at < 0) {
      return false;
    }
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    const std::span<const unsigned char> got(ASN1_STRING_get0_data(data),
                                             static_cast<size_t>(ASN1_STRING_length(data)));
    if (!std::ranges::equal(got, e.Value)) {
      return false;
    }
  }
  return true;
}

// What the extensions say against the template, or empty.
std::string extensionValuesDiffer(X509* cert, const CertificateTemplate& tmpl) {
  platform::BasicConstraints bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
  if (!bc || (bc->ca != 0) != tmpl.IsCA) {
    return "its basicConstraints is not the one asked for";
  }
  if (X509_get_key_usage(cert) != opensslKeyUsage(tmpl.KeyUsage)) {
    return "its keyUsage is not the one asked for";
  }
  if (X509_get_extended_key_usage(cert) != opensslExtKeyUsage(tmpl.ExtKeyUsage)) {
    return "its extKeyUsage is not the one asked for";
  }
  if (AltNamesOf(cert) != AltNamesOf(tmpl)) {
    return "its alternative names are not the ones asked for";
  }
  if (!extraValuesAgree(cert, tmpl)) {
    return "its extra extensions are not the ones asked for";
  }
  return "";
}

bool withinADay(const ASN1_TIME* t, std::chrono::sys_seconds want) {
  auto got = CertificateTime(t);
  return got && *got - want < std::chrono::days(1) && want - *got < std::chrono::days(1);
}

}  // namespace

NameAttributeSet AttributesOf(const X509_NAME* name) {
  NameAttributeSet out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    if (ASN1_STRING_length(s) > 0) {
      out.emplace(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), asn1Text(s));
    }
  }
  return out;
}

NameAttributeSet AttributesOf(const SubjectName& subject) {
  NameAttributeSet out;
  for (const auto& [nid, value] : NameAttributes(subject)) {
    if (!value.empty()) {
      out.emplace(nid, value);
    }
  }
  return out;
}

std::set<std::string> AltNamesOf(X509* cert) {
  std::set<std::string> names;
  platform::GeneralNames gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!gens) {
    return names;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(gens.get(), i);
    if (gen->type == GEN_DNS) {
      names.insert("DNS:" + asn1Text(gen->d.dNSName));
    } else if (gen->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = gen->d.iPAddress;
      names.insert(ipKey(ASN1_STRING_get0_data(s), ASN1_STRING_length(s)));
    } else if (gen->type == GEN_URI) {
      names.insert("URI:" + asn1Text(gen->d.uniformResourceIdentifier));
    } else {
      names.insert("other:" + std::to_string(gen->type));
    }
  }
  return names;
}

std::set<std::string> AltNamesOf(const CertificateTemplate& tmpl) {
  std::set<std::string> names;
  for (const std::string& dns : tmpl.DNSNames) {
    names.insert("DNS:" + dns);
  }
  for (const IPAddress& ip : tmpl.IPAddresses) {
    const std::span<const uint8_t> bytes = IPAddressBytes(ip);
    names.insert(ipKey(bytes.data(), static_cast<int>(bytes.size())));
  }
  for (const std::string& uri : tmpl.URIs) {
    names.insert("URI:" + uri);
  }
  return names;
}

Result<void> CheckAgainstTemplate(X509* cert, const CertificateTemplate& tmpl,
                                  const X509_NAME* issuer) {
  auto differs = [](const std::string& what) -> Result<void> {
    platform::ClearOsslErrors();
    return Fail(Error::New(what));
  };
  if (AttributesOf(X509_get_subject_name(cert)) != AttributesOf(tmpl.Subject)) {
    return differs("its subject is not the one asked for");
  }
  const X509_NAME* want_issuer = issuer != nullptr ? issuer : X509_get_subject_name(cert);
  if (X509_NAME_cmp(X509_get_issuer_name(cert), want_issuer) != 0) {
    return differs("its issuer is not the configured one");
  }
  if (!withinADay(X509_get0_notBefore(cert), tmpl.NotBefore) ||
      !withinADay(X509_get0_notAfter(cert), tmpl.NotAfter)) {
    return differs("its validity is not the one asked for (" + FormatUTC(tmpl.NotBefore) + " to " +
                   FormatUTC(tmpl.NotAfter) + ")");
  }
  if (std::string what = extensionSetDiffers(cert, tmpl); !what.empty()) {
    return differs("its extensions differ: " + what);
  }
  if (std::string what = extensionValuesDiffer(cert, tmpl); !what.empty()) {
    return differs(what);
  }
  return {};
}

}  // namespace orvane::x509
