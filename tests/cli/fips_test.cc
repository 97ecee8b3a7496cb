// SPDX-License-Identifier: Apache-2.0
// Black-box runs of the tool in FIPS mode against the real openssl program,
// behind a wrapper that records every argument vector: the exact runs of each
// flow, what they produce (judged by openssl and python cryptography), the
// log lines, that no secret reaches a command line, that failing runs name
// their step and leave every file as it was, and that nothing can prompt.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "auth/pemutil/decode.h"
#include "engine/opensslutil/fake_openssl.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FakeOpenssl;
using testing::FileId;
using testing::FileIdOf;
using testing::FileMode;
using testing::ListDir;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::ScopedPath;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;
using Argv = std::vector<std::string>;

constexpr char kFipsLine[] = "I FIPS mode is enabled. OpenSSL will be used for crypto operations.";
// This machine's openssl program has no FIPS provider (Debian's default).
// The warning when the providers cannot be listed.
std::string CannotTell(const std::string& why) {
  return "W FIPS mode cannot tell whether the openssl program has a FIPS provider active: "
         "openssl list -providers: " +
         why;
}
constexpr char kNoProvider[] =
    "W the openssl program has no FIPS provider active (openssl list -providers): it runs on "
    "its default provider; activate the FIPS provider in its OpenSSL configuration";
// The quick 1024-bit keys these runs make are called weak.
constexpr char kWeak1024[] =
    "W keysize 1024: a 1024-bit RSA key is weak; use at least 2048 (keysize: 2048)";

// The warning for a leaf that outlives the short-lived test CA at `ca`.
std::string Outlives(const std::string& ca) {
  auto cert = auth::LoadCertPem(auth::FilePath{ca});
  EXPECT_TRUE(cert.has_value()) << ca;
  std::tm tm{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert->get()), &tm) != 1) {
    return "";
  }
  char date[96];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return "W the new certificate outlives its signer: " + ca + " expires on " + date;
}
constexpr char kFatal[] = "F Error generating certificate/key: ";
constexpr char kNotFound[] = "exec \"openssl\": No such file or directory";

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

const Argv kPkcs8Head = {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256"};

Argv Concat(Argv a, const Argv& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The runs of the passphrase derivation: two digests (PBKDF2 itself runs in
// the tool, so its password never reaches a command line).
std::vector<Argv> PassphraseRuns() {
  const Argv dgst = {"dgst", "-binary", "-sha256"};
  return {dgst, dgst};
}
const Argv kGenpkey = {"genpkey",  "-algorithm",          "RSA", "-outform", "PEM",
                       "-pkeyopt", "rsa_keygen_bits:1024"};
// Saving under a passphrase: the plain key on standard input, the password on
// descriptor 3, the encrypted key back on standard output.
const Argv kPkcs8Save =
    Concat(kPkcs8Head, {"-inform", "PEM", "-outform", "PEM", "-passout", "fd:3"});
Argv Pkcs8Load(const std::string& path) {
  return Concat(kPkcs8Head,
                {"-in", path, "-inform", "PEM", "-outform", "PEM", "-passin", "stdin", "-nocrypt"});
}

// Prints what a peer sees in a certificate and its key, one item a line.
constexpr char kInspectPy[] = R"PY(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization as s
cert = x509.load_pem_x509_certificate(open(sys.argv[1], "rb").read())
name = lambda n: ", ".join(f"{a.oid._name}={a.value}" for a in n)
print("subject:", name(cert.subject))
print("issuer:", name(cert.issuer))
print("days:", (cert.not_valid_after - cert.not_valid_before).total_seconds() / 86400)
for e in cert.extensions:
    v = e.value
    if isinstance(v, x509.BasicConstraints):
        d = f"ca={v.ca}"
    elif isinstance(v, x509.KeyUsage):
        d = ",".join(k for k in ("digital_signature", "content_commitment", "key_encipherment",
                                 "data_encipherment", "key_agreement", "key_cert_sign", "crl_sign")
                     if getattr(v, k))
    elif isinstance(v, x509.ExtendedKeyUsage):
        d = ",".join(u._name for u in v)
    elif isinstance(v, x509.SubjectAlternativeName):
        d = ",".join(f"{type(g).__name__}:{g.value}" for g in v)
    else:
        d = "present"
    print(f"{e.oid._name} critical={e.critical}: {d}")
raw = open(sys.argv[2], "rb").read()
pw = open(sys.argv[3], "rb").read() if len(sys.argv) > 3 else None
key = s.load_pem_private_key(raw, password=pw)
same = key.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo) == \
    cert.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
print("key:", raw.splitlines()[0].decode(), key.key_size, "matches" if same else "DIFFERS")
)PY";

// A leaf's configuration text, as the tool renders it for the subject below.
constexpr char kLeafCnf[] =
    "\n[ req ]\ndistinguished_name = req_distinguished_name\nprompt = no\n"
    "req_extensions = req_ext\n\n[ req_distinguished_name ]\nCN = node1\nC = US\nO = Ops\n\n"
    "[ req_ext ]\nbasicConstraints = critical, CA:FALSE\nsubjectKeyIdentifier = hash\n"
    "keyUsage = critical, digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth, "
    "clientAuth\n"
    "subjectAltName = @alt_names\n\n[ alt_names ]\nDNS.0 = node1\nDNS.1 = node1.example\n"
    "IP.0 = 10.0.0.5\n";
constexpr char kCaCnf[] =
    "\n[ req ]\ndistinguished_name = req_distinguished_name\nprompt = no\n"
    "req_extensions = v3_ca\n\n[ req_distinguished_name ]\nCN = FIPS CA\nO = Ops\n\n"
    "[ v3_ca ]\nbasicConstraints = critical, CA:TRUE\nsubjectKeyIdentifier = hash\n"
    // A CA says that it signs certificates and lists; strict validators
    // refuse one without keyUsage, which the CA used to lack.
    "keyUsage = critical, keyCertSign, cRLSign\n";

// What python reads from a leaf certificate issued by the tool in FIPS mode.
std::string LeafInspection(const std::string& issuer, bool ca_signed) {
  return "subject: commonName=node1, countryName=US, organizationName=Ops\n"
         "issuer: " +
         issuer +
         "\n"
         "days: 30.0\n"
         "basicConstraints critical=True: ca=False\n"
         "subjectKeyIdentifier critical=False: present\n"
         "keyUsage critical=True: digital_signature,key_encipherment\n"
         "extendedKeyUsage critical=False: serverAuth,clientAuth\n"
         "subjectAltName critical=False: DNSName:node1,DNSName:node1.example,"
         "IPAddress:10.0.0.5\n" +
         (ca_signed ? "authorityKeyIdentifier critical=False: present\n" : "") +
         "key: -----BEGIN ENCRYPTED PRIVATE KEY----- 1024 matches\n";
}

class FipsTest : public ::testing::Test {
 protected:
  // Made once, outside FIPS mode: a CA (key encrypted under the current
  // passphrase) and one leaf key in every state a FIPS run starts from.
  static void SetUpTestSuite() {
    fixtures_ = std::make_unique<TempDir>();
    const std::string f = fixtures_->path();
    WriteFileOrDie(f + "/enc.key", testing::kTestEncKeyFile);
    passphrase_ = std::string(auth::GenPassphrase(testing::kTestEncKeyRaw).view());
    ASSERT_EQ(passphrase_.size(), 43u);
    WriteFileOrDie(f + "/ca.yaml", "enckeyfile: " + f +
                                       "/enc.key\n"
                                       "passphrasefile: " +
                                       f +
                                       "/passphrase\n"
                                       "key: " +
                                       f + "/ca.key\ncert: " + f +
                                       "/ca.pem\n"
                                       "keysize: 1024\nisca: true\nexpiry: 48\n"
                                       "subject: {O: Ops, CN: Plain CA}\n");
    ToolRun ca = RunTool({"-config", f + "/ca.yaml"});
    ASSERT_EQ(ca.exit_status, 0) << ca.err;

    platform::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    ASSERT_TRUE(key);
    const struct {
      const char* name;
      platform::Secret passphrase;
    } kKeys[] = {{"plain", platform::Secret()},
                 {"current", auth::GenPassphrase(testing::kTestEncKeyRaw)},
                 {"old", auth::GenPassphraseOld(testing::kTestEncKeyRaw)}};
    for (const auto& k : kKeys) {
      auto saved = auth::SavePrivateKeyPEM(f + "/" + k.name + ".key", key.get(), k.passphrase);
      ASSERT_TRUE(saved.has_value()) << saved.error().Text();
      keys_[k.name] = ReadFileOrDie(f + "/" + k.name + ".key");
    }
  }
  static void TearDownTestSuite() { fixtures_.reset(); }

  void SetUp() override {
    ASSERT_EQ(::mkdir(Out().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Tmp().c_str(), 0700), 0);
  }
  // No run leaves a file in TMPDIR, and nothing appears beside the outputs.
  void TearDown() override {
    EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
    auto out = ListDir(Out());
    out.erase(testing::kLockFile);  // the run lock's own file stays between runs
    EXPECT_EQ(out, outputs_);
  }

  static std::string Fixture(const std::string& name) { return fixtures_->File(name); }
  std::string Out() const { return dir_.File("out"); }
  std::string Tmp() const { return dir_.File("tmp"); }
  std::string Out(const std::string& name) const { return Out() + "/" + name; }

  // Puts a fixture key at out/<name> and records it as an output.
  void PlaceKey(const std::string& state, const std::string& name) {
    WriteFileOrDie(Out(name), keys_.at(state), 0400);
    outputs_.insert(name);
  }

  static std::string EncKeyLine() { return "enckeyfile: " + Fixture("enc.key") + "\n"; }
  // A leaf in out/: key leaf.key, certificate leaf.pem, valid 30 days.
  std::string Leaf(const std::string& extra) const {
    return "key: " + Out("leaf.key") + "\ncert: " + Out("leaf.pem") +
           "\nkeysize: 1024\nexpiry: 720\nisclient: true\n"
           "subject: {C: US, O: Ops, CN: node1}\nsan: [node1, node1.example, 10.0.0.5]\n" +
           extra;
  }
  static std::string Signer(const std::string& cert, const std::string& key, bool encrypted) {
    return "signer: {cert: " + cert + ", key: " + key +
           ", encrypted: " + (encrypted ? "true" : "false") + "}\n";
  }

  ToolRun Run(const std::string& yaml, bool fips = true) {
    WriteFileOrDie(dir_.File("c.yaml"), yaml);
    std::map<std::string, std::string> env = {{"TMPDIR", Tmp()}};
    if (fips) {
      env["ORVANE_ENABLE_FIPS"] = "1";
    }
    return RunTool({"-config", dir_.File("c.yaml")}, {.env = env});
  }

  // Severity and the first line of every log line. openssl's own diagnostics
  // (key generation dots, "Ignoring -days ...") arrive on the same stream and
  // are parsed as continuation lines, so they are not compared here.
  // Each line's severity and first line, without the "config: line N: "
  // that places a configuration warning (the configurations here differ).
  static std::vector<std::string> Heads(const ToolRun& run) {
    static const std::regex kAtLine("^config: line [0-9]+: ");
    std::vector<std::string> heads;
    for (const auto& l : ParseLog(run.err)) {
      heads.push_back(std::string(1, l.severity ? l.severity : '?') + " " +
                      std::regex_replace(l.message.substr(0, l.message.find('\n')), kAtLine, ""));
    }
    return heads;
  }
  // Expects the "Generated openssl.cnf:" line at info severity to carry
  // `text` whole, its final line feed ending the line.
  static void ExpectCnfLine(const ToolRun& run, const std::string& text) {
    const std::string want = "Generated openssl.cnf:" + text.substr(0, text.size() - 1);
    for (const auto& l : ParseLog(run.err)) {
      if (l.message.starts_with("Generated openssl.cnf:")) {
        EXPECT_EQ(l.severity, 'I');
        // openssl's own output may follow on the next lines of the stream.
        EXPECT_EQ(l.message.substr(0, want.size()), want);
        EXPECT_TRUE(l.message.size() == want.size() || l.message[want.size()] == '\n');
        return;
      }
    }
    ADD_FAILURE() << "no \"Generated openssl.cnf:\" line in:\n" << run.err;
  }

  // Python's reading of a certificate and its key (decrypted with the
  // passphrase file when given).
  static std::string Inspect(const std::string& cert, const std::string& key,
                             const std::string& passphrase_file) {
    Argv argv = {"/usr/bin/python3", "-c", kInspectPy, cert, key};
    if (!passphrase_file.empty()) {
      argv.push_back(passphrase_file);
    }
    ToolRun r = RunProgram(argv);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
  static void ExpectVerifies(const std::string& ca, const std::string& cert) {
    ToolRun r = RunProgram({"/usr/bin/openssl", "verify", "-CAfile", ca, cert});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, cert + ": OK\n");
  }
  // openssl reads the key with the passphrase file and finds it consistent.
  static void ExpectKeyChecks(const std::string& key) {
    ToolRun r = RunProgram({"/usr/bin/openssl", "pkey", "-in", key, "-passin",
                            "file:" + Fixture("passphrase"), "-check", "-noout"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  }
  // The serial of a PEM certificate in decimal, as openssl prints it in hex.
  static std::string SerialHex(const std::string& cert) {
    ToolRun r = RunProgram({"/usr/bin/openssl", "x509", "-in", cert, "-noout", "-serial"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }
  static std::string DecimalToHexSerial(const std::string& dec) {
    BIGNUM* bn = nullptr;
    EXPECT_NE(BN_dec2bn(&bn, dec.c_str()), 0) << dec;
    char* hex = BN_bn2hex(bn);
    std::string out = std::string("serial=") + (std::strlen(hex) % 2 ? "0" : "") + hex + "\n";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  }

  // Checks the temporary paths of the certificate runs ("<TMPDIR>/.orvane-pki.<prefix>.<tag>").
  void ExpectTemp(const std::string& path, const std::string& prefix) const {
    EXPECT_TRUE(std::regex_match(
        path, std::regex(Tmp() + "/\\.orvane-pki\\." + prefix + "\\." + testing::kTempTagRe)))
        << path;
  }
  // The program reads the key it signs for from a private temporary file of
  // its own: the key file itself is replaced only together with the
  // certificate.
  void ExpectPendingKey(const std::string& path) const { ExpectTemp(path, "key"); }
  // No recorded argument holds the passphrase, in any spelling.
  static void ExpectNoPassphrase(const FakeOpenssl& fake) {
    const std::string log = fake.LogText();
    EXPECT_EQ(log.find(passphrase_), std::string::npos);
    EXPECT_EQ(log.find(Hex(passphrase_)), std::string::npos);
  }

  TempDir dir_;
  std::set<std::string> outputs_;
  static inline std::unique_ptr<TempDir> fixtures_;
  static inline std::string passphrase_;
  static inline std::map<std::string, std::string> keys_;
};

TEST_F(FipsTest, NewKeySelfSigned) {
  outputs_ = {"leaf.key", "leaf.pem", "passphrase"};
  FakeOpenssl fake;
  ToolRun run = Run(EncKeyLine() + "passphrasefile: " + Out("passphrase") + "\n" + Leaf(""));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Heads(run), (std::vector<std::string>{kFipsLine, kNoProvider, kWeak1024,
                                                  "I Generated openssl.cnf:"}));
  ExpectCnfLine(run, kLeafCnf);

  // The passphrase is the one the in-process derivation writes.
  EXPECT_EQ(ReadFileOrDie(Out("passphrase")), passphrase_);
  EXPECT_EQ(FileMode(Out("passphrase")), 0600);
  EXPECT_EQ(FileMode(Out("leaf.key")), 0400);
  EXPECT_EQ(FileMode(Out("leaf.pem")), 0400);

  auto calls = fake.StepCalls();
  // The provider check: one listing per run.
  EXPECT_EQ(fake.Calls().size(), calls.size() + 1);
  ASSERT_EQ(calls.size(), 5u);
  std::vector<Argv> want = PassphraseRuns();
  want.insert(want.end(), {kGenpkey, kPkcs8Save});
  const std::string cnf = calls[4].size() > 7 ? calls[4][7] : "";
  ExpectTemp(cnf, "openssl.cnf");
  const std::string key_arg = calls[4].size() > 3 ? calls[4][3] : "";
  ExpectPendingKey(key_arg);
  want.push_back({"req", "-x509", "-key", key_arg, "-outform", "DER", "-config", cnf, "-extensions",
                  "req_ext", "-days", "30", "-set_serial", calls[4].size() > 13 ? calls[4][13] : "",
                  "-utf8", "-passin", "stdin"});
  EXPECT_EQ(calls, want);
  ExpectNoPassphrase(fake);
  EXPECT_EQ(SerialHex(Out("leaf.pem")), DecimalToHexSerial(want[4][13]));

  EXPECT_EQ(Inspect(Out("leaf.pem"), Out("leaf.key"), Out("passphrase")),
            LeafInspection("commonName=node1, countryName=US, organizationName=Ops", false));
  ExpectVerifies(Out("leaf.pem"), Out("leaf.pem"));
  ExpectKeyChecks(Out("leaf.key"));
}

// With no subject configured and one alternative name, both certificate
// flows issue the empty name (the request runs take -subj /, as openssl
// refuses an empty name section) and mark the alternative names critical,
// as they are then the certificate's only identity. Neither warns: the
// certificate names something.
TEST_F(FipsTest, EmptySubjectIssuesTheEmptyNameWithCriticalAltNames) {
  outputs_ = {"leaf.key", "leaf.pem"};
  const struct {
    const char* name;
    std::string signer;  // YAML, empty: self-signed
    std::vector<std::string> lines;
  } kCases[] = {
      {"self-signed", "", {kFipsLine, kNoProvider, kWeak1024, "I Generated openssl.cnf:"}},
      {"signed by a CA",
       Signer(Fixture("ca.pem"), Fixture("ca.key"), true),
       {kFipsLine, kNoProvider, kWeak1024, Outlives(Fixture("ca.pem")),
        "I Generated openssl.cnf:"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(Out("leaf.key").c_str());
    ::unlink(Out("leaf.pem").c_str());
    ToolRun run = Run(EncKeyLine() + "key: " + Out("leaf.key") + "\ncert: " + Out("leaf.pem") +
                      "\nkeysize: 1024\nexpiry: 720\nsan: [node1.example]\n" + c.signer);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(Heads(run), c.lines);

    ToolRun shown = RunProgram({"/usr/bin/openssl", "x509", "-in", Out("leaf.pem"), "-noout",
                                "-subject", "-ext", "subjectAltName"});
    ASSERT_EQ(shown.exit_status, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "subject=\n"
              "X509v3 Subject Alternative Name: critical\n"
              "    DNS:node1.example\n");
    // The empty sequence, not a sequence of empty attributes.
    auto cert = auth::LoadCertPem(auth::FilePath{Out("leaf.pem")});
    ASSERT_TRUE(cert.has_value()) << cert.error().Text();
    const unsigned char* der = nullptr;
    size_t len = 0;
    ASSERT_EQ(X509_NAME_get0_der(X509_get_subject_name(cert->get()), &der, &len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der), len), std::string("\x30\x00", 2));
    if (!c.signer.empty()) {
      ExpectVerifies(Fixture("ca.pem"), Out("leaf.pem"));
    }
  }
}

TEST_F(FipsTest, NewKeySignedByAFipsCA) {
  outputs_ = {"ca.key", "ca.pem", "leaf.key", "leaf.pem"};
  FakeOpenssl fake;
  ToolRun ca = Run(EncKeyLine() + "key: " + Out("ca.key") + "\ncert: " + Out("ca.pem") +
                   "\nkeysize: 1024\nisca: true\nexpiry: 48\nsubject: {O: Ops, CN: FIPS CA}\n");
  ASSERT_EQ(ca.exit_status, 0) << ca.err;
  ExpectCnfLine(ca, kCaCnf);
  auto ca_calls = fake.StepCalls();
  ASSERT_EQ(ca_calls.size(), 5u);
  EXPECT_EQ(ca_calls[4][9], "v3_ca");

  ToolRun leaf = Run(EncKeyLine() + Leaf(Signer(Out("ca.pem"), Out("ca.key"), true)));
  ASSERT_EQ(leaf.exit_status, 0) << leaf.err;
  EXPECT_EQ(Heads(leaf),
            (std::vector<std::string>{kFipsLine, kNoProvider, kWeak1024, Outlives(Out("ca.pem")),
                                      "I Generated openssl.cnf:"}));
  ExpectCnfLine(leaf, kLeafCnf);

  auto calls = fake.StepCalls();
  ASSERT_EQ(calls.size(), 11u);
  calls.erase(calls.begin(), calls.begin() + 5);
  ASSERT_GE(calls[4].size(), 8u);
  ASSERT_GE(calls[5].size(), 6u);
  const std::string csr = calls[4][5];
  const std::string cnf = calls[4][7];
  const std::string serial = calls[5][5];
  ExpectTemp(csr, "child.csr");
  ExpectTemp(cnf, "openssl.cnf");
  const std::string key_arg = calls[4][3];
  ExpectPendingKey(key_arg);
  // The signer's certificate and key as read once by the tool, in files of
  // their own.
  ASSERT_GE(calls[5].size(), 10u);
  const std::string ca_cert = calls[5][7];
  const std::string ca_key = calls[5][9];
  ExpectTemp(ca_cert, "signer.pem");
  ExpectTemp(ca_key, "signer.key");
  std::vector<Argv> want = PassphraseRuns();
  want.insert(want.end(),
              {kGenpkey,
               kPkcs8Save,
               {"req", "-new", "-key", key_arg, "-out", csr, "-config", cnf, "-days", "30", "-utf8",
                "-passin", "stdin"},
               {"x509",  "-req",   "-in",      csr,        "-set_serial", serial,        "-CA",
                ca_cert, "-CAkey", ca_key,     "-extfile", cnf,           "-extensions", "req_ext",
                "-days", "30",     "-outform", "DER",      "-passin",     "stdin"}});
  EXPECT_EQ(calls, want);
  EXPECT_EQ(calls[4].size(), 13u);
  EXPECT_EQ(calls[5].size(), 20u);
  ExpectNoPassphrase(fake);
  EXPECT_EQ(SerialHex(Out("leaf.pem")), DecimalToHexSerial(serial));

  ExpectVerifies(Out("ca.pem"), Out("leaf.pem"));
  ExpectKeyChecks(Out("leaf.key"));
  ExpectKeyChecks(Out("ca.key"));
  EXPECT_EQ(Inspect(Out("leaf.pem"), Out("leaf.key"), Fixture("passphrase")),
            LeafInspection("commonName=FIPS CA, organizationName=Ops", true));
  EXPECT_EQ(Inspect(Out("ca.pem"), Out("ca.key"), Fixture("passphrase")),
            "subject: commonName=FIPS CA, organizationName=Ops\n"
            "issuer: commonName=FIPS CA, organizationName=Ops\n"
            "days: 2.0\n"
            "basicConstraints critical=True: ca=True\n"
            "subjectKeyIdentifier critical=False: present\n"
            // The CA now says what its key is for (it used to carry no keyUsage).
            "keyUsage critical=True: key_cert_sign,crl_sign\n"
            "key: -----BEGIN ENCRYPTED PRIVATE KEY----- 1024 matches\n");
}

TEST_F(FipsTest, NewKeySignedByACAMadeOutsideFipsMode) {
  outputs_ = {"leaf.key", "leaf.pem"};
  ToolRun leaf = Run(EncKeyLine() + Leaf(Signer(Fixture("ca.pem"), Fixture("ca.key"), true)));
  ASSERT_EQ(leaf.exit_status, 0) << leaf.err;
  EXPECT_EQ(Heads(leaf),
            (std::vector<std::string>{kFipsLine, kNoProvider, kWeak1024,
                                      Outlives(Fixture("ca.pem")), "I Generated openssl.cnf:"}));
  ExpectVerifies(Fixture("ca.pem"), Out("leaf.pem"));
  EXPECT_EQ(Inspect(Out("leaf.pem"), Out("leaf.key"), Fixture("passphrase")),
            // The CA made outside FIPS mode names itself without the empty
            // attributes it used to carry.
            LeafInspection("organizationName=Ops, commonName=Plain CA", true));
}

TEST_F(FipsTest, ReuseKeepsTheKeyFile) {
  outputs_ = {"leaf.key", "leaf.pem"};
  PlaceKey("current", "leaf.key");
  const FileId before = FileIdOf(Out("leaf.key"));
  FakeOpenssl fake;
  ToolRun run = Run(EncKeyLine() +
                    Leaf("reusekey: true\n" + Signer(Fixture("ca.pem"), Fixture("ca.key"), true)));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Heads(run),
            (std::vector<std::string>{kFipsLine, kNoProvider,
                                      "I Reusing existing private key to generate cert",
                                      Outlives(Fixture("ca.pem")), "I Generated openssl.cnf:"}));
  EXPECT_EQ(FileIdOf(Out("leaf.key")), before);

  auto calls = fake.StepCalls();
  ASSERT_EQ(calls.size(), 5u);
  ASSERT_GE(calls[3].size(), 8u);
  ASSERT_GE(calls[4].size(), 6u);
  ASSERT_GE(calls[2].size(), 8u);
  ASSERT_GE(calls[4].size(), 10u);
  ExpectTemp(calls[2][7], "key");
  ExpectTemp(calls[3][3], "key");
  ExpectTemp(calls[4][7], "signer.pem");
  ExpectTemp(calls[4][9], "signer.key");
  std::vector<Argv> want = PassphraseRuns();
  want.push_back(Pkcs8Load(calls[2][7]));
  want.push_back({"req", "-new", "-key", calls[3][3], "-out", calls[3][5], "-config", calls[3][7],
                  "-days", "30", "-utf8", "-passin", "stdin"});
  want.push_back({"x509",      "-req",      "-in",         calls[3][5], "-set_serial",
                  calls[4][5], "-CA",       calls[4][7],   "-CAkey",    calls[4][9],
                  "-extfile",  calls[3][7], "-extensions", "req_ext",   "-days",
                  "30",        "-outform",  "DER",         "-passin",   "stdin"});
  EXPECT_EQ(calls, want);
  EXPECT_EQ(calls[2].size(), 15u);
  ExpectNoPassphrase(fake);
  ExpectVerifies(Fixture("ca.pem"), Out("leaf.pem"));
  EXPECT_NE(Inspect(Out("leaf.pem"), Out("leaf.key"), Fixture("passphrase")).find("1024 matches"),
            std::string::npos);
}

TEST_F(FipsTest, InPlaceEncryption) {
  outputs_ = {"leaf.key"};
  PlaceKey("plain", "leaf.key");
  FakeOpenssl fake;
  ToolRun run = Run(EncKeyLine() + "key: " + Out("leaf.key") + "\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(Heads(run), (std::vector<std::string>{kFipsLine, kNoProvider}));
  std::vector<Argv> want = PassphraseRuns();
  want.push_back(kPkcs8Save);
  EXPECT_EQ(fake.StepCalls(), want);
  ExpectNoPassphrase(fake);

  // The same key, now encrypted under the passphrase.
  const std::string pem = ReadFileOrDie(Out("leaf.key"));
  EXPECT_TRUE(pem.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(FileMode(Out("leaf.key")), 0400);
  ExpectKeyChecks(Out("leaf.key"));
  auto now = auth::LoadKeyPem(auth::pemutil::FilePath{Out("leaf.key")},
                              auth::GenPassphrase(testing::kTestEncKeyRaw));
  auto was = auth::LoadKeyPem(auth::pemutil::FilePath{Fixture("plain.key")}, platform::Secret());
  ASSERT_TRUE(now.has_value() && was.has_value());
  EXPECT_EQ(EVP_PKEY_eq(now->get(), was->get()), 1);
}

TEST_F(FipsTest, UpdateKeyPassphraseTestsOnlyTheCurrentPassphrase) {
  outputs_ = {"leaf.key"};
  const std::string old_scheme =
      "I FIPS mode is enabled. The old passphrase generation scheme is not supported.";
  const struct {
    const char* name;
    const char* state;
    int status;
    std::vector<std::string> lines;
  } kCases[] = {
      {"current passphrase",
       "current",
       0,
       {kFipsLine, kNoProvider, "I Key file is already encrypted.", old_scheme,
        "I Key file is already encrypted with current passphrase."}},
      {"old scheme: not moved in FIPS mode",
       "old",
       255,
       {kFipsLine, kNoProvider, "I Key file is already encrypted.", old_scheme,
        "I Failed to decrypt key file " + Out("leaf.key") + " with current passphrase",
        kFatal + std::string("failed to decrypt private key: exit status 1")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(Out("leaf.key").c_str());
    PlaceKey(c.state, "leaf.key");
    const FileId before = FileIdOf(Out("leaf.key"));
    FakeOpenssl fake;
    ToolRun run = Run(EncKeyLine() + "key: " + Out("leaf.key") + "\nupdatekeypassphrase: true\n");
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    EXPECT_EQ(Heads(run), c.lines);
    auto calls = fake.StepCalls();
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_GE(calls[2].size(), 8u);
    ExpectTemp(calls[2][7], "key");
    std::vector<Argv> want = PassphraseRuns();
    want.push_back(Pkcs8Load(calls[2][7]));
    EXPECT_EQ(calls, want);
    ExpectNoPassphrase(fake);
    EXPECT_EQ(FileIdOf(Out("leaf.key")), before);
  }
}

TEST_F(FipsTest, PassphraseFileMatchesTheOneMadeOutsideFipsMode) {
  outputs_ = {"fips", "plain"};
  ToolRun fips = Run(EncKeyLine() + "passphrasefile: " + Out("fips") + "\n");
  ASSERT_EQ(fips.exit_status, 0) << fips.err;
  ToolRun plain = Run(EncKeyLine() + "passphrasefile: " + Out("plain") + "\n", false);
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(ReadFileOrDie(Out("fips")), ReadFileOrDie(Out("plain")));
  EXPECT_EQ(ReadFileOrDie(Out("fips")).size(), 43u);
}

TEST_F(FipsTest, FailingOpensslLeavesEveryFileAsItWas) {
  // A stand-in that fails one subcommand and hands every other to openssl.
  auto failing = [](const char* subcommand) {
    return std::string("case \"$1\" in ") + subcommand +
           ") echo 'stand-in failure' >&2; exit 1;; esac\nexec /usr/bin/openssl \"$@\"\n";
  };
  const std::string ca = Signer(Fixture("ca.pem"), Fixture("ca.key"), true);
  const std::string reuse = "reusekey: true\n";
  const struct {
    const char* name;
    std::optional<std::string> body;  // none: no openssl on PATH
    std::string yaml;
    std::vector<std::string> lines;
  } kCases[] = {
      {"every run fails",
       "exit 1\n",
       EncKeyLine() + Leaf(""),
       {kFipsLine, CannotTell("exit status 1"), kWeak1024, kFatal + std::string("exit status 1")}},
      {"key generation fails",
       failing("genpkey"),
       EncKeyLine() + Leaf(""),
       {kFipsLine, kNoProvider, kWeak1024,
        "E Failed to generate private key: failed to generate key: exit status 1",
        kFatal + std::string("failed to generate key: exit status 1")}},
      {"self-signed run fails",
       failing("req"),
       EncKeyLine() + Leaf(reuse),
       {kFipsLine, kNoProvider, "I Reusing existing private key to generate cert",
        "I Generated openssl.cnf:",
        kFatal + std::string("failed to create self-signed certificate: exit status 1")}},
      {"request run fails",
       failing("req"),
       EncKeyLine() + Leaf(reuse + ca),
       {kFipsLine, kNoProvider, "I Reusing existing private key to generate cert",
        Outlives(Fixture("ca.pem")), "I Generated openssl.cnf:",
        kFatal + std::string("failed to create certificate request: exit status 1")}},
      {"signing run fails",
       failing("x509"),
       EncKeyLine() + Leaf(reuse + ca),
       {kFipsLine, kNoProvider, "I Reusing existing private key to generate cert",
        Outlives(Fixture("ca.pem")), "I Generated openssl.cnf:",
        kFatal + std::string("failed to create signed certificate: exit status 1")}},
      {"not on PATH, passphrase",
       std::nullopt,
       EncKeyLine() + Leaf(""),
       {kFipsLine, CannotTell(kNotFound), kWeak1024, kFatal + std::string(kNotFound)}},
      {"not on PATH, new key without passphrase",
       std::nullopt,
       Leaf(""),
       {kFipsLine, CannotTell(kNotFound), kWeak1024,
        "E Failed to generate private key: failed to generate key: " + std::string(kNotFound),
        kFatal + std::string("failed to generate key: ") + kNotFound}},
  };
  outputs_ = {"leaf.key", "leaf.pem"};
  TempDir empty;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(Out("leaf.key").c_str());
    PlaceKey("current", "leaf.key");
    WriteFileOrDie(Out("leaf.pem"), "previous certificate\n", 0400);
    const FileId key_before = FileIdOf(Out("leaf.key"));
    const FileId cert_before = FileIdOf(Out("leaf.pem"));
    std::optional<FakeOpenssl> fake;
    std::optional<ScopedPath> no_openssl;
    if (c.body) {
      fake.emplace(*c.body);
    } else {
      no_openssl.emplace(empty.path());
    }
    ToolRun run = Run(c.yaml);
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_EQ(Heads(run), c.lines) << run.err;
    EXPECT_EQ(FileIdOf(Out("leaf.key")), key_before);
    EXPECT_EQ(FileIdOf(Out("leaf.pem")), cert_before);
    EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
    ::unlink(Out("leaf.pem").c_str());
  }
  outputs_ = {"leaf.key"};
}

TEST_F(FipsTest, EncryptedCAKeyWithoutPassphraseFailsInsteadOfPrompting) {
  // No encryption key, so no passphrase reaches any run, while the CA key is
  // encrypted: an openssl that could reach a terminal would prompt for it and
  // wait. The tool runs with a terminal as its controlling terminal and an
  // alarm as a time-out (alarms survive exec).
  outputs_ = {};
  WriteFileOrDie(dir_.File("c.yaml"), Leaf(Signer(Fixture("ca.pem"), Fixture("ca.key"), false)));
  const std::string err_path = dir_.File("stderr");
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const std::string tool = ORVANE_TOOL;
  const std::string config = dir_.File("c.yaml");
  const std::string tmpdir = Tmp();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setsid() < 0) {
      ::_exit(120);
    }
    int slave = ::open(slave_name.c_str(), O_RDWR);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDWR);
    if (slave < 0 || err < 0 || null < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
      ::_exit(121);
    }
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::setenv("ORVANE_ENABLE_FIPS", "1", 1);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    ::alarm(30);
    ::execl(tool.c_str(), tool.c_str(), "-config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(122);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status)
                                 << " (hung at a prompt?)";
  EXPECT_EQ(WEXITSTATUS(status), 255);
  ToolRun run{.exit_status = WEXITSTATUS(status), .out = "", .err = ReadFileOrDie(err_path)};
  EXPECT_EQ(Heads(run),
            (std::vector<std::string>{
                kFipsLine, kNoProvider, kWeak1024, Outlives(Fixture("ca.pem")),
                "I Generated openssl.cnf:",
                "E hint: the signer key " + Fixture("ca.key") +
                    " is encrypted; set signer.encrypted: true and an enckeyfile whose "
                    "passphrase opens it",
                kFatal + std::string("failed to create signed certificate: exit status 1")}))
      << run.err;
  // openssl did ask for the CA key's pass phrase, and found nobody to answer.
  EXPECT_NE(run.err.find("Enter pass phrase for " + Tmp() + "/.orvane-pki.signer.key."),
            std::string::npos)
      << run.err;
  // The certificate step failed: neither the new key nor a certificate is there.
  EXPECT_EQ(FileMode(Out("leaf.key")), -1);
  EXPECT_EQ(FileMode(Out("leaf.pem")), -1);
}

}  // namespace
}  // namespace orvane
