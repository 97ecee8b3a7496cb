// SPDX-License-Identifier: Apache-2.0
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane::platform {
namespace {

std::string Str(const Secret& s) { return std::string(s.view()); }

const std::string kMiB(1 << 20, 'x');

// Single runs: what each gives back, or its whole error text.
TEST(ProcessTest, Outcomes) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    RunRequest run;
    const char* out;    // the captured output on success
    const char* error;  // null: success
  } kCases[] = {
      {"exit 0", {.argv = {"true"}}, "", nullptr},
      {"exit 1", {.argv = {"false"}}, nullptr, "exit status 1"},
      {"exit 3", {.argv = {"sh", "-c", "exit 3"}}, nullptr, "exit status 3"},
      {"killed", {.argv = {"sh", "-c", "kill -9 $$"}}, nullptr, "signal: killed"},
      {"terminated", {.argv = {"sh", "-c", "kill -TERM $$"}}, nullptr, "signal: terminated"},
      {"not on PATH",
       {.argv = {"orvane-no-such-program"}},
       nullptr,
       "exec \"orvane-no-such-program\": No such file or directory"},
      {"not executable",
       {.argv = {"/etc/passwd"}},
       nullptr,
       "exec \"/etc/passwd\": Permission denied"},
      {"no program", {.argv = {}}, nullptr, "exec: no program given"},
      {"empty feed is end of input",
       {.argv = {"cat"}, .stdin_feed = Feed{"", {}}, .capture_stdout = true},
       "",
       nullptr},
      {"descriptor 3 has its own pipe",
       {.argv = {"sh", "-c", "cat <&3; echo; cat"},
        .stdin_feed = Feed{"from stdin", {}},
        .fd3_feed = Feed{"from fd3", {}},
        .capture_stdout = true},
       "from fd3\nfrom stdin",
       nullptr},
      {"standard input is the null device without a feed",
       {.argv = {"readlink", "/proc/self/fd/0"}, .capture_stdout = true},
       "/dev/null\n",
       nullptr},
      {"uncaptured output is discarded", {.argv = {"echo", "hello"}}, "", nullptr},
      {"hangs past the deadline",
       {.argv = {"sleep", "600"}, .deadline = milliseconds(300)},
       nullptr,
       "sleep 600: killed after 300ms deadline"},
      {"hangs without output past the deadline while output is captured",
       {.argv = {"sh", "-c", "exec sleep 600"},
        .capture_stdout = true,
        .deadline = milliseconds(1000)},
       nullptr,
       "sh -c: killed after 1s deadline"},
      {"hangs with its input unread past the deadline",
       {.argv = {"sleep", "600"},
        .stdin_feed = Feed{std::string_view(kMiB), {}},
        .deadline = milliseconds(300)},
       nullptr,
       "sleep 600: killed after 300ms deadline"},
      {"prints 1 GB",
       {.argv = {"head", "-c", "1G", "/dev/zero"}, .capture_stdout = true, .output_cap = 1 << 20},
       nullptr,
       "head -c: printed more than 1 MiB"},
      {"prints one byte more than the cap",
       {.argv = {"printf", "12345"}, .capture_stdout = true, .output_cap = 4},
       nullptr,
       "printf 12345: printed more than 4 bytes"},
      {"prints exactly the cap",
       {.argv = {"printf", "1234"}, .capture_stdout = true, .output_cap = 4},
       "1234",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto r = platform::Run(c.run);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(Str(*r), c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(ProcessTest, FeedsLargeInputWhileCapturingWithoutDeadlock) {
  // Far more than a pipe buffer in both directions: feeding and reading must
  // interleave, and the child sees end of input only if no copy of the write
  // end stayed open anywhere.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 131 + (i >> 9));
  }
  auto r = platform::Run({.argv = {"cat"}, .stdin_feed = Feed{data, {}}, .capture_stdout = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->view() == data);
}

// Every child leads a process group, and nothing of that group survives the
// run: not when the deadline or the output cap ends it, and not when the
// child exits leaving a background process behind (which also holds the
// output pipe open: the run must not wait for it).
TEST(ProcessTest, NothingOfTheChildsGroupOutlivesTheRun) {
  testing::TempDir dir;
  const std::string pid_file = dir.File("grandchild.pid");
  const std::string start = "sleep 600 & echo $! > '" + pid_file + "'; ";
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    RunRequest run;
    const char* error;  // null: success with output "done\n"
  } kCases[] = {
      {"deadline",
       {.argv = {"sh", "-c", start + "wait"}, .deadline = milliseconds(500)},
       "sh -c: killed after 500ms deadline"},
      {"output cap",
       {.argv = {"sh", "-c", start + "exec head -c 1G /dev/zero"},
        .capture_stdout = true,
        .output_cap = 1 << 20},
       "sh -c: printed more than 1 MiB"},
      {"leader exits first",
       {.argv = {"sh", "-c", start + "echo done"}, .capture_stdout = true},
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    auto r = platform::Run(c.run);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(Str(*r), "done\n");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    }
    const std::string text = testing::ReadFileOrDie(pid_file);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(testing::ProcessGone(static_cast<pid_t>(std::stol(text)))) << "grandchild " << text;
  }
}

// A started run goes on while the caller works: its output, fed input and exit
// status come back at the wait, its deadline counts from the start, and a
// second wait fails. Dropped unwaited, its whole group is killed.
TEST(ProcessTest, StartedRunIsAnsweredAtTheWait) {
  testing::TempDir dir;
  const std::string ran = dir.File("ran");
  auto exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
  using std::chrono::milliseconds;
  const std::string input = "fed\n";
  auto started = platform::Start({.argv = {"sh", "-c", "cat; touch '" + ran + "'; exit 3"},
                                  .stdin_feed = Feed{input, {}},
                                  .capture_stdout = true});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  auto waited = platform::Start(
      {.argv = {"sh", "-c", "echo out; touch '" + ran + "2'"}, .capture_stdout = true});
  ASSERT_TRUE(waited.has_value()) << waited.error().Text();
  // The second child runs to its end before anyone waits for it.
  for (int i = 0; i < 500 && !exists(ran + "2"); ++i) {
    ::usleep(10'000);
  }
  EXPECT_TRUE(exists(ran + "2"));
  auto out = waited->Wait();
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(Str(*out), "out\n");
  EXPECT_EQ(waited->Wait().error().Text(), "wait: the run was already waited for");
  // The first one waited for its input until the wait fed it.
  EXPECT_FALSE(exists(ran));
  auto failed = started->Wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  EXPECT_TRUE(exists(ran));

  auto late = platform::Start({.argv = {"sleep", "600"}, .deadline = milliseconds(300)});
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  ::usleep(600'000);
  const auto before_wait = std::chrono::steady_clock::now();
  auto killed = late->Wait();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().Text(), "sleep 600: killed after 300ms deadline");
  // Past its deadline already: no second 300 ms from the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before_wait, milliseconds(250));

  const std::string pid_file = dir.File("grandchild.pid");
  {
    auto dropped =
        platform::Start({.argv = {"sh", "-c", "sleep 600 & echo $! > '" + pid_file + "'; wait"}});
    ASSERT_TRUE(dropped.has_value()) << dropped.error().Text();
    for (int i = 0; i < 500 && !(exists(pid_file) && !testing::ReadFileOrDie(pid_file).empty());
         ++i) {
      ::usleep(10'000);
    }
  }
  const std::string text = testing::ReadFileOrDie(pid_file);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(testing::ProcessGone(static_cast<pid_t>(std::stol(text)))) << "grandchild " << text;

  auto missing = platform::Start({.argv = {"orvane-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exec \"orvane-no-such-program\": No such file or directory");
}

TEST(ProcessTest, StderrPassesThroughUnlessQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "inherited");
    ::testing::internal::CaptureStderr();
    auto r = platform::Run({.argv = {"sh", "-c", "echo diag >&2"}, .quiet_stderr = quiet});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(err, quiet ? "" : "diag\n");
  }
}

TEST(ProcessTest, ChildLeadsItsOwnSessionWithoutTerminal) {
  auto r = platform::Run({.argv = {"cat", "/proc/self/stat"}, .capture_stdout = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // "pid (comm) state ppid pgrp session tty_nr ..."; comm is "cat".
  std::string stat = Str(*r);
  size_t close = stat.rfind(')');
  ASSERT_NE(close, std::string::npos);
  std::istringstream head(stat.substr(0, close));
  long pid = 0;
  head >> pid;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  rest >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(ppid, ::getpid());
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(tty, 0);
}

TEST(ProcessTest, ChildThatStopsReadingNeverRaisesSigpipe) {
  // The children exit without reading; writing the rest gets EPIPE. Neither
  // the test process dies nor is a SIGPIPE left pending or unblocked.
  std::string data(1 << 20, 'x');
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto ok =
        platform::Run({.argv = {"true"}, .stdin_feed = Feed{data, {}}, .fd3_feed = Feed{data, {}}});
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    auto fail = platform::Run({.argv = {"sh", "-c", "exit 4"}, .stdin_feed = Feed{data, {}}});
    ASSERT_FALSE(fail.has_value());
    EXPECT_EQ(fail.error().Text(), "exit status 4");
  }
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

TEST(ProcessTest, ChildStartsWithDefaultSigpipeAndNothingBlocked) {
  // The runner blocks SIGPIPE in this thread while it works, and the embedding
  // program may ignore it; the child must inherit neither.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto r = platform::Run(
      {.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, .capture_stdout = true});
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::istringstream lines(Str(*r));
  std::string label;
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  lines >> label >> std::hex >> blocked >> label >> ignored;
  EXPECT_EQ(blocked, 0u) << Str(*r);
  // SIGPIPE is signal 13, bit 12 of the mask.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << Str(*r);
}

TEST(ProcessTest, EnvironmentAndWorkingDirectoryAreInherited) {
  ::setenv("ORVANE_PROCESS_TEST", "inherited", 1);
  auto r = platform::Run({.argv = {"sh", "-c", "printf '%s %s' \"$ORVANE_PROCESS_TEST\" \"$PWD\""},
                          .capture_stdout = true});
  ::unsetenv("ORVANE_PROCESS_TEST");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Str(*r), std::string("inherited ") + cwd);
}

// Entries of `env` are set on top of ours, replacing one of the same name
// (and not one whose name only begins alike); the rest stays inherited.
TEST(ProcessTest, ExtraEnvironmentReplacesByName) {
  ::setenv("ORVANE_PROCESS_TEST", "inherited", 1);
  ::setenv("ORVANE_PROCESS_TEST_LONGER", "kept", 1);
  auto r = platform::Run(
      {.argv = {"sh", "-c",
                "printf '%s|%s|%s' \"$ORVANE_PROCESS_TEST\" \"$ORVANE_PROCESS_TEST_LONGER\" "
                "\"$ORVANE_PROCESS_NEW\""},
       .capture_stdout = true,
       .env = {"ORVANE_PROCESS_TEST=replaced", "ORVANE_PROCESS_NEW=a\nb"}});
  ::unsetenv("ORVANE_PROCESS_TEST");
  ::unsetenv("ORVANE_PROCESS_TEST_LONGER");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Str(*r), "replaced|kept|a\nb");
}

// Without a capture, standard output goes to our standard error when asked
// (a hook's output stays off a report on standard output), else nowhere.
TEST(ProcessTest, StdoutToStderr) {
  for (bool to_stderr : {false, true}) {
    SCOPED_TRACE(to_stderr ? "to stderr" : "discarded");
    ::testing::internal::CaptureStderr();
    auto r = platform::Run({.argv = {"echo", "said"}, .stdout_to_stderr = to_stderr});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(err, to_stderr ? "said\n" : "");
  }
}

}  // namespace
}  // namespace orvane::platform
