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

// How a lock is taken: by a run, which creates the lock file and holds it
// alone, or by a check, which writes nothing and shares the lock.
enum class LockMode { kRun, kCheck };

// A flock(2) on the lock file of a directory, held while the object lives
// (and by nothing else: the descriptor is close-on-exec, so no child keeps
// it). The file, ".orvane-pki.lock", is the runner's own, mode 0600, so no
// other user can open it to hold the lock; it stays between runs.
class DirLock {
 public:
  DirLock() = default;
  // The directory locked, as given ("." for the current one); also set for a
  // check in an existing directory without a lock file (held() false).
  const std::string& dir() const { return dir_; }
  bool held() const { return fd_.valid(); }

 private:
  friend Result<DirLock> LockDirectory(const std::string& dir, std::chrono::milliseconds wait,
                                       LockMode mode);
  Fd fd_;
  std::string dir_;
};

// The lock file of directory `dir`.
std::string LockFilePath(const std::string& dir);

// Takes the lock of directory `dir` ("" means the current one), waiting at
// most `wait` for another holder to let go. kRun creates the lock file
// (O_NOFOLLOW, 0600) and locks it exclusively; kCheck opens an existing one
// read-only and shares it, and holds nothing when there is none. A
// directory that does not exist gives a lock that holds nothing (held()
// false). Errors: "open FILE: reason", "lock FILE: not a regular file",
// "lock FILE: owned by uid N, not by the user running the tool (uid M)",
// "lock FILE: reason", and, when the wait runs out, "lock FILE: another run
// holds the lock (pid N, waited S s)" (without the pid when it cannot be
// read).
[[nodiscard]] Result<DirLock> LockDirectory(const std::string& dir, std::chrono::milliseconds wait,
                                            LockMode mode = LockMode::kRun);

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
