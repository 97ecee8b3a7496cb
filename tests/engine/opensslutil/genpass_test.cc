// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/genpass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/algo.h"
#include "engine/opensslutil/fake_openssl.h"
#include "engine/opensslutil/recording_runner.h"
#include "support/tempdir.h"

namespace orvane::engine::opensslutil {
namespace {

using orvane::testing::FakeOpenssl;
using orvane::testing::RecordingRunner;
using orvane::testing::ScopedPath;
using orvane::testing::TempDir;

// Each byte becomes two lowercase digits, high nibble first, so a 0x2c byte gives "2c" and a
// 32-byte digest gives 64 characters. The bytes are read as uint8_t because a negative value would
// index outside kDigits.
std::string Hex(const Secret& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : s.bytes()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(GenPassTest, Sha256SumMatchesKnownDigests) {
  // `data` is a std::string so that the NUL case keeps its full five bytes; a plain literal would
  // end after the first one. The 1 MiB input is larger than a default Linux pipe buffer, so it
  // cannot be handed to a child in one write before the child reads.
  const struct {
    const char* name;
    std::string data;
    const char* digest;
  } kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"hello", "hello", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
      {"binary with NUL and LF", std::string("a\0b\nc", 5),
       "214df3f68e1a607f5baa40cc3315f4316ae58b282b6c0bf288b89fec4da7aa80"},
      {"1 MiB of 'a'", std::string(1 << 20, 'a'),
       "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = sha256Sum(c.data, DefaultRunner());
    // A failed run has to stop here, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    EXPECT_EQ(Hex(*d), c.digest);
  }
}

// Encryption keys as the key file yields them: up to 24 arbitrary bytes.
const std::vector<std::string>& EncryptionKeys() {
  // Built once and returned by reference, so the tests that loop over it see the same keys. The
  // third key begins with a NUL and needs its explicit length of 8; without it the string would be
  // empty.
  static const std::vector<std::string> keys = {
      "k",
      "0123456789abcdefghijklmn",
      std::string("\x00\xff\x7f\x80\n\r\x00\x01", 8),
      std::string(24, '\xff'),
  };
  return keys;
}

TEST(GenPassTest, SamePassphraseAsTheInProcessDerivation) {
  for (const std::string& key : EncryptionKeys()) {
    // The key is traced in hex because it can hold NUL, line breaks and bytes that are not valid
    // text.
    SCOPED_TRACE(Hex(Secret(key)));
    auto p = GenPassphrase(key, DefaultRunner());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // 43 is the length of 32 bytes in unpadded base64: 256 bits at 6 bits a character need 43
    // characters, and padding would add one '=' to make 44.
    EXPECT_EQ(p->size(), 43u);
    EXPECT_EQ(p->view().find('='), std::string_view::npos);
    // The two derivations have to agree byte for byte, or a key encrypted under one passphrase
    // would not open under the other.
    EXPECT_EQ(p->view(), auth::GenPassphrase(key).view());
  }
}

TEST(GenPassTest, SaltAndPasswordMatchTheInProcessMapping) {
  for (const std::string& key : EncryptionKeys()) {
    SCOPED_TRACE(Hex(Secret(key)));
    auto sp = genSaltAndPassword(key, DefaultRunner());
    ASSERT_TRUE(sp.has_value()) << sp.error().Text();
    // The binding goes by position, password first and salt second, while `sp` is read by field
    // name.
    auto [password, salt] = auth::genSaltAndPassword(key);
    EXPECT_EQ(sp->password.view(), password.view());
    EXPECT_EQ(sp->salt.view(), salt.view());
    EXPECT_EQ(sp->password.size(), 32u);
    EXPECT_EQ(sp->salt.size(), 32u);
  }
}

TEST(GenPassTest, DeriveKeyKnownAnswers) {
  const struct {
    const char* name;
    std::string password;
    std::string salt;
    const char* key;
  } kCases[] = {
      // Checked against python hashlib.pbkdf2_hmac('sha256', ..., 15000, 32).
      {"alphabet texts", "pa$$w0rd-32-bytes-of-alphabet!!x", "salt/32-bytes+from+alphabet:;<>?",
       "0e4440a0edc0182f8dccc5a4b47740d60eedf78d1967c3aa67ec3d31270e83c1"},
      {"8-byte salt is enough", "password", "saltsalt", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto k = deriveKey(c.password, c.salt);
    ASSERT_TRUE(k.has_value()) << k.error().Text();
    EXPECT_EQ(k->size(), 32u);
    // A row with a null key checks only that the derivation succeeds and yields 32 bytes.
    if (c.key != nullptr) {
      EXPECT_EQ(Hex(*k), c.key);
    }
  }
}

TEST(GenPassTest, ShortSaltIsRefused) {
  // Seven bytes, one below the limit; the "saltsalt" row above covers the accepted side at exactly
  // eight.
  auto k = deriveKey("password", "1234567");
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().Text(), "salt must be at least 8 bytes");
}

TEST(GenPassTest, ArgumentVectors) {
  // With no answer given, the recorder passes each run on to the real program, so the passphrase
  // compared below is a real one. The runner it hands out points back to `fake`, which must
  // outlive it.
  RecordingRunner fake;
  const std::string key = "0123456789abcdefghijklmn";
  auto p = GenPassphrase(key, fake.Runner());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto [password, salt] = auth::genSaltAndPassword(key);
  // Only the two digests run the program; PBKDF2 runs in this process.
  const std::vector<std::string> dgst = {"dgst", "-binary", "-sha256"};
  const std::vector<std::vector<std::string>> want = {dgst, dgst};
  // Whole vectors are compared, so an extra run, a missing one or an added argument fails the
  // test.
  EXPECT_EQ(fake.Calls(), want);
  EXPECT_EQ(p->view(), auth::GenPassphrase(key).view());
  // No secret is ever on a command line, in any spelling.
  const std::string password_hex = Hex(password);
  const std::string salt_hex = Hex(salt);
  for (std::string_view secret : {p->view(), std::string_view(key), password.view(), salt.view(),
                                  std::string_view(password_hex), std::string_view(salt_hex)}) {
    EXPECT_EQ(fake.ArgText().find(secret), std::string::npos) << secret;
  }
}

TEST(GenPassTest, RunFailures) {
  TempDir empty;
  const std::string not_found = "exec \"openssl\": No such file or directory";
  const struct {
    const char* name;
    const char* body;  // null: no openssl on PATH at all
    std::string sha256;
  } kCases[] = {
      {"not on PATH", nullptr, not_found},
      {"exit 1", "echo 'diagnostic' >&2; exit 1\n", "exit status 1"},
      {"killed", "kill -9 $$\n", "signal: killed"},
      {"short output", "printf 'abc'\n", "openssl dgst printed 3 bytes, want 32"},
      {"truncated digest", "head -c 31 /dev/zero\n", "openssl dgst printed 31 bytes, want 32"},
      // Not cut to its first 32 bytes: that would be a wrong passphrase.
      {"digest and more", "head -c 62 /dev/zero\n", "openssl dgst printed 62 bytes, want 32"},
      {"hex instead of raw",
       "echo e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n",
       "openssl dgst printed 65 bytes, want 32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Just one of the two is filled per row: a script body gets a fake program, a null body a PATH
    // pointing at the empty directory. Both are destroyed at the end of the iteration, before the
    // next row sets up its own.
    std::optional<FakeOpenssl> fake;
    std::optional<ScopedPath> path;
    if (c.body != nullptr) {
      fake.emplace(c.body);
    } else {
      path.emplace(empty.path());
    }
    ::testing::internal::CaptureStderr();
    // The capture spans this run alone, so the "diagnostic" line that the "exit 1" script writes
    // would show up here if it were passed through.
    auto d = sha256Sum("data", DefaultRunner());
    std::string dgst_stderr = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(d.has_value());
    // The byte counts follow from the scripts: the hex row prints 64 digits plus the newline from
    // echo, hence 65.
    EXPECT_EQ(d.error().Text(), c.sha256);
    EXPECT_EQ(dgst_stderr, "");  // the digest run's diagnostics are discarded

    // PBKDF2 needs no program at all.
    auto k = deriveKey("password", "saltsalt");
    ASSERT_TRUE(k.has_value()) << k.error().Text();

    // The digest step fails first, and its error comes back unwrapped.
    auto p = GenPassphrase("key", DefaultRunner());
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Text(), c.sha256);
  }
}

TEST(GenPassTest, DigestRunThatStopsReadingEarly) {
  // The stand-in prints a digest without reading its megabyte of input: the
  // broken pipe is only dropped input, never a signal or an error.
  FakeOpenssl fake("head -c 32 /dev/zero\n");
  // One MiB does not fit in a default Linux pipe buffer, so the writer still has input left when
  // the program exits after its 32 bytes.
  const std::string data(1 << 20, 'x');
  // Whether the program exits before or during a write depends on timing, so the run is repeated
  // to meet more than one ordering.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto d = sha256Sum(data, DefaultRunner());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    // The 32 zero bytes printed come back as 64 '0' digits, which shows that the output is kept
    // although the input was not consumed.
    EXPECT_EQ(Hex(*d), std::string(64, '0'));
  }
}

}  // namespace
}  // namespace orvane::engine::opensslutil
