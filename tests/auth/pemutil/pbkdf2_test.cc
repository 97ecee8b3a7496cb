// SPDX-License-Identifier: Apache-2.0
#include "auth/pemutil/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvane::auth::pemutil {
namespace {

// Checks Pbkdf2Hmac in two ways: against fixed hex answers, and against libcrypto's
// PKCS5_PBKDF2_HMAC for input shapes the fixed answers leave out. Both tests walk a table of cases
// and label each one with SCOPED_TRACE, so a failure names its row. Passwords and salts are held
// as strings and handed over as byte spans that borrow the characters, so the string must outlive
// the call. The output length is not an argument of its own: it is the size of the vector passed
// in.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Asks for exactly `length` bytes by sizing the vector first, then returns them as 2 * length hex
// digits. The digits are lowercase because the expected strings are compared as text.
std::string derive(Pbkdf2Digest digest, std::string_view password, std::string_view salt,
                   unsigned iterations, size_t length) {
  std::vector<uint8_t> out(length);
  Pbkdf2Hmac(digest, bytesOf(password), bytesOf(salt), iterations, out);
  std::string hex;
  for (uint8_t b : out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // High half first, so 0x4b becomes "4b".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

using namespace std::string_view_literals;

// Published vectors: RFC 6070 for HMAC-SHA-1; for HMAC-SHA-256 the same
// inputs as commonly published, plus the two of RFC 7914 section 11. They
// cover multi-block output, a length that is not a whole block, and NUL
// bytes inside the password and salt.
TEST(Pbkdf2HmacTest, KnownAnswers) {
  struct Case {
    Pbkdf2Digest digest;
    std::string_view password;
    std::string_view salt;
    unsigned iterations;
    // Also sets the length to derive: 50 digits ask for 25 bytes, which for SHA-1 is one 20-byte
    // block and 5 bytes of a second.
    std::string_view hex;
  };
  constexpr auto kSha1 = Pbkdf2Digest::kSha1;
  constexpr auto kSha256 = Pbkdf2Digest::kSha256;
  // The sv suffix keeps embedded NULs: "pass\0word"sv has 9 characters, while a view made from the
  // plain literal would stop after 4.
  const Case kCases[] = {
      {kSha1, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {kSha1, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {kSha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {kSha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {kSha1, "pass\0word"sv, "sa\0lt"sv, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
      {kSha256, "password", "salt", 1,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {kSha256, "password", "salt", 2,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {kSha256, "password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {kSha256, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {kSha256, "pass\0word"sv, "sa\0lt"sv, 4096, "89b69d0516f829893c696226650a8687"},
      {kSha256, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {kSha256, "Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.password) + " / " + std::string(c.salt) + " / " +
                 std::to_string(c.iterations));
    EXPECT_EQ(derive(c.digest, c.password, c.salt, c.iterations, c.hex.size() / 2), c.hex);
  }
}

// Shapes the vectors leave out, against libcrypto: empty password or salt
// (an empty passphrase file, a salt-less key), a password longer than the
// hash block (hashed down first), and lengths one past a block boundary.
TEST(Pbkdf2HmacTest, MatchesLibcryptoOnEdgeShapes) {
  // The strings own their data because some rows build them at run time; a view of such a
  // temporary would dangle.
  struct Case {
    std::string password;
    std::string salt;
    unsigned iterations;
    size_t length;
  };
  // Both digests have a 64-byte input block, so 65 is the shortest password that gets hashed
  // first. Length 21 is one past a SHA-1 output block, 33 and 65 one past one and two SHA-256
  // blocks.
  const Case kCases[] = {
      {"", "salt", 3, 32},
      {"password", "", 3, 32},
      {std::string(65, 'p'), "salt", 2, 21},
      {std::string(200, 'q'), std::string(100, 's'), 5, 33},
      {"x", "y", 1, 1},
      {"x", "y", 7, 65},
  };
  for (const Case& c : kCases) {
    for (auto [digest, md] : {std::pair{Pbkdf2Digest::kSha1, EVP_sha1()},
                              std::pair{Pbkdf2Digest::kSha256, EVP_sha256()}}) {
      SCOPED_TRACE(std::to_string(c.password.size()) + "-byte password, " +
                   std::to_string(c.salt.size()) + "-byte salt, length " +
                   std::to_string(c.length) + ", " + EVP_MD_get0_name(md));
      std::vector<uint8_t> want(c.length);
      // Fatal on failure, since `want` would then hold no reference to compare with.
      ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                  reinterpret_cast<const unsigned char*>(c.salt.data()),
                                  static_cast<int>(c.salt.size()), static_cast<int>(c.iterations),
                                  md, static_cast<int>(c.length), want.data()),
                1);
      // The non-zero fill makes an output byte that is never written show up as a mismatch, unless
      // the expected byte happens to be 0xAA.
      std::vector<uint8_t> got(c.length, 0xAA);
      Pbkdf2Hmac(digest, bytesOf(c.password), bytesOf(c.salt), c.iterations, got);
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace orvane::auth::pemutil
