// SPDX-License-Identifier: Apache-2.0
#include "platform/file_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace orvane::platform {
namespace {

using orvane::testing::FileMode;
using orvane::testing::Inode;
using orvane::testing::ListDir;
using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(a_, "old a", 0400);
    WriteFileOrDie(b_, "old b", 0400);
    ino_a_ = Inode(a_);
    ino_b_ = Inode(b_);
  }
  void ExpectOld() {
    EXPECT_EQ(ReadFileOrDie(a_), "old a");
    EXPECT_EQ(ReadFileOrDie(b_), "old b");
    EXPECT_EQ(Inode(a_), ino_a_);
    EXPECT_EQ(Inode(b_), ino_b_);
  }

  TempDir dir_;
  const std::string a_ = dir_.File("a.pem");
  const std::string b_ = dir_.File("b.pem");
  ino_t ino_a_ = 0, ino_b_ = 0;
};

TEST_F(FileSetTest, NothingChangesBeforeTheCommitAndEverythingAfter) {
  FileSet files;
  ASSERT_TRUE(files.Prepare(a_, Bytes("new a"), {.mode = 0400}).has_value());
  ASSERT_TRUE(files.Prepare(b_, Bytes("new b"), {.mode = 0444}).has_value());
  ExpectOld();
  EXPECT_EQ(ListDir(dir_.path()).size(), 4u);  // two targets, two pending files

  auto committed = files.Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_EQ(ReadFileOrDie(a_), "new a");
  EXPECT_EQ(ReadFileOrDie(b_), "new b");
  EXPECT_EQ(FileMode(a_), 0400);
  EXPECT_EQ(FileMode(b_), 0444);
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem"}));
}

TEST_F(FileSetTest, ASetDroppedUncommittedLeavesTargetsAndNoTemporaryFile) {
  {
    FileSet files;
    ASSERT_TRUE(files.Prepare(a_, Bytes("new a")).has_value());
    ASSERT_TRUE(files.Prepare(b_, Bytes("new b")).has_value());
    // A target whose directory is missing fails to prepare; the set stays usable.
    auto missing = files.Prepare(dir_.File("no/such.pem"), Bytes("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text().rfind("write " + dir_.File("no/such.pem") + ": open " +
                                               dir_.File("no/.orvane-pki.such.pem."),
                                           0),
              0u)
        << missing.error().Text();
  }
  ExpectOld();
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem"}));
}

// Whatever fails during a commit, every target is the file it was (same
// bytes, same inode) and no temporary file is left: a directory in a
// target's place is refused before anything moves; a failure after the
// renames (here the commit's last step) swaps every file back.
TEST_F(FileSetTest, AFailedCommitLeavesEveryTargetAsItWas) {
  const std::string dir_target = dir_.File("c.pem");
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0700), 0);
  const std::string fresh = dir_.File("fresh.pem");  // no file there before
  const struct {
    const char* name;
    std::string third;  // the third target
    bool last_step_fails;
    std::string error_prefix;
  } kCases[] = {
      {"a directory as target", dir_target, false, "rename " + dir_.File(".orvane-pki.c.pem.")},
      {"the last step fails", fresh, true, "report: disk gone"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> told;
    auto hook = [&told](const Error& err) {
      told.push_back(err.Text());
      return WithErrorLine(err, "hook");
    };
    FileSet files;
    files.RecordIntentIn(dir_.path());
    ASSERT_TRUE(files.Prepare(a_, Bytes("new a"), {}, hook).has_value());
    ASSERT_TRUE(files.Prepare(b_, Bytes("new b"), {}, hook).has_value());
    ASSERT_TRUE(files.Prepare(c.third, Bytes("new c"), {}, hook).has_value());
    bool last_ran = false;
    auto committed = files.Commit([&]() -> Result<void> {
      last_ran = true;
      EXPECT_EQ(ReadFileOrDie(a_), "new a");  // everything in place when it runs
      return Fail(Error::New("report: disk gone"));
    });
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().Text().starts_with(c.error_prefix)) << committed.error().Text();
    EXPECT_EQ(last_ran, c.last_step_fails);
    // The failed file's hook tells a failed rename; a failed last step has none.
    EXPECT_EQ(told.size(), c.last_step_fails ? 0u : 1u);
    ExpectOld();
    EXPECT_EQ(FileMode(fresh), -1);
    EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem", "c.pem"}));
  }
}

// A rollback that cannot put a file back says which files stay new.
TEST_F(FileSetTest, AFailedRollbackNamesEachFileLeftNew) {
  FileSet files;
  ASSERT_TRUE(files.Prepare(a_, Bytes("new a")).has_value());
  ASSERT_TRUE(files.Prepare(b_, Bytes("new b")).has_value());
  auto committed = files.Commit([&]() -> Result<void> {
    // The old a.pem, kept at a's temporary name by the exchange, goes away.
    for (const std::string& name : ListDir(dir_.path())) {
      if (name.starts_with(".orvane-pki.a.pem.")) {
        ::unlink(dir_.File(name).c_str());
      }
    }
    return Fail(Error::New("late failure"));
  });
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().Text(), "late failure");
  ASSERT_EQ(committed.error().Lines().size(), 1u);
  EXPECT_TRUE(committed.error().Lines()[0].starts_with(
      "Rollback failed; left in the new state: " + a_ + " (rename "))
      << committed.error().Lines()[0];
  EXPECT_EQ(ReadFileOrDie(a_), "new a");
  EXPECT_EQ(ReadFileOrDie(b_), "old b");
  EXPECT_EQ(Inode(b_), ino_b_);
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem"}));
}

// A commit killed after some of its swaps: the next run finds the intent
// record and completes the commit when every new file is still there, or
// undoes it when one is gone; either way the record and every temporary
// file go, and the targets are all new or all old.
TEST_F(FileSetTest, RecoveryCompletesOrUndoesAKilledCommit) {
  const std::string fresh = dir_.File("fresh.pem");
  const struct {
    const char* name;
    size_t swapped;  // swaps done before the kill
    bool lose_one;   // a pending new file removed by someone
    Recovery::Outcome outcome;
  } kCases[] = {
      {"killed before any swap", 0, false, Recovery::Outcome::kCompleted},
      {"killed between swaps", 2, false, Recovery::Outcome::kCompleted},
      {"killed after every swap", 3, false, Recovery::Outcome::kCompleted},
      {"a new file lost", 2, true, Recovery::Outcome::kUndone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ::unlink(fresh.c_str());
    std::vector<CommitEntry> entries;
    std::vector<TempFile> temps;
    for (const auto& [target, text] : {std::pair{a_, "new a"}, {b_, "new b"}, {fresh, "new f"}}) {
      auto temp = WriteTempBeside(target, Bytes(text));
      ASSERT_TRUE(temp.has_value());
      struct stat st;
      ASSERT_EQ(::lstat(temp->path().c_str(), &st), 0);
      entries.push_back({.temp = temp->path(),
                         .target = target,
                         .target_existed = target != fresh,
                         .ino = st.st_ino,
                         .size = st.st_size});
      temp->Keep();  // the killed run removes nothing
    }
    ASSERT_TRUE(WriteIntent(dir_.path(), entries).has_value());
    for (size_t i = 0; i < c.swapped; ++i) {
      ASSERT_TRUE(SwapIn(entries[i]).has_value());
    }
    if (c.lose_one) {
      ::unlink(entries[2].temp.c_str());
    }
    EXPECT_TRUE(IntentPresent(dir_.path()));
    auto recovered = RecoverCommit(dir_.path());
    ASSERT_TRUE(recovered.has_value()) << recovered.error().Text();
    EXPECT_EQ(recovered->outcome, c.outcome);
    EXPECT_EQ(recovered->files, 3u);
    if (c.outcome == Recovery::Outcome::kCompleted) {
      EXPECT_EQ(ReadFileOrDie(a_) + ReadFileOrDie(b_) + ReadFileOrDie(fresh), "new anew bnew f");
      EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem", "fresh.pem"}));
    } else {
      ExpectOld();
      EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem"}));
    }
    // Nothing left to recover.
    auto again = RecoverCommit(dir_.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->outcome, Recovery::Outcome::kNone);
  }
}

TEST_F(FileSetTest, AnUnreadableIntentRecordIsAnErrorNamingIt) {
  WriteFileOrDie(IntentPath(dir_.path()), "orvane-pki commit\n1 2 3 9:/tmp/x\n");
  auto recovered = RecoverCommit(dir_.path());
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error().Text(), "read " + IntentPath(dir_.path()) + ": not a commit record");
  ExpectOld();
}

// A record another user put beside the set is refused, never followed: it
// could name any file to rename over any other.
TEST_F(FileSetTest, AnIntentRecordOfAnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the record to another user";
  }
  const std::string bait = dir_.File("bait");
  WriteFileOrDie(bait, "their text");
  struct stat st;
  ASSERT_EQ(::lstat(bait.c_str(), &st), 0);
  const CommitEntry entry{
      .temp = bait, .target = a_, .target_existed = true, .ino = st.st_ino, .size = st.st_size};
  ASSERT_TRUE(WriteIntent(dir_.path(), {&entry, 1}).has_value());
  ASSERT_EQ(::chown(IntentPath(dir_.path()).c_str(), 65534, 65534), 0);
  auto recovered = RecoverCommit(dir_.path());
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error().Text(), "read " + IntentPath(dir_.path()) +
                                          ": not a commit record of this user (owned by uid "
                                          "65534, the tool runs as uid 0)");
  ExpectOld();
  EXPECT_EQ(ReadFileOrDie(bait), "their text");
}

// The sweep takes the temporary files of dead runs only: a live run's files
// (ours here) and files that merely look alike stay.
TEST_F(FileSetTest, TheSweepRemovesOnlyDeadRunsTemporaryFiles) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead_tag = std::to_string(child) + "-1-42";
  const std::string kept[] = {".orvane-pki.lock", ".orvane-pki.intent", ".orvane-pki.a.pem.x-1-2",
                              "a.pem" + dead_tag};
  const std::string dead[] = {".orvane-pki.a.pem." + dead_tag,
                              ".orvane-pki.a.pem." + dead_tag + "~",
                              ".orvane-pki.a.b.pem." + dead_tag};
  for (const auto& name : kept) {
    WriteFileOrDie(dir_.File(name), "x");
  }
  for (const auto& name : dead) {
    WriteFileOrDie(dir_.File(name), "x");
  }
  auto live = CreateTemp(dir_.path() + "/", "live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(SweepDeadTemporaries(dir_.path()), std::size(dead));
  std::set<std::string> want = {"a.pem", "b.pem", BasePart(live->path()).data()};
  want.insert(std::begin(kept), std::end(kept));
  EXPECT_EQ(ListDir(dir_.path()), want);
}

TEST_F(FileSetTest, AnEmptySetCommits) {
  FileSet files;
  EXPECT_TRUE(files.Commit().has_value());
  ExpectOld();
}

}  // namespace
}  // namespace orvane::platform
