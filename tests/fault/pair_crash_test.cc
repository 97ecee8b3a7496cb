// SPDX-License-Identifier: Apache-2.0
// A new set (passphrase file, key, certificate, chain) under faults injected
// by strace into the tool's own process: a rename of the commit failing, and
// the process killed (SIGKILL) at each system call of a whole run in turn.
// A failed commit is undone; after a kill a check names the interrupted
// commit and writes nothing, and the next run of any configuration locking
// that directory finishes or undoes it first, so the set is whole (all old or
// all new) and nothing the killed run left survives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileIdOf;
using testing::KeyMatchesCert;
using testing::ListDir;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kNoLeakCheck[] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
// The kill sweep is split into this many tests, run side by side.
constexpr int kShards = 6;

class PairCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.File("tmp").c_str(), 0700), 0);
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile, 0600);
    const std::string common =
        "enckeyfile: " + dir_.File("enc.key") + "\npassphrasefile: " + dir_.File("pass") + "\n";
    WriteFileOrDie(dir_.File("c.yaml"), common + "key: " + Key() + "\ncert: " + Cert() +
                                            "\nchain: " + Chain() +
                                            "\nkeysize: 512\nexpiry: 24h\nsubject: {CN: crash}\n");
    // Another configuration in the same directory: its run repairs the set
    // and leaves the key, certificate and chain alone.
    WriteFileOrDie(dir_.File("pass.yaml"), common);
    ToolRun first = Traced({});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    passphrase_ = ReadFileOrDie(dir_.File("pass"));
  }

  std::string Key() const { return dir_.File("key.pem"); }
  std::string Cert() const { return dir_.File("cert.pem"); }
  std::string Chain() const { return dir_.File("chain.pem"); }

  ToolRun Tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ORVANE_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {.env = {{"TMPDIR", dir_.File("tmp")}}});
  }

  ToolRun Traced(const std::vector<std::string>& strace_args) const {
    std::vector<std::string> argv = {kStrace, "-qq"};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.insert(argv.end(), {ORVANE_TOOL, "-config", dir_.File("c.yaml")});
    return RunProgram(argv,
                      {.env = {{"TMPDIR", dir_.File("tmp")}, {"ASAN_OPTIONS", kNoLeakCheck}}});
  }

  // Every system call of a successful run, in order, as (name, occurrence).
  std::vector<std::pair<std::string, int>> TraceRun() {
    const std::string trace = dir_.path() + ".trace";
    ToolRun run = Traced({"-o", trace});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    static const std::regex kCall(R"(^([a-z0-9_]+)\()");
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::istringstream in(ReadFileOrDie(trace));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kCall)) {
        calls.emplace_back(m[1], ++seen[m[1]]);
        lines_.push_back(line);
      }
    }
    ::unlink(trace.c_str());
    return calls;
  }

  // The occurrence among renameat2 calls of the exchange onto `target`.
  int ExchangeOnto(const std::string& target) const {
    int n = 0;
    for (const std::string& line : lines_) {
      if (line.starts_with("renameat2(")) {
        ++n;
        if (line.find(", \"" + target + "\", RENAME_EXCHANGE)") != std::string::npos) {
          return n;
        }
      }
    }
    ADD_FAILURE() << "no exchange onto " << target;
    return 0;
  }

  // The names in the directory and the files' bytes and inodes.
  std::map<std::string, testing::FileId> State() const {
    std::map<std::string, testing::FileId> out;
    for (const auto& name : ListDir(dir_.path())) {
      out[name] = FileIdOf(dir_.File(name));
    }
    return out;
  }

  // The set is whole: the passphrase file holds the passphrase, the key
  // belongs to the certificate, the chain begins with it.
  void ExpectWholeSet() const {
    EXPECT_EQ(ReadFileOrDie(dir_.File("pass")), passphrase_);
    EXPECT_TRUE(KeyMatchesCert(Key(), Cert()));
    EXPECT_TRUE(ReadFileOrDie(Chain()).starts_with(ReadFileOrDie(Cert())));
  }

  // Only the set, the inputs and the lock's own file: no temporary file, no
  // intent record, beside the set or in TMPDIR.
  void ExpectNothingLeft() const {
    EXPECT_EQ(ListDir(dir_.path()),
              (std::set<std::string>{"c.yaml", "pass.yaml", "enc.key", "pass", "key.pem",
                                     "cert.pem", "chain.pem", "tmp", testing::kLockFile}));
    EXPECT_EQ(ListDir(dir_.File("tmp")), std::set<std::string>{});
  }

  void KillSweep(int shard);

  TempDir dir_;
  std::vector<std::string> lines_;
  std::string passphrase_;
};

// Any rename of the commit failing undoes it: every target is the file it
// was, and nothing is left.
TEST_F(PairCrashTest, AFailedRenameUndoesTheWholeCommit) {
  TraceRun();
  for (const std::string& target : {dir_.File("pass"), Key(), Cert(), Chain()}) {
    SCOPED_TRACE(target);
    const auto before = State();
    const std::string trace = dir_.path() + ".trace";
    ToolRun run =
        Traced({"-o", trace, "-e", "trace=renameat2", "-e",
                "inject=renameat2:error=EIO:when=" + std::to_string(ExchangeOnto(target))});
    EXPECT_NE(ReadFileOrDie(trace).find(", \"" + target +
                                        "\", RENAME_EXCHANGE) = -1 EIO (Input/output error) "
                                        "(INJECTED)"),
              std::string::npos);
    ::unlink(trace.c_str());
    EXPECT_EQ(run.exit_status, 255);
    auto log = ParseLog(run.err);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().severity, 'F');
    EXPECT_TRUE(std::regex_match(
        log.back().message,
        std::regex("Error generating certificate/key: rename .*/\\.orvane-pki\\..* " + target +
                   ": Input/output error")))
        << log.back().message;
    EXPECT_TRUE(State() == before) << "a file changed";
    ExpectNothingLeft();
  }
}

// Where the file system cannot exchange (renameat2 fails with EINVAL), each
// old file keeps a hard-linked second name until the commit ends: a whole
// commit leaves no backup, a failed one is undone from them.
TEST_F(PairCrashTest, WithoutExchangeTheCommitUndoesFromHardLinkedBackups) {
  const struct {
    const char* name;
    std::vector<std::string> injects;
    int exit_status;
  } kCases[] = {
      {"every exchange refused", {"inject=renameat2:error=EINVAL"}, 0},
      // The intent record's rename is the first, the passphrase file's the
      // second: the key's fails.
      {"and the key's rename failing",
       {"inject=renameat2:error=EINVAL", "inject=rename:error=EIO:when=3"},
       255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = State();
    std::vector<std::string> args = {"-o", "/dev/null", "-e", "trace=rename,renameat2"};
    for (const auto& inject : c.injects) {
      args.insert(args.end(), {"-e", inject});
    }
    ToolRun run = Traced(args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.err;
    ExpectWholeSet();
    const auto after = State();
    for (const char* name : {"pass", "key.pem", "cert.pem", "chain.pem"}) {
      // The passphrase file's bytes are the same either way: its inode tells.
      EXPECT_EQ(after.at(name) == before.at(name), c.exit_status != 0) << name;
    }
    ExpectNothingLeft();
  }
}

// Under -strict (as the systemd unit runs) the repair's warning does not stop
// the run that made it: the run goes on, and its hook runs for the files the
// repair committed.
TEST_F(PairCrashTest, UnderStrictTheRepairingRunGoesOn) {
  TraceRun();
  Traced({"-o", "/dev/null", "-e", "trace=renameat2", "-e",
          "inject=renameat2:signal=KILL:when=" + std::to_string(ExchangeOnto(Cert()))});
  ASSERT_NE(testing::FileMode(dir_.File(".orvane-pki.intent")), -1) << "no commit interrupted";
  const std::string hooked = dir_.File("hooked");
  WriteFileOrDie(dir_.File("pass.yaml"),
                 ReadFileOrDie(dir_.File("pass.yaml")) + "onchange: [touch, " + hooked + "]\n");
  ToolRun repair = Tool({"-strict", "-config", dir_.File("pass.yaml")});
  EXPECT_EQ(repair.exit_status, 0) << repair.err;
  EXPECT_NE(repair.err.find(" the commit of 4 files that an interrupted run left"),
            std::string::npos)
      << repair.err;
  // A warning about the run, not its configuration: -strict leaves it one.
  EXPECT_FALSE(repair.err.starts_with("E") || repair.err.find("\nE") != std::string::npos)
      << repair.err;
  EXPECT_NE(testing::FileMode(hooked), -1) << repair.err;
  ExpectWholeSet();
}

void PairCrashTest::KillSweep(int shard) {
  const auto calls = TraceRun();
  ASSERT_GT(calls.size(), 100u);
  std::map<std::string, int> outcomes;
  for (size_t i = shard; i < calls.size(); i += kShards) {
    const auto& [name, occurrence] = calls[i];
    if (name == "execve" || name == "exit_group") {
      continue;  // strace cannot inject into the first; the last is the end anyway
    }
    SCOPED_TRACE("SIGKILL at " + lines_[i]);
    const auto old_set = State();
    Traced({"-o", "/dev/null", "-e", "trace=" + name, "-e",
            "inject=" + name + ":signal=KILL:when=" + std::to_string(occurrence)});
    // A check names a commit left unfinished, and writes nothing.
    const bool interrupted = testing::FileMode(dir_.File(".orvane-pki.intent")) != -1;
    const auto killed = State();
    ToolRun check = Tool({"-check", "-config", dir_.File("c.yaml")});
    EXPECT_EQ(check.exit_status, 1) << check.err;
    EXPECT_EQ(check.out.find("would finish an interrupted commit: " +
                             dir_.File(".orvane-pki.intent") + "\n") != std::string::npos,
              interrupted)
        << check.out;
    EXPECT_TRUE(State() == killed) << "the check changed a file";
    // The next run in the directory repairs first, before its own work.
    ToolRun repair = Tool({"-config", dir_.File("pass.yaml")});
    EXPECT_EQ(repair.exit_status, 0) << repair.err;
    // Its first line, when there is one to finish.
    const auto log = ParseLog(repair.err);
    const bool repaired =
        !log.empty() && log[0].severity == 'W' &&
        log[0].message.ends_with(" the commit of 4 files that an interrupted run left (" +
                                 dir_.File(".orvane-pki.intent") + ")");
    EXPECT_EQ(repaired, interrupted) << repair.err;
    ExpectWholeSet();
    const bool key_new = FileIdOf(Key()) != old_set.at("key.pem");
    EXPECT_EQ(FileIdOf(Cert()) != old_set.at("cert.pem"), key_new);
    EXPECT_EQ(FileIdOf(Chain()) != old_set.at("chain.pem"), key_new);
    ExpectNothingLeft();
    ++outcomes[std::string(key_new ? "new" : "old") + (interrupted ? ", commit finished" : "")];
  }
  for (const auto& [what, n] : outcomes) {
    std::printf("[crash] shard %d: %s: %d\n", shard, what.c_str(), n);
  }
  EXPECT_GT(outcomes["old"], 0);
  EXPECT_GT(outcomes["new"], 0);
}

class PairCrashSweepTest : public PairCrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(PairCrashSweepTest, KilledAtAnySystemCallTheNextRunLeavesAWholeSet) {
#if defined(__SANITIZE_ADDRESS__)
  // Hundreds of traced runs: under the sanitizers they outlast the test's time limit.
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  KillSweep(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shards, PairCrashSweepTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace orvane
