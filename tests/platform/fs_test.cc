// SPDX-License-Identifier: Apache-2.0
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "support/tempdir.h"

namespace orvane::platform {
namespace {

using orvane::testing::FileMode;
using orvane::testing::ListDir;
using orvane::testing::ReadFileOrDie;
using orvane::testing::TempDir;
using orvane::testing::WriteFileOrDie;

// Exercises the file helpers on real files in a temporary directory per test: atomic replacement
// by way of a temporary file beside the target, whole-file reads, and reads under a byte cap.
// Outcomes are judged by the returned value or the error text and, for writes, by the directory
// listing, where a leftover temporary file would show. The umask and the current directory belong
// to the whole process, so a test that changes one saves the old value first and sets it back
// before reading its files.
TEST(AtomicWriteTest, ReplacesWholeFileWithRequestedMode) {
  TempDir dir;
  const std::string target = dir.File("out.pem");
  // The old text is longer than the new one, so overwriting in place without truncation would
  // leave a tail after "new". Its mode also differs from the requested 0400, so a mode carried
  // over would show.
  WriteFileOrDie(target, "old contents that are longer", 0644);
  // With the mask cleared, the mode on disk is the requested one alone; a mask such as 0022 could
  // hide extra bits.
  mode_t old_mask = ::umask(0);
  auto r = WriteFileAtomic(target, std::string_view("new"), {.mode = 0400});
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFileOrDie(target), "new");
  EXPECT_EQ(FileMode(target), 0400);
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"out.pem"});

  // Saving again over a read-only file works: the file is replaced, not opened.
  ASSERT_TRUE(WriteFileAtomic(target, std::string_view("newer"), {.mode = 0400}).has_value());
  EXPECT_EQ(ReadFileOrDie(target), "newer");
}

TEST(AtomicWriteTest, DefaultModeIs0600LessUmask) {
  TempDir dir;
  // The mask takes away group and other bits, of which 0600 has none: 0600 & ~0077 is still 0600.
  mode_t old_mask = ::umask(0077);
  // Empty contents are valid input and must produce a zero-length file, not an error or a skipped
  // write.
  ASSERT_TRUE(WriteFileAtomic(dir.File("p"), std::string_view("")).has_value());
  ::umask(old_mask);
  EXPECT_EQ(FileMode(dir.File("p")), 0600);
  EXPECT_EQ(ReadFileOrDie(dir.File("p")), "");
}

TEST(AtomicWriteTest, BareNameGoesToCurrentDirectory) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // A name without a slash has no directory part to put the temporary file in, so the writer has
  // to fall back to the current directory.
  auto r = WriteFileAtomic("bare.txt", std::string_view("x"));
  // Go back before looking at the result: an ASSERT that failed first would leave later tests
  // running in this test's directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(ReadFileOrDie(dir.File("bare.txt")), "x");
}

TEST(AtomicWriteTest, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir dir;
  // Fails at the earliest step, opening the temporary file, because its directory does not exist.
  auto missing = WriteFileAtomic(dir.File("nodir/x"), std::string_view("x"));
  ASSERT_FALSE(missing.has_value());
  // The target first, then the temporary file that could not be made.
  EXPECT_TRUE(
      missing.error().Text().starts_with("write " + dir.File("nodir/x") + ": open " +
                                         orvane::testing::TempPrefixFor(dir.File("nodir/x"))))
      << missing.error().Text();
  EXPECT_TRUE(missing.error().Text().ends_with(": No such file or directory"));

  // The target is a directory: the rename fails, the directory survives and
  // the temporary file is gone.
  ASSERT_EQ(::mkdir(dir.File("target").c_str(), 0755), 0);
  auto onto_dir = WriteFileAtomic(dir.File("target"), std::string_view("x"));
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_TRUE(onto_dir.error().Text().starts_with("rename ")) << onto_dir.error().Text();
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"target"});

  // An empty path has to come back as an error value; the wording is left open here.
  auto empty = WriteFileAtomic("", std::string_view("x"));
  EXPECT_FALSE(empty.has_value());
}

TEST(ReadFileTest, ErrorsNameOperationAndPath) {
  TempDir dir;
  auto missing = ReadFile(dir.File("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("none") + ": No such file or directory");
  // Opening a directory for reading succeeds and only the read fails with EISDIR, so this message
  // starts with "read" where the missing file's starts with "open".
  auto is_dir = ReadFile(dir.path());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().Text(), "read " + dir.path() + ": Is a directory");

  // Long enough that a reader stopping after one small buffer would return too little.
  WriteFileOrDie(dir.File("f"), std::string(200000, 'z'));
  auto big = ReadSecretFile(dir.File("f"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->view(), std::string(200000, 'z'));
}

}  // namespace
}  // namespace orvane::platform

namespace orvane::platform {
namespace {

TEST(ReadFileBoundedTest, CapAndErrors) {
  // The cap is inclusive: 1048576 bytes pass and 1048577 fail. The error prints this cap as 1 MiB.
  constexpr size_t kCap = 1 << 20;
  TempDir dir;
  WriteFileOrDie(dir.File("at_cap"), std::string(kCap, 'x'));
  WriteFileOrDie(dir.File("over_cap"), std::string(kCap + 1, 'x'));
  // Nothing opens this FIFO for writing. A plain blocking open for reading would wait forever, so
  // its rows also prove that the call returns.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  // Holds just the two flags that vary between rows; the loop adds the common cap. An empty {} row
  // leaves both off.
  struct Options {
    bool allow_fifo = false;
    bool regular_only = false;
  };
  const Options kFifo{.allow_fifo = true};
  const Options kRegular{.regular_only = true};
  const struct {
    const char* name;
    std::string path;
    Options opts;
    size_t want_size;  // when want_err is empty
    std::string want_err;
  } kCases[] = {
      {"exactly the cap", dir.File("at_cap"), {}, kCap, ""},
      {"exactly the cap, regular only", dir.File("at_cap"), kRegular, kCap, ""},
      {"one byte over",
       dir.File("over_cap"),
       {},
       0,
       "read " + dir.File("over_cap") + ": larger than 1 MiB"},
      {"one byte over, regular only", dir.File("over_cap"), kRegular, 0,
       "read " + dir.File("over_cap") + ": larger than 1 MiB"},
      {"missing", dir.File("none"), kFifo, 0,
       "open " + dir.File("none") + ": No such file or directory"},
      {"missing, regular only", dir.File("none"), kRegular, 0,
       "open " + dir.File("none") + ": No such file or directory"},
      {"FIFO without a writer", dir.File("fifo"), kFifo, 0,
       "open " + dir.File("fifo") + ": FIFO has no writer"},
      {"FIFO, regular only", dir.File("fifo"), kRegular, 0,
       "open " + dir.File("fifo") + ": not a regular file"},
      {"directory", dir.File("d"), {}, 0, "read " + dir.File("d") + ": Is a directory"},
      {"directory, regular only", dir.File("d"), kRegular, 0,
       "open " + dir.File("d") + ": not a regular file"},
      {"device, regular only", "/dev/zero", kRegular, 0, "open /dev/zero: not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const BoundedReadOptions opts{
        .max_bytes = kCap, .allow_fifo = c.opts.allow_fifo, .regular_only = c.opts.regular_only};
    // The text and the secret reader get the same path and options, and must agree on the contents
    // and on the error word for word.
    auto text = ReadFileBounded(c.path, opts);
    auto secret = ReadSecretFileBounded(c.path, opts);
    if (c.want_err.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().Text();
      ASSERT_TRUE(secret.has_value()) << secret.error().Text();
      EXPECT_EQ(text->size(), c.want_size);
      EXPECT_EQ(secret->view(), *text);
    } else {
      ASSERT_FALSE(text.has_value());
      ASSERT_FALSE(secret.has_value());
      EXPECT_EQ(text.error().Text(), c.want_err);
      EXPECT_EQ(secret.error().Text(), c.want_err);
    }
  }
}

// The byte a FIFO probe took counts towards the cap and leads the contents.
TEST(ReadFileBoundedTest, HeadCountsTowardsTheCap) {
  TempDir dir;
  WriteFileOrDie(dir.File("f"), std::string(3, 'b'));
  // One head byte and three file bytes make 4. A cap of 4 admits them; a cap of 3 would fit the
  // file alone and fails only because the head is counted.
  for (size_t cap : {size_t{4}, size_t{3}}) {
    SCOPED_TRACE(cap);
    // Opened anew for each cap, so that both reads start at the beginning of the file.
    auto file = OpenRead(dir.File("f"));
    ASSERT_TRUE(file.has_value());
    // The second argument only labels errors: the message below says "read f", not the full path.
    auto got = ReadBounded(file->get(), "f", cap, "a");
    if (cap == 4) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, "abbb");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "read f: larger than 3 bytes");
    }
  }
}

// The first half of the atomic writer: a complete file beside the target,
// which stays as it was until the caller renames; a failure names the target
// and leaves nothing.
TEST(WriteTempBesideTest, CompleteFileBesideTheTargetOrNothing) {
  TempDir dir;
  const std::string target = dir.File("t.pem");
  WriteFileOrDie(target, "old", 0644);
  const uint8_t kNew[] = {'n', 'e', 'w'};
  auto tmp = WriteTempBeside(target, kNew, {.mode = 0400});
  ASSERT_TRUE(tmp.has_value()) << tmp.error().Text();
  // The same directory keeps both names on one file system, without which the caller's rename
  // could fail with EXDEV.
  EXPECT_EQ(DirPart(tmp->path()), DirPart(target));
  EXPECT_TRUE(BasePart(tmp->path()).starts_with(".orvane-pki.t.pem."));
  EXPECT_EQ(ReadFileOrDie(tmp->path()), "new");
  EXPECT_EQ(FileMode(tmp->path()), 0400);
  EXPECT_EQ(ReadFileOrDie(target), "old");
  // Gives the file up instead of renaming it; the target must be the only entry left.
  tmp->Remove();
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"t.pem"});

  // No options are passed here, so the defaults apply.
  auto missing = WriteTempBeside(dir.File("nodir/t.pem"), kNew);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().Text().starts_with("write " + dir.File("nodir/t.pem") + ": open " +
                                         orvane::testing::TempPrefixFor(dir.File("nodir/t.pem"))))
      << missing.error().Text();
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"t.pem"});
}

}  // namespace
}  // namespace orvane::platform
