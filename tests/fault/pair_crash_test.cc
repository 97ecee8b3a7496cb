// SPDX-License-Identifier: Apache-2.0
// A new key and its certificate under faults injected by strace into the
// tool's own process: the rename of the certificate failing after the key's
// rename, and the process killed (SIGKILL) at each system call of a whole run
// in turn. The pair on disk is always both old or both new, except when the
// kill falls between the two renames; the next run always leaves a matching
// pair, and nothing a killed run left is taken for a target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::KeyMatchesCert;
using testing::ListDir;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kNoLeakCheck[] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace

class PairCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile, 0600);
    WriteFileOrDie(dir_.File("c.yaml"), "enckeyfile: " + dir_.File("enc.key") + "\nkey: " + Key() +
                                            "\ncert: " + Cert() +
                                            "\nkeysize: 512\nexpiry: 24h\nsubject: {CN: crash}\n");
    ToolRun first = Traced({});
    ASSERT_EQ(first.exit_status, 0) << first.err;
  }

  std::string Key() const { return dir_.File("key.pem"); }
  std::string Cert() const { return dir_.File("cert.pem"); }

  ToolRun Traced(const std::vector<std::string>& strace_args) {
    std::vector<std::string> argv = {kStrace, "-qq"};
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.insert(argv.end(), {ORVANE_TOOL, "-config", dir_.File("c.yaml")});
    return RunProgram(argv, {.env = {{"TMPDIR", dir_.path()}, {"ASAN_OPTIONS", kNoLeakCheck}}});
  }

  // Every system call of a successful run, in order, as (name, occurrence).
  std::vector<std::pair<std::string, int>> TraceRun(const std::string& trace) {
    ToolRun run = Traced({"-o", trace});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    static const std::regex kCall(R"(^([a-z0-9_]+)\()");
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> seen;
    std::istringstream in(ReadFileOrDie(trace));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kCall)) {
        calls.emplace_back(m[1], ++seen[m[1]]);
        lines_.push_back(line);
      }
    }
    ::unlink(trace.c_str());
    return calls;
  }

  // The index of the rename onto `target` in the last traced run.
  size_t RenameOnto(const std::string& target) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].starts_with("rename") &&
          lines_[i].find(", \"" + target + "\")") != std::string::npos) {
        return i;
      }
    }
    ADD_FAILURE() << "no rename onto " << target;
    return 0;
  }

  // Only the targets, the inputs and what a killed run may leave: temporary
  // files named after a target.
  void ExpectOnlyTargetsAndTheirTemporaries() {
    static const std::regex kTemp(R"((key|cert)\.pem[0-9]+)");
    for (const auto& name : ListDir(dir_.path())) {
      if (name != "enc.key" && name != "c.yaml" && name != "key.pem" && name != "cert.pem") {
        EXPECT_TRUE(std::regex_match(name, kTemp)) << "unexpected file " << name;
      }
    }
  }

  TempDir dir_;
  std::vector<std::string> lines_;
};

TEST_F(PairCrashTest, AFailedCertificateRenameIsReportedAfterTheKeyIsInPlace) {
  TraceRun(dir_.File("trace"));
  const size_t cert_rename = RenameOnto(Cert());
  int occurrence = 0;
  for (size_t i = 0; i <= cert_rename; ++i) {
    occurrence += lines_[i].starts_with("rename(") ? 1 : 0;
  }
  const std::string old_key = ReadFileOrDie(Key()), old_cert = ReadFileOrDie(Cert());
  ToolRun run = Traced({"-o", dir_.File("trace"), "-e", "trace=rename", "-e",
                        "inject=rename:error=EACCES:when=" + std::to_string(occurrence)});
  const std::string trace = ReadFileOrDie(dir_.File("trace"));
  ::unlink(dir_.File("trace").c_str());
  EXPECT_NE(trace.find(", \"" + Cert() + "\") = -1 EACCES (Permission denied) (INJECTED)"),
            std::string::npos)
      << trace;
  EXPECT_EQ(run.exit_status, 255);
  const std::regex kError("rename " + dir_.File("cert\\.pem[0-9]+ ") + Cert() +
                          ": Permission denied");
  auto log = ParseLog(run.err);
  // The small test key's weak-key warning comes first; the failure is what counts here.
  std::erase_if(log, [](const auto& l) { return l.severity == 'W'; });
  ASSERT_EQ(log.size(), 2u) << run.err;
  EXPECT_EQ(log[0].severity, 'E');
  EXPECT_TRUE(log[0].message.starts_with("Failed to save certificate: ") &&
              std::regex_match(log[0].message.substr(28), kError))
      << log[0].message;
  EXPECT_EQ(log[1].severity, 'F');
  EXPECT_TRUE(log[1].message.starts_with("Error generating certificate/key: ") &&
              std::regex_match(log[1].message.substr(34), kError))
      << log[1].message;
  // The key is new, the certificate old: the one mismatch a commit can leave,
  // and it is reported.
  EXPECT_NE(ReadFileOrDie(Key()), old_key);
  EXPECT_EQ(ReadFileOrDie(Cert()), old_cert);
  EXPECT_FALSE(KeyMatchesCert(Key(), Cert()));
  EXPECT_EQ(ListDir(dir_.path()),
            (std::set<std::string>{"c.yaml", "cert.pem", "enc.key", "key.pem"}));
}

TEST_F(PairCrashTest, KilledAtAnySystemCallTheKeyAndCertificateStillMatch) {
#if defined(__SANITIZE_ADDRESS__)
  // Hundreds of traced runs: under the sanitizers they outlast the test's time limit.
  GTEST_SKIP() << "too slow under AddressSanitizer";
#endif
  const auto calls = TraceRun(dir_.File("trace"));
  ASSERT_GT(calls.size(), 100u);
  const size_t key_rename = RenameOnto(Key()), cert_rename = RenameOnto(Cert());
  ASSERT_LT(key_rename, cert_rename);
  std::map<std::string, int> outcomes;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& [name, occurrence] = calls[i];
    if (name == "execve" || name == "exit_group") {
      continue;  // strace cannot inject into the first; the last is the end anyway
    }
    SCOPED_TRACE("SIGKILL at " + lines_[i]);
    const std::string old_key = ReadFileOrDie(Key()), old_cert = ReadFileOrDie(Cert());
    Traced({"-o", "/dev/null", "-e", "trace=" + name, "-e",
            "inject=" + name + ":signal=KILL:when=" + std::to_string(occurrence)});
    const std::string key = ReadFileOrDie(Key()), cert = ReadFileOrDie(Cert());
    const bool key_new = key != old_key, cert_new = cert != old_cert;
    if (key_new && !cert_new) {
      EXPECT_TRUE(i >= key_rename && i <= cert_rename)
          << "new key beside the old certificate, killed outside the renames";
      ++outcomes["new key, old certificate (between the renames)"];
    } else {
      EXPECT_EQ(key_new, cert_new) << "old key beside a new certificate";
      EXPECT_TRUE(KeyMatchesCert(Key(), Cert()));
      ++outcomes[key_new ? "both new" : "both old"];
    }
    ExpectOnlyTargetsAndTheirTemporaries();
    if (key_new != cert_new) {
      // The next run repairs the pair, whatever the killed one left.
      ToolRun again = Traced({"-o", "/dev/null", "-e", "trace=none"});
      EXPECT_EQ(again.exit_status, 0) << again.err;
      EXPECT_TRUE(KeyMatchesCert(Key(), Cert()));
    }
  }
  for (const auto& [what, n] : outcomes) {
    std::printf("[crash] %s: %d\n", what.c_str(), n);
  }
  EXPECT_GT(outcomes["both old"], 0);
  EXPECT_GT(outcomes["both new"], 0);
}

}  // namespace
}  // namespace orvane
