// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "auth/pemutil/internal.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace orvane::auth {
namespace {

using platform::PKey;
using platform::Sentinel;
using testing::FileMode;
using testing::ReadFileOrDie;
using testing::TempDir;
using Bytes = std::vector<uint8_t>;

// The tests borrow these shared keys and must not free them: the same pointers are used again by
// later cases.
EVP_PKEY* rsaKey() { return testing::SharedRsaKey(); }
EVP_PKEY* ecKey() { return testing::SharedEcKey(); }
EVP_PKEY* ed25519Key() { return testing::SharedEd25519Key(); }

// The key in its own traditional DER: PKCS#1 for RSA, SEC 1 for EC.
Bytes traditionalDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  // With `out` null, libcrypto allocates the buffer and returns its length; the caller then owns
  // it. The same pattern is used by the other DER helpers below.
  int len = i2d_PrivateKey(key, &out);
  Bytes der(out, out + len);
  // Wipes the buffer before freeing it, since it holds an unencrypted private key.
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

// The unencrypted PKCS#8 form. It serves both as input to SavePEM and as the exact bytes expected
// back when no passphrase is given.
Bytes pkcs8Der(EVP_PKEY* key) {
  platform::Pkcs8Info info(EVP_PKEY2PKCS8(key));
  unsigned char* out = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

Bytes encryptedPkcs8Der(EVP_PKEY* key, const std::string& pass) {
  platform::Pkcs8Info info(EVP_PKEY2PKCS8(key));
  // The -1 selects PBES2 with the cipher passed in. A null salt of length 0 makes libcrypto pick a
  // random one, so two calls give different bytes for the same key.
  X509_SIG* sig = PKCS8_encrypt(-1, EVP_aes_128_cbc(), pass.data(), int(pass.size()), nullptr, 0,
                                2048, info.get());
  unsigned char* out = nullptr;
  int len = i2d_X509_SIG(sig, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  X509_SIG_free(sig);
  return der;
}

// Builds a small certificate, valid for one hour from now, whose subject and issuer are the same
// and which is signed with the key it carries.
Bytes selfSignedCertDer() {
  platform::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), ecKey());
  // Signing has to come last: the signature covers the fields set above, and a later change would
  // invalidate it. X509_sign returns the signature's size, or 0 on failure.
  EXPECT_GT(X509_sign(cert.get(), ecKey(), EVP_sha256()), 0);
  unsigned char* out = nullptr;
  int len = i2d_X509(cert.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// One decoded PEM block. All three fields stay empty if no block could be read, so a failed read
// shows up as a wrong label in the tests.
struct PemFile {
  std::string label;
  std::string headers;
  Bytes der;
};

// Reads the first PEM block with libcrypto's generic reader.
PemFile readPem(const std::string& path) {
  PemFile f;
  std::string text = ReadFileOrDie(path);
  // The BIO reads straight from `text` without copying it, so `text` must stay alive and unchanged
  // while the BIO is in use.
  platform::Bio bio(BIO_new_mem_buf(text.data(), int(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    f.label = name;
    f.headers = header;
    f.der.assign(data, data + len);
  }
  // These run after a failed read too: the pointers are then still null and the length 0, which
  // the free functions accept.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return f;
}

// Reads back a private-key file written by us, independently of our reader.
PKey readKey(const PemFile& f, const std::string& pass) {
  // The d2i functions advance the pointer they are given, so they get a local one.
  const unsigned char* p = f.der.data();
  const long len = static_cast<long>(f.der.size());
  // Only this label is read as plain PKCS#8 and the passphrase is then not used. Any other label
  // is taken as the encrypted form.
  if (f.label == "PRIVATE KEY") {
    platform::Pkcs8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    return info ? PKey(EVP_PKCS82PKEY(info.get())) : PKey();
  }
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, len);
  if (sig == nullptr) {
    return PKey();
  }
  // A wrong passphrase gives null here, which becomes an empty PKey. Callers must therefore check
  // the result before comparing keys.
  platform::Pkcs8Info info(PKCS8_decrypt(sig, pass.data(), int(pass.size())));
  X509_SIG_free(sig);
  return info ? PKey(EVP_PKCS82PKEY(info.get())) : PKey();
}

// Stricter than checking for the target file: a temporary file left behind by a failed save would
// be noticed as well.
bool dirEmpty(const std::string& dir) { return std::filesystem::is_empty(dir); }

// Saves each key kind with and without a passphrase, then reads the file with libcrypto and with
// pemutil. Two readers are used so that an error shared by our writer and our reader can't go
// unseen.
TEST(SavePrivateKeyPemTest, WritesPkcs8PlainOrEncryptedForEveryKeyKind) {
  TempDir dir;
  const struct {
    const char* name;
    EVP_PKEY* key;
  } kKeys[] = {{"rsa", rsaKey()}, {"ec", ecKey()}, {"ed25519", ed25519Key()}};
  for (const auto& k : kKeys) {
    // An empty passphrase asks for the plain form. It also picks the file name, so each
    // combination has its own file, such as rsa.plain and rsa.enc.
    for (std::string pass : {"", "pass phrase"}) {
      SCOPED_TRACE(std::string(k.name) + " pass='" + pass + "'");
      const std::string path = dir.File(std::string(k.name) + (pass.empty() ? ".plain" : ".enc"));
      auto saved = SavePrivateKeyPEM(path, k.key, Secret(pass));
      ASSERT_TRUE(saved.has_value()) << saved.error().Text();
      // Readable by the owner and writable by nobody, the mode expected of every successful save
      // here, public material included.
      EXPECT_EQ(FileMode(path), 0400);
      PemFile f = readPem(path);
      EXPECT_EQ(f.label, pass.empty() ? "PRIVATE KEY" : "ENCRYPTED PRIVATE KEY");
      EXPECT_EQ(f.headers, "");
      PKey back = readKey(f, pass);
      ASSERT_TRUE(back);
      EXPECT_EQ(EVP_PKEY_eq(back.get(), k.key), 1);
      // Our own reader takes it back with the same passphrase.
      auto ours = pemutil::parseKeyFromBytes(f.der, Secret(pass), f.label);
      ASSERT_TRUE(ours.has_value()) << ours.error().Text();
      EXPECT_EQ(EVP_PKEY_eq(ours->get(), k.key), 1);
    }
  }
}

TEST(SavePrivateKeyPemTest, TwoSavesDifferButHoldTheSameKey) {
  TempDir dir;
  const Secret pass("pass phrase");
  ASSERT_TRUE(SavePrivateKeyPEM(dir.File("a"), rsaKey(), pass).has_value());
  ASSERT_TRUE(SavePrivateKeyPEM(dir.File("b"), rsaKey(), pass).has_value());
  // Equal files would mean that the encryption used no fresh random values. The key comparison
  // below shows that the difference lies in the encryption and not in the content.
  EXPECT_NE(ReadFileOrDie(dir.File("a")), ReadFileOrDie(dir.File("b")));
  PKey a = readKey(readPem(dir.File("a")), "pass phrase");
  PKey b = readKey(readPem(dir.File("b")), "pass phrase");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(EVP_PKEY_eq(a.get(), b.get()), 1);
}

TEST(SavePrivateKeyPemTest, Errors) {
  TempDir dir;
  const struct {
    const char* name;
    std::string path;
    EVP_PKEY* key;
    const Sentinel* want;
    std::string text;
  } kCases[] = {
      {"null key", dir.File("k.pem"), nullptr, &pemutil::ErrInputNotEncodable,
       "input cannot be PEM-encoded: null private key"},
      {"empty path", "", rsaKey(), &pemutil::ErrNoFilePath, "no file path provided"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto saved = SavePrivateKeyPEM(c.path, c.key, Secret("pw"));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(Is(saved.error(), *c.want));
    EXPECT_EQ(saved.error().Text(), c.text);
  }
  // The null key case has a usable path, so this shows that the key is refused before any file is
  // created.
  EXPECT_TRUE(dirEmpty(dir.path()));
}

// Feeds in keys in their traditional and PKCS#8 forms. Whatever label came in, the file must carry
// one of the two PKCS#8 labels, chosen by the passphrase alone.
TEST(SavePemTest, PrivateKeyBodiesAreRewrittenAsPkcs8) {
  TempDir dir;
  const struct {
    const char* name;
    std::string label;
    Bytes body;
    EVP_PKEY* key;
  } kCases[] = {
      {"pkcs1", "RSA PRIVATE KEY", traditionalDer(rsaKey()), rsaKey()},
      {"sec1", "EC PRIVATE KEY", traditionalDer(ecKey()), ecKey()},
      {"pkcs8 rsa", "PRIVATE KEY", pkcs8Der(rsaKey()), rsaKey()},
      {"pkcs8 ed25519", "PRIVATE KEY", pkcs8Der(ed25519Key()), ed25519Key()},
  };
  int n = 0;
  for (const auto& c : kCases) {
    for (std::string pass : {"", "pw"}) {
      SCOPED_TRACE(std::string(c.name) + " pass='" + pass + "'");
      // The counter runs on across both loops, giving k0 to k7 for four bodies with two
      // passphrases each.
      const std::string path = dir.File("k" + std::to_string(n++));
      auto saved = SavePEM(path, c.body, c.label, Secret(pass));
      ASSERT_TRUE(saved.has_value()) << saved.error().Text();
      EXPECT_EQ(FileMode(path), 0400);
      PemFile f = readPem(path);
      EXPECT_EQ(f.label, pass.empty() ? "PRIVATE KEY" : "ENCRYPTED PRIVATE KEY");
      // Only the plain form can be compared byte for byte. The encrypted one differs from save to
      // save, so it is checked through the key read back below.
      if (pass.empty()) {
        EXPECT_EQ(f.der, pkcs8Der(c.key));
      }
      PKey back = readKey(f, pass);
      ASSERT_TRUE(back);
      EXPECT_EQ(EVP_PKEY_eq(back.get(), c.key), 1);
    }
  }
}

// Labels that are not private keys take the other path: the body is stored as given, without being
// parsed. The three-byte request, which is no real certificate request, would fail otherwise.
TEST(SavePemTest, OtherLabelsAreWrittenUnchangedAndIgnoreThePassphrase) {
  TempDir dir;
  unsigned char* spki = nullptr;
  int spki_len = i2d_PUBKEY(ecKey(), &spki);
  const Bytes pub(spki, spki + spki_len);
  OPENSSL_free(spki);
  const struct {
    const char* name;
    std::string label;
    Bytes body;
  } kCases[] = {
      {"certificate", "CERTIFICATE", selfSignedCertDer()},
      {"public key", "PUBLIC KEY", pub},
      {"request, opaque body", "CERTIFICATE REQUEST", Bytes{0x30, 0x01, 0x00}},
      {"rsa public, empty body", "RSA PUBLIC KEY", Bytes{}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("f" + std::to_string(n++));
    // A passphrase is passed on purpose: if it were applied, the label or the body read back would
    // no longer match.
    auto saved = SavePEM(path, c.body, c.label, Secret("ignored"));
    ASSERT_TRUE(saved.has_value()) << saved.error().Text();
    EXPECT_EQ(FileMode(path), 0400);
    if (c.body.empty()) {
      // libcrypto's reader refuses an empty block; check the text itself.
      EXPECT_EQ(ReadFileOrDie(path),
                "-----BEGIN " + c.label + "-----\n-----END " + c.label + "-----\n");
      continue;
    }
    PemFile f = readPem(path);
    EXPECT_EQ(f.label, c.label);
    EXPECT_EQ(f.headers, "");
    EXPECT_EQ(f.der, c.body);
  }
}

TEST(SavePemTest, FailuresCreateNoFile) {
  TempDir dir;
  const Bytes encrypted = encryptedPkcs8Der(rsaKey(), "pw");
  const struct {
    const char* name;
    std::string label;
    Bytes body;
    std::string pass;
    const Sentinel* want;
    // Only the start of the message is compared, because for parse failures the text goes on with
    // the parser's own reason.
    std::string text_prefix;
  } kCases[] = {
      {"bad label", "X509 CRL", selfSignedCertDer(), "", &pemutil::ErrInvalidType,
       "invalid PEM type: X509 CRL"},
      {"lower-case label", "certificate", selfSignedCertDer(), "", &pemutil::ErrInvalidType,
       "invalid PEM type: certificate"},
      // An encrypted body is parsed without a passphrase, so it cannot be re-encoded.
      {"encrypted body, no passphrase", "ENCRYPTED PRIVATE KEY", encrypted, "",
       &pemutil::ErrParseKey, "failed to parse key PEM: ENCRYPTED PRIVATE KEY: "},
      {"encrypted body, passphrase", "ENCRYPTED PRIVATE KEY", encrypted, "pw",
       &pemutil::ErrParseKey, "failed to parse key PEM: ENCRYPTED PRIVATE KEY: "},
      {"certificate under key label", "PRIVATE KEY", selfSignedCertDer(), "pw",
       &pemutil::ErrParseKey, "failed to parse key PEM: PRIVATE KEY: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases can share one path because none may create it; the directory is checked after each
    // case, so a stray file is blamed on the right one.
    auto saved = SavePEM(dir.File("out.pem"), c.body, c.label, Secret(c.pass));
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(Is(saved.error(), *c.want));
    EXPECT_TRUE(saved.error().Text().starts_with(c.text_prefix)) << saved.error().Text();
    EXPECT_TRUE(dirEmpty(dir.path()));
  }
}

}  // namespace
}  // namespace orvane::auth
