// SPDX-License-Identifier: Apache-2.0
#include "auth/algo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

namespace orvane::auth {
namespace {

using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// 32 base64 characters: 24 bytes.
constexpr char kKeyLine[] = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u";  // "0123456789abcdefghijklmn"

// The cases show how the key text is found: a 32-byte region starts after the first line feed, or
// at the start of the file if there is none, and is then decoded as base64. A lone key line ending
// in a line feed therefore leaves an empty region and fails at byte 0. Line breaks count towards
// the 32 bytes but not the key: 4 + 2 + 24 + 2 bytes hold 28 base64 characters, which decode to 21
// bytes.
TEST(EncryptionKeyTest, FileCases) {
  const struct {
    const char* name;
    std::string contents;
    std::string want_key;  // when want_err is empty
    std::string want_err;
  } kCases[] = {
      {"key only, no line feed", kKeyLine, "0123456789abcdefghijklmn", ""},
      {"header line then key then more", std::string("header\n") + kKeyLine + "\nmore\nlines",
       "0123456789abcdefghijklmn", ""},
      {"trailing bytes after the region ignored", std::string("h\n") + kKeyLine + "garbage!!",
       "0123456789abcdefghijklmn", ""},
      {"key line with final line feed: region starts after it", std::string(kKeyLine) + "\n", "",
       "illegal base64 data at input byte 0"},
      {"empty file", "", "", "illegal base64 data at input byte 0"},
      {"cut short after 20 characters: the zero fill is not base64",
       std::string("h\n") + std::string(kKeyLine).substr(0, 20), "",
       "illegal base64 data at input byte 20"},
      {"line breaks inside the region skipped", "h\nMDEy\r\nMzQ1Njc4OWFiY2RlZmdoaWpr\r\n",
       "0123456789abcdefghijk", ""},
      {"one padding character: 23 bytes",
       "h\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG0=", "0123456789abcdefghijklm", ""},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case reuses this path, so each write has to replace what the case before it left.
    std::string path = dir.File("enc.key");
    WriteFileOrDie(path, c.contents);
    auto key = EncryptionKey(path);
    if (c.want_err.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      EXPECT_EQ(key->view(), c.want_key);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Text(), c.want_err);
    }
  }
}

TEST(EncryptionKeyTest, RegionIsAlways32BytesZeroFilled) {
  TempDir dir;
  WriteFileOrDie(dir.File("k"), "head\nabc");
  auto region = GetEncryptionKey(dir.File("k"));
  ASSERT_TRUE(region.has_value());
  // The 3 bytes after "head\n" and 29 zeros make 32. The length given to std::string keeps the
  // zeros in the comparison.
  EXPECT_EQ(region->view(), std::string("abc") + std::string(29, '\0'));
}

// The two functions differ on an empty path: EncryptionKey succeeds with an empty key, while
// GetEncryptionKey fails. For a missing file, EncryptionKey does fail, and its text carries the
// path and the system's reason.
TEST(EncryptionKeyTest, EmptyPathAndMissingFile) {
  auto empty = EncryptionKey("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto none = GetEncryptionKey("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "keyfile is empty");

  auto missing = EncryptionKey("/nonexistent/dir/enc.key");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open /nonexistent/dir/enc.key: No such file or directory");
}

// Pins the alphabet, the digest mapping, the PBKDF2 parameters and the
// unpadded encoding (values computed independently with Python's hashlib):
// every key ever protected depends on them.
TEST(PassphraseTest, KnownAnswers) {
  const std::string key = "0123456789abcdefghijklmn";
  auto [password, salt] = genSaltAndPassword(key);
  EXPECT_EQ(password.view(), "N8Q^I6t=)E!zfjlspHyrra<)m<PmH0%<");
  EXPECT_EQ(salt.view(), "M&uidaaQ-?z#*Hsh%!QB(kMCwMCc&~~O");
  EXPECT_EQ(GenPassphrase(key).view(), "gc5tNsfJXDhAlh3Aqdb47MRUPDQ5sPfG53sHxvDhr/l");
  const uint8_t kOld[32] = {0x81, 0xcd, 0xa3, 0x29, 0xfc, 0x99, 0x60, 0x9b, 0x4d, 0x82, 0xdf,
                            0x17, 0xab, 0x0b, 0x79, 0xec, 0x84, 0x83, 0x54, 0x44, 0xf7, 0xad,
                            0x87, 0x40, 0xf3, 0xd8, 0x8e, 0xb2, 0x00, 0xee, 0xaf, 0xfc};
  // This result is raw bytes, not printable text like that of GenPassphrase. It holds a zero byte,
  // so the expected value is built from a span with its length.
  EXPECT_EQ(GenPassphraseOld(key), Secret(std::span<const uint8_t>(kOld)));
}

}  // namespace
}  // namespace orvane::auth
