// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>

#include "auth/cert.h"
#include "auth/pemutil/internal.h"
#include "support/tempdir.h"

namespace orvane::auth {
namespace {

using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;
namespace pu = pemutil;

// Nothing checks here that the fixture exists. A mistyped name given to LoadKeyPem shows up as
// ErrReadFile.
std::string FixturePath(const std::string& name) {
  return std::string(ORVANE_TESTDATA) + "/keys/" + name;
}

// Loads one encrypted key by path and from memory, then compares it with an unencrypted fixture.
// Both fixtures must hold the same RSA key, which is how the test knows that decryption gave the
// right key and not just some key.
TEST(LoadKeyPemTest, InputKindsAndPassphrases) {
  const std::string pem = ReadFileOrDie(FixturePath("rsa_pbkdf2_sha256_aes256cbc.pem"));
  const Secret pass(std::string_view("asdf"));
  auto from_path = LoadKeyPem(pu::FilePath{FixturePath("rsa_pbkdf2_sha256_aes256cbc.pem")}, pass);
  ASSERT_TRUE(from_path) << from_path.error().Text();
  auto from_bytes = LoadKeyPem(pu::PemBytes{pem}, pass);
  ASSERT_TRUE(from_bytes) << from_bytes.error().Text();
  // EVP_PKEY_eq returns 1 for equal keys, but 0 or a negative number otherwise, so the result is
  // compared with 1 and not used as a truth value.
  EXPECT_EQ(EVP_PKEY_eq(from_path->get(), from_bytes->get()), 1);

  auto plain = LoadKeyPem(pu::FilePath{FixturePath("rsa_pkcs8.pem")}, Secret());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(plain->get(), from_path->get()), 1);
}

TEST(LoadPemTest, Errors) {
  TempDir dir;
  const std::string cert = ReadFileOrDie(FixturePath("cert.pem"));
  const std::string key = ReadFileOrDie(FixturePath("rsa_pkcs8.pem"));
  // The key is present, but second. The expected mismatch shows that the loader judges the first
  // block and does not search on for one that fits.
  WriteFileOrDie(dir.File("cert_then_key.pem"), cert + key);
  WriteFileOrDie(dir.File("text.pem"), "hello\n");
  std::string with_header = cert;
  // PEM headers sit between the BEGIN line and the body, closed by a blank line. Inserting after
  // the first line feed, with two line feeds at the end, keeps the block well formed, so the
  // header itself is what gets rejected.
  with_header.insert(with_header.find('\n') + 1, "Comment: hi\n\n");
  WriteFileOrDie(dir.File("cert_header.pem"), with_header);

  const struct {
    const char* name;
    bool as_key;
    std::string path;
    const platform::Sentinel* err;
    std::string text;
  } kCases[] = {
      {"key file holding a certificate first", true, dir.File("cert_then_key.pem"),
       &pu::ErrTypeMismatch, "PEM type mismatch: CERTIFICATE"},
      {"key from text without a block", true, dir.File("text.pem"), &pu::ErrNilBlock,
       "PEM-block is nil"},
      {"cert from text without a block", false, dir.File("text.pem"), &pu::ErrNilBlock,
       "PEM-block is nil"},
      {"missing key file", true, dir.File("missing.pem"), &pu::ErrReadFile,
       "failed to read PEM-encoded file: open " + dir.File("missing.pem") +
           ": No such file or directory"},
      {"missing cert file", false, dir.File("missing.pem"), &pu::ErrReadFile,
       "failed to read PEM-encoded file: open " + dir.File("missing.pem") +
           ": No such file or directory"},
      {"certificate with a header line", false, dir.File("cert_header.pem"),
       &pu::ErrHeadersNotEmpty, "PEM headers are non-empty"},
      {"key given as a certificate", false, FixturePath("rsa_pkcs8.pem"), &pu::ErrTypeMismatch,
       "PEM type mismatch: PRIVATE KEY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branches because each result `r` ends with its branch, while the checks
    // below serve both loaders.
    platform::Error err;
    if (c.as_key) {
      auto r = LoadKeyPem(pu::FilePath{c.path}, Secret());
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = LoadCertPem(pu::FilePath{c.path});
      ASSERT_FALSE(r);
      err = r.error();
    }
    // The sentinel pins the kind of error that callers can test for; the text pins the whole
    // message, including the path and system reason on read failures.
    EXPECT_TRUE(Is(err, *c.err));
    EXPECT_EQ(err.Text(), c.text);
  }
}

TEST(LoadKeyCertPairTest, KeyFirstThenCertificate) {
  TempDir dir;
  const Secret pass(std::string_view("asdf"));
  auto pair = LoadKeyCertPair(FixturePath("rsa_legacy_aes256.pem"), FixturePath("cert.pem"), pass);
  ASSERT_TRUE(pair) << pair.error().Text();
  // Returns 1 only if the certificate's public key belongs to this private key, so the two
  // fixtures must be kept as a pair.
  EXPECT_EQ(X509_check_private_key(pair->cert.get(), pair->key.get()), 1);

  // A bad key is reported even when the certificate path is bad too: the
  // certificate is never looked at.
  auto bad_key = LoadKeyCertPair(dir.File("no-key.pem"), dir.File("no-cert.pem"), pass);
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(Is(bad_key.error(), pu::ErrReadFile));
  // A missing key and a missing certificate give the same sentinel; only the path in the text
  // tells which file was tried.
  EXPECT_NE(bad_key.error().Text().find("no-key.pem"), std::string::npos);
  EXPECT_EQ(bad_key.error().Text().find("no-cert.pem"), std::string::npos);

  // The key file is readable here but the passphrase is wrong. ErrParseKey instead of ErrReadFile
  // shows that the key is also decrypted before the certificate is opened.
  auto wrong_pass = LoadKeyCertPair(FixturePath("rsa_pbkdf2_sha1_aes128cbc.pem"),
                                    dir.File("no-cert.pem"), Secret(std::string_view("nope")));
  ASSERT_FALSE(wrong_pass);
  EXPECT_TRUE(Is(wrong_pass.error(), pu::ErrParseKey));

  // With a good key the load gets as far as the certificate, so this time the error must name that
  // path.
  auto bad_cert = LoadKeyCertPair(FixturePath("rsa_pkcs1.pem"), dir.File("no-cert.pem"), Secret());
  ASSERT_FALSE(bad_cert);
  EXPECT_TRUE(Is(bad_cert.error(), pu::ErrReadFile));
  EXPECT_NE(bad_cert.error().Text().find("no-cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace orvane::auth
