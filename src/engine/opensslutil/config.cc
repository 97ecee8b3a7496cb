// SPDX-License-Identifier: Apache-2.0
// The OpenSSL configuration text of one certificate and its job record.

#include "engine/opensslutil/config.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/ossl.h"

namespace orvane::engine::opensslutil {

using x509::Extension;
using x509::kGroupAttributeOid;

namespace {

// Sections are written in this order, whatever the mapping holds.
constexpr std::string_view kSectionOrder[] = {
    "req", "req_distinguished_name", "req_ext", "v3_req", "v3_ca", "alt_names",
};

// Escapes what OpenSSL's configuration reader would otherwise interpret in a
// value: '#' starts a comment, '$' expands a variable, quotes (' " `) group,
// a backslash escapes, CR/LF/TAB are blanks the reader trims or line breaks
// that would end the entry (and could open new sections). Leading and
// trailing spaces are trimmed by the reader, so they go inside single quotes
// (a backslash before a trailing space does not survive the trim). Plain
// values come back unchanged.
std::string escapeValue(std::string_view value) {
  size_t lead = 0;
  while (lead < value.size() && value[lead] == ' ') {
    ++lead;
  }
  size_t trail = 0;
  while (trail < value.size() - lead && value[value.size() - 1 - trail] == ' ') {
    ++trail;
  }
  std::string out;
  out.reserve(value.size() + 8);
  if (lead > 0) {
    out.append("'").append(lead, ' ').append("'");
  }
  for (char c : value.substr(lead, value.size() - lead - trail)) {
    switch (c) {
      case '\\':
      case '#':
      case '$':
      case '"':
      case '\'':
      case '`':
        out.push_back('\\');
        out.push_back(c);
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.push_back(c);
    }
  }
  if (trail > 0) {
    out.append("'").append(trail, ' ').append("'");
  }
  return out;
}

bool isIPv4Mapped(const IPAddress& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) {
      return false;
    }
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Dotted decimal for IPv4-mapped addresses; otherwise RFC 5952: lower-case
// hex groups without leading zeros, the first longest run of two or more zero
// groups shortened to "::".
std::string formatIP(const IPAddress& ip) {
  char buf[8];
  std::string out;
  if (isIPv4Mapped(ip)) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) {
        out.push_back('.');
      }
      out += std::to_string(ip[i]);
    }
    return out;
  }
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) {
    groups[i] = (unsigned{ip[2 * i]} << 8) | ip[2 * i + 1];
  }
  int best_start = -1;
  int best_len = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) {
      ++j;
    }
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') {
      out.push_back(':');
    }
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out.append(buf);
  }
  return out;
}

// The keyUsage entry for `bits` (KeyUsage* values), critical, names in bit
// order; empty when no bit is set.
std::string keyUsageLine(int bits) {
  static constexpr std::string_view kNames[] = {
      "digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement",
      "keyCertSign",      "cRLSign",        "encipherOnly",    "decipherOnly",
  };
  std::string line;
  for (int bit = 0; bit < 9; ++bit) {
    if ((bits & (1 << bit)) != 0) {
      line.append(line.empty() ? "" : ", ").append(kNames[bit]);
    }
  }
  if (line.empty()) {
    return line;
  }
  return "keyUsage = critical, " + line;
}

std::string serialText(const BIGNUM* serial) {
  if (serial == nullptr) {
    return "<nil>";
  }
  platform::OsslString dec(BN_bn2dec(serial));
  if (!dec) {
    return "";  // out of memory: an empty serial makes the openssl run fail
  }
  return std::string(dec.get());
}

}  // namespace

std::string buildOpensslCnf(const SectionMap& sections) {
  std::string out;
  for (std::string_view name : kSectionOrder) {
    auto it = sections.find(name);
    if (it == sections.end()) {
      continue;
    }
    out.append("\n[ ").append(name).append(" ]\n");
    for (const std::string& line : it->second) {
      out.append(line).push_back('\n');
    }
  }
  return out;
}

std::string getClientAuthExtension(const std::vector<Extension>& extensions) {
  for (const Extension& ext : extensions) {
    if (ext.Id == kGroupAttributeOid && !ext.Value.empty() && ext.Value[0] == 0x00) {
      return std::string(kGroupAttributeOid) + " = DER:0" + std::to_string(0);
    }
  }
  return "";
}

std::vector<std::string> marshalSubjName(std::string_view name, std::string_view value) {
  if (value.empty()) {
    return {};
  }
  return {std::string(name) + " = " + escapeValue(value)};
}

std::vector<std::string> marshalSubjName(std::string_view name,
                                         const std::vector<std::string>& values) {
  if (values.empty()) {
    return {};
  }
  return marshalSubjName(name, std::string_view(values.front()));
}

std::vector<std::string> marshalSubjAltNames(std::string_view kind,
                                             const std::vector<std::string>& values) {
  std::vector<std::string> lines;
  lines.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    lines.push_back(std::string(kind) + "." + std::to_string(i) + " = " + escapeValue(values[i]));
  }
  return lines;
}

std::vector<std::string> marshalSubjAltNames(std::string_view kind,
                                             const std::vector<IPAddress>& values) {
  std::vector<std::string> lines;
  lines.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    lines.push_back(std::string(kind) + "." + std::to_string(i) + " = " + formatIP(values[i]));
  }
  return lines;
}

namespace {

// The request's name section: CN, C, ST, L, O, OU, serialNumber, each only
// when set.
std::vector<std::string> distinguishedName(const SubjectName& subject) {
  std::vector<std::string> dn;
  auto add = [&dn](std::vector<std::string> lines) {
    dn.insert(dn.end(), lines.begin(), lines.end());
  };
  add(marshalSubjName("CN", std::string_view(subject.CommonName)));
  add(marshalSubjName("C", subject.Country));
  add(marshalSubjName("ST", subject.Province));
  add(marshalSubjName("L", subject.Locality));
  add(marshalSubjName("O", subject.Organization));
  add(marshalSubjName("OU", subject.OrganizationalUnit));
  add(marshalSubjName("serialNumber", std::string_view(subject.SerialNumber)));
  return dn;
}

// The extension section's lines before the alternative names: a CA, a
// client of the auth group, or any other leaf.
std::vector<std::string> extensionLines(const CertificateTemplate& tmpl, bool is_client) {
  std::vector<std::string> ext;
  if (tmpl.IsCA) {
    ext = {"basicConstraints = critical, CA:TRUE", "subjectKeyIdentifier = hash"};
    if (std::string usage = keyUsageLine(tmpl.KeyUsage); !usage.empty()) {
      ext.push_back(std::move(usage));
    }
    // A CA of the auth group carries the group's usage and attribute too.
    if (std::string group = getClientAuthExtension(tmpl.ExtraExtensions); !group.empty()) {
      ext.push_back("extendedKeyUsage = clientAuth");
      ext.push_back(std::move(group));
    }
    return ext;
  }
  if (std::string group = getClientAuthExtension(tmpl.ExtraExtensions); !group.empty()) {
    return {
        "basicConstraints = critical, CA:FALSE",
        "keyUsage = critical, digitalSignature",
        "extendedKeyUsage = clientAuth",
        group,
    };
  }
  ext = {"basicConstraints = critical, CA:FALSE", "subjectKeyIdentifier = hash"};
  if (std::string usage = keyUsageLine(tmpl.KeyUsage); !usage.empty()) {
    ext.push_back(std::move(usage));
  }
  ext.push_back(is_client ? "extendedKeyUsage = serverAuth, clientAuth"
                          : "extendedKeyUsage = serverAuth");
  return ext;
}

// The alternative names in the order a certificate carries them.
std::vector<std::string> altNameLines(const CertificateTemplate& tmpl) {
  std::vector<std::string> alt_names = marshalSubjAltNames("DNS", tmpl.DNSNames);
  std::vector<std::string> ips = marshalSubjAltNames("IP", tmpl.IPAddresses);
  std::vector<std::string> uris = marshalSubjAltNames("URI", tmpl.URIs);
  alt_names.insert(alt_names.end(), ips.begin(), ips.end());
  alt_names.insert(alt_names.end(), uris.begin(), uris.end());
  return alt_names;
}

}  // namespace

Config NewConfig(const CertificateTemplate& tmpl, int64_t expiry_hours, bool is_client,
                 std::string_view key_file, std::string_view signer_key_file,
                 std::string_view signer_cert_file) {
  Config config;
  config.Extension = tmpl.IsCA ? "v3_ca" : "req_ext";

  SectionMap sections;
  sections["req"] = {
      "distinguished_name = req_distinguished_name",
      "prompt = no",
      "req_extensions = " + config.Extension,
  };
  const std::vector<std::string>& dn = sections["req_distinguished_name"] =
      distinguishedName(tmpl.Subject);
  std::vector<std::string>& ext = sections[config.Extension] = extensionLines(tmpl, is_client);
  // openssl refuses a request section without entries unless -subj says the
  // name is empty on purpose.
  config.EmptySubject = dn.empty();
  if (std::vector<std::string> alt_names = altNameLines(tmpl); !alt_names.empty()) {
    // Beside an empty subject the alternative names are the only identity,
    // and their extension must be critical.
    ext.push_back(config.EmptySubject ? "subjectAltName = critical, @alt_names"
                                      : "subjectAltName = @alt_names");
    sections["alt_names"] = std::move(alt_names);
  }

  config.OpenSSLCnf = buildOpensslCnf(sections);
  config.Serial = serialText(tmpl.SerialNumber.get());
  // Whole days toward zero. Dividing the hours directly stays exact for every
  // 64-bit count, where a nanosecond product would overflow past ~292 years.
  config.Days = std::to_string(expiry_hours / 24);
  config.KeyFile = key_file;
  config.SignerKeyFile = signer_key_file;
  config.SignerCertFile = signer_cert_file;
  config.IsSelfSigned = signer_cert_file.empty();
  return config;
}

std::string Config::String() const {
  std::string out;
  out.append("Extension: ").append(Extension).push_back('\n');
  out.append("Serial: ").append(Serial).push_back('\n');
  out.append("KeyFile: ").append(KeyFile).push_back('\n');
  out.append("SignerKeyFile: ").append(SignerKeyFile).push_back('\n');
  out.append("SignerCertFile: ").append(SignerCertFile).push_back('\n');
  out.append("Days: ").append(Days).push_back('\n');
  out.append("IsSelfSigned: ").append(IsSelfSigned ? "true" : "false").push_back('\n');
  out.append("EmptySubject: ").append(EmptySubject ? "true" : "false").push_back('\n');
  out.append("OpenSSLCnf:\n");
  size_t start = 0;
  while (start < OpenSSLCnf.size()) {
    size_t end = OpenSSLCnf.find('\n', start);
    if (end == std::string::npos) {
      end = OpenSSLCnf.size();
    }
    std::string_view line(OpenSSLCnf.data() + start, end - start);
    if (!line.empty()) {
      out.append("  ").append(line);
    }
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

}  // namespace orvane::engine::opensslutil
