// SPDX-License-Identifier: Apache-2.0
// What a run costs in system calls, counted under strace on the tool's own
// process: each file is flushed once before its rename, each target gets one
// rename, each directory is flushed once after them, and each input file is
// opened once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFileOrDie;

// The calls of one traced run that make files durable and put them in place.
struct CommitCalls {
  int renames = 0;
  int file_syncs = 0;  // fsync or fdatasync of anything but a directory
  int dir_syncs = 0;
  std::map<std::string, int> renamed_onto;  // target path -> renames onto it
  std::map<std::string, int> opened;        // path -> successful opens
};

CommitCalls Count(const std::string& trace) {
  static const std::regex kLine(R"(^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+))");
  static const std::regex kRenameTo(R"re("([^"]*)"\)?$)re");
  CommitCalls out;
  std::set<std::string> dir_fds;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) {
      continue;
    }
    const std::string name = m[1], args = m[2], result = m[3];
    const std::string fd = args.substr(0, args.find(','));
    if (name == "openat") {
      static const std::regex kPath(R"re(^[^,]*, "([^"]*)")re");
      if (std::smatch path; result != "-1" && std::regex_search(args, path, kPath)) {
        ++out.opened[path[1]];
      }
      if (args.find("O_DIRECTORY") != std::string::npos) {
        dir_fds.insert(result);
      } else {
        dir_fds.erase(result);  // a descriptor number reused for a file
      }
    } else if (name == "close") {
      dir_fds.erase(args);
    } else if (name == "fsync" || name == "fdatasync") {
      ++(dir_fds.contains(fd) ? out.dir_syncs : out.file_syncs);
    } else if (name.starts_with("rename") && result == "0") {
      ++out.renames;
      std::smatch to;
      const std::string last = args.substr(args.rfind(", \"") + 2);
      if (std::regex_search(last, to, kRenameTo)) {
        ++out.renamed_onto[to[1]];
      }
    }
  }
  return out;
}

// A fresh self-signed issue with a passphrase file, everything in one
// directory: three files, each flushed and renamed once; the commit's intent
// record flushed and renamed once before them; the directory flushed once
// after the record and once after the files.
TEST(CommitCallsTest, AFreshIssueFlushesEachFileOnceAndItsDirectoryOnce) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("tmp").c_str(), 0700), 0);
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
  WriteFileOrDie(dir.File("c.yaml"),
                 "enckeyfile: " + dir.File("enc.key") + "\npassphrasefile: " + dir.File("pass") +
                     "\nkey: " + dir.File("key.pem") + "\ncert: " + dir.File("cert.pem") +
                     "\nkeysize: 1024\nexpiry: 24\nsubject:\n  CN: commit\n");
  const std::string trace = dir.path() + ".trace";
  auto run = RunProgram({"/usr/bin/strace", "-qq", "-o", trace, "-e",
                         "trace=openat,close,fsync,fdatasync,rename,renameat,renameat2",
                         ORVANE_TOOL, "-config", dir.File("c.yaml")},
                        // LeakSanitizer cannot run under ptrace.
                        {.env = {{"TMPDIR", dir.File("tmp")}, {"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  CommitCalls calls = Count(ReadFileOrDie(trace));
  ::unlink(trace.c_str());

  for (const char* target : {"pass", "key.pem", "cert.pem"}) {
    EXPECT_EQ(calls.renamed_onto[dir.File(target)], 1) << target;
  }
  EXPECT_EQ(calls.renamed_onto[dir.File(".orvane-pki.intent")], 1);
  // Each file is flushed once, before its rename; the directory once after
  // the intent record, once last.
  EXPECT_EQ(calls.file_syncs, 4);
  EXPECT_EQ(calls.renames, 4);
  EXPECT_EQ(calls.dir_syncs, 2);
}

// A chained issue reads each input once: the signer's certificate serves the
// checks, the signature and the chain file; the encryption key serves the
// passphrase of the new key and of the signer's key.
TEST(CommitCallsTest, AChainedIssueOpensEachInputOnce) {
  TempDir dir;
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
  const std::string common = "enckeyfile: " + dir.File("enc.key") + "\nkeysize: 1024\n";
  WriteFileOrDie(dir.File("ca.yaml"), common + "key: " + dir.File("ca.key") +
                                          "\ncert: " + dir.File("ca.pem") +
                                          "\nisca: true\nexpiry: 48\nsubject:\n  CN: ca\n");
  ASSERT_EQ(RunProgram({ORVANE_TOOL, "-config", dir.File("ca.yaml")}).exit_status, 0);
  WriteFileOrDie(dir.File("web.yaml"),
                 common + "passphrasefile: " + dir.File("pass") + "\nkey: " + dir.File("web.key") +
                     "\ncert: " + dir.File("web.pem") + "\nchain: " + dir.File("chain.pem") +
                     "\nexpiry: 24\nsubject:\n  CN: web\nsigner:\n  cert: " + dir.File("ca.pem") +
                     "\n  key: " + dir.File("ca.key") + "\n  encrypted: true\n");
  const std::string trace = dir.path() + ".trace";
  auto run = RunProgram({"/usr/bin/strace", "-qq", "-o", trace, "-e", "trace=openat,close",
                         ORVANE_TOOL, "-config", dir.File("web.yaml")},
                        {.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  CommitCalls calls = Count(ReadFileOrDie(trace));
  ::unlink(trace.c_str());
  for (const char* input : {"ca.pem", "ca.key", "enc.key"}) {
    EXPECT_EQ(calls.opened[dir.File(input)], 1) << input;
  }
}

}  // namespace
}  // namespace orvane
