// SPDX-License-Identifier: Apache-2.0
// Black-box runs of the executable: exit status, files and log lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::LogLine;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunTool;
using testing::TempDir;
using testing::ToolOptions;
using testing::WriteFileOrDie;

std::vector<LogLine> Lines(const testing::ToolRun& run) { return ParseLog(run.err); }

TEST(EntryTest, EmptyStdinSucceedsAndWritesNothing) {
  TempDir dir;
  auto run = RunTool({}, {.stdin_data = "", .cwd = dir.path()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(EntryTest, OptionParsingStopsAtFirstNonOption) {
  TempDir dir;
  WriteFileOrDie(dir.File("c.yaml"), "passphrasefile: " + dir.File("from-file") + "\n");
  const std::string stdin_cfg = "passphrasefile: " + dir.File("from-stdin") + "\n";
  // Before -config: parsing stops, stdin is read (the leftover value names no
  // file; one that does ends the run with status 2, see MistakesTest).
  auto before = RunTool({"extra", "-config", dir.File("none.yaml")}, {.stdin_data = stdin_cfg});
  EXPECT_EQ(before.exit_status, 0) << before.err;
  EXPECT_NE(FileMode(dir.File("from-stdin")), -1);
  EXPECT_EQ(FileMode(dir.File("from-file")), -1);
  // After -config and its value: ignored.
  auto after = RunTool({"-config", dir.File("c.yaml"), "extra"}, {.stdin_data = stdin_cfg});
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_NE(FileMode(dir.File("from-file")), -1);
  // An empty -config reads stdin too.
  ::unlink(dir.File("from-stdin").c_str());
  auto empty = RunTool({"--config="}, {.stdin_data = stdin_cfg});
  EXPECT_EQ(empty.exit_status, 0) << empty.err;
  EXPECT_NE(FileMode(dir.File("from-stdin")), -1);
}

TEST(EntryTest, OptionErrorsAndHelp) {
  auto unknown = RunTool({"-nope"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_NE(unknown.err.find("nope"), std::string::npos);
  EXPECT_NE(unknown.err.find("Configuration filepath"), std::string::npos);

  auto help = RunTool({"-h"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* usage : {"Configuration filepath", "log level for V logs",
                            "comma-separated list of pattern=N settings for file-filtered logging",
                            "when logging hits line file:N, emit a stack trace"}) {
    EXPECT_NE(help.err.find(usage), std::string::npos) << usage;
  }
  auto logger_opts = RunTool({"-v", "2", "-vmodule", "gen*=2", "-log_backtrace_at", "main.cc:10"},
                             {.stdin_data = ""});
  EXPECT_EQ(logger_opts.exit_status, 0) << logger_opts.err;
}

// Runs that end the process: the whole log, and which files were left behind.
TEST(EntryTest, FatalPaths) {
  TempDir dir;
  using LogPairs = std::vector<std::pair<char, std::string>>;
  const std::string enoent = ": No such file or directory";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_data;
    LogPairs log;
    std::vector<std::string> absent;              // files the run must not write
    std::vector<std::string> written_empty = {};  // files written (empty) before the failure
  } kCases[] = {
      {"missing -config file; stdin, which would write a file, is not read",
       {"-config", dir.File("none.yaml")},
       "passphrasefile: " + dir.File("p1") + "\n",
       {{'F', "Error opening configuration file: open " + dir.File("none.yaml") + enoent}},
       {dir.File("p1")}},
      {"-config names a directory",
       {"-config", dir.path()},
       "",
       {{'F', "Error in reading configuration file: read " + dir.path() + ": Is a directory"}},
       {}},
      {"decode error",
       {},
       "isca: \"true\"\npassphrasefile: " + dir.File("p2") + "\n",
       {{'F',
         "Error in unmarshaling the configuration file: yaml: unmarshal errors:\n"
         "  line 1: isca: cannot unmarshal !!str `true` into bool"}},
       {dir.File("p2")}},
      {"reusekey without key: logged, then fatal; the passphrase file is not written",
       {},
       "reusekey: true\npassphrasefile: " + dir.File("p3") + "\n",
       {{'E', "key must not be empty when 'reusekey' is true"},
        {'F', "Error generating certificate/key: key must not be empty when 'reusekey' is true"}},
       {dir.File("p3")},
       {}},
      {"unreadable encryption key",
       {},
       "enckeyfile: " + dir.File("none") + "\npassphrasefile: " + dir.File("p4") + "\n",
       {{'E', "Unable to read encryption key: open " + dir.File("none") + enoent},
        {'F', "Error generating certificate/key: open " + dir.File("none") + enoent}},
       {dir.File("p4")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = RunTool(c.args, {.stdin_data = c.stdin_data});
    EXPECT_EQ(run.exit_status, 255);
    LogPairs log;
    for (const LogLine& l : ParseLog(run.err)) {
      log.emplace_back(l.severity, l.message);
    }
    EXPECT_EQ(log, c.log) << run.err;
    for (const std::string& path : c.absent) {
      EXPECT_EQ(FileMode(path), -1) << path;
    }
    for (const std::string& path : c.written_empty) {
      EXPECT_EQ(ReadFileOrDie(path), "") << path;
    }
  }
}

TEST(DriverTest, PassphraseFileWithoutKeyWork) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  auto run = RunTool({}, {.stdin_data = "enckeyfile: " + dir.File("enc.key") +
                                        "\npassphrasefile: " + dir.File("p") +
                                        "\ncert: " + dir.File("c.pem") + "\n"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(ReadFileOrDie(dir.File("p")).size(), 43u);
  EXPECT_EQ(FileMode(dir.File("c.pem")), -1);
}

TEST(DriverTest, PassphraseFileInMissingDirectoryStopsBeforeKeyWork) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  auto run =
      RunTool({}, {.stdin_data = "enckeyfile: " + dir.File("enc.key") + "\npassphrasefile: " +
                                 dir.File("nodir/p") + "\nkey: " + dir.File("k.pem") +
                                 "\ncert: " + dir.File("c.pem") + "\nkeysize: 2048\nexpiry: 24\n"});
  EXPECT_EQ(run.exit_status, 255);
  auto lines = Lines(run);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].severity, 'F');
  // The failed write names its target before the temporary file it could not create.
  EXPECT_TRUE(lines[0].message.starts_with("Error generating certificate/key: write " +
                                           dir.File("nodir/p") + ": open " +
                                           testing::TempPrefixFor(dir.File("nodir/p"))))
      << lines[0].message;
  EXPECT_EQ(FileMode(dir.File("k.pem")), -1);
  EXPECT_EQ(FileMode(dir.File("c.pem")), -1);
}

TEST(DriverTest, FipsLineComesFirst) {
  TempDir dir;
  auto run = RunTool({}, {.stdin_data = "passphrasefile: " + dir.File("p") + "\n",
                          .env = {{"ORVANE_ENABLE_FIPS", "1"}}});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  auto lines = Lines(run);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, 'I');
  EXPECT_EQ(lines[0].message, "FIPS mode is enabled. OpenSSL will be used for crypto operations.");
  for (const char* off : {"true", "01", "yes", ""}) {
    auto quiet = RunTool({}, {.stdin_data = "", .env = {{"ORVANE_ENABLE_FIPS", off}}});
    EXPECT_EQ(quiet.err, "") << off;
  }
}

// -report given something it cannot use: a file it cannot write (refused
// before the run changes anything; after a check, a line of its own), a file
// the run reads or writes (refused before anything is read or written), no
// value.
TEST(EntryTest, ReportBadInput) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile);
  WriteFileOrDie(dir.File("k.pem"), "old key");
  const std::string run_yaml =
      "enckeyfile: " + dir.File("enc.key") + "\npassphrasefile: " + dir.File("p") + "\n";
  WriteFileOrDie(dir.File("run.yaml"), run_yaml);
  WriteFileOrDie(dir.File("fails.yaml"),
                 "enckeyfile: " + dir.File("none") + "\npassphrasefile: " + dir.File("p") + "\n");
  WriteFileOrDie(dir.File("key.yaml"), run_yaml + "key: " + dir.File("k.pem") + "\n");
  WriteFileOrDie(dir.File("bad.yaml"), "key: " + dir.File("k.pem") + "\nisca: maybe\n");
  const std::string report = dir.File("none/r.json");
  // The temporary name ends in the run's tag and a random number.
  const std::string cannot_write = "Error writing report: write " + report + ": open " +
                                   dir.File("none/\\.orvane-pki\\.r\\.json\\.") +
                                   testing::kTempTagRe + ": No such file or directory";
  const std::string enoent = ": No such file or directory";
  using LogPatterns = std::vector<std::pair<char, std::string>>;  // severity 0: a plain line
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit;
    LogPatterns log;
    bool passphrase_written;
  } kCases[] = {
      {"unwritable report: the run does not start",
       {"-config", dir.File("run.yaml"), "-report", report},
       255,
       {{'F', cannot_write}},
       false},
      {"a directory as report: the run does not start",
       {"-config", dir.File("run.yaml"), "-report", dir.path()},
       255,
       {{'F', "Error writing report: write " + dir.path() + ": Is a directory"}},
       false},
      {"unwritable report after a check",
       {"-config", dir.File("run.yaml"), "-check", "-report", report},
       255,
       {{'F', cannot_write}},
       false},
      {"unwritable report of a run that would fail: refused first",
       {"-config", dir.File("fails.yaml"), "-report", report},
       255,
       {{'F', cannot_write}},
       false},
      {"report over the configuration",
       {"-config", dir.File("run.yaml"), "-report", dir.File("./run.yaml")},
       2,
       {{0, "'-report' \\(" + dir.File("./run.yaml") + "\\) and '-config' \\(" +
                dir.File("run.yaml") + "\\) are the same file"}},
       false},
      {"report over a file the run writes",
       {"-config", dir.File("run.yaml"), "-report", dir.File("p")},
       2,
       {{0, "'-report' \\(" + dir.File("p") + "\\) and 'passphrasefile' \\(" + dir.File("p") +
                "\\) are the same file"}},
       false},
      {"report over the key, with -check",
       {"-config", dir.File("key.yaml"), "-check", "-report", dir.File("k.pem")},
       2,
       {{0, "'-report' \\(" + dir.File("k.pem") + "\\) and 'key' \\(" + dir.File("k.pem") +
                "\\) are the same file"}},
       false},
      {"report over the key of a configuration that fails to decode",
       {"-config", dir.File("bad.yaml"), "-report", dir.File("k.pem")},
       2,
       {{0, "'-report' \\(" + dir.File("k.pem") + "\\) and 'key' \\(" + dir.File("k.pem") +
                "\\) are the same file"}},
       false},
      {"no value",
       {"-config", dir.File("run.yaml"), "-report"},
       2,
       {{0, "option needs a value: -report"}},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.File("p").c_str());
    auto run = RunTool(c.args);
    EXPECT_EQ(run.exit_status, c.exit) << run.err;
    const std::vector<LogLine> lines = ParseLog(run.err);
    ASSERT_EQ(lines.size(), c.log.size()) << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      // A plain line's message gathers what follows it, e.g. the usage summary.
      const std::string& all = lines[i].message;
      const std::string message = lines[i].severity == 0 ? all.substr(0, all.find('\n')) : all;
      EXPECT_EQ(lines[i].severity, c.log[i].first) << message;
      EXPECT_TRUE(std::regex_match(message, std::regex(c.log[i].second)))
          << message << "\n  !~ " << c.log[i].second;
    }
    EXPECT_EQ(FileMode(dir.File("p")) != -1, c.passphrase_written);
    EXPECT_EQ(ReadFileOrDie(dir.File("k.pem")), "old key");
    EXPECT_EQ(ReadFileOrDie(dir.File("run.yaml")), run_yaml);
    EXPECT_EQ(FileMode(dir.File("none")), -1);
  }
}

}  // namespace
}  // namespace orvane
