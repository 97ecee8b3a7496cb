// SPDX-License-Identifier: Apache-2.0
// The issuer seam: the local CA against real files through both engines, and
// a stand-in issuer whose certificate and chain the run's files must hold.

#include "issuer/issuer.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "engine/openssl_engine.h"
#include "engine/opensslutil/recording_runner.h"
#include "issuer/local_ca.h"
#include "platform/file_set.h"
#include "run/cert_template.h"
#include "run/certificate.h"
#include "support/der.h"
#include "support/keys.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "x509/builder.h"

namespace orvane::issuer {
namespace {

using platform::Secret;
using testing::FileMode;
using testing::LogCapture;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// A certificate for `key` signed by itself, as `config` describes it.
std::vector<uint8_t> SelfSignedDer(const config::Config& config, EVP_PKEY* key) {
  auto tmpl = run::NewCertificateTemplate(config, std::chrono::system_clock::now());
  EXPECT_TRUE(tmpl.has_value());
  auto der = x509::CreateCertificate(*tmpl, nullptr, key, key);
  EXPECT_TRUE(der.has_value()) << der.error().Text();
  return der ? *der : std::vector<uint8_t>{};
}

CertificateTemplate LeafTemplate() {
  config::Config leaf;
  leaf.Expiry = 24;
  leaf.Subject.CommonName = "node1";
  auto tmpl = run::NewCertificateTemplate(leaf, std::chrono::system_clock::now());
  EXPECT_TRUE(tmpl.has_value());
  return std::move(*tmpl);
}

// A CA (EC key, valid two days) in ca.pem and ca.key, and a key of no
// certificate in other.key; all plain.
class LocalCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config ca;
    ca.IsCA = true;
    ca.Expiry = 48;
    ca.Subject.CommonName = "Test CA";
    ca_der_ = SelfSignedDer(ca, testing::SharedEcKey());
    WriteFileOrDie(dir_.File("ca.pem"), auth::CertificatePemText(ca_der_));
    ASSERT_TRUE(auth::SavePrivateKeyPEM(dir_.File("ca.key"), testing::SharedEcKey(), Secret()));
    ASSERT_TRUE(
        auth::SavePrivateKeyPEM(dir_.File("other.key"), testing::SharedOtherRsaKey(), Secret()));
    auto pem = auth::EncodePrivateKeyPEM(testing::SharedRsaKey(), Secret());
    ASSERT_TRUE(pem.has_value());
    leaf_pem_ = std::move(*pem);
  }

  engine::SubjectKey Leaf() const {
    return {.key = testing::SharedRsaKey(), .pem = leaf_pem_, .passphrase = none_};
  }

  TempDir dir_;
  std::vector<uint8_t> ca_der_;
  Secret leaf_pem_;
  const Secret none_;
};

// The CA certificate is read once, when the issuer is made: the signature
// and the chain come from that read even when the file is gone afterwards.
TEST_F(LocalCATest, SignsWithTheCertificateItReadOnce) {
  const auto engine = engine::NewLibcryptoEngine();
  auto ca =
      NewLocalCA(*engine, {.cert_file = dir_.File("ca.pem"), .key_file = dir_.File("ca.key")});
  ASSERT_EQ(::unlink(dir_.File("ca.pem").c_str()), 0);
  LogCapture log;
  auto issued = ca->Issue(LeafTemplate(), Leaf());
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();
  EXPECT_EQ(issued->chain, std::vector<std::vector<uint8_t>>{ca_der_});
  auto cert = testing::ParseCertDer(issued->certificate);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_verify(cert.get(), testing::SharedEcKey()), 1);
  EXPECT_EQ(X509_check_private_key(cert.get(), testing::SharedRsaKey()), 1);
  EXPECT_EQ(log.TakeLines(), std::vector<std::string>{});
}

// A CA key that is not the certificate's would sign a certificate no
// verifier accepts: both engines refuse it, and nothing comes back.
TEST_F(LocalCATest, RefusesAKeyOfAnotherPair) {
  testing::RecordingRunner recorder;
  const auto in_process = engine::NewLibcryptoEngine();
  const auto fips = engine::NewOpensslEngine(recorder.Runner());
  const struct {
    const char* name;
    const engine::Engine* engine;
    std::string error;
    std::string log;  // the start of a line logged
  } kCases[] = {
      {"libcrypto", in_process.get(),
       "the CA private key does not match the CA certificate's public key",
       "E Failed to create certificate: the CA private key does not match the CA certificate's "
       "public key"},
      {"openssl", fips.get(), "failed to create signed certificate: exit status 1",
       "I Generated openssl.cnf:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ca = NewLocalCA(*c.engine,
                         {.cert_file = dir_.File("ca.pem"), .key_file = dir_.File("other.key")});
    LogCapture log;
    auto issued = ca->Issue(LeafTemplate(), Leaf());
    ASSERT_FALSE(issued.has_value());
    EXPECT_EQ(issued.error().Text(), c.error);
    const auto lines = testing::WithErrorLines(log.TakeLines(), issued);
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with(c.log);
    })) << c.log;
  }
}

// A stand-in for an issuer the run does not know (an ACME CA, say): the run
// writes the certificate it returns and, in the chain file, the certificate
// followed by every certificate of its chain, in order.
class FakeIssuer final : public Issuer {
 public:
  FakeIssuer(Issued issued) : issued_(std::move(issued)) {}
  Result<Issued> Issue(const CertificateTemplate& tmpl, const SubjectKey& key) const override {
    seen_cn_ = tmpl.Subject.CommonName;
    seen_key_ = key.key;
    return issued_;
  }
  mutable std::string seen_cn_;
  mutable EVP_PKEY* seen_key_ = nullptr;

 private:
  Issued issued_;
};

TEST(IssuerSeamTest, TheRunWritesWhatTheIssuerReturns) {
  TempDir dir;
  config::Config c;
  c.Expiry = 24;
  c.Subject.CommonName = "node1";
  c.CertFile = dir.File("node1.pem");
  c.ChainFile = dir.File("chain.pem");
  config::Config other;
  other.Expiry = 24;
  other.Subject.CommonName = "intermediate";
  const Issued issued{.certificate = SelfSignedDer(c, testing::SharedRsaKey()),
                      .chain = {SelfSignedDer(other, testing::SharedEcKey()),
                                SelfSignedDer(other, testing::SharedOtherRsaKey())}};
  FakeIssuer fake(issued);
  const Secret pem;
  const Secret passphrase;
  auto got = run::GenerateCertificate(
      c, fake, {.key = testing::SharedRsaKey(), .pem = pem, .passphrase = passphrase});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(fake.seen_cn_, "node1");
  EXPECT_EQ(fake.seen_key_, testing::SharedRsaKey());

  platform::FileSet files;
  ASSERT_TRUE(run::saveCertificate(c, got->certificate, files).has_value());
  ASSERT_TRUE(run::SaveChain(c, *got, files).has_value());
  EXPECT_EQ(FileMode(c.CertFile), -1);
  ASSERT_TRUE(files.Commit().has_value());
  const std::string cert = auth::CertificatePemText(issued.certificate);
  EXPECT_EQ(ReadFileOrDie(c.CertFile), cert);
  EXPECT_EQ(ReadFileOrDie(c.ChainFile), cert + auth::CertificatePemText(issued.chain[0]) +
                                            auth::CertificatePemText(issued.chain[1]));
  EXPECT_EQ(FileMode(c.CertFile), 0400);
  EXPECT_EQ(FileMode(c.ChainFile), 0400);
}

}  // namespace
}  // namespace orvane::issuer
