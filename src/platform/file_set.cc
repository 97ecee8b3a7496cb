// SPDX-License-Identifier: Apache-2.0
#include "platform/file_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/cleanup.h"

namespace orvane::platform {

namespace {

// The intent record outlives the process: its paths cannot depend on the
// directory the next run starts in.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) {
    return path;
  }
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

}  // namespace

Result<void> FileSet::Prepare(const std::string& target, std::span<const uint8_t> data,
                              const AtomicWriteOptions& opts, CommitErrorHook on_commit_error) {
  auto temp = WriteTempBeside(target, data, opts);
  if (!temp) {
    return Fail(temp.error());
  }
  CommitEntry entry{.temp = absolute(temp->path()), .target = absolute(target)};
  files_.push_back(Pending{std::move(*temp), std::move(entry), std::move(on_commit_error)});
  return {};
}

// What the commit needs to know of each file before its first rename: the
// new file's identity, to find it after a kill, and whether its target
// exists. A directory in a target's place is refused here, while nothing
// has moved.
Result<void> FileSet::readyEntries() {
  for (Pending& f : files_) {
    CommitEntry& e = f.entry;
    struct stat st;
    if (::lstat(e.temp.c_str(), &st) != 0) {
      return Fail(fail(&f, OsError("stat", f.temp.path(), errno)));
    }
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.target_existed = ::lstat(e.target.c_str(), &st) == 0;
    if (e.target_existed && S_ISDIR(st.st_mode)) {
      return Fail(fail(&f, OsError("rename", f.temp.path() + " " + e.target, EISDIR)));
    }
  }
  return {};
}

Result<void> FileSet::swapAll(size_t* done) {
  for (*done = 0; *done < files_.size(); ++*done) {
    if (auto r = SwapIn(files_[*done].entry); !r) {
      return r;
    }
  }
  return {};
}

// Flushes each directory of the set once, in the set's order; `failed` then
// names the file whose hook tells (the first one there with a hook).
Result<void> FileSet::syncDirs(size_t* failed) {
  std::vector<std::string_view> done;
  for (Pending& f : files_) {
    const std::string_view dir = DirPart(f.entry.target);
    if (std::ranges::find(done, dir) != done.end()) {
      continue;
    }
    done.push_back(dir);
    if (auto r = SyncParentDir(f.entry.target); !r) {
      auto told = std::ranges::find_if(files_, [&](const Pending& p) {
        return DirPart(p.entry.target) == dir && p.on_commit_error;
      });
      *failed = static_cast<size_t>((told != files_.end() ? &*told : &f) - files_.data());
      return r;
    }
  }
  return {};
}

Error FileSet::fail(Pending* f, Error err) {
  CommitErrorHook hook = f != nullptr ? std::move(f->on_commit_error) : CommitErrorHook();
  return hook ? hook(err) : std::move(err);
}

// Swaps the first `done` files back, last first. What cannot be swapped back
// is named in a line of `err`.
Error FileSet::rollBack(size_t done, Error err) {
  std::string left;
  for (size_t i = done; i-- > 0;) {
    if (auto r = SwapOut(files_[i].entry); !r) {
      left += (left.empty() ? "" : ", ") + files_[i].entry.target + " (" + r.error().Text() + ")";
    }
  }
  size_t ignored = 0;
  (void)syncDirs(&ignored);
  if (!left.empty()) {
    return WithErrorLine(err, "Rollback failed; left in the new state: " + left);
  }
  return err;
}

Result<void> FileSet::Commit(const CommitStep& last_step) {
  // A termination signal waits until the commit is done or undone: its
  // handler would otherwise end the run between two renames.
  TerminationSignalsBlocked hold;
  std::vector<Pending> files;  // the set is spent whatever happens
  auto spent = [&] { files = std::move(files_); };
  if (auto r = readyEntries(); !r) {
    spent();
    return r;
  }
  std::vector<CommitEntry> entries;
  for (const Pending& f : files_) {
    entries.push_back(f.entry);
  }
  // One file needs no record: its one swap is atomic, and what it displaced
  // is a dead run's temporary file for the next run's sweep.
  const bool recorded = !intent_dir_.empty() && files_.size() > 1;
  if (recorded) {
    if (auto r = WriteIntent(intent_dir_, entries); !r) {
      spent();
      return r;
    }
  }
  size_t done = 0, failed = 0;
  Result<void> r = swapAll(&done);
  failed = done;
  if (r) {
    r = syncDirs(&failed);
    done = files_.size();
  }
  if (r && last_step) {
    r = last_step();
    failed = files_.size();
  }
  if (!r) {
    Error err = rollBack(done, fail(failed < files_.size() ? &files_[failed] : nullptr, r.error()));
    r = Fail(std::move(err));
  } else {
    std::ranges::for_each(entries, DropDisplaced);
  }
  if (recorded) {
    ::unlink(IntentPath(intent_dir_).c_str());
  }
  spent();  // removes what is left at the temporary names
  return r;
}

}  // namespace orvane::platform
