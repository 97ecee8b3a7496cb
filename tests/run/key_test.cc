// SPDX-License-Identifier: Apache-2.0
// What the executable cannot show: the sizes the RSA generator accepts, and
// that the key handed on for the certificate is the key in the key file.
#include "run/key.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>

#include "auth/algo.h"
#include "auth/cert.h"
#include "engine/openssl_engine.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace orvane::run {
using config::Config;
using config::KeyType;
using config::KeyTypeName;
using engine::Engine;
using engine::NewLibcryptoEngine;
using engine::NewOpensslEngine;

namespace {

using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// Exercises key generation, loading and rewriting directly against the engines. The RSA tests pin
// the accepted sizes and the exact error texts. The fixture tests share one Config, directory and
// in-process engine, and steer getKey by setting CertFile, ReuseKey and the passphrase before a
// call. Returned keys are compared with what is read back from the key file or with a known
// reference key. The closing table covers the size rules of KeyRequestFor.
TEST(GenerateRSAKeyTest, RefusesSizesBelowTheFloorAndBeyondInt) {
  const struct {
    const char* name;
    int64_t bits;
    const char* error;
  } kCases[] = {
      {"zero (keysize missing)", 0, "invalid RSA key size 0: need at least 512 bits"},
      {"negative", -1, "invalid RSA key size -1: need at least 512 bits"},
      {"most negative", INT64_MIN,
       "invalid RSA key size -9223372036854775808: need at least 512 bits"},
      {"one below the floor", kMinRSABits - 1, "invalid RSA key size 511: need at least 512 bits"},
      // Would wrap to a small or negative int if narrowed unchecked.
      {"beyond int", int64_t{1} << 32, "invalid RSA key size 4294967296: at most 2147483647 bits"},
  };
  // The message must show the size as it was given. The low 32 bits of 1 << 32 are all zero, so a
  // check made after narrowing to int would see 0 and report the floor instead of the upper limit.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = GenerateRSAKey(c.bits, *NewLibcryptoEngine());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().Text(), c.error);
  }
}

// The floor itself is accepted: 511 is refused above, while 512 must give a key of exactly that
// many bits.
TEST(GenerateRSAKeyTest, SmallestSizeGivesTwoPrimeRsaWithF4) {
  auto key = GenerateRSAKey(kMinRSABits, *NewLibcryptoEngine());
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 512);
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number, which the caller then has
  // to free.
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_TRUE(BN_is_word(e, RSA_F4));
  BN_free(e);
  // Two primes: the third factor parameter is absent.
  BIGNUM* f3 = nullptr;
  // A result of 0 says the key has no such parameter. The pointer then stays null, which BN_free
  // accepts.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &f3), 0);
  BN_free(f3);
}

class KeyHandOverTest : public ::testing::Test {
 protected:
  // The passphrase is derived from the same key that enc.key holds, so the Config is consistent.
  // CertFile stays empty, which means in-place mode until a test sets it. A KeySize of 512 is the
  // smallest accepted and keeps RSA generation quick.
  void SetUp() override {
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile);
    config_.EncKeyFile = dir_.File("enc.key");
    config_.KeyFile = dir_.File("key.pem");
    config_.Passphrase = auth::GenPassphrase(testing::kTestEncKeyRaw);
    config_.KeySize = 512;
  }
  // Reads the file anew under the current passphrase, so comparisons see what was really stored.
  // ASSERT cannot be used in a function that returns a value, so a failed load is recorded by
  // EXPECT and gives a null key.
  platform::PKey FileKey() const {
    auto key = LoadPrivateKey(config_.KeyFile, config_.Passphrase, *engine_);
    EXPECT_TRUE(key.has_value()) << key.error().Text();
    return key ? std::move(*key) : platform::PKey();
  }

  TempDir dir_;
  Config config_;
  const std::unique_ptr<Engine> engine_ = NewLibcryptoEngine();
};

// The certificate is signed with the key getKey returns; it must be the key
// that the key file now holds, in every mode that returns one.
TEST_F(KeyHandOverTest, ReturnedKeyIsTheKeyInTheFile) {
  // With a CertFile, no key file yet and ReuseKey at its default, getKey has to make a key, save
  // it and return it.
  config_.CertFile = dir_.File("cert.pem");
  auto fresh = getKey(config_, *engine_);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  ASSERT_NE(fresh->get(), nullptr);
  EXPECT_EQ(EVP_PKEY_eq(fresh->get(), FileKey().get()), 1);

  // The file is now read instead of replaced; a newly generated key would not equal the first one.
  config_.ReuseKey = true;
  auto reused = getKey(config_, *engine_);
  ASSERT_TRUE(reused.has_value()) << reused.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(reused->get(), fresh->get()), 1);
}

TEST_F(KeyHandOverTest, InPlaceModeReturnsNoKeyWhenNothingIsRewritten) {
  // The key is stored under the current passphrase already, so in-place mode has nothing to
  // convert.
  ASSERT_TRUE(SavePrivateKey(config_.KeyFile, GenerateRSAKey(512, *engine_)->get(),
                             config_.Passphrase, *engine_)
                  .has_value());
  auto none = getKey(config_, *engine_);  // already encrypted
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  // A null key inside a successful result means nothing was rewritten, so a caller must check for
  // null as well as for an error.
  EXPECT_EQ(none->get(), nullptr);

  // With an empty passphrase there is nothing to encrypt under, so this too succeeds without a
  // key.
  config_.Passphrase = platform::Secret();
  auto no_passphrase = getKey(config_, *engine_);
  ASSERT_TRUE(no_passphrase.has_value());
  EXPECT_EQ(no_passphrase->get(), nullptr);
}

TEST_F(KeyHandOverTest, EngineSwitchRoundTripsOutsideFips) {
  auto key = GenerateRSAKey(512, *engine_);
  ASSERT_TRUE(key.has_value());
  for (bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // An empty Secret stands for an unencrypted file. Clone() leaves the fixture's own passphrase
    // in place for the next use.
    const platform::Secret passphrase = encrypted ? config_.Passphrase.Clone() : platform::Secret();
    ASSERT_TRUE(SavePrivateKey(config_.KeyFile, key->get(), passphrase, *engine_).has_value());
    auto loaded = LoadPrivateKey(config_.KeyFile, passphrase, *engine_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_EQ(EVP_PKEY_eq(loaded->get(), key->get()), 1);
    EXPECT_TRUE(decryptWithPassphrase(config_.KeyFile, passphrase, *engine_).has_value());
  }
}

// The key workflow is the same for every kind the tool generates: in-place
// encryption, reuse and the move from the old passphrase scheme, through
// either engine (the openssl one has no old scheme).
TEST_F(KeyHandOverTest, EveryKeyKindThroughEveryMode) {
  const auto openssl_engine = NewOpensslEngine();
  const auto in_process = NewLibcryptoEngine();
  for (KeyType type : {KeyType::kECDSAP256, KeyType::kECDSAP384, KeyType::kEd25519}) {
    // These kinds have a fixed size, so the requested size must be 0.
    auto request = KeyRequestFor(type, 0);
    ASSERT_TRUE(request.has_value()) << request.error().Text();
    auto key = in_process->GenerateKey(*request);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    for (const Engine* engine : {in_process.get(), openssl_engine.get()}) {
      SCOPED_TRACE(std::string(KeyTypeName(type)) +
                   (engine == in_process.get() ? " libcrypto" : " openssl"));
      // In place: a plain file is rewritten under the passphrase.
      ASSERT_TRUE(auth::SavePrivateKeyPEM(config_.KeyFile, key->get(), platform::Secret()));
      // The reuse step below sets both fields, so each pass has to reset them to get back to
      // in-place mode.
      config_.CertFile.clear();
      config_.ReuseKey = false;
      auto rewritten = getKey(config_, *engine);
      ASSERT_TRUE(rewritten.has_value()) << rewritten.error().Text();
      EXPECT_EQ(EVP_PKEY_eq(rewritten->get(), key->get()), 1);
      // A failed probe counts as not encrypted and so fails the check.
      EXPECT_EQ(auth::IsKeyFileEncrypted(config_.KeyFile).value_or(false), true);
      // FileKey() loads through the fixture's libcrypto engine, so in the openssl pass this also
      // checks that the rewritten file can be read by the other engine.
      EXPECT_EQ(EVP_PKEY_eq(FileKey().get(), key->get()), 1);

      // Reuse for a certificate.
      config_.CertFile = dir_.File("cert.pem");
      config_.ReuseKey = true;
      auto reused = getKey(config_, *engine);
      ASSERT_TRUE(reused.has_value()) << reused.error().Text();
      EXPECT_EQ(EVP_PKEY_eq(reused->get(), key->get()), 1);

      // A key under the old scheme moves to the current passphrase.
      if (engine->SupportsOldPassphraseScheme()) {
        // The steps above left the file under the current passphrase, so it is first put back
        // under the old one. FileKey() opens it with the current passphrase only, which shows that
        // the move took place.
        ASSERT_TRUE(auth::SavePrivateKeyPEM(config_.KeyFile, key->get(),
                                            auth::GenPassphraseOld(testing::kTestEncKeyRaw)));
        config_.UpdateKeyPassphrase = true;
        ASSERT_TRUE(updateKeyPassphrase(config_, *engine).has_value());
        // Cleared at once because the next engine and key kind use the same Config.
        config_.UpdateKeyPassphrase = false;
        EXPECT_EQ(EVP_PKEY_eq(FileKey().get(), key->get()), 1);
      }
    }
  }
}

// Fixed-size kinds accept no explicit size: even 384 for P-384 is refused, though it is the right
// number. RSA has no default, so there 0 is the error.
TEST(KeyRequestForTest, SizesOfFixedSizeKinds) {
  const struct {
    KeyType type;
    int64_t bits;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {KeyType::kECDSAP256, 0, nullptr},
      {KeyType::kECDSAP384, 384, "keysize must be absent or 0 with keytype ecdsa-p384, not 384"},
      {KeyType::kEd25519, -1, "keysize must be absent or 0 with keytype ed25519, not -1"},
      {KeyType::kRSA, 0, "invalid RSA key size 0: need at least 512 bits"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(KeyTypeName(c.type)) + " " + std::to_string(c.bits));
    auto request = KeyRequestFor(c.type, c.bits);
    if (c.error == nullptr) {
      EXPECT_TRUE(request.has_value()) << request.error().Text();
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().Text(), c.error);
    }
  }
  auto p384 = KeyRequestFor(KeyType::kECDSAP384, 0);
  ASSERT_TRUE(p384.has_value());
  EXPECT_EQ(p384->curve, "P-384");
}

}  // namespace
}  // namespace orvane::run
