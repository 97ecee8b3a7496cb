// SPDX-License-Identifier: Apache-2.0
#include "platform/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/tempdir.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// Tests the lock that runs and checks take on a directory through a file inside it, and the
// comparison of paths that may name one file. LockDirectory has three outcomes: a lock that is
// held, a success that holds nothing, and an error. Contention is staged within one process, and
// assigning an empty DirLock over a held one releases it. The identity tests lay out links and
// missing names on disk and compare what two spellings give.
TEST(RunLockTest, ASecondHolderWaitsThenFailsNamingTheDirectory) {
  TempDir dir;
  auto first = LockDirectory(dir.path(), 0ms);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // has_value() alone proves too little, since a success may also hold nothing, as for a missing
  // directory.
  ASSERT_TRUE(first->held());
  // flock locks belong to the open file description: a second open in this
  // process contends exactly as another process would.
  auto second = LockDirectory(dir.path() + "/", 1s);
  // The path was passed with a trailing slash, yet the message expected below has a single slash
  // before the lock file's name.
  ASSERT_FALSE(second.has_value());
  // The holder, this process, is named from /proc/locks.
  EXPECT_EQ(second.error().Text(), "lock " + dir.path() + "/.orvane-pki.lock: another run holds " +
                                       "the lock (pid " + std::to_string(::getpid()) +
                                       ", waited 1 s)");
  // The lock file is the runner's alone, and stays.
  *first = DirLock();
  EXPECT_EQ(orvane::testing::FileMode(LockFilePath(dir.path())), 0600);
}

// A check shares the lock with other checks, never with a run, and creates
// no lock file where none is.
TEST(RunLockTest, AChecksLockIsSharedAndCreatesNothing) {
  TempDir dir;
  auto none = LockDirectory(dir.path(), 0ms, LockMode::kCheck);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->held());
  // The directory is recorded even when nothing is held.
  EXPECT_EQ(none->dir(), dir.path());
  EXPECT_TRUE(orvane::testing::ListDir(dir.path()).empty());
  { auto run = LockDirectory(dir.path(), 0ms); }  // creates the file
  // The run above released its lock at the closing brace but left the file, so these checks now
  // have something to share.
  auto check = LockDirectory(dir.path(), 0ms, LockMode::kCheck);
  auto second_check = LockDirectory(dir.path(), 0ms, LockMode::kCheck);
  ASSERT_TRUE(check.has_value() && second_check.has_value());
  EXPECT_TRUE(check->held() && second_check->held());
  // A run needs the lock to itself. Both checks are still alive here, so with no time to wait it
  // fails at once.
  auto run = LockDirectory(dir.path(), 0ms);
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().Text().find("another run holds the lock"), std::string::npos);
}

// A lock file that is not the runner's own regular file is refused, naming it.
TEST(RunLockTest, ALockFileNotOursIsRefused) {
  TempDir dir;
  // Each `make` puts an obstacle where the lock file belongs. The symbolic link dangles, as
  // "elsewhere" is never created, so the refusal is about the link itself and not its target.
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string reason;
  } kCases[] = {
      {"symbolic link",
       [](const std::string& p) { ASSERT_EQ(::symlink("elsewhere", p.c_str()), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "not a regular file"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"another user's file",
       [](const std::string& p) {
         WriteFileOrDie(p, "", 0600);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1, ::getegid()), 0);
       },
       "owned by uid " + std::to_string(::geteuid() + 1) +
           ", not by the user running the tool (uid " + std::to_string(::geteuid()) + ")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (::geteuid() != 0 && std::string(c.name) == "another user's file") {
      continue;  // only root can give a file away
    }
    // A directory per case, named after it, keeps one obstacle out of the next case's way.
    const std::string sub = dir.File(c.name);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    c.make(LockFilePath(sub));
    // A check is as strict as a run: finding no lock file is fine for it, finding a wrong one is
    // an error.
    for (LockMode mode : {LockMode::kRun, LockMode::kCheck}) {
      auto lock = LockDirectory(sub, 0ms, mode);
      ASSERT_FALSE(lock.has_value());
      EXPECT_EQ(lock.error().Text(), "lock " + LockFilePath(sub) + ": " + c.reason);
    }
  }
}

TEST(RunLockTest, AWaiterGetsTheLockOnceItIsReleased) {
  TempDir dir;
  auto first = LockDirectory(dir.path(), 0ms);
  ASSERT_TRUE(first.has_value() && first->held());
  // Until the join only this thread touches `first`. Its 200 ms give the main thread time to start
  // waiting.
  std::thread release([&first] {
    std::this_thread::sleep_for(200ms);
    *first = DirLock();
  });
  // 30 s is an upper bound, not a delay: the call should return soon after the release.
  auto second = LockDirectory(dir.path(), 30s);
  // Join before any ASSERT can return: destroying a joinable std::thread ends the process, and the
  // thread refers to the local `first`.
  release.join();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(second->held());
}

TEST(RunLockTest, AMissingDirectoryHoldsNothing) {
  TempDir dir;
  WriteFileOrDie(dir.File("file"), "x");
  // "none/" does not exist and "file/" treats a regular file as a directory. Both count as no
  // directory to lock: a success that holds nothing.
  for (const std::string& missing : {dir.File("none/"), dir.File("file/")}) {
    SCOPED_TRACE(missing);
    auto lock = LockDirectory(missing, 0ms);
    ASSERT_TRUE(lock.has_value()) << lock.error().Text();
    EXPECT_FALSE(lock->held());
  }
}

// A directory that exists but cannot be opened is an error naming it, never
// a lock that holds nothing.
TEST(RunLockTest, ADirectoryThatCannotBeOpenedIsAnError) {
  TempDir dir;
  // The link points to itself, so resolving it never ends and the system reports ELOOP.
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
  // 300 characters exceed the usual limit of 255 for one path component.
  const std::string long_name = dir.File(std::string(300, 'n'));
  const struct {
    const char* name;
    std::string dir;
    std::string error;
  } kCases[] = {
      {"symbolic link loop", dir.File("loop"),
       "open " + dir.File("loop") + "/.orvane-pki.lock: Too many levels of symbolic links"},
      {"name too long", long_name, "open " + long_name + "/.orvane-pki.lock: File name too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto lock = LockDirectory(c.dir, 0ms);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().Text(), c.error);
  }
}

TEST(FileIdentityTest, SpellingsOfOneFileAreEqualAndOthersAreNot) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.File("d").c_str(), dir.File("link").c_str()), 0);
  WriteFileOrDie(dir.File("d/exists"), "x");
  // A second name for the same inode. No rewriting of the path could make the two equal, so an
  // existing file has to be identified by the file itself.
  ASSERT_EQ(::link(dir.File("d/exists").c_str(), dir.File("hard").c_str()), 0);
  WriteFileOrDie(dir.File("d/other"), "y");
  // A missing file has no inode to compare, so those rows depend on the path. "link/new" equals
  // "d/new" only if the linked directory is resolved, and "x/y/new" must work with no directory
  // there at all.
  const struct {
    const char* name;
    std::string a, b;
    bool same;
  } kCases[] = {
      {"existing, dot and double slash", dir.File("d/exists"), dir.File("d/.//exists"), true},
      {"existing, through a linked directory", dir.File("d/exists"), dir.File("link/exists"), true},
      {"existing, hard link", dir.File("d/exists"), dir.File("hard"), true},
      {"missing, dot-dot", dir.File("d/new"), dir.File("d/../d/new"), true},
      {"missing, through a linked directory", dir.File("d/new"), dir.File("link/new"), true},
      {"missing, directory missing too", dir.File("x/y/new"), dir.File("x/./y/new"), true},
      {"two existing files", dir.File("d/exists"), dir.File("d/other"), false},
      {"existing and missing", dir.File("d/exists"), dir.File("d/new"), false},
      {"two missing files", dir.File("d/new"), dir.File("d/new2"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Comparing the two results with `same` covers both directions: spellings that must match and
    // files that must not.
    EXPECT_EQ(IdentifyFile(c.a) == IdentifyFile(c.b), c.same);
  }
}

TEST(FileIdentityTest, RelativePathsAreTakenFromTheCurrentDirectory) {
  TempDir dir;
  // Given a null buffer, getcwd allocates one of the right size, which has to be freed at the end.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(IdentifyFile("new.pem"), IdentifyFile(dir.File("new.pem")));
  // ".." cancels "a", and the empty and "." parts drop out, leaving b/c under the current
  // directory. Neither "a" nor "b" exists, so normalizing must not need them on disk.
  EXPECT_EQ(NormalizePath("a/../b//./c"), NormalizePath(dir.File("b/c")));
  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
}

}  // namespace
}  // namespace orvane::platform
