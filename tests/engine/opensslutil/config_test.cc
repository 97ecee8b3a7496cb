// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "run/cert_template.h"
#include "support/log_capture.h"

namespace orvane::engine::opensslutil {

using run::NewCertificateTemplate;
using x509::CertificateTemplate;
using x509::Extension;
using x509::IPAddress;
using x509::KeyUsageCertSign;
using x509::KeyUsageCRLSign;
using x509::KeyUsageDigitalSignature;
using x509::KeyUsageKeyEncipherment;
using x509::kGroupAttributeOid;
using x509::SubjectName;

namespace {

IPAddress IP(const char* text) {
  IPAddress ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text, &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  // Text that neither parser accepts is recorded as a non-fatal failure naming the text; the
  // caller still gets an address back and the test goes on.
  EXPECT_EQ(inet_pton(AF_INET6, text, ip.data()), 1) << text;
  return ip;
}

// With `bn` null, BN_dec2bn allocates the number itself. The raw pointer is then handed to the
// BigNum, and nothing here frees it.
platform::BigNum Serial(const char* dec) {
  BIGNUM* bn = nullptr;
  EXPECT_NE(BN_dec2bn(&bn, dec), 0) << dec;
  return platform::BigNum(bn);
}

// The defaults give the form that NewConfig treats as the client group: the group identifier with
// a value whose first byte is 0x00. Tests vary the value and the critical flag to show that the
// first byte decides and the flag does not.
Extension GroupExtension(std::vector<uint8_t> value = {0x00}, bool critical = false) {
  return Extension{std::string(kGroupAttributeOid), critical, std::move(value)};
}

// The template of the worked example: a leaf for node1 with two DNS names and
// one IPv4 address, empty ST/L/OU as the template builder leaves them.
CertificateTemplate Node1() {
  CertificateTemplate t;
  t.SerialNumber = Serial("12345");
  t.Subject.CommonName = "node1";
  t.Subject.Country = {"US"};
  // This is a list holding one empty string, not an empty list. The expected texts have no ST, L
  // or OU line for it, so an empty first element must count as absent.
  t.Subject.Province = {""};
  t.Subject.Locality = {""};
  t.Subject.Organization = {"Ops"};
  t.Subject.OrganizationalUnit = {""};
  t.DNSNames = {"node1", "node1-alt"};
  t.IPAddresses = {IP("10.0.0.5")};
  t.KeyUsage = KeyUsageDigitalSignature | KeyUsageKeyEncipherment;  // an RSA leaf's
  return t;
}

// Node1 turned into a CA template as the template builder makes one.
void MakeCA(CertificateTemplate& t) {
  t.IsCA = true;
  // Assigned, not or-ed: the digital signature and key encipherment bits that Node1 set are
  // dropped. A case that wants a further usage on a CA has to add it after this call. Subject and
  // alternative names stay as they were.
  t.KeyUsage = KeyUsageCertSign | KeyUsageCRLSign;
}

// The raw string opens with a line break, so the text starts with an empty line, and it ends with
// a line break after the last entry. Both are part of the exact comparison.
constexpr const char* kWorkedExample = R"(
[ req ]
distinguished_name = req_distinguished_name
prompt = no
req_extensions = req_ext

[ req_distinguished_name ]
CN = node1
C = US
O = Ops

[ req_ext ]
basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = @alt_names

[ alt_names ]
DNS.0 = node1
DNS.1 = node1-alt
IP.0 = 10.0.0.5
)";

TEST(NewConfigTest, WorkedExample) {
  const CertificateTemplate t = Node1();
  // 8760 hours divided by 24 give the 365 days expected below, and the two empty signer paths give
  // a self-signed result.
  const Config c = NewConfig(t, 8760, false, "/k/node1.key", "", "");
  EXPECT_EQ(c.OpenSSLCnf, kWorkedExample);
  EXPECT_EQ(c.Extension, "req_ext");
  EXPECT_EQ(c.Serial, "12345");
  EXPECT_EQ(c.Days, "365");
  EXPECT_EQ(c.KeyFile, "/k/node1.key");
  EXPECT_EQ(c.SignerKeyFile, "");
  EXPECT_EQ(c.SignerCertFile, "");
  EXPECT_TRUE(c.IsSelfSigned);
}

// A whole text as NewConfig writes it: the fixed [ req ] section naming the
// extension section `ext`, the subject lines, the extension lines and, when
// there are any, the alternative names. kWorkedExample spells one out in full.
std::string Cnf(const std::string& ext, const std::string& subject, const std::string& ext_lines,
                const std::string& alt_names = "") {
  // Every section header follows an empty line. `subject` and `ext_lines` must end each of their
  // lines with a line break, or the next header would be glued to the last entry; an empty
  // `subject` leaves the bare section header.
  std::string text =
      "\n[ req ]\n"
      "distinguished_name = req_distinguished_name\n"
      "prompt = no\n"
      "req_extensions = " +
      ext + "\n\n[ req_distinguished_name ]\n" + subject + "\n[ " + ext + " ]\n" + ext_lines;
  // The reference to the names is the last line of the extension section, so it can simply be
  // appended before the new section opens. It is written without "critical" here; the test with an
  // empty subject builds the critical form itself.
  if (!alt_names.empty()) {
    text += "subjectAltName = @alt_names\n\n[ alt_names ]\n" + alt_names;
  }
  return text;
}

// CN comes first, then C and O. ST, L and OU are left out because Node1 holds empty strings for
// them.
constexpr const char* kNode1Subject =
    "CN = node1\n"
    "C = US\n"
    "O = Ops\n";
constexpr const char* kNode1AltNames =
    "DNS.0 = node1\n"
    "DNS.1 = node1-alt\n"
    "IP.0 = 10.0.0.5\n";

// The worked example's text with another extension section.
std::string Node1Text(const std::string& ext, const std::string& ext_lines) {
  return Cnf(ext, kNode1Subject, ext_lines, kNode1AltNames);
}

constexpr const char* kLeafLines =
    "basicConstraints = critical, CA:FALSE\n"
    "subjectKeyIdentifier = hash\n"
    "keyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = serverAuth\n";
constexpr const char* kLeafClientLines =
    "basicConstraints = critical, CA:FALSE\n"
    "subjectKeyIdentifier = hash\n"
    "keyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = serverAuth, clientAuth\n";
// The group form replaces the leaf lines as a whole. It has no subjectKeyIdentifier, its keyUsage
// is critical and names digitalSignature alone although Node1 also carries key encipherment, and
// clientAuth stands without serverAuth.
constexpr const char* kGroupLines =
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = clientAuth\n"
    "1.3.6.1.5.5.7.10.4 = DER:00\n";
// A CA says that its key signs certificates and lists: strict validators
// refuse a CA without keyUsage (it used to carry none).
constexpr const char* kCALines =
    "basicConstraints = critical, CA:TRUE\n"
    "subjectKeyIdentifier = hash\n"
    "keyUsage = critical, keyCertSign, cRLSign\n";

TEST(NewConfigTest, Cases) {
  // The expected texts below are built; the builder first meets the one spelled out.
  ASSERT_EQ(Node1Text("req_ext", kLeafLines), kWorkedExample);
  const struct {
    const char* name;
    std::function<void(CertificateTemplate&)> change;
    bool is_client;
    std::string want_ext;
    std::string want_text;
  } kCases[] = {
      {"leaf with client flag", [](CertificateTemplate&) {}, true, "req_ext",
       Node1Text("req_ext", kLeafClientLines)},
      {"group extension", [](CertificateTemplate& t) { t.ExtraExtensions = {GroupExtension()}; },
       false, "req_ext", Node1Text("req_ext", kGroupLines)},
      {"group extension ignores the client flag",
       [](CertificateTemplate& t) { t.ExtraExtensions = {GroupExtension()}; }, true, "req_ext",
       Node1Text("req_ext", kGroupLines)},
      {"group extension marked critical still counts",
       [](CertificateTemplate& t) { t.ExtraExtensions = {GroupExtension({0x00}, true)}; }, false,
       "req_ext", Node1Text("req_ext", kGroupLines)},
      {"group extension among others",
       [](CertificateTemplate& t) {
         t.ExtraExtensions = {Extension{"1.2.3.4", false, {0x00}}, GroupExtension({0x00, 0x01})};
       },
       false, "req_ext", Node1Text("req_ext", kGroupLines)},
      {"group identifier, value starting 0x01",
       [](CertificateTemplate& t) { t.ExtraExtensions = {GroupExtension({0x01})}; }, false,
       "req_ext", Node1Text("req_ext", kLeafLines)},
      {"group identifier, value starting 0x01, client flag",
       [](CertificateTemplate& t) {
         t.ExtraExtensions = {GroupExtension({0x01, 0x00})};
       },
       true, "req_ext", Node1Text("req_ext", kLeafClientLines)},
      {"group identifier, empty value",
       [](CertificateTemplate& t) { t.ExtraExtensions = {GroupExtension({})}; }, false, "req_ext",
       Node1Text("req_ext", kLeafLines)},
      {"other identifier with 0x00",
       [](CertificateTemplate& t) {
         t.ExtraExtensions = {Extension{"1.3.6.1.5.5.7.10.5", false, {0x00}}};
       },
       false, "req_ext", Node1Text("req_ext", kLeafLines)},
      {"CA with names", MakeCA, false, "v3_ca", Node1Text("v3_ca", kCALines)},
      {"CA with names and client flag", MakeCA, true, "v3_ca", Node1Text("v3_ca", kCALines)},
      {"CA with group extension: digital signature added to the CA's usages, the group's "
       "usage and attribute carried",
       [](CertificateTemplate& t) {
         MakeCA(t);
         t.KeyUsage |= KeyUsageDigitalSignature;
         t.ExtraExtensions = {GroupExtension()};
       },
       false, "v3_ca",
       Node1Text("v3_ca",
                 "basicConstraints = critical, CA:TRUE\n"
                 "subjectKeyIdentifier = hash\n"
                 "keyUsage = critical, digitalSignature, keyCertSign, cRLSign\n"
                 "extendedKeyUsage = clientAuth\n"
                 "1.3.6.1.5.5.7.10.4 = DER:00\n")},
      {"CA template without key usage writes none",
       [](CertificateTemplate& t) {
         t.IsCA = true;
         t.KeyUsage = 0;
       },
       false, "v3_ca",
       Node1Text("v3_ca",
                 "basicConstraints = critical, CA:TRUE\n"
                 "subjectKeyIdentifier = hash\n")},
      {"ECDSA or Ed25519 leaf: no key encipherment",
       [](CertificateTemplate& t) { t.KeyUsage = KeyUsageDigitalSignature; }, false, "req_ext",
       Node1Text("req_ext",
                 "basicConstraints = critical, CA:FALSE\n"
                 "subjectKeyIdentifier = hash\n"
                 "keyUsage = critical, digitalSignature\n"
                 "extendedKeyUsage = serverAuth\n")},
      {"no alternative names",
       [](CertificateTemplate& t) {
         t.DNSNames.clear();
         t.IPAddresses.clear();
       },
       false, "req_ext", Cnf("req_ext", kNode1Subject, kLeafLines)},
      {"CA without alternative names",
       [](CertificateTemplate& t) {
         MakeCA(t);
         t.DNSNames.clear();
         t.IPAddresses.clear();
       },
       false, "v3_ca", Cnf("v3_ca", kNode1Subject, kCALines)},
      {"empty subject",
       [](CertificateTemplate& t) {
         t.Subject = SubjectName{};
         t.Subject.Country = {""};
         t.Subject.Organization = {""};
         t.DNSNames.clear();
         t.IPAddresses.clear();
       },
       false, "req_ext", Cnf("req_ext", "", kLeafLines)},
      {"every subject field, lists of two",
       [](CertificateTemplate& t) {
         t.Subject.Country = {"US", "DE"};
         t.Subject.Province = {"CA", "BY"};
         t.Subject.Locality = {"", "Munich"};  // first element empty: nothing
         t.Subject.Organization = {"Ops", "Dev"};
         t.Subject.OrganizationalUnit = {"Infra", ""};
         t.Subject.SerialNumber = "ds-42";
         t.DNSNames.clear();
         t.IPAddresses.clear();
       },
       false, "req_ext",
       Cnf("req_ext",
           "CN = node1\n"
           "C = US\n"
           "ST = CA\n"
           "O = Ops\n"
           "OU = Infra\n"
           "serialNumber = ds-42\n",
           kLeafLines)},
      {"numbering per kind",
       [](CertificateTemplate& t) {
         t.DNSNames = {"a.example", "b.example"};
         t.IPAddresses = {IP("10.0.0.1"), IP("2001:db8::1")};
         t.URIs = {"spiffe://example.org/node1"};
       },
       false, "req_ext",
       Cnf("req_ext", kNode1Subject, kLeafLines,
           "DNS.0 = a.example\n"
           "DNS.1 = b.example\n"
           "IP.0 = 10.0.0.1\n"
           "IP.1 = 2001:db8::1\n"
           "URI.0 = spiffe://example.org/node1\n")},
      {"only a URI",
       [](CertificateTemplate& t) {
         t.DNSNames.clear();
         t.IPAddresses.clear();
         t.URIs = {"https://example.com/a?b=c"};
       },
       false, "req_ext",
       Cnf("req_ext", kNode1Subject, kLeafLines, "URI.0 = https://example.com/a?b=c\n")},
      {"values the syntax would interpret are escaped",
       [](CertificateTemplate& t) {
         t.Subject.CommonName = "a$b";
         t.Subject.Organization = {"R&D #1"};
         t.Subject.OrganizationalUnit = {"x\n[ evil ]\nfoo = bar"};
         t.DNSNames = {"odd#name", "$HOME"};
         t.IPAddresses.clear();
         t.URIs = {"https://example.com/p#frag"};
       },
       false, "req_ext",
       Cnf("req_ext",
           "CN = a\\$b\n"
           "C = US\n"
           "O = R&D \\#1\n"
           "OU = x\\n[ evil ]\\nfoo = bar\n",
           kLeafLines,
           "DNS.0 = odd\\#name\n"
           "DNS.1 = \\$HOME\n"
           "URI.0 = https://example.com/p\\#frag\n")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertificateTemplate t = Node1();
    c.change(t);
    const Config got = NewConfig(t, 24, c.is_client, "k.pem", "", "");
    EXPECT_EQ(got.OpenSSLCnf, c.want_text);
    EXPECT_EQ(got.Extension, c.want_ext);
  }
}

// With no subject attribute the alternative names are the certificate's only
// identity: their extension turns critical, and the runs are told that the
// empty name is meant (openssl refuses an empty name section otherwise).
TEST(NewConfigTest, EmptySubject) {
  CertificateTemplate t = Node1();
  EXPECT_FALSE(NewConfig(t, 24, false, "k.pem", "", "").EmptySubject);
  t.Subject = SubjectName{};
  const Config named = NewConfig(t, 24, false, "k.pem", "", "");
  EXPECT_TRUE(named.EmptySubject);
  EXPECT_EQ(named.OpenSSLCnf, Cnf("req_ext", "",
                                  "basicConstraints = critical, CA:FALSE\n"
                                  "subjectKeyIdentifier = hash\n"
                                  "keyUsage = critical, digitalSignature, keyEncipherment\n"
                                  "extendedKeyUsage = serverAuth\n"
                                  "subjectAltName = critical, @alt_names\n\n[ alt_names ]\n") +
                                  kNode1AltNames);
  t.DNSNames.clear();
  t.IPAddresses.clear();
  const Config bare = NewConfig(t, 24, false, "k.pem", "", "");
  EXPECT_TRUE(bare.EmptySubject);
  EXPECT_EQ(bare.OpenSSLCnf, Cnf("req_ext", "", kLeafLines));
  t.Subject.SerialNumber = "ds-1";
  EXPECT_FALSE(NewConfig(t, 24, false, "k.pem", "", "").EmptySubject);
}

// Days are whole hours divided by 24, rounded toward zero: 47 gives 1, -23 gives 0 rather than -1,
// and -25 gives -1. The extreme 64-bit inputs check that nothing overflows on the way to the
// decimal text.
TEST(NewConfigTest, Days) {
  const struct {
    int64_t hours;
    const char* want;
  } kCases[] = {
      {0, "0"},
      {23, "0"},
      {24, "1"},
      {47, "1"},
      {8760, "365"},
      {8784, "366"},
      {-23, "0"},
      {-24, "-1"},
      {-25, "-1"},
      {-48, "-2"},
      // Beyond what a nanosecond count could hold: still the exact quotient.
      {2562048, "106752"},
      {INT64_MAX, "384307168202282325"},
      {INT64_MIN, "-384307168202282325"},
  };
  const CertificateTemplate t = Node1();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(NewConfig(t, c.hours, false, "", "", "").Days, c.want);
  }
}

TEST(NewConfigTest, Serial) {
  const struct {
    const char* name;
    const char* serial;  // nullptr: absent
    const char* want;
  } kCases[] = {
      {"absent", nullptr, "<nil>"},
      {"zero", "0", "0"},
      {"negative", "-5", "-5"},
      {"2^128 - 1", "340282366920938463463374607431768211455",
       "340282366920938463463374607431768211455"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertificateTemplate t = Node1();
    // A default-constructed BigNum stands for a missing serial, which prints as "<nil>" and must
    // stay distinct from a serial of 0. The largest case needs 128 bits, so the text cannot come
    // from a machine integer.
    t.SerialNumber = c.serial ? Serial(c.serial) : platform::BigNum();
    EXPECT_EQ(NewConfig(t, 24, false, "", "", "").Serial, c.want);
  }
}

// Whether the result is self-signed follows from the signer certificate path alone: a signer key
// without a certificate still counts as self-signed, and a certificate without a key does not. The
// three paths are passed on unchanged.
TEST(NewConfigTest, PathsAndSelfSigned) {
  const struct {
    const char* name;
    const char* signer_key;
    const char* signer_cert;
    bool want_self_signed;
  } kCases[] = {
      {"no signer", "", "", true},
      {"signer key without certificate", "/ca/ca.key", "", true},
      {"signer key and certificate", "/ca/ca.key", "/ca/ca.pem", false},
      {"certificate without key", "", "/ca/ca.pem", false},
  };
  const CertificateTemplate t = Node1();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Config got = NewConfig(t, 24, false, "/k/leaf.key", c.signer_key, c.signer_cert);
    EXPECT_EQ(got.KeyFile, "/k/leaf.key");
    EXPECT_EQ(got.SignerKeyFile, c.signer_key);
    EXPECT_EQ(got.SignerCertFile, c.signer_cert);
    EXPECT_EQ(got.IsSelfSigned, c.want_self_signed);
  }
}

// The template as the certificate workflow fills it from a configuration,
// here with the client group applied.
TEST(NewConfigTest, FromGenerationConfig) {
  config::Config gc;
  gc.Expiry = 48;
  // Set on purpose together with the client group: the group lines are expected all the same, with
  // clientAuth and no serverAuth.
  gc.IsClient = true;
  gc.Subject.CommonName = "node1";
  gc.Subject.Country = "US";
  // The entries are sorted by what they parse as. "node1" becomes a DNS name, and the two
  // addresses share one counter, with the IPv4-mapped one written as 10.0.0.6.
  gc.SubjectAltNames = {"node1", "::ffff:10.0.0.6", "fe80::1"};
  gc.Auth.Group = "client";
  gc.Auth.DatasetID = "ds-7";
  // The lambda limits the log capture to this one call; it is gone before the checks below run.
  auto t = [&] {
    testing::LogCapture quiet;
    return NewCertificateTemplate(gc, std::chrono::system_clock::now());
  }();
  // Must be fatal, because the lines below dereference `t`.
  ASSERT_TRUE(t.has_value()) << t.error().Text();

  const Config c = NewConfig(*t, gc.Expiry, gc.IsClient, "k.pem", "", "");
  EXPECT_EQ(c.OpenSSLCnf, Cnf("req_ext",
                              "CN = node1\n"
                              "C = US\n"
                              "serialNumber = ds-7\n",
                              kGroupLines,
                              "DNS.0 = node1\n"
                              "IP.0 = 10.0.0.6\n"
                              "IP.1 = fe80::1\n"));
  EXPECT_EQ(c.Days, "2");
  // The serial is the template's random 128-bit number, in decimal.
  char* dec = BN_bn2dec(t->SerialNumber.get());
  // Fatal as well, since the next line compares against `dec` as a C string.
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(c.Serial, dec);
  // BN_bn2dec allocates the text, so it is released with OpenSSL's own function, after the
  // comparison has used it. The check before it is non-fatal and so cannot skip this line.
  OPENSSL_free(dec);
}

// Each input passes through IP to bytes and back, so the spelling of the input is lost and only
// the formatter's rules show: lower case, no leading zeros in a group, and "::" for the longest
// run of at least two zero groups. For "2001:db8:0:1:0:0:0:1" the lone zero stays and the run of
// three collapses, giving 2001:db8:0:1::1.
TEST(MarshalSubjAltNamesTest, IPAddressText) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:192.168.1.200", "192.168.1.200"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::ABCD:12", "2001:db8::abcd:12"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // a tie: the first run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:1::", "0:0:1::"},
      {"::1.2.3.4", "::102:304"},  // IPv4-compatible is not IPv4-mapped
      {"::fffe:1.2.3.4", "::fffe:102:304"},
      {"fe80::0102:0304:0506:0708", "fe80::102:304:506:708"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(marshalSubjAltNames("IP", std::vector<IPAddress>{IP(c.in)}),
              std::vector<std::string>{std::string("IP.0 = ") + c.want});
  }
}

TEST(MarshalSubjAltNamesTest, NumbersFromZeroAndKeepsEmptyNames) {
  // An empty name keeps its place and its number, so the entry after it is DNS.2, and duplicates
  // are not merged. This differs from subject attributes, where an empty value writes no line.
  EXPECT_EQ(marshalSubjAltNames("DNS", std::vector<std::string>{"a", "", "a"}),
            (std::vector<std::string>{"DNS.0 = a", "DNS.1 = ", "DNS.2 = a"}));
  EXPECT_EQ(marshalSubjAltNames("URI", std::vector<std::string>{}), std::vector<std::string>{});
  EXPECT_EQ(marshalSubjAltNames("IP", std::vector<IPAddress>{}), std::vector<std::string>{});
}

TEST(MarshalSubjNameTest, Forms) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(marshalSubjName("CN", std::string_view("node1")), Lines{"CN = node1"});
  EXPECT_EQ(marshalSubjName("CN", std::string_view("")), Lines{});
  EXPECT_EQ(marshalSubjName("C", Lines{"US"}), Lines{"C = US"});
  EXPECT_EQ(marshalSubjName("C", Lines{"US", "DE"}), Lines{"C = US"});
  // An empty first element ends the matter; "DE" is not used in its place.
  EXPECT_EQ(marshalSubjName("C", Lines{"", "DE"}), Lines{});
  EXPECT_EQ(marshalSubjName("C", Lines{}), Lines{});
}

// What the configuration reader would interpret is escaped; plain text,
// including UTF-8 and the punctuation the reader leaves alone, is not.
TEST(MarshalSubjNameTest, Escaping) {
  // Only spaces at the edges are quoted, as the reader trims them around a value; inner spaces
  // stay plain. "  both " therefore becomes '  'both' ', and a value of spaces alone is quoted
  // once. A backslash at the end is doubled because a single one would join the next line to the
  // value.
  const struct {
    const char* value;
    const char* want;
  } kCases[] = {
      {"node1.example.com", "node1.example.com"},
      {"Zürich", "Zürich"},
      {"a b", "a b"},
      {"!%&()*+,-./:;<=>?@[]^_{|}~", "!%&()*+,-./:;<=>?@[]^_{|}~"},
      {"R&D #1", "R&D \\#1"},
      {"a$b", "a\\$b"},
      {"${ENV::HOME}", "\\${ENV::HOME}"},
      {"x\"y", "x\\\"y"},
      {"it's", "it\\'s"},
      {"`cmd`", "\\`cmd\\`"},
      {"back\\slash", "back\\\\slash"},
      {"end\\", "end\\\\"},
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"\tpad\t", "\\tpad\\t"},
      {" lead", "' 'lead"},
      {"trail  ", "trail'  '"},
      {"  both ", "'  'both' '"},
      {"   ", "'   '"},
      {"x\n[ evil ]\nfoo = bar", "x\\n[ evil ]\\nfoo = bar"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(marshalSubjName("O", std::string_view(c.value)),
              std::vector<std::string>{std::string("O = ") + c.want});
    // The same table is run through both functions, so subject values and alternative names must
    // be escaped identically.
    EXPECT_EQ(marshalSubjAltNames("DNS", std::vector<std::string>{c.value}),
              std::vector<std::string>{std::string("DNS.0 = ") + c.want});
  }
}

TEST(GetClientAuthExtensionTest, Cases) {
  // The result is either one fixed line or an empty string; the extension's actual value is not
  // copied into it, so 00 ff still yields DER:00. In the last case the first group extension
  // starts with 0x01, and the search has to go on to the second.
  const struct {
    const char* name;
    std::vector<Extension> exts;
    const char* want;
  } kCases[] = {
      {"none", {}, ""},
      {"group, 0x00", {GroupExtension()}, "1.3.6.1.5.5.7.10.4 = DER:00"},
      {"group, critical", {GroupExtension({0x00}, true)}, "1.3.6.1.5.5.7.10.4 = DER:00"},
      {"group, longer value starting 0x00",
       {GroupExtension({0x00, 0xff})},
       "1.3.6.1.5.5.7.10.4 = DER:00"},
      {"group, 0x05", {GroupExtension({0x05})}, ""},
      {"group, empty", {GroupExtension({})}, ""},
      {"prefix of the identifier", {Extension{"1.3.6.1.5.5.7.10", false, {0x00}}}, ""},
      {"second of two", {GroupExtension({0x01}), GroupExtension()}, "1.3.6.1.5.5.7.10.4 = DER:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getClientAuthExtension(c.exts), c.want);
  }
}

TEST(BuildOpensslCnfTest, OrderAndLayout) {
  EXPECT_EQ(buildOpensslCnf({}), "");
  // A section that is present but has no lines still gets its header, while a section missing from
  // the mapping writes nothing.
  EXPECT_EQ(buildOpensslCnf({{"alt_names", {}}}), "\n[ alt_names ]\n");
  // Fixed order whatever the mapping's own order; names outside it are never
  // written; v3_req has its place.
  SectionMap sections = {
      {"alt_names", {"DNS.0 = a"}}, {"v3_ca", {"x = 1"}},           {"v3_req", {"y = 2"}},
      {"req_ext", {"z = 3"}},       {"req_distinguished_name", {}}, {"req", {"p = 4", "q = 5"}},
      {"custom", {"w = 6"}},
  };
  EXPECT_EQ(buildOpensslCnf(sections),
            "\n[ req ]\np = 4\nq = 5\n"
            "\n[ req_distinguished_name ]\n"
            "\n[ req_ext ]\nz = 3\n"
            "\n[ v3_req ]\ny = 2\n"
            "\n[ v3_ca ]\nx = 1\n"
            "\n[ alt_names ]\nDNS.0 = a\n");
}

TEST(ConfigStringTest, DumpsEveryField) {
  CertificateTemplate t = Node1();
  t.DNSNames.clear();
  t.IPAddresses.clear();
  const Config c = NewConfig(t, 8760, true, "/k/leaf.key", "/ca/ca.key", "/ca/ca.pem");
  EXPECT_EQ(c.String(),
            "Extension: req_ext\n"
            "Serial: 12345\n"
            "KeyFile: /k/leaf.key\n"
            "SignerKeyFile: /ca/ca.key\n"
            "SignerCertFile: /ca/ca.pem\n"
            "Days: 365\n"
            "IsSelfSigned: false\n"
            "EmptySubject: false\n"
            "OpenSSLCnf:\n"
            "\n"
            "  [ req ]\n"
            "  distinguished_name = req_distinguished_name\n"
            "  prompt = no\n"
            "  req_extensions = req_ext\n"
            "\n"
            "  [ req_distinguished_name ]\n"
            "  CN = node1\n"
            "  C = US\n"
            "  O = Ops\n"
            "\n"
            "  [ req_ext ]\n"
            "  basicConstraints = critical, CA:FALSE\n"
            "  subjectKeyIdentifier = hash\n"
            "  keyUsage = critical, digitalSignature, keyEncipherment\n"
            "  extendedKeyUsage = serverAuth, clientAuth\n");
}

}  // namespace
}  // namespace orvane::engine::opensslutil
