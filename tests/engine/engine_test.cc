// SPDX-License-Identifier: Apache-2.0
// The engine seam end to end: a whole run sends every cryptographic step
// through the engine it was given, never around it.

#include "engine/engine.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "engine/openssl_engine.h"
#include "engine/opensslutil/fake_openssl.h"
#include "engine/opensslutil/recording_runner.h"
#include "run/generator.h"
#include "run/passphrase.h"
#include "support/keys.h"
#include "support/tempdir.h"

namespace orvane::engine {

using config::Config;
using config::KeyType;
using run::Generate;

namespace {

using orvane::testing::RecordingRunner;
using orvane::testing::ScopedPath;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

Config NewKeyConfig(const TempDir& dir) {
  WriteFileOrDie(dir.File("enc.key"), orvane::testing::kTestEncKeyFile);
  Config config;
  config.EncKeyFile = dir.File("enc.key");
  config.KeyFile = dir.File("leaf.key");
  config.CertFile = dir.File("leaf.pem");
  config.KeySize = 1024;
  config.Expiry = 48;
  config.Subject.CommonName = "node1";
  return config;
}

// The program's first argument of each recorded run.
std::vector<std::string> Steps(const RecordingRunner& recorder) {
  std::vector<std::string> steps;
  for (const auto& call : recorder.Calls()) {
    steps.push_back(call.empty() ? "" : call.front());
  }
  return steps;
}

TEST(EngineTest, OpensslEngineCarriesEveryStepOfARun) {
  TempDir dir;
  RecordingRunner recorder;
  const auto engine = NewOpensslEngine(recorder.Runner());

  Config fresh = NewKeyConfig(dir);
  auto made = Generate(fresh, *engine);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // The provider check, the passphrase (two digests; PBKDF2 runs in
  // process), key, its encryption, the self-signed certificate.
  EXPECT_EQ(Steps(recorder),
            (std::vector<std::string>{"list", "dgst", "dgst", "genpkey", "pkcs8", "req"}));
  // The key is under the passphrase the program derived; the run keeps it to
  // itself and leaves the Config as it was.
  EXPECT_TRUE(fresh.Passphrase.empty());
  const platform::Secret passphrase = auth::GenPassphrase(orvane::testing::kTestEncKeyRaw);
  auto key = auth::LoadKeyPem(auth::FilePath{fresh.KeyFile}, passphrase);
  auto cert = auth::LoadCertPem(auth::FilePath{fresh.CertFile});
  ASSERT_TRUE(key.has_value() && cert.has_value());
  EXPECT_EQ(X509_check_private_key(cert->get(), key->get()), 1);

  // Reusing the key and moving it to the current scheme: both key loads and
  // the certificate go through the program too.
  Config again = NewKeyConfig(dir);
  again.ReuseKey = true;
  again.UpdateKeyPassphrase = true;
  const size_t before = recorder.Calls().size();
  auto reused = Generate(again, *engine);
  ASSERT_TRUE(reused.has_value()) << reused.error().Text();
  auto steps = Steps(recorder);
  EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<long>(before), steps.end()),
            (std::vector<std::string>{"list", "dgst", "dgst", "pkcs8", "pkcs8", "req"}));
}

TEST(EngineTest, LibcryptoEngineRunsNoProgram) {
  // With no openssl to be found, any run would fail the generation.
  TempDir dir;
  TempDir empty;
  Config config = NewKeyConfig(dir);
  ScopedPath no_programs(empty.path());
  const auto engine = NewLibcryptoEngine();
  auto made = Generate(config, *engine);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  config.ReuseKey = true;
  config.UpdateKeyPassphrase = true;
  auto reused = Generate(config, *engine);
  ASSERT_TRUE(reused.has_value()) << reused.error().Text();
}

// Both engines make every key kind: EC keys on the asked curve in the
// named-curve form, Ed25519 keys in process only. The openssl engine names the
// curve to genpkey and refuses Ed25519 before any run, so that a FIPS-mode run
// asking for one stops before it writes the passphrase file.
TEST(EngineTest, EveryKeyKindOrItsRefusal) {
  RecordingRunner recorder;
  const auto fips = NewOpensslEngine(recorder.Runner());
  const auto in_process = NewLibcryptoEngine();
  const struct {
    const char* name;
    KeyRequest request;
    int base_id;
    const char* group;  // EC only
  } kCases[] = {
      {"P-256", KeyRequest::EC("P-256"), EVP_PKEY_EC, "prime256v1"},
      {"P-384", KeyRequest::EC("P-384"), EVP_PKEY_EC, "secp384r1"},
      {"Ed25519", KeyRequest::Ed25519(), EVP_PKEY_ED25519, nullptr},
  };
  for (const auto& c : kCases) {
    for (const Engine* engine : {in_process.get(), fips.get()}) {
      SCOPED_TRACE(std::string(c.name) + (engine == fips.get() ? " openssl" : " libcrypto"));
      const size_t runs_before = recorder.Calls().size();
      if (engine == fips.get() && c.request.kind == KeyRequest::Kind::Ed25519) {
        auto check = engine->CheckKeyRequest(c.request);
        ASSERT_FALSE(check.has_value());
        EXPECT_TRUE(platform::Is(check.error(), ErrEd25519InFipsMode));
        EXPECT_EQ(check.error().Text(), "ed25519 keys are not supported in FIPS mode");
        auto key = engine->GenerateKey(c.request);
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(platform::Is(key.error(), ErrEd25519InFipsMode));
        EXPECT_EQ(recorder.Calls().size(), runs_before);
        continue;
      }
      EXPECT_TRUE(engine->CheckKeyRequest(c.request).has_value());
      auto key = engine->GenerateKey(c.request);
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.base_id);
      if (c.group != nullptr) {
        char group[64] = {};
        ASSERT_EQ(EVP_PKEY_get_group_name(key->get(), group, sizeof group, nullptr), 1);
        EXPECT_STREQ(group, c.group);
        char encoding[32] = {};
        ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key->get(), "encoding", encoding, sizeof encoding,
                                                 nullptr),
                  1);
        EXPECT_STREQ(encoding, "named_curve");
      }
      if (engine == fips.get()) {
        ASSERT_EQ(recorder.Calls().size(), runs_before + 1);
        EXPECT_EQ(recorder.Calls().back(),
                  (std::vector<std::string>{"genpkey", "-algorithm", "EC", "-pkeyopt",
                                            std::string("ec_paramgen_curve:") + c.name, "-pkeyopt",
                                            "ec_param_enc:named_curve"}));
      }
    }
  }
}

TEST(EngineTest, FipsRunAskingForEd25519StopsBeforeWriting) {
  TempDir dir;
  RecordingRunner recorder;
  const auto engine = NewOpensslEngine(recorder.Runner());
  Config config = NewKeyConfig(dir);
  config.KeyType = KeyType::kEd25519;
  config.KeySize = 0;
  config.PassphraseFile = dir.File("passphrase");
  auto made = Generate(config, *engine);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(platform::Is(made.error(), ErrEd25519InFipsMode));
  // Only the provider check ran.
  ASSERT_EQ(recorder.Calls().size(), 1u);
  EXPECT_EQ(recorder.Calls()[0], (std::vector<std::string>{"list", "-providers"}));
  EXPECT_EQ(testing::FileMode(config.PassphraseFile), -1);
  EXPECT_EQ(testing::FileMode(config.KeyFile), -1);

  // The in-process engine makes the same run.
  auto in_process = Generate(config, *NewLibcryptoEngine());
  ASSERT_TRUE(in_process.has_value()) << in_process.error().Text();
  auto key = auth::LoadKeyPem(auth::FilePath{config.KeyFile},
                              auth::GenPassphrase(orvane::testing::kTestEncKeyRaw));
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_ED25519);
}

}  // namespace
}  // namespace orvane::engine
