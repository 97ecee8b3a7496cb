// SPDX-License-Identifier: Apache-2.0
#include "platform/commit_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "platform/fs.h"
#include "platform/temp_name.h"

namespace orvane::platform {

namespace {

// Moves a commit's files into place by renaming, so that the old file stays reachable until its
// swap is finished or undone. Recovery rests on the intent record: intentText and parseIntent are
// its two directions, and locate compares each entry's inode and size with the disk to see how far
// the killed run got. RecoverCommit then rolls the whole set forward through SwapIn and
// DropDisplaced, or back through SwapOut, and removes the record last. An error on the way leaves
// the record in place, so a later run can try again.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) {
    return std::string(name);
  }
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

Result<void> renameFailed(const std::string& from, const std::string& to, int err) {
  return Fail(OsError("rename", from + " " + to, err));
}

// Uses lstat, so a dangling symlink counts as present; a failed lstat of whatever kind counts as
// absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The file systems that cannot exchange say so with one of these.
bool noExchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

Result<void> SwapIn(const CommitEntry& e) {
  if (!e.target_existed) {
    if (::rename(e.temp.c_str(), e.target.c_str()) != 0) {
      return renameFailed(e.temp, e.target, errno);
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, e.temp.c_str(), AT_FDCWD, e.target.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (!noExchange(errno)) {
    return renameFailed(e.temp, e.target, errno);
  }
  // No exchange here: the old file keeps a second name until the commit ends.
  const std::string backup = e.backup();
  // The link comes before the rename, so the old content keeps a name throughout and the target
  // path is at no moment missing. link does not overwrite: a leftover backup makes it fail, which
  // is why completeCommit unlinks one first.
  if (::link(e.target.c_str(), backup.c_str()) != 0) {
    return Fail(OsError("link", e.target + " " + backup, errno));
  }
  if (::rename(e.temp.c_str(), e.target.c_str()) != 0) {
    // Saved because the unlink below may overwrite errno.
    const int err = errno;
    ::unlink(backup.c_str());
    return renameFailed(e.temp, e.target, err);
  }
  return {};
}

Result<void> SwapOut(const CommitEntry& e) {
  if (!e.target_existed) {
    if (::rename(e.target.c_str(), e.temp.c_str()) != 0) {
      return renameFailed(e.target, e.temp, errno);
    }
    return {};
  }
  const std::string backup = e.backup();
  // SwapIn leaves a backup just where it could not exchange, so its presence tells which way the
  // old file has to come back.
  if (exists(backup)) {
    if (::rename(backup.c_str(), e.target.c_str()) != 0) {
      return renameFailed(backup, e.target, errno);
    }
    return {};
  }
  if (::renameat2(AT_FDCWD, e.temp.c_str(), AT_FDCWD, e.target.c_str(), RENAME_EXCHANGE) != 0) {
    return renameFailed(e.temp, e.target, errno);
  }
  return {};
}

void DropDisplaced(const CommitEntry& e) {
  // With no previous target the swap was a plain rename, which displaced nothing. Otherwise the
  // old file has one of the two names, and the unlink of the other fails harmlessly.
  if (e.target_existed) {
    ::unlink(e.temp.c_str());
    ::unlink(e.backup().c_str());
  }
}

std::string IntentPath(const std::string& dir) { return join(dir, ".orvane-pki.intent"); }

bool IntentPresent(const std::string& dir) { return exists(IntentPath(dir)); }

namespace {

constexpr std::string_view kIntentHeader = "orvane-pki commit\n";

// One entry per line: "EXISTED INO SIZE LEN:TEMP LEN:TARGET"; the lengths let
// a path hold any byte.
std::string intentText(std::span<const CommitEntry> entries) {
  std::string text(kIntentHeader);
  for (const CommitEntry& e : entries) {
    text += e.target_existed ? "1 " : "0 ";
    // For inode 7, size 20, "/d/a" replacing an existing "/d/b", the line reads "1 7 20 4:/d/a
    // 4:/d/b".
    text += std::to_string(e.ino) + " " + std::to_string(e.size) + " ";
    text += std::to_string(e.temp.size()) + ":" + e.temp + " ";
    text += std::to_string(e.target.size()) + ":" + e.target + "\n";
  }
  return text;
}

// Reads a decimal number and the separator after it from `in`.
template <typename T>
bool takeNumber(std::string_view& in, char separator, T* out) {
  auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), *out);
  // The end check comes before *end is read: a number that runs to the end of the input has no
  // separator and is refused. On failure `in` is not advanced.
  if (ec != std::errc() || end == in.data() + in.size() || *end != separator) {
    return false;
  }
  in.remove_prefix(static_cast<size_t>(end - in.data()) + 1);
  return true;
}

bool takePath(std::string_view& in, char separator, std::string* out) {
  size_t len = 0;
  // in.size() must exceed len, or in[len] would read past the end. From "4:/d/a 4:/d/b", len is 4,
  // in[4] is the space, and five bytes are then dropped.
  if (!takeNumber(in, ':', &len) || in.size() <= len || in[len] != separator) {
    return false;
  }
  out->assign(in.substr(0, len));
  in.remove_prefix(len + 1);
  return !out->empty();
}

// One malformed entry rejects the whole record, so a truncated one is not followed in part. A
// header alone gives an empty list, not nullopt.
std::optional<std::vector<CommitEntry>> parseIntent(std::string_view in) {
  if (!in.starts_with(kIntentHeader)) {
    return std::nullopt;
  }
  in.remove_prefix(kIntentHeader.size());
  std::vector<CommitEntry> entries;
  while (!in.empty()) {
    CommitEntry e;
    int existed = 0;
    if (!takeNumber(in, ' ', &existed) || !takeNumber(in, ' ', &e.ino) ||
        !takeNumber(in, ' ', &e.size) || !takePath(in, ' ', &e.temp) ||
        !takePath(in, '\n', &e.target)) {
      return std::nullopt;
    }
    e.target_existed = existed == 1;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

Result<void> WriteIntent(const std::string& dir, std::span<const CommitEntry> entries) {
  // Created 0600 like every temporary file; nothing of it is secret.
  auto written = WriteFileAtomic(IntentPath(dir), intentText(entries), {.temp_prefix = "intent"});
  if (!written) {
    // Renamed but not flushed, perhaps: no commit follows it.
    ::unlink(IntentPath(dir).c_str());
  }
  return written;
}

namespace {

// Where a commit's new file is: in place, still at its temporary name, or
// nowhere (removed by someone else).
enum class Where { kInPlace, kPending, kLost };

// A rename keeps the inode, so the new file is recognised under either name, while an old file
// exchanged to e.temp has a different one.
Where locate(const CommitEntry& e) {
  auto is_new = [&e](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && st.st_ino == e.ino && st.st_size == e.size;
  };
  if (is_new(e.target)) {
    return Where::kInPlace;
  }
  return is_new(e.temp) ? Where::kPending : Where::kLost;
}

Result<void> completeCommit(std::vector<CommitEntry>& entries) {
  for (CommitEntry& e : entries) {
    // Entries already in place are skipped, which lets a recovery that was itself killed be
    // repeated.
    if (locate(e) == Where::kPending) {
      // A backup linked before the kill names the old file, still in place.
      ::unlink(e.backup().c_str());
      // Looked up afresh because SwapIn chooses its method by this flag, and an exchange fails
      // when the target is missing.
      e.target_existed = exists(e.target);
      if (auto r = SwapIn(e); !r) {
        return r;
      }
    }
  }
  // Old files go only after all swaps have succeeded; an earlier failure returns with them still
  // on disk.
  for (const CommitEntry& e : entries) {
    DropDisplaced(e);
  }
  return {};
}

Result<void> undoCommit(const std::vector<CommitEntry>& entries) {
  // Goes backwards through the record. Entries not in place just lose their temporary and backup.
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (locate(*e) == Where::kInPlace) {
      if (auto r = SwapOut(*e); !r) {
        return r;
      }
    }
    ::unlink(e->temp.c_str());
    ::unlink(e->backup().c_str());
  }
  return {};
}

}  // namespace

Result<Recovery> RecoverCommit(const std::string& dir) {
  const std::string path = IntentPath(dir);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Recovery{};
  }
  // The record says which files to rename over which: only one the runner
  // wrote itself is followed, never one another user put beside the set.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(Error::New("read " + path + ": not a commit record of this user (owned by uid " +
                           std::to_string(st.st_uid) + ", the tool runs as uid " +
                           std::to_string(::geteuid()) + ")"));
  }
  auto text = ReadFileBounded(path, {.max_bytes = 1 << 20, .regular_only = true});
  if (!text) {
    return Fail(text.error());
  }
  auto entries = parseIntent(*text);
  if (!entries) {
    return Fail(Error::New("read " + path + ": not a commit record"));
  }
  // Decided for the whole set before anything moves: with one of three new files lost, the other
  // two are put back or discarded.
  const bool complete = std::ranges::none_of(
      *entries, [](const CommitEntry& e) { return locate(e) == Where::kLost; });
  if (auto r = complete ? completeCommit(*entries) : undoCommit(*entries); !r) {
    return Fail(r.error());
  }
  // The renames are flushed before the record is unlinked; otherwise a crash could keep the
  // removal but lose a rename, with nothing left to recover from.
  for (const CommitEntry& e : *entries) {
    (void)SyncParentDir(e.target);
  }
  if (::unlink(path.c_str()) != 0) {
    return Fail(OsError("remove", path, errno));
  }
  (void)SyncParentDir(path);
  return Recovery{.outcome = complete ? Recovery::Outcome::kCompleted : Recovery::Outcome::kUndone,
                  .files = entries->size()};
}

size_t SweepDeadTemporaries(const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) {
    return 0;
  }
  // Names are copied out first, since readdir may reuse its entry and POSIX leaves open whether it
  // still returns files removed during the walk.
  std::vector<std::string> dead;
  while (const dirent* entry = ::readdir(d.get())) {
    if (IsDeadRunTemporary(entry->d_name)) {
      dead.emplace_back(entry->d_name);
    }
  }
  size_t removed = 0;
  for (const std::string& name : dead) {
    removed += ::unlink(join(dir, name).c_str()) == 0 ? 1 : 0;
  }
  return removed;
}

}  // namespace orvane::platform
