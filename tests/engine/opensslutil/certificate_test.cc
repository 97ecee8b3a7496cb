// SPDX-License-Identifier: Apache-2.0
// Config::CreateCertificate against the real openssl program behind a
// recording wrapper, and against stand-ins that fail: the exact argument
// vectors, the configuration text the runs read, the certificate that comes
// back, the error texts, and that no temporary file outlives a call.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/opensslutil/config.h"
#include "engine/opensslutil/fake_openssl.h"
#include "engine/opensslutil/genkey.h"
#include "engine/opensslutil/recording_runner.h"
#include "platform/ossl.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace orvane::engine::opensslutil {

using x509::CertificateTemplate;
using x509::IPAddress;

namespace {

using orvane::testing::ListDir;
using orvane::testing::ReadFileOrDie;
using orvane::testing::RecordingRunner;
using orvane::testing::ScopedEnv;
using orvane::testing::ScopedPath;
using orvane::testing::TempDir;
using Argv = std::vector<std::string>;

// The static is built on the first call and lives to the end of the program, so the reference and
// the pointer that SaveBoth() takes stay valid. The encrypted key files and the runs that read
// them must use this same value.
const Secret& Passphrase() {
  static const Secret p("Ab+/Lc3tI3j1o2d6s2v8f8a0g0y7cBoGdPbKnKsEqKz");
  return p;
}
// Stands for "no passphrase": SaveBoth() needs a named object whose address it can pair with the
// plain file.
const Secret kNone;

// d2i_X509 moves p just past the bytes it consumed, so comparing p with the end of the buffer
// catches anything appended to the certificate. A parse failure gives a null pointer, which
// callers have to check before they use the result.
platform::X509Ptr ParseDer(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the certificate";
  return cert;
}

// Goes through a BIGNUM because the serials used here can be 128 bits wide. The result is decimal,
// the form of Config::Serial and of the -set_serial argument, so it can be compared with both. The
// string from BN_bn2dec belongs to OpenSSL and is copied before it is freed.
std::string SerialOf(X509* cert) {
  platform::BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  char* dec = BN_bn2dec(bn.get());
  std::string out = dec;
  OPENSSL_free(dec);
  return out;
}

// Prints the name's components in the order the certificate holds them, so comparing the text also
// pins that order. Output is cut to fit the buffer; the names in these tests take about 20
// characters.
std::string OneLine(const X509_NAME* name) {
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// Both ways a key file is handed to the runs: encrypted under Passphrase(),
// or plain with no passphrase at all.
struct KeyFiles {
  std::string encrypted;
  std::string plain;
};

// One leaf key and one CA (key and certificate, issued by the engine itself)
// for the whole suite.
class CreateCertificateTest : public ::testing::Test {
 protected:
  // The order matters: the directory must exist before File() is used, the key files before the CA
  // job can name one, and the CA certificate before ca.pem can be written for the signing runs.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the literal needs that
    // exact type; a plain 1024 would be passed as an int.
    leaf_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    ca_key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    ASSERT_TRUE(leaf_ && ca_key_);
    leaf_files_ = SaveBoth(leaf_, "leaf");
    ca_files_ = SaveBoth(ca_key_, "ca_key");

    CertificateTemplate ca = Template("Test CA", true);
    // Empty CA key and CA certificate paths make the job self-signed, which the next line confirms
    // before the result is taken as the CA.
    Config job = NewConfig(ca, 48, false, ca_files_.encrypted, "", "");
    ASSERT_TRUE(job.IsSelfSigned);
    auto der = job.CreateCertificate(Passphrase(), ca_key_, DefaultRunner());
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    // The static member takes over ownership here, and TearDownTestSuite() frees it.
    ca_cert_ = ParseDer(*der).release();
    ASSERT_NE(ca_cert_, nullptr);
    platform::Bio bio(BIO_new_file(File("ca.pem").c_str(), "w"));
    ASSERT_TRUE(bio && PEM_write_bio_X509(bio.get(), ca_cert_) == 1);
  }
  // The free functions and delete all accept null, so this also works when the setup stopped
  // partway.
  static void TearDownTestSuite() {
    X509_free(ca_cert_);
    EVP_PKEY_free(leaf_);
    EVP_PKEY_free(ca_key_);
    delete dir_;
  }

  // No call, failing or not, leaves a file in the temporary directory.
  void TearDown() override { EXPECT_EQ(ListDir(tmp_.path()), std::set<std::string>{}); }

  // CreateCertificate with TMPDIR pointing at this test's own directory.
  // The certificate is issued for the leaf key.
  Result<std::vector<uint8_t>> Issue(const Config& job, const Secret& passphrase,
                                     const Runner& run = DefaultRunner()) {
    // The variable has to stay set for the whole call. The result is computed before tmpdir goes
    // out of scope, so TearDown() then looks in the very directory the call used.
    ScopedEnv tmpdir("TMPDIR", tmp_.path());
    return job.CreateCertificate(passphrase, leaf_, run);
  }
  // The CA certificate in DER.
  static std::string CaDer() {
    // Given a null pointer, i2d_X509 allocates the buffer itself and the caller must free it. A
    // negative length, its error result, becomes an empty string.
    unsigned char* der = nullptr;
    int len = i2d_X509(ca_cert_, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
  }

  static std::string File(const std::string& name) { return dir_->File(name); }

  // Writes one key in both forms: stem "leaf" gives leaf_enc.pem under Passphrase() and leaf.pem
  // with no encryption. The stem "ca_key" keeps the CA's key files apart from its certificate,
  // ca.pem.
  static KeyFiles SaveBoth(EVP_PKEY* key, const std::string& stem) {
    KeyFiles files{File(stem + "_enc.pem"), File(stem + ".pem")};
    for (const auto& [path, passphrase] :
         {std::pair{files.encrypted, &Passphrase()}, std::pair{files.plain, &kNone}}) {
      // ASSERT macros return without a value and cannot be used in a function that returns one, so
      // a failure is recorded here and the check below keeps the missing result from being read.
      auto pem = EncodePrivateKey(key, *passphrase, DefaultRunner());
      EXPECT_TRUE(pem.has_value()) << pem.error().Text();
      if (pem) {
        testing::WriteFileOrDie(path, std::string(pem->view()), 0400);
      }
    }
    return files;
  }

  // Builds the subject shared by CA and leaf, differing in the common name. Only a leaf gets
  // alternative names: "node1" yields the DNS names node1 and node1-alt and one IP address.
  static CertificateTemplate Template(const std::string& cn, bool is_ca) {
    CertificateTemplate t;
    BIGNUM* serial = nullptr;
    // The leaf serial fills all 128 bits, so any step that squeezed it through a 64-bit integer
    // would change it and fail the serial comparison. BN_dec2bn allocates the number because
    // serial starts out null, and the template then takes it over.
    BN_dec2bn(&serial, is_ca ? "1" : "340282366920938463463374607431768211455");  // 2^128-1
    t.SerialNumber = platform::BigNum(serial);
    t.Subject.CommonName = cn;
    t.Subject.Country = {"US"};
    t.Subject.Organization = {"Ops"};
    t.IsCA = is_ca;
    if (!is_ca) {
      t.DNSNames = {cn, cn + "-alt"};
      IPAddress ip{};
      ip[10] = ip[11] = 0xff;
      ip[12] = 10, ip[15] = 5;
      t.IPAddresses = {ip};
    }
    return t;
  }

  // Runs the real program after keeping the text of every configuration file
  // a run is given ("-config" / "-extfile"), read while the run would see it.
  static RecordingRunner::Answer CopyingConfigs(std::string& cnf_copies) {
    // The lambda holds a reference, so the string must outlive the runner; the tests declare it
    // first. The text is appended, so two runs given the same file leave it there twice. It has to
    // be read now, since the file is gone once CreateCertificate returns.
    return [&cnf_copies](const platform::RunRequest& request) {
      // The bound i + 1 < size keeps the lookup of the value after an option inside the vector.
      for (size_t i = 1; i + 1 < request.argv.size(); ++i) {
        if (request.argv[i] == "-config" || request.argv[i] == "-extfile") {
          cnf_copies += ReadFileOrDie(request.argv[i + 1]);
        }
      }
      return platform::Run(request);
    };
  }

  // The temporary path at `index` of `argv`, checked to be "<TMPDIR>/.orvane-pki.<prefix>.<tag>".
  std::string TempArg(const Argv& argv, size_t index, const std::string& prefix) const {
    // A short vector is recorded as a failure and then answered with an empty string, since
    // indexing it would be out of bounds. The path ends in a tag that changes, so tests put the
    // returned path into the vector they expect.
    EXPECT_LT(index, argv.size());
    if (index >= argv.size()) {
      return "";
    }
    EXPECT_TRUE(
        std::regex_match(argv[index], std::regex(tmp_.path() + "/\\.orvane-pki\\." + prefix +
                                                 "\\." + orvane::testing::kTempTagRe)))
        << argv[index];
    return argv[index];
  }

  // Built once in SetUpTestSuite() and freed in TearDownTestSuite(); tests only borrow these and
  // must not free or change them, because later tests use the same objects.
  static TempDir* dir_;
  static EVP_PKEY* leaf_;
  static EVP_PKEY* ca_key_;
  static X509* ca_cert_;
  static KeyFiles leaf_files_;
  static KeyFiles ca_files_;

  TempDir tmp_;  // TMPDIR of the calls
};
TempDir* CreateCertificateTest::dir_ = nullptr;
EVP_PKEY* CreateCertificateTest::leaf_ = nullptr;
EVP_PKEY* CreateCertificateTest::ca_key_ = nullptr;
X509* CreateCertificateTest::ca_cert_ = nullptr;
KeyFiles CreateCertificateTest::leaf_files_;
KeyFiles CreateCertificateTest::ca_files_;

// A self-signed certificate takes a single req run. The two cases differ in the key file and in
// whether "-passin stdin" is added to the arguments.
TEST_F(CreateCertificateTest, SelfSigned) {
  const struct {
    const char* name;
    const std::string& key_file;
    // A Secret() temporary bound to this member in the braced list lives as long as the array, so
    // the reference is still good inside the loop.
    const Secret& passphrase;
  } kCases[] = {
      {"encrypted key, passphrase on stdin", leaf_files_.encrypted, Passphrase()},
      {"plain key, no passphrase", leaf_files_.plain, Secret()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string cnf_copies;
    RecordingRunner fake(CopyingConfigs(cnf_copies));
    // The lifetime is given in hours: 48 becomes "-days 2" in the expected arguments.
    Config job = NewConfig(Template("node1", false), 48, false, c.key_file, "", "");
    auto der = Issue(job, c.passphrase, fake.Runner());
    ASSERT_TRUE(der.has_value()) << der.error().Text();

    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string cnf = TempArg(calls[0], 7, "openssl.cnf");
    Argv want = {"req",         "-x509",
                 "-key",        c.key_file,
                 "-outform",    "DER",
                 "-config",     cnf,
                 "-extensions", "req_ext",
                 "-days",       "2",
                 "-set_serial", "340282366920938463463374607431768211455",
                 "-utf8"};
    if (!c.passphrase.empty()) {
      want.insert(want.end(), {"-passin", "stdin"});
    }
    EXPECT_EQ(calls[0], want);
    EXPECT_EQ(calls[0].size(), c.passphrase.empty() ? 15u : 17u);
    // Command arguments can be seen in process listings, so the passphrase must not appear in any
    // of them; it travels on standard input.
    EXPECT_EQ(fake.ArgText().find(Passphrase().view()), std::string::npos);
    // The run read exactly the configuration text of the job.
    EXPECT_EQ(cnf_copies, job.OpenSSLCnf);

    platform::X509Ptr cert = ParseDer(*der);
    ASSERT_TRUE(cert);
    // Two separate facts: the certificate carries the leaf's public key, and its signature was
    // made with that same key. For a CA-signed certificate only the first holds.
    EXPECT_EQ(X509_check_private_key(cert.get(), leaf_), 1);
    EXPECT_EQ(X509_verify(cert.get(), leaf_), 1);
    EXPECT_EQ(SerialOf(cert.get()), job.Serial);
    EXPECT_EQ(OneLine(X509_get_subject_name(cert.get())), "/CN=node1/C=US/O=Ops");
    EXPECT_EQ(OneLine(X509_get_issuer_name(cert.get())), "/CN=node1/C=US/O=Ops");
  }
}

// Signing takes two runs: req writes a request file, then x509 turns it into a certificate with
// the CA's key. One passphrase has to open both keys, as each run receives it on its own standard
// input.
TEST_F(CreateCertificateTest, SignedByTheCA) {
  const struct {
    const char* name;
    const std::string& key_file;
    const std::string& ca_key_file;
    const Secret& passphrase;
  } kCases[] = {
      {"encrypted keys, one passphrase for both runs", leaf_files_.encrypted, ca_files_.encrypted,
       Passphrase()},
      {"plain keys, no passphrase", leaf_files_.plain, ca_files_.plain, Secret()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string cnf_copies;
    RecordingRunner fake(CopyingConfigs(cnf_copies));
    // 24 * 30 is 720 hours, which both runs must show as "-days 30".
    Config job = NewConfig(Template("node1", false), 24 * 30, true, c.key_file, c.ca_key_file,
                           File("ca.pem"));
    ASSERT_FALSE(job.IsSelfSigned);
    auto der = Issue(job, c.passphrase, fake.Runner());
    ASSERT_TRUE(der.has_value()) << der.error().Text();

    auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::string csr = TempArg(calls[0], 5, "child.csr");
    const std::string cnf = TempArg(calls[0], 7, "openssl.cnf");
    Argv request = {"req",     "-new", "-key",  c.key_file, "-out", csr,
                    "-config", cnf,    "-days", "30",       "-utf8"};
    // The csr and cnf paths found in the first run are expected again here, which proves that the
    // signing run reads the same two temporary files. The serial and the extensions are set in
    // this run.
    Argv sign = {"x509",        "-req",         "-in",    csr,           "-set_serial", job.Serial,
                 "-CA",         File("ca.pem"), "-CAkey", c.ca_key_file, "-extfile",    cnf,
                 "-extensions", "req_ext",      "-days",  "30",          "-outform",    "DER"};
    if (!c.passphrase.empty()) {
      request.insert(request.end(), {"-passin", "stdin"});
      sign.insert(sign.end(), {"-passin", "stdin"});
    }
    EXPECT_EQ(calls[0], request);
    EXPECT_EQ(calls[1], sign);
    EXPECT_EQ(calls[0].size(), c.passphrase.empty() ? 11u : 13u);
    EXPECT_EQ(calls[1].size(), c.passphrase.empty() ? 18u : 20u);
    EXPECT_EQ(fake.ArgText().find(Passphrase().view()), std::string::npos);
    // The text appears twice because the first run gets the file through -config and the second
    // through -extfile.
    EXPECT_EQ(cnf_copies, job.OpenSSLCnf + job.OpenSSLCnf);

    platform::X509Ptr cert = ParseDer(*der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), leaf_), 1);
    EXPECT_EQ(X509_verify(cert.get(), ca_key_), 1);
    EXPECT_EQ(SerialOf(cert.get()), job.Serial);
    EXPECT_EQ(OneLine(X509_get_issuer_name(cert.get())), "/CN=Test CA/C=US/O=Ops");
    EXPECT_EQ(OneLine(X509_get_subject_name(cert.get())), "/CN=node1/C=US/O=Ops");
    // Both pointers belong to their certificates and must not be freed; they are null when the
    // extension is absent. Equal identifiers are what lets a verifier find the issuing CA from the
    // leaf.
    const ASN1_OCTET_STRING* akid = X509_get0_authority_key_id(cert.get());
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(ca_cert_);
    ASSERT_TRUE(akid && skid);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(akid, skid), 0);
    // The client flag reached the configuration text and the certificate.
    EXPECT_NE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_CLIENT, 0u);
    EXPECT_NE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER, 0u);
  }
}

// The error prefix tells which step failed, and the number of runs tells how far the call got: a
// failed request must stop it at 1, while a signing failure comes after a request that worked and
// so gives 2.
TEST_F(CreateCertificateTest, FailedRunsNameTheirStep) {
  TempDir empty;
  const std::string not_found = "exec \"openssl\": No such file or directory";
  using orvane::testing::ExitWith;
  using orvane::testing::OnStep;
  using orvane::testing::Prints;
  const struct {
    const char* name;
    bool self_signed;
    RecordingRunner::Answer answer;  // null: the real runner with no openssl on PATH
    std::string error;
    // A run counts even when the program cannot be started, so the cases without openssl on PATH
    // expect 1.
    size_t runs;  // argument vectors recorded
  } kCases[] = {
      {"self-signed, exit 1", true, ExitWith(1),
       "failed to create self-signed certificate: exit status 1", 1},
      {"self-signed, not on PATH", true, nullptr,
       "failed to create self-signed certificate: " + not_found, 1},
      {"self-signed, exit 0 without a certificate", true, Prints(""),
       "failed to create self-signed certificate: no DER certificate on standard output", 1},
      {"self-signed, garbage on stdout", true, Prints("not DER\n"),
       "failed to create self-signed certificate: no DER certificate on standard output", 1},
      {"request run fails", false, OnStep("req", ExitWith(1)),
       "failed to create certificate request: exit status 1", 1},
      {"request run, not on PATH", false, nullptr,
       "failed to create certificate request: " + not_found, 1},
      {"signing run fails", false, OnStep("x509", ExitWith(1)),
       "failed to create signed certificate: exit status 1", 2},
      {"signing run, exit 0 without a certificate", false, OnStep("x509", Prints("")),
       "failed to create signed certificate: no DER certificate on standard output", 2},
      // A well-formed certificate, but not for the key being certified.
      {"self-signed, a certificate of another key", true, Prints(CaDer()),
       "failed to create self-signed certificate: the certificate's public key is not the key's",
       1},
      {"signing run, a certificate of another key", false, OnStep("x509", Prints(CaDer())),
       "failed to create signed certificate: the certificate's public key is not the key's", 2},
      {"signing run, two certificates", false, OnStep("x509", Prints(CaDer() + CaDer())),
       "failed to create signed certificate: no DER certificate on standard output", 2},
      {"signing run, truncated certificate", false,
       OnStep("x509", Prints(CaDer().substr(0, CaDer().size() - 1))),
       "failed to create signed certificate: no DER certificate on standard output", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingRunner fake(c.answer ? c.answer : RecordingRunner::Answer(platform::Run));
    // Optional, so that PATH changes only for the cases without an answer; it is destroyed at the
    // end of each pass, which restores PATH for the next case.
    std::optional<ScopedPath> no_openssl;
    if (!c.answer) {
      no_openssl.emplace(empty.path());
    }
    // The CA key is passed in every case; the empty certificate path alone makes the job
    // self-signed.
    Config job = NewConfig(Template("node1", false), 48, false, leaf_files_.encrypted,
                           ca_files_.encrypted, c.self_signed ? "" : File("ca.pem"));
    auto der = Issue(job, Passphrase(), fake.Runner());
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().Text(), c.error);
    EXPECT_EQ(fake.Calls().size(), c.runs);
    // Checked within the loop as well as in TearDown(), so that a leftover file is reported under
    // the case that left it.
    EXPECT_EQ(ListDir(tmp_.path()), std::set<std::string>{});
  }
}

// Each case has one bad input among good ones, and the error must name that path. The recorder
// staying empty shows that the refusal came before openssl was started.
TEST_F(CreateCertificateTest, InputFilesAreCheckedBeforeAnyRun) {
  // openssl would wait forever on a FIFO and spin on /dev/zero.
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.File("big.pem");
  {
    platform::Bio bio(BIO_new_file(big.c_str(), "w"));
    ASSERT_TRUE(bio);
  }
  // One byte over the limit: 64 << 20 is 67108864, so the size is 67108865. Extending with
  // truncate writes no data, and the block above has already closed the file.
  ASSERT_EQ(::truncate(big.c_str(), (off_t{64} << 20) + 1), 0);
  const struct {
    const char* name;
    std::string key, ca_key, ca_cert;
    std::string error;
  } kCases[] = {
      {"signer certificate is a device", leaf_files_.plain, ca_files_.plain, "/dev/zero",
       "open /dev/zero: not a regular file"},
      {"signer key is a FIFO", leaf_files_.plain, fifo, File("ca.pem"),
       "open " + fifo + ": not a regular file"},
      {"key is a directory", dir.path(), "", "", "open " + dir.path() + ": not a regular file"},
      {"signer certificate over 64 MiB", leaf_files_.plain, ca_files_.plain, big,
       "read " + big + ": larger than 64 MiB"},
      {"signer key missing", leaf_files_.plain, dir.File("missing"), File("ca.pem"),
       "open " + dir.File("missing") + ": No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingRunner fake;
    Config job = NewConfig(Template("node1", false), 48, false, c.key, c.ca_key, c.ca_cert);
    auto der = Issue(job, Secret(), fake.Runner());
    ASSERT_FALSE(der.has_value());
    EXPECT_EQ(der.error().Text(), c.error);
    EXPECT_TRUE(fake.Calls().empty());
  }
}

TEST_F(CreateCertificateTest, UnusableTempDirStartsNoRun) {
  RecordingRunner fake;
  // Issue() cannot be used here, as it would point TMPDIR back at the existing directory. The
  // configuration file is the first temporary file of a self-signed job, so its name is the one in
  // the error.
  ScopedEnv gone("TMPDIR", tmp_.path() + "/missing");
  Config job = NewConfig(Template("node1", false), 48, false, leaf_files_.plain, "", "");
  auto der = job.CreateCertificate(Secret(), leaf_, fake.Runner());
  ASSERT_FALSE(der.has_value());
  EXPECT_TRUE(std::regex_match(
      der.error().Text(),
      std::regex("open " + tmp_.path() + "/missing/\\.orvane-pki\\.openssl\\.cnf\\." +
                 orvane::testing::kTempTagRe + ": No such file or directory")))
      << der.error().Text();
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(CreateCertificateTest, EncryptedCAKeyWithoutPassphraseFailsInsteadOfPrompting) {
  // The child of the test gets a terminal as its controlling terminal. An
  // openssl that could reach it would print its prompt there and wait until
  // the alarm; one in its own session fails at once.
  Config job = NewConfig(Template("node1", false), 48, false, leaf_files_.plain,
                         ca_files_.encrypted, File("ca.pem"));
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process itself;
  // only the child is to have it.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a shared static buffer, so the name is copied. The slave side can be opened
  // only after grantpt and unlockpt.
  const std::string slave_name = ::ptsname(master);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // before the open and TIOCSCTTY. The child reports through exit codes and leaves by _exit, so
    // it never goes on to run the parent's remaining tests: 10 is setsid, 11 the terminal, 12 an
    // unexpected certificate, 13 a different error.
    if (::setsid() < 0) {
      ::_exit(10);
    }
    int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
      ::_exit(11);
    }
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The leaf key is plain, so the request run succeeds and the encrypted CA key is what stops
    // the signing run.
    auto der = job.CreateCertificate(Secret(), leaf_, DefaultRunner());
    if (der.has_value()) {
      ::_exit(12);
    }
    ::_exit(der.error().Text() == "failed to create signed certificate: exit status 1" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by the alarm did not exit normally, so a hang shows up here and not as an exit
  // code.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status)
                                 << " (hung at a prompt?)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing was written to the terminal.
  pollfd p{master, POLLIN, 0};
  // The child is gone, so a zero timeout is enough. With the slave side closed, the read may fail
  // and return -1, which also means that no text arrived.
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    EXPECT_LE(n, 0) << "terminal got: " << std::string(buf, n > 0 ? n : 0);
  }
  ::close(master);
}

}  // namespace
}  // namespace orvane::engine::opensslutil
