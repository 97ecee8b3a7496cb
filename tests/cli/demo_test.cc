// SPDX-License-Identifier: Apache-2.0
// The demo script and every configuration under examples/, run as a user
// would run them (from the directory that holds the files), each in a
// temporary directory; the results are judged by the openssl program. Also
// keeps the README's YAML blocks equal to the example files they name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "auth/pemutil/decode.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

const std::string kSource = ORVANE_SOURCE_DIR;
constexpr char kOpenssl[] = "/usr/bin/openssl";

// A fixed test encryption key (header line, then 32 base64 characters).

ToolRun Openssl(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  return RunProgram(args, {.cwd = cwd});
}

// Runs examples/<name> from `cwd`, as the README tells.
ToolRun RunExample(const std::string& cwd, const std::string& name) {
  return RunTool({"-config", kSource + "/examples/" + name}, {.cwd = cwd});
}

// `openssl x509 -noout <what>` of a certificate in `dir`.
std::string CertField(const std::string& dir, const std::string& cert,
                      std::vector<std::string> what) {
  what.insert(what.begin(), {"x509", "-in", cert, "-noout"});
  auto run = Openssl(dir, what);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

// The public key of a certificate or of a key file (opened with `passin`).
std::string PublicKeyOfCert(const std::string& dir, const std::string& cert) {
  return CertField(dir, cert, {"-pubkey"});
}
std::string PublicKeyOfKey(const std::string& dir, const std::string& key,
                           const std::string& passin) {
  std::vector<std::string> args = {"pkey", "-in", key, "-pubout"};
  if (!passin.empty()) {
    args.insert(args.end(), {"-passin", passin});
  }
  auto run = Openssl(dir, args);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.out;
}

std::string Verify(const std::string& dir, const std::string& cert,
                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"verify", "-CAfile", "ca.pem"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(cert);
  auto run = Openssl(dir, args);
  return run.out + run.err;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A CA made once by examples/ca.yaml; every test copies it into its own
// directory, so the examples that need a signer find ca.pem and ca.key there.
class ExamplesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir_ = std::make_unique<TempDir>();
    WriteFileOrDie(ca_dir_->File("enc.key"), testing::kTestEncKeyFile, 0600);
    ca_run_ = RunExample(ca_dir_->path(), "ca.yaml");
  }
  static void TearDownTestSuite() { ca_dir_.reset(); }

  void SetUp() override {
    ASSERT_EQ(ca_run_.exit_status, 0) << ca_run_.err;
    for (const char* name : {"enc.key", "passphrase", "ca.key", "ca.pem"}) {
      WriteFileOrDie(dir_.File(name), ReadFileOrDie(ca_dir_->File(name)), 0600);
    }
  }

  const std::string& dir() const { return dir_.path(); }

  static std::unique_ptr<TempDir> ca_dir_;
  static ToolRun ca_run_;
  TempDir dir_;
};
std::unique_ptr<TempDir> ExamplesTest::ca_dir_;
ToolRun ExamplesTest::ca_run_;

TEST_F(ExamplesTest, CertificateAuthority) {
  EXPECT_EQ(ca_run_.err, "");
  const std::string& d = ca_dir_->path();
  EXPECT_EQ(FileMode(ca_dir_->File("ca.key")), 0400);
  EXPECT_EQ(FileMode(ca_dir_->File("ca.pem")), 0400);
  EXPECT_EQ(FileMode(ca_dir_->File("passphrase")), 0600);
  EXPECT_EQ(ReadFileOrDie(ca_dir_->File("passphrase")).size(), 43u);
  EXPECT_TRUE(
      ReadFileOrDie(ca_dir_->File("ca.key")).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY"));
  const std::string text = CertField(d, "ca.pem", {"-text"});
  EXPECT_TRUE(Contains(text, "CA:TRUE")) << text;
  EXPECT_TRUE(Contains(text, "Public-Key: (2048 bit)")) << text;
  EXPECT_EQ(CertField(d, "ca.pem", {"-subject"}),
            "subject=C = NL, ST = Noord-Holland, L = Amsterdam, O = Example Corp, OU = Platform, "
            "CN = Example Demo CA\n");
  // Ten years, from the expiry 87600h.
  EXPECT_EQ(Openssl(d, {"x509", "-in", "ca.pem", "-noout", "-checkend", "315359000"}).exit_status,
            0);
  EXPECT_NE(Openssl(d, {"x509", "-in", "ca.pem", "-noout", "-checkend", "315361000"}).exit_status,
            0);
  EXPECT_EQ(PublicKeyOfKey(d, "ca.key", "file:passphrase"), PublicKeyOfCert(d, "ca.pem"));
}

TEST_F(ExamplesTest, ServerSignedByTheCa) {
  auto run = RunExample(dir(), "server.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Verify(dir(), "server.pem", {"-purpose", "sslserver"}), "server.pem: OK\n");
  EXPECT_EQ(Verify(dir(), "server.pem", {"-purpose", "sslclient"}), "server.pem: OK\n");
  const std::string text = CertField(dir(), "server.pem", {"-text"});
  EXPECT_TRUE(Contains(text,
                       "DNS:server.example.test, DNS:localhost, IP Address:127.0.0.1, "
                       "IP Address:0:0:0:0:0:0:0:1"))
      << text;
  EXPECT_TRUE(Contains(text, "CA:FALSE")) << text;
  EXPECT_EQ(PublicKeyOfKey(dir(), "server.key", "file:passphrase"),
            PublicKeyOfCert(dir(), "server.pem"));
  EXPECT_EQ(FileMode(dir_.File("server.key")), 0400);
  EXPECT_EQ(FileMode(dir_.File("server.pem")), 0400);
}

TEST_F(ExamplesTest, SelfSigned) {
  auto run = RunExample(dir(), "selfsigned.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Unset attributes are left out, not written empty: strict parsers refuse
  // an empty C, ST, L or OU.
  EXPECT_EQ(CertField(dir(), "selfsigned.pem", {"-subject"}),
            "subject=O = Example Corp, CN = standalone.example.test\n");
  EXPECT_EQ(CertField(dir(), "selfsigned.pem", {"-issuer"}),
            "issuer=O = Example Corp, CN = standalone.example.test\n");
  const std::string text = CertField(dir(), "selfsigned.pem", {"-text"});
  EXPECT_TRUE(Contains(text, "DNS:standalone.example.test, IP Address:192.0.2.10")) << text;
  // Signed by its own key: the certificate verifies with its own public key.
  auto pub =
      Openssl(dir(), {"x509", "-in", "selfsigned.pem", "-noout", "-pubkey", "-out", "self.pub"});
  ASSERT_EQ(pub.exit_status, 0) << pub.err;
  EXPECT_EQ(PublicKeyOfKey(dir(), "selfsigned.key", "file:passphrase"),
            ReadFileOrDie(dir_.File("self.pub")));
  // 30 days.
  EXPECT_EQ(Openssl(dir(), {"x509", "-in", "selfsigned.pem", "-noout", "-checkend", "2591000"})
                .exit_status,
            0);
  EXPECT_NE(Openssl(dir(), {"x509", "-in", "selfsigned.pem", "-noout", "-checkend", "2593000"})
                .exit_status,
            0);
}

TEST_F(ExamplesTest, ClientWithGroupAttribute) {
  auto run = RunExample(dir(), "client.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto lines = ParseLog(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].severity, 'I');
  EXPECT_EQ(lines[0].message, "added attribute group 'client'");
  EXPECT_EQ(Verify(dir(), "client.pem", {"-purpose", "sslclient"}), "client.pem: OK\n");
  EXPECT_NE(Verify(dir(), "client.pem", {"-purpose", "sslserver"}), "client.pem: OK\n");
  const std::string text = CertField(dir(), "client.pem", {"-text"});
  EXPECT_TRUE(Contains(text, "serialNumber = ds-0042")) << text;
  EXPECT_TRUE(Contains(text, "id-aca-group")) << text;  // 1.3.6.1.5.5.7.10.4
  EXPECT_TRUE(Contains(text, "Digital Signature\n")) << text;
}

TEST_F(ExamplesTest, RenewReusesTheKey) {
  auto first = RunExample(dir(), "server.yaml");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string key_before = ReadFileOrDie(dir_.File("server.key"));
  const std::string serial_before = CertField(dir(), "server.pem", {"-serial"});

  auto run = RunExample(dir(), "renew.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto lines = ParseLog(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].message, "Reusing existing private key to generate cert");
  EXPECT_EQ(ReadFileOrDie(dir_.File("server.key")), key_before);
  EXPECT_NE(CertField(dir(), "server.pem", {"-serial"}), serial_before);
  EXPECT_EQ(Verify(dir(), "server.pem"), "server.pem: OK\n");
  EXPECT_EQ(PublicKeyOfKey(dir(), "server.key", "file:passphrase"),
            PublicKeyOfCert(dir(), "server.pem"));
}

// Run twice, the converge example writes its pair once and then leaves it.
TEST_F(ExamplesTest, ConvergeLeavesACurrentPairAlone) {
  auto first = RunExample(dir(), "converge.yaml");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(Contains(first.err, "] Renewing server.pem: it does not exist\n")) << first.err;
  EXPECT_TRUE(Contains(Verify(dir(), "server.pem"), "server.pem: OK"))
      << Verify(dir(), "server.pem");
  const std::string key = ReadFileOrDie(dir_.File("server.key"));
  const std::string cert = ReadFileOrDie(dir_.File("server.pem"));
  auto again = RunExample(dir(), "converge.yaml");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(Contains(again.err, "] Certificate server.pem is current until ")) << again.err;
  EXPECT_EQ(ReadFileOrDie(dir_.File("server.key")), key);
  EXPECT_EQ(ReadFileOrDie(dir_.File("server.pem")), cert);
}

TEST_F(ExamplesTest, EncryptInPlace) {
  auto gen = Openssl(dir(), {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                             "-out", "plain.key"});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;
  const std::string pub = PublicKeyOfKey(dir(), "plain.key", "");

  auto run = RunExample(dir(), "encrypt.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string encrypted = ReadFileOrDie(dir_.File("plain.key"));
  EXPECT_TRUE(encrypted.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")) << encrypted;
  EXPECT_EQ(FileMode(dir_.File("plain.key")), 0400);
  EXPECT_EQ(PublicKeyOfKey(dir(), "plain.key", "file:passphrase"), pub);

  // A second run leaves the encrypted file alone.
  auto again = RunExample(dir(), "encrypt.yaml");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  auto lines = ParseLog(again.err);
  ASSERT_EQ(lines.size(), 1u) << again.err;
  EXPECT_EQ(lines[0].severity, 'I');
  EXPECT_EQ(lines[0].message, "Key file is already encrypted.");
  EXPECT_EQ(ReadFileOrDie(dir_.File("plain.key")), encrypted);
}

TEST_F(ExamplesTest, UpdatePassphraseMovesAnOldSchemeKey) {
  // A key encrypted under the old-scheme passphrase of the same encryption key.
  auto gen = Openssl(dir(), {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                             "-out", "plain.key"});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;
  auto key = auth::LoadKeyPem(auth::pemutil::FilePath{dir_.File("plain.key")}, platform::Secret());
  ASSERT_TRUE(key) << key.error().Text();
  auto enc_key = auth::EncryptionKey(dir_.File("enc.key"));
  ASSERT_TRUE(enc_key) << enc_key.error().Text();
  ASSERT_TRUE(auth::SavePrivateKeyPEM(dir_.File("legacy.key"), key->get(),
                                      auth::GenPassphraseOld(enc_key->view())));
  const std::string pub = PublicKeyOfKey(dir(), "plain.key", "");
  // The current passphrase does not open it yet.
  EXPECT_NE(Openssl(dir(), {"pkey", "-in", "legacy.key", "-passin", "file:passphrase", "-noout"})
                .exit_status,
            0);

  // No cert: the in-place encryption step runs first and finds the file
  // encrypted; the move itself logs nothing.
  auto run = RunExample(dir(), "update-passphrase.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto first_lines = ParseLog(run.err);
  ASSERT_EQ(first_lines.size(), 1u) << run.err;
  EXPECT_EQ(first_lines[0].message, "Key file is already encrypted.");
  EXPECT_EQ(PublicKeyOfKey(dir(), "legacy.key", "file:passphrase"), pub);
  EXPECT_EQ(FileMode(dir_.File("legacy.key")), 0400);

  // Already under the current passphrase: two info lines, file untouched.
  const std::string moved = ReadFileOrDie(dir_.File("legacy.key"));
  auto again = RunExample(dir(), "update-passphrase.yaml");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  auto lines = ParseLog(again.err);
  ASSERT_EQ(lines.size(), 3u) << again.err;
  EXPECT_EQ(lines[0].message, "Key file is already encrypted.");
  EXPECT_EQ(lines[1].message, "Cannot decrypt key file legacy.key with old passphrase");
  EXPECT_EQ(lines[2].message, "Key file is already encrypted with current passphrase.");
  EXPECT_EQ(ReadFileOrDie(dir_.File("legacy.key")), moved);
}

TEST_F(ExamplesTest, EcdsaServerKey) {
  auto run = RunExample(dir(), "ecdsa.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Verify(dir(), "ecdsa.pem", {"-purpose", "sslserver"}), "ecdsa.pem: OK\n");
  auto text =
      Openssl(dir(), {"pkey", "-in", "ecdsa.key", "-passin", "file:passphrase", "-noout", "-text"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_TRUE(Contains(text.out, "NIST CURVE: P-256")) << text.out;
  EXPECT_EQ(PublicKeyOfKey(dir(), "ecdsa.key", "file:passphrase"),
            PublicKeyOfCert(dir(), "ecdsa.pem"));
  // Signed by the RSA CA.
  EXPECT_TRUE(Contains(CertField(dir(), "ecdsa.pem", {"-text"}),
                       "Signature Algorithm: sha256WithRSAEncryption"));
}

TEST_F(ExamplesTest, ServerWithChainFile) {
  auto run = RunExample(dir(), "server-chain.yaml");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadFileOrDie(dir_.File("web-chain.pem")),
            ReadFileOrDie(dir_.File("web.pem")) + ReadFileOrDie(dir_.File("ca.pem")));
  EXPECT_EQ(FileMode(dir_.File("web-chain.pem")), 0400);
  // The chain file stands in for the certificate wherever one is read.
  EXPECT_EQ(Verify(dir(), "web-chain.pem", {"-purpose", "sslserver"}), "web-chain.pem: OK\n");
  EXPECT_EQ(PublicKeyOfKey(dir(), "web.key", "file:passphrase"),
            PublicKeyOfCert(dir(), "web-chain.pem"));
}

// Every ```yaml block of the README names the example it shows
// (```yaml examples/NAME) and is that file, byte for byte, as is every block of
// another language that names one; every example is shown.
TEST(ReadmeTest, YamlBlocksAreTheExampleFiles) {
  std::istringstream readme(ReadFileOrDie(kSource + "/README.md"));
  const std::regex open(R"(^```(\w*)(?: (\S+))?$)");
  std::vector<std::string> shown;
  std::string line;
  while (std::getline(readme, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, open)) {
      continue;
    }
    if (!m[2].matched) {
      ASSERT_NE(m[1], "yaml") << "a yaml block without a file name: " << line;
      while (std::getline(readme, line) && line != "```") {
      }
      continue;
    }
    const std::string name = m[2];
    std::string body;
    while (std::getline(readme, line) && line != "```") {
      body += line + "\n";
    }
    SCOPED_TRACE(name);
    ASSERT_TRUE(name.starts_with("examples/")) << name;
    EXPECT_EQ(body, ReadFileOrDie(kSource + "/" + name));
    shown.push_back(name.substr(9));
  }
  for (const char* example :
       {"ca.yaml", "server.yaml", "selfsigned.yaml", "renew.yaml", "encrypt.yaml",
        "update-passphrase.yaml", "client.yaml", "ecdsa.yaml", "server-chain.yaml", "converge.yaml",
        "acme.yaml", "acme-public.yaml", "ansible/orvane-pki.yml", "cron/orvane-pki"}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), example), shown.end())
        << example << " is not shown in the README";
  }
}

// scripts/demo as `make demo` runs it, into a directory of the test's own.
ToolRun RunDemo(const TempDir& cwd) {
  return RunProgram({"/bin/bash", kSource + "/scripts/demo", cwd.File("demo")},
                    {.cwd = cwd.path(), .env = {{"ORVANE_PKI", ORVANE_TOOL}}});
}

TEST(DemoTest, IssuesAVerifiableChainAndPrintsWorkingCommands) {
  TempDir cwd;
  auto run = RunDemo(cwd);
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::string demo = cwd.File("demo");
  for (const char* name : {"ca.key", "ca.pem", "server.key", "server.pem"}) {
    EXPECT_EQ(FileMode(demo + "/" + name), 0400) << name;
  }
  EXPECT_EQ(FileMode(demo + "/passphrase"), 0600);
  EXPECT_EQ(FileMode(demo + "/enc.key"), 0600);
  EXPECT_TRUE(Contains(ReadFileOrDie(demo + "/enc.key").substr(0, 60), "DEMO"));
  EXPECT_TRUE(ReadFileOrDie(demo + "/server.key").starts_with("-----BEGIN ENCRYPTED PRIVATE KEY"));

  // The commands it prints work from where it was run: first the tool runs
  // it made (run again, they issue a fresh CA and server certificate), then
  // the inspection commands, which see the new chain.
  std::vector<std::string> tool_commands;
  std::vector<std::string> commands;
  std::istringstream out(run.out);
  std::string line;
  while (std::getline(out, line)) {
    if (line.starts_with("$ ")) {
      tool_commands.push_back(line.substr(2));
    } else if (line.starts_with("  openssl ")) {
      commands.push_back(line.substr(2));
    }
  }
  ASSERT_EQ(tool_commands.size(), 2u) << run.out;
  EXPECT_TRUE(tool_commands[0].starts_with("(cd demo && ")) << tool_commands[0];
  EXPECT_TRUE(tool_commands[0].ends_with(" -config " + kSource + "/examples/ca.yaml)"))
      << tool_commands[0];
  EXPECT_TRUE(tool_commands[1].ends_with(" -config " + kSource + "/examples/server.yaml)"))
      << tool_commands[1];
  const std::string first_ca = ReadFileOrDie(demo + "/ca.pem");
  for (const std::string& c : tool_commands) {
    SCOPED_TRACE(c);
    auto r = RunProgram({"/bin/sh", "-c", c}, {.cwd = cwd.path()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(ReadFileOrDie(demo + "/ca.pem"), first_ca);
  ASSERT_EQ(commands.size(), 4u) << run.out;
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    auto r = RunProgram({"/bin/sh", "-c", c}, {.cwd = cwd.path()});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    if (c.starts_with("openssl verify")) {
      EXPECT_EQ(r.out, "demo/server.pem: OK\n");
    }
  }

  // A second run starts afresh (the 0400 files are no obstacle).
  const std::string ca_before = ReadFileOrDie(demo + "/ca.pem");
  auto again = RunDemo(cwd);
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_NE(ReadFileOrDie(demo + "/ca.pem"), ca_before);
}

TEST(DemoTest, LeavesADirectoryItDidNotMakeAlone) {
  TempDir cwd;
  ASSERT_EQ(::mkdir(cwd.File("demo").c_str(), 0755), 0);
  WriteFileOrDie(cwd.File("demo/precious"), "keep me");
  auto run = RunDemo(cwd);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(Contains(run.err, "was not made by the demo")) << run.err;
  EXPECT_EQ(ReadFileOrDie(cwd.File("demo/precious")), "keep me");
}

}  // namespace
}  // namespace orvane
