// SPDX-License-Identifier: Apache-2.0
// Peers judge the certificates we issue: python cryptography (structure and
// string types), a small DER walk in the same script (byte-level encodings),
// `openssl verify` (chains) and `certtool` (a third parser).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run/cert_template.h"
#include "support/der.h"
#include "support/run_tool.h"
#include "support/tempdir.h"
#include "x509/builder.h"

namespace orvane::run {
using config::Config;
using x509::CreateCertificate;
using x509::SubjectName;

namespace {

using platform::PKey;
using platform::X509Ptr;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFileOrDie;

// Prints "name<TAB>field<TAB>value" lines for every *.der in the directory.
constexpr const char* kInspectPy = R"PY(
import os, sys
from cryptography import x509
from cryptography.x509.oid import ExtensionOID

def tlv(b, i):
    tag = b[i]; n = b[i + 1]; j = i + 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[j:j + k], "big"); j += k
    return tag, i, j, j + n  # tag, start, content start, end

def kids(b, t):
    out = []; i = t[2]
    while i < t[3]:
        c = tlv(b, i); out.append(c); i = c[3]
    return out

def emit(name, key, value):
    print(f"{name}\t{key}\t{value}")

d = sys.argv[1]
for fn in sorted(os.listdir(d)):
    if not fn.endswith(".der"):
        continue
    name = fn[:-4]
    raw = open(os.path.join(d, fn), "rb").read()
    try:
        c = x509.load_der_x509_certificate(raw)
        exts = list(c.extensions)
    except Exception as e:
        emit(name, "parse_error", repr(e)); continue
    emit(name, "version", c.version.name)
    emit(name, "serial", str(c.serial_number))
    emit(name, "sigalg", c.signature_algorithm_oid.dotted_string)
    emit(name, "subject", "|".join(
        "+".join(f"{a.oid.dotted_string}/{a._type.value}/{a.value}" for a in rdn)
        for rdn in c.subject.rdns))
    emit(name, "not_before", c.not_valid_before.isoformat())
    emit(name, "not_after", c.not_valid_after.isoformat())
    tbs = kids(raw, tlv(raw, 0))[0]
    f = kids(raw, tbs)
    emit(name, "issuer_der", raw[f[3][1]:f[3][3]].hex())
    emit(name, "subject_der", raw[f[5][1]:f[5][3]].hex())
    emit(name, "serial_der", raw[f[1][1]:f[1][3]].hex())
    nb, na = kids(raw, f[4])
    emit(name, "time_tags", f"{nb[0]:02x},{na[0]:02x}")
    raw_exts = []
    if len(f) > 7 and f[7][0] == 0xA3:
        for e in kids(raw, kids(raw, f[7])[0]):
            parts = kids(raw, e)
            raw_exts.append(raw[parts[-1][2]:parts[-1][3]])
    for e, value in zip(exts, raw_exts):
        emit(name, "ext", f"{e.oid.dotted_string}/{int(e.critical)}/{value.hex()}")
    for e, value in zip(exts, raw_exts):
        if e.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME:
            v = e.value
            emit(name, "san_dns", ",".join(v.get_values_for_type(x509.DNSName)))
            emit(name, "san_ip", ",".join(str(i) for i in v.get_values_for_type(x509.IPAddress)))
            seq = tlv(value, 0)
            emit(name, "san_raw", ",".join(f"{t[0]:02x}:{t[3]-t[2]}" for t in kids(value, seq)))
        elif e.oid == ExtensionOID.EXTENDED_KEY_USAGE:
            emit(name, "eku", ",".join(o.dotted_string for o in e.value))
        elif e.oid == ExtensionOID.BASIC_CONSTRAINTS:
            emit(name, "bc", f"{int(e.value.ca)}/{e.value.path_length}")
        elif e.oid == ExtensionOID.SUBJECT_KEY_IDENTIFIER:
            want = x509.SubjectKeyIdentifier.from_public_key(c.public_key()).digest
            emit(name, "ski", e.value.digest.hex())
            emit(name, "ski_is_key_sha1", int(e.value.digest == want))
        elif e.oid == ExtensionOID.AUTHORITY_KEY_IDENTIFIER:
            emit(name, "aki", e.value.key_identifier.hex())
)PY";

constexpr const char* kRsaSha256 = "1.2.840.113549.1.1.11";
constexpr const char* kEcdsaSha256 = "1.2.840.10045.4.3.2";
constexpr const char* kEcdsaSha384 = "1.2.840.10045.4.3.3";
constexpr const char* kEcdsaSha512 = "1.2.840.10045.4.3.4";
constexpr const char* kEd25519 = "1.3.101.112";
// Extended key usage purposes, in the dotted form that the script joins with commas under "eku".
constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr const char* kClientAuth = "1.3.6.1.5.5.7.3.2";
// Extension identifiers, in the order certificates carry them.
constexpr const char* kKU = "2.5.29.15";
constexpr const char* kEKU = "2.5.29.37";
constexpr const char* kBC = "2.5.29.19";
constexpr const char* kSKI = "2.5.29.14";
constexpr const char* kAKI = "2.5.29.35";
constexpr const char* kSAN = "2.5.29.17";
constexpr const char* kGroup = "1.3.6.1.5.5.7.10.4";

// The subject of a default test config: C=US, O=Ops, CN=node1. The unset
// ST, L and OU are left out: they used to be written empty, which strict
// parsers (certtool, python cryptography) refuse.
constexpr const char* kNode1Subject = "2.5.4.6/19/US|2.5.4.10/19/Ops|2.5.4.3/19/node1";

// What the script printed about one certificate. "ext" occurs once per extension, hence a
// multimap, which keeps equal keys in insertion order and so preserves the order of the extensions
// in the certificate.
struct Facts {
  std::multimap<std::string, std::string> fields;
  std::string Get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "<none>" : it->second;
  }
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> out;
    for (auto [it, end] = fields.equal_range(key); it != end; ++it) {
      out.push_back(it->second);
    }
    return out;
  }
  // "oid/critical" of each extension, in order.
  std::vector<std::string> ExtensionOrder() const {
    std::vector<std::string> out;
    for (const std::string& e : All("ext")) {
      out.push_back(e.substr(0, e.rfind('/')));
    }
    return out;
  }
  // The raw extnValue (hex) of the extension `oid`.
  std::string ExtValue(const std::string& oid) const {
    for (const std::string& e : All("ext")) {
      if (e.rfind(oid + "/", 0) == 0) {
        return e.substr(e.rfind('/') + 1);
      }
    }
    return "<none>";
  }
};

// Any kind other than "rsa" and "ed25519" is handed on as an EC curve name such as "P-256". The
// result is null if generation fails, so callers check it before use.
PKey Keygen(const std::string& kind) {
  if (kind == "rsa") {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int literal
    // here would be undefined behaviour.
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  }
  if (kind == "ed25519") {
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str()));
}

// The base that most cases start from and then change in a few fields. Expected subjects are built
// on kNode1Subject, so the two must change together.
Config Node1() {
  Config c;
  c.Expiry = 48;
  c.Subject.CommonName = "node1";
  c.Subject.Country = "US";
  c.Subject.Organization = "Ops";
  return c;
}

// All certificates are issued once for the suite, stored in one directory and read by a single run
// of the script. The tests then only look up the resulting facts by certificate name, so they do
// not depend on each other's order.
class CertInteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    facts_ = new std::map<std::string, Facts>();
    subject_key_ = Keygen("rsa");
    ASSERT_TRUE(subject_key_);

    auto leaf = [](const std::string& name, const Config& c) { IssueSelfSigned(name, c); };
    {
      Config c = Node1();
      // One entry per way a name can be classified. The empty one is dropped and the duplicate
      // node1 stays. The zoned address and the one with a leading zero become DNS names, and the
      // IPv4-mapped address shrinks to four bytes.
      c.SubjectAltNames = {"",          "10.1.2.3",        "::1",
                           "node1",     "fe80::1%eth0",    "node1",
                           "010.1.2.3", "::ffff:10.0.0.6", "2001:db8::ffff:1"};
      leaf("san", c);
    }
    // The lambda is called on the spot, so each case builds its Config next to its name. Here no
    // subject field is set at all.
    leaf("empty_subject", [] {
      Config c;
      c.Expiry = 1;
      c.SubjectAltNames = {"node1"};
      return c;
    }());
    leaf("subject_types", [] {
      Config c = Node1();
      c.Subject.Province = "Bavaria";
      // A hex escape runs on for as long as hex digits follow. It ends correctly here because "r"
      // is not one; a letter from a to f in that place would need a split literal.
      c.Subject.Locality = "Z\xc3\xbcrich";
      c.Subject.Organization = "A&B";
      c.Subject.OrganizationalUnit = "R*D";
      // The punctuation here all belongs to the PrintableString set, so this value has to keep
      // that type, unlike the ones above with an ampersand, an asterisk or an umlaut.
      c.Subject.CommonName = "node-1.example.com (a/b:c=d?e,f'g+h)";
      c.Auth = {"client", "ds 42"};
      return c;
    }());
    leaf("client_leaf", [] {
      Config c = Node1();
      c.SubjectAltNames = {"node1"};
      c.Auth = {"client", "ds-42"};
      return c;
    }());
    // The same group as client_leaf but with an empty second value. UsagesAndAuthGroup expects it
    // to come out like a plain server leaf.
    leaf("client_no_dataset", [] {
      Config c = Node1();
      c.Auth = {"client", ""};
      return c;
    }());
    leaf("other_group_no_dataset", [] {
      Config c = Node1();
      c.Auth = {"whatever", ""};
      return c;
    }());
    leaf("ca_client", [] {
      Config c = Node1();
      c.IsCA = true;
      c.SubjectAltNames = {"node1"};
      c.Auth = {"client", "ds-7"};
      return c;
    }());
    // IsClient on a CA is expected to change nothing: the case shares its expected values with
    // self_ca.
    leaf("ca_isclient", [] {
      Config c = Node1();
      c.IsCA = true;
      c.IsClient = true;
      return c;
    }());
    leaf("leaf_isclient", [] {
      Config c = Node1();
      c.IsClient = true;
      return c;
    }());
    leaf("self_leaf", Node1());
    leaf("self_ca", [] {
      Config c = Node1();
      c.IsCA = true;
      return c;
    }());
    // The same configuration and key issued twice, for the check that the serials differ.
    leaf("serial_a", Node1());
    leaf("serial_b", Node1());
    // Start dates on both sides of 1950 and 2050, where the encoding of times changes. Hours are
    // added to the start to get the end, so -24 yields a certificate that ends before it begins,
    // and 0 one whose two times are equal.
    const struct {
      const char* name;
      const char* start;
      int64_t hours;
    } kTimes[] = {
        {"expiry0", "Mar 7 09:30:00.75 2024", 0},       {"time_1950", "Jan 1 00:00:00 1950", 0},
        {"time_1949", "Dec 31 23:59:59 1949", 0},       {"time_2050", "Jan 1 00:00:00 2050", 24},
        {"time_cross_2049", "Dec 31 23:00:00 2049", 2}, {"time_far", "Feb 29 12:00:00 2400", -24},
    };
    for (const auto& t : kTimes) {
      Config c = Node1();
      c.StartDate = t.start;
      c.Expiry = t.hours;
      leaf(t.name, c);
    }
    {
      Config c = Node1();
      c.IsCA = true;
      auto tmpl = NewCertificateTemplate(c, std::chrono::system_clock::now());
      ASSERT_TRUE(tmpl.has_value());
      // The path length is set on the finished template, so this case exercises the encoding of
      // the value.
      tmpl->MaxPathLen = 2;
      Keep("pathlen", CreateCertificate(*tmpl, nullptr, subject_key_.get(), subject_key_.get()));
    }
    {
      // A template with no subject attribute at all: the alternative names
      // then carry the identity and their extension turns critical.
      auto tmpl = NewCertificateTemplate(Node1(), std::chrono::system_clock::now());
      ASSERT_TRUE(tmpl.has_value());
      tmpl->Subject = SubjectName{};
      tmpl->DNSNames = {"node1"};
      // The URI is 21 bytes long, which is the length expected with tag 86 in
      // SubjectAttributesAndStringTypes.
      tmpl->URIs = {"https://example.com/a"};
      Keep("bare_subject",
           CreateCertificate(*tmpl, nullptr, subject_key_.get(), subject_key_.get()));
    }

    // A chain per signing key kind: a self-signed CA and a leaf it signs.
    for (const char* kind : {"rsa", "P-224", "P-256", "P-384", "P-521", "ed25519"}) {
      // Only the CA key varies by kind. IssueBy gives every leaf the shared RSA subject key, so
      // the leaf's signature algorithm can be told apart from its own key type.
      PKey ca_key = Keygen(kind);
      ASSERT_TRUE(ca_key) << kind;
      Config ca_config = Node1();
      ca_config.IsCA = true;
      ca_config.Subject.CommonName = std::string("CA ") + kind;
      auto ca_tmpl = NewCertificateTemplate(ca_config, std::chrono::system_clock::now());
      ASSERT_TRUE(ca_tmpl.has_value());
      auto ca_der = CreateCertificate(*ca_tmpl, nullptr, ca_key.get(), ca_key.get());
      ASSERT_TRUE(ca_der.has_value()) << kind << ": " << ca_der.error().Text();
      Keep(std::string("chain_ca_") + kind, ca_der);
      // The issuer handed to the leaf is parsed back from the encoded CA, so issuer name and key
      // identifier come from the bytes that were written out.
      X509Ptr ca = testing::ParseCertDer(*ca_der);
      IssueBy(std::string("chain_leaf_") + kind, Node1(), ca.get(), ca_key.get());
    }

    // CAs made by the openssl program, with UTF8String attributes that our own
    // encoder would write differently: the issuer must be their bytes.
    for (const char* ski : {"hash", "none"}) {
      const std::string cnf = dir_->File(std::string("ossl_") + ski + ".cnf");
      WriteFileOrDie(cnf, std::string("[req]\ndistinguished_name=dn\nx509_extensions=v3\n"
                                      "prompt=no\nutf8=yes\n[dn]\nC=DE\nO=\xc3\x96l AG\n"
                                      "CN=Ops Root\n[v3]\nbasicConstraints=critical,CA:TRUE\n"
                                      "subjectKeyIdentifier=") +
                              ski + "\nauthorityKeyIdentifier=none\n");
      const std::string key = dir_->File(std::string("ossl_") + ski + "_key.pem");
      const std::string pem = dir_->File(std::string("ossl_") + ski + "_ca.pem");
      // With -nodes the private key is written unencrypted, so ReadPemKey can load it with neither
      // a callback nor a prompt.
      auto run = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                             "-keyout", key, "-out", pem, "-config", cnf, "-days", "2"});
      ASSERT_EQ(run.exit_status, 0) << run.err;
      X509Ptr ca = ReadPemCert(pem);
      PKey ca_key = ReadPemKey(key);
      ASSERT_TRUE(ca && ca_key);
      // Starting from a null pointer makes i2d_X509 allocate the buffer itself. The vector copies
      // the bytes, after which the buffer is released with OPENSSL_free.
      unsigned char* der = nullptr;
      const int len = i2d_X509(ca.get(), &der);
      ASSERT_GT(len, 0);
      Keep(std::string("ossl_ca_") + ski, std::vector<uint8_t>(der, der + len));
      OPENSSL_free(der);
      IssueBy(std::string("ossl_leaf_") + ski, Node1(), ca.get(), ca_key.get());
    }

    // This must stay after the last Keep call, because a certificate written later would have no
    // facts. The script reads only *.der, so the keys, configs and PEM files in the same directory
    // do not disturb it.
    auto run = testing::RunPython(kInspectPy, {dir_->path()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      // Checking b covers both tabs: if the first is missing, a + 1 wraps to 0 and the second
      // search fails as well. The value is the rest of the line after the second tab.
      ASSERT_NE(b, std::string::npos) << line;
      (*facts_)[line.substr(0, a)].fields.emplace(line.substr(a + 1, b - a - 1),
                                                  line.substr(b + 1));
    }
  }

  // The key is released here, while the test program is still running, instead of during static
  // destruction.
  static void TearDownTestSuite() {
    delete facts_;
    delete dir_;
    subject_key_.reset();
  }

  // Stores one certificate twice: DER for the script and certtool, PEM for openssl verify. A
  // failed ASSERT returns from this function only, so the suite setup carries on and the lost
  // certificate can show up later as missing facts.
  static void Keep(const std::string& name, const platform::Result<std::vector<uint8_t>>& der) {
    ASSERT_TRUE(der.has_value()) << name << ": " << der.error().Text();
    WriteFileOrDie(dir_->File(name + ".der"), std::string(der->begin(), der->end()));
    X509Ptr cert = testing::ParseCertDer(*der);
    ASSERT_TRUE(cert);
    platform::Bio bio(BIO_new_file(dir_->File(name + ".pem").c_str(), "w"));
    ASSERT_TRUE(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1);
  }

  static void IssueSelfSigned(const std::string& name, const Config& c) {
    auto tmpl = NewCertificateTemplate(c, std::chrono::system_clock::now());
    ASSERT_TRUE(tmpl.has_value()) << name << ": " << tmpl.error().Text();
    // A null issuer means self-signed, with the same key passed both as the subject's and as the
    // signer's.
    Keep(name, CreateCertificate(*tmpl, nullptr, subject_key_.get(), subject_key_.get()));
  }

  static void IssueBy(const std::string& name, const Config& c, X509* ca, EVP_PKEY* ca_key) {
    auto tmpl = NewCertificateTemplate(c, std::chrono::system_clock::now());
    ASSERT_TRUE(tmpl.has_value()) << name << ": " << tmpl.error().Text();
    // Here the keys differ: the certificate carries subject_key_ and is signed with ca_key.
    Keep(name, CreateCertificate(*tmpl, ca, subject_key_.get(), ca_key));
  }

  static X509Ptr ReadPemCert(const std::string& path) {
    platform::Bio bio(BIO_new_file(path.c_str(), "r"));
    // A file that cannot be opened or parsed gives a null pointer, which the caller has to check.
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  }
  static PKey ReadPemKey(const std::string& path) {
    platform::Bio bio(BIO_new_file(path.c_str(), "r"));
    return PKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  }

  static const Facts& F(const std::string& name) {
    auto it = facts_->find(name);
    if (it == facts_->end()) {
      ADD_FAILURE() << "no facts for " << name;
      static const Facts kEmpty;
      return kEmpty;
    }
    return it->second;
  }

  // Lists the certificates the script reported on, in sorted order, not the ones that were meant
  // to be issued.
  static std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& [name, facts] : *facts_) {
      out.push_back(name);
    }
    return out;
  }

  // Shared by the whole suite: null until SetUpTestSuite fills them and gone after
  // TearDownTestSuite.
  static TempDir* dir_;
  static std::map<std::string, Facts>* facts_;
  static PKey subject_key_;
};
TempDir* CertInteropTest::dir_ = nullptr;
std::map<std::string, Facts>* CertInteropTest::facts_ = nullptr;
PKey CertInteropTest::subject_key_;

using V = std::vector<std::string>;

TEST_F(CertInteropTest, EveryCertificateParsesEverywhere) {
  // Guards against a loop over nothing. The setup issues 37 certificates, so the floor leaves room
  // for removing a few cases.
  ASSERT_GE(Names().size(), 30u);
  for (const std::string& name : Names()) {
    SCOPED_TRACE(name);
    const Facts& f = F(name);
    EXPECT_EQ(f.Get("parse_error"), "<none>");
    EXPECT_EQ(f.Get("version"), "v3");
    // A second parser reads the same DER bytes, and its exit status is the verdict.
    auto run = RunProgram({"/usr/bin/certtool", "--certificate-info", "--inder", "--infile",
                           dir_->File(name + ".der")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
  }
}

TEST_F(CertInteropTest, SerialsAreRandom128BitPositiveIntegers) {
  for (const std::string& name : Names()) {
    // These serials were chosen by the openssl program, not by our encoder.
    if (name.rfind("ossl_ca_", 0) == 0) {
      continue;
    }
    SCOPED_TRACE(name);
    // Hex with two characters per byte: tag at 0, length at 2, value from 4. The six characters
    // required below are a tag, a length and one value byte.
    const std::string serial_der = F(name).Get("serial_der");
    ASSERT_GE(serial_der.size(), 6u);
    EXPECT_EQ(serial_der.substr(0, 2), "02");
    // At most 16 value bytes, or 17 with the 00 that keeps the number positive.
    const size_t len = std::stoul(serial_der.substr(2, 2), nullptr, 16);
    EXPECT_LE(len, 17u);
    // A 16-byte value whose top bit is set, for example one starting with 9f, is written as 02 11
    // 00 9f and so on. Without the 00 it would read as a negative number.
    if (len == 17) {
      EXPECT_EQ(serial_der.substr(4, 2), "00");
    }
  }
  EXPECT_NE(F("serial_a").Get("serial"), F("serial_b").Get("serial"));
}

TEST_F(CertInteropTest, AlternativeNames) {
  // Within each kind the names keep their configured order, and node1 appears twice because
  // duplicates are not removed.
  const Facts& f = F("san");
  EXPECT_EQ(f.Get("san_dns"), "node1,fe80::1%eth0,node1,010.1.2.3");
  EXPECT_EQ(f.Get("san_ip"), "10.1.2.3,::1,10.0.0.6,2001:db8::ffff:1");
  // DNS names (tag 82) first, then IP addresses (87): IPv4 and IPv4-mapped in 4 bytes.
  EXPECT_EQ(f.Get("san_raw"), "82:5,82:12,82:5,82:9,87:4,87:16,87:4,87:16");
  EXPECT_EQ(f.ExtensionOrder(), (V{kKU + std::string("/1"), kEKU + std::string("/0"),
                                   kBC + std::string("/1"), kSAN + std::string("/0")}));
}

TEST_F(CertInteropTest, SubjectAttributesAndStringTypes) {
  EXPECT_EQ(F("self_leaf").Get("subject"), kNode1Subject);
  // An empty configured subject is the empty name (it used to be five empty
  // attributes); the alternative names then carry the identity, critical.
  EXPECT_EQ(F("empty_subject").Get("subject"), "");
  // A SEQUENCE of 7 bytes holding one DNS name: tag 82, length 5, then "node1".
  EXPECT_EQ(F("empty_subject").ExtValue(kSAN),
            "30078205"
            "6e6f646531");
  EXPECT_EQ(F("empty_subject").ExtensionOrder(),
            (V{"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1", "2.5.29.17/1"}));
  // Each attribute is identifier/string tag/value, where 19 is PrintableString and 12 is
  // UTF8String. The type is chosen per value: "A&B" and "R*D" need UTF8String although they are
  // plain ASCII. The second Auth value ends up as the serialNumber attribute, 2.5.4.5.
  EXPECT_EQ(F("subject_types").Get("subject"),
            "2.5.4.6/19/US|2.5.4.8/19/Bavaria|2.5.4.7/12/Z\xc3\xbcrich|2.5.4.10/12/A&B|"
            "2.5.4.11/12/R*D|2.5.4.3/19/node-1.example.com (a/b:c=d?e,f'g+h)|2.5.4.5/19/ds 42");
  EXPECT_EQ(F("client_leaf").Get("subject"), std::string(kNode1Subject) + "|2.5.4.5/19/ds-42");
  EXPECT_EQ(F("bare_subject").Get("subject"), "");
  EXPECT_EQ(F("bare_subject").Get("san_raw"), "82:5,86:21");
  EXPECT_EQ(F("bare_subject").ExtensionOrder(),
            (V{"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1", "2.5.29.17/1"}));
}

TEST_F(CertInteropTest, UsagesAndAuthGroup) {
  // Key usage is a BIT STRING whose first content byte counts the unused bits. In 03 02 05 a0 five
  // bits are unused and a0 is 10100000, which sets bits 0 and 2.
  const std::string ku_sig_enc = "030205a0";  // digitalSignature, keyEncipherment
  const std::string ku_sig = "03020780";      // digitalSignature only
  // A CA says that it signs certificates and lists (it used to carry no
  // keyUsage, or digitalSignature alone with the client group): strict
  // validators refuse a CA without keyCertSign.
  const std::string ku_ca = "03020106";      // keyCertSign, cRLSign
  // 86 is 10000110, the two CA bits of 06 plus digitalSignature as bit 0, with one unused bit at
  // the end.
  const std::string ku_ca_sig = "03020186";  // digitalSignature, keyCertSign, cRLSign
  // Expected extension order with critical flags, key usage, purposes and "ca/path length" for
  // each certificate. The client group counts only together with a second Auth value: then
  // clientAuth replaces serverAuth and the group extension appears. IsClient on a leaf adds
  // clientAuth next to serverAuth instead.
  const struct {
    const char* name;
    V order;
    std::string key_usage;
    std::string eku;
    std::string bc;
  } kCases[] = {
      {"self_leaf",
       {"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1"},
       ku_sig_enc,
       kServerAuth,
       "0/None"},
      {"leaf_isclient",
       {"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1"},
       ku_sig_enc,
       std::string(kServerAuth) + "," + kClientAuth,
       "0/None"},
      {"client_no_dataset",
       {"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1"},
       ku_sig_enc,
       kServerAuth,
       "0/None"},
      {"other_group_no_dataset",
       {"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1"},
       ku_sig_enc,
       kServerAuth,
       "0/None"},
      {"client_leaf",
       {"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1", "2.5.29.17/0", "1.3.6.1.5.5.7.10.4/0"},
       ku_sig,
       kClientAuth,
       "0/None"},
      {"ca_client",
       {"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1", "2.5.29.14/0", "2.5.29.17/0",
        "1.3.6.1.5.5.7.10.4/0"},
       ku_ca_sig,
       kClientAuth,
       "1/None"},
      {"ca_isclient", {"2.5.29.15/1", "2.5.29.19/1", "2.5.29.14/0"}, ku_ca, "<none>", "1/None"},
      {"self_ca", {"2.5.29.15/1", "2.5.29.19/1", "2.5.29.14/0"}, ku_ca, "<none>", "1/None"},
      {"pathlen", {"2.5.29.15/1", "2.5.29.19/1", "2.5.29.14/0"}, ku_ca, "<none>", "1/2"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const Facts& f = F(k.name);
    EXPECT_EQ(f.ExtensionOrder(), k.order);
    EXPECT_EQ(f.ExtValue(kKU), k.key_usage);
    EXPECT_EQ(f.Get("eku"), k.eku);
    EXPECT_EQ(f.Get("bc"), k.bc);
    // basicConstraints: an empty SEQUENCE on leaves, cA TRUE on CAs.
    const std::string bc_der = k.bc == "1/2"    ? "30060101ff020102"
                               : k.bc[0] == '1' ? "30030101ff"
                                                : "3000";
    // For pathlen, 30 06 holds 01 01 ff (cA TRUE) and 02 01 02 (path length 2). A false cA is the
    // default, which DER leaves out, so a leaf has an empty 30 00.
    EXPECT_EQ(f.ExtValue(kBC), bc_der);
    if (f.ExtValue(kGroup) != "<none>") {
      EXPECT_EQ(f.ExtValue(kGroup), "00");
    }
  }
  // The check in the loop is skipped when the extension is absent, so these two lines are what
  // requires it to be present.
  EXPECT_EQ(F("client_leaf").ExtValue(kGroup), "00");
  EXPECT_EQ(F("ca_client").ExtValue(kGroup), "00");
}

// Each time picks its own encoding: UTCTime for 1950 through 2049 and GeneralizedTime outside. In
// time_cross_2049 two hours from 23:00 on the last day of 2049 reach 2050, giving "17,18". For
// expiry0 the .75 of a second is dropped.
TEST_F(CertInteropTest, Validity) {
  const struct {
    const char* name;
    const char* not_before;
    const char* not_after;
    const char* tags;  // 17 UTCTime, 18 GeneralizedTime
  } kCases[] = {
      {"expiry0", "2024-03-07T09:30:00", "2024-03-07T09:30:00", "17,17"},
      {"time_1950", "1950-01-01T00:00:00", "1950-01-01T00:00:00", "17,17"},
      {"time_1949", "1949-12-31T23:59:59", "1949-12-31T23:59:59", "18,18"},
      {"time_2050", "2050-01-01T00:00:00", "2050-01-02T00:00:00", "18,18"},
      {"time_cross_2049", "2049-12-31T23:00:00", "2050-01-01T01:00:00", "17,18"},
      {"time_far", "2400-02-29T12:00:00", "2400-02-28T12:00:00", "18,18"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const Facts& f = F(k.name);
    EXPECT_EQ(f.Get("not_before"), k.not_before);
    EXPECT_EQ(f.Get("not_after"), k.not_after);
    EXPECT_EQ(f.Get("time_tags"), k.tags);
  }
}

TEST_F(CertInteropTest, KeyIdentifiers) {
  // A self-signed leaf carries neither identifier, while a self-signed CA carries its own but no
  // authority identifier.
  EXPECT_EQ(F("self_leaf").Get("ski"), "<none>");
  EXPECT_EQ(F("self_leaf").Get("aki"), "<none>");
  EXPECT_EQ(F("self_ca").Get("ski_is_key_sha1"), "1");
  EXPECT_EQ(F("self_ca").Get("aki"), "<none>");
  EXPECT_EQ(F("ca_client").Get("ski_is_key_sha1"), "1");
  EXPECT_EQ(F("ossl_leaf_hash").Get("aki"), F("ossl_ca_hash").Get("ski"));
  // Needed for the comparison above to mean something, as two missing identifiers would also be
  // equal.
  EXPECT_NE(F("ossl_ca_hash").Get("ski"), "<none>");
  EXPECT_EQ(F("ossl_ca_none").Get("ski"), "<none>");
  // When the CA has no identifier the leaf leaves its own field out; none is computed from the CA
  // key.
  EXPECT_EQ(F("ossl_leaf_none").Get("aki"), "<none>");
  EXPECT_EQ(F("ossl_leaf_none").ExtensionOrder(), (V{"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1"}));
}

TEST_F(CertInteropTest, IssuerIsTheCASubjectByteForByte) {
  for (const char* ski : {"hash", "none"}) {
    SCOPED_TRACE(ski);
    const Facts& ca = F(std::string("ossl_ca_") + ski);
    const Facts& leaf = F(std::string("ossl_leaf_") + ski);
    // The openssl-made CA names itself with UTF8Strings (0c) our encoder would
    // have written as PrintableStrings.
    EXPECT_NE(ca.Get("subject_der")
                  .find("0c08"
                        "4f707320526f6f74"),
              std::string::npos);
    // openssl verify alone would not prove this, because OpenSSL compares names in a canonical
    // form where the same text as UTF8String or PrintableString is equal. Only the raw bytes show
    // a re-encoded issuer.
    EXPECT_EQ(leaf.Get("issuer_der"), ca.Get("subject_der"));
    EXPECT_EQ(leaf.Get("subject"), kNode1Subject);
    auto run = RunProgram({"/usr/bin/openssl", "verify", "-CAfile",
                           dir_->File(std::string("ossl_ca_") + ski + ".pem"),
                           dir_->File(std::string("ossl_leaf_") + ski + ".pem")});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  EXPECT_EQ(F("self_leaf").Get("issuer_der"), F("self_leaf").Get("subject_der"));
}

TEST_F(CertInteropTest, EverySigningKeyKindVerifies) {
  // The digest follows the signing key: SHA-256 for RSA, P-224 and P-256, SHA-384 for P-384 and
  // SHA-512 for P-521. Ed25519 has no separate digest to choose.
  const struct {
    const char* kind;
    const char* sigalg;
  } kCases[] = {
      {"rsa", kRsaSha256},     {"P-224", kEcdsaSha256}, {"P-256", kEcdsaSha256},
      {"P-384", kEcdsaSha384}, {"P-521", kEcdsaSha512}, {"ed25519", kEd25519},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.kind);
    const Facts& ca = F(std::string("chain_ca_") + k.kind);
    const Facts& leaf = F(std::string("chain_leaf_") + k.kind);
    EXPECT_EQ(ca.Get("sigalg"), k.sigalg);
    // The leaf holds an RSA key in each case, so a match here shows that the algorithm comes from
    // the CA's key.
    EXPECT_EQ(leaf.Get("sigalg"), k.sigalg);
    EXPECT_EQ(leaf.Get("issuer_der"), ca.Get("subject_der"));
    EXPECT_EQ(leaf.Get("aki"), ca.Get("ski"));
    EXPECT_EQ(leaf.Get("ski"), "<none>");
    EXPECT_EQ(leaf.ExtensionOrder(),
              (V{"2.5.29.15/1", "2.5.29.37/0", "2.5.29.19/1", "2.5.29.35/0"}));
    // Checks the leaf's signature against the CA that was kept under the same kind.
    auto run = RunProgram({"/usr/bin/openssl", "verify", "-CAfile",
                           dir_->File(std::string("chain_ca_") + k.kind + ".pem"),
                           dir_->File(std::string("chain_leaf_") + k.kind + ".pem")});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  }
  EXPECT_EQ(F("self_leaf").Get("sigalg"), kRsaSha256);
}

}  // namespace
}  // namespace orvane::run
