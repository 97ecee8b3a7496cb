// The engine seam end to end: a whole run sends every cryptographic step
// through the engine it was given, never around it.

#include "generator/engine.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "generator/generator.h"
#include "generator/openssl_engine.h"
#include "generator/opensslutil/fake_openssl.h"
#include "generator/opensslutil/recording_runner.h"
#include "support/tempdir.h"

namespace orvane::generator {
namespace {

using orvane::testing::RecordingRunner;
using orvane::testing::ScopedPath;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

constexpr char kEncKey[] = "header\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n";

Config NewKeyConfig(const TempDir& dir) {
  WriteFileOrDie(dir.File("enc.key"), kEncKey);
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
  // Passphrase (two digests; PBKDF2 runs in process), key, its encryption,
  // the self-signed certificate.
  EXPECT_EQ(Steps(recorder),
            (std::vector<std::string>{"dgst", "dgst", "genpkey", "pkcs8", "req"}));
  EXPECT_EQ(fresh.Passphrase.view(), auth::GenPassphrase("0123456789abcdefghijklmn").view());
  auto key = auth::LoadKeyPem(auth::FilePath{fresh.KeyFile}, fresh.Passphrase);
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
            (std::vector<std::string>{"dgst", "dgst", "pkcs8", "pkcs8", "req"}));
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
  // The library's default engine is the in-process one.
  auto by_default = Generate(config);
  ASSERT_TRUE(by_default.has_value()) << by_default.error().Text();
}

}  // namespace
}  // namespace orvane::generator
