#include "auth/algo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/tempdir.h"

namespace orvane::auth {
namespace {

using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// 32 base64 characters: 24 bytes.
constexpr char kKeyLine[] = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u";  // "0123456789abcdefghijklmn"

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
      {"cut short after 20 characters", std::string("h\n") + std::string(kKeyLine).substr(0, 20),
       "", "illegal base64 data at input byte 20"},
      {"one padding character: 23 bytes", "h\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG0=",
       "0123456789abcdefghijklm", ""},
      {"two padding characters: 22 bytes", "h\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbA==",
       "0123456789abcdefghijkl", ""},
      {"invalid character", "h\nMDEy*zQ1Njc4OWFiY2RlZmdoaWprbG1u", "",
       "illegal base64 data at input byte 4"},
      {"earlier invalid character reported before the missing bytes", "h\nMD!y", "",
       "illegal base64 data at input byte 2"},
      {"line breaks inside the region skipped", "h\nMDEy\r\nMzQ1Njc4OWFiY2RlZmdoaWpr\r\n",
       "0123456789abcdefghijk", ""},
      {"line break skipped, then incomplete group",
       "h\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1\n", "", "illegal base64 data at input byte 29"},
      {"padding in the wrong place", "h\nMD=yMzQ1Njc4OWFiY2RlZmdoaWprbG1u", "",
       "illegal base64 data at input byte 2"},
      {"data after padding", "h\nMDEyMzQ1Njc4OWFiY2RlZmdoaWp=bG1u", "",
       "illegal base64 data at input byte 28"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(region->view(), std::string("abc") + std::string(29, '\0'));
}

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

// Pins the alphabet (values computed independently with Python's hashlib), the digest mapping and the PBKDF2 parameters: every key
// ever protected depends on these values.
TEST(PassphraseTest, KnownAnswers) {
  const std::string key = "0123456789abcdefghijklmn";
  auto [password, salt] = genSaltAndPassword(key);
  EXPECT_EQ(password.view(), "N8Q^I6t=)E!zfjlspHyrra<)m<PmH0%<");
  EXPECT_EQ(salt.view(), "M&uidaaQ-?z#*Hsh%!QB(kMCwMCc&~~O");
  EXPECT_EQ(GenPassphrase(key).view(), "gc2jKfyZYJtNgt8Xqwt57ISDVET3rYdA89iOsgDur/w");
}

TEST(PassphraseTest, SchemesAgree) {
  for (std::string key : {std::string("k"), std::string(24, '\xff'), std::string()}) {
    Secret current = GenPassphrase(key);
    Secret old = GenPassphraseOld(key);
    ASSERT_EQ(current.size(), 43u);
    ASSERT_EQ(old.size(), 32u);
    EXPECT_EQ(current.view().find('='), std::string_view::npos);
    unsigned char enc[45];
    int len = EVP_EncodeBlock(enc, old.data(), 32);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(enc), len - 1), current.view());
    EXPECT_EQ(GenPassphrase(key), current);  // deterministic
  }
}

}  // namespace
}  // namespace orvane::auth
