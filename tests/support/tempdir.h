// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <set>
#include <string>

namespace orvane::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Test-side file helpers: they fail the test on error.
std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& data, int mode = 0644);
// The permission bits of a file, or -1 when it does not exist.
int FileMode(const std::string& path);
// The names in `dir` but "." and ".."; fails the test when it cannot be read.
std::set<std::string> ListDir(const std::string& dir);
// The lock file a run leaves in the directory it locks.
inline constexpr char kLockFile[] = ".orvane-pki.lock";
// The start of the name of a temporary file the tool writes beside `path`,
// its directory kept: "DIR/.orvane-pki.BASE.". The rest matches kTempTagRe.
std::string TempPrefixFor(const std::string& path);
// The tail of a temporary file's name, as a regular expression: the maker's
// pid and start time and a random number.
inline constexpr char kTempTagRe[] = "[0-9]+-[0-9]+-[0-9]+";
// The inode number of `path`; fails the test when it does not exist.
ino_t Inode(const std::string& path);

// A file as it stands: its bytes, inode and mode; all empty (mode -1) when it
// does not exist. Equal before and after a run: the run left it alone.
struct FileId {
  std::string bytes;
  ino_t inode = 0;
  int mode = -1;
  bool operator==(const FileId&) const = default;
};
FileId FileIdOf(const std::string& path);

}  // namespace orvane::testing
