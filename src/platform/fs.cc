// SPDX-License-Identifier: Apache-2.0
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/cleanup.h"
#include "platform/temp_name.h"

namespace orvane::platform {

// Provides descriptor ownership, whole-file and size-limited reads, and file replacement through a
// temporary file. The unbounded and bounded readers share one read loop, readAllInto; the bounded
// ones ask it for one byte past the limit and refuse the input if that byte arrives. A replacement
// runs in a fixed order: create the temporary file beside the target, set owner and mode, write,
// flush, close, rename, then flush the directory. Until Keep is called, the TempFile object owns
// the name, so an early return on that path also unlinks the file.
Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, a self-move would close the descriptor and then keep its now stale number.
  if (this != &o) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int Fd::Close() {
  if (fd_ < 0) {
    return 0;
  }
  // The member is emptied before the close, so the destructor cannot close the same number again,
  // by then perhaps reused for another file. A second call finds -1 and returns 0.
  int rc = ::close(release());
  // Linux releases the descriptor even when close reports an error: never retry.
  return rc == 0 ? 0 : errno;
}

Result<Fd> OpenRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(OsError("open", path, errno));
  }
  return Fd(fd);
}

namespace {

// Fills one growing buffer, where `len` counts the bytes really read and out.size() is the space
// made ready for them. Reaching `max` is not an error: the loop just stops and leaves the rest
// unread.
template <typename Buffer>
Result<Buffer> readAllInto(int fd, std::string_view name, size_t max = SIZE_MAX) {
  Buffer out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is only a hint, as the file may change while it is read. Capping at max - 1 before
    // adding one keeps the sum from wrapping when max is SIZE_MAX.
    out.reserve(std::min(static_cast<size_t>(st.st_size), max - 1) + 1);
  }
  size_t len = 0;
  while (len < max) {
    if (out.size() - len < 4096) {
      // Grows by 64 KiB at first, and by half of what was read once that is more: at 200000 bytes
      // the buffer becomes 300000. The result always exceeds `len`, so read is never asked for
      // zero bytes and a return of 0 does mean end of input.
      out.resize(std::min(len + std::max<size_t>(65536, len / 2), max));
    }
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int err = errno;
      return Fail(OsError("read", name, err));
    }
    if (n == 0) {
      break;
    }
    len += static_cast<size_t>(n);
  }
  // Cuts off the space that was made ready but never filled.
  out.resize(len);
  return out;
}

template <typename Buffer>
Result<Buffer> readFileInto(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) {
    return Fail(fd.error());
  }
  return readAllInto<Buffer>(fd->get(), path);
}

}  // namespace

Result<Secret> ReadSecretAtMost(int fd, std::string_view name, size_t max) {
  return readAllInto<Secret>(fd, name, max);
}
Result<std::string> ReadFile(const std::string& path) { return readFileInto<std::string>(path); }
Result<Secret> ReadSecretFile(const std::string& path) { return readFileInto<Secret>(path); }

Result<Fd> OpenRegular(const std::string& path) {
  int raw;
  do {
    // O_NONBLOCK keeps a FIFO without a writer from stalling the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    return Fail(OsError("open", path, errno));
  }
  Fd fd(raw);
  struct stat st;
  // The type is taken from the open descriptor, not the path, so it describes the very file that
  // will be read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(OsError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::New("open " + path + ": not a regular file"));
  }
  // Reads of a regular file never wait; the flag only mattered for the open.
  return fd;
}

Result<OpenedFile> OpenBounded(const std::string& path, bool allow_fifo) {
  if (!allow_fifo) {
    auto fd = OpenRead(path);
    if (!fd) {
      return Fail(fd.error());
    }
    return OpenedFile{.fd = std::move(*fd)};
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Fail(OsError("open", path, errno));
  }
  OpenedFile file{.fd = Fd(fd)};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Fail(OsError("stat", path, errno));
  }
  if (S_ISFIFO(st.st_mode)) {
    // Non-blocking: end of input at once when no writer is connected.
    char c;
    ssize_t n;
    do {
      // One byte is asked for because the result tells three cases apart: 0 means no writer, 1
      // means a writer with data, and EAGAIN means a writer that has sent nothing yet.
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      return Fail(Error::New("open " + path + ": FIFO has no writer"));
    }
    if (n > 0) {
      // A byte read from a FIFO cannot be put back, so it travels in `head` and the reader must
      // place it before the rest.
      file.head.push_back(c);
    } else if (errno != EAGAIN) {
      return Fail(OsError("read", path, errno));
    }
  }
  // The writer is there (or none is needed): later reads may wait for data.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(OsError("fcntl", path, errno));
  }
  return file;
}

namespace {

template <typename Buffer>
Result<Buffer> readBoundedInto(int fd, std::string_view name, size_t max_bytes,
                               std::string_view head) {
  // With max_bytes 10 and a one-byte head, room is 11 - 1 = 10, so at most 11 bytes are gathered
  // and the eleventh proves the input too large. The min keeps the subtraction from wrapping when
  // the head alone is over the limit; room is then 0 and nothing is read.
  size_t room = max_bytes + 1 - std::min(head.size(), max_bytes + 1);
  auto rest = readAllInto<Buffer>(fd, name, room);
  if (!rest) {
    return Fail(rest.error());
  }
  Buffer out;
  if (head.empty()) {
    out = std::move(*rest);
  } else {
    out.reserve(head.size() + rest->size());
    out.append(head);
    out.append(std::string_view(reinterpret_cast<const char*>(rest->data()), rest->size()));
  }
  if (out.size() > max_bytes) {
    return Fail(Error::New("read " + std::string(name) + ": larger than " + SizeText(max_bytes)));
  }
  return out;
}

template <typename Buffer>
Result<Buffer> readFileBoundedInto(const std::string& path, const BoundedReadOptions& opts) {
  if (opts.regular_only) {
    auto fd = OpenRegular(path);
    if (!fd) {
      return Fail(fd.error());
    }
    return readBoundedInto<Buffer>(fd->get(), path, opts.max_bytes, {});
  }
  auto file = OpenBounded(path, opts.allow_fifo);
  if (!file) {
    return Fail(file.error());
  }
  return readBoundedInto<Buffer>(file->fd.get(), path, opts.max_bytes, file->head);
}

}  // namespace

Result<std::string> ReadBounded(int fd, std::string_view name, size_t max_bytes,
                                std::string_view head) {
  return readBoundedInto<std::string>(fd, name, max_bytes, head);
}
Result<std::string> ReadFileBounded(const std::string& path, const BoundedReadOptions& opts) {
  return readFileBoundedInto<std::string>(path, opts);
}
Result<Secret> ReadSecretFileBounded(const std::string& path, const BoundedReadOptions& opts) {
  return readFileBoundedInto<Secret>(path, opts);
}

Result<void> WriteAll(int fd, std::span<const uint8_t> data, std::string_view name) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail(OsError("write", name, errno));
    }
    if (n == 0) {
      // A write that takes nothing sets no errno and would make this loop spin, so it is reported
      // as EIO.
      return Fail(OsError("write", name, EIO));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// For "/a/b.txt" this gives "/a/" and BasePart gives "b.txt"; the two always join back to the
// path. Both return views into the argument, which must outlive them.
std::string_view DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string_view BasePart(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// The source is left with an empty path and slot -1, so its destructor neither unlinks the file
// nor gives up the slot that now belongs here.
TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::exchange(o.path_, std::string())),
      cleanup_slot_(std::exchange(o.cleanup_slot_, -1)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is removed first; otherwise its name would be forgotten and the file
    // left on disk.
    Remove();
    fd_ = std::move(o.fd_);
    path_ = std::exchange(o.path_, std::string());
    cleanup_slot_ = std::exchange(o.cleanup_slot_, -1);
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Keep() {
  path_.clear();
  UnregisterTempPath(std::exchange(cleanup_slot_, -1));
}

void TempFile::Remove() {
  fd_ = Fd();
  if (!path_.empty()) {
    // Unregistered only after the unlink: a signal in between finds the file
    // already gone, never a file nobody will remove.
    ::unlink(path_.c_str());
    path_.clear();
  }
  UnregisterTempPath(std::exchange(cleanup_slot_, -1));
}

Result<TempFile> CreateTemp(std::string_view dir, std::string_view prefix) {
  int last_errno = EEXIST;
  const std::string head = std::string(dir) + TempNamePrefix(prefix);
  std::string name;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != sizeof r) {
      // A weaker number is good enough here, since O_EXCL, not randomness, guarantees that the
      // name is new.
      r = static_cast<uint32_t>(::random());
    }
    name.assign(head).append(std::to_string(r));
    // Created and registered with termination signals held back, so their
    // handler never misses a file that exists.
    TerminationSignalsBlocked hold;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      TempFile t;
      t.fd_ = Fd(fd);
      t.path_ = name;
      t.cleanup_slot_ = RegisterTempPath(name.c_str());
      // A file that could not be registered would outlive a termination signal, so it is removed
      // at once and the call fails.
      if (t.cleanup_slot_ < 0) {
        t.Remove();
        return Fail(OsError("open", name, EMFILE));
      }
      return t;
    }
    last_errno = errno;
    // Only a taken name or an interrupted open is worth another number; an error such as a missing
    // directory would come back on each attempt.
    if (last_errno != EEXIST && last_errno != EINTR) {
      break;
    }
  }
  return Fail(OsError("open", name, last_errno));
}

Result<void> RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(OsError("rename", from + " " + to, errno));
  }
  return {};
}

// The new content is in place either way; a failure here is still reported,
// since durability was not achieved.
Result<void> SyncParentDir(const std::string& path) {
  std::string dir(DirPart(path));
  std::string dir_path = dir.empty() ? std::string(".") : dir;
  int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    return Fail(OsError("open", dir_path, errno));
  }
  Fd dir_fd(dfd);
  // EINVAL is let pass because some file systems do not support fsync on a directory.
  if (::fsync(dfd) != 0 && errno != EINVAL) {
    return Fail(OsError("sync", dir_path, errno));
  }
  return {};
}

namespace {

// The owner and group the temporary file for `target` takes: those asked
// for, and as root those of the file it replaces for the rest; -1 keeps ours.
std::pair<uid_t, gid_t> ownerFor(const std::string& target, const AtomicWriteOptions& opts) {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  struct stat st;
  // Only root can generally give files away, so other users skip the lookup. A missing target
  // leaves both ids at -1, which fchown takes as "do not change".
  if (::geteuid() == 0 && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    uid = st.st_uid;
    gid = st.st_gid;
  }
  // Each id is settled on its own: as root, with a target owned by 1000:1000 and only group 50
  // asked for, the result is 1000:50.
  return {opts.owner.value_or(uid), opts.group.value_or(gid)};
}

// The steps of WriteTempBeside on the temporary file `tmp`; errors name it.
// The owner is set before the mode, since a change of owner may clear mode bits.
Result<void> fillTemp(TempFile& tmp, std::span<const uint8_t> data, const std::string& target,
                      const AtomicWriteOptions& opts) {
  const int fd = tmp.fd().get();
  const auto [uid, gid] = ownerFor(target, opts);
  if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
      ::fchown(fd, uid, gid) != 0) {
    return Fail(OsError("chown", tmp.path(), errno));
  }
  // Without a mode the file keeps the 0600 it was created with, whatever the mode of the target.
  const std::optional<mode_t> mode = opts.mode;
  if (mode && ::fchmod(fd, *mode) != 0) {
    return Fail(OsError("chmod", tmp.path(), errno));
  }
  if (auto w = WriteAll(fd, data, tmp.path()); !w) {
    return Fail(w.error());
  }
  // The data must reach the disk before the caller renames, or a crash could leave the target's
  // name on incomplete content.
  if (::fsync(fd) != 0) {
    return Fail(OsError("sync", tmp.path(), errno));
  }
  // Closed by hand because some write errors show up only at close, and the destructor would drop
  // them. From here on `tmp` holds just the name.
  if (int err = tmp.fd().Close(); err != 0) {
    return Fail(OsError("close", tmp.path(), err));
  }
  return {};
}

}  // namespace

Result<TempFile> WriteTempBeside(const std::string& path, std::span<const uint8_t> data,
                                 const AtomicWriteOptions& opts) {
  if (path.empty()) {
    return Fail(OsError("open", path, ENOENT));
  }
  std::string_view prefix = opts.temp_prefix.empty() ? BasePart(path) : opts.temp_prefix;
  auto tmp = CreateTemp(DirPart(path), prefix);
  // Creation and filling report through one result, so both kinds of failure get the same "write
  // PATH: " prefix below.
  Result<void> filled = {};
  if (!tmp) {
    filled = Fail(tmp.error());
  } else {
    filled = fillTemp(*tmp, data, path, opts);
  }
  if (!filled) {
    // The temporary name alone does not say which file was being written.
    // Returning removes the temporary file.
    return Fail(Wrap(Error::New("write " + path), filled.error()));
  }
  return std::move(*tmp);
}

Result<void> WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                             const AtomicWriteOptions& opts) {
  auto tmp = WriteTempBeside(path, data, opts);
  if (!tmp) {
    return Fail(tmp.error());
  }
  // On failure `tmp` still owns its name, so returning unlinks the temporary file and the target
  // stays as it was.
  if (auto r = RenameOver(tmp->path(), path); !r) {
    return r;
  }
  tmp->Keep();  // renamed: nothing left to remove
  return SyncParentDir(path);
}

}  // namespace orvane::platform
