// SPDX-License-Identifier: Apache-2.0
#include "platform/file_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
    EXPECT_EQ(missing.error().Text().rfind(
                  "write " + dir_.File("no/such.pem") + ": open " + dir_.File("no/such.pem"), 0),
              0u)
        << missing.error().Text();
  }
  ExpectOld();
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem"}));
}

TEST_F(FileSetTest, AFailedRenameKeepsWhatWentBeforeAndRemovesTheRest) {
  // The third target is a non-empty directory: its rename must fail, after the
  // first two were renamed in their order.
  const std::string c = dir_.File("c.pem");
  ASSERT_EQ(::mkdir(c.c_str(), 0700), 0);
  WriteFileOrDie(c + "/inside", "x");
  const std::string d = dir_.File("d.pem");
  std::vector<std::string> told;
  auto hook = [&told](const std::string& name) {
    return [&told, name](const Error& err) {
      told.push_back(name + ": " + err.Text());
      return WithErrorLine(err, "hook " + name);
    };
  };
  FileSet files;
  ASSERT_TRUE(files.Prepare(a_, Bytes("new a"), {}, hook("a")).has_value());
  ASSERT_TRUE(files.Prepare(b_, Bytes("new b"), {}, hook("b")).has_value());
  ASSERT_TRUE(files.Prepare(c, Bytes("new c"), {}, hook("c")).has_value());
  ASSERT_TRUE(files.Prepare(d, Bytes("new d"), {}, hook("d")).has_value());
  // The temporary file of c.pem, the one named "c.pem" + digits.
  std::string c_temp;
  for (const std::string& name : ListDir(dir_.path())) {
    if (name.starts_with("c.pem") && name != "c.pem") {
      c_temp = dir_.File(name);
    }
  }
  ASSERT_FALSE(c_temp.empty());

  auto committed = files.Commit();
  ASSERT_FALSE(committed.has_value());
  const std::string want = "rename " + c_temp + " " + c + ": Is a directory";
  EXPECT_EQ(committed.error().Text(), want);
  EXPECT_EQ(told, std::vector<std::string>{"c: " + want});
  // The commit returns the error as the failed file's hook made it.
  EXPECT_EQ(committed.error().Lines(), std::vector<std::string>{"hook c"});
  EXPECT_EQ(ReadFileOrDie(a_), "new a");
  EXPECT_EQ(ReadFileOrDie(b_), "new b");
  EXPECT_EQ(FileMode(d), -1);
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem", "c.pem"}));
}

// A file committed ahead is in place at once and stays whatever becomes of
// the rest; the commit then renames only the others. A failed early rename
// leaves its target and no temporary file.
TEST_F(FileSetTest, AFileCommittedAheadIsInPlaceAtOnceWhateverBecomesOfTheRest) {
  const std::string c = dir_.File("c.pem");
  ASSERT_EQ(::mkdir(c.c_str(), 0700), 0);
  WriteFileOrDie(c + "/inside", "x");
  {
    FileSet files;
    ASSERT_TRUE(files.Prepare(a_, Bytes("new a")).has_value());
    ASSERT_TRUE(files.Prepare(b_, Bytes("new b")).has_value());
    ASSERT_TRUE(files.CommitAhead(a_).has_value());
    EXPECT_EQ(ReadFileOrDie(a_), "new a");
    EXPECT_EQ(ReadFileOrDie(b_), "old b");
    // a's temporary file is gone; b's is still pending.
    EXPECT_EQ(ListDir(dir_.path()).size(), 4u);
    ASSERT_TRUE(files.Prepare(c, Bytes("new c")).has_value());
    auto refused = files.CommitAhead(c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Text().find(": Is a directory"), std::string::npos)
        << refused.error().Text();
  }  // dropped: b stays as it was
  EXPECT_EQ(ReadFileOrDie(a_), "new a");
  EXPECT_EQ(ReadFileOrDie(b_), "old b");
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem", "c.pem"}));

  FileSet files;
  ASSERT_TRUE(files.Prepare(a_, Bytes("newer a")).has_value());
  ASSERT_TRUE(files.Prepare(b_, Bytes("new b")).has_value());
  ASSERT_TRUE(files.CommitAhead(a_).has_value());
  ASSERT_TRUE(files.Commit().has_value());
  EXPECT_EQ(ReadFileOrDie(a_), "newer a");
  EXPECT_EQ(ReadFileOrDie(b_), "new b");
  EXPECT_EQ(ListDir(dir_.path()), (std::set<std::string>{"a.pem", "b.pem", "c.pem"}));
}

TEST_F(FileSetTest, AnEmptySetCommits) {
  FileSet files;
  EXPECT_TRUE(files.Commit().has_value());
  ExpectOld();
}

}  // namespace
}  // namespace orvane::platform
