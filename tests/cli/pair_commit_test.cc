// SPDX-License-Identifier: Apache-2.0
// The key and certificate of a new-key run are replaced together or not at
// all, one run at a time: black-box runs judged by the files' bytes and
// inodes, what else is left in their directories, and exit status and log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileId;
using testing::FileIdOf;
using testing::KeyMatchesCert;
using testing::ListDir;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunTool;
using testing::TempDir;
using testing::ToolOptions;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kFatal[] = "Error generating certificate/key: ";

// A directory with the encryption key, a CA (made by the tool), and the
// configuration text of a leaf signed by it.
class PairCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(Tmp().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.File("out").c_str(), 0700), 0);
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile, 0600);
    for (const char* ca : {"ca", "other"}) {
      WriteFileOrDie(dir_.File("c.yaml"), "key: " + dir_.File(std::string(ca) + ".key") +
                                              "\ncert: " + dir_.File(std::string(ca) + ".pem") +
                                              "\nkeysize: 512\nisca: true\nexpiry: 48h\n"
                                              "subject: {CN: Test CA}\n");
      ToolRun run = Run({});
      ASSERT_EQ(run.exit_status, 0) << run.err;
    }
  }

  std::string Tmp() const { return dir_.File("tmp"); }
  std::string Out(const std::string& name) const { return dir_.File("out/" + name); }

  // The leaf's configuration; each key of `over` replaces (or adds) a line.
  std::string Leaf(const std::map<std::string, std::string>& over = {}) const {
    std::map<std::string, std::string> lines = {
        {"enckeyfile", dir_.File("enc.key")},
        {"key", Out("leaf.key")},
        {"cert", Out("leaf.pem")},
        {"keysize", "512"},
        {"expiry", "24h"},
        {"subject", "{CN: leaf}"},
        {"signer", "{cert: " + dir_.File("ca.pem") + ", key: " + dir_.File("ca.key") + "}"},
    };
    for (const auto& [k, v] : over) {
      lines[k] = v;
    }
    std::string text;
    for (const auto& [k, v] : lines) {
      if (!v.empty()) {
        text += k + ": " + v + "\n";
      }
    }
    return text;
  }

  ToolRun Run(const std::map<std::string, std::string>& env, const std::string& config = "") {
    if (!config.empty()) {
      WriteFileOrDie(dir_.File("c.yaml"), config);
    }
    ToolOptions opts;
    opts.env = env;
    opts.env["TMPDIR"] = Tmp();
    return RunTool({"-config", dir_.File("c.yaml")}, opts);
  }

  void RunConcurrently(const std::map<std::string, std::string>& env, int processes, int rounds);

  TempDir dir_;
};

TEST_F(PairCommitTest, AFailureBeforeTheRenamesLeavesTheOldPairAndNoTemporaryFile) {
  WriteFileOrDie(dir_.File("file"), "not a directory\n");
  const struct {
    const char* name;
    std::map<std::string, std::string> over;
    const char* fatal_holds[2];  // a fragment of the fatal line; in FIPS mode
  } kCases[] = {
      {"missing signer certificate",
       {{"signer", "{cert: " + dir_.File("missing.pem") + ", key: " + dir_.File("ca.key") + "}"}},
       {"missing.pem: No such file or directory", "missing.pem: No such file or directory"}},
      {"CA key of another CA",
       {{"signer", "{cert: " + dir_.File("ca.pem") + ", key: " + dir_.File("other.key") + "}"}},
       {"", "failed to create signed certificate"}},
      {"expiry overflow",
       {{"expiry", "2562048h"}},
       {"expiry of 2562048 hours is out of range", "expiry of 2562048 hours is out of range"}},
      {"certificate directory not writable",
       {{"cert", dir_.File("file/leaf.pem")}},
       {"file/leaf.pem", "file/leaf.pem"}},
  };
  for (bool fips : {false, true}) {
    const std::map<std::string, std::string> env =
        fips ? std::map<std::string, std::string>{{"ORVANE_ENABLE_FIPS", "1"}}
             : std::map<std::string, std::string>{};
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(fips ? "FIPS: " : "") + c.name);
      ToolRun good = Run(env, Leaf());
      ASSERT_EQ(good.exit_status, 0) << good.err;
      ASSERT_TRUE(KeyMatchesCert(Out("leaf.key"), Out("leaf.pem")));
      const FileId key = FileIdOf(Out("leaf.key")), cert = FileIdOf(Out("leaf.pem"));

      ToolRun bad = Run(env, Leaf(c.over));
      EXPECT_EQ(bad.exit_status, 255) << bad.err;
      auto log = ParseLog(bad.err);
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back().severity, 'F');
      EXPECT_TRUE(log.back().message.starts_with(kFatal)) << log.back().message;
      EXPECT_NE(log.back().message.find(c.fatal_holds[fips]), std::string::npos)
          << log.back().message;
      EXPECT_TRUE(FileIdOf(Out("leaf.key")) == key) << "key replaced";
      EXPECT_TRUE(FileIdOf(Out("leaf.pem")) == cert) << "certificate replaced";
      EXPECT_EQ(ListDir(dir_.File("out")),
                (std::set<std::string>{"leaf.key", "leaf.pem", testing::kLockFile}));
      EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
    }
  }
}

// Two outputs that are one file, or an output that is an input, are refused
// before anything is written: no passphrase file, every file as it was.
TEST_F(PairCommitTest, OverlappingFilesAreRefusedBeforeAnyWrite) {
  ASSERT_EQ(Run({}, Leaf()).exit_status, 0);
  ASSERT_EQ(::symlink(dir_.File("out").c_str(), dir_.File("link").c_str()), 0);
  const std::string pass = Out("pass");
  const struct {
    const char* name;
    std::map<std::string, std::string> over;
    std::string error;  // after the fatal prefix
  } kCases[] = {
      {"key = cert",
       {{"cert", Out("leaf.key")}},
       "'key' (" + Out("leaf.key") + ") and 'cert' (" + Out("leaf.key") + ") are the same file"},
      {"key = cert through a linked directory",
       {{"cert", dir_.File("link/leaf.key")}},
       "'key' (" + Out("leaf.key") + ") and 'cert' (" + dir_.File("link/leaf.key") +
           ") are the same file"},
      {"key = cert, neither there yet",
       {{"key", Out("new.pem")}, {"cert", Out("./new.pem")}},
       "'key' (" + Out("new.pem") + ") and 'cert' (" + Out("./new.pem") + ") are the same file"},
      {"passphrasefile = enckeyfile",
       {{"passphrasefile", dir_.File("enc.key")}},
       "'passphrasefile' (" + dir_.File("enc.key") + ") and 'enckeyfile' (" + dir_.File("enc.key") +
           ") are the same file"},
      {"passphrasefile = key",
       {{"passphrasefile", Out("leaf.key")}},
       "'passphrasefile' (" + Out("leaf.key") + ") and 'key' (" + Out("leaf.key") +
           ") are the same file"},
      {"passphrasefile = cert",
       {{"passphrasefile", Out("leaf.pem")}},
       "'passphrasefile' (" + Out("leaf.pem") + ") and 'cert' (" + Out("leaf.pem") +
           ") are the same file"},
      {"cert = signer.cert",
       {{"cert", dir_.File("ca.pem")}},
       "'cert' (" + dir_.File("ca.pem") + ") and 'signer.cert' (" + dir_.File("ca.pem") +
           ") are the same file"},
      {"key = signer.key",
       {{"key", dir_.File("ca.key")}},
       "'key' (" + dir_.File("ca.key") + ") and 'signer.key' (" + dir_.File("ca.key") +
           ") are the same file"},
      {"key = enckeyfile, in-place encryption",
       {{"key", dir_.File("enc.key")}, {"cert", ""}, {"signer", ""}},
       "'key' (" + dir_.File("enc.key") + ") and 'enckeyfile' (" + dir_.File("enc.key") +
           ") are the same file"},
      {"cert = signer.key, reused key",
       {{"cert", dir_.File("ca.key")}, {"reusekey", "true"}},
       "'cert' (" + dir_.File("ca.key") + ") and 'signer.key' (" + dir_.File("ca.key") +
           ") are the same file"},
  };
  const std::vector<std::string> files = {dir_.File("enc.key"), dir_.File("ca.key"),
                                          dir_.File("ca.pem"), Out("leaf.key"), Out("leaf.pem")};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<FileId> before;
    for (const auto& f : files) {
      before.push_back(FileIdOf(f));
    }
    ToolRun run = Run({}, Leaf(c.over));
    EXPECT_EQ(run.exit_status, 255) << run.err;
    auto log = ParseLog(run.err);
    // The quick 512-bit key of the configuration draws a weak-key warning.
    std::erase_if(log, [](const testing::LogLine& l) { return l.severity == 'W'; });
    ASSERT_EQ(log.size(), 1u) << run.err;
    EXPECT_EQ(log[0].severity, 'F');
    EXPECT_EQ(log[0].message, kFatal + c.error);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_TRUE(FileIdOf(files[i]) == before[i]) << files[i] << " changed";
    }
    EXPECT_EQ(ListDir(dir_.File("out")),
              (std::set<std::string>{"leaf.key", "leaf.pem", testing::kLockFile}));
    EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
  }
}

// The key read and rewritten by its own run is one file, not an overlap.
TEST_F(PairCommitTest, TheKeyAsItsOwnInputIsAllowed) {
  ASSERT_EQ(Run({}, Leaf({{"enckeyfile", ""}})).exit_status, 0);  // a plain key
  const struct {
    const char* name;
    std::map<std::string, std::string> over;
  } kCases[] = {
      {"in-place encryption", {{"cert", ""}, {"signer", ""}}},
      {"passphrase update", {{"cert", ""}, {"signer", ""}, {"updatekeypassphrase", "true"}}},
      {"reuse", {{"reusekey", "true"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolRun run = Run({}, Leaf(c.over));
    EXPECT_EQ(run.exit_status, 0) << run.err;
  }
  EXPECT_TRUE(KeyMatchesCert(Out("leaf.key"), Out("leaf.pem")));
}

// Several runs of one configuration at once: whatever the interleaving, the
// key always opens and belongs to the certificate, and every run succeeds
// (they take turns) or reports the lock.
void PairCommitTest::RunConcurrently(const std::map<std::string, std::string>& env, int processes,
                                     int rounds) {
  WriteFileOrDie(dir_.File("c.yaml"), Leaf({{"passphrasefile", Out("pass")}}));
  int lock_errors = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<ToolRun> runs(processes);
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; ++p) {
      threads.emplace_back([&, p] { runs[p] = Run(env); });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (const auto& run : runs) {
      if (run.exit_status != 0) {
        EXPECT_EQ(run.exit_status, 255);
        EXPECT_NE(run.err.find("another run holds the lock"), std::string::npos) << run.err;
        ++lock_errors;
      }
    }
    ASSERT_TRUE(KeyMatchesCert(Out("leaf.key"), Out("leaf.pem"))) << "round " << round;
    ASSERT_EQ(ListDir(dir_.File("out")),
              (std::set<std::string>{"leaf.key", "leaf.pem", "pass", testing::kLockFile}))
        << "round " << round;
  }
  std::printf("[concurrency] %d x %d runs, %d ended with the lock error\n", processes, rounds,
              lock_errors);
}

TEST_F(PairCommitTest, ConcurrentRunsAlwaysLeaveAMatchingPair) { RunConcurrently({}, 4, 50); }

TEST_F(PairCommitTest, ConcurrentFipsRunsAlwaysLeaveAMatchingPair) {
  RunConcurrently({{"ORVANE_ENABLE_FIPS", "1"}}, 3, 20);
}

}  // namespace
}  // namespace orvane
