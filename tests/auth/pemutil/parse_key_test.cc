// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>

#include "auth/pemutil/decode.h"
#include "auth/pemutil/internal.h"
#include "support/der.h"
#include "support/tempdir.h"

namespace orvane::auth::pemutil {
namespace {

using orvane::testing::ReadFileOrDie;

std::string Fixture(const std::string& name) {
  return ReadFileOrDie(std::string(ORVANE_TESTDATA) + "/keys/" + name);
}

Block FixtureBlock(const std::string& name) {
  std::string pem = Fixture(name);
  BlockDecodeResult r = DecodePEMBlock(pem);
  EXPECT_TRUE(r.block) << name;
  return r.block ? std::move(*r.block) : Block{};
}

Result<platform::PKey> Load(const std::string& pem, std::string_view pass) {
  auto d = NewDecodedPEM(PemBytes{pem});
  if (!d) {
    return platform::Fail(d.error());
  }
  return d->AsSigner(Secret(pass));
}

const Secret kPass(std::string_view("asdf"));

TEST(ParseKeyTest, LoadsOpensslMadeKeys) {
  const std::string rsa_spki = testing::SpkiDer(Load(Fixture("rsa_pkcs8.pem"), "")->get());
  const std::string ec_spki = testing::SpkiDer(Load(Fixture("ec_p256_sec1.pem"), "")->get());
  const std::string ed_spki = testing::SpkiDer(Load(Fixture("ed25519_pkcs8.pem"), "")->get());
  ASSERT_FALSE(rsa_spki.empty());
  const struct {
    const char* file;
    const char* pass;
    int type;
    const std::string* spki;  // expected public key, when known
  } kCases[] = {
      {"rsa_pkcs1.pem", "", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_legacy_des.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_legacy_des3.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_legacy_aes128.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_legacy_aes192.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_legacy_aes256.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha1_des3.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha1_aes128cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha1_aes192cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha1_aes256cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha256_des3.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha256_aes128cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha256_aes192cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_pbkdf2_sha256_aes256cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_scrypt_des3.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_scrypt_aes128cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_scrypt_aes192cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"rsa_scrypt_aes256cbc.pem", "asdf", EVP_PKEY_RSA, &rsa_spki},
      {"ec_p256_pkcs8.pem", "", EVP_PKEY_EC, &ec_spki},
      {"ec_p256_legacy_aes256.pem", "asdf", EVP_PKEY_EC, &ec_spki},
      {"ec_p224_sec1.pem", "", EVP_PKEY_EC, nullptr},
      {"ec_p224_pkcs8.pem", "", EVP_PKEY_EC, nullptr},
      {"ec_p384_sec1.pem", "", EVP_PKEY_EC, nullptr},
      {"ec_p384_pkcs8.pem", "", EVP_PKEY_EC, nullptr},
      {"ec_p521_sec1.pem", "", EVP_PKEY_EC, nullptr},
      {"ec_p521_pkcs8.pem", "", EVP_PKEY_EC, nullptr},
      {"ed25519_pbkdf2_sha256_aes256cbc.pem", "asdf", EVP_PKEY_ED25519, &ed_spki},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto key = Load(Fixture(c.file), c.pass);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.type);
    if (c.spki != nullptr) {
      EXPECT_EQ(testing::SpkiDer(key->get()), *c.spki);
    }
  }
}

TEST(ParseKeyTest, WrongPassphraseNeverYieldsAKey) {
  const struct {
    const char* file;
    const platform::Sentinel* err;
    const char* text;
  } kCases[] = {
      {"rsa_legacy_des.pem", &ErrDecryptBlock,
       "failed to decrypt PEM-block: x509: decryption password incorrect"},
      {"rsa_legacy_des3.pem", &ErrDecryptBlock,
       "failed to decrypt PEM-block: x509: decryption password incorrect"},
      {"rsa_legacy_aes128.pem", &ErrDecryptBlock,
       "failed to decrypt PEM-block: x509: decryption password incorrect"},
      {"rsa_legacy_aes192.pem", &ErrDecryptBlock,
       "failed to decrypt PEM-block: x509: decryption password incorrect"},
      {"rsa_legacy_aes256.pem", &ErrDecryptBlock,
       "failed to decrypt PEM-block: x509: decryption password incorrect"},
      {"rsa_pbkdf2_sha1_des3.pem", &ErrParseKey,
       "failed to parse key PEM: ENCRYPTED PRIVATE KEY: pkcs8: incorrect password"},
      {"rsa_pbkdf2_sha1_aes128cbc.pem", &ErrParseKey,
       "failed to parse key PEM: ENCRYPTED PRIVATE KEY: pkcs8: incorrect password"},
      {"rsa_pbkdf2_sha256_aes192cbc.pem", &ErrParseKey,
       "failed to parse key PEM: ENCRYPTED PRIVATE KEY: pkcs8: incorrect password"},
      {"rsa_pbkdf2_sha256_aes256cbc.pem", &ErrParseKey,
       "failed to parse key PEM: ENCRYPTED PRIVATE KEY: pkcs8: incorrect password"},
      {"rsa_scrypt_aes256cbc.pem", &ErrParseKey,
       "failed to parse key PEM: ENCRYPTED PRIVATE KEY: pkcs8: incorrect password"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto d = NewDecodedPEM(PemBytes{Fixture(c.file)});
    ASSERT_TRUE(d);
    auto key = d->AsSigner(Secret(std::string_view("wrong")));
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), *c.err));
    EXPECT_EQ(key.error().Text(), c.text);
    if (c.err == &ErrDecryptBlock) {
      EXPECT_TRUE(d->block->bytes.empty()) << "a failed decryption leaves the body empty";
    }
  }
}

TEST(ParseKeyTest, LabelAndPassphraseMismatches) {
  const struct {
    const char* name;
    std::string pem;
    const char* pass;
    const platform::Sentinel* err;
    std::string text;
    bool prefix;  // the tail is libcrypto's reason text
  } kCases[] = {
      {"plain PKCS#8 with a passphrase", Fixture("rsa_pkcs8.pem"), "asdf", &ErrDecryptBlock,
       "failed to decrypt PEM-block: PRIVATE KEY: pkcs8: only PKCS #5 v2.0 supported", false},
      {"encrypted PKCS#8 without a passphrase", Fixture("rsa_pbkdf2_sha256_aes256cbc.pem"), "",
       &ErrParseKey,
       "failed to parse key PEM: ENCRYPTED PRIVATE KEY: x509: failed to parse PKCS#8 private key",
       true},
      {"plain legacy RSA with a passphrase", Fixture("rsa_pkcs1.pem"), "asdf", &ErrDecryptBlock,
       "failed to decrypt PEM-block: x509: no DEK-Info header in block", false},
      {"legacy-encrypted key without a passphrase", Fixture("rsa_legacy_aes128.pem"), "",
       &ErrParseKey,
       "failed to parse key PEM: RSA PRIVATE KEY: x509: failed to parse RSA private key", true},
      {"X25519 is not a signer", Fixture("x25519_pkcs8.pem"), "", &ErrParseKey,
       "failed to parse key PEM: PRIVATE KEY: x509: unsupported private key algorithm X25519 (OID: "
       "1.3.101.110)",
       false},
      {"PKCS#8 body under the RSA label",
       [] {
         std::string s = Fixture("rsa_pkcs8.pem");
         s.replace(s.find("BEGIN PRIVATE"), 13, "BEGIN RSA PRIVATE");
         s.replace(s.find("END PRIVATE"), 11, "END RSA PRIVATE");
         return s;
       }(),
       "", &ErrParseKey, "failed to parse key PEM: RSA PRIVATE KEY: x509: failed to parse RSA",
       true},
      {"SEC 1 body under the PKCS#8 label",
       [] {
         std::string s = Fixture("ec_p256_sec1.pem");
         s.replace(s.find("BEGIN EC PRIVATE"), 16, "BEGIN PRIVATE");
         s.replace(s.find("END EC PRIVATE"), 14, "END PRIVATE");
         return s;
       }(),
       "", &ErrParseKey, "failed to parse key PEM: PRIVATE KEY: x509: failed to parse PKCS#8",
       true},
      {"certificate given as a key", Fixture("cert.pem"), "", &ErrTypeMismatch,
       "PEM type mismatch: CERTIFICATE", false},
      {"DSA label", "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n", "",
       &ErrTypeMismatch, "PEM type mismatch: DSA PRIVATE KEY", false},
      {"no block", "nothing\n", "", &ErrNilBlock, "PEM-block is nil", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = Load(c.pem, c.pass);
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), *c.err));
    if (c.prefix) {
      EXPECT_TRUE(key.error().Text().starts_with(c.text)) << key.error().Text();
    } else {
      EXPECT_EQ(key.error().Text(), c.text);
    }
  }
}

TEST(ParseKeyTest, LegacyHeaderErrors) {
  const Block base = FixtureBlock("rsa_legacy_aes128.pem");
  const std::string iv16 = "00112233445566778899AABBCCDDEEFF";
  const struct {
    const char* name;
    const char* dek;  // null: no DEK-Info header
    size_t body_len;  // bytes of the original body kept
    const char* cause;
  } kCases[] = {
      {"no DEK-Info", nullptr, 16, "x509: no DEK-Info header in block"},
      {"no comma", "AES-128-CBC", 16, "x509: malformed DEK-Info header"},
      {"unknown mode", "AES-128-OFB,00112233445566778899AABBCCDDEEFF", 16,
       "x509: unknown encryption mode"},
      {"mode names are exact", "aes-128-cbc,00112233445566778899AABBCCDDEEFF", 16,
       "x509: unknown encryption mode"},
      {"IV too short", "AES-128-CBC,0011223344556677", 16, "x509: incorrect IV size"},
      {"IV not hex", "AES-128-CBC,zz112233445566778899AABBCCDDEEFF", 16,
       "x509: malformed DEK-Info IV"},
      {"IV of odd length", "AES-128-CBC,00112233445566778899AABBCCDDEEF", 16,
       "x509: malformed DEK-Info IV"},
      // The checks run in a fixed order: mode, IV digits, IV size.
      {"mode before IV", "AES-128-OFB,zz", 16, "x509: unknown encryption mode"},
      {"IV digits before IV size", "AES-128-CBC,zz11", 16, "x509: malformed DEK-Info IV"},
      {"body not whole blocks", "AES-128-CBC,00112233445566778899AABBCCDDEEFF", 15,
       "x509: encrypted PEM data is not a multiple of the block size"},
      {"empty body", "AES-128-CBC,00112233445566778899AABBCCDDEEFF", 0, "x509: invalid padding"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Block b;
    b.type = base.type;
    if (c.dek != nullptr) {
      b.headers["DEK-Info"] = c.dek;
    }
    b.bytes = Secret(base.bytes.view().substr(0, c.body_len));
    auto d = NewDecodedPEM(std::move(b));
    ASSERT_TRUE(d);
    auto key = d->AsSigner(kPass);
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), ErrDecryptBlock));
    EXPECT_EQ(key.error().Text(), std::string("failed to decrypt PEM-block: ") + c.cause);
  }
}

// ---- Hand-made DER for the encrypted PKCS#8 error paths. ----

std::string Tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (; n > 0; n >>= 8) {
      len.insert(len.begin(), static_cast<char>(n & 0xff));
    }
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + content;
}
std::string Seq(const std::string& c) { return Tlv(0x30, c); }
std::string Oct(const std::string& c) { return Tlv(0x04, c); }
std::string Null() { return std::string("\x05\x00", 2); }
std::string Int(uint64_t v) {
  std::string c;
  do {
    c.insert(c.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v > 0);
  if (static_cast<uint8_t>(c[0]) & 0x80) {
    c.insert(c.begin(), '\0');
  }
  return Tlv(0x02, c);
}
std::string Oid(const char* dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
  unsigned char* der = nullptr;
  int len = i2d_ASN1_OBJECT(o, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  ASN1_OBJECT_free(o);
  return out;
}

constexpr const char* kPbes2 = "1.2.840.113549.1.5.13";
constexpr const char* kPbkdf2 = "1.2.840.113549.1.5.12";
constexpr const char* kScrypt = "1.3.6.1.4.1.11591.4.11";
constexpr const char* kAes128 = "2.16.840.1.101.3.4.1.2";
constexpr const char* kHmacSha1 = "1.2.840.113549.2.7";

const std::string kSalt = "saltsalt";
const std::string kIv16 = "0123456789abcdef";

std::string Pbkdf2(uint64_t iter, const std::string& prf = "") {
  return Seq(Oid(kPbkdf2) + Seq(Oct(kSalt) + Int(iter) + prf));
}
std::string Scrypt(uint64_t n, uint64_t r, uint64_t p) {
  return Seq(Oid(kScrypt) + Seq(Oct(kSalt) + Int(n) + Int(r) + Int(p)));
}
std::string Aes128(const std::string& iv_param) { return Seq(Oid(kAes128) + iv_param); }
std::string Pbes2(const std::string& kdf, const std::string& enc) {
  return Seq(Oid(kPbes2) + Seq(kdf + enc));
}
std::string Epki(const std::string& alg, const std::string& data) { return Seq(alg + Oct(data)); }

TEST(ParseKeyTest, EncryptedPkcs8ErrorTable) {
  const std::string data32(32, 'x');
  const struct {
    const char* name;
    std::string der;
    const char* cause;
  } kCases[] = {
      {"not an EncryptedPrivateKeyInfo", Oct("x"), "pkcs8: only PKCS #5 v2.0 supported"},
      {"PBES1", Epki(Seq(Oid("1.2.840.113549.1.12.1.3") + Seq(Oct(kSalt) + Int(2048))), data32),
       "pkcs8: only PBES2 supported"},
      {"PBES2 parameters missing", Epki(Seq(Oid(kPbes2) + Null()), data32),
       "pkcs8: invalid PBES2 parameters"},
      {"PBES2 parameters not two algorithms", Epki(Seq(Oid(kPbes2) + Seq(Int(1))), data32),
       "pkcs8: invalid PBES2 parameters"},
      {"unknown KDF", Epki(Pbes2(Seq(Oid("1.2.3.4") + Null()), Aes128(Oct(kIv16))), data32),
       "pkcs8: unsupported KDF (OID: 1.2.3.4)"},
      {"PBKDF2 parameters unreadable",
       Epki(Pbes2(Seq(Oid(kPbkdf2) + Null()), Aes128(Oct(kIv16))), data32),
       "pkcs8: invalid KDF parameters"},
      {"PBKDF2 zero iterations", Epki(Pbes2(Pbkdf2(0), Aes128(Oct(kIv16))), data32),
       "pkcs8: invalid KDF parameters"},
      {"hmacWithSHA512 PRF",
       Epki(Pbes2(Pbkdf2(2048, Seq(Oid("1.2.840.113549.2.11") + Null())), Aes128(Oct(kIv16))),
            data32),
       "pkcs8: unsupported hash function"},
      {"AES-GCM cipher",
       Epki(Pbes2(Pbkdf2(2048), Seq(Oid("2.16.840.1.101.3.4.1.6") + Oct(kIv16))), data32),
       "pkcs8: unsupported cipher (OID: 2.16.840.1.101.3.4.1.6)"},
      {"IV not an OCTET STRING", Epki(Pbes2(Pbkdf2(2048), Aes128(Null())), data32),
       "pkcs8: invalid cipher parameters"},
      {"IV of the wrong size", Epki(Pbes2(Pbkdf2(2048), Aes128(Oct("01234567"))), data32),
       "pkcs8: invalid cipher parameters"},
      {"ciphertext not whole blocks", Epki(Pbes2(Pbkdf2(2048), Aes128(Oct(kIv16))), data32 + "x"),
       "pkcs8: encrypted data is not a multiple of the cipher block size"},
      {"empty ciphertext", Epki(Pbes2(Pbkdf2(2048), Aes128(Oct(kIv16))), ""),
       "pkcs8: encrypted data is not a multiple of the cipher block size"},
      {"garbage ciphertext", Epki(Pbes2(Pbkdf2(2048), Aes128(Oct(kIv16))), data32),
       "pkcs8: incorrect password"},
      {"PBKDF2 iterations above the cap",
       Epki(Pbes2(Pbkdf2(10'000'001), Aes128(Oct(kIv16))), data32),
       "pkcs8: PBKDF2 iteration count 10000001 exceeds the limit of 10000000"},
      {"PBKDF2 iterations at the INTEGER limit",
       Epki(Pbes2(Pbkdf2(0x7fffffff), Aes128(Oct(kIv16))), data32),
       "pkcs8: PBKDF2 iteration count 2147483647 exceeds the limit of 10000000"},
      {"scrypt needing 1 GiB", Epki(Pbes2(Scrypt(1 << 20, 8, 1), Aes128(Oct(kIv16))), data32),
       "pkcs8: scrypt parameters need 1025 MiB of memory, above the limit of 256 MiB"},
      {"scrypt with a huge parallelism",
       Epki(Pbes2(Scrypt(16384, 8, 1u << 30), Aes128(Oct(kIv16))), data32),
       "pkcs8: scrypt parameters need 1048593 MiB of memory, above the limit of 256 MiB"},
      {"scrypt N not a power of two", Epki(Pbes2(Scrypt(1000, 8, 1), Aes128(Oct(kIv16))), data32),
       "pkcs8: invalid KDF parameters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = parseKeyFromBytes({reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size()},
                                 kPass, "ENCRYPTED PRIVATE KEY");
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), ErrParseKey));
    EXPECT_FALSE(Is(key.error(), ErrDecryptBlock));
    EXPECT_EQ(key.error().Text(),
              std::string("failed to parse key PEM: ENCRYPTED PRIVATE KEY: ") + c.cause);
  }
}

TEST(ParseKeyTest, PrivateKeyLabelWithPassphraseIsADecryptError) {
  const std::string der = Epki(Pbes2(Pbkdf2(2048), Aes128(Oct(kIv16))), std::string(32, 'x'));
  auto key = parseKeyFromBytes({reinterpret_cast<const uint8_t*>(der.data()), der.size()}, kPass,
                               "PRIVATE KEY");
  ASSERT_FALSE(key);
  EXPECT_TRUE(Is(key.error(), ErrDecryptBlock));
  EXPECT_FALSE(Is(key.error(), ErrParseKey));
  EXPECT_EQ(key.error().Text(),
            "failed to decrypt PEM-block: PRIVATE KEY: pkcs8: incorrect password");
}

// An explicit hmacWithSHA1 PRF (with NULL parameters) decrypts like an absent
// one; built here from the plain fixture with libcrypto as the encryptor.
TEST(ParseKeyTest, ExplicitSha1PrfDecrypts) {
  Block plain = FixtureBlock("rsa_pkcs8.pem");
  unsigned char key[16];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("asdf", 4, reinterpret_cast<const unsigned char*>(kSalt.data()),
                              static_cast<int>(kSalt.size()), 2048, EVP_sha1(), sizeof key, key),
            1);
  std::string ct(plain.bytes.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key,
                               reinterpret_cast<const unsigned char*>(kIv16.data())),
            1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n1,
                              plain.bytes.data(), static_cast<int>(plain.bytes.size())),
            1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  ct.resize(static_cast<size_t>(n1 + n2));
  const std::string der =
      Epki(Pbes2(Pbkdf2(2048, Seq(Oid(kHmacSha1) + Null())), Aes128(Oct(kIv16))), ct);
  auto k = parseKeyFromBytes({reinterpret_cast<const uint8_t*>(der.data()), der.size()}, kPass,
                             "ENCRYPTED PRIVATE KEY");
  ASSERT_TRUE(k) << k.error().Text();
  auto want = parseKeyFromBytes(plain.bytes.bytes(), Secret(), "PRIVATE KEY");
  ASSERT_TRUE(want);
  EXPECT_EQ(testing::SpkiDer(k->get()), testing::SpkiDer(want->get()));
}

// ---- Plain PKCS#8 RSA keys, decoded from their RSAPrivateKey. ----

// A non-negative INTEGER from a big number.
std::string BnInt(const BIGNUM* bn) {
  std::string c(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(c.data()));
  if (c.empty() || (static_cast<uint8_t>(c[0]) & 0x80)) {
    c.insert(c.begin(), '\0');
  }
  return Tlv(0x02, c);
}

// PrivateKeyInfo around an RSAPrivateKey body (SEQUENCE contents) and what
// may follow it inside the OCTET STRING.
std::string RsaPkcs8(const std::string& rsa_body, const std::string& after = "") {
  const std::string alg = Seq(Oid("1.2.840.113549.1.1.1") + Null());
  return Seq(Int(0) + alg + Oct(Seq(rsa_body) + after));
}

TEST(ParseKeyTest, Pkcs8RsaKeysAreCheckedForConsistency) {
  auto fixture =
      parseKeyFromBytes(FixtureBlock("rsa_pkcs8.pem").bytes.bytes(), Secret(), "PRIVATE KEY");
  ASSERT_TRUE(fixture.has_value()) << fixture.error().Text();
  const char* names[] = {"n",
                         "e",
                         "d",
                         "rsa-factor1",
                         "rsa-factor2",
                         "rsa-exponent1",
                         "rsa-exponent2",
                         "rsa-coefficient1"};
  BIGNUM* v[8] = {};
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(EVP_PKEY_get_bn_param(fixture->get(), names[i], &v[i]), 1) << names[i];
  }
  // The nine fields of a two-prime RSAPrivateKey, with one replaced.
  auto body = [&](int replace = -1, const BIGNUM* with = nullptr) {
    std::string out = Int(0);
    for (int i = 0; i < 8; ++i) {
      out += BnInt(i == replace ? with : v[i]);
    }
    return out;
  };
  BIGNUM* one = BN_new();
  BIGNUM* d_plus = BN_dup(v[2]);
  BIGNUM* even_n = BN_dup(v[0]);
  ASSERT_TRUE(one && d_plus && even_n);
  BN_one(one);
  BN_add(d_plus, d_plus, one);
  BN_add(even_n, even_n, one);

  const struct {
    const char* name;
    std::string der;
    const char* cause;  // nullptr: loads, and is the fixture's key
  } kCases[] = {
      {"as written", RsaPkcs8(body()), nullptr},
      // The generic decoder never judged what follows the RSAPrivateKey.
      {"bytes after the RSAPrivateKey", RsaPkcs8(body(), std::string("\0\0", 2)), nullptr},
      {"private exponent off by one", RsaPkcs8(body(2, d_plus)),
       "x509: invalid RSA private key: inconsistent key values"},
      {"even modulus", RsaPkcs8(body(0, even_n)),
       "x509: invalid RSA private key: even modulus or prime factor"},
      {"CRT coefficient replaced", RsaPkcs8(body(7, one)),
       "x509: invalid RSA private key: inconsistent key values"},
      {"fields missing", RsaPkcs8(Int(0) + BnInt(v[0]) + BnInt(v[1])),
       "x509: failed to parse PKCS#8 private key"},
      {"not an RSAPrivateKey", RsaPkcs8(Oct("x")), "x509: failed to parse PKCS#8 private key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = parseKeyFromBytes({reinterpret_cast<const uint8_t*>(c.der.data()), c.der.size()},
                                 Secret(), "PRIVATE KEY");
    if (c.cause == nullptr) {
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      EXPECT_EQ(EVP_PKEY_eq(key->get(), fixture->get()), 1);
      // The private half is there too: it signs, and the fixture verifies.
      platform::MdCtx sign(EVP_MD_CTX_new());
      platform::MdCtx verify(EVP_MD_CTX_new());
      unsigned char sig[512];
      size_t sig_len = sizeof sig;
      const unsigned char msg[] = "renewal";
      ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key->get()), 1);
      ASSERT_EQ(EVP_DigestSign(sign.get(), sig, &sig_len, msg, sizeof msg), 1);
      ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, fixture->get()),
                1);
      EXPECT_EQ(EVP_DigestVerify(verify.get(), sig, sig_len, msg, sizeof msg), 1);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(platform::Is(key.error(), ErrParseKey));
      // OpenSSL's reasons may follow a decoding failure.
      EXPECT_TRUE(key.error().Text().starts_with(
          std::string("failed to parse key PEM: PRIVATE KEY: ") + c.cause))
          << key.error().Text();
    }
  }
  for (BIGNUM* b : v) {
    BN_free(b);
  }
  BN_free(one);
  BN_free(d_plus);
  BN_free(even_n);
}

// A key of three primes is a valid RSAPrivateKey (version 1) that we do not
// sign with: its modulus is not the product of the first two primes.
TEST(ParseKeyTest, Pkcs8RsaKeyOfThreePrimesIsRefused) {
  platform::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_TRUE(ctx);
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3), 1);
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
  platform::PKey three(raw);
  platform::Pkcs8Info info(EVP_PKEY2PKCS8(three.get()));
  ASSERT_TRUE(info);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  ASSERT_GT(len, 0);
  auto key = parseKeyFromBytes({der, static_cast<size_t>(len)}, Secret(), "PRIVATE KEY");
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  ASSERT_FALSE(key.has_value());
  EXPECT_NE(key.error().Text().find("x509: invalid RSA private key: inconsistent key values"),
            std::string::npos)
      << key.error().Text();
}

TEST(ParseKeyTest, IsKeyParseable) {
  EXPECT_TRUE(isKeyParseable(FixtureBlock("rsa_pkcs8.pem").bytes.bytes()));
  EXPECT_TRUE(isKeyParseable(FixtureBlock("rsa_pkcs1.pem").bytes.bytes()));
  EXPECT_TRUE(isKeyParseable(FixtureBlock("ec_p384_sec1.pem").bytes.bytes()));
  EXPECT_FALSE(isKeyParseable(FixtureBlock("rsa_pbkdf2_sha1_aes128cbc.pem").bytes.bytes()));
  EXPECT_FALSE(isKeyParseable(FixtureBlock("rsa_legacy_aes128.pem").bytes.bytes()));
  EXPECT_FALSE(isKeyParseable(FixtureBlock("cert.pem").bytes.bytes()));
}

}  // namespace
}  // namespace orvane::auth::pemutil
