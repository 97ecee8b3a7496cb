// SPDX-License-Identifier: Apache-2.0
#include "auth/pemutil/encode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace orvane::auth::pemutil {
namespace {

using platform::PKey;
using testing::FileMode;
using testing::ReadFileOrDie;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

EVP_PKEY* rsaKey() { return testing::SharedRsaKey(); }
EVP_PKEY* ecKey() { return testing::SharedEcKey(); }
EVP_PKEY* ed25519Key() { return testing::SharedEd25519Key(); }

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Restores the working directory and the file-creation mask that a test
// changes (TMPDIR has its own ScopedEnv where a test sets it).
class ProcessStateGuard {
 public:
  ProcessStateGuard() : cwd_(std::filesystem::current_path()), umask_(::umask(022)) {
    ::umask(umask_);
  }
  ~ProcessStateGuard() {
    std::filesystem::current_path(cwd_);
    ::umask(umask_);
  }

 private:
  std::filesystem::path cwd_;
  mode_t umask_;
};

// A PEM file checked strictly against the written form: BEGIN line, base64
// lines of exactly 64 characters but the last, END line, line feeds only.
struct StrictPem {
  std::string label;
  Bytes der;
  std::vector<std::string> body_lines;
};

std::optional<StrictPem> parseStrict(const std::string& text) {
  if (text.find('\r') != std::string::npos || text.empty() || text.back() != '\n') {
    ADD_FAILURE() << "carriage return or missing final line feed";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() < 2) {
    ADD_FAILURE() << "fewer than two lines";
    return std::nullopt;
  }
  const std::string& begin = lines.front();
  const std::string& end = lines.back();
  if (!begin.starts_with("-----BEGIN ") || !begin.ends_with("-----")) {
    ADD_FAILURE() << "bad BEGIN line: " << begin;
    return std::nullopt;
  }
  StrictPem pem;
  pem.label = begin.substr(11, begin.size() - 16);
  if (end != "-----END " + pem.label + "-----") {
    ADD_FAILURE() << "bad END line: " << end;
    return std::nullopt;
  }
  pem.body_lines.assign(lines.begin() + 1, lines.end() - 1);
  std::string b64;
  for (size_t i = 0; i < pem.body_lines.size(); ++i) {
    const std::string& l = pem.body_lines[i];
    const bool last = i + 1 == pem.body_lines.size();
    if (l.empty() || l.size() > 64 || (!last && l.size() != 64) || l.find(':') != l.npos) {
      ADD_FAILURE() << "bad body line " << i << ": '" << l << "'";
      return std::nullopt;
    }
    b64 += l;
  }
  if (b64.size() % 4 != 0) {
    ADD_FAILURE() << "base64 not padded";
    return std::nullopt;
  }
  pem.der.resize(b64.size() / 4 * 3);
  int n = EVP_DecodeBlock(pem.der.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) {
    ADD_FAILURE() << "bad base64";
    return std::nullopt;
  }
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  pem.der.resize(static_cast<size_t>(n) - pad);
  return pem;
}

// Independent readers for what we wrote: libcrypto's own PKCS#8 decoders.
PKey readPlainPkcs8(const Bytes& der) {
  const unsigned char* p = der.data();
  platform::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(p, der.data() + der.size()) << "trailing data after PrivateKeyInfo";
  return info ? PKey(EVP_PKCS82PKEY(info.get())) : PKey();
}

PKey readEncryptedPkcs8(const Bytes& der, std::string_view pass) {
  const unsigned char* p = der.data();
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) {
    return PKey();
  }
  platform::Pkcs8Info info(PKCS8_decrypt(sig, pass.data(), static_cast<int>(pass.size())));
  X509_SIG_free(sig);
  return info ? PKey(EVP_PKCS82PKEY(info.get())) : PKey();
}

Bytes privateKeyInfoOf(EVP_PKEY* key) {
  platform::Pkcs8Info info(EVP_PKEY2PKCS8(key));
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

// --- A tiny DER walker, so the encrypted form is checked byte by byte and
// not through the decoder that libcrypto would also use to read it back.
struct Tlv {
  uint8_t tag;
  std::span<const uint8_t> content;
};

// Splits `in` into its top-level elements; fails the test on bad DER.
std::vector<Tlv> children(std::span<const uint8_t> in) {
  std::vector<Tlv> out;
  size_t i = 0;
  while (i < in.size()) {
    if (in.size() - i < 2) {
      ADD_FAILURE() << "truncated TLV";
      return {};
    }
    uint8_t tag = in[i++];
    size_t len = in[i++];
    if (len & 0x80) {
      size_t n = len & 0x7f;
      if (n == 0 || n > 4 || in.size() - i < n) {
        ADD_FAILURE() << "bad length";
        return {};
      }
      len = 0;
      for (size_t k = 0; k < n; ++k) {
        len = len << 8 | in[i++];
      }
      EXPECT_GE(len, 128u) << "non-minimal length";
    }
    if (in.size() - i < len) {
      ADD_FAILURE() << "content past end";
      return {};
    }
    out.push_back({tag, in.subspan(i, len)});
    i += len;
  }
  return out;
}

std::string oidText(const Tlv& t) {
  EXPECT_EQ(t.tag, 0x06);
  Bytes full = {0x06, static_cast<uint8_t>(t.content.size())};
  full.insert(full.end(), t.content.begin(), t.content.end());
  const unsigned char* p = full.data();
  platform::Asn1Object obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(full.size())));
  char buf[64] = {};
  OBJ_obj2txt(buf, sizeof buf, obj.get(), 1);
  return buf;
}

struct Pbes2Fields {
  Bytes salt;
  Bytes iv;
  Bytes ciphertext;
};

// Walks an EncryptedPrivateKeyInfo and asserts the exact parameter layout.
std::optional<Pbes2Fields> walkPbes2(const Bytes& der) {
  auto top = children(der);
  if (top.size() != 1 || top[0].tag != 0x30) {
    ADD_FAILURE() << "not one SEQUENCE";
    return std::nullopt;
  }
  auto epki = children(top[0].content);  // encryptionAlgorithm, encryptedData
  EXPECT_EQ(epki.size(), 2u);
  if (epki.size() != 2) {
    return std::nullopt;
  }
  EXPECT_EQ(epki[1].tag, 0x04);
  auto alg = children(epki[0].content);
  EXPECT_EQ(alg.size(), 2u);
  if (alg.size() != 2) {
    return std::nullopt;
  }
  EXPECT_EQ(oidText(alg[0]), "1.2.840.113549.1.5.13");  // PBES2
  auto pbes2 = children(alg[1].content);                // keyDerivationFunc, encryptionScheme
  EXPECT_EQ(pbes2.size(), 2u);
  if (pbes2.size() != 2) {
    return std::nullopt;
  }
  auto kdf = children(pbes2[0].content);
  EXPECT_EQ(kdf.size(), 2u);
  if (kdf.size() != 2) {
    return std::nullopt;
  }
  EXPECT_EQ(oidText(kdf[0]), "1.2.840.113549.1.5.12");  // PBKDF2
  // salt, iterationCount, prf: three elements, so no keyLength.
  auto params = children(kdf[1].content);
  EXPECT_EQ(params.size(), 3u) << "keyLength present or prf missing";
  if (params.size() != 3) {
    return std::nullopt;
  }
  EXPECT_EQ(params[0].tag, 0x04);
  EXPECT_EQ(params[0].content.size(), 8u);
  EXPECT_EQ(params[1].tag, 0x02);
  EXPECT_EQ(Bytes(params[1].content.begin(), params[1].content.end()), (Bytes{0x27, 0x10}));
  EXPECT_EQ(params[2].tag, 0x30);
  auto prf = children(params[2].content);
  EXPECT_EQ(prf.size(), 2u) << "prf parameters absent";
  if (prf.size() != 2) {
    return std::nullopt;
  }
  EXPECT_EQ(oidText(prf[0]), "1.2.840.113549.2.9");  // hmacWithSHA256
  EXPECT_EQ(prf[1].tag, 0x05);                       // NULL
  EXPECT_TRUE(prf[1].content.empty());
  auto scheme = children(pbes2[1].content);
  EXPECT_EQ(scheme.size(), 2u);
  if (scheme.size() != 2) {
    return std::nullopt;
  }
  EXPECT_EQ(oidText(scheme[0]), "2.16.840.1.101.3.4.1.42");  // aes256-CBC
  EXPECT_EQ(scheme[1].tag, 0x04);
  EXPECT_EQ(scheme[1].content.size(), 16u);
  Pbes2Fields f;
  f.salt.assign(params[0].content.begin(), params[0].content.end());
  f.iv.assign(scheme[1].content.begin(), scheme[1].content.end());
  f.ciphertext.assign(epki[1].content.begin(), epki[1].content.end());
  return f;
}

// --- NewPkiFile

TEST(NewPkiFileTest, AcceptsExactlyTheValidLabels) {
  const Bytes der = {0x30, 0x00};
  const struct {
    const char* name;
    std::string label;
    bool valid;
  } kCases[] = {
      {"encrypted pkcs8", "ENCRYPTED PRIVATE KEY", true},
      {"pkcs8", "PRIVATE KEY", true},
      {"pkcs1", "RSA PRIVATE KEY", true},
      {"sec1", "EC PRIVATE KEY", true},
      {"rsa public", "RSA PUBLIC KEY", true},
      {"public", "PUBLIC KEY", true},
      {"certificate", "CERTIFICATE", true},
      {"request", "CERTIFICATE REQUEST", true},
      {"empty", "", false},
      {"lower case", "private key", false},
      {"trailing blank", "CERTIFICATE ", false},
      {"crl", "X509 CRL", false},
      {"new request", "NEW CERTIFICATE REQUEST", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto file = NewPkiFile(std::span<const uint8_t>(der), Secret("pw"), c.label);
    if (c.valid) {
      ASSERT_TRUE(file.has_value()) << file.error().Text();
      EXPECT_EQ(file->type, c.label);
    } else {
      ASSERT_FALSE(file.has_value());
      EXPECT_TRUE(Is(file.error(), ErrInvalidType));
      EXPECT_EQ(file.error().Text(), "invalid PEM type: " + c.label);
    }
  }
}

TEST(NewPkiFileTest, RefusesInputsThatAreNeitherBytesNorAKey) {
  const struct {
    const char* name;
    EncodeInput input;
    std::string label;
    const Sentinel* want;
    std::string text;
  } kCases[] = {
      {"nothing", std::monostate{}, "CERTIFICATE", &ErrInputNotEncodable,
       "input cannot be PEM-encoded: no input"},
      {"null key", static_cast<EVP_PKEY*>(nullptr), "PRIVATE KEY", &ErrInputNotEncodable,
       "input cannot be PEM-encoded: null private key"},
      // The label is checked before the input.
      {"bad label and nothing", std::monostate{}, "X509 CRL", &ErrInvalidType,
       "invalid PEM type: X509 CRL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto file = NewPkiFile(c.input, Secret(), c.label);
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(Is(file.error(), *c.want));
    EXPECT_EQ(file.error().Text(), c.text);
  }
}

TEST(NewPkiFileTest, HoldsEitherTheBodyOrItsOwnReferenceToTheKey) {
  const Bytes der = {1, 2, 3};
  auto from_bytes = NewPkiFile(std::span<const uint8_t>(der), Secret("pw"), "CERTIFICATE");
  ASSERT_TRUE(from_bytes.has_value());
  ASSERT_TRUE(from_bytes->bytes.has_value());
  EXPECT_EQ(from_bytes->bytes->view(), std::string_view("\x01\x02\x03", 3));
  EXPECT_EQ(from_bytes->key, nullptr);
  EXPECT_EQ(from_bytes->passphrase.view(), "pw");

  PKey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto from_key = NewPkiFile(own.get(), Secret(), "PRIVATE KEY");
  ASSERT_TRUE(from_key.has_value());
  EXPECT_FALSE(from_key->bytes.has_value());
  EXPECT_EQ(from_key->key.get(), own.get());
  // The record keeps the key alive on its own.
  own.reset();
  auto converted = from_key->convertToPKCS8();
  ASSERT_TRUE(converted.has_value()) << converted.error().Text();
}

// --- convertToPKCS8

TEST(ConvertToPkcs8Test, WritesEveryKeyKindPlainOrEncrypted) {
  const struct {
    const char* name;
    EVP_PKEY* key;
    int param_type;  // of the PrivateKeyInfo's algorithm
  } kKeys[] = {
      {"rsa", rsaKey(), V_ASN1_NULL},
      {"ec", ecKey(), V_ASN1_OBJECT},
      {"ed25519", ed25519Key(), V_ASN1_UNDEF},
  };
  for (const auto& k : kKeys) {
    for (std::string pass : {"", "correct horse"}) {
      SCOPED_TRACE(std::string(k.name) + (pass.empty() ? " plain" : " encrypted"));
      auto file = NewPkiFile(k.key, Secret(pass), "PRIVATE KEY");
      ASSERT_TRUE(file.has_value());
      auto converted = file->convertToPKCS8();
      ASSERT_TRUE(converted.has_value()) << converted.error().Text();
      ASSERT_TRUE(file->bytes.has_value());
      Bytes der(file->bytes->data(), file->bytes->data() + file->bytes->size());
      if (pass.empty()) {
        EXPECT_EQ(file->type, "PRIVATE KEY");
        EXPECT_EQ(der, privateKeyInfoOf(k.key));
        const unsigned char* p = der.data();
        platform::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
        ASSERT_TRUE(info);
        const X509_ALGOR* alg = nullptr;
        ASSERT_EQ(PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, info.get()), 1);
        int ptype = 0;
        X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
        EXPECT_EQ(ptype, k.param_type);
      } else {
        EXPECT_EQ(file->type, "ENCRYPTED PRIVATE KEY");
        PKey back = readEncryptedPkcs8(der, pass);
        ASSERT_TRUE(back);
        EXPECT_EQ(EVP_PKEY_eq(back.get(), k.key), 1);
        EXPECT_FALSE(readEncryptedPkcs8(der, "wrong horse"));
      }
    }
  }
}

TEST(ConvertToPkcs8Test, EncryptedFormHasTheExactPbes2Parameters) {
  const std::string pass = "s3cret passphrase";
  auto file = NewPkiFile(rsaKey(), Secret(pass), "PRIVATE KEY");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->convertToPKCS8().has_value());
  Bytes der(file->bytes->data(), file->bytes->data() + file->bytes->size());
  auto f = walkPbes2(der);
  ASSERT_TRUE(f.has_value());

  // Decrypt by hand: PBKDF2-HMAC-SHA256 to 32 bytes, AES-256-CBC without
  // padding removal, then check the padding and the plaintext ourselves.
  uint8_t key[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(pass.data(), int(pass.size()), f->salt.data(), int(f->salt.size()),
                              10000, EVP_sha256(), sizeof key, key),
            1);
  ASSERT_EQ(f->ciphertext.size() % 16, 0u);
  platform::CipherCtx ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, f->iv.data()), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes plain(f->ciphertext.size());
  int n = 0;
  ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &n, f->ciphertext.data(),
                              int(f->ciphertext.size())),
            1);
  int fin = 0;
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin), 1);
  plain.resize(size_t(n + fin));
  ASSERT_FALSE(plain.empty());
  const uint8_t pad = plain.back();
  ASSERT_GE(pad, 1);
  ASSERT_LE(pad, 16);
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i], pad);
  }
  plain.resize(plain.size() - pad);
  EXPECT_EQ(plain, privateKeyInfoOf(rsaKey()));
  OPENSSL_cleanse(key, sizeof key);
}

TEST(ConvertToPkcs8Test, SaltAndIvAreNewEveryTime) {
  Bytes first, second;
  for (Bytes* out : {&first, &second}) {
    auto file = NewPkiFile(ecKey(), Secret("pw"), "PRIVATE KEY");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->convertToPKCS8().has_value());
    out->assign(file->bytes->data(), file->bytes->data() + file->bytes->size());
  }
  auto a = walkPbes2(first);
  auto b = walkPbes2(second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->iv, b->iv);
  EXPECT_NE(first, second);
  PKey ka = readEncryptedPkcs8(first, "pw");
  PKey kb = readEncryptedPkcs8(second, "pw");
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(EVP_PKEY_eq(ka.get(), kb.get()), 1);
}

TEST(ConvertToPkcs8Test, RefusesKeysItCannotWrite) {
  // The public half of a key alone, and a key kind that cannot sign.
  PKey pub;
  {
    unsigned char* spki = nullptr;
    int len = i2d_PUBKEY(ecKey(), &spki);
    const unsigned char* p = spki;
    pub.reset(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(spki);
  }
  PKey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  const struct {
    const char* name;
    EVP_PKEY* key;
    const char* text_prefix;
  } kCases[] = {
      {"public only", pub.get(), "failed to convert private key to pkcs8: "},
      {"x25519", x25519.get(),
       "failed to convert private key to pkcs8: unsupported key type X25519"},
  };
  for (const auto& c : kCases) {
    for (const char* pass : {"", "pw"}) {
      SCOPED_TRACE(std::string(c.name) + " pass='" + pass + "'");
      ASSERT_NE(c.key, nullptr);
      auto file = NewPkiFile(c.key, Secret(pass), "PRIVATE KEY");
      ASSERT_TRUE(file.has_value());
      auto converted = file->convertToPKCS8();
      ASSERT_FALSE(converted.has_value());
      EXPECT_TRUE(Is(converted.error(), ErrConvertPKCS8));
      EXPECT_TRUE(converted.error().Text().starts_with(c.text_prefix)) << converted.error().Text();
      EXPECT_EQ(file->type, "PRIVATE KEY");
      EXPECT_FALSE(file->bytes.has_value());
    }
  }
}

TEST(ConvertToPkcs8Test, BodyMustBeAPlainKeyOfItsLabel) {
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  const struct {
    const char* name;
    std::string label;
  } kCases[] = {
      {"pkcs1", "RSA PRIVATE KEY"},
      {"sec1", "EC PRIVATE KEY"},
      {"pkcs8", "PRIVATE KEY"},
      {"encrypted pkcs8", "ENCRYPTED PRIVATE KEY"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto file = NewPkiFile(std::span<const uint8_t>(garbage), Secret("pw"), c.label);
    ASSERT_TRUE(file.has_value());
    auto converted = file->convertToPKCS8();
    ASSERT_FALSE(converted.has_value());
    EXPECT_TRUE(Is(converted.error(), ErrParseKey));
    EXPECT_FALSE(Is(converted.error(), ErrConvertPKCS8));
    EXPECT_TRUE(converted.error().Text().starts_with("failed to parse key PEM: " + c.label + ": "))
        << converted.error().Text();
    EXPECT_EQ(file->type, c.label);
  }
}

// --- Save and savePEM

class SaveTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ProcessStateGuard guard_;
};

TEST_F(SaveTest, LinesAreSixtyFourCharactersAndTheBodyRoundTrips) {
  const struct {
    const char* name;
    size_t size;
    size_t lines;
    size_t last_line;
  } kCases[] = {
      {"empty", 0, 0, 0}, {"one byte", 1, 1, 4},
      {"47", 47, 1, 64},  {"48 fills a line", 48, 1, 64},
      {"49", 49, 2, 4},   {"96 fills two", 96, 2, 64},
      {"97", 97, 3, 4},   {"1000", 1000, 21, 56},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes body(c.size);
    for (size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const std::string path = dir_.File(std::string("body") + std::to_string(c.size) + ".pem");
    auto saved = savePEM(path, body, "CERTIFICATE");
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    const std::string text = ReadFileOrDie(path);
    auto pem = parseStrict(text);
    ASSERT_TRUE(pem.has_value()) << text;
    EXPECT_EQ(pem->label, "CERTIFICATE");
    EXPECT_EQ(pem->der, body);
    ASSERT_EQ(pem->body_lines.size(), c.lines);
    if (c.lines > 0) {
      EXPECT_EQ(pem->body_lines.back().size(), c.last_line);
    }
  }
  EXPECT_EQ(ReadFileOrDie(dir_.File("body0.pem")),
            "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  // A full last line is followed directly by the END line.
  EXPECT_EQ(ReadFileOrDie(dir_.File("body48.pem")).find("\n\n"), std::string::npos);
}

TEST_F(SaveTest, FileIsReadOnlyForOwnerUnderAPermissiveUmaskAndCanBeSavedAgain) {
  ::umask(0);
  const std::string path = dir_.File("cert.pem");
  const Bytes first = {1, 2, 3}, second = {4, 5, 6, 7};
  for (const Bytes* body : {&first, &second}) {
    auto file = NewPkiFile(std::span<const uint8_t>(*body), Secret(), "CERTIFICATE");
    ASSERT_TRUE(file.has_value());
    auto saved = file->Save(path);
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(FileMode(path), 0400);
    auto pem = parseStrict(ReadFileOrDie(path));
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(pem->der, *body);
  }
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"cert.pem"});
}

TEST_F(SaveTest, EmptyPathCreatesNothing) {
  std::filesystem::current_path(dir_.path());
  const Bytes der = {1};
  for (const char* label : {"CERTIFICATE", "RSA PRIVATE KEY"}) {
    SCOPED_TRACE(label);
    auto file = NewPkiFile(std::span<const uint8_t>(der), Secret("pw"), label);
    ASSERT_TRUE(file.has_value());
    auto saved = file->Save("");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(Is(saved.error(), ErrNoFilePath));
    EXPECT_EQ(saved.error().Text(), "no file path provided");
  }
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(SaveTest, MissingDirectoryFailsAndWritesNothing) {
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  const Bytes der = {1, 2};
  auto file = NewPkiFile(std::span<const uint8_t>(der), Secret(), "CERTIFICATE");
  ASSERT_TRUE(file.has_value());
  const std::string path = dir_.File("missing/cert.pem");
  auto saved = file->Save(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Text().starts_with("write " + path + ": open " +
                                               orvane::testing::TempPrefixFor(path)))
      << saved.error().Text();
  EXPECT_TRUE(saved.error().Text().ends_with(": No such file or directory"))
      << saved.error().Text();
  EXPECT_TRUE(listDir(dir_.path()).empty());
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(SaveTest, BareNameIsWrittenInTheCurrentDirectoryWithoutTouchingTmpdir) {
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  std::filesystem::current_path(dir_.path());
  auto saved = savePEM("cert.pem", Bytes{9, 9}, "CERTIFICATE");
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"cert.pem"});
  EXPECT_EQ(FileMode(dir_.File("cert.pem")), 0400);
  EXPECT_TRUE(listDir(tmp.path()).empty());
}

TEST_F(SaveTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A directory in the target's place makes the final rename fail.
  const std::string path = dir_.File("cert.pem");
  ASSERT_TRUE(std::filesystem::create_directory(path));
  auto saved = savePEM(path, Bytes{1, 2, 3}, "CERTIFICATE");
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Text().starts_with(
      "rename " + orvane::testing::TempPrefixFor(dir_.File("cert.pem"))))
      << saved.error().Text();
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"cert.pem"});
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(SaveTest, FailedConversionCreatesNothing) {
  const Bytes garbage = {0x30, 0x00};
  PKey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  auto from_body = NewPkiFile(std::span<const uint8_t>(garbage), Secret(), "RSA PRIVATE KEY");
  auto from_key = NewPkiFile(x25519.get(), Secret("pw"), "PRIVATE KEY");
  ASSERT_TRUE(from_body && from_key);
  auto a = from_body->Save(dir_.File("a.pem"));
  auto b = from_key->Save(dir_.File("b.pem"));
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(Is(a.error(), ErrParseKey));
  EXPECT_TRUE(Is(b.error(), ErrConvertPKCS8));
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(SaveTest, KeyUnderANonKeyLabelIsRefused) {
  auto file = NewPkiFile(ecKey(), Secret(), "CERTIFICATE");
  ASSERT_TRUE(file.has_value());
  auto saved = file->Save(dir_.File("c.pem"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(Is(saved.error(), ErrInputNotEncodable));
  EXPECT_EQ(saved.error().Text(),
            "input cannot be PEM-encoded: private key under label CERTIFICATE");
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(SaveTest, SavedKeyIsPkcs8UnderTheMatchingLabel) {
  for (std::string pass : {"", "pw"}) {
    SCOPED_TRACE("pass='" + pass + "'");
    const std::string path = dir_.File("key" + pass + ".pem");
    auto file = NewPkiFile(rsaKey(), Secret(pass), "PRIVATE KEY");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Save(path).has_value());
    auto pem = parseStrict(ReadFileOrDie(path));
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(FileMode(path), 0400);
    PKey back;
    if (pass.empty()) {
      EXPECT_EQ(pem->label, "PRIVATE KEY");
      back = readPlainPkcs8(pem->der);
    } else {
      EXPECT_EQ(pem->label, "ENCRYPTED PRIVATE KEY");
      back = readEncryptedPkcs8(pem->der, pass);
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), rsaKey()), 1);
  }
}

}  // namespace
}  // namespace orvane::auth::pemutil
