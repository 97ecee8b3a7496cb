// SPDX-License-Identifier: Apache-2.0
// What a rerun and a check must say, in and outside FIPS mode: -check fails
// (255, naming why) where the run would fail and writes nothing; converge
// settles, or warns at decode that it never will; a changed expiry is drift;
// the largest certificate the name caps allow is read back; a key given
// twice is warned of (and refused with -strict); the certificate openssl
// prints must be the one asked for; long names and the signer's start are
// judged alike in both modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/opensslutil/fake_openssl.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FakeOpenssl;
using testing::FileId;
using testing::FileIdOf;
using testing::LogLine;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kStrace[] = "/usr/bin/strace";

// Whether a line of `run` at `severity` contains every one of `parts`.
bool HasLineWith(const ToolRun& run, char severity, const std::vector<std::string>& parts) {
  for (const LogLine& l : ParseLog(run.err)) {
    bool all = l.severity == severity;
    for (const std::string& p : parts) {
      all = all && l.message.find(p) != std::string::npos;
    }
    if (all) {
      return true;
    }
  }
  return false;
}

// A server certificate signed by a CA made in the test directory; each
// member one thing a case changes.
struct Leaf {
  std::string signer = "signer: {cert: ca.pem, key: ca.key, encrypted: yes}\n";
  std::string expiry = "8760";
  std::string renew = "720h";
  std::string extra;  // more top-level lines
  std::string subject = "subject: {O: Example Corp, CN: server.example.test}\n";

  std::string Yaml() const {
    return "enckeyfile: enc.key\nkey: server.key\ncert: server.pem\nkeysize: 1024\n"
           "expiry: " +
           expiry + "\nrenewbefore: " + renew + "\n" + subject + "san: [server.example.test]\n" +
           signer + extra;
  }
};

class SettleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    WriteFileOrDie(File("enc.key"), testing::kTestEncKeyFile, 0600);
    WriteFileOrDie(File("other-enc.key"), "other\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3\n",
                   0600);
    // The CA, another CA under another encryption key, and a plain leaf.
    MakeOrDie("ca", "enc.key", "isca: yes\n");
    MakeOrDie("old-ca", "other-enc.key", "isca: yes\n");
    MakeOrDie("not-ca", "enc.key", "");
  }

  void MakeOrDie(const std::string& name, const std::string& enc, const std::string& extra) {
    WriteFileOrDie(File(name + ".yaml"), "enckeyfile: " + enc + "\nkey: " + name + ".key\ncert: " +
                                             name + ".pem\nkeysize: 1024\nexpiry: 87600\n" + extra +
                                             "subject: {CN: " + name + "}\n");
    ToolRun run = Tool({"-config", name + ".yaml"}, false);
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }

  std::string File(const std::string& name) const { return dir_.File(name); }
  bool Fips() const { return GetParam(); }

  ToolRun Tool(std::vector<std::string> args, bool fips) const {
    args.insert(args.begin(), ORVANE_TOOL);
    return RunProgram(args, {.cwd = dir_.path(),
                             .env = {{"TZ", "UTC"}, {"ORVANE_ENABLE_FIPS", fips ? "1" : "0"}}});
  }
  ToolRun Run(const Leaf& leaf, std::vector<std::string> extra = {}) const {
    WriteFileOrDie(File("server.yaml"), leaf.Yaml());
    extra.insert(extra.begin(), {"-config", "server.yaml"});
    return Tool(extra, Fips());
  }

  // The files of the server's set, as they stand.
  std::vector<FileId> Set() const {
    return {FileIdOf(File("server.key")), FileIdOf(File("server.pem"))};
  }

  TempDir dir_;
};

// The system calls of a check of server.yaml that open a file for writing
// or change the file system (empty when strace cannot trace here); the
// check's status goes to `status`.
std::vector<std::string> WritingCalls(const std::string& dir, int& status) {
  TempDir trace_dir;
  const std::string trace = trace_dir.File("trace");
  ToolRun traced =
      RunProgram({kStrace, "-f", "-qq", "-o", trace, "-e",
                  "trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,"
                  "link,linkat,mkdir,mkdirat,truncate,ftruncate,chmod,fchmod,fchmodat,utimensat",
                  ORVANE_TOOL, "-config", "server.yaml", "-check"},
                 {.cwd = dir, .env = {{"ORVANE_ENABLE_FIPS", "0"}}});
  status = traced.exit_status;
  std::vector<std::string> bad;
  const std::string calls = ReadFileOrDie(trace);
  std::string line;
  for (size_t at = 0; at < calls.size(); at += line.size() + 1) {
    line = calls.substr(at, calls.find('\n', at) - at);
    if (line.find("<detached ...>") != std::string::npos) {
      continue;  // strace's note of a call it lost track of as the process left
    }
    const bool opens = line.find("open") != std::string::npos;
    if (!opens || line.find("O_WRONLY") != std::string::npos ||
        line.find("O_RDWR") != std::string::npos || line.find("O_CREAT") != std::string::npos) {
      bad.push_back(line);
    }
  }
  return bad;
}

// A signer the run would stop at: -check exits 255 with the run's own
// reason, writes nothing (no write, rename or unlink under strace), and the
// run then fails the same way with every file as it was.
TEST_P(SettleTest, CheckFailsWhereTheRunWouldAndWritesNothing) {
  ASSERT_EQ(Run(Leaf{}).exit_status, 0);
  const struct {
    const char* name;
    std::string signer;
    std::string reason;
  } kCases[] = {
      {"missing signer", "signer: {cert: missing.pem, key: ca.key, encrypted: yes}\n",
       "missing.pem"},
      {"signer not a CA", "signer: {cert: not-ca.pem, key: not-ca.key, encrypted: yes}\n",
       "not-ca.pem is not a CA certificate"},
      {"CA key that no longer opens",
       "signer: {cert: old-ca.pem, key: old-ca.key, encrypted: yes}\n",
       "Unable to load CA cert/key pair: "},
  };
  const bool can_trace =
      !Fips() && RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).exit_status == 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Leaf leaf;
    leaf.signer = c.signer;
    const std::vector<FileId> before = Set();
    ToolRun check = Run(leaf, {"-check"});
    EXPECT_EQ(check.exit_status, 255) << check.err;
    EXPECT_TRUE(HasLineWith(check, 'E', {c.reason})) << check.err;
    EXPECT_TRUE(HasLineWith(check, 'F', {"Error generating certificate/key: "})) << check.err;
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(Set(), before);
    if (can_trace) {
      int status = 0;
      EXPECT_EQ(WritingCalls(dir_.path(), status), std::vector<std::string>{});
      EXPECT_EQ(status, 255);
    }
    // The run fails too (in FIPS mode the openssl run names no reason).
    ToolRun run = Run(leaf);
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_TRUE(Fips() || HasLineWith(run, 'E', {c.reason})) << run.err;
    EXPECT_EQ(Set(), before);
  }
  // An output the run cannot rename over.
  ASSERT_EQ(::mkdir(File("chain-dir").c_str(), 0755), 0);
  Leaf to_dir;
  to_dir.extra = "chain: chain-dir\n";
  ToolRun blocked = Run(to_dir, {"-check"});
  EXPECT_EQ(blocked.exit_status, 255) << blocked.err;
  EXPECT_TRUE(HasLineWith(blocked, 'F', {"cannot write chain-dir: it is a directory"}))
      << blocked.err;
  // A signer the run can use: the check plans the renewal (1) and the run makes it.
  Leaf other;
  other.subject = "subject: {O: Example Corp, CN: renamed.example.test}\n";
  EXPECT_EQ(Run(other, {"-check"}).exit_status, 1);
  EXPECT_EQ(Run(other).exit_status, 0);
}

// Keys the run opens but cannot: -check fails as the run does, and neither
// writes anything.
TEST_P(SettleTest, CheckFailsOnKeysTheRunCannotOpen) {
  WriteFileOrDie(File("broken.key"),
                 "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);
  const struct {
    const char* name;
    std::string yaml;
    std::string line;
  } kCases[] = {
      {"reused key under another passphrase",
       "enckeyfile: enc.key\nkey: old-ca.key\ncert: reused.pem\nreusekey: yes\nexpiry: 48\n",
       "Failed to decode key file old-ca.key with passphrase"},
      {"plain key that does not parse", "enckeyfile: enc.key\nkey: broken.key\n",
       "Failed to read private key: "},
      {"key the passphrase update cannot open",
       "enckeyfile: enc.key\nkey: old-ca.key\nupdatekeypassphrase: yes\n", "old-ca.key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(File("keys.yaml"), c.yaml);
    const FileId key = FileIdOf(File("old-ca.key"));
    const FileId broken = FileIdOf(File("broken.key"));
    ToolRun check = Tool({"-config", "keys.yaml", "-check"}, Fips());
    EXPECT_EQ(check.exit_status, 255) << check.err;
    EXPECT_TRUE(HasLineWith(check, 'E', {c.line})) << check.err;
    ToolRun run = Tool({"-config", "keys.yaml"}, Fips());
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_EQ(FileIdOf(File("old-ca.key")), key);
    EXPECT_EQ(FileIdOf(File("broken.key")), broken);
    EXPECT_EQ(FileIdOf(File("reused.pem")).mode, -1);
  }
}

// Settings under which a rerun can never be current are warned of at decode,
// naming both values and the line; a changed expiry is drift, and once
// renewed the configuration settles.
TEST_P(SettleTest, ConvergeSettlesOrSaysWhy) {
  Leaf window;
  window.expiry = "48";
  ToolRun warned = Run(window, {"-check"});
  EXPECT_EQ(warned.exit_status, 1) << warned.err;
  EXPECT_TRUE(HasLineWith(
      warned, 'W',
      {"config: line 6: renewbefore 720h is not shorter than expiry 48h", "every run will renew"}))
      << warned.err;
  if (!Fips()) {  // FIPS mode starts at the run, whatever startdate says
    Leaf past;
    past.expiry = "48";
    past.renew = "1h";
    past.extra = "startdate: Mar 7 09:30:00 2020\n";
    ToolRun expired = Run(past, {"-check"});
    EXPECT_TRUE(HasLineWith(expired, 'W',
                            {"config: line 10: startdate Mar 7 09:30:00 2020 and expiry 48h",
                             "2020-03-09 09:30:00 UTC", "every run will renew"}))
        << expired.err;
  }

  ASSERT_EQ(Run(Leaf{}).exit_status, 0);
  const std::vector<FileId> year = Set();
  Leaf shorter;
  shorter.expiry = "48";
  shorter.renew = "1h";
  ToolRun renewed = Run(shorter);
  ASSERT_EQ(renewed.exit_status, 0) << renewed.err;
  EXPECT_TRUE(HasLineWith(renewed, 'I', {"Renewing server.pem: its lifetime differs from expiry"}))
      << renewed.err;
  EXPECT_NE(Set(), year);
  const std::vector<FileId> two_days = Set();
  ToolRun again = Run(shorter);
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(HasLineWith(again, 'I', {"is current until", "nothing to do"})) << again.err;
  EXPECT_EQ(Set(), two_days);
}

// A key given twice in one mapping: a warning naming both lines, refused
// with -strict; merge keys, and keys overriding merged ones, are no duplicates.
TEST_P(SettleTest, DuplicateKeysAreWarnedOfAndRefusedWithStrict) {
  Leaf twice;
  twice.extra = "subject: {CN: second.example.test}\n";
  ToolRun warned = Run(twice, {"-check"});
  EXPECT_EQ(warned.exit_status, 1) << warned.err;
  EXPECT_TRUE(
      HasLineWith(warned, 'W', {"config: line 10: key \"subject\" given twice, on lines 7 and 10"}))
      << warned.err;
  ToolRun strict = Run(twice, {"-check", "-strict"});
  EXPECT_EQ(strict.exit_status, 255) << strict.err;
  EXPECT_TRUE(HasLineWith(strict, 'E', {"key \"subject\" given twice, on lines 7 and 10"}))
      << strict.err;
  EXPECT_TRUE(HasLineWith(strict, 'F', {"1 repeated key(s) with -strict"})) << strict.err;

  Leaf merged;
  merged.subject =
      "subject:\n  <<: {O: Example Corp}\n  <<: {OU: Ops}\n  O: Example Corp\n"
      "  CN: server.example.test\n";
  ToolRun fine = Run(merged, {"-check"});
  EXPECT_EQ(fine.exit_status, 1) << fine.err;
  EXPECT_FALSE(HasLineWith(fine, 'W', {"given twice"})) << fine.err;
  // -strict makes the fixture's other warnings (its small key, in FIPS mode a
  // missing provider) errors too; none of them may be a repeated key.
  ToolRun strict_fine = Run(merged, {"-check", "-strict"});
  EXPECT_FALSE(HasLineWith(strict_fine, 'E', {"given twice"})) << strict_fine.err;
  EXPECT_FALSE(HasLineWith(strict_fine, 'F', {"repeated key"})) << strict_fine.err;
}

// A common name over 64 characters is refused before anything, naming its
// line; an empty subject issues; FIPS mode judges the signer at the moment it
// really starts the certificate, not at a startdate it ignores.
TEST_P(SettleTest, NamesAndSignerStartAlikeInBothModes) {
  Leaf long_name;
  long_name.subject = "subject: {CN: " + std::string(65, 'n') + "}\n";
  ToolRun refused = Run(long_name);
  EXPECT_EQ(refused.exit_status, 255) << refused.err;
  EXPECT_TRUE(HasLineWith(refused, 'F', {"line 7: subject.CN: 65 characters", "at most 64"}))
      << refused.err;
  EXPECT_EQ(FileIdOf(File("server.key")).mode, -1);

  Leaf nameless;
  nameless.subject = "";
  ToolRun issued = Run(nameless);
  EXPECT_EQ(issued.exit_status, 0) << issued.err;

  Leaf early;
  early.renew = "1h";
  early.extra = "startdate: Jan 1 00:00:00 2020\n";  // before the CA was made
  ToolRun run = Run(early);
  if (Fips()) {
    EXPECT_EQ(run.exit_status, 0) << run.err;
  } else {
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_TRUE(HasLineWith(run, 'E', {"ca.pem is not valid until"})) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SettleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fips" : "InProcess"; });

// The openssl program's certificate must be the one asked for: one without
// its extensions, or valid for a day instead of a year, fails the run with
// every file as it was.
TEST(FipsOutputTest, ACertificateThatIsNotTheTemplateFailsTheRun) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
  auto tool = [&dir](const std::string& yaml) {
    WriteFileOrDie(dir.File("run.yaml"), yaml);
    return RunProgram({ORVANE_TOOL, "-config", "run.yaml"},
                      {.cwd = dir.path(), .env = {{"ORVANE_ENABLE_FIPS", "1"}}});
  };
  const std::string ca =
      "enckeyfile: enc.key\nkey: ca.key\ncert: ca.pem\nkeysize: 1024\nexpiry: 87600\nisca: yes\n"
      "subject: {CN: ca}\n";
  ASSERT_EQ(tool(ca).exit_status, 0);
  const std::string leaf =
      "enckeyfile: enc.key\nkey: leaf.key\ncert: leaf.pem\nkeysize: 1024\nexpiry: 8760\n"
      "subject: {CN: leaf}\nsan: [leaf.example.test]\n";
  const std::string signer = "signer: {cert: ca.pem, key: ca.key, encrypted: yes}\n";
  // Drops the extension options (and their values) of every run.
  const std::string no_extensions =
      "for a in \"$@\"; do shift; case \"$a\" in -extensions|-extfile) skip=1; continue;; esac;"
      " if [ -n \"$skip\" ]; then skip=; continue; fi; set -- \"$@\" \"$a\"; done\n"
      "exec /usr/bin/openssl \"$@\"\n";
  // Asks for one day, whatever the run asked for.
  const std::string one_day =
      "for a in \"$@\"; do shift; if [ -n \"$days\" ]; then days=; set -- \"$@\" 1; continue; fi;"
      " [ \"$a\" = -days ] && days=1; set -- \"$@\" \"$a\"; done\n"
      "exec /usr/bin/openssl \"$@\"\n";
  const struct {
    const char* name;
    std::string body;
    std::string yaml;
    std::string what;
  } kCases[] = {
      {"self-signed without extensions", no_extensions, leaf,
       "failed to create self-signed certificate: the certificate openssl printed is not the one "
       "asked for: its extensions differ"},
      {"signed without extensions", no_extensions, leaf + signer,
       "failed to create signed certificate: the certificate openssl printed is not the one asked "
       "for: its extensions differ"},
      {"self-signed for one day", one_day, leaf, "its validity is not the one asked for"},
      {"signed for one day", one_day, leaf + signer, "its validity is not the one asked for"},
  };
  ASSERT_EQ(tool(leaf).exit_status, 0);
  const FileId key = FileIdOf(dir.File("leaf.key"));
  const FileId cert = FileIdOf(dir.File("leaf.pem"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeOpenssl fake(c.body);
    ToolRun run = tool(c.yaml);
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_TRUE(HasLineWith(run, 'F', {c.what})) << run.err;
    EXPECT_EQ(FileIdOf(dir.File("leaf.key")), key);
    EXPECT_EQ(FileIdOf(dir.File("leaf.pem")), cert);
    EXPECT_GT(fake.Calls().size(), 0u);
  }
  // The same runs through the real program succeed.
  EXPECT_EQ(tool(leaf + signer).exit_status, 0);
}

// 100,000 alternative names make a certificate of over 2 MB; a rerun reads
// it back and finds it current instead of renewing every time.
TEST(LargeCertificateTest, ConvergeReadsBackTheLargestCertificates) {
  TempDir dir;
  std::string yaml =
      "key: big.key\ncert: big.pem\nkeysize: 1024\nexpiry: 8760\nrenewbefore: 720h\n"
      "subject: {CN: big}\nsan:\n";
  for (int i = 0; i < 100000; ++i) {
    yaml += "  - name-" + std::to_string(i) + ".big.example.test\n";
  }
  WriteFileOrDie(dir.File("big.yaml"), yaml);
  auto tool = [&dir] {
    return RunProgram({ORVANE_TOOL, "-config", "big.yaml"},
                      {.cwd = dir.path(), .env = {{"ORVANE_ENABLE_FIPS", "0"}}});
  };
  ASSERT_EQ(tool().exit_status, 0);
  ASSERT_GT(ReadFileOrDie(dir.File("big.pem")).size(), size_t{2} << 20);
  const FileId cert = FileIdOf(dir.File("big.pem"));
  ToolRun again = tool();
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_TRUE(HasLineWith(again, 'I', {"is current until", "nothing to do"})) << again.err;
  EXPECT_EQ(FileIdOf(dir.File("big.pem")), cert);
}

}  // namespace
}  // namespace orvane
