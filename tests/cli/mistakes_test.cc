// SPDX-License-Identifier: Apache-2.0
// Ordinary mistakes a new user makes, each run through the executable: the
// exit status, the whole log (severity and message) and which files the run
// wrote or left alone. The signer fixtures are made by peers (python
// cryptography and the openssl program), and openssl judges what a refused
// signer would have issued.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "issuer/local_ca.h"
#include "run/cert_template.h"
#include "run/certificate.h"
#include "support/der.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"
#include "x509/builder.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunPython;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

// One self-signed CA key and a certificate for it in every shape the signer
// check tells apart. The name of each certificate says what is wrong with it.
constexpr char kMakeSigners[] = R"PY(
import sys, datetime as dt
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
d = sys.argv[1]
now = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
day = dt.timedelta(days=1)
key = ec.generate_private_key(ec.SECP256R1())
def save(name, data):
    with open(d + "/" + name, "wb") as f:
        f.write(data)
pem = serialization.Encoding.PEM
save("ca.key", key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()))
save("ca-enc.key", key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                     serialization.BestAvailableEncryption(b"not the run's")))
def make(name, start, end, bc=None, ku=None):
    n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    b = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(start)
         .not_valid_after(end))
    if bc is not None:
        b = b.add_extension(x509.BasicConstraints(ca=bc, path_length=None), critical=True)
    if ku is not None:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=ku, crl_sign=False,
                                          encipher_only=False, decipher_only=False),
                            critical=True)
    save(name + ".pem", b.sign(key, hashes.SHA256()).public_bytes(pem))
make("good", now - day, now + 3650 * day, bc=True, ku=True)
make("noca", now - day, now + 3650 * day, bc=False)
make("nobc", now - day, now + 3650 * day, ku=True)
make("noks", now - day, now + 3650 * day, bc=True, ku=False)
make("expired", now - 400 * day, now - 30 * day, bc=True)
make("future", now + 30 * day, now + 400 * day, bc=True)
make("short", now - day, now + 2 * day, bc=True)
)PY";

class MistakesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signers_ = new TempDir();
    const ToolRun made = RunPython(kMakeSigners, {signers_->path()});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // A version 1 certificate (no extensions at all): a legacy root.
    const std::string csr = signers_->File("v1.csr");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/usr/bin/openssl", "req", "-new", "-key",
                                   signers_->File("ca.key"), "-subj", "/CN=v1", "-out", csr},
          std::vector<std::string>{"/usr/bin/openssl", "x509", "-req", "-in", csr, "-key",
                                   signers_->File("ca.key"), "-days", "3650", "-out",
                                   signers_->File("v1.pem")}}) {
      const ToolRun r = RunProgram(argv);
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
  }
  static void TearDownTestSuite() {
    delete signers_;
    signers_ = nullptr;
  }

  static constexpr const char* kFixtures[] = {
      "ca.key",   "ca-enc.key",  "good.pem",   "noca.pem",  "nobc.pem",
      "noks.pem", "expired.pem", "future.pem", "short.pem", "v1.pem"};

  static TempDir* signers_;
  TempDir dir_;
};

TempDir* MistakesTest::signers_ = nullptr;

// An expected message: exact, except that {DIR} stands for the run's directory,
// {N} for a run of digits, {TAG} for the tail of a temporary file's name, {ANY} for the rest of a
// lower layer's text and {DATE} for a "2025-01-31 12:00:00 UTC" time.
std::regex MessagePattern(const std::string& text, const std::string& dir) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  std::string p = std::regex_replace(text, kSpecial, R"(\$&)");
  const auto swap = [&p](const std::string& from, const std::string& to) {
    for (size_t at = p.find(from); at != std::string::npos; at = p.find(from, at + to.size())) {
      p.replace(at, from.size(), to);
    }
  };
  swap(R"(\{DIR\})", std::regex_replace(dir, kSpecial, R"(\$&)"));
  swap(R"(\{N\})", "[0-9]+");
  swap(R"(\{TAG\})", testing::kTempTagRe);
  swap(R"(\{ANY\})", ".*");
  swap(R"(\{DATE\})", "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC");
  return std::regex(p);
}

TEST_F(MistakesTest, EachMistakeIsLoud) {
  const std::string kFatal = "Error generating certificate/key: ";
  const std::string kLoad = "Unable to load CA cert/key pair: ";
  // A subject, so that the certificate names something: one that names
  // nothing draws its own warning (the case "certificate that names nothing").
  const std::string kSigned =
      "key: key.pem\ncert: cert.pem\nkeysize: 2048\nexpiry: 24\nsubject: {CN: leaf}\n";
  const std::string kNear =
      "subject:\n  cn: web\nsigner:\n  encrypt: yes\nauth:\n  dataset: x\nsans: [a]\n"
      "vendor: team-a\nisCA: yes\n";
  const struct {
    const char* name;
    std::string config;  // on standard input unless `args` names a file
    std::vector<std::string> args;
    int status;
    std::vector<std::pair<char, std::string>> log;
    std::vector<std::string> written = {};
    std::vector<std::string> absent = {};
  } kCases[] = {
      {"near-miss keys at every level warn, others stay silent",
       kNear,
       {},
       0,
       {{'W', R"(config: line 2: unknown key "cn" in subject ignored; did you mean "CN"?)"},
        {'W',
         R"(config: line 4: unknown key "encrypt" in signer ignored; did you mean "encrypted"?)"},
        {'W',
         R"(config: line 6: unknown key "dataset" in auth ignored; did you mean "datasetid"?)"},
        {'W', R"(config: line 7: unknown key "sans" ignored; did you mean "san"?)"},
        {'W', R"(config: line 9: unknown key "isCA" ignored; did you mean "isca"?)"}}},
      {"-strict lists every unknown key",
       kNear,
       {"-strict"},
       255,
       {{'E', R"(config: line 2: unknown key "cn" in subject; did you mean "CN"?)"},
        {'E', R"(config: line 4: unknown key "encrypt" in signer; did you mean "encrypted"?)"},
        {'E', R"(config: line 6: unknown key "dataset" in auth; did you mean "datasetid"?)"},
        {'E', R"(config: line 7: unknown key "sans"; did you mean "san"?)"},
        {'E', R"(config: line 8: unknown key "vendor")"},
        {'E', R"(config: line 9: unknown key "isCA"; did you mean "isca"?)"},
        {'F', "Error in unmarshaling the configuration file: 6 unknown key(s) with -strict"}}},
      {"signer that is not a CA",
       kSigned + "signer: {cert: noca.pem, key: ca.key}\n",
       {},
       255,
       {{'E', kLoad + "noca.pem is not a CA certificate (basicConstraints CA:FALSE)"},
        {'F', kFatal + "noca.pem is not a CA certificate (basicConstraints CA:FALSE)"}},
       {},
       {"key.pem", "cert.pem"}},
      {"signer without basicConstraints",
       kSigned + "signer: {cert: nobc.pem, key: ca.key}\n",
       {},
       255,
       {{'E', kLoad + "nobc.pem is not a CA certificate (no basicConstraints)"},
        {'F', kFatal + "nobc.pem is not a CA certificate (no basicConstraints)"}},
       {},
       {"key.pem", "cert.pem"}},
      {"signer whose keyUsage lacks keyCertSign",
       kSigned + "signer: {cert: noks.pem, key: ca.key}\n",
       {},
       255,
       {{'E', kLoad + "noks.pem may not sign certificates (keyUsage without keyCertSign)"},
        {'F', kFatal + "noks.pem may not sign certificates (keyUsage without keyCertSign)"}},
       {},
       {"key.pem", "cert.pem"}},
      {"expired signer",
       kSigned + "signer: {cert: expired.pem, key: ca.key}\n",
       {},
       255,
       {{'E', kLoad + "expired.pem expired on {DATE}"},
        {'F', kFatal + "expired.pem expired on {DATE}"}},
       {},
       {"key.pem", "cert.pem"}},
      {"signer not yet valid",
       kSigned + "signer: {cert: future.pem, key: ca.key}\n",
       {},
       255,
       {{'E', kLoad + "future.pem is not valid until {DATE}, after the new certificate's start"},
        {'F', kFatal + "future.pem is not valid until {DATE}, after the new certificate's start"}},
       {},
       {"key.pem", "cert.pem"}},
      {"version 1 root without extensions signs",
       kSigned + "signer: {cert: v1.pem, key: ca.key}\n",
       {},
       0,
       {},
       {"key.pem", "cert.pem"}},
      {"certificate that outlives its signer",
       "key: key.pem\ncert: cert.pem\nkeysize: 2048\nexpiry: 8760\nsubject: {CN: leaf}\n"
       "signer: {cert: short.pem, key: ca.key}\n",
       {},
       0,
       {{'W', "the new certificate outlives its signer: short.pem expires on {DATE}"}},
       {"key.pem", "cert.pem"}},
      {"certificate that names nothing",
       "key: key.pem\ncert: cert.pem\nkeysize: 2048\nexpiry: 24\n",
       {},
       0,
       {{'W',
         "the certificate names nothing: its subject and its alternative names are empty; set "
         "subject or san"}},
       {"key.pem", "cert.pem"}},
      {"missing expiry",
       "key: key.pem\ncert: cert.pem\nkeysize: 2048\nsubject: {CN: leaf}\n",
       {},
       0,
       {{'W',
         "expiry is 0 hours: the certificate is valid for no time; set expiry in hours (8760 "
         "is a year)"}},
       {"key.pem", "cert.pem"}},
      {"negative expiry",
       "key: key.pem\ncert: cert.pem\nkeysize: 2048\nexpiry: -5\nsubject: {CN: leaf}\n",
       {},
       0,
       {{'W',
         "config: line 4: expiry is -5 hours: the certificate ends before it starts; set expiry in "
         "hours (8760 "
         "is a year)"}},
       {"key.pem", "cert.pem"}},
      {"auth with only a group",
       kSigned + "auth: {group: client}\n",
       {},
       0,
       {{'W',
         "config: line 6: auth is ignored: auth.group is set but auth.datasetid is empty, and it "
         "needs both"}},
       {"key.pem", "cert.pem"}},
      {"auth with only a dataset ID",
       kSigned + "auth: {datasetid: d-1}\n",
       {},
       0,
       {{'W',
         "config: line 6: auth is ignored: auth.datasetid is set but auth.group is empty, and it "
         "needs both"}},
       {"key.pem", "cert.pem"}},
      {"weak new key",
       "key: key.pem\ncert: cert.pem\nkeysize: 1024\nexpiry: 24\nsubject: {CN: leaf}\n",
       {},
       0,
       {{'W',
         "config: line 3: keysize 1024: a 1024-bit RSA key is weak; use at least 2048 (keysize: "
         "2048)"}},
       {"key.pem", "cert.pem"}},
      {"configuration named without -config",
       "",
       {"ca.yaml"},
       0,
       {{'W', "ignoring argument ca.yaml; did you mean -config ca.yaml?"}}},
      {"argument after -config",
       "",
       {"-config", "/dev/null", "extra"},
       0,
       {{'W', "ignoring argument extra"}}},
      {"encrypted signer key, signer.encrypted not set",
       kSigned + "enckeyfile: enc.key\nsigner: {cert: good.pem, key: ca-enc.key}\n",
       {},
       255,
       {{'E', kLoad + "failed to parse key PEM: {ANY}"},
        {'E', "hint: the signer key ca-enc.key is encrypted; set signer.encrypted: true"},
        {'F', kFatal + "failed to parse key PEM: {ANY}"}},
       {},
       {"key.pem", "cert.pem"}},
      {"plain signer key, signer.encrypted set",
       kSigned + "enckeyfile: enc.key\nsigner: {cert: good.pem, key: ca.key, encrypted: yes}\n",
       {},
       255,
       {{'E', kLoad + "failed to decrypt PEM-block: {ANY}"},
        {'E', "hint: the signer key ca.key is not encrypted; set signer.encrypted: false"},
        {'F', kFatal + "failed to decrypt PEM-block: {ANY}"}},
       {},
       {"key.pem", "cert.pem"}},
      {"encryption-key file without its header line",
       "enckeyfile: bare.key\npassphrasefile: pp\n",
       {},
       255,
       {{'E', "Unable to read encryption key: illegal base64 data at input byte 0"},
        {'E',
         "hint: the encryption key is read from the line after the first line feed of bare.key; "
         "the first line is a free-form header, so a file holding only the key needs a line "
         "above it"},
        {'F', kFatal + "illegal base64 data at input byte 0"}},
       {},
       {"pp"}},
      {"chain without a certificate",
       "key: key.pem\nkeysize: 2048\nchain: chain.pem\n",
       {},
       0,
       {{'W',
         "config: line 3: chain is ignored: it is written with a certificate, and cert is empty"},
        {'I', "No passphrase to encrypt"}},
       {},
       {"key.pem", "chain.pem"}},
      {"renewbefore without a certificate",
       "key: key.pem\nkeysize: 2048\nrenewbefore: 720h\n",
       {},
       0,
       {{'W',
         "config: line 3: renewbefore is ignored: it renews a certificate, and it needs both key "
         "and cert"},
        {'I', "No passphrase to encrypt"}},
       {},
       {"key.pem"}},
      {"output directory that does not exist",
       "passphrasefile: out/passphrase\n",
       {},
       255,
       {{'E', "hint: relative paths are taken from the current directory, {DIR}"},
        {'F', kFatal + "write out/passphrase: open out/.orvane-pki.passphrase.{TAG}: No such file "
                       "or directory"}}},
      {"chain in a directory that does not exist",
       kSigned + "chain: out/chain.pem\n",
       {},
       255,
       {{'E',
         "Failed to save certificate chain: write out/chain.pem: open "
         "out/.orvane-pki.chain.pem.{TAG}: No such "
         "file or directory"},
        {'E', "hint: relative paths are taken from the current directory, {DIR}"},
        {'F', kFatal + "write out/chain.pem: open out/.orvane-pki.chain.pem.{TAG}: No such file or "
                       "directory"}},
       {},
       {"key.pem", "cert.pem"}},
      {"relative input path that does not exist",
       "enckeyfile: none.key\n",
       {},
       255,
       {{'E', "Unable to read encryption key: open none.key: No such file or directory"},
        {'E', "hint: relative paths are taken from the current directory, {DIR}"},
        {'F', kFatal + "open none.key: No such file or directory"}}},
      {"relative configuration path that does not exist",
       "",
       {"-config", "none.yaml"},
       255,
       {{'E', "hint: relative paths are taken from the current directory, {DIR}"},
        {'F', "Error opening configuration file: open none.yaml: No such file or directory"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir run_dir;
    for (const char* name : kFixtures) {
      WriteFileOrDie(run_dir.File(name), ReadFileOrDie(signers_->File(name)));
    }
    WriteFileOrDie(run_dir.File("enc.key"), testing::kTestEncKeyFile);
    WriteFileOrDie(run_dir.File("bare.key"), std::string(testing::kTestEncKeyBase64) + "\n");
    const ToolRun run = RunTool(c.args, {.stdin_data = c.config, .cwd = run_dir.path()});
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    const auto lines = ParseLog(run.err);
    ASSERT_EQ(lines.size(), c.log.size()) << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].severity, c.log[i].first) << lines[i].message;
      std::string want = c.log[i].second;
      EXPECT_TRUE(std::regex_match(lines[i].message, MessagePattern(want, run_dir.path())))
          << "got:  " << lines[i].message << "\nwant: " << want;
    }
    for (const std::string& f : c.written) {
      EXPECT_NE(FileMode(run_dir.File(f)), -1) << f;
    }
    for (const std::string& f : c.absent) {
      EXPECT_EQ(FileMode(run_dir.File(f)), -1) << f;
    }
  }
}

// What a refused signer would have issued, judged by openssl: each certificate
// fails verification for the reason the tool names, while the accepted signers
// give certificates that verify.
TEST_F(MistakesTest, RefusedSignersWouldIssueCertificatesThatFailVerification) {
  const struct {
    const char* ca;
    const char* openssl_reason;  // empty: verifies
    std::vector<std::string> verify_options = {};
  } kCases[] = {
      {"noca.pem", "invalid CA certificate"},
      // By default openssl still takes a version 3 certificate without
      // basicConstraints as a CA when its keyUsage has keyCertSign; under the
      // X.509 profile's rules (-x509_strict), as for stricter verifiers, it is not one.
      {"nobc.pem", "invalid CA certificate", {"-x509_strict"}},
      {"noks.pem", "key usage does not include certificate signing"},
      {"expired.pem", "certificate has expired"},
      {"future.pem", "certificate is not yet valid"},
      {"good.pem", ""},
      {"v1.pem", ""},
  };
  auto ca_key = auth::LoadKeyPem(auth::FilePath{signers_->File("ca.key")}, platform::Secret());
  ASSERT_TRUE(ca_key.has_value()) << ca_key.error().Text();
  config::Config config;
  config.Expiry = 24;
  config.Subject.CommonName = "leaf";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ca);
    auto ca = auth::LoadCertPem(auth::FilePath{signers_->File(c.ca)});
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    // The tool refuses exactly the signers openssl rejects.
    config.Signer.CertFile = signers_->File(c.ca);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(issuer::CheckSigner(config.Signer.CertFile, ca->get(), now, now, false).has_value(),
              *c.openssl_reason == '\0');
    config.Signer.CertFile.clear();
    auto tmpl = run::NewCertificateTemplate(config, std::chrono::system_clock::now());
    ASSERT_TRUE(tmpl.has_value());
    auto der = x509::CreateCertificate(*tmpl, ca->get(), testing::SharedRsaKey(), ca_key->get());
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    platform::X509Ptr leaf = testing::ParseCertDer(*der);
    ASSERT_TRUE(leaf);
    const std::string leaf_path = dir_.File(std::string("leaf-") + c.ca);
    {
      FILE* f = std::fopen(leaf_path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      PEM_write_X509(f, leaf.get());
      std::fclose(f);
    }
    std::vector<std::string> argv = {"/usr/bin/openssl", "verify"};
    argv.insert(argv.end(), c.verify_options.begin(), c.verify_options.end());
    argv.insert(argv.end(), {"-CAfile", signers_->File(c.ca), leaf_path});
    const ToolRun verify = RunProgram(argv);
    if (*c.openssl_reason == '\0') {
      EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
    } else {
      EXPECT_NE(verify.exit_status, 0) << verify.out;
      EXPECT_NE((verify.out + verify.err).find(c.openssl_reason), std::string::npos)
          << verify.out << verify.err;
    }
  }
}

TEST(MistakesCommandLineTest, VersionPrintsTheProjectVersion) {
  for (const char* flag : {"-version", "--version"}) {
    SCOPED_TRACE(flag);
    const ToolRun run = RunTool({flag});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(std::regex_match(run.out, std::regex("orvane-pki [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// Standard input a terminal and no -config: the run refuses at once instead of
// waiting for a document. A pseudo-terminal stands in for the user's; the
// child has five seconds, far more than a refusal takes.
TEST(MistakesCommandLineTest, NoConfigurationOnATerminalExitsAtOnce) {
  constexpr char kUnderPty[] = R"PY(
import os, pty, select, signal, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1]])
out = b""
deadline = time.monotonic() + 5
while time.monotonic() < deadline:
    r, _, _ = select.select([fd], [], [], 0.1)
    if r:
        try:
            out += os.read(fd, 1024)
        except OSError:
            pass  # the child is gone and the terminal closed
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        try:
            while select.select([fd], [], [], 0.1)[0]:
                chunk = os.read(fd, 1024)
                if not chunk:
                    break
                out += chunk
        except OSError:
            pass
        print("exit", os.waitstatus_to_exitcode(status))
        sys.stdout.write(out.decode())
        sys.exit(0)
os.kill(pid, signal.SIGKILL)
print("hung")
)PY";
  const ToolRun run = RunPython(kUnderPty, {ORVANE_TOOL});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("exit 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no configuration: give -config FILE or pipe one on standard input"),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace orvane
