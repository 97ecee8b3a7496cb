// SPDX-License-Identifier: Apache-2.0
#pragma once

// What keeps two runs apart: an exclusive lock on a directory, and the
// identity of a path, to tell when two configured files are one.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/error.h"
#include "platform/fs.h"

namespace orvane::platform {

// An exclusive flock(2) on a directory, held while the object lives (and by
// nothing else: the descriptor is close-on-exec, so no child keeps it). The
// lock leaves no file behind.
class DirLock {
 public:
  DirLock() = default;
  const std::string& dir() const { return dir_; }
  bool held() const { return fd_.valid(); }

 private:
  friend Result<DirLock> LockDirectory(const std::string& dir, std::chrono::milliseconds wait);
  Fd fd_;
  std::string dir_;
};

// Takes the exclusive lock on directory `dir` ("" means the current one),
// waiting at most `wait` for another holder to let go. A directory that does
// not exist gives a lock that holds nothing (held() false). Errors: "open DIR:
// reason", "lock DIR: reason", and, when the wait runs out, "lock DIR:
// another run holds the lock (waited N s)".
[[nodiscard]] Result<DirLock> LockDirectory(const std::string& dir, std::chrono::milliseconds wait);

// The identity of the file a path names: device and inode when it exists
// (symbolic links followed), otherwise the absolute path with its existing
// directory resolved (or lexically normalised when that does not exist
// either). Equal identities mean one file. Never fails.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;  // when !exists

  bool operator==(const FileIdentity&) const = default;
};
FileIdentity IdentifyFile(const std::string& path);

// `path` made absolute against the current directory, with ".", ".." and
// repeated slashes removed lexically.
std::string NormalizePath(const std::string& path);

}  // namespace orvane::platform
