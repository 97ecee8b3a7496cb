// SPDX-License-Identifier: Apache-2.0
#include "platform/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane::platform {
namespace {

// Waits until `path` holds a whole line; returns it without the line feed.
std::string AwaitLine(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line) && !in.eof()) {
      return line;
    }
    ::usleep(10000);
  }
  return "";
}

// In the process that is about to end: a live temporary file in `dir` that no
// destructor will remove, and a child (with a grandchild) running through the
// runner on another thread; returns once both pids are written to `dir`.
// The child writes them only after reading its input, which the runner feeds
// once the child's group is registered: on a loaded machine the runner's
// thread may otherwise still be about to register it when the process ends.
void StartWork(const std::string& dir) {
  auto tmp = CreateTemp(dir + "/", "live");
  if (!tmp) {
    std::abort();
  }
  static TempFile* held = new TempFile(std::move(*tmp));
  (void)held;
  const std::string script = "read -r _; sleep 600 & echo $! $$ > '" + dir + "/pids.tmp' && mv '" +
                             dir + "/pids.tmp' '" + dir + "/pids'; exec sleep 600";
  std::thread([script] {
    (void)Run({.argv = {"sh", "-c", script}, .stdin_feed = Feed{.bytes = "go\n"}});
  }).detach();
  if (AwaitLine(dir + "/pids").empty()) {
    std::abort();
  }
}

// Every way the tool ends removes the live temporary files and kills the
// children's process groups, even where no destructor runs.
TEST(CleanupDeathTest, EveryExitRemovesTemporaryFilesAndKillsChildren) {
  const struct {
    const char* name;
    void (*end)();
    int status;
    const char* stderr_pattern;
  } kCases[] = {
      {"fatal log line", [] { log::Fatalf("fatal on purpose"); }, 255, "fatal on purpose"},
      {"exit", [] { std::exit(0); }, 0, ""},
      {"SIGTERM", [] { ::kill(::getpid(), SIGTERM); }, 255,
       "\nF[0-9]{4} [0-9:.]{15} [ 0-9]{7} cleanup.cc:[0-9]+\\] Interrupted by SIGTERM: "
       "temporary files removed, child processes killed\n$"},
      {"SIGINT", [] { ::kill(::getpid(), SIGINT); }, 255, "Interrupted by SIGINT"},
      {"SIGHUP", [] { ::kill(::getpid(), SIGHUP); }, 255, "Interrupted by SIGHUP"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    EXPECT_EXIT(
        {
          InstallTerminationHandlers();
          StartWork(dir.path());
          // Marks the end of what the work printed, for the line pattern.
          ::write(STDERR_FILENO, "\n", 1);
          c.end();
          for (;;) {
            ::pause();  // the signal ends the process
          }
        },
        ::testing::ExitedWithCode(c.status), c.stderr_pattern);
    std::ifstream pids(dir.File("pids"));
    pid_t grandchild = 0, child = 0;
    ASSERT_TRUE(pids >> grandchild >> child);
    EXPECT_TRUE(testing::ProcessGone(child)) << child;
    EXPECT_TRUE(testing::ProcessGone(grandchild)) << grandchild;
    EXPECT_EQ(testing::ListDir(dir.path()), std::set<std::string>{"pids"});
  }
}

// Under a TerminationDeferred the first signal is only noted: the work sees
// it, unwinds, and the process ends as the signal would have ended it once
// the deferral is gone. A second signal, or the grace time running out,
// ends it at once; after the deferral signals end the process at once again.
TEST(CleanupDeathTest, DeferredTerminationEndsOnceTheWorkUnwound) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    void (*work)();
    const char* stderr_pattern;
  } kCases[] = {
      {"unwound first",
       [] {
         const TerminationDeferred deferred(seconds(30));
         ::kill(::getpid(), SIGTERM);
         if (TerminationPending() != SIGTERM || SleepUnlessTerminating(seconds(20))) {
           std::_Exit(3);
         }
         ::write(STDERR_FILENO, "unwound\n", 8);
       },
       "unwound\nF[0-9]{4} .*\\] Interrupted by SIGTERM: temporary files removed"},
      {"second signal",
       [] {
         const TerminationDeferred deferred(seconds(30));
         ::kill(::getpid(), SIGHUP);
         ::kill(::getpid(), SIGINT);
         std::this_thread::sleep_for(seconds(20));
         std::_Exit(3);
       },
       "Interrupted by SIGINT: temporary files removed"},
      {"grace over",
       [] {
         const TerminationDeferred deferred(seconds(1));
         ::kill(::getpid(), SIGTERM);
         std::this_thread::sleep_for(seconds(20));  // the work does not unwind
         std::_Exit(3);
       },
       "Interrupted by SIGTERM: the run did not end within its grace time"},
      {"after the deferral",
       [] {
         { const TerminationDeferred deferred(seconds(30)); }
         ::kill(::getpid(), SIGTERM);
         std::this_thread::sleep_for(seconds(20));
         std::_Exit(3);
       },
       "Interrupted by SIGTERM"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          InstallTerminationHandlers();
          c.work();
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(255), c.stderr_pattern);
  }
}

TEST(CleanupTest, SignalsIgnoredOnEntryStayIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        InstallTerminationHandlers();
        ::kill(::getpid(), SIGHUP);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace orvane::platform
