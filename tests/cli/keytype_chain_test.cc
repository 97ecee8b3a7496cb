// SPDX-License-Identifier: Apache-2.0
// Black-box runs of the key type checks (each refusal leaves the directory as
// it was) and of the chain file: leaf then issuer, byte for byte, mode 0400,
// usable by openssl as the untrusted intermediate, replaced atomically.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::Inode;
using testing::ListDir;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kOpenssl[] = "/usr/bin/openssl";

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : ListDir(dir)) {
    files[name] = ReadFileOrDie(dir + "/" + name);
  }
  return files;
}

ToolRun RunIn(const TempDir& dir, const std::string& yaml, bool fips = false) {
  WriteFileOrDie(dir.File("run.yaml"), yaml);
  std::map<std::string, std::string> env;
  if (fips) {
    env["ORVANE_ENABLE_FIPS"] = "1";
  }
  return RunTool({"-config", "run.yaml"}, {.cwd = dir.path(), .env = env});
}

TEST(KeyTypeRefusalTest, RefusalsNameTheirKeysAndWriteNothing) {
  const std::string kRun =
      "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: leaf.key\ncert: leaf.pem\n"
      "chain: chain.pem\nexpiry: 24\n";
  const std::string kFipsNotice =
      "I FIPS mode is enabled. OpenSSL will be used for crypto operations.";
  const std::string kNoProvider =
      "W the openssl program has no FIPS provider active (openssl list -providers): it runs on "
      "its default provider; activate the FIPS provider in its OpenSSL configuration";
  const std::string kDecode =
      "F Error in unmarshaling the configuration file: yaml: unmarshal errors:\n  line ";
  const struct {
    const char* name;
    std::string yaml;
    bool fips;
    std::vector<std::string> log;  // severity letter, a blank, the message
  } kCases[] = {
      {"ed25519 in FIPS mode",
       kRun + "keytype: ed25519\n",
       true,
       {kFipsNotice, kNoProvider,
        "E Failed to generate private key: ed25519 keys are not supported in FIPS mode",
        "F Error generating certificate/key: ed25519 keys are not supported in FIPS mode"}},
      {"ecdsa-p256 with keysize 2048",
       kRun + "keytype: ecdsa-p256\nkeysize: 2048\n",
       false,
       {kDecode + "8: keysize must be absent or 0 with keytype ecdsa-p256, not 2048"}},
      // The decoder's errors come before the engine's start notice.
      {"keysize first, in FIPS mode",
       kRun + "keysize: 4096\nkeytype: ed25519\n",
       true,
       {kDecode + "7: keysize must be absent or 0 with keytype ed25519, not 4096"}},
      {"unknown keytype",
       kRun + "keytype: ecdsa-p521\n",
       false,
       {kDecode + "7: keytype: cannot unmarshal !!str `ecdsa-p521` into keytype (rsa, "
                  "ecdsa-p256, ecdsa-p384 or ed25519)"}},
      {"keytype names are exact",
       kRun + "keytype: RSA\n",
       false,
       {kDecode + "7: keytype: cannot unmarshal !!str `RSA` into keytype (rsa, ecdsa-p256, "
                  "ecdsa-p384 or ed25519)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
    WriteFileOrDie(dir.File("run.yaml"), c.yaml);
    const auto before = Snapshot(dir.path());
    std::map<std::string, std::string> env;
    if (c.fips) {
      env["ORVANE_ENABLE_FIPS"] = "1";
    }
    auto run = RunTool({"-config", "run.yaml"}, {.cwd = dir.path(), .env = env});
    EXPECT_EQ(run.exit_status, 255);
    std::vector<std::string> log;
    for (const auto& line : ParseLog(run.err)) {
      log.push_back(std::string(1, line.severity) + " " + line.message);
    }
    EXPECT_EQ(log, c.log) << run.err;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// Keys of a fixed size accept keysize 0, which is what a missing keysize is.
TEST(KeyTypeRefusalTest, KeysizeZeroIsAbsent) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
  auto run = RunIn(dir,
                   "enckeyfile: enc.key\nkey: leaf.key\ncert: leaf.pem\nkeytype: ed25519\n"
                   // A subject: a certificate that names nothing draws a warning.
                   "keysize: 0\nexpiry: 1\nsubject: {CN: leaf}\n");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

// A root CA, an intermediate CA signed by it, and a leaf signed by the
// intermediate, each with its chain file.
class ChainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile, 0600);
    auto root = RunIn(dir_,
                      "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: root.key\n"
                      "cert: root.pem\nchain: root-chain.pem\nkeysize: 1024\nisca: yes\n"
                      "expiry: 24\nsubject: {CN: Root}\n");
    ASSERT_EQ(root.exit_status, 0) << root.err;
    auto inter = RunIn(dir_,
                       "enckeyfile: enc.key\nkey: inter.key\ncert: inter.pem\n"
                       "chain: inter-chain.pem\nkeytype: ecdsa-p384\nisca: yes\nexpiry: 24\n"
                       "subject: {CN: Intermediate}\n"
                       "signer: {cert: root.pem, key: root.key, encrypted: yes}\n");
    ASSERT_EQ(inter.exit_status, 0) << inter.err;
  }

  ToolRun IssueLeaf(bool fips = false) {
    return RunIn(dir_,
                 "enckeyfile: enc.key\nkey: leaf.key\ncert: leaf.pem\nchain: chain.pem\n"
                 "keytype: ecdsa-p256\nexpiry: 24\nsubject: {CN: leaf}\n"
                 "signer: {cert: inter.pem, key: inter.key, encrypted: yes}\n",
                 fips);
  }

  ToolRun Verify(std::vector<std::string> args) {
    args.insert(args.begin(), {kOpenssl, "verify", "-CAfile", "root.pem"});
    return RunProgram(args, {.cwd = dir_.path()});
  }

  TempDir dir_;
};

TEST_F(ChainFileTest, LeafThenIssuerByteForByte) {
  ASSERT_EQ(IssueLeaf().exit_status, 0);
  const std::string leaf = ReadFileOrDie(dir_.File("leaf.pem"));
  const std::string inter = ReadFileOrDie(dir_.File("inter.pem"));
  const std::string root = ReadFileOrDie(dir_.File("root.pem"));
  EXPECT_EQ(ReadFileOrDie(dir_.File("chain.pem")), leaf + inter);
  EXPECT_EQ(ReadFileOrDie(dir_.File("inter-chain.pem")), inter + root);
  EXPECT_EQ(ReadFileOrDie(dir_.File("root-chain.pem")), root);  // self-signed: alone
  for (const char* f : {"chain.pem", "inter-chain.pem", "root-chain.pem"}) {
    EXPECT_EQ(FileMode(dir_.File(f)), 0400) << f;
  }

  // The chain file gives openssl the intermediate it lacks; without it the
  // leaf has no path to the root.
  EXPECT_EQ(Verify({"-untrusted", "chain.pem", "leaf.pem"}).out, "leaf.pem: OK\n");
  EXPECT_EQ(Verify({"-untrusted", "chain.pem", "chain.pem"}).out, "chain.pem: OK\n");
  EXPECT_NE(Verify({"leaf.pem"}).exit_status, 0);
}

TEST_F(ChainFileTest, RerunReplacesTheChainAtomically) {
  ASSERT_EQ(IssueLeaf().exit_status, 0);
  const std::string first = ReadFileOrDie(dir_.File("chain.pem"));
  const ino_t first_inode = Inode(dir_.File("chain.pem"));
  const auto listing = Snapshot(dir_.path());

  // FIPS mode this time: the chain is built the same way whichever engine signs.
  auto again = IssueLeaf(/*fips=*/true);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  const std::string second = ReadFileOrDie(dir_.File("chain.pem"));
  EXPECT_NE(second, first);
  EXPECT_EQ(second, ReadFileOrDie(dir_.File("leaf.pem")) + ReadFileOrDie(dir_.File("inter.pem")));
  // Renamed into place (a new inode, the 0400 file never opened for
  // writing), and no temporary file left beside it.
  EXPECT_NE(Inode(dir_.File("chain.pem")), first_inode);
  EXPECT_EQ(FileMode(dir_.File("chain.pem")), 0400);
  std::set<std::string> names_before, names_after;
  for (const auto& [name, _] : listing) {
    names_before.insert(name);
  }
  for (const auto& [name, _] : Snapshot(dir_.path())) {
    names_after.insert(name);
  }
  EXPECT_EQ(names_after, names_before);
}

}  // namespace
}  // namespace orvane
