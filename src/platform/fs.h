// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::platform {

// A move-only owner of a file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close error, which a plain destructor cannot.
  int Close();

 private:
  int fd_ = -1;
};

// Opens `path` read-only. Error: "open PATH: reason".
[[nodiscard]] Result<Fd> OpenRead(const std::string& path);

// Reads `fd` until end of input or until `max` bytes were read, whichever
// comes first. `name` names the source in errors ("read NAME: reason"). A
// caller that must refuse larger inputs uses ReadBounded instead.
[[nodiscard]] Result<Secret> ReadSecretAtMost(int fd, std::string_view name, size_t max);

// Reads a whole file. Errors name the operation and the path.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Same, for files that hold secrets (keys, encryption keys).
[[nodiscard]] Result<Secret> ReadSecretFile(const std::string& path);

// A file opened for a bounded read, with the bytes opening it already took.
struct OpenedFile {
  Fd fd;
  // At most one byte, read from a FIFO to learn whether a writer is there.
  std::string head = {};
};

// Opens `path` for reading. With `allow_fifo` the open does not wait for a
// writer on a FIFO (open(2) would block until one appears): a FIFO with no
// writer is refused, one with a writer is read normally. Without it the file
// is opened like any other. Errors: "open PATH: reason", "stat PATH: reason",
// "open PATH: FIFO has no writer", "read PATH: reason", "fcntl PATH: reason".
[[nodiscard]] Result<OpenedFile> OpenBounded(const std::string& path, bool allow_fifo);

// `head` followed by the rest of `fd`, refusing more than `max_bytes` in all
// (one byte more is read to tell). Errors: "read NAME: reason", "read NAME:
// larger than SIZE" with SIZE = SizeText(max_bytes) ("64 MiB").
[[nodiscard]] Result<std::string> ReadBounded(int fd, std::string_view name, size_t max_bytes,
                                              std::string_view head = {});

// Opens `path` read-only without waiting (a FIFO with no writer cannot hold
// the open) and refuses anything but a regular file. Errors: "open PATH:
// reason", "stat PATH: reason", "open PATH: not a regular file".
[[nodiscard]] Result<Fd> OpenRegular(const std::string& path);

// What a bounded file read accepts.
struct BoundedReadOptions {
  size_t max_bytes = 0;       // a larger file is refused, never read whole
  bool allow_fifo = false;    // see OpenBounded
  bool regular_only = false;  // see OpenRegular; takes precedence over allow_fifo
};

// OpenBounded then ReadBounded: the whole file at `path`, or the errors of
// either step.
[[nodiscard]] Result<std::string> ReadFileBounded(const std::string& path,
                                                  const BoundedReadOptions& opts);
// Same, for files that hold secrets.
[[nodiscard]] Result<Secret> ReadSecretFileBounded(const std::string& path,
                                                   const BoundedReadOptions& opts);

// Writes all of `data` to `fd`, completing short writes and retrying EINTR.
// Error: "write NAME: reason".
[[nodiscard]] Result<void> WriteAll(int fd, std::span<const uint8_t> data, std::string_view name);
[[nodiscard]] inline Result<void> WriteAll(int fd, std::string_view data, std::string_view name) {
  return WriteAll(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, name);
}

// Directory part of `path` up to and including its last slash ("" when none),
// and the rest.
std::string_view DirPart(std::string_view path);
std::string_view BasePart(std::string_view path);

// The system's temporary directory: $TMPDIR when set and non-empty, else /tmp.
std::string TempDir();

// A temporary file created exclusively (mode 0600) that is removed when the
// owner goes away unless Keep() was called. While it lives, a termination
// signal or the logger's fatal exit also removes it (platform/cleanup.h).
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  ~TempFile();

  const std::string& path() const { return path_; }
  Fd& fd() { return fd_; }
  // Forgets the file (renamed or removed by its user): it is no longer removed.
  void Keep();
  // Removes the file now (idempotent).
  void Remove();

 private:
  friend Result<TempFile> CreateTemp(std::string_view dir, std::string_view prefix);
  Fd fd_;
  std::string path_;
  int cleanup_slot_ = -1;  // its entry in the exit-cleanup table
};

// Creates "<dir>.orvane-pki.<prefix>.<pid>-<start>-<random decimal>"
// (platform/temp_name.h: the name tells a later run whether its maker is
// dead) with O_CREAT|O_EXCL|O_CLOEXEC and mode 0600. `dir` is used as given
// ("" means the current directory) and must end with a slash when non-empty.
[[nodiscard]] Result<TempFile> CreateTemp(std::string_view dir, std::string_view prefix);

// Renames `from` over `to`, nothing more. Error: "rename FROM TO: reason".
[[nodiscard]] Result<void> RenameOver(const std::string& from, const std::string& to);

// Flushes the directory that holds `path` (the current one for a bare name),
// so that renames into it survive a crash. Errors: "open DIR: reason",
// "sync DIR: reason".
[[nodiscard]] Result<void> SyncParentDir(const std::string& path);

struct AtomicWriteOptions {
  // Label in the temporary file's name (CreateTemp); empty means the
  // target's base name.
  std::string_view temp_prefix = {};
  // Mode set explicitly (not subject to the umask) before the first write.
  std::optional<mode_t> mode = {};
  // Owner and group given to the temporary file before its rename. Where one
  // is unset and the process runs as root, the file it replaces keeps its own.
  std::optional<uid_t> owner = {};
  std::optional<gid_t> group = {};
};

// The first half of WriteFileAtomic: `data` in a new temporary file in the
// directory of `path` (the current one for a bare name), its owner, group
// (see AtomicWriteOptions; "chown PATH123: reason") and mode set, flushed
// to stable storage and closed, for the caller to rename over `path`. On
// failure nothing is left behind. Errors: "write PATH: " followed by the
// failed step on the temporary file ("open DIR/.orvane-pki.BASE.TAG: No space
// left on device").
[[nodiscard]] Result<TempFile> WriteTempBeside(const std::string& path,
                                               std::span<const uint8_t> data,
                                               const AtomicWriteOptions& opts = {});

// Replaces `path` with `data` atomically: WriteTempBeside, then the rename
// over the target and the flush of its directory. Any failure before the
// rename leaves the target untouched and removes the temporary file. Errors:
// WriteTempBeside's, "rename FROM TO: reason", SyncParentDir's.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::span<const uint8_t> data,
                                           const AtomicWriteOptions& opts = {});
[[nodiscard]] inline Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                                  const AtomicWriteOptions& opts = {}) {
  return WriteFileAtomic(path, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, opts);
}

}  // namespace orvane::platform
