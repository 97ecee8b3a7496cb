// Black-box runs of the executable: exit status, files and log lines.
#include <unistd.h>

#include <gtest/gtest.h>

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

constexpr char kEncKey[] = "header\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1u\n";

std::vector<LogLine> Lines(const testing::ToolRun& run) { return ParseLog(run.err); }

TEST(EntryTest, EmptyStdinSucceedsAndWritesNothing) {
  TempDir dir;
  auto run = RunTool({}, {.stdin_data = "", .cwd = dir.path()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(EntryTest, MissingConfigFileIsFatalAndStdinIsNotRead) {
  TempDir dir;
  // A configuration on stdin that would write a file, were it read.
  auto run = RunTool({"-config", dir.File("none.yaml")},
                     {.stdin_data = "passphrasefile: " + dir.File("pass") + "\n"});
  EXPECT_EQ(run.exit_status, 255);
  auto lines = Lines(run);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].severity, 'F');
  EXPECT_EQ(lines[0].message, "Error opening configuration file: open " + dir.File("none.yaml") +
                                  ": No such file or directory");
  EXPECT_EQ(FileMode(dir.File("pass")), -1);
}

TEST(EntryTest, OptionParsingStopsAtFirstNonOption) {
  TempDir dir;
  WriteFileOrDie(dir.File("c.yaml"), "passphrasefile: " + dir.File("from-file") + "\n");
  const std::string stdin_cfg = "passphrasefile: " + dir.File("from-stdin") + "\n";
  // Before -config: parsing stops, stdin is read.
  auto before = RunTool({"extra", "-config", dir.File("c.yaml")}, {.stdin_data = stdin_cfg});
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

TEST(EntryTest, DecodeErrorIsFatal) {
  auto run = RunTool({}, {.stdin_data = "isca: \"true\"\n"});
  EXPECT_EQ(run.exit_status, 255);
  auto lines = Lines(run);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].severity, 'F');
  EXPECT_TRUE(lines[0].message.starts_with("Error in unmarshaling the configuration file: "))
      << lines[0].message;
  EXPECT_NE(lines[0].message.find("line 1"), std::string::npos) << lines[0].message;
}

TEST(EntryTest, ReadErrorIsFatal) {
  TempDir dir;
  auto run = RunTool({"-config", dir.path()});
  EXPECT_EQ(run.exit_status, 255);
  auto lines = Lines(run);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_EQ(lines[0].message,
            "Error in reading configuration file: read " + dir.path() + ": Is a directory");
}

TEST(DriverTest, ReuseKeyWithoutKeyLogsThenFails) {
  TempDir dir;
  auto run = RunTool({}, {.stdin_data = "reusekey: true\npassphrasefile: " + dir.File("p") + "\n"});
  EXPECT_EQ(run.exit_status, 255);
  auto lines = Lines(run);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_EQ(lines[0].severity, 'E');
  EXPECT_EQ(lines[0].message, "key must not be empty when 'reusekey' is true");
  EXPECT_EQ(lines[1].severity, 'F');
  EXPECT_EQ(lines[1].message,
            "Error generating certificate/key: key must not be empty when 'reusekey' is true");
  // The passphrase file was written before the failure.
  EXPECT_EQ(ReadFileOrDie(dir.File("p")), "");
}

TEST(DriverTest, UnreadableEncryptionKey) {
  TempDir dir;
  auto run = RunTool({}, {.stdin_data = "enckeyfile: " + dir.File("none") +
                                        "\npassphrasefile: " + dir.File("p") + "\n"});
  EXPECT_EQ(run.exit_status, 255);
  auto lines = Lines(run);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  const std::string reason = "open " + dir.File("none") + ": No such file or directory";
  EXPECT_EQ(lines[0].severity, 'E');
  EXPECT_EQ(lines[0].message, "Unable to read encryption key: " + reason);
  EXPECT_EQ(lines[1].severity, 'F');
  EXPECT_EQ(lines[1].message, "Error generating certificate/key: " + reason);
  EXPECT_EQ(FileMode(dir.File("p")), -1);
}

TEST(DriverTest, PassphraseFileWithoutKeyWork) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), kEncKey);
  auto run = RunTool({}, {.stdin_data = "enckeyfile: " + dir.File("enc.key") +
                                        "\npassphrasefile: " + dir.File("p") +
                                        "\ncert: " + dir.File("c.pem") + "\n"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(ReadFileOrDie(dir.File("p")).size(), 43u);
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

}  // namespace
}  // namespace orvane
