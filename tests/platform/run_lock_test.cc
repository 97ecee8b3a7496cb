// SPDX-License-Identifier: Apache-2.0
#include "platform/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/tempdir.h"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

TEST(RunLockTest, ASecondHolderWaitsThenFailsNamingTheDirectory) {
  TempDir dir;
  // A zero wait means a single attempt, which is enough while nobody else holds the lock.
  auto first = LockDirectory(dir.path(), 0ms);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  ASSERT_TRUE(first->held());
  // flock locks belong to the open file description: a second open in this
  // process contends exactly as another process would.
  auto second = LockDirectory(dir.path() + "/", 1s);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(),
            "lock " + dir.path() + "/: another run holds the lock (waited 1 s)");
}

TEST(RunLockTest, AWaiterGetsTheLockOnceItIsReleased) {
  TempDir dir;
  auto first = LockDirectory(dir.path(), 0ms);
  ASSERT_TRUE(first.has_value() && first->held());
  // Assigning an empty DirLock drops the lock that first held. The 200 ms delay gives the call
  // below time to start waiting, and its 30 s limit leaves ample room on a slow machine.
  std::thread release([&first] {
    std::this_thread::sleep_for(200ms);
    *first = DirLock();
  });
  auto second = LockDirectory(dir.path(), 30s);
  // Join before the assertions: a failed one returns early, and destroying a thread that is still
  // joinable ends the process.
  release.join();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_TRUE(second->held());
}

TEST(RunLockTest, AMissingDirectoryHoldsNothing) {
  TempDir dir;
  WriteFileOrDie(dir.File("file"), "x");
  // "none/" does not exist, and "file/" is a regular file spelled as a directory. Both count as no
  // directory: the call succeeds, but held() is false.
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
  // The link points to itself, so resolving it can never finish.
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
  // 300 characters exceed the 255-byte limit on a file name that Linux file systems commonly have.
  const std::string long_name = dir.File(std::string(300, 'n'));
  const struct {
    const char* name;
    std::string dir;
    std::string error;
  } kCases[] = {
      {"symbolic link loop", dir.File("loop"),
       "open " + dir.File("loop") + ": Too many levels of symbolic links"},
      {"name too long", long_name, "open " + long_name + ": File name too long"},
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
  // A hard link is a second name for the same inode, so no comparison of path text could find
  // these two equal.
  ASSERT_EQ(::link(dir.File("d/exists").c_str(), dir.File("hard").c_str()), 0);
  WriteFileOrDie(dir.File("d/other"), "y");
  // A missing file has no inode to compare, so its rows depend on how the path resolves: through
  // "..", through a linked directory, or with the parent missing as well.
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
    EXPECT_EQ(IdentifyFile(c.a) == IdentifyFile(c.b), c.same);
  }
}

TEST(FileIdentityTest, RelativePathsAreTakenFromTheCurrentDirectory) {
  TempDir dir;
  // Given a null buffer, getcwd allocates one, which is freed at the end of the test.
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  EXPECT_EQ(IdentifyFile("new.pem"), IdentifyFile(dir.File("new.pem")));
  // "a/.." cancels out, and the doubled slash and "." vanish, which leaves b/c under the current
  // directory. None of these names exist, so the result cannot depend on finding them.
  EXPECT_EQ(NormalizePath("a/../b//./c"), NormalizePath(dir.File("b/c")));
  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
}

}  // namespace
}  // namespace orvane::platform
