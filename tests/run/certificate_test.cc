// SPDX-License-Identifier: Apache-2.0
// GenerateCertificate and saveCertificate against real files: CA pairs loaded
// from PEM, certificates written as PEM.

#include "run/certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "auth/pemutil/internal.h"
#include "engine/engine.h"
#include "engine/openssl_engine.h"
#include "engine/opensslutil/recording_runner.h"
#include "log/internal.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "run/cert_template.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "x509/builder.h"

namespace orvane::run {
using config::Config;
using engine::NewOpensslEngine;
using x509::CreateCertificate;

namespace {

using platform::PKey;
using platform::X509Ptr;
using testing::FileMode;
using testing::ReadFileOrDie;
using testing::TempDir;

// Issues certificates for real keys and checks both the certificate that comes back and what
// reaches the disk and the log. The suite makes its keys, its CA certificate and their PEM files
// once, and the tests only read them. A test fills a Config, passes it to IssueFor, parses the
// returned DER and examines it with libcrypto, or hands the DER on to saveCertificate or
// SaveChain. Log output collects in the fixture until a test takes it, and taking it empties the
// buffer, so a test must drop earlier lines before checking those of a later step.
constexpr const char* kPassphrase = "correct horse battery staple 0123456789abcd";

// The certificate `c` asks for, issued for `key` by the issuer a run of `c`
// picks; the key's text is read from c.KeyFile when it is set.
platform::Result<std::vector<uint8_t>> IssueFor(const Config& c, EVP_PKEY* key,
                                                const engine::Engine& engine) {
  // Stays empty when no key file is configured; the engine then has only the key object to work
  // with.
  platform::Secret pem;
  if (!c.KeyFile.empty()) {
    pem = platform::Secret(std::string_view(ReadFileOrDie(c.KeyFile)));
  }
  // c is const and its passphrase is needed again for the subject key below, so the inputs get a
  // clone.
  const RunInputs inputs{.passphrase = c.Passphrase.Clone()};
  auto issuer = NewIssuer(c, inputs, engine);
  // The subject key is passed twice, as an object and as text. Nothing here checks that the two
  // agree, and the openssl test below makes them differ on purpose.
  auto issued = GenerateCertificate(
      c, *issuer, engine::SubjectKey{.key = key, .pem = pem, .passphrase = c.Passphrase});
  if (!issued) {
    // The two Result types hold different values, so the error has to be wrapped anew; it is
    // passed on as it is.
    return platform::Fail(issued.error());
  }
  return std::move(issued->certificate);
}
platform::Result<std::vector<uint8_t>> IssueFor(const Config& c, EVP_PKEY* key) {
  // The temporary engine lives until the end of this full expression, which covers the whole call.
  return IssueFor(c, key, *engine::NewLibcryptoEngine());
}

X509Ptr ParseDer(const std::vector<uint8_t>& der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a copy. It returns null
  // for bytes that are no certificate, which is why callers assert on the result.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string NameDer(const X509_NAME* name) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509_NAME allocates the buffer itself, and it must be released with
  // OPENSSL_free. A negative length means failure and gives an empty string. Comparing these
  // strings compares names byte for byte in their encoded form.
  const int len = i2d_X509_NAME(name, &der);
  std::string out(reinterpret_cast<const char*>(der), len > 0 ? len : 0);
  OPENSSL_free(der);
  return out;
}

// A CA made once for the suite: its key as plain and as encrypted PKCS#8, its
// certificate, and a key that belongs to no certificate.
class CertIoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The bit count must be a size_t: the function is variadic and reads that type, so a plain int
    // would not be converted. For EC it reads a curve name in the same place.
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    ca_key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    other_key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_TRUE(key_ && ca_key_ && other_key_);

    Config ca_config;
    ca_config.IsCA = true;
    ca_config.Expiry = 48;
    ca_config.Subject.CommonName = "Test Root";
    auto tmpl = NewCertificateTemplate(ca_config, std::chrono::system_clock::now());
    ASSERT_TRUE(tmpl.has_value());
    // With no parent and the CA key as both subject and signing key, the certificate is
    // self-signed.
    auto der = CreateCertificate(*tmpl, nullptr, ca_key_, ca_key_);
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    // The static raw pointer takes ownership here, and TearDownTestSuite frees it.
    ca_cert_ = ParseDer(*der).release();

    // The lambdas capture nothing because the keys and the certificate are static members.
    WritePem(File("ca.pem"), [](BIO* b) { return PEM_write_bio_X509(b, ca_cert_); });
    WritePem(File("ca_key.pem"), [](BIO* b) {
      // Without a cipher the key is written unencrypted.
      return PEM_write_bio_PrivateKey(b, ca_key_, nullptr, nullptr, 0, nullptr, nullptr);
    });
    WritePem(File("ca_key_enc.pem"), [](BIO* b) {
      // The same CA key, encrypted under kPassphrase. The length is passed explicitly and leaves
      // out the terminating NUL.
      return PEM_write_bio_PKCS8PrivateKey(b, ca_key_, EVP_aes_256_cbc(), kPassphrase,
                                           static_cast<int>(strlen(kPassphrase)), nullptr, nullptr);
    });
    WritePem(File("other_key.pem"), [](BIO* b) {
      return PEM_write_bio_PrivateKey(b, other_key_, nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  // The free functions and delete accept null, and the pointers start out null, so this also works
  // when the suite's setup stopped halfway.
  static void TearDownTestSuite() {
    X509_free(ca_cert_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
    EVP_PKEY_free(other_key_);
    delete dir_;
  }
  void SetUp() override {
    // Remembered so that TearDown can put back the state it found instead of assuming one.
    was_parsed_ = platform::CommandLine().Parsed();
    platform::CommandLine().SetParsedForTest(true);
    // The sink holds a pointer to this fixture object, so it must be removed before the object is
    // destroyed; TearDown does that.
    log::internal::SetOutputForTest([this](std::string_view s) { log_.append(s); });
  }
  void TearDown() override {
    log::internal::SetOutputForTest(nullptr);
    platform::CommandLine().SetParsedForTest(was_parsed_);
  }
  // The message of every logged line, prefixed by its severity letter, then
  // the lines a failed `r` carries for the entry to print at error severity.
  template <typename T>
  std::string TakeLog(const platform::Result<T>& r) {
    // Logged lines come first, then those the failed result carries. The buffer is emptied here
    // too.
    std::string out = TakeLog();
    for (const std::string& line : testing::WithErrorLines({}, r)) {
      out += line + "\n";
    }
    return out;
  }
  // The message of every logged line, prefixed by its severity letter.
  std::string TakeLog() {
    std::string out;
    size_t start = 0;
    // Only lines ended by a newline are taken; the clear below discards any unfinished rest.
    for (size_t end; (end = log_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = log_.substr(start, end - start);
      // Keeps the first character and what follows the first "] ", so a line of the form "E...]
      // text" becomes "E text" and expectations need no header details.
      out += line.substr(0, 1) + " " + line.substr(line.find("] ") + 2) + "\n";
    }
    log_.clear();
    return out;
  }
  bool was_parsed_ = false;
  std::string log_;

  template <typename F>
  static void WritePem(const std::string& path, F write) {
    // The BIO closes the file when it goes out of scope, so the file is complete once this
    // function returns.
    platform::Bio bio(BIO_new_file(path.c_str(), "w"));
    // A fatal assertion returns from this function only; the caller carries on.
    ASSERT_TRUE(bio && write(bio.get()) == 1) << path;
  }
  static std::string File(const std::string& name) { return dir_->File(name); }

  // The base configuration: no signer and no key file, which gives a self-signed certificate until
  // a test fills them in. The alternative names hold one DNS name and one address, so both kinds
  // are covered.
  static Config Leaf(const std::string& cert_file) {
    Config c;
    c.Expiry = 24;
    c.CertFile = cert_file;
    c.Subject.CommonName = "node1";
    c.SubjectAltNames = {"node1", "10.0.0.5"};
    return c;
  }

  static TempDir* dir_;
  static EVP_PKEY* key_;
  static EVP_PKEY* ca_key_;
  static EVP_PKEY* other_key_;
  static X509* ca_cert_;
};
TempDir* CertIoTest::dir_ = nullptr;
EVP_PKEY* CertIoTest::key_ = nullptr;
EVP_PKEY* CertIoTest::ca_key_ = nullptr;
EVP_PKEY* CertIoTest::other_key_ = nullptr;
X509* CertIoTest::ca_cert_ = nullptr;

TEST_F(CertIoTest, SelfSignedIssuedAndSavedAsPem) {
  TempDir out;
  Config c = Leaf(out.File("node1.pem"));
  auto der = IssueFor(c, key_);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  // A successful issue logs nothing.
  EXPECT_EQ(TakeLog(), "");
  X509Ptr cert = ParseDer(*der);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_verify(cert.get(), key_), 1);
  // The signature verifies with the subject's own key and the issuer name equals the subject name:
  // together these make it self-signed.
  EXPECT_EQ(NameDer(X509_get_issuer_name(cert.get())), NameDer(X509_get_subject_name(cert.get())));

  ASSERT_TRUE(saveCertificate(c, *der).has_value());
  // The saved file is readable by its owner alone and writable by nobody.
  EXPECT_EQ(FileMode(c.CertFile), 0400);
  const std::string pem = ReadFileOrDie(c.CertFile);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  platform::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr back(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(back);
  // Reading the file back must give the same certificate, so saving neither alters nor re-issues
  // it.
  EXPECT_EQ(X509_cmp(back.get(), cert.get()), 0);
}

TEST_F(CertIoTest, SignedByTheConfiguredCA) {
  const struct {
    const char* name;
    const char* key_file;
    bool encrypted;
  } kCases[] = {
      {"plain CA key", "ca_key.pem", false},
      {"encrypted CA key", "ca_key_enc.pem", true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Nothing is written to this path: IssueFor returns the certificate and saves nothing.
    Config c = Leaf(File("unused.pem"));
    c.Signer.CertFile = File("ca.pem");
    c.Signer.KeyFile = File(k.key_file);
    c.Signer.Encrypted = k.encrypted;
    // Set for the plain key as well, which must load even though a passphrase is present.
    c.Passphrase = platform::Secret(std::string_view(kPassphrase));
    auto der = IssueFor(c, key_);
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    X509Ptr cert = ParseDer(*der);
    ASSERT_TRUE(cert);
    // X509_verify checks the signature alone. The issuer name, the subject's public key and the
    // link between the key identifiers are therefore checked one by one below.
    EXPECT_EQ(X509_verify(cert.get(), ca_key_), 1);
    EXPECT_EQ(NameDer(X509_get_issuer_name(cert.get())), NameDer(X509_get_subject_name(ca_cert_)));
    EXPECT_EQ(X509_check_private_key(cert.get(), key_), 1);
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(cert.get());
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(ca_cert_);
    // The getters return null when the extension is absent, and the comparison needs both.
    ASSERT_TRUE(akid && skid);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, skid), 0);
  }
}

// The chain takes the signer's certificate as read from its file: a file that
// no longer holds the issuer is refused, and the old chain stays.
TEST_F(CertIoTest, ChainRefusesASignerCertificateThatDidNotIssue) {
  TempDir out;
  Config c = Leaf(out.File("node1.pem"));
  c.ChainFile = out.File("chain.pem");
  c.Signer.CertFile = File("ca.pem");
  c.Signer.KeyFile = File("ca_key.pem");
  auto der = IssueFor(c, key_);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  platform::FileSet files;
  ASSERT_TRUE(SaveChain(c, issuer::ReadCACert(c.Signer.CertFile), *der, files).has_value());
  // SaveChain only adds to the file set; the chain is read back after the commit.
  ASSERT_TRUE(files.Commit().has_value());
  const std::string chain = ReadFileOrDie(c.ChainFile);
  // The order is fixed: the issued certificate first, then the signer's file as it stands.
  EXPECT_EQ(chain, auth::CertificatePemText(*der) + ReadFileOrDie(File("ca.pem")));

  // Another certificate with the CA's name, made by another key.
  Config impostor_config;
  impostor_config.IsCA = true;
  impostor_config.Subject.CommonName = "Test Root";
  // Same common name, different key: a check that compared names alone would accept this
  // certificate as the issuer.
  auto tmpl = NewCertificateTemplate(impostor_config, std::chrono::system_clock::now());
  ASSERT_TRUE(tmpl.has_value());
  auto impostor = CreateCertificate(*tmpl, nullptr, other_key_, other_key_);
  ASSERT_TRUE(impostor.has_value());
  const std::string impostor_path = out.File("impostor.pem");
  testing::WriteFileOrDie(impostor_path, auth::CertificatePemText(*impostor));
  c.Signer.CertFile = impostor_path;
  // Drops what has been logged so far, so that the next TakeLog shows the refused save only.
  TakeLog();
  platform::FileSet refused_files;
  auto refused = SaveChain(c, issuer::ReadCACert(c.Signer.CertFile), *der, refused_files);
  ASSERT_FALSE(refused.has_value());
  const std::string error =
      "signer certificate " + impostor_path + " did not issue the certificate";
  EXPECT_EQ(refused.error().Text(), error);
  EXPECT_EQ(TakeLog(refused), "E Failed to save certificate chain: " + error + "\n");
  EXPECT_EQ(ReadFileOrDie(c.ChainFile), chain);

  // No chain file configured: nothing is read or written.
  c.ChainFile.clear();
  platform::FileSet no_files;
  // The impostor is still configured as the signer, yet this succeeds: without a chain file the
  // issuer check is not made either.
  EXPECT_TRUE(SaveChain(c, issuer::ReadCACert(c.Signer.CertFile), *der, no_files).has_value());
  EXPECT_TRUE(no_files.Commit().has_value());
}

// Two kinds of failure are told apart. When the CA pair cannot be loaded, the error matches a
// loader sentinel and is logged as "Unable to load CA cert/key pair"; when the pair loads but does
// not fit together, the text is exact and logged as "Failed to create certificate".
TEST_F(CertIoTest, FailuresWriteNothing) {
  const struct {
    const char* name;
    std::string ca_cert, ca_key;
    bool encrypted;
    std::string error;                   // exact text, when the text is ours
    const platform::Sentinel* sentinel;  // the loader's error value otherwise
    std::string hint = {};               // a line after the loader's, if any
  } kCases[] = {
      {"CA key of another pair", File("ca.pem"), File("other_key.pem"), false,
       "the CA private key does not match the CA certificate's public key", nullptr},
      {"CA key file missing", File("ca.pem"), File("missing.pem"), false, "",
       &auth::pemutil::ErrReadFile},
      {"CA key path empty", File("ca.pem"), "", false, "", &auth::pemutil::ErrReadFile},
      {"CA certificate missing", File("missing.pem"), File("ca_key.pem"), false, "",
       &auth::pemutil::ErrReadFile},
      {"encrypted CA key read without passphrase", File("ca.pem"), File("ca_key_enc.pem"), false,
       "", &auth::pemutil::ErrParseKey,
       "E hint: the signer key " + File("ca_key_enc.pem") +
           " is encrypted; set signer.encrypted: true\n"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    TempDir out;
    Config c = Leaf(out.File("node1.pem"));
    c.Signer.CertFile = k.ca_cert;
    c.Signer.KeyFile = k.ca_key;
    c.Signer.Encrypted = k.encrypted;
    // Present in every case, so the last one shows that the encrypted setting decides, not the
    // passphrase: with it false the encrypted key fails to parse, and the hint names the setting
    // to change.
    c.Passphrase = platform::Secret(std::string_view(kPassphrase));
    auto der = IssueFor(c, key_);
    ASSERT_FALSE(der.has_value());
    if (k.sentinel != nullptr) {
      EXPECT_TRUE(Is(der.error(), *k.sentinel)) << der.error().Text();
      // The loader's text is taken from the error itself, so only the prefix and the hint line are
      // pinned here.
      EXPECT_EQ(TakeLog(der),
                "E Unable to load CA cert/key pair: " + der.error().Text() + "\n" + k.hint);
    } else {
      EXPECT_EQ(der.error().Text(), k.error);
      EXPECT_EQ(TakeLog(der), "E Failed to create certificate: " + k.error + "\n");
    }
    // A mode of -1 means that there is no such file.
    EXPECT_EQ(FileMode(c.CertFile), -1);
  }
}

TEST_F(CertIoTest, OpensslEngineHandsTheTemplateToOpenssl) {
  // openssl reads the key of KeyFile from the text it is given and nothing is
  // signed here; the key argument is what the printed certificate must carry.
  TempDir out;
  Config c = Leaf(out.File("node1.pem"));
  c.KeyFile = File("ca_key.pem");
  // The key is ECDSA: key usage digital signature alone, no key encipherment.
  const std::string cnf =
      "\n[ req ]\ndistinguished_name = req_distinguished_name\nprompt = no\n"
      "req_extensions = req_ext\n\n[ req_distinguished_name ]\nCN = node1\n\n"
      "[ req_ext ]\nbasicConstraints = critical, CA:FALSE\nsubjectKeyIdentifier = hash\n"
      "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
      "subjectAltName = @alt_names\n\n[ alt_names ]\nDNS.0 = node1\nIP.0 = 10.0.0.5\n";
  // Keeps the argument list of each openssl call for the checks below.
  testing::RecordingRunner recorder;
  auto engine = NewOpensslEngine(recorder.Runner());
  auto der = IssueFor(c, ca_key_, *engine);
  ASSERT_TRUE(der.has_value()) << der.error().Text();
  // One info line whose message runs over the lines of the text.
  auto one_info_line = [this]() {
    std::string line = std::move(log_);
    log_.clear();
    size_t header_end = line.find("] ");
    if (line.empty() || line[0] != 'I' || header_end == std::string::npos) {
      return "unexpected log: " + line;
    }
    return line.substr(header_end + 2);
  };
  EXPECT_EQ(one_info_line(), "Generated openssl.cnf:" + cnf);

  auto calls = recorder.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Fatal, because the first four arguments are indexed next.
  ASSERT_EQ(calls[0].size(), 15u);
  // The key's text reaches the program in a private temporary file.
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 3),
            (std::vector<std::string>{"req", "-x509", "-key"}));
  EXPECT_TRUE(calls[0][3].starts_with(platform::TempDir() + "/.orvane-pki.key.")) << calls[0][3];
  // By the time the certificate is returned, the temporary key file is gone.
  EXPECT_EQ(FileMode(calls[0][3]), -1);
  X509Ptr cert = ParseDer(*der);
  ASSERT_TRUE(cert);
  // The certificate carries the key and is signed by it, and the unrelated key below does not
  // match, so the check can tell keys apart.
  EXPECT_EQ(X509_check_private_key(cert.get(), ca_key_), 1);
  EXPECT_EQ(X509_verify(cert.get(), ca_key_), 1);
  EXPECT_NE(X509_check_private_key(cert.get(), other_key_), 1);
  EXPECT_EQ(FileMode(c.CertFile), -1);

  // A certificate that does not carry the given key is refused.
  auto mismatch = IssueFor(c, other_key_, *engine);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(),
            "failed to create self-signed certificate: the certificate's public key is not the "
            "key's");
  // The configuration is logged on this path too, because it is generated before the certificate
  // is checked.
  EXPECT_EQ(one_info_line(), "Generated openssl.cnf:" + cnf);

  // A failing engine: its error comes back unchanged and nothing more is logged.
  testing::RecordingRunner failing(testing::ExitWith(1));
  auto failing_engine = NewOpensslEngine(failing.Runner());
  // The keys differ again, but the error is the exit status: a failed run leaves no certificate to
  // compare.
  auto failed = IssueFor(c, other_key_, *failing_engine);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to create self-signed certificate: exit status 1");
  // A failed run is not tried a second time.
  EXPECT_EQ(failing.Calls().size(), 1u);
  EXPECT_EQ(one_info_line(), "Generated openssl.cnf:" + cnf);
}

}  // namespace
}  // namespace orvane::run
