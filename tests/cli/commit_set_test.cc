// SPDX-License-Identifier: Apache-2.0
// The files a run writes work together whatever goes wrong: black-box runs
// against targets that cannot be replaced, a run that fails after the
// passphrase changed, a converge run with only the passphrase file stale, a
// report that cannot be delivered, and a lock another user tries to hold.
// Each is judged by the files' bytes and inodes, what else is left in their
// directories, and the exit status and log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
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
using testing::RunProgram;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kFatal[] = "Error generating certificate/key: ";
constexpr uid_t kNobody = 65534;

// A set of four files in out/ (passphrase file, key, certificate, chain)
// signed by a CA whose key is encrypted under the run's passphrase.
class CommitSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(Tmp().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.File("out").c_str(), 0755), 0);
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile, 0600);
    WriteFileOrDie(dir_.File("ca.yaml"), "enckeyfile: " + dir_.File("enc.key") +
                                             "\nkey: " + dir_.File("ca.key") +
                                             "\ncert: " + dir_.File("ca.pem") +
                                             "\nkeysize: 512\nisca: true\nexpiry: 48h\n"
                                             "subject: {CN: Test CA}\n");
    ASSERT_EQ(Tool({"-config", dir_.File("ca.yaml")}).exit_status, 0);
    WriteFileOrDie(dir_.File("c.yaml"), Leaf(""));
    ToolRun first = Tool({"-config", dir_.File("c.yaml")});
    ASSERT_EQ(first.exit_status, 0) << first.err;
  }

  std::string Tmp() const { return dir_.File("tmp"); }
  std::string Out(const std::string& name) const { return dir_.File("out/" + name); }
  std::vector<std::string> Set() const {
    return {Out("pass"), Out("leaf.key"), Out("leaf.pem"), Out("chain.pem")};
  }

  std::string Leaf(const std::string& extra) const {
    return "enckeyfile: " + dir_.File("enc.key") + "\npassphrasefile: " + Out("pass") +
           "\nkey: " + Out("leaf.key") + "\ncert: " + Out("leaf.pem") +
           "\nchain: " + Out("chain.pem") + "\nkeysize: 512\nexpiry: 24h\nsubject: {CN: leaf}\n" +
           "signer: {cert: " + dir_.File("ca.pem") + ", key: " + dir_.File("ca.key") +
           ", encrypted: true}\n" + extra;
  }

  ToolRun Tool(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) const {
    testing::ToolOptions opts{.env = env};
    opts.env["TMPDIR"] = Tmp();
    return testing::RunTool(args, opts);
  }

  std::vector<FileId> Snapshot() const {
    std::vector<FileId> out;
    for (const auto& f : Set()) {
      out.push_back(FileIdOf(f));
    }
    return out;
  }

  // Nothing but the set and the lock's own file in out/, nothing in TMPDIR.
  void ExpectNoLeftovers() const {
    EXPECT_EQ(ListDir(dir_.File("out")), (std::set<std::string>{"pass", "leaf.key", "leaf.pem",
                                                                "chain.pem", testing::kLockFile}));
    EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
  }

  TempDir dir_;
};

bool ChattrWorks(const std::string& dir) {
  const std::string probe = dir + "/probe";
  WriteFileOrDie(probe, "");
  const bool works = RunProgram({"/usr/bin/chattr", "+i", probe}).exit_status == 0;
  RunProgram({"/usr/bin/chattr", "-i", probe});
  ::unlink(probe.c_str());
  return works;
}

// A target that cannot be replaced (immutable, or a directory in its place)
// fails the run and leaves every file of the set as it was, in and outside
// FIPS mode: the same bytes, the same inode, no temporary file.
TEST_F(CommitSetTest, ATargetThatCannotBeReplacedLeavesTheWholeSetAsItWas) {
  const bool chattr = ChattrWorks(dir_.File("out"));
  for (const bool fips : {false, true}) {
    const std::map<std::string, std::string> env = {{"ORVANE_ENABLE_FIPS", fips ? "1" : "0"}};
    for (const std::string& target : Set()) {
      SCOPED_TRACE((fips ? "FIPS, immutable " : "immutable ") + target);
      if (!chattr) {
        std::printf("[skip] chattr +i does not work here\n");
        break;
      }
      const auto before = Snapshot();
      ASSERT_EQ(RunProgram({"/usr/bin/chattr", "+i", target}).exit_status, 0);
      ToolRun run = Tool({"-config", dir_.File("c.yaml")}, env);
      RunProgram({"/usr/bin/chattr", "-i", target});
      EXPECT_EQ(run.exit_status, 255);
      auto log = ParseLog(run.err);
      ASSERT_FALSE(log.empty());
      EXPECT_TRUE(log.back().message.starts_with(kFatal + std::string("rename ")) &&
                  log.back().message.ends_with(" " + target + ": Operation not permitted"))
          << log.back().message;
      EXPECT_TRUE(Snapshot() == before) << "a file of the set changed";
      ExpectNoLeftovers();
    }
    SCOPED_TRACE(fips ? "FIPS, certificate path a directory" : "certificate path a directory");
    const auto key = FileIdOf(Out("leaf.key"));
    ASSERT_EQ(::rename(Out("leaf.pem").c_str(), dir_.File("saved.pem").c_str()), 0);
    ASSERT_EQ(::mkdir(Out("leaf.pem").c_str(), 0700), 0);
    ToolRun run = Tool({"-config", dir_.File("c.yaml")}, env);
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_NE(run.err.find(Out("leaf.pem") + ": Is a directory"), std::string::npos) << run.err;
    EXPECT_TRUE(FileIdOf(Out("leaf.key")) == key) << "the key changed";
    ASSERT_EQ(::rmdir(Out("leaf.pem").c_str()), 0);
    ASSERT_EQ(::rename(dir_.File("saved.pem").c_str(), Out("leaf.pem").c_str()), 0);
    ExpectNoLeftovers();
  }
}

// In a sticky directory shared with others, a certificate another user owns
// cannot be replaced by the runner: the run fails with the set as it was.
TEST_F(CommitSetTest, ACertificateAnotherUserOwnsInAStickyDirectoryLeavesTheSet) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "no unprivileged user can be switched to";
  }
  // The set belongs to nobody, who runs the tool; the certificate is root's.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.File("out").c_str(), 01777), 0);
  ASSERT_EQ(::chmod(Tmp().c_str(), 01777), 0);
  for (const char* input : {"enc.key", "ca.key", "ca.pem", "c.yaml"}) {
    ASSERT_EQ(::chown(dir_.File(input).c_str(), kNobody, kNobody), 0);
  }
  for (const std::string& f : Set()) {
    ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
  }
  ::unlink(Out(testing::kLockFile).c_str());
  ASSERT_EQ(::chown(Out("leaf.pem").c_str(), 0, 0), 0);
  const auto before = Snapshot();
  ToolRun run = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            ORVANE_TOOL, "-config", dir_.File("c.yaml")},
                           {.env = {{"TMPDIR", Tmp()}}});
  EXPECT_EQ(run.exit_status, 255) << run.err;
  EXPECT_NE(run.err.find(" " + Out("leaf.pem") + ": Operation not permitted"), std::string::npos)
      << run.err;
  EXPECT_TRUE(Snapshot() == before) << "a file of the set changed";
  ExpectNoLeftovers();
}

// After the encryption key changed, a run that then fails (the CA key does
// not open under the new passphrase) leaves the passphrase file holding the
// passphrase the live key is encrypted under.
TEST_F(CommitSetTest, AFailedRunAfterAPassphraseChangeLeavesThePassphraseFile) {
  const auto before = Snapshot();
  WriteFileOrDie(dir_.File("enc.key"), "header\nYW5vdGhlciBlbmNyeXB0aW9uIGtleSEhISEh\n", 0600);
  ToolRun run = Tool({"-config", dir_.File("c.yaml")});
  EXPECT_EQ(run.exit_status, 255) << run.err;
  EXPECT_TRUE(Snapshot() == before) << "a file of the set changed";
  ExpectNoLeftovers();
}

// In converge mode a current set whose passphrase file went stale gets that
// file alone rewritten.
TEST_F(CommitSetTest, ACurrentSetWithAStalePassphraseFileRewritesThatFileAlone) {
  WriteFileOrDie(dir_.File("c.yaml"), Leaf("renewbefore: 1h\n"));
  const std::string passphrase = ReadFileOrDie(Out("pass"));
  ASSERT_EQ(Tool({"-config", dir_.File("c.yaml")}).exit_status, 0);
  ASSERT_EQ(::unlink(Out("pass").c_str()), 0);
  WriteFileOrDie(Out("pass"), "stale\n", 0600);
  const auto before = Snapshot();
  ToolRun run = Tool({"-config", dir_.File("c.yaml")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(ReadFileOrDie(Out("pass")), passphrase);
  const auto after = Snapshot();
  for (size_t i = 1; i < after.size(); ++i) {
    EXPECT_TRUE(after[i] == before[i]) << Set()[i] << " changed";
  }
  ExpectNoLeftovers();
}

// A report that cannot reach standard output (closed, or a reader gone) is
// told after the commit, and the status says the files are committed.
TEST_F(CommitSetTest, AReportLostOnStandardOutputEndsWithStatusThree) {
  const std::string tool =
      std::string(ORVANE_TOOL) + " -config " + dir_.File("c.yaml") + " -report -";
  const struct {
    const char* name;
    std::string script;
    std::string reason;
  } kCases[] = {
      {"closed", tool + " >&-; echo status $?", "Bad file descriptor"},
      {"broken pipe", "exec 3>&1; (" + tool + "; echo status $? >&3) | true", "Broken pipe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot();
    ToolRun run = RunProgram({"/bin/bash", "-c", c.script}, {.env = {{"TMPDIR", Tmp()}}});
    EXPECT_EQ(run.out, "status 3\n") << run.err;
    auto log = ParseLog(run.err);
    ASSERT_FALSE(log.empty()) << run.err;
    EXPECT_EQ(log.back().severity, 'E');
    EXPECT_EQ(log.back().message, "Error writing report: write standard output: " + c.reason +
                                      " (the run's files are committed)");
    EXPECT_FALSE(FileIdOf(Out("leaf.key")) == before[1]) << "the run did not commit";
    EXPECT_TRUE(KeyMatchesCert(Out("leaf.key"), Out("leaf.pem")));
  }
  // A converge run that finds its set current says so instead.
  WriteFileOrDie(dir_.File("c.yaml"), Leaf("renewbefore: 1h\n"));
  ASSERT_EQ(Tool({"-config", dir_.File("c.yaml")}).exit_status, 0);
  ToolRun current =
      RunProgram({"/bin/bash", "-c", tool + " >&-; echo status $?"}, {.env = {{"TMPDIR", Tmp()}}});
  EXPECT_EQ(current.out, "status 3\n") << current.err;
  auto log = ParseLog(current.err);
  ASSERT_FALSE(log.empty()) << current.err;
  EXPECT_EQ(log.back().message,
            "Error writing report: write standard output: Bad file descriptor (nothing changed)");
}

// A check writes nothing, not even the lock file it would take.
TEST_F(CommitSetTest, ACheckCreatesNoLockFile) {
  ::unlink(Out(testing::kLockFile).c_str());
  const auto before = Snapshot();
  ToolRun run = Tool({"-check", "-config", dir_.File("c.yaml")});
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(ListDir(dir_.File("out")),
            (std::set<std::string>{"pass", "leaf.key", "leaf.pem", "chain.pem"}));
}

// The report tells the run's facts besides its files: the tool's version,
// the configuration, when it ran, and every warning it logged.
TEST_F(CommitSetTest, AReportCarriesTheRunsFacts) {
  ToolRun run = Tool({"-config", dir_.File("c.yaml"), "-report", dir_.File("r.json")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  ToolRun read = testing::RunPython(
      "import json, re, sys\n"
      "r = json.load(open(sys.argv[1]))\n"
      "t = r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ'\n"
      "print(r['changed'], r['config'] == sys.argv[2], bool(re.fullmatch(t, r['startedAt'])),\n"
      "      r['startedAt'] <= r['endedAt'], r['version'] != '', r['warnings'])\n",
      {dir_.File("r.json"), dir_.File("c.yaml")});
  EXPECT_EQ(read.out,
            "True True True True True ['config: line 6: keysize 512: a 512-bit RSA key is weak; "
            "use at least 2048 (keysize: 2048)']\n")
      << read.err;
}

// Runs `body` as nobody in a child that stays until killed; returns its pid
// once `body` returned, or -1. `body` reports through its return value.
pid_t AsNobody(const std::function<bool()>& body) {
  int ready[2];
  if (::pipe(ready) != 0) {
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const char ok = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && body() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 'n';
  const bool told = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!told && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void Stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Another user can neither hold the run lock (the lock file is the runner's,
// 0600; a lock on the directory is not the run's) nor plant a lock file of
// its own, which is refused naming it.
TEST_F(CommitSetTest, AnotherUserCannotHoldTheLock) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "no unprivileged user can be switched to";
  }
  const std::string out = dir_.File("out");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const pid_t holder = AsNobody([&] {
    const int dir_fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY);
    return dir_fd >= 0 && ::flock(dir_fd, LOCK_EX | LOCK_NB) == 0;
  });
  if (holder < 0) {
    GTEST_SKIP() << "cannot act as nobody here";
  }
  const auto start = std::chrono::steady_clock::now();
  ToolRun run = Tool({"-config", dir_.File("c.yaml")});
  Stop(holder);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Nor can nobody open the lock file to lock it.
  const pid_t opener = AsNobody([&] {
    return ::open((out + "/" + testing::kLockFile).c_str(), O_RDONLY) < 0 && errno == EACCES;
  });
  EXPECT_GT(opener, 0) << "nobody could open the lock file";
  if (opener > 0) {
    Stop(opener);
  }

  // In a directory others may write to, a lock file of theirs is refused.
  ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
  ASSERT_EQ(::unlink((out + "/" + testing::kLockFile).c_str()), 0);
  const pid_t planter = AsNobody([&] {
    return ::open((out + "/" + testing::kLockFile).c_str(), O_WRONLY | O_CREAT, 0644) >= 0;
  });
  ASSERT_GT(planter, 0);
  Stop(planter);
  const auto before = Snapshot();
  run = Tool({"-config", dir_.File("c.yaml")});
  EXPECT_EQ(run.exit_status, 255);
  auto log = ParseLog(run.err);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().message,
            kFatal + std::string("lock ") + out + "/" + testing::kLockFile +
                ": owned by uid 65534, not by the user running the tool (uid 0)");
  EXPECT_TRUE(Snapshot() == before);
}

}  // namespace
}  // namespace orvane
