// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/internal.h"
#include "log/log.h"
#include "platform/flags.h"

namespace orvane::log {
namespace {

// Checks how a vmodule setting is parsed, matched against source paths and combined with the
// global verbosity to decide whether V(n) is on, and how the trace location and the command-line
// options are read. The tests go from the parts to the whole: ParseVModule turns text into a
// table, Match compares one pattern with one name, LevelForPath picks the entry for a file, and V
// applies the result at the call site. All of these settings are process-wide, so the fixture
// clears them after each test; an empty text is a valid value that removes the list or the
// location.
class VModuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_TRUE(SetVModule("").has_value());
    SetVGlobal(0);
    ASSERT_TRUE(internal::SetTraceLocation("").has_value());
  }
};

// An entry is literal when its pattern has none of the characters *, ?, [ and backslash; a slash
// does not count, so "a/b" is literal. An explicit level 0 is stored as -1, because a lookup uses
// 0 to say that no entry matched.
TEST_F(VModuleTest, Parse) {
  struct Entry {
    std::string pattern;
    bool literal;
    Level level;
  };
  const struct {
    const char* name;
    const char* setting;
    std::vector<Entry> entries;
  } kCases[] = {
      {"empty", "", {}},
      {"only commas", ",,", {}},
      {"empty items skipped, 0 stored as -1", "gen*=2,,x=0", {{"gen*", false, 2}, {"x", true, -1}}},
      {"literal flag",
       "a/b=1,[ab]=2,a\\b=3,a?=4",
       {{"a/b", true, 1}, {"[ab]", false, 2}, {"a\\b", false, 3}, {"a?", false, 4}}},
      {"explicit plus sign", "f=+3", {{"f", true, 3}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::Result<internal::ModuleTable> setting = internal::ParseVModule(c.setting);
    ASSERT_TRUE(setting.has_value()) << setting.error().Text();
    // Stops on a size mismatch before the loop indexes the parsed table by the expected count.
    ASSERT_EQ(setting->size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ((*setting)[i].pattern, c.entries[i].pattern);
      EXPECT_EQ((*setting)[i].literal, c.entries[i].literal);
      EXPECT_EQ((*setting)[i].level, c.entries[i].level);
    }
  }
}

// One bad item refuses the whole list, even after a good one as in "ok=1,foo=2x". A number too
// large for a level is a syntax error, while -1 reads as a number and is then refused as negative,
// with its own sentinel.
TEST_F(VModuleTest, ParseErrors) {
  const struct {
    const char* setting;
    const platform::Sentinel* want;
    const char* text;
  } kCases[] = {
      {"foo", &ErrVModuleSyntax, "syntax error: expect comma-separated list of filename=N"},
      {"=3", &ErrVModuleSyntax, "syntax error: expect comma-separated list of filename=N"},
      {"foo=x", &ErrVModuleSyntax, "syntax error: expect comma-separated list of filename=N"},
      {"foo=", &ErrVModuleSyntax, "syntax error: expect comma-separated list of filename=N"},
      {"a=1=2", &ErrVModuleSyntax, "syntax error: expect comma-separated list of filename=N"},
      {"ok=1,foo=2x", &ErrVModuleSyntax, "syntax error: expect comma-separated list of filename=N"},
      {"foo=99999999999", &ErrVModuleSyntax,
       "syntax error: expect comma-separated list of filename=N"},
      {"foo=-1", &ErrVModuleNegative, "negative value for vmodule level"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setting);
    platform::Result<internal::ModuleTable> setting = internal::ParseVModule(c.setting);
    ASSERT_FALSE(setting.has_value());
    EXPECT_TRUE(Is(setting.error(), *c.want));
    EXPECT_EQ(setting.error().Text(), c.text);
  }
}

// A successful set returns the text of the list it replaced. The refused "c=-2" must leave both
// earlier entries active, which the length of 2 and the text returned by the next set confirm.
TEST_F(VModuleTest, SetReturnsPreviousAndKeepsListOnError) {
  ASSERT_TRUE(SetVModule("a=1,b*=0").has_value());
  platform::Result<std::string> bad = SetVModule("c=-2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrVModuleNegative));
  EXPECT_EQ(internal::filterLength.load(), 2);
  platform::Result<std::string> prev = SetVModule("");
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(*prev, "a=1,b*=0");  // a stored -1 shows as 0
  EXPECT_EQ(internal::filterLength.load(), 0);
}

TEST_F(VModuleTest, Match) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } kCases[] = {
      {"st*", "store", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*/store", "pkg/store", true},
      {"g*n*r", "generator", true},
      {"g*n*x", "generator", false},
      {"s?ore", "store", true},
      {"a?b", "a/b", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[xyz]", "y", true},
      {"[\\]]", "]", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"store", "stor", false},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"[a", "a", false},
      {"[]", "x", false},
      {"[a-]", "a", false},
      {"a\\", "a\\", false},
      {"*[", "x[", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(internal::Match(c.pattern, c.name), c.want);
  }
}

// The extension is dropped, and a pattern is compared with as many trailing path components as it
// has itself. "pkg/store" meets "pkg/store" out of "/abs/src/pkg/store.cc", while
// "src/pkg/store/extra" needs four components where only three exist and gives 0. Whole components
// must match, so "ore" fails on "store". The first matching entry wins: "st*=3,store=2" gives 3. A
// dot in a directory name, as in "/a.b/store", is not taken for an extension.
TEST_F(VModuleTest, PathTail) {
  const struct {
    const char* setting;
    const char* file;
    Level want;
  } kCases[] = {
      {"pkg/store=2", "src/pkg/store.cc", 2},
      {"store=2", "src/pkg/store.cc", 2},
      {"st*=2", "src/pkg/store.cc", 2},
      {"src/pkg/store/extra=2", "src/pkg/store.cc", 0},
      {"src/pkg/store=2", "/abs/src/pkg/store.cc", 2},
      {"pkg/store=2", "/abs/src/pkg/store.cc", 2},
      {"*/store=3", "/abs/src/pkg/store.cc", 3},
      {"store.cc=2", "src/pkg/store.cc", 0},
      {"ore=2", "src/pkg/store.cc", 0},
      {"st*=3,store=2", "src/pkg/store.cc", 3},
      {"other=1,store=0", "src/pkg/store.cc", -1},
      {"store=4", "store.cc", 4},
      {"store=4", "/a.b/store", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.setting) + " @ " + c.file);
    platform::Result<internal::ModuleTable> setting = internal::ParseVModule(c.setting);
    ASSERT_TRUE(setting.has_value());
    EXPECT_EQ(internal::LevelForPath(*setting, c.file), c.want);
  }
}

// With no entries, V(n) is on when n is at most the global verbosity. Even level 0 goes off at -1.
// SetVGlobal returns the value it replaced, which is why the expected results trail by one call.
TEST_F(VModuleTest, VWithoutEntries) {
  EXPECT_FALSE(V(1));
  EXPECT_TRUE(V(0));
  EXPECT_EQ(SetVGlobal(2), 0);
  EXPECT_TRUE(V(2));
  EXPECT_FALSE(V(3));
  EXPECT_EQ(SetVGlobal(-1), 2);
  EXPECT_FALSE(V(0));
}

// A matching entry replaces the global verbosity, downwards as well as upwards. store.cc is off at
// level 1 although the global value is 1, and other.cc, which no entry matches, still follows that
// value.
TEST_F(VModuleTest, ZeroEntrySwitchesAFileOff) {
  SetVGlobal(1);
  ASSERT_TRUE(SetVModule("store=0").has_value());
  EXPECT_FALSE(internal::VForPath(1, "src/pkg/store.cc"));
  EXPECT_TRUE(internal::VForPath(1, "src/pkg/other.cc"));
}

TEST_F(VModuleTest, VAtThisCallSite) {
  SetVGlobal(1);
  ASSERT_TRUE(SetVModule("vmodule_test=0").has_value());
  EXPECT_FALSE(V(1));
  // The explicit zero is held as -1, so even level 0 is off in this file.
  EXPECT_FALSE(V(0));
  // A new list empties the per-site cache.
  ASSERT_TRUE(SetVModule("other=1,vmod*=3").has_value());
  // "other" does not match this file, so the second entry decides: level 3 is on and level 4 is
  // off.
  EXPECT_TRUE(V(3));
  EXPECT_FALSE(V(4));
  ASSERT_TRUE(SetVModule("other=5").has_value());
  EXPECT_TRUE(V(1));  // no entry matches: v decides
  EXPECT_FALSE(V(2));
}

// A location needs a file name with an extension, one colon and a decimal line number. Zero and
// negative numbers parse but are then refused with a different sentinel. A directory in front of
// the name is accepted and kept in the text.
TEST_F(VModuleTest, BacktraceAt) {
  const struct {
    const char* value;
    const platform::Sentinel* want;  // null: accepted
    const char* shown;
  } kCases[] = {
      {"x:10", &ErrTraceSyntax, ""},
      {"file.cc", &ErrTraceSyntax, ""},
      {"file.cc:x", &ErrTraceSyntax, ""},
      {"a.cc:1:2", &ErrTraceSyntax, ""},
      {"file.cc:0", &ErrTraceLevel, ""},
      {"file.cc:-3", &ErrTraceLevel, ""},
      {"file.cc:10", nullptr, "file.cc:10"},
      {"dir/main.cc:7", nullptr, "dir/main.cc:7"},
      {"", nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    platform::Result<void> r = internal::SetTraceLocation(c.value);
    // The shown text is compared only for accepted values; for refused ones the column is unused.
    if (c.want == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(internal::TraceLocationString(), c.shown);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), *c.want));
      EXPECT_EQ(r.error().Text(), c.want == &ErrTraceSyntax ? "syntax error: expect file.cc:234"
                                                            : "negative or zero value for level");
      ASSERT_TRUE(internal::SetTraceLocation("").has_value());
    }
  }
}

TEST_F(VModuleTest, OptionsOnTheCommandLine) {
  platform::FlagSet& cl = platform::CommandLine();
  // The options are given with one or two dashes, and with the value attached by an equals sign or
  // as the next argument; these forms mean the same.
  ASSERT_TRUE(cl.Parse({"-v", "2", "--vmodule=gen*=2,,x=0", "-log_backtrace_at", "main.cc:10"})
                  .has_value());
  EXPECT_EQ(internal::verbosity.load(), 2);
  // The empty item between the two commas is not counted.
  EXPECT_EQ(internal::filterLength.load(), 2);
  EXPECT_EQ(internal::TraceLocationString(), "main.cc:10");
  // Reads the list back as the previous value and clears it in the same call. The text is rebuilt
  // from the table, so the empty item is gone and the stored -1 shows as 0.
  EXPECT_EQ(*SetVModule(""), "gen*=2,x=0");

  // Each text quotes the value, names the option with a single dash and ends with the reason given
  // by that option's own parser. 2147483648 is one above the largest signed 32-bit number, and
  // hexadecimal is not accepted.
  const struct {
    std::vector<std::string> args;
    const char* text;
  } kErrors[] = {
      {{"-v", "abc"},
       "invalid value \"abc\" for option -v: not a decimal integer in the signed 32-bit range"},
      {{"-v", "2147483648"},
       "invalid value \"2147483648\" for option -v: not a decimal integer in the signed 32-bit "
       "range"},
      {{"-v", "0x10"},
       "invalid value \"0x10\" for option -v: not a decimal integer in the signed 32-bit range"},
      {{"-vmodule", "foo=-1"},
       "invalid value \"foo=-1\" for option -vmodule: negative value for vmodule level"},
      {{"-log_backtrace_at", "x:10"},
       "invalid value \"x:10\" for option -log_backtrace_at: syntax error: expect file.cc:234"},
  };
  for (const auto& c : kErrors) {
    SCOPED_TRACE(c.text);
    platform::Result<void> r = cl.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
  }
  ASSERT_TRUE(cl.Parse({"-v=-2147483648"}).has_value());
  // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so the plain negated
  // literal would have a wider type.
  EXPECT_EQ(internal::verbosity.load(), -2147483647 - 1);
}

}  // namespace
}  // namespace orvane::log
