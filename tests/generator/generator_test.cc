// SPDX-License-Identifier: Apache-2.0
#include "generator/generator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth/algo.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace orvane::generator {
namespace {

using orvane::testing::FileMode;
using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

TEST(SetPassphraseTest, WritesDerivedPassphraseWithMode0600) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  // The file already exists with other text and mode 0644, so this covers replacing, not only
  // creating. Any leftover old byte would break the exact comparison below.
  WriteFileOrDie(dir.File("pass"), "an older and longer passphrase file", 0644);
  Config config;
  config.EncKeyFile = dir.File("enc.key");
  config.PassphraseFile = dir.File("pass");
  // With a zero umask the process strips no permission bits, so the 0600 seen later has to come
  // from SetPassphrase itself. The old mask is put back before the first ASSERT, which could
  // return early.
  mode_t old_mask = ::umask(0);
  auto r = SetPassphrase(config);
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string want = std::string(auth::GenPassphrase(testing::kTestEncKeyRaw).view());
  EXPECT_EQ(config.Passphrase.view(), want);
  EXPECT_EQ(ReadFileOrDie(dir.File("pass")), want);
  EXPECT_EQ(FileMode(dir.File("pass")), 0600);
}

TEST(SetPassphraseTest, NoEncryptionKeyWritesEmptyFile) {
  TempDir dir;
  Config config;
  config.PassphraseFile = dir.File("pass");
  // Without an EncKeyFile the call succeeds and still creates the file, with no bytes in it.
  ASSERT_TRUE(SetPassphrase(config).has_value());
  EXPECT_TRUE(config.Passphrase.empty());
  EXPECT_EQ(ReadFileOrDie(dir.File("pass")), "");
}

TEST(SetPassphraseTest, FailuresLeaveNoPassphrase) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  Config config;
  config.Passphrase = Secret(std::string_view("stale"));
  config.EncKeyFile = dir.File("enc.key");
  // The directory does not exist, so the write fails and the system's reason must end the message.
  config.PassphraseFile = dir.File("missing/pass");
  auto r = SetPassphrase(config);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().ends_with("No such file or directory")) << r.error().Text();

  // Now the key is unreadable while the output path is usable. The preset "stale" value must be
  // gone and no file may have been created.
  config.EncKeyFile = dir.File("none.key");
  config.PassphraseFile = dir.File("pass");
  ASSERT_FALSE(SetPassphrase(config).has_value());
  EXPECT_TRUE(config.Passphrase.empty());
  EXPECT_EQ(FileMode(dir.File("pass")), -1);
}

TEST(GenPassphraseOldTest, RawBytesOfTheSameDerivation) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  Config config;
  config.EncKeyFile = dir.File("enc.key");
  auto old = GenPassphraseOld(config);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, auth::GenPassphraseOld(testing::kTestEncKeyRaw));
  // An unset key file is a success with an empty result, not an error.
  Config none;
  auto empty = GenPassphraseOld(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orvane::generator
