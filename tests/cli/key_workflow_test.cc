// SPDX-License-Identifier: Apache-2.0
// Black-box runs of the private-key workflow: new key, in-place encryption,
// the move from the old passphrase scheme and reuse, judged by exit status,
// log lines (severity and message), the key file's bytes, label, mode and
// inode, and the absence of leftover temporary files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "auth/pemutil/decode.h"
#include "run/key.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ListDir;
using testing::LogLine;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kFatal[] = "Error generating certificate/key: ";
// Every new key here is a small, quick one, which the tool calls weak.
constexpr char kWeak512[] =
    "config: line 7: keysize 512: a 512-bit RSA key is weak; use at least 2048 (keysize: 2048)";

// What the key file holds before a run.
enum class State { kAbsent, kPlain, kOld, kCurrent, kForeign, kNoBlock, kBadBody };

struct Want {
  char severity;
  std::string message;  // exact, or a pattern when `pattern` is set
  bool pattern = false;
};

// One run's configuration. keysize nullptr: the key is left out.
struct Conf {
  bool enc = true;  // enckeyfile set: a non-empty passphrase
  bool cert = false;
  const char* keysize = "512";
  bool skip = false;
  bool reuse = false;
  bool update = false;
};

std::string RegexEscape(const std::string& s) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, kSpecial, R"(\$&)");
}

struct FileId {
  std::string bytes;
  ino_t inode = 0;
};

class KeyWorkflowTest : public ::testing::Test {
  // Public: the case tables call the helpers from lambdas.
 public:
  // One key, written once in every state the workflow tells apart.
  static void SetUpTestSuite() {
    fixtures_ = std::make_unique<TempDir>();
    auto key = run::GenerateRSAKey(512, *engine::NewLibcryptoEngine());
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    key_ = std::move(*key);
    const platform::Secret current = auth::GenPassphrase(testing::kTestEncKeyRaw);
    const platform::Secret old = auth::GenPassphraseOld(testing::kTestEncKeyRaw);
    const struct {
      State state;
      platform::Secret passphrase;
    } kSaved[] = {{State::kPlain, platform::Secret()},
                  {State::kOld, old.Clone()},
                  {State::kCurrent, current.Clone()},
                  {State::kForeign, platform::Secret(std::string_view("another passphrase"))}};
    for (const auto& s : kSaved) {
      const std::string path = fixtures_->File(std::to_string(static_cast<int>(s.state)));
      auto saved = auth::SavePrivateKeyPEM(path, key_.get(), s.passphrase);
      ASSERT_TRUE(saved.has_value()) << saved.error().Text();
      bytes_[s.state] = ReadFileOrDie(path);
    }
    bytes_[State::kNoBlock] = "no PEM block here\n";
    bytes_[State::kBadBody] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  }
  static void TearDownTestSuite() {
    fixtures_.reset();
    key_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(::mkdir(KeysDir().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(SysTmp().c_str(), 0700), 0);
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile);
  }

  // Every run, failing or not, leaves nothing in the system's temporary
  // directory and nothing beside the key file but the key file itself.
  void TearDown() override {
    EXPECT_EQ(ListDir(SysTmp()), std::set<std::string>{});
    auto keys = ListDir(KeysDir());
    keys.erase("key.pem");
    keys.erase(testing::kLockFile);  // the run lock's own file stays between runs
    EXPECT_EQ(keys, std::set<std::string>{});
  }

  std::string KeysDir() const { return dir_.File("keys"); }
  std::string SysTmp() const { return dir_.File("tmp"); }
  std::string KeyPath() const { return dir_.File("keys/key.pem"); }

  void Place(State s) {
    if (s != State::kAbsent) {
      WriteFileOrDie(KeyPath(), bytes_.at(s), 0400);
    }
  }

  FileId Snapshot() const {
    struct stat st {};
    EXPECT_EQ(::stat(KeyPath().c_str(), &st), 0);
    return {ReadFileOrDie(KeyPath()), st.st_ino};
  }
  void ExpectUntouched(const FileId& before) const {
    FileId now = Snapshot();
    EXPECT_EQ(now.inode, before.inode) << "key file was replaced";
    EXPECT_EQ(now.bytes, before.bytes) << "key file changed";
  }

  std::string Yaml(const Conf& c, const std::string& key_path) const {
    std::string y;
    if (c.enc) {
      y += "enckeyfile: " + dir_.File("enc.key") + "\n";
    }
    y += "key: " + key_path + "\n";
    if (c.cert) {
      // A complete self-signed request, so the certificate step has what it needs.
      y += "cert: " + dir_.File("cert.pem") + "\nexpiry: 24\nsubject:\n  CN: key-workflow\n";
    }
    if (c.keysize != nullptr) {
      y += std::string("keysize: ") + c.keysize + "\n";
    }
    y += c.skip ? "skipkeyencryption: true\n" : "";
    y += c.reuse ? "reusekey: true\n" : "";
    y += c.update ? "updatekeypassphrase: true\n" : "";
    return y;
  }

  // Runs the tool with TMPDIR pointing at an empty directory of this test.
  ToolRun Run(const Conf& c) { return RunArgs(c, {}); }
  ToolRun RunArgs(const Conf& c, std::vector<std::string> prefix) {
    WriteFileOrDie(dir_.File("c.yaml"), Yaml(c, KeyPath()));
    testing::ToolOptions opts{.env = {{"TMPDIR", SysTmp()}}};
    if (prefix.empty()) {
      return RunTool({"-config", dir_.File("c.yaml")}, opts);
    }
    prefix.insert(prefix.end(), {ORVANE_TOOL, "-config", dir_.File("c.yaml")});
    return RunProgram(prefix, opts);
  }

  static void ExpectLines(const std::vector<LogLine>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size()) << Dump(got);
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i));
      EXPECT_EQ(got[i].severity, want[i].severity);
      if (want[i].pattern) {
        EXPECT_TRUE(std::regex_match(got[i].message, std::regex(want[i].message)))
            << got[i].message << "\n  does not match\n"
            << want[i].message;
      } else {
        EXPECT_EQ(got[i].message, want[i].message);
      }
    }
  }
  static std::string Dump(const std::vector<LogLine>& lines) {
    std::string s;
    for (const auto& l : lines) {
      s += std::string(1, l.severity) + " " + l.message + "\n";
    }
    return s;
  }

  // A run that ends at the key step: exact lines and status.
  static void ExpectRun(const ToolRun& run, int status, const std::vector<Want>& want) {
    EXPECT_EQ(run.exit_status, status) << run.err;
    ExpectLines(ParseLog(run.err), want);
  }

  // A run with `cert` set goes on to the certificate step once the key step is
  // done. That step is not under test here and may end the run for reasons of
  // its own (this build may not issue certificates; a later one may judge the
  // minimal subject). So: the key step's lines must come first and exactly;
  // after them the run either succeeds, or ends in the one fatal line, and no
  // later line may be one the key workflow logs. A failing key step cannot
  // pass this: it always logs a line of its own before the fatal line.
  static void ExpectKeyStepDone(const ToolRun& run, const std::vector<Want>& key_step) {
    auto lines = ParseLog(run.err);
    ASSERT_GE(lines.size(), key_step.size()) << run.err;
    ExpectLines({lines.begin(), lines.begin() + key_step.size()}, key_step);
    std::vector<LogLine> rest(lines.begin() + key_step.size(), lines.end());
    static const char* const kKeyStepTexts[] = {
        "Failed to generate private key", "Error saving key file",
        "Error renaming to key file",     "Unable to create temp file for key",
        "Failed to decode key file",      "Key file is",
        "Cannot decrypt key file",        "Failed to decrypt key file",
        "No passphrase to encrypt",       "Reusing existing private key"};
    for (const auto& l : rest) {
      for (const char* t : kKeyStepTexts) {
        EXPECT_FALSE(l.message.starts_with(t)) << "key step line after the key step: " << l.message;
      }
    }
    if (run.exit_status == 0) {
      return;
    }
    EXPECT_EQ(run.exit_status, 255) << run.err;
    ASSERT_FALSE(rest.empty()) << run.err;
    EXPECT_EQ(rest.back().severity, 'F');
    EXPECT_TRUE(rest.back().message.starts_with(kFatal)) << rest.back().message;
  }

  // The key file's label and which passphrases open it.
  void ExpectKeyFile(bool encrypted) const {
    const std::string pem = ReadFileOrDie(KeyPath());
    EXPECT_TRUE(pem.starts_with(encrypted ? "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                                          : "-----BEGIN PRIVATE KEY-----\n"))
        << pem;
    EXPECT_EQ(FileMode(KeyPath()), 0400);
    auto with = auth::LoadKeyPem(auth::pemutil::FilePath{KeyPath()},
                                 auth::GenPassphrase(testing::kTestEncKeyRaw));
    auto without = auth::LoadKeyPem(auth::pemutil::FilePath{KeyPath()}, platform::Secret());
    EXPECT_EQ(with.has_value(), encrypted);
    EXPECT_EQ(without.has_value(), !encrypted);
  }
  // Whether the key file holds the fixture key (loaded with `encrypted`'s passphrase).
  bool HoldsFixtureKey(bool encrypted) const {
    auto key = auth::LoadKeyPem(
        auth::pemutil::FilePath{KeyPath()},
        encrypted ? auth::GenPassphrase(testing::kTestEncKeyRaw) : platform::Secret());
    return key.has_value() && EVP_PKEY_eq(key->get(), key_.get()) == 1;
  }

  // Texts of the PEM layer, taken from the PEM layer itself.
  std::string EncryptionTestError() const {
    auto r = auth::pemutil::IsKeyFileEncrypted(KeyPath());
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().Text();
  }
  std::string LoadError(const platform::Secret& passphrase) const {
    auto r = auth::LoadKeyPem(auth::pemutil::FilePath{KeyPath()}, passphrase);
    EXPECT_FALSE(r.has_value());
    return r ? "" : r.error().Text();
  }

  TempDir dir_;
  static inline std::unique_ptr<TempDir> fixtures_;
  static inline platform::PKey key_;
  static inline std::map<State, std::string> bytes_;
};

// ---- New-key mode ----

TEST_F(KeyWorkflowTest, NewKeyReplacesTheFileAtEveryRun) {
  const struct {
    const char* name;
    Conf conf;
    bool encrypted;
  } kCases[] = {
      {"passphrase", {.cert = true}, true},
      {"skipkeyencryption", {.cert = true, .skip = true}, false},
      {"no passphrase", {.enc = false, .cert = true}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Something that is not a key at all: new-key mode never looks at it.
    WriteFileOrDie(KeyPath(), "not a key\n", 0400);
    ExpectKeyStepDone(Run(c.conf), {});
    ExpectKeyFile(c.encrypted);
    const FileId first = Snapshot();
    ExpectKeyStepDone(Run(c.conf), {});
    ExpectKeyFile(c.encrypted);
    EXPECT_NE(Snapshot().bytes, first.bytes) << "second run kept the first key";
    auto key = auth::LoadKeyPem(
        auth::pemutil::FilePath{KeyPath()},
        c.encrypted ? auth::GenPassphrase(testing::kTestEncKeyRaw) : platform::Secret());
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 512);
    ::unlink(KeyPath().c_str());
  }
}

TEST_F(KeyWorkflowTest, NewKeyWithBadSizeWritesNothing) {
  const struct {
    const char* name;
    const char* keysize;
    std::string reason;
    State before;
  } kCases[] = {
      {"missing", nullptr, "invalid RSA key size 0: need at least 512 bits", State::kAbsent},
      {"zero", "0", "invalid RSA key size 0: need at least 512 bits", State::kCurrent},
      {"negative", "-2048", "invalid RSA key size -2048: need at least 512 bits", State::kPlain},
      {"below the floor", "511", "invalid RSA key size 511: need at least 512 bits",
       State::kAbsent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    FileId before;
    if (c.before != State::kAbsent) {
      before = Snapshot();
    }
    ExpectRun(Run({.cert = true, .keysize = c.keysize}), 255,
              {{'E', "Failed to generate private key: " + c.reason}, {'F', kFatal + c.reason}});
    if (c.before == State::kAbsent) {
      EXPECT_EQ(FileMode(KeyPath()), -1);
    } else {
      ExpectUntouched(before);
    }
    EXPECT_EQ(FileMode(dir_.File("cert.pem")), -1);
  }
}

TEST_F(KeyWorkflowTest, NewKeyThenUpdate) {
  // A new unencrypted key is left alone by the update.
  ExpectKeyStepDone(Run({.cert = true, .skip = true, .update = true}),
                    {{'W', kWeak512}, {'I', "Key file is not encrypted."}});
  ExpectKeyFile(false);
  // A new encrypted key is already under the current passphrase.
  ExpectKeyStepDone(Run({.cert = true, .update = true}),
                    {{'W', kWeak512},
                     {'I', "Cannot decrypt key file " + KeyPath() + " with old passphrase"},
                     {'I', "Key file is already encrypted with current passphrase."}});
  ExpectKeyFile(true);
}

// ---- In-place encryption mode (no cert) ----

TEST_F(KeyWorkflowTest, InPlaceLeavesFilesItNeedNotChange) {
  const struct {
    const char* name;
    State before;
    bool enc;
    std::string line;
  } kCases[] = {
      {"no passphrase, no key file", State::kAbsent, false, "No passphrase to encrypt"},
      {"no passphrase, plain key", State::kPlain, false, "No passphrase to encrypt"},
      {"current passphrase", State::kCurrent, true, "Key file is already encrypted."},
      {"old scheme", State::kOld, true, "Key file is already encrypted."},
      {"foreign passphrase", State::kForeign, true, "Key file is already encrypted."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    FileId before;
    if (c.before != State::kAbsent) {
      before = Snapshot();
    }
    ExpectRun(Run({.enc = c.enc}), 0, {{'I', c.line}});
    if (c.before == State::kAbsent) {
      EXPECT_EQ(FileMode(KeyPath()), -1);
    } else {
      ExpectUntouched(before);
    }
  }
}

TEST_F(KeyWorkflowTest, InPlaceRewritesPlainKey) {
  const struct {
    const char* name;
    bool skip;
  } kCases[] = {{"encrypted under the passphrase", false}, {"skipkeyencryption", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Place(State::kPlain);
    const FileId before = Snapshot();
    ::chmod(KeyPath().c_str(), 0644);
    ExpectRun(Run({.skip = c.skip}), 0, {});
    ExpectKeyFile(!c.skip);
    EXPECT_TRUE(HoldsFixtureKey(!c.skip));
    EXPECT_NE(Snapshot().inode, before.inode) << "replaced by a rename";
    ::unlink(KeyPath().c_str());
  }
}

TEST_F(KeyWorkflowTest, InPlaceWithBareKeyNameWorksInTheCurrentDirectory) {
  Place(State::kPlain);
  WriteFileOrDie(dir_.File("c.yaml"), Yaml({}, "key.pem"));
  auto run =
      RunTool({"-config", dir_.File("c.yaml")}, {.cwd = KeysDir(), .env = {{"TMPDIR", SysTmp()}}});
  ExpectRun(run, 0, {});
  ExpectKeyFile(true);
}

TEST_F(KeyWorkflowTest, InPlaceFailuresKeepTheFile) {
  const struct {
    const char* name;
    State before;
    const char* prefix;  // the error line's fixed text; the PEM layer's error follows
  } kCases[] = {
      {"no key file", State::kAbsent, ""},
      {"no PEM block", State::kNoBlock, ""},
      {"plain key that does not parse", State::kBadBody, "Failed to read private key: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    FileId before;
    std::string reason;
    if (c.before == State::kBadBody) {
      before = Snapshot();
      reason = LoadError(platform::Secret());
    } else {
      if (c.before != State::kAbsent) {
        before = Snapshot();
      }
      reason = EncryptionTestError();
    }
    ExpectRun(Run({}), 255, {{'E', c.prefix + reason}, {'F', kFatal + reason}});
    if (c.before == State::kAbsent) {
      EXPECT_EQ(FileMode(KeyPath()), -1);
    } else {
      ExpectUntouched(before);
    }
  }
}

// ---- The move from the old passphrase scheme (in-place mode plus update) ----

TEST_F(KeyWorkflowTest, UpdateMovesOldSchemeKeyToCurrentPassphrase) {
  const struct {
    const char* name;
    bool skip;  // the move encrypts all the same
  } kCases[] = {{"plain", false}, {"skipkeyencryption", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Place(State::kOld);
    const FileId before = Snapshot();
    ExpectRun(Run({.skip = c.skip, .update = true}), 0, {{'I', "Key file is already encrypted."}});
    ExpectKeyFile(true);
    EXPECT_TRUE(HoldsFixtureKey(true));
    EXPECT_NE(Snapshot().inode, before.inode);
    auto with_old = auth::LoadKeyPem(auth::pemutil::FilePath{KeyPath()},
                                     auth::GenPassphraseOld(testing::kTestEncKeyRaw));
    EXPECT_FALSE(with_old.has_value()) << "still opens with the old passphrase";
    ::unlink(KeyPath().c_str());
  }
}

TEST_F(KeyWorkflowTest, UpdateLeavesOtherKeysAlone) {
  const std::string cannot_old = "Cannot decrypt key file " + KeyPath() + " with old passphrase";
  const struct {
    const char* name;
    State before;
    bool enc;
    std::vector<Want> want;
  } kCases[] = {
      {"current passphrase",
       State::kCurrent,
       true,
       {{'I', "Key file is already encrypted."},
        {'I', cannot_old},
        {'I', "Key file is already encrypted with current passphrase."}}},
      {"no passphrase",
       State::kOld,
       false,
       {{'I', "No passphrase to encrypt"}, {'I', "No passphrase to encrypt"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    const FileId before = Snapshot();
    ExpectRun(Run({.enc = c.enc, .update = true}), 0, c.want);
    ExpectUntouched(before);
  }
}

TEST_F(KeyWorkflowTest, UpdateFailsForKeyNeitherPassphraseOpens) {
  Place(State::kForeign);
  const FileId before = Snapshot();
  const std::string reason = LoadError(auth::GenPassphrase(testing::kTestEncKeyRaw));
  ExpectRun(Run({.update = true}), 255,
            {{'I', "Key file is already encrypted."},
             {'I', "Cannot decrypt key file " + KeyPath() + " with old passphrase"},
             {'I', "Failed to decrypt key file " + KeyPath() + " with current passphrase"},
             {'F', kFatal + reason}});
  ExpectUntouched(before);
}

// ---- Reuse mode ----

TEST_F(KeyWorkflowTest, ReuseLoadsWithoutWriting) {
  const struct {
    const char* name;
    State before;
    bool enc;
  } kCases[] = {{"current passphrase", State::kCurrent, true},
                {"plain key, no passphrase", State::kPlain, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    const FileId before = Snapshot();
    // Logged even when no certificate follows.
    ExpectRun(Run({.enc = c.enc, .reuse = true}), 0,
              {{'I', "Reusing existing private key to generate cert"}});
    ExpectUntouched(before);
    ExpectKeyStepDone(Run({.enc = c.enc, .cert = true, .reuse = true}),
                      {{'I', "Reusing existing private key to generate cert"}});
    ExpectUntouched(before);
  }
}

TEST_F(KeyWorkflowTest, ReuseFailures) {
  const std::string decode = "Failed to decode key file " + KeyPath() + " with passphrase";
  const std::string not_enc = "key file is not encrypted even though passphrase is non-empty";
  const auto current = [] { return auth::GenPassphrase(testing::kTestEncKeyRaw); };
  const struct {
    const char* name;
    State before;
    bool enc;
    bool update;
    std::function<std::string(KeyWorkflowTest*)> reason;
    bool load_failed;  // loadKeyFromFile logs the decode line as well as getKey
  } kCases[] = {
      {"plain key with a passphrase", State::kPlain, true, false,
       [&](KeyWorkflowTest*) { return not_enc; }, false},
      // Fails before the update could move it.
      {"old scheme", State::kOld, true, true,
       [&](KeyWorkflowTest* t) { return t->LoadError(current()); }, true},
      {"encrypted key, no passphrase", State::kCurrent, false, false,
       [](KeyWorkflowTest* t) { return t->LoadError(platform::Secret()); }, true},
      {"no key file", State::kAbsent, true, false,
       [](KeyWorkflowTest* t) { return t->EncryptionTestError(); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    FileId before;
    if (c.before != State::kAbsent) {
      before = Snapshot();
    }
    const std::string reason = c.reason(this);
    std::vector<Want> want;
    want.push_back({'E', c.load_failed ? decode : reason});
    want.push_back({'E', decode});
    want.push_back({'F', kFatal + reason});
    ExpectRun(Run({.enc = c.enc, .cert = true, .reuse = true, .update = c.update}), 255, want);
    if (c.before == State::kAbsent) {
      EXPECT_EQ(FileMode(KeyPath()), -1);
    } else {
      ExpectUntouched(before);
    }
    EXPECT_EQ(FileMode(dir_.File("cert.pem")), -1);
  }
}

// ---- Failed rewrites ----

// The key temporary file of a rewrite is made beside the key file (so the
// final rename stays on one file system) and removed when a step fails. The
// rename of the run is made to fail with EXDEV under strace: the error names
// the temporary file in the key's directory, the key file keeps its bytes and
// no temporary file is left there or in TMPDIR.
TEST_F(KeyWorkflowTest, FailedSaveOrRenameKeepsKeyAndLeavesNoTempFile) {
  // RunProgram takes a full path (no search path).
  const std::string strace = "/usr/bin/strace";
  if (RunProgram({strace, "-qq", "-o", "/dev/null", "/bin/true"}).exit_status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  const std::string tmp_pattern =
      RegexEscape(KeysDir() + "/.orvane-pki.key.pem.") + testing::kTempTagRe;
  const std::string xdev = ": Invalid cross-device link";
  // A rewrite makes one rename: its temporary file, written and flushed
  // beside the key file, onto the key file.
  const struct {
    const char* name;
    State before;
    bool update;
    int when;
    std::vector<Want> key_lines;
    std::string error;  // pattern
  } kCases[] = {
      {"in place, rename", State::kPlain, false, 1, {}, "Error renaming to key file: "},
      {"update, rename",
       State::kOld,
       true,
       1,
       {{'I', "Key file is already encrypted."}},
       "Error renaming to key file: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(KeyPath().c_str());
    Place(c.before);
    const FileId before = Snapshot();
    const std::string rename = "rename " + tmp_pattern + " " + RegexEscape(KeyPath());
    const std::string reason = rename + RegexEscape(xdev);
    std::vector<Want> want = c.key_lines;
    want.push_back({'E', RegexEscape(c.error) + reason, true});
    want.push_back({'F', RegexEscape(kFatal) + reason, true});
    auto run = RunArgs({.update = c.update}, {strace, "-qq", "-o", "/dev/null", "-e",
                                              "inject=rename,renameat,renameat2:error=EXDEV:when=" +
                                                  std::to_string(c.when)});
    ExpectRun(run, 255, want);
    ExpectUntouched(before);
    // TearDown checks that no temporary file is left beside the key or in TMPDIR.
    EXPECT_EQ(ListDir(KeysDir()), (std::set<std::string>{"key.pem", testing::kLockFile}));
  }
}

}  // namespace
}  // namespace orvane
