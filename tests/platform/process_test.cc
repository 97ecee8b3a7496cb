#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

std::string Str(const Secret& s) { return std::string(s.view()); }

TEST(ProcessTest, OutcomeTexts) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* error;  // null: success
  } kCases[] = {
      {"exit 0", {"true"}, nullptr},
      {"exit 1", {"false"}, "exit status 1"},
      {"exit 3", {"sh", "-c", "exit 3"}, "exit status 3"},
      {"killed", {"sh", "-c", "kill -9 $$"}, "signal: killed"},
      {"terminated", {"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {"not on PATH",
       {"orvane-no-such-program"},
       "exec \"orvane-no-such-program\": No such file or directory"},
      {"not executable", {"/etc/passwd"}, "exec \"/etc/passwd\": Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = platform::Run({.argv = c.argv});
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(r->empty());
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

TEST(ProcessTest, EmptyFeedIsEndOfInput) {
  auto r = platform::Run({.argv = {"cat"}, .stdin_feed = Feed{"", {}}, .capture_stdout = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Str(*r), "");
}

TEST(ProcessTest, Fd3CarriesItsOwnPipe) {
  auto r = platform::Run({.argv = {"sh", "-c", "cat <&3; echo; cat"},
                          .stdin_feed = Feed{"from stdin", {}},
                          .fd3_feed = Feed{"from fd3", {}},
                          .capture_stdout = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Str(*r), "from fd3\nfrom stdin");
}

TEST(ProcessTest, StdinIsTheNullDeviceWithoutFeed) {
  auto r = platform::Run({.argv = {"readlink", "/proc/self/fd/0"}, .capture_stdout = true});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Str(*r), "/dev/null\n");
}

TEST(ProcessTest, UncapturedStdoutIsDiscarded) {
  ::testing::internal::CaptureStdout();
  auto r = platform::Run({.argv = {"echo", "hello"}});
  std::string ours = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Str(*r), "");
  EXPECT_EQ(ours, "");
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

}  // namespace
}  // namespace orvane::platform
