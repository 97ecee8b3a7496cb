// SPDX-License-Identifier: Apache-2.0
// Secrets stay secret: at the highest verbosity no passphrase, encryption key
// or key material reaches the log; in FIPS mode no openssl command line holds
// them; every file the tool creates has its intended mode whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolOptions;
using testing::ToolRun;
using testing::WriteFileOrDie;

std::string Hex(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

std::string PlainKeyPem() {
  static const std::string pem = [] {
    TempDir dir;
    auto run = RunProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                           "rsa_keygen_bits:1024", "-out", dir.File("k.pem")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return ReadFileOrDie(dir.File("k.pem"));
  }();
  return pem;
}

// A line of the key's base64 body: key material as it would show in a dump.
std::string KeyBodyLine(const std::string& pem) {
  size_t start = pem.find('\n') + 1;
  return pem.substr(start, pem.find('\n', start) - start);
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile, 0600); }

  std::string Common() const {
    return "enckeyfile: " + dir_.File("enc.key") + "\npassphrasefile: " + dir_.File("pass") +
           "\nkey: " + dir_.File("key.pem") + "\n";
  }

  ToolRun Run(const std::string& yaml, ToolOptions opts = {}) {
    WriteFileOrDie(dir_.File("c.yaml"), yaml);
    return RunTool({"-v", "10", "-config", dir_.File("c.yaml")}, opts);
  }

  // The texts that must never show: passphrase (as text and hex), the
  // encryption key (base64, decoded, hex) and private-key material.
  std::vector<std::string> Secrets(const std::string& plain_key = "") const {
    const std::string pass = ReadFileOrDie(dir_.File("pass"));
    EXPECT_EQ(pass.size(), 43u);
    std::vector<std::string> out = {pass,
                                    Hex(pass),
                                    testing::kTestEncKeyBase64,
                                    testing::kTestEncKeyRaw,
                                    Hex(testing::kTestEncKeyRaw),
                                    "PRIVATE KEY"};
    if (!plain_key.empty()) {
      out.push_back(KeyBodyLine(plain_key));
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(SecretsTest, VerboseLogHoldsNoSecret) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string plain_key;  // written to key.pem first, when set
  };
  const Case kCases[] = {
      {"new key and certificate",
       Common() + "cert: " + dir_.File("cert.pem") +
           "\nkeysize: 1024\nexpiry: 24h\nsubject:\n  CN: secrets\n",
       ""},
      {"reused encrypted key",
       Common() + "cert: " + dir_.File("cert.pem") +
           "\nreusekey: true\nexpiry: 24h\nsubject:\n  CN: again\n",
       ""},
      {"in-place encryption", Common(), PlainKeyPem()},
      {"passphrase update of an encrypted key", Common() + "updatekeypassphrase: true\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.plain_key.empty()) {
      ::unlink(dir_.File("key.pem").c_str());
      WriteFileOrDie(dir_.File("key.pem"), c.plain_key, 0600);
    }
    auto run = Run(c.yaml);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const std::string& secret : Secrets(c.plain_key)) {
      EXPECT_EQ(run.err.find(secret), std::string::npos) << "log shows \"" << secret << "\"\n"
                                                         << run.err;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << "stdout shows \"" << secret << "\"";
    }
  }
}

TEST_F(SecretsTest, FipsOpensslCommandLinesHoldNoSecret) {
  // A recording openssl first on PATH: one line per argument, runs separated.
  TempDir bin;
  const std::string argv_log = bin.File("argv.log");
  WriteFileOrDie(bin.File("openssl"),
                 "#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                     argv_log +
                     "'; done\n"
                     "echo ---- >> '" +
                     argv_log +
                     "'\n"
                     "exec /usr/bin/openssl \"$@\"\n",
                 0755);
  const std::string plain = PlainKeyPem();
  WriteFileOrDie(dir_.File("key.pem"), plain, 0600);
  ToolOptions opts;
  opts.env = {{"ORVANE_ENABLE_FIPS", "1"}, {"PATH", bin.path() + ":/usr/bin:/bin"}};
  auto run = Run(Common(), opts);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(ReadFileOrDie(dir_.File("key.pem")).find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  const std::string argv = ReadFileOrDie(argv_log);
  ASSERT_NE(argv, "");  // the engine did run openssl
  for (const std::string& secret : Secrets(plain)) {
    if (secret == "PRIVATE KEY") {
      continue;  // not secret as an argument (e.g. a format name)
    }
    EXPECT_EQ(argv.find(secret), std::string::npos) << "argv shows \"" << secret << "\"\n" << argv;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << "log shows \"" << secret << "\"";
  }
  // Passwords come only through pipes: no "pass:" or "hexpass:" argument.
  EXPECT_EQ(argv.find("pass:"), std::string::npos) << argv;
}

TEST_F(SecretsTest, CreatedFilesHaveTheirModesUnderAnyUmask) {
  struct Case {
    const char* umask;
    int pass_mode;  // 0600 less the umask
  };
  const Case kCases[] = {{"000", 0600}, {"022", 0600}, {"077", 0600}, {"0277", 0400}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    for (const char* f : {"pass", "key.pem", "cert.pem"}) {
      ::unlink(dir_.File(f).c_str());
    }
    WriteFileOrDie(dir_.File("c.yaml"), Common() + "cert: " + dir_.File("cert.pem") +
                                            "\nkeysize: 1024\nexpiry: 1h\nsubject:\n  CN: m\n");
    auto run = RunProgram({"/bin/sh", "-c",
                           std::string("umask ") + c.umask + " && exec \"$0\" -config \"$1\"",
                           ORVANE_TOOL, dir_.File("c.yaml")});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(FileMode(dir_.File("pass")), c.pass_mode);
    EXPECT_EQ(FileMode(dir_.File("key.pem")), 0400);
    EXPECT_EQ(FileMode(dir_.File("cert.pem")), 0400);
  }
}

}  // namespace
}  // namespace orvane
