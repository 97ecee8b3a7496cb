// SPDX-License-Identifier: Apache-2.0
// Black-box runs of the tool ended by a signal while an openssl child hangs
// (FIPS mode, a stand-in openssl that sleeps when asked for a certificate):
// no temporary file is left, no child survives, the run ends with one fatal
// line; and what a SIGKILLed run leaves behind is never taken for a target.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "engine/opensslutil/fake_openssl.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FakeOpenssl;
using testing::ListDir;
using testing::ParseLog;
using testing::ProcessGone;
using testing::ReadFileOrDie;
using testing::RunTool;
using testing::TempDir;
using testing::WriteFileOrDie;

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(Out().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(Tmp().c_str(), 0700), 0);
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile);
    WriteFileOrDie(dir_.File("c.yaml"), "enckeyfile: " + dir_.File("enc.key") + "\nkey: " +
                                            Out("leaf.key") + "\ncert: " + Out("leaf.pem") +
                                            "\nkeysize: 1024\nexpiry: 720\n"
                                            "subject: {CN: node1}\nsan: [node1]\n");
  }

  std::string Out() const { return dir_.File("out"); }
  std::string Tmp() const { return dir_.File("tmp"); }
  std::string Out(const std::string& name) const { return Out() + "/" + name; }
  // Where the stand-in reports "<its grandchild's pid> <its own pid>" once it hangs.
  std::string Pids() const { return dir_.File("pids"); }
  // While this file exists, the stand-in hangs on "openssl req".
  std::string Hang() const { return dir_.File("hang"); }
  std::string Report() const { return dir_.File("report.json"); }

  // The stand-in: the real openssl, except that "req" hangs in a shell that
  // waits for a background sleep (a grandchild of the tool).
  std::string StandIn() const {
    return "if [ \"$1\" = req ] && [ -e '" + Hang() + "' ]; then\n  sleep 600 &\n  echo $! $$ > '" +
           Pids() + ".tmp' && mv '" + Pids() + ".tmp' '" + Pids() +
           "'\n  wait\n  exit 1\nfi\nexec /usr/bin/openssl \"$@\"\n";
  }

  // Starts the tool in FIPS mode on c.yaml with its standard error in a file
  // and its report in Report().
  pid_t Start() const {
    pid_t pid = ::fork();
    if (pid == 0) {
      int err = ::open(dir_.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::setenv("ORVANE_ENABLE_FIPS", "1", 1);
      ::setenv("TMPDIR", Tmp().c_str(), 1);
      ::execl(ORVANE_TOOL, ORVANE_TOOL, "-config", dir_.File("c.yaml").c_str(), "-report",
              Report().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // Waits until the stand-in hangs; returns its pid and its grandchild's.
  std::pair<pid_t, pid_t> AwaitHang() const {
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(Pids());
      pid_t grandchild = 0, child = 0;
      if (in >> grandchild >> child) {
        return {child, grandchild};
      }
      ::usleep(10000);
    }
    ADD_FAILURE() << "the stand-in never hung";
    return {0, 0};
  }

  TempDir dir_;
};

TEST_F(SignalsTest, TerminationSignalsLeaveNoTemporaryFileAndNoChild) {
  FakeOpenssl openssl(StandIn());
  const struct {
    int sig;
    const char* name;
    const char* line;
  } kCases[] = {
      {SIGTERM, "SIGTERM",
       "Interrupted by SIGTERM: temporary files removed, child processes killed"},
      {SIGINT, "SIGINT", "Interrupted by SIGINT: temporary files removed, child processes killed"},
      {SIGHUP, "SIGHUP", "Interrupted by SIGHUP: temporary files removed, child processes killed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    WriteFileOrDie(Hang(), "");
    ::unlink(Pids().c_str());
    ::unlink(Out("leaf.key").c_str());
    // The previous run's report, which must not survive this one.
    WriteFileOrDie(Report(), "{\"changed\": true}\n");
    const pid_t tool = Start();
    auto [child, grandchild] = AwaitHang();
    ASSERT_GT(child, 0);
    // The openssl configuration and the key it signs for are live temporary
    // files at this point.
    ASSERT_EQ(ListDir(Tmp()).size(), 2u);
    ASSERT_EQ(::kill(tool, c.sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    auto lines = ParseLog(ReadFileOrDie(dir_.File("stderr")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().severity, 'F');
    EXPECT_EQ(lines.back().message, c.line);
    EXPECT_TRUE(ProcessGone(child)) << "openssl stand-in " << child;
    EXPECT_TRUE(ProcessGone(grandchild)) << "its child " << grandchild;
    EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
    // The new key waited for its certificate in a temporary file: nothing is
    // there but the lock's own file.
    EXPECT_EQ(ListDir(Out()), std::set<std::string>{testing::kLockFile});
    // The report says the run was ended, and that nothing changed.
    const std::string report = ReadFileOrDie(Report());
    EXPECT_TRUE(report.starts_with("{\"changed\": false, ")) << report;
    EXPECT_NE(report.find("\"error\": \"Interrupted by " + std::string(c.name) +
                          " before anything was committed\"}"),
              std::string::npos)
        << report;
    EXPECT_EQ(ListDir(dir_.path()).count("report.json"), 1u);
  }
}

// A SIGKILLed run cannot clean up, but its openssl child dies with it; the
// next run removes the temporary files it left (beside the targets and in
// TMPDIR: ours are named after the run that made them), never reads them,
// and leaves every other file alone.
TEST_F(SignalsTest, AKilledRunLeavesNoChildAndTheNextRemovesItsLeftovers) {
  FakeOpenssl openssl(StandIn());
  WriteFileOrDie(Hang(), "");
  const pid_t tool = Start();
  auto [child, grandchild] = AwaitHang();
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(tool, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(tool, &status, 0), tool);
  const bool gone = ProcessGone(child);
  EXPECT_TRUE(gone) << "openssl stand-in " << child;
  if (!gone) {
    ::kill(child, SIGKILL);
  }
  ::kill(grandchild, SIGKILL);
  const std::set<std::string> left_in_tmp = ListDir(Tmp());
  ASSERT_EQ(left_in_tmp.size(), 2u);  // the openssl configuration and the key
  // Files that merely look like ours stay.
  const std::vector<std::string> stale = {"leaf.key1234567", "leaf.pem89", "key42"};
  for (const auto& name : stale) {
    WriteFileOrDie(Out(name), "stale " + name + "\n", 0600);
  }
  // Files a run killed while writing leaves: its pid is gone.
  const pid_t dead = ::fork();
  if (dead == 0) {
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string tag = "." + std::to_string(dead) + "-7-42";
  for (const auto& path : {Out(".orvane-pki.leaf.key" + tag), Out(".orvane-pki.leaf.pem" + tag)}) {
    WriteFileOrDie(path, "left by a killed run\n", 0600);
  }
  ::unlink(Hang().c_str());
  ::unlink(Out("leaf.key").c_str());
  testing::ToolRun run = RunTool({"-config", dir_.File("c.yaml")},
                                 {.env = {{"ORVANE_ENABLE_FIPS", "1"}, {"TMPDIR", Tmp()}}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  for (const auto& name : stale) {
    EXPECT_EQ(ReadFileOrDie(Out(name)), "stale " + name + "\n");
  }
  std::set<std::string> want(stale.begin(), stale.end());
  want.insert({"leaf.key", "leaf.pem", testing::kLockFile});
  EXPECT_EQ(ListDir(Out()), want);
  EXPECT_EQ(ListDir(Tmp()), std::set<std::string>{});
  EXPECT_TRUE(ReadFileOrDie(Out("leaf.pem")).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(
      ReadFileOrDie(Out("leaf.key")).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace orvane
