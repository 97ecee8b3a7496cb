// SPDX-License-Identifier: Apache-2.0
#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::platform {

// Takes an exclusive directory lock by polling, and reduces paths to identities that can be
// compared. IdentifyFile asks the filesystem first and falls back on NormalizePath, which works on
// the text alone apart from getcwd. The functions share no state: the lock lives in the returned
// DirLock, so a caller must keep that object for as long as it needs the directory.
Result<DirLock> LockDirectory(const std::string& dir, std::chrono::milliseconds wait) {
  const std::string path = dir.empty() ? std::string(".") : dir;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENOTDIR also covers a plain file at the path, so success alone does not mean a lock is held.
    if (errno == ENOENT || errno == ENOTDIR) {
      return DirLock();
    }
    return Fail(OsError("open", path, errno));
  }
  DirLock lock;
  lock.fd_ = Fd(fd);
  lock.dir_ = path;
  // flock has no timeout of its own: poll, backing off to a tenth of a second,
  // so a run that waits behind a short one starts soon after it ends.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return Fail(OsError("lock", path, errno));
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked only after a failed try, so a zero wait still makes one attempt.
    if (now >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      return Fail(Error::New("lock " + path + ": another run holds the lock (waited " +
                             std::to_string(secs) + " s)"));
    }
    // Cut to the time left, so one last try follows at the deadline.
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
