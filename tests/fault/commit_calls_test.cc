// SPDX-License-Identifier: Apache-2.0
// What committing a run's files costs, counted under strace on the tool's own
// process: each file is flushed once before its rename, each target gets one
// rename, and each directory is flushed once after them.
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
// directory: three files, each flushed and renamed once, one directory flush.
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
  // Each file is flushed once, before its rename.
  EXPECT_EQ(calls.file_syncs, 3);
  // The key workflow still writes the new key through a temporary file of its
  // own, renamed over the one reserved for it in the set and followed by a
  // flush of the directory: one rename and one directory flush more than the
  // set needs. Once the key is prepared into the set like the other files,
  // these are 3 renames and 1 directory flush (4 flushes in all).
  EXPECT_EQ(calls.renames, 4);
  EXPECT_EQ(calls.dir_syncs, 2);
}

}  // namespace
}  // namespace orvane
