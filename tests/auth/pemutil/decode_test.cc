// SPDX-License-Identifier: Apache-2.0
#include "auth/pemutil/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "support/tempdir.h"

namespace orvane::auth::pemutil {
namespace {

using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

std::string Fixture(const std::string& name) {
  return ReadFileOrDie(std::string(ORVANE_TESTDATA) + "/keys/" + name);
}

TEST(DecodePEMBlockTest, FindsTheFirstWellFormedBlock) {
  // 48 bytes of 0x00..0x2f fill one base64 line exactly.
  const std::string k48 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v";
  const struct {
    const char* name;
    std::string input;
    bool found;
    std::string type;
    std::string body;  // decoded body
    std::map<std::string, std::string> headers;
    std::string rest;
  } kCases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", true, "X", "hello", {}, ""},
      {"text before the block is skipped",
       "junk line\nmore: junk\n-----BEGIN X-----\naGVsbG8=\n-----END X-----\nafter\n",
       true,
       "X",
       "hello",
       {},
       "after\n"},
      {"BEGIN not at line start is no block",
       "xx-----BEGIN X-----\naGVsbG8=\n-----END X-----\n",
       false,
       "",
       "",
       {},
       ""},
      {"headers are trimmed and end at the first line without a colon",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type:  4,ENCRYPTED \n\tDEK-Info : AES-128-CBC,00\n\n"
       "aGVs\nbG8=\n-----END RSA PRIVATE KEY-----\n",
       true,
       "RSA PRIVATE KEY",
       "hello",
       {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00"}},
       ""},
      {"spaces tabs CR and blank lines in the body are ignored",
       "-----BEGIN X-----\r\naG V\tsb\r\n\r\nG8=  \r\n-----END X-----  \r\nnext",
       true,
       "X",
       "hello",
       {},
       "next"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", true, "X", "", {}, ""},
      {"END line without a line feed ends the input",
       "-----BEGIN X-----\naGVsbG8=\n-----END X-----",
       true,
       "X",
       "hello",
       {},
       ""},
      {"trailing blanks on BEGIN and END lines",
       "-----BEGIN X----- \t\naGVsbG8=\n-----END X-----\t \n",
       true,
       "X",
       "hello",
       {},
       ""},
      {"a body of 48 bytes fills its line",
       "-----BEGIN X-----\n" + k48 + "\n-----END X-----\n",
       true,
       "X",
       std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"
                   " !\"#$%&'()*+,-./",
                   48),
       {},
       ""},
      {"a broken candidate is passed over for the next",
       "-----BEGIN X-----\n!!!!\n-----END X-----\n-----BEGIN Y-----\naGk=\n-----END Y-----\nz",
       true,
       "Y",
       "hi",
       {},
       "z"},
      {"mismatched END label fails that candidate",
       "-----BEGIN X-----\naGk=\n-----END Y-----\n-----BEGIN Z-----\naGk=\n-----END Z-----\n",
       true,
       "Z",
       "hi",
       {},
       ""},
      {"a candidate inside another's body is found after the first fails",
       "-----BEGIN A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       true,
       "B",
       "hi",
       {},
       ""},
      {"only the first block counts",
       "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n",
       true,
       "A",
       "hi",
       {},
       "-----BEGIN B-----\naGk=\n-----END B-----\n"},
      {"text after the END label on its line fails",
       "-----BEGIN X-----\naGk=\n-----END X----- x\n",
       false,
       "",
       "",
       {},
       ""},
      {"BEGIN line without closing dashes",
       "-----BEGIN X----\naGk=\n-----END X----\n",
       false,
       "",
       "",
       {},
       ""},
      {"no END line", "-----BEGIN X-----\naGk=\n", false, "", "", {}, ""},
      {"data after padding",
       "-----BEGIN X-----\naGk=aGk=\n-----END X-----\n",
       false,
       "",
       "",
       {},
       ""},
      {"unpadded base64 is refused",
       "-----BEGIN X-----\naGk\n-----END X-----\n",
       false,
       "",
       "",
       {},
       ""},
      {"headers running to the end of input",
       "-----BEGIN X-----\nA: b\nC: d",
       false,
       "",
       "",
       {},
       ""},
      {"empty input", "", false, "", "", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BlockDecodeResult r = DecodePEMBlock(c.input);
    ASSERT_EQ(r.block.has_value(), c.found);
    if (!c.found) {
      EXPECT_EQ(r.rest_offset, 0u);
      continue;
    }
    EXPECT_EQ(r.block->type, c.type);
    EXPECT_EQ(r.block->bytes.view(), c.body);
    EXPECT_EQ(r.block->headers, c.headers);
    EXPECT_EQ(std::string_view(c.input).substr(r.rest_offset), c.rest);
  }
}

TEST(NewDecodedPEMTest, InputKinds) {
  const std::string pem = "pre\n-----BEGIN X-----\naGk=\n-----END X-----\npost\n";
  {
    SCOPED_TRACE("bytes");
    auto d = NewDecodedPEM(PemBytes{pem});
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->bytes.view(), pem);
    ASSERT_TRUE(d->block);
    EXPECT_EQ(d->block->type, "X");
    EXPECT_EQ(d->rest.view(), "post\n");
  }
  {
    SCOPED_TRACE("no block: rest is the whole input, no error");
    auto d = NewDecodedPEM(PemBytes{"just text\n"});
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->block);
    EXPECT_EQ(d->rest.view(), "just text\n");
  }
  {
    SCOPED_TRACE("path");
    TempDir dir;
    WriteFileOrDie(dir.File("a.pem"), pem);
    auto d = NewDecodedPEM(FilePath{dir.File("a.pem")});
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->bytes.view(), pem);
    ASSERT_TRUE(d->block);
    EXPECT_EQ(d->block->bytes.view(), "hi");
  }
  {
    SCOPED_TRACE("block");
    Block b;
    b.type = "CERTIFICATE";
    b.bytes = Secret(std::string_view("hi"));
    auto d = NewDecodedPEM(std::move(b));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bytes.view(), "-----BEGIN CERTIFICATE-----\naGk=\n-----END CERTIFICATE-----\n");
    ASSERT_TRUE(d->block);
    EXPECT_EQ(d->block->bytes.view(), "hi");
    EXPECT_TRUE(d->rest.empty());
  }
  {
    SCOPED_TRACE("missing file");
    TempDir dir;
    auto d = NewDecodedPEM(FilePath{dir.File("nope.pem")});
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrReadFile));
    EXPECT_EQ(d.error().Text(), "failed to read PEM-encoded file: open " + dir.File("nope.pem") +
                                    ": No such file or directory");
  }
  {
    SCOPED_TRACE("no input");
    auto d = NewDecodedPEM(PemInput{});
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrInputNotDecodable));
    EXPECT_EQ(d.error().Text(), "input cannot be PEM-decoded: no input");
  }
}

TEST(IsValidPEMBlockTest, Rules) {
  auto block = [](std::string type, bool headers) {
    Block b;
    b.type = std::move(type);
    if (headers) {
      b.headers["Proc-Type"] = "4,ENCRYPTED";
    }
    return std::optional<Block>(std::move(b));
  };
  const struct {
    const char* name;
    std::optional<Block> block;
    bool (*pred)(std::string_view);
    const platform::Sentinel* err;
    const char* text;
  } kCases[] = {
      {"no block", std::nullopt, isCertPemType, &ErrNilBlock, "PEM-block is nil"},
      {"label rejected", block("CERTIFICATE", false), isPrivateKeyPEMType, &ErrTypeMismatch,
       "PEM type mismatch: CERTIFICATE"},
      {"labels are case-sensitive", block("certificate", false), isCertPemType, &ErrTypeMismatch,
       "PEM type mismatch: certificate"},
      {"headers on a certificate", block("CERTIFICATE", true), isCertPemType, &ErrHeadersNotEmpty,
       "PEM headers are non-empty"},
      {"headers on a key are fine", block("RSA PRIVATE KEY", true), isPrivateKeyPEMType, nullptr,
       ""},
      {"plain certificate", block("CERTIFICATE", false), isCertPemType, nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<void> r = isValidPEMBlock(c.block, c.pred);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.err));
      EXPECT_EQ(r.error().Text(), c.text);
    }
  }
}

TEST(IsKeyFileEncryptedTest, Cases) {
  const std::string garbage_body = "\nAAAA\n";
  const struct {
    const char* name;
    std::string contents;
    bool want;
  } kCases[] = {
      {"plain PKCS#1", Fixture("rsa_pkcs1.pem"), false},
      {"plain SEC 1", Fixture("ec_p256_sec1.pem"), false},
      {"plain PKCS#8", Fixture("rsa_pkcs8.pem"), false},
      {"plain Ed25519 PKCS#8", Fixture("ed25519_pkcs8.pem"), false},
      {"encrypted PKCS#8", Fixture("rsa_pbkdf2_sha256_aes256cbc.pem"), true},
      {"encrypted PKCS#8 under scrypt", Fixture("rsa_scrypt_aes128cbc.pem"), true},
      {"legacy encrypted", Fixture("rsa_legacy_aes128.pem"), true},
      {"legacy DES-CBC", Fixture("rsa_legacy_des.pem"), true},
      {"Proc-Type 4,ENCRYPTED without DEK-Info, unparseable body",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n" + garbage_body +
           "-----END RSA PRIVATE KEY-----\n",
       true},
      {"DEK-Info of any value",
       "-----BEGIN FOO-----\nDEK-Info: whatever\n" + garbage_body + "-----END FOO-----\n", true},
      {"other Proc-Type, no DEK-Info",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,MIC-ONLY\n" + garbage_body +
           "-----END RSA PRIVATE KEY-----\n",
       false},
      {"certificate", Fixture("cert.pem"), false},
      {"unparseable ENCRYPTED PRIVATE KEY label",
       "-----BEGIN ENCRYPTED PRIVATE KEY-----" + garbage_body +
           "-----END ENCRYPTED PRIVATE KEY-----\n",
       true},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(dir.File("k.pem"), c.contents);
    Result<bool> r = IsKeyFileEncrypted(dir.File("k.pem"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(IsKeyFileEncryptedTest, Errors) {
  TempDir dir;
  Result<bool> missing = IsKeyFileEncrypted(dir.File("missing.pem"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrReadFile));

  WriteFileOrDie(dir.File("text.pem"), "no pem here\n");
  Result<bool> none = IsKeyFileEncrypted(dir.File("text.pem"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNilBlock));
  EXPECT_EQ(none.error().Text(), "PEM-block is nil: no PEM block in " + dir.File("text.pem"));
}

TEST(AsCertTest, ParsesAndRefuses) {
  auto ok = NewDecodedPEM(PemBytes{Fixture("cert.pem")});
  ASSERT_TRUE(ok);
  auto cert = ok->AsCert();
  ASSERT_TRUE(cert) << cert.error().Text();
  EXPECT_NE(cert->get(), nullptr);

  auto bad =
      NewDecodedPEM(PemBytes{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"});
  ASSERT_TRUE(bad);
  auto err = bad->AsCert();
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), ErrParseBlock));
  EXPECT_TRUE(err.error().Text().starts_with(
      "failed to parse PEM-block: CERTIFICATE: x509: malformed certificate"))
      << err.error().Text();
}

}  // namespace
}  // namespace orvane::auth::pemutil
