// SPDX-License-Identifier: Apache-2.0
// The real `openssl` program reads the configuration text we generate: the
// subject and alternative names it puts into requests and certificates must
// be exactly the values we configured, whatever characters they hold, and no
// value may add entries or sections. python cryptography reads the results.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/opensslutil/config.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane::engine::opensslutil {

using x509::CertificateTemplate;
using x509::IPAddress;
using x509::KeyUsageCertSign;
using x509::KeyUsageCRLSign;
using x509::KeyUsageDigitalSignature;
using x509::KeyUsageKeyEncipherment;
using x509::kGroupAttributeOid;

namespace {

using testing::RunProgram;
using testing::TempDir;
using testing::WriteFileOrDie;

// Prints "name<TAB>kind<TAB>value" for every *.csr / *.der in the directory;
// texts as hex of their UTF-8 bytes so any character survives the trip.
constexpr const char* kInspectPy = R"PY(
import os, sys
from cryptography import x509
from cryptography.x509.oid import ExtensionOID
d = sys.argv[1]
for fn in sorted(os.listdir(d)):
    name, ext = os.path.splitext(fn)
    raw = open(os.path.join(d, fn), "rb").read()
    if ext == ".csr":
        obj = x509.load_pem_x509_csr(raw)
    elif ext == ".der":
        obj = x509.load_der_x509_certificate(raw)
        print(f"{name}\tserial\t{obj.serial_number}")
        print(f"{name}\tissuer\t{obj.issuer.rfc4514_string()}")
    else:
        continue
    for a in obj.subject:
        print(f"{name}\tsubject\t{a.oid.dotted_string}={a.value.encode().hex()}")
    for e in obj.extensions:
        print(f"{name}\text\t{e.oid.dotted_string}/{e.critical}")
        if e.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME:
            for g in e.value:
                v = g.value
                v = str(v) if isinstance(g, x509.IPAddress) else v.encode().hex()
                print(f"{name}\tsan\t{type(g).__name__}={v}")
)PY";

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string SubjectLine(const char* oid, const std::string& value) {
  return std::string("subject\t") + oid + "=" + Hex(value);
}
std::string DnsLine(const std::string& name) { return "san\tDNSName=" + Hex(name); }

constexpr const char* kCN = "2.5.4.3";
constexpr const char* kC = "2.5.4.6";
constexpr const char* kO = "2.5.4.10";
constexpr const char* kOU = "2.5.4.11";

IPAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip{};
  ip[10] = ip[11] = 0xff;
  ip[12] = a;
  ip[13] = b;
  ip[14] = c;
  ip[15] = d;
  return ip;
}

class OpensslCnfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    auto run = RunProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                           "rsa_keygen_bits:1024", "-out", Key()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    run = RunProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                      "rsa_keygen_bits:1024", "-out", CAKey()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }
  static void TearDownTestSuite() { keys_.reset(); }
  static std::string Key() { return keys_->File("k.pem"); }
  static std::string CAKey() { return keys_->File("ca.key"); }

  // Writes the configuration text and runs `openssl req -new` on it.
  void Request(const std::string& name, const Config& config) {
    const std::string cnf = work_.File(name + ".cnf");
    WriteFileOrDie(cnf, config.OpenSSLCnf);
    auto run = RunProgram({"/usr/bin/openssl", "req", "-new", "-key", config.KeyFile, "-config",
                           cnf, "-utf8", "-out", out_.File(name + ".csr")});
    ASSERT_EQ(run.exit_status, 0) << name << ": " << run.err << "\n" << config.OpenSSLCnf;
  }

  // name -> lines "kind<TAB>value", in the order the inspector printed them.
  std::map<std::string, std::vector<std::string>> Inspect() {
    auto run = testing::RunPython(kInspectPy, {out_.path()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      out[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
    return out;
  }

  static CertificateTemplate Leaf() {
    CertificateTemplate t;
    t.Subject.Country = {"US"};
    t.Subject.Province = {""};
    t.Subject.Locality = {""};
    t.Subject.Organization = {"Ops"};
    t.Subject.OrganizationalUnit = {""};
    t.KeyUsage = KeyUsageDigitalSignature | KeyUsageKeyEncipherment;  // an RSA leaf's
    return t;
  }

  static inline std::unique_ptr<TempDir> keys_;
  TempDir work_;  // configuration files
  TempDir out_;   // only what the inspector reads
};

TEST_F(OpensslCnfTest, ValuesReachTheRequestAsConfigured) {
  const struct {
    const char* name;
    std::string value;
    bool as_dns;  // also as a DNS name (those are plain ASCII)
  } kCases[] = {
      {"plain", "node1.example.com", true},
      {"hash", "R&D #1", true},
      {"dollar", "a$b", true},
      {"variable", "${ENV::HOME}x", true},
      {"double_quote", "x\"y", true},
      {"single_quote", "it's", true},
      {"backtick", "`id`", true},
      {"backslash", "back\\slash", true},
      {"backslash_last", "end\\", true},
      {"lead", " lead", true},
      {"trail", "trail ", true},
      {"blanks_only", "  ", true},
      {"tab_cr", "a\tb\rc\t", false},
      {"punctuation", "!%&()*+,-./:;<=>?@[]^_{|}~", true},
      {"utf8", "Zürich Straße 東京", false},
      {"line_break_section", "x\n[ evil ]\nfoo = bar", false},
      {"line_break_entry", "x\nO = injected", false},
      {"continuation", "x\\", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CertificateTemplate t = Leaf();
    t.Subject.CommonName = c.value;
    t.Subject.OrganizationalUnit = {c.value};
    t.DNSNames = {"first.example"};
    if (c.as_dns) {
      t.DNSNames.push_back(c.value);
    }
    Request(c.name, NewConfig(t, 24, false, Key(), "", ""));
  }
  auto got = Inspect();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = {
        SubjectLine(kCN, c.value), SubjectLine(kC, "US"),  SubjectLine(kO, "Ops"),
        SubjectLine(kOU, c.value), "ext\t2.5.29.19/True",  "ext\t2.5.29.14/False",
        "ext\t2.5.29.15/True",     "ext\t2.5.29.37/False", "ext\t2.5.29.17/False",
        DnsLine("first.example"),
    };
    if (c.as_dns) {
      want.push_back(DnsLine(c.value));
    }
    EXPECT_EQ(got[c.name], want);
  }
}

// A value that tries to open the alternative-names section again and add a
// name there stays one subject value, and the names stay the configured ones.
TEST_F(OpensslCnfTest, NoValueAddsSectionsOrEntries) {
  CertificateTemplate t = Leaf();
  t.Subject.CommonName = "node1\n[ alt_names ]\nDNS.7 = injected.example";
  t.Subject.Organization = {"Ops\nsubjectAltName = DNS:other.example"};
  t.DNSNames = {"node1", "x\n[ req_ext ]\nbasicConstraints = critical, CA:TRUE"};
  Request("inject", NewConfig(t, 24, false, Key(), "", ""));
  auto got = Inspect();
  EXPECT_EQ(got["inject"], (std::vector<std::string>{
                               SubjectLine(kCN, t.Subject.CommonName),
                               SubjectLine(kC, "US"),
                               SubjectLine(kO, t.Subject.Organization[0]),
                               "ext\t2.5.29.19/True",
                               "ext\t2.5.29.14/False",
                               "ext\t2.5.29.15/True",
                               "ext\t2.5.29.37/False",
                               "ext\t2.5.29.17/False",
                               DnsLine("node1"),
                               DnsLine(t.DNSNames[1]),
                           }));
}

// The text drives the certificate runs too: a self-signed CA from the v3_ca
// section, and a leaf request signed by it with the same text as -extfile.
TEST_F(OpensslCnfTest, CertificateRunsUseTheText) {
  CertificateTemplate ca = Leaf();
  ca.IsCA = true;
  ca.KeyUsage = KeyUsageCertSign | KeyUsageCRLSign;
  ca.Subject.CommonName = "Ops CA #1";
  BIGNUM* serial = nullptr;
  ASSERT_NE(BN_dec2bn(&serial, "202775282878899636832276914919196610191"), 0);
  ca.SerialNumber.reset(serial);
  const Config ca_job = NewConfig(ca, 48, false, CAKey(), "", "");
  ASSERT_EQ(ca_job.Extension, "v3_ca");
  const std::string ca_cnf = work_.File("ca.cnf");
  WriteFileOrDie(ca_cnf, ca_job.OpenSSLCnf);
  const std::string ca_pem = work_.File("ca.pem");
  auto run = RunProgram({"/usr/bin/openssl", "req", "-x509", "-new", "-key", ca_job.KeyFile,
                         "-config", ca_cnf, "-extensions", ca_job.Extension, "-days", ca_job.Days,
                         "-set_serial", ca_job.Serial, "-utf8", "-out", ca_pem});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  run = RunProgram(
      {"/usr/bin/openssl", "x509", "-in", ca_pem, "-outform", "DER", "-out", out_.File("ca.der")});
  ASSERT_EQ(run.exit_status, 0) << run.err;

  CertificateTemplate leaf = Leaf();
  leaf.Subject.CommonName = "node1";
  leaf.Subject.Organization = {"a$b 'c'"};
  leaf.DNSNames = {"node1", "odd#name"};
  leaf.IPAddresses = {IPv4(10, 0, 0, 5)};
  leaf.URIs = {"https://example.com/p?q=1#frag"};
  leaf.ExtraExtensions = {Extension{std::string(kGroupAttributeOid), false, {0x00}}};
  BIGNUM* leaf_serial = nullptr;
  ASSERT_NE(BN_dec2bn(&leaf_serial, "12345"), 0);
  leaf.SerialNumber.reset(leaf_serial);
  const Config job = NewConfig(leaf, 24, false, Key(), CAKey(), ca_pem);
  EXPECT_FALSE(job.IsSelfSigned);
  const std::string cnf = work_.File("leaf.cnf");
  WriteFileOrDie(cnf, job.OpenSSLCnf);
  const std::string csr = work_.File("leaf.csr");
  run = RunProgram({"/usr/bin/openssl", "req", "-new", "-key", job.KeyFile, "-config", cnf, "-utf8",
                    "-out", csr});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  run = RunProgram({"/usr/bin/openssl",
                    "x509",
                    "-req",
                    "-in",
                    csr,
                    "-set_serial",
                    job.Serial,
                    "-CA",
                    job.SignerCertFile,
                    "-CAkey",
                    job.SignerKeyFile,
                    "-extfile",
                    cnf,
                    "-extensions",
                    job.Extension,
                    "-days",
                    job.Days,
                    "-outform",
                    "DER",
                    "-out",
                    out_.File("leaf.der")});
  ASSERT_EQ(run.exit_status, 0) << run.err;

  auto got = Inspect();
  EXPECT_EQ(got["ca"], (std::vector<std::string>{
                           "serial\t202775282878899636832276914919196610191",
                           "issuer\tO=Ops,C=US,CN=Ops CA #1",
                           SubjectLine(kCN, "Ops CA #1"),
                           SubjectLine(kC, "US"),
                           SubjectLine(kO, "Ops"),
                           "ext\t2.5.29.19/True",
                           "ext\t2.5.29.14/False",
                           // The CA says what its key is for; it used to carry no keyUsage.
                           "ext\t2.5.29.15/True",
                       }));
  EXPECT_EQ(got["leaf"],
            (std::vector<std::string>{
                "serial\t12345",
                "issuer\tO=Ops,C=US,CN=Ops CA #1",
                SubjectLine(kCN, "node1"),
                SubjectLine(kC, "US"),
                SubjectLine(kO, "a$b 'c'"),
                "ext\t2.5.29.19/True",
                "ext\t2.5.29.15/True",
                "ext\t2.5.29.37/False",
                "ext\t1.3.6.1.5.5.7.10.4/False",
                "ext\t2.5.29.17/False",
                DnsLine("node1"),
                DnsLine("odd#name"),
                "san\tIPAddress=10.0.0.5",
                "san\tUniformResourceIdentifier=" + Hex("https://example.com/p?q=1#frag"),
                "ext\t2.5.29.14/False",
                "ext\t2.5.29.35/False",
            }));
}

}  // namespace
}  // namespace orvane::engine::opensslutil
