// SPDX-License-Identifier: Apache-2.0
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {
namespace {

// Captures what a FlagSet writes to its diagnostic stream.
class Capture {
 public:
  // The stream keeps the addresses of data_ and size_ and updates both on a flush or close, so the
  // object must stay in place while the stream is open.
  Capture() : file_(open_memstream(&data_, &size_)) {}
  // Closing can still touch the buffer and the two members, so the free comes last. open_memstream
  // leaves freeing the buffer to its caller.
  ~Capture() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // Only a flush brings data_ and size_ up to date. The stream stays open, so a test may call this
  // again later.
  std::string Text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // These two stand before file_ because members are initialized in declaration order. Their
  // defaults must be in place before open_memstream receives their addresses; set afterwards, they
  // would overwrite what it stored.
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// A set like the tool's: a text option and a numeric one with its own setter.
struct Tool {
  Tool() : set_("tool") {
    config_ = set_.RegisterString("config", "", "Configuration filepath");
    // The setter's error becomes the tail of the message Parse returns, as in: invalid value "abc"
    // for option -n: not a number.
    set_.Register(
        "n", "a number",
        [this](std::string_view v) -> Result<void> {
          // The check comes before the assignment, so a refused value such as "x" leaves n_ at 7.
          if (v.empty() || v.find_first_not_of("-0123456789") != std::string_view::npos) {
            return Fail(Error::New("not a number"));
          }
          // A string_view need not end in a null byte, which atoi relies on, hence the temporary
          // string.
          n_ = std::atoi(std::string(v).c_str());
          return {};
        },
        [this] { return std::to_string(n_); });
  }
  // The lambdas registered above hold this. A copied set would go on writing to the n_ of the
  // object it was copied from.
  Tool(const Tool&) = delete;

  FlagSet set_;
  const std::string* config_;
  // This default is set before the constructor body runs, so the getter registered there yields 7,
  // the default shown in the usage text.
  int n_ = 7;
};

// GoogleTest builds a new fixture for each TEST_F, so set_, config_ and n_ start afresh in each
// test, but not between the rows of a table inside one.
class FlagsTest : public ::testing::Test, protected Tool {};

TEST_F(FlagsTest, Syntax) {
  // config and n are the option values expected after Parse, with "" and 7 meaning untouched. rest
  // is what Args() must return: the arguments from the first non-option on, or those after a lone
  // "--", which is itself dropped.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    int n;
    std::vector<std::string> rest;
  } kCases[] = {
      {"nothing", {}, "", 7, {}},
      {"one dash, next argument", {"-config", "a.yaml"}, "a.yaml", 7, {}},
      {"two dashes, equals", {"--config=a.yaml"}, "a.yaml", 7, {}},
      {"one dash, equals", {"-n=3", "--config", "b"}, "b", 3, {}},
      {"empty value after equals", {"-config="}, "", 7, {}},
      {"equals inside the value", {"-config=a=b"}, "a=b", 7, {}},
      {"next argument taken even with a dash", {"-n", "-1"}, "", -1, {}},
      {"stops at first non-option", {"-n", "2", "x", "-config", "c"}, "", 2, {"x", "-config", "c"}},
      {"non-option first", {"x", "-config", "c"}, "", 7, {"x", "-config", "c"}},
      {"lone dash is a non-option", {"-", "-n", "1"}, "", 7, {"-", "-n", "1"}},
      {"stops after lone double dash", {"-n", "4", "--", "-config", "d"}, "", 4, {"-config", "d"}},
      {"later value wins", {"-config", "a", "-config", "b"}, "b", 7, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Parsed values stay in the Tool, so a shared one would carry "a.yaml" from one row into the
    // next that expects "".
    Tool fresh;
    ASSERT_TRUE(fresh.set_.Parse(c.args).has_value());
    EXPECT_EQ(*fresh.config_, c.config);
    EXPECT_EQ(fresh.n_, c.n);
    EXPECT_EQ(fresh.set_.Args(), c.rest);
  }
}

// A switch never takes the next argument as its value; "=" sets it either way.
TEST(FlagsSwitchTest, TakesNoSeparateValue) {
  const struct {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
    // Rows that should parse leave this out. Where it is false, only the error text is compared,
    // and want and rest are not read.
    bool ok = true;
  } kCases[] = {
      {{}, false, {}},
      {{"-strict"}, true, {}},
      {{"--strict", "file.yaml"}, true, {"file.yaml"}},
      {{"-strict", "-config", "c.yaml"}, true, {}},
      {{"-strict=false"}, false, {}},
      {{"-strict=1"}, true, {}},
      {{"-strict=maybe"}, false, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    FlagSet set("tool");
    const std::string* config = set.RegisterString("config", "", "Configuration filepath");
    const bool* strict = set.RegisterBool("strict", "refuse unknown keys");
    const Result<void> r = set.Parse(c.args);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "invalid value \"maybe\" for option -strict: not a boolean");
      continue;
    }
    EXPECT_EQ(*strict, c.want);
    EXPECT_EQ(set.Args(), c.rest);
    // The only row with three arguments is the one that passes -config after the switch. It shows
    // that the switch left the next option to be parsed normally.
    EXPECT_EQ(*config, c.args.size() == 3 ? "c.yaml" : "");
  }
}

TEST_F(FlagsTest, Errors) {
  // Unknown options are reported by bare name with one dash, so "--nope=1" gives "-nope". Syntax
  // errors repeat the argument as it was typed.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* text;
  } kCases[] = {
      {"unknown", {"-nope"}, "unknown option: -nope"},
      {"unknown with value", {"--nope=1"}, "unknown option: -nope"},
      {"unknown after a good one", {"-n", "1", "-x"}, "unknown option: -x"},
      {"missing value", {"-config"}, "option needs a value: -config"},
      {"refused value", {"-n", "abc"}, "invalid value \"abc\" for option -n: not a number"},
      {"refused empty value", {"-n="}, "invalid value \"\" for option -n: not a number"},
      {"three dashes", {"---config"}, "bad option syntax: ---config"},
      {"no name", {"-=x"}, "bad option syntax: -=x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One set serves all rows. The n_ that "-n 1" may leave behind does not matter, as only the
    // error is compared.
    Result<void> r = set_.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    // Callers tell a help request from a real mistake by this check, so ordinary errors must not
    // match ErrHelp.
    EXPECT_FALSE(Is(r.error(), ErrHelp));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST_F(FlagsTest, Help) {
  // Tool registers neither name, so the set itself must recognize all four spellings. Help comes
  // back as an error, which keeps callers from carrying on.
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    SCOPED_TRACE(arg);
    Result<void> r = set_.Parse({arg});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrHelp));
  }
}

// A switch never takes the next argument; "=value" sets it explicitly, and the
// usage summary shows it without a value.
TEST(FlagSwitchTest, TakesNoValueUnlessGivenWithEquals) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool on;
    std::vector<std::string> rest;
    // Null means that the parse must succeed. Otherwise this is the whole error text, and on and
    // rest are not compared.
    const char* error = nullptr;
  } kCases[] = {
      {"absent", {"-config", "a"}, false, {}},
      {"alone", {"-check"}, true, {}},
      {"next argument stays an argument",
       {"--check", "a.yaml", "-config", "x"},
       true,
       {"a.yaml", "-config", "x"}},
      {"before another option", {"-check", "-config", "a"}, true, {}},
      {"explicit false", {"-check=false"}, false, {}},
      {"explicit 1", {"-check=1"}, true, {}},
      {"bad value",
       {"-check=maybe"},
       false,
       {},
       "invalid value \"maybe\" for option -check: not a boolean"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FlagSet set("tool");
    const bool* check = set.RegisterBool("check", "plan only");
    // The returned pointer is not needed. The option is registered so that rows with -config
    // parse, and so that a switch followed by a real option is covered.
    set.RegisterString("config", "", "Configuration filepath");
    Result<void> r = set.Parse(c.args);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*check, c.on);
    EXPECT_EQ(set.Args(), c.rest);
  }
  // This set has the switch alone, so the whole summary can be compared. Unlike "-n value", the
  // switch's line shows neither a value nor a default.
  FlagSet set("tool");
  set.RegisterBool("check", "plan only");
  Capture usage;
  set.PrintUsage(usage.file());
  EXPECT_EQ(
      usage.Text(),
      "Usage: tool [options]\nOptions:\n  -check\n        plan only\n  -h, -help\n        show "
      "this summary\n");
  // A footer follows the option list.
  set.SetUsageFooter("Reads standard input without -config.\n");
  Capture with_footer;
  set.PrintUsage(with_footer.file());
  EXPECT_EQ(with_footer.Text(), usage.Text() + "Reads standard input without -config.\n");
}

TEST_F(FlagsTest, ParsedIsTracked) {
  EXPECT_FALSE(set_.Parsed());
  // An empty argument list still counts as parsed.
  ASSERT_TRUE(set_.Parse({}).has_value());
  EXPECT_TRUE(set_.Parsed());
}

// A default is shown for -n but not for -config, whose default is empty. The help entry comes
// last.
const char kUsage[] =
    "Usage: tool [options]\n"
    "Options:\n"
    "  -config value\n"
    "        Configuration filepath\n"
    "  -n value\n"
    "        a number (default \"7\")\n"
    "  -h, -help\n"
    "        show this summary\n";

TEST_F(FlagsTest, ParseAndReport) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> status;  // none: carry on
    std::string diagnostics;
    int n;  // the numeric option afterwards
  } kCases[] = {
      {"success says nothing", {"-n", "1"}, std::nullopt, "", 1},
      {"error, then usage",
       {"-n", "x"},
       2,
       std::string("invalid value \"x\" for option -n: not a number\n") + kUsage,
       7},
      {"help stops before later options", {"-help", "-n", "1"}, 0, kUsage, 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tool fresh;
    Capture diag;
    // No status tells the caller to go on. A bad option gives 2 and prints the error before the
    // usage; help gives 0 and prints the usage alone.
    EXPECT_EQ(fresh.set_.ParseAndReport(c.args, diag.file()), c.status);
    EXPECT_EQ(diag.Text(), c.diagnostics);
    EXPECT_EQ(fresh.n_, c.n);
  }
}

TEST_F(FlagsTest, ParseOrExitStatus) {
  // argv entries are pointers to non-const char, so the strings are writable arrays. Entry 0 is
  // the program name and must be skipped: parsed as an argument, "tool" would be a non-option and
  // end parsing before "-nope".
  char prog[] = "tool";
  char bad[] = "-nope";
  char help[] = "-h";
  char* bad_argv[] = {prog, bad, nullptr};
  char* help_argv[] = {prog, help, nullptr};
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test and set_
  // is unchanged here for the second call. The pattern is searched for in the child's standard
  // error.
  EXPECT_EXIT(set_.ParseOrExit(2, bad_argv), ::testing::ExitedWithCode(2),
              "unknown option: -nope\nUsage: tool");
  EXPECT_EXIT(set_.ParseOrExit(2, help_argv), ::testing::ExitedWithCode(0), "Usage: tool");
}

TEST(CommandLineTest, HasTheLoggerOptions) {
  Capture diag;
  CommandLine().PrintUsage(diag.file());
  std::string usage = diag.Text();
  for (const char* line : {
           "  -v value\n        log level for V logs (default \"0\")\n",
           "  -vmodule value\n        comma-separated list of pattern=N settings for "
           "file-filtered logging\n",
           "  -log_backtrace_at value\n        when logging hits line file:N, emit a stack "
           "trace\n",
       }) {
    // Searching for each entry, rather than comparing the whole text, lets the shared command line
    // hold further options in any order.
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\nnot in\n" << usage;
  }
}

}  // namespace
}  // namespace orvane::platform
