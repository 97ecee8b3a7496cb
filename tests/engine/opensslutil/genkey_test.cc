// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/genkey.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/opensslutil/fake_openssl.h"
#include "engine/opensslutil/recording_runner.h"
#include "platform/fs.h"
#include "platform/ossl.h"
#include "platform/process.h"
#include "support/env.h"
#include "support/tempdir.h"

namespace orvane::engine::opensslutil {
namespace {

using orvane::testing::FakeOpenssl;
using orvane::testing::FileMode;
using orvane::testing::ReadFileOrDie;
using orvane::testing::RecordingRunner;
using orvane::testing::ScopedPath;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

const Secret& Passphrase() {
  static const Secret p("Ab+/Cd9zQ1w2e3r4t5y6u7i8o9p0aSdFgHjKlZxCvBn");
  return p;
}

const std::vector<std::string> kPkcs8Head = {"pkcs8",       "-topk8", "-v2",
                                             "aes-256-cbc", "-v2prf", "hmacWithSHA256"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The engine's text of `key` written to `path` with mode 0400, as a run
// writes a key file.
Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key, const Secret& passphrase,
                            const Runner& run = DefaultRunner()) {
  auto pem = EncodePrivateKey(key, passphrase, run);
  if (!pem) {
    return platform::Fail(pem.error());
  }
  return platform::WriteFileAtomic(path, pem->bytes(), {.temp_prefix = {}, .mode = 0400});
}

// EncryptPrivateKey on the key file at `path`, replacing it (mode 0400).
Result<void> EncryptKeyFile(const std::string& path, const Secret& passphrase,
                            const Runner& run = DefaultRunner()) {
  auto pem = platform::ReadSecretFile(path);
  if (!pem) {
    return platform::Fail(pem.error());
  }
  auto converted = EncryptPrivateKey(pem->view(), passphrase, run);
  if (!converted) {
    return platform::Fail(converted.error());
  }
  return platform::WriteFileAtomic(path, converted->bytes(), {.temp_prefix = {}, .mode = 0400});
}

// Names of the entries of `dir`.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the python peer on `path`, the password on its standard input; prints
// "<label line> <key bits> <public key matches>".
std::string PythonLoad(const std::string& path, const Secret& password, EVP_PKEY* want) {
  platform::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), want);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string pub(data, static_cast<size_t>(len));
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "pw = sys.stdin.buffer.read() or None\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "k = s.load_pem_private_key(raw, password=pw)\n"
      "pub = k.public_key().public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo)\n"
      "print(raw.splitlines()[0].decode(), k.key_size, pub == sys.argv[2].encode())\n";
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", script, path, pub},
                          .stdin_feed = platform::Feed{.bytes = password.view()},
                          .capture_stdout = true});
  if (!r) {
    return "python failed: " + r.error().Text();
  }
  return std::string(r->view());
}

// One key for the whole suite: generating is the slow part.
class GenKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto k = GenerateRSAPrivateKey(1024, DefaultRunner());
    ASSERT_TRUE(k.has_value()) << k.error().Text();
    key_ = k->release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }
  void SetUp() override {
    if (key_ == nullptr) {
      GTEST_SKIP() << "no key";
    }
  }

  // `key_` saved under `passphrase` by the engine itself.
  std::string Saved(const std::string& name, const Secret& passphrase) {
    std::string path = dir_.File(name);
    auto r = SavePrivateKey(path, key_, passphrase);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return path;
  }

  static EVP_PKEY* key_;
  TempDir dir_;
};
EVP_PKEY* GenKeyTest::key_ = nullptr;

TEST_F(GenKeyTest, GeneratedKeyIsRsaOfTheAskedSize) {
  EXPECT_EQ(EVP_PKEY_get_base_id(key_), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key_), 1024);
}

TEST_F(GenKeyTest, GenerateArgumentVector) {
  RecordingRunner fake;
  auto k = GenerateRSAPrivateKey(512, fake.Runner());
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_EQ(EVP_PKEY_get_bits(k->get()), 512);
  const std::vector<std::vector<std::string>> want = {
      {"genpkey", "-algorithm", "RSA", "-outform", "PEM", "-pkeyopt", "rsa_keygen_bits:512"}};
  EXPECT_EQ(fake.Calls(), want);
}

TEST_F(GenKeyTest, SaveEncryptedNeverWritesThePlainKey) {
  // While openssl runs, look for an unencrypted key in the key's directory and
  // in the temporary directory.
  TempDir tmp;
  std::vector<std::string> plain_seen;
  RecordingRunner fake([&](const platform::RunRequest& request) {
    for (const std::string& dir : {dir_.path(), tmp.path()}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() &&
            ReadFileOrDie(e.path().string()).find("BEGIN PRIVATE KEY") != std::string::npos) {
          plain_seen.push_back(e.path().string());
        }
      }
    }
    return platform::Run(request);
  });
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved_tmpdir;
  if (old_tmpdir != nullptr) {
    saved_tmpdir = old_tmpdir;
  }
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string path = dir_.File("key.pem");
  auto r = SavePrivateKey(path, key_, Passphrase(), fake.Runner());
  saved_tmpdir ? ::setenv("TMPDIR", saved_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  EXPECT_EQ(plain_seen, std::vector<std::string>{});
  EXPECT_EQ(fake.Calls(),
            (std::vector<std::vector<std::string>>{
                Concat(kPkcs8Head, {"-inform", "PEM", "-outform", "PEM", "-passout", "fd:3"})}));
  EXPECT_EQ(fake.ArgText().find(Passphrase().view()), std::string::npos);
  EXPECT_EQ(FileMode(path), 0400);
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"key.pem"}));
  EXPECT_TRUE(Entries(tmp.path()).empty());
  EXPECT_EQ(PythonLoad(path, Passphrase(), key_),
            "-----BEGIN ENCRYPTED PRIVATE KEY----- 1024 True\n");

  // PBES2 with AES-256-CBC and HMAC-SHA256, as asked.
  auto parsed =
      platform::Run({.argv = {"openssl", "asn1parse", "-in", path}, .capture_stdout = true});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  for (const char* alg : {"PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc"}) {
    EXPECT_NE(parsed->view().find(alg), std::string_view::npos) << alg;
  }
}

TEST_F(GenKeyTest, SavePlainRunsNothing) {
  TempDir no_openssl;
  ScopedPath path_guard(no_openssl.path());
  const std::string path = Saved("plain.pem", Secret());
  EXPECT_EQ(FileMode(path), 0400);
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"plain.pem"}));
  EXPECT_EQ(PythonLoad(path, Secret(), key_), "-----BEGIN PRIVATE KEY----- 1024 True\n");
}

TEST_F(GenKeyTest, LoadPrivateKey) {
  const std::string encrypted = Saved("enc.pem", Passphrase());
  const std::string plain = Saved("plain.pem", Secret());
  const std::string missing = dir_.File("missing.pem");
  const Secret wrong("Ab+/Cd9zQ1w2e3r4t5y6u7i8o9p0aSdFgHjKlZxCvBm");
  const struct {
    const char* name;
    const std::string& path;
    const Secret& passphrase;
    const char* error;  // null: loads key_
    const char* diagnostic;
  } kCases[] = {
      {"encrypted, right passphrase", encrypted, Passphrase(), nullptr, nullptr},
      {"encrypted, wrong passphrase", encrypted, wrong,
       "failed to decrypt private key: exit status 1", "maybe wrong password"},
      {"plain, no passphrase", plain, Secret(), nullptr, nullptr},
      {"plain, unneeded passphrase", plain, Passphrase(), nullptr, nullptr},
      {"missing file", missing, Passphrase(), "failed to decrypt private key: exit status 1",
       "No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingRunner fake;
    ::testing::internal::CaptureStderr();
    auto k = LoadPrivateKey(c.path, c.passphrase, fake.Runner());
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    auto tail = c.passphrase.empty() ? std::vector<std::string>{"-nocrypt"}
                                     : std::vector<std::string>{"-passin", "stdin", "-nocrypt"};
    auto want =
        Concat(Concat(kPkcs8Head, {"-in", c.path, "-inform", "PEM", "-outform", "PEM"}), tail);
    EXPECT_EQ(fake.Calls(), std::vector<std::vector<std::string>>{want});
    EXPECT_EQ(want.size(), c.passphrase.empty() ? 13u : 15u);
    EXPECT_EQ(fake.ArgText().find(c.passphrase.empty() ? "\x01" : c.passphrase.view()),
              std::string::npos);
    if (c.error == nullptr) {
      ASSERT_TRUE(k.has_value()) << k.error().Text();
      EXPECT_EQ(EVP_PKEY_eq(k->get(), key_), 1);
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().Text(), c.error);
      // openssl's own diagnostics reach our standard error unchanged.
      EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    }
  }
  // Nothing was written next to the keys.
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"enc.pem", "plain.pem"}));
}

TEST_F(GenKeyTest, EncryptedKeyWithoutPassphraseFailsInsteadOfPrompting) {
  // A child process of the test gets a terminal as its controlling terminal;
  // an openssl that could reach it would sit at its prompt until the alarm.
  const std::string encrypted = Saved("enc.pem", Passphrase());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::setsid() < 0) {
      ::_exit(10);
    }
    int slave = ::open(::ptsname(master), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
      ::_exit(11);
    }
    auto k = LoadPrivateKey(encrypted, Secret(), DefaultRunner());
    if (k.has_value()) {
      ::_exit(12);
    }
    ::_exit(k.error().Text() == "failed to decrypt private key: exit status 1" ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status)
                                 << " (hung at a prompt?)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(GenKeyTest, EncryptPrivateKeyReplacesTheFile) {
  // A legacy PKCS#1 file, as another tool may have left it.
  const std::string path = dir_.File("key.pem");
  {
    platform::Bio bio(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key_, nullptr, nullptr, 0, nullptr,
                                                   nullptr),
              1);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    WriteFileOrDie(path, std::string(data, static_cast<size_t>(len)), 0600);
  }
  const struct {
    const char* name;
    const Secret& passphrase;
    const char* first_line;
  } kCases[] = {
      {"no passphrase: plain PKCS#8", Secret(), "-----BEGIN PRIVATE KEY-----"},
      {"passphrase: encrypted PKCS#8", Passphrase(), "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingRunner fake;
    auto r = EncryptKeyFile(path, c.passphrase, fake.Runner());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto tail = c.passphrase.empty() ? std::vector<std::string>{"-nocrypt"}
                                     : std::vector<std::string>{"-passout", "fd:3"};
    EXPECT_EQ(fake.Calls(), std::vector<std::vector<std::string>>{Concat(
                                Concat(kPkcs8Head, {"-inform", "PEM", "-outform", "PEM"}), tail)});
    EXPECT_EQ(FileMode(path), 0400);
    EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"key.pem"}));
    EXPECT_EQ(PythonLoad(path, c.passphrase, key_), std::string(c.first_line) + " 1024 True\n");
  }
  // And back: the engine loads what it encrypted.
  auto k = LoadPrivateKey(path, Passphrase(), DefaultRunner());
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(k->get(), key_), 1);

  // Text that holds no key is refused before any run.
  RecordingRunner none;
  auto not_a_key = EncryptPrivateKey("not a key", Passphrase(), none.Runner());
  ASSERT_FALSE(not_a_key.has_value());
  EXPECT_TRUE(none.Calls().empty());
}

// The program reads the key text from a private file of its own in the
// temporary directory (mode 0600, the text as given), gone after the run.
TEST_F(GenKeyTest, DecodeHandsTheTextOverInAPrivateTemporaryFile) {
  TempDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  auto pem = EncodePrivateKey(key_, Passphrase(), DefaultRunner());
  ASSERT_TRUE(pem.has_value()) << pem.error().Text();
  std::string seen;
  int mode = -1;
  RecordingRunner fake([&](const platform::RunRequest& request) {
    auto in = std::find(request.argv.begin(), request.argv.end(), "-in");
    if (in != request.argv.end() && in + 1 != request.argv.end()) {
      seen = *(in + 1);
      mode = FileMode(seen);
      EXPECT_EQ(ReadFileOrDie(seen), pem->view());
    }
    return platform::Run(request);
  });
  auto k = DecodePrivateKey(*pem, Passphrase(), fake.Runner());
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_EQ(EVP_PKEY_eq(k->get(), key_), 1);
  EXPECT_TRUE(seen.starts_with(tmp.path() + "/.orvane-pki.key.")) << seen;
  EXPECT_EQ(mode, 0600);
  EXPECT_TRUE(Entries(tmp.path()).empty());

  // A failing run removes it too.
  RecordingRunner failing(testing::ExitWith(1));
  auto failed = DecodePrivateKey(*pem, Passphrase(), failing.Runner());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed to decrypt private key: exit status 1");
  EXPECT_TRUE(Entries(tmp.path()).empty());
}

TEST_F(GenKeyTest, FailedRunsLeaveFilesUntouched) {
  TempDir empty;
  const std::string not_found = "exec \"openssl\": No such file or directory";
  const struct {
    const char* name;
    const char* body;  // null: no openssl on PATH
    std::string reason;
  } kCases[] = {
      {"not on PATH", nullptr, not_found},
      {"exit 1", "echo 'stand-in failure' >&2; exit 1\n", "exit status 1"},
      {"exit 0 without output or reading", "exit 0\n", ""},
  };
  // The file EncryptPrivateKey converts must hold the key.
  platform::Bio mem(BIO_new(BIO_s_mem()));
  ASSERT_TRUE(mem && PEM_write_bio_PKCS8PrivateKey(mem.get(), key_, nullptr, nullptr, 0, nullptr,
                                                   nullptr) == 1);
  char* mem_data = nullptr;
  const long mem_len = BIO_get_mem_data(mem.get(), &mem_data);
  const std::string old_content(mem_data, static_cast<size_t>(mem_len));
  const std::string path = dir_.File("key.pem");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeOpenssl> fake;
    std::optional<ScopedPath> path_guard;
    if (c.body != nullptr) {
      fake.emplace(c.body);
    } else {
      path_guard.emplace(empty.path());
    }
    const bool silent_success = c.reason.empty();
    for (int i = 0; i < (silent_success ? 20 : 1); ++i) {
      ::chmod(path.c_str(), 0600);
      WriteFileOrDie(path, old_content, 0600);

      auto save = SavePrivateKey(path, key_, Passphrase());
      ASSERT_FALSE(save.has_value());
      EXPECT_EQ(save.error().Text(),
                "failed to encrypt private key: " +
                    (silent_success ? std::string("no PEM key on standard output") : c.reason));
      EXPECT_EQ(ReadFileOrDie(path), old_content);

      auto enc = EncryptKeyFile(path, Passphrase());
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error().Text(), save.error().Text());
      EXPECT_EQ(ReadFileOrDie(path), old_content);
      EXPECT_EQ(FileMode(path), 0600);
      EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"key.pem"}));

      auto load = LoadPrivateKey(path, Passphrase(), DefaultRunner());
      ASSERT_FALSE(load.has_value());
      if (!silent_success) {
        EXPECT_EQ(load.error().Text(), "failed to decrypt private key: " + c.reason);
        auto gen = GenerateRSAPrivateKey(1024, DefaultRunner());
        ASSERT_FALSE(gen.has_value());
        EXPECT_EQ(gen.error().Text(), "failed to generate key: " + c.reason);
      }
    }
  }
  // Without a passphrase nothing runs, so a missing program does not matter.
  ScopedPath path_guard(empty.path());
  ::chmod(path.c_str(), 0600);
  auto plain = SavePrivateKey(path, key_, Secret());
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(PythonLoad(path, Secret(), key_), "-----BEGIN PRIVATE KEY----- 1024 True\n");
}

TEST(PasswordReaderTest, FeedsThePassphraseAndReportsWriteFailuresOnStdout) {
  const Secret passphrase("secretpw");
  platform::Feed feed = createPasswordReader(passphrase);
  EXPECT_EQ(feed.bytes.data(), passphrase.view().data());
  EXPECT_EQ(feed.bytes, "secretpw");
  ASSERT_TRUE(feed.on_write_error);
  ::testing::internal::CaptureStdout();
  feed.on_write_error(platform::Error::New("write to openssl: Input/output error"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "failed to write password to pipe: write to openssl: Input/output error\n");

  // Through a real run: the child gets exactly the bytes, no terminator.
  auto r = platform::Run({.argv = {"od", "-An", "-c"},
                          .stdin_feed = createPasswordReader(passphrase),
                          .capture_stdout = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->view(), "   s   e   c   r   e   t   p   w\n");
}

}  // namespace
}  // namespace orvane::engine::opensslutil
