// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "log/internal.h"
#include "log/options.h"
#include "platform/error.h"
#include "platform/flags.h"
#include "platform/secret.h"
#include "support/log_capture.h"

namespace orvane::log {
namespace {

// Drives the logger through its public calls and a few internal ones, then compares the captured
// text with the exact expected bytes. Tests built on the fixture pin the clock and process id, so
// a whole header can be written out as a literal; what still varies is the line number, which each
// test takes from __LINE__. Settings such as verbosity, the vmodule list and the trace location
// outlive a single test, so the fixture puts them back after each one. The fatal case runs in a
// child process, without the fixture, because it ends the process.
constexpr platform::Sentinel ErrBoom{"boom"};

// Secrets have no printed form: logging one does not compile.
static_assert(!std::is_constructible_v<internal::Arg, const platform::Secret&>);
// The counterpart of the check above: an Error can be an operand, so the refusal there comes from
// the Secret type and not from Arg refusing class types in general.
static_assert(std::is_constructible_v<internal::Arg, const platform::Error&>);

// The fields are month, day, hour, minute, second and microsecond, each with a different value, so
// two swapped fields would show in the header as something other than 0102 03:04:05.000006.
internal::Stamp fixedClock() { return {1, 2, 3, 4, 5, 6}; }
internal::Stamp yearEndClock() { return {12, 31, 23, 59, 59, 999999}; }

// Collects the logger's output with a fixed clock and process id, as if the
// command line had been parsed.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetClockForTest(fixedClock);
    internal::SetPidForTest(42);
  }
  // A null clock and a process id of -1 end the overrides. Empty texts are valid settings that
  // clear the trace location and the vmodule list; without these resets a later test would inherit
  // filters or stack traces.
  void TearDown() override {
    internal::SetClockForTest(nullptr);
    internal::SetPidForTest(-1);
    ASSERT_TRUE(internal::SetTraceLocation("").has_value());
    ASSERT_TRUE(SetVModule("").has_value());
    SetVGlobal(0);
    internal::configured.store(false);
  }
  // The output so far, then forgets it.
  std::string Take() { return log_.Take(); }
  // The message part of the one line written so far.
  std::string TakeMessage() {
    // Cuts after the first "] ", which closes the header, so a later "] " in the message stays in
    // the result. Output without a header comes back inside a marker text, which makes the failed
    // comparison show what was really written.
    std::string out = Take();
    size_t end = out.find("] ");
    return end == std::string::npos ? "<no header in " + out + ">" : out.substr(end + 2);
  }

  testing::LogCapture log_;
};

// Builds the tail of the header for a call in this file: At(62) gives "log_test.cc:62] ".
std::string At(int line) { return "log_test.cc:" + std::to_string(line) + "] "; }

TEST_F(LogTest, HeaderLayout) {
  // The logging call must stay on the line right after this one, since the header reports the line
  // of the call. The same holds wherever a test computes a line from __LINE__.
  int line = __LINE__ + 1;
  Infof("hello %v", "world");
  std::string out = Take();
  EXPECT_EQ(out, "I0102 03:04:05.000006      42 " + At(line) + "hello world\n");
  // The file name starts at a fixed column: 5 characters of severity and date, a space, 15 of
  // time, a space, 7 of process id and a space make 30.
  EXPECT_EQ(out.find("log_test.cc"), 30u);

  internal::SetClockForTest(yearEndClock);
  line = __LINE__ + 1;
  Errorf("x");
  EXPECT_EQ(Take(), "E1231 23:59:59.999999      42 " + At(line) + "x\n");
}

// The process id fills exactly seven columns, padded with spaces on the left. A longer one loses
// its leading digits, so 123456789 shows as 3456789 and 10000000 as seven zeros, and the file name
// keeps its column.
TEST_F(LogTest, ProcessIdColumn) {
  const struct {
    const char* name;
    int pid;
    const char* column;
  } kCases[] = {
      {"short", 42, "     42"},
      {"seven digits", 1234567, "1234567"},
      {"longer keeps last seven", 123456789, "3456789"},
      {"longer with zeros", 10000000, "0000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    internal::SetPidForTest(c.pid);
    Info("x");
    std::string out = Take();
    // Stops the test on short output, because substr throws when its start lies past the end.
    ASSERT_GE(out.size(), 30u);
    // Column 21 is the space after the time; the nine characters are that space, the seven of the
    // id and the space behind it.
    EXPECT_EQ(out.substr(21, 9), std::string(" ") + c.column + " ");
  }
}

// A space goes between two neighbouring operands only when neither is text. In "n=", 1, 2, "x", 3
// only the pair 1 and 2 qualifies, which gives "n=1 2x3". Strings and single characters count as
// text, while errors, numbers and bools do not.
TEST_F(LogTest, PrintJoining) {
  const platform::Error err(ErrBoom);
  const std::string text = "t";
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } kCases[] = {
      {"no operands", [] { Info(); }, "\n"},
      {"longer than any kept buffer", [] { Info(std::string(300, 'z')); },
       std::string(300, 'z') + "\n"},
      {"texts join without space", [] { Info("a", "b"); }, "ab\n"},
      {"numbers get a space", [] { Info(1, 2); }, "1 2\n"},
      {"text next to numbers", [] { Info("n=", 1, 2, "x", 3); }, "n=1 2x3\n"},
      {"error is not text", [&] { Info(err, 3); }, "boom 3\n"},
      {"error next to text", [&] { Error("failed: ", err); }, "failed: boom\n"},
      {"two errors", [&] { Error(err, ErrBoom); }, "boom boom\n"},
      {"std::string is text", [&] { Info(text, 1, text); }, "t1t\n"},
      {"bool and unsigned", [] { Info(true, -5, 7u, 2.5); }, "true -5 7 2.5\n"},
      {"char is text", [] { Info('x', 1, 'y'); }, "x1y\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(TakeMessage(), c.message);
  }
}

// Mismatched formats still produce a line. A verb without an operand becomes "[missing %d]", and
// operands left over are listed as "[extra: a, 3]". An unknown verb is copied and uses up no
// operand, so "%q %v" with 1 gives "%q 1".
TEST_F(LogTest, Formatting) {
  const platform::Error err = platform::Error::New("open /x: No such file or directory");
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } kCases[] = {
      {"error as %v", [&] { Infof("Error generating certificate/key: %v", err); },
       "Error generating certificate/key: open /x: No such file or directory\n"},
      {"%s and %d", [] { Infof("%s has %d bits", "key", 2048); }, "key has 2048 bits\n"},
      {"percent sign", [] { Infof("100%% done"); }, "100% done\n"},
      {"missing operand", [] { Infof("%v and %d", 1); }, "1 and [missing %d]\n"},
      {"extra operands", [] { Infof("x=%v", 1, "a", 3); }, "x=1 [extra: a, 3]\n"},
      {"unknown verb kept", [] { Infof("%q %v", 1); }, "%q 1\n"},
      {"trailing percent kept", [] { Infof("50%"); }, "50%\n"},
      {"no verbs", [] { Errorf("Generated openssl.cnf:"); }, "Generated openssl.cnf:\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.call();
    EXPECT_EQ(TakeMessage(), c.message);
  }
}

// The logger ends a message with a line feed only if it lacks one. A line feed inside the message
// is kept and does not start a second header.
TEST_F(LogTest, LineFeeds) {
  Info("ends with a line feed\n");
  EXPECT_EQ(TakeMessage(), "ends with a line feed\n");
  Infof("first\nsecond %v", 2);
  std::string out = Take();
  EXPECT_EQ(out.substr(out.find("] ") + 2), "first\nsecond 2\n");
  EXPECT_EQ(out.find("] "), out.rfind("] "));  // one header only
}

TEST_F(LogTest, UnknownCallSite) {
  internal::printDepth(internal::kInfo, std::source_location(), std::array<internal::Arg, 1>{"m"});
  EXPECT_EQ(Take(), "I0102 03:04:05.000006      42 ???:1] m\n");
}

// A severity outside the four never indexes past the header's letters.
TEST_F(LogTest, SeverityAboveFatalIsInfo) {
  internal::printDepth(static_cast<internal::Severity>(7), std::source_location::current(), {});
  EXPECT_EQ(Take().substr(0, 1), "I");
}

TEST_F(LogTest, BeforeCommandLineParsed) {
  // The prefix goes in front of the whole header, which itself stays unchanged.
  platform::CommandLine().SetParsedForTest(false);
  int line = __LINE__ + 1;
  Info("early");
  EXPECT_EQ(Take(), "ERROR: logging before command-line parsing: I0102 03:04:05.000006      42 " +
                        At(line) + "early\n");
}

// A library program gives the settings as a value and never parses the
// command line: its lines carry no early-logging prefix, and V, vmodule and
// the trace location follow the value.
TEST_F(LogTest, ConfigureWithoutCommandLine) {
  platform::CommandLine().SetParsedForTest(false);
  // The location that counts is that of the Info call inside the lambda on the next line, not that
  // of the place where the lambda is later called.
  const int traced = __LINE__ + 1;
  auto log_traced = [] { Info("traced"); };
  ASSERT_TRUE(Configure({.verbosity = 1,
                         .vmodule = "other=3",
                         .backtrace_at = "log_test.cc:" + std::to_string(traced)})
                  .has_value());
  int line = __LINE__ + 1;
  V(1).Infof("shown %v", 1);
  EXPECT_EQ(Take(), "I0102 03:04:05.000006      42 " + At(line) + "shown 1\n");
  // Verbosity is 1, so this writes nothing. The Take below would otherwise not begin with the
  // traced line.
  V(2).Infof("hidden");
  log_traced();
  std::string out = Take();
  std::string first = "I0102 03:04:05.000006      42 " + At(traced) + "traced\n";
  ASSERT_EQ(out.substr(0, first.size()), first);
  // The text of a stack trace depends on the build, so only its presence is checked: more than 20
  // characters after the log line.
  EXPECT_GT(out.size(), first.size() + 20) << "no stack trace after the line";

  // Verbosity is not given here, so the levels that pass come from the log_test entry, which
  // matches this file's name without its extension: 2 is on and 3 is off.
  ASSERT_TRUE(Configure({.vmodule = "log_test=2"}).has_value());
  EXPECT_TRUE(V(2));
  EXPECT_FALSE(V(3));
  EXPECT_EQ(internal::TraceLocationString(), "") << "a new value replaces every setting";
}

// A bad value changes nothing, whichever of the two texts is bad.
TEST_F(LogTest, ConfigureRefusesBadValuesWhole) {
  // Starts from three known settings. Each bad case below also carries a valid verbosity of 5, and
  // the trace cases a valid vmodule list, so a setting stored before the others were checked would
  // show up.
  ASSERT_TRUE(Configure({.verbosity = 2, .vmodule = "a=1", .backtrace_at = "b.cc:3"}).has_value());
  const struct {
    const char* name;
    Options options;
    const platform::Sentinel& want;
  } kCases[] = {
      {"vmodule syntax",
       {.verbosity = 5, .vmodule = "x", .backtrace_at = "c.cc:1"},
       ErrVModuleSyntax},
      {"vmodule negative", {.verbosity = 5, .vmodule = "x=-1"}, ErrVModuleNegative},
      {"trace syntax",
       {.verbosity = 5, .vmodule = "c=4", .backtrace_at = "nofile"},
       ErrTraceSyntax},
      {"trace level", {.verbosity = 5, .vmodule = "c=4", .backtrace_at = "c.cc:0"}, ErrTraceLevel},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Configure(c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(platform::Is(r.error(), c.want)) << r.error().Text();
    EXPECT_EQ(internal::verbosity.load(), 2);
    EXPECT_EQ(internal::ModuleTableString(internal::Logging().vmodule), "a=1");
    EXPECT_EQ(internal::TraceLocationString(), "b.cc:3");
  }
}

TEST_F(LogTest, VerboseInfof) {
  V(1).Infof("hidden %v", 1);
  EXPECT_EQ(Take(), "");
  SetVGlobal(1);
  int line = __LINE__ + 1;
  V(1).Infof("shown %v", 1);
  EXPECT_EQ(Take(), "I0102 03:04:05.000006      42 " + At(line) + "shown 1\n");
}

TEST_F(LogTest, BacktraceAtTheChosenLine) {
  // Points three lines down, at the Info call in the loop. The loop runs twice to show that the
  // trace comes on every hit and not just on the first.
  int line = __LINE__ + 3;
  ASSERT_TRUE(internal::SetTraceLocation("log_test.cc:" + std::to_string(line)).has_value());
  for (int i = 0; i < 2; ++i) {
    Info("traced");  // the chosen line
    std::string out = Take();
    std::string first = "I0102 03:04:05.000006      42 " + At(line) + "traced\n";
    ASSERT_EQ(out.substr(0, first.size()), first);
    EXPECT_GT(out.size(), first.size() + 20) << "no stack trace after the line";
  }
  Info("not traced");
  EXPECT_EQ(TakeMessage(), "not traced\n");
}

TEST_F(LogTest, StacksDescribeTheCaller) {
  std::string trace = internal::stacks();
  // Frame names differ between builds, so the test asks only for more than two lines and fewer
  // than 10000 bytes.
  EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 2);
  EXPECT_LT(trace.size(), 10000u);
}

TEST_F(LogTest, SlowFlushIsReported) {
  // Holding the logger's mutex keeps the flush from finishing within its 50 ms. The mutex is not
  // recursive, so until the unlock this thread must not call anything that locks it.
  std::unique_lock<std::mutex> held(internal::Logging().mu);
  internal::timeoutFlush(std::chrono::milliseconds(50));
  EXPECT_EQ(log_.Text(), "orvane::log: flushing took longer than allowed (50ms)\n");
  held.unlock();
  Flush();  // the background flush can now finish
}

TEST(LogDeathTest, FatalEndsWith255) {
  // Set so that the line carries no early-logging prefix, which the pattern's leading ^F would
  // reject. The clock is not fixed here, hence the digit classes for date and time.
  platform::CommandLine().SetParsedForTest(true);
  EXPECT_EXIT(
      {
        internal::SetPidForTest(42);
        Fatalf("Error generating certificate/key: %v", platform::Error(ErrBoom));
      },
      ::testing::ExitedWithCode(255),
      "^F[0-9]{4} [0-9:.]{15}      42 log_test.cc:[0-9]+\\] "
      "Error generating certificate/key: boom\n$");
}

}  // namespace
}  // namespace orvane::log
