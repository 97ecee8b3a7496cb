// SPDX-License-Identifier: Apache-2.0
#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::platform {

namespace {

// The pid of the process holding a flock on the file `st` identifies, from
// /proc/locks ("1: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF"); empty when
// it cannot be read.
std::string lockHolder(const struct stat& st) {
  auto fd = OpenRead("/proc/locks");
  auto text = fd ? ReadBounded(fd->get(), "/proc/locks", 16 << 20) : Result<std::string>("");
  if (!text) {
    return "";
  }
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string n, kind, advisory, access, pid, file;
    if (fields >> n >> kind >> advisory >> access >> pid >> file && kind == "FLOCK" && file == id) {
      return pid;
    }
  }
  return "";
}

// Opens the lock file: created as ours for a run, only opened for a check.
// Sets `missing` when there is none to open (no directory, or for a check no
// file).
Result<Fd> openLockFile(const std::string& path, LockMode mode, bool* missing) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                    (mode == LockMode::kRun ? O_RDWR | O_CREAT : O_RDONLY);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      *missing = true;
      return Fd();
    }
    const int err = errno;
    struct stat st;
    // O_NOFOLLOW refuses a symbolic link in the file's own place with ELOOP.
    if (err == EISDIR || err == ENXIO ||
        (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      return Fail(Error::New("lock " + path + ": not a regular file"));
    }
    return Fail(OsError("open", path, err));
  }
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Fail(OsError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::New("lock " + path + ": not a regular file"));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(Error::New("lock " + path + ": owned by uid " + std::to_string(st.st_uid) +
                           ", not by the user running the tool (uid " +
                           std::to_string(::geteuid()) + ")"));
  }
  if (mode == LockMode::kRun && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    return Fail(OsError("chmod", path, errno));
  }
  return file;
}

Error waitedTooLong(const std::string& path, int fd, std::chrono::milliseconds wait) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  struct stat st;
  const std::string pid = ::fstat(fd, &st) == 0 ? lockHolder(st) : "";
  return Error::New("lock " + path + ": another run holds the lock (" +
                    (pid.empty() ? "" : "pid " + pid + ", ") + "waited " + std::to_string(secs) +
                    " s)");
}

}  // namespace

std::string LockFilePath(const std::string& dir) {
  if (dir.empty()) {
    return ".orvane-pki.lock";
  }
  return dir + (dir.back() == '/' ? "" : "/") + ".orvane-pki.lock";
}

Result<DirLock> LockDirectory(const std::string& dir, std::chrono::milliseconds wait,
                              LockMode mode) {
  const std::string path = LockFilePath(dir);
  bool missing = false;
  auto fd = openLockFile(path, mode, &missing);
  if (!fd) {
    return Fail(fd.error());
  }
  DirLock lock;
  const std::string shown = dir.empty() ? std::string(".") : dir;
  if (missing) {
    // A check in a directory no run has locked yet: nothing to hold.
    struct stat st;
    if (::stat(shown.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      lock.dir_ = shown;
    }
    return lock;
  }
  lock.fd_ = std::move(*fd);
  lock.dir_ = shown;
  // flock has no timeout of its own: poll, backing off to a tenth of a second,
  // so a run that waits behind a short one starts soon after it ends.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  const int op = (mode == LockMode::kRun ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(lock.fd_.get(), op) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return Fail(OsError("lock", path, errno));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Fail(waitedTooLong(path, lock.fd_.get(), wait));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return lock;
}

std::string NormalizePath(const std::string& path) {
  std::string full;
  if (!path.starts_with('/')) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    full = cwd ? std::string(cwd.get()) : std::string();
    full.push_back('/');
  }
  full.append(path);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) {
      end = full.size();
    }
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      // At the root ".." has nothing to remove: "/../a" gives "/a", and "/a/b/../c" gives "/a/c".
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out.append("/").append(p);
  }
  return out.empty() ? "/" : out;
}

FileIdentity IdentifyFile(const std::string& path) {
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    // The path stays empty because equality compares it too; two spellings of one file must match.
    return FileIdentity{.exists = true, .dev = st.st_dev, .ino = st.st_ino, .path = {}};
  }
  // A file still to be created: its directory may be reached through a
  // symbolic link, so resolve the directory when it exists.
  std::string dir(DirPart(path));
  std::string base(BasePart(path));
  if (base != "." && base != "..") {
    char resolved[PATH_MAX];
    // If /l links to /data, a missing "/l/new" becomes "/data/new", equal to the direct spelling.
    if (::realpath(dir.empty() ? "." : dir.c_str(), resolved) != nullptr) {
      return FileIdentity{.path = NormalizePath(std::string(resolved) + "/" + base)};
    }
  }
  return FileIdentity{.path = NormalizePath(path)};
}

}  // namespace orvane::platform
