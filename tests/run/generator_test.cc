// SPDX-License-Identifier: Apache-2.0
#include "run/generator.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "run/passphrase.h"
#include "support/keys.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace orvane::run {
using config::Config;
using config::KeyType;

namespace {

using orvane::testing::FileId;
using orvane::testing::FileIdOf;
using orvane::testing::FileMode;
using orvane::testing::ListDir;
using orvane::testing::LogCapture;
using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// Checks how a run derives and stores its passphrase, and how Generate treats its output files as
// one set. The passphrase tests compare the results with the derivations in auth over the same raw
// test key. The file tests share a fixture that first puts a CA on disk and then runs a leaf
// configuration signed by it, so its setup must succeed before a leaf can be made. Runs that are
// refused or fail are judged by comparing file identities and the directory listing around the
// call.
TEST(SetPassphraseTest, WritesDerivedPassphraseWithMode0600) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  // The target exists beforehand with other content and mode 0644, so the checks below cover
  // replacing both, not just creating a new file.
  WriteFileOrDie(dir.File("pass"), "an older and longer passphrase file", 0644);
  Config config;
  config.EncKeyFile = dir.File("enc.key");
  config.PassphraseFile = dir.File("pass");
  // With a zero umask no permission bits are masked off, so the 0600 must come from the code under
  // test. The mask is process-wide, hence put back before an ASSERT can leave the test.
  mode_t old_mask = ::umask(0);
  auto r = SetPassphrase(config, *engine::NewLibcryptoEngine());
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string want = std::string(auth::GenPassphrase(testing::kTestEncKeyRaw).view());
  EXPECT_EQ(config.Passphrase.view(), want);
  EXPECT_EQ(ReadFileOrDie(dir.File("pass")), want);
  EXPECT_EQ(FileMode(dir.File("pass")), 0600);
}

// Without EncKeyFile there is nothing to derive from. That is a success, not an error: the
// passphrase is empty and the file is still created, with no content.
TEST(SetPassphraseTest, NoEncryptionKeyWritesEmptyFile) {
  TempDir dir;
  Config config;
  config.PassphraseFile = dir.File("pass");
  ASSERT_TRUE(SetPassphrase(config, *engine::NewLibcryptoEngine()).has_value());
  EXPECT_TRUE(config.Passphrase.empty());
  EXPECT_EQ(ReadFileOrDie(dir.File("pass")), "");
}

TEST(SetPassphraseTest, FailuresLeaveNoPassphrase) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  Config config;
  // Planted so that an empty passphrase at the end shows it was cleared on the way, not that it
  // was never set.
  config.Passphrase = Secret(std::string_view("stale"));
  config.EncKeyFile = dir.File("enc.key");
  // The key file is readable here and only the passphrase file's directory is missing, so the
  // error has to come from the write.
  config.PassphraseFile = dir.File("missing/pass");
  auto r = SetPassphrase(config, *engine::NewLibcryptoEngine());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().ends_with("No such file or directory")) << r.error().Text();

  config.EncKeyFile = dir.File("none.key");
  config.PassphraseFile = dir.File("pass");
  ASSERT_FALSE(SetPassphrase(config, *engine::NewLibcryptoEngine()).has_value());
  EXPECT_TRUE(config.Passphrase.empty());
  // The key is read before the passphrase file is touched: -1 is no real mode, so a failed read
  // must not have created the file.
  EXPECT_EQ(FileMode(dir.File("pass")), -1);
}

// The old scheme's result must match auth byte for byte when derived from the decoded key, and a
// Config without a key file gives an empty value rather than an error.
TEST(GenPassphraseOldTest, RawBytesOfTheSameDerivation) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  Config config;
  config.EncKeyFile = dir.File("enc.key");
  auto old = GenPassphraseOld(config);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, auth::GenPassphraseOld(testing::kTestEncKeyRaw));
  Config none;
  auto empty = GenPassphraseOld(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A CA made by a run, and a leaf signed by it whose key, certificate and
// chain file go to out/.
class GenerateFilesTest : public ::testing::Test {
 protected:
  // The CA's Expiry of 48 against the leaf's 24 keeps the leaf's validity inside the CA's. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(::mkdir(Out("").c_str(), 0700), 0);
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile);
    Config ca = Base();
    ca.KeyFile = dir_.File("ca.key");
    ca.CertFile = dir_.File("ca.pem");
    ca.IsCA = true;
    ca.Expiry = 48;
    ca.Subject.CommonName = "Test CA";
    auto made = Generate(ca, *engine::NewLibcryptoEngine());
    ASSERT_TRUE(made.has_value()) << made.error().Text();
  }

  // CA and leaf share enc.key, so one passphrase opens both keys. Leaf() relies on that when it
  // marks the signer's key as encrypted, and LeafFilesAgree() when it opens the leaf's.
  Config Base() const {
    Config c;
    c.EncKeyFile = dir_.File("enc.key");
    c.KeyType = KeyType::kECDSAP256;  // quick to make
    c.Expiry = 24;
    return c;
  }

  Config Leaf() const {
    Config c = Base();
    c.KeyFile = Out("leaf.key");
    c.CertFile = Out("leaf.pem");
    c.ChainFile = Out("chain.pem");
    c.Subject.CommonName = "leaf";
    c.Signer = {.CertFile = dir_.File("ca.pem"), .KeyFile = dir_.File("ca.key"), .Encrypted = true};
    return c;
  }

  std::string Out(const std::string& name) const { return dir_.File("out/" + name); }

  // Every file of the test: the inputs and the leaf's outputs.
  std::vector<std::string> Files() const {
    return {dir_.File("enc.key"), dir_.File("ca.key"), dir_.File("ca.pem"),
            Out("leaf.key"),      Out("leaf.pem"),     Out("chain.pem")};
  }

  // Ids follow the order of Files(), so two snapshots can be compared element by element.
  std::vector<FileId> Snapshot() const {
    std::vector<FileId> ids;
    for (const auto& f : Files()) {
      ids.push_back(FileIdOf(f));
    }
    return ids;
  }

  // Whether the leaf's key opens and is the certificate's, and the chain file
  // is the certificate followed by the CA's.
  bool LeafFilesAgree() const {
    auto key = auth::LoadKeyPem(auth::FilePath{Out("leaf.key")},
                                auth::GenPassphrase(testing::kTestEncKeyRaw));
    auto cert = auth::LoadCertPem(auth::FilePath{Out("leaf.pem")});
    // Both loads are tested before they are dereferenced. The chain must be the plain
    // concatenation of the two files, leaf first, with nothing in between.
    return key && cert && X509_check_private_key(cert->get(), key->get()) == 1 &&
           ReadFileOrDie(Out("chain.pem")) ==
               ReadFileOrDie(Out("leaf.pem")) + ReadFileOrDie(dir_.File("ca.pem"));
  }

  TempDir dir_;
};

// The chain file is one of the run's outputs: it may be neither another
// output nor an input. Refused before anything is written.
TEST_F(GenerateFilesTest, AChainFileThatIsAnotherFileIsRefusedBeforeAnyWrite) {
  {
    Config first = Leaf();
    ASSERT_TRUE(Generate(first, *engine::NewLibcryptoEngine()).has_value());
  }
  const std::string chain = Out("chain.pem");
  const auto same = [](const char* a, const std::string& pa, const char* b, const std::string& pb) {
    return std::string("'") + a + "' (" + pa + ") and '" + b + "' (" + pb + ") are the same file";
  };
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;
  } kCases[] = {
      {"chain = cert", [&](Config& c) { c.ChainFile = c.CertFile; },
       same("cert", Out("leaf.pem"), "chain", Out("leaf.pem"))},
      {"chain = key", [&](Config& c) { c.ChainFile = c.KeyFile; },
       same("key", Out("leaf.key"), "chain", Out("leaf.key"))},
      {"chain = passphrasefile", [&](Config& c) { c.PassphraseFile = chain; },
       same("passphrasefile", chain, "chain", chain)},
      {"chain = signer.cert", [&](Config& c) { c.ChainFile = c.Signer.CertFile; },
       same("chain", dir_.File("ca.pem"), "signer.cert", dir_.File("ca.pem"))},
      {"chain = enckeyfile", [&](Config& c) { c.ChainFile = c.EncKeyFile; },
       same("chain", dir_.File("enc.key"), "enckeyfile", dir_.File("enc.key"))},
      {"chain = cert, spelt another way, neither there yet",
       [&](Config& c) {
         c.CertFile = Out("new.pem");
         c.ChainFile = Out("./new.pem");
       },
       same("cert", Out("new.pem"), "chain", Out("./new.pem"))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot();
    Config config = Leaf();
    c.change(config);
    auto r = Generate(config, *engine::NewLibcryptoEngine());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(Snapshot() == before) << "a file changed";
    EXPECT_EQ(ListDir(Out("")), (std::set<std::string>{"leaf.key", "leaf.pem", "chain.pem",
                                                       orvane::testing::kLockFile}));
  }
}

// The chain file joins the key and the certificate in one set: when it cannot
// be written, neither is the pair, and no temporary file is left.
TEST_F(GenerateFilesTest, AChainThatCannotBeWrittenLeavesThePairAsItWas) {
  {
    Config first = Leaf();
    ASSERT_TRUE(Generate(first, *engine::NewLibcryptoEngine()).has_value());
    ASSERT_TRUE(LeafFilesAgree());
  }
  WriteFileOrDie(dir_.File("file"), "not a directory\n");
  const struct {
    const char* name;
    std::string chain;
    const char* reason;
  } kCases[] = {
      {"directory missing", dir_.File("missing/chain.pem"), "No such file or directory"},
      {"directory is a file", dir_.File("file/chain.pem"), "Not a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot();
    Config config = Leaf();
    config.ChainFile = c.chain;
    LogCapture log;
    auto r = Generate(config, *engine::NewLibcryptoEngine());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("write " + c.chain + ": ")) << r.error().Text();
    EXPECT_TRUE(r.error().Text().ends_with(c.reason)) << r.error().Text();
    const auto lines = testing::WithErrorLines(log.TakeLines(), r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "E Failed to save certificate chain: " + r.error().Text());
    EXPECT_TRUE(Snapshot() == before) << "a file changed";
    EXPECT_EQ(ListDir(Out("")), (std::set<std::string>{"leaf.key", "leaf.pem", "chain.pem",
                                                       orvane::testing::kLockFile}));
  }
  EXPECT_TRUE(LeafFilesAgree());
}

}  // namespace
}  // namespace orvane::run
