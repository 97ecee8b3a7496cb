// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files replaced together, whole or not at all. Every file of a set is
// written completely and flushed beside its target before the commit, so a
// failure while preparing leaves every target exactly as it was. The commit
// then records its intent (when asked), swaps each file into place in the
// order they were added, keeping what each swap displaced, and flushes each
// directory once; any failure on the way swaps everything back in reverse.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commit_record.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace orvane::platform {

// Given the error when a file's rename (or the flush of its directory) fails
// during a commit; returns the error the commit returns, e.g. the same error
// carrying a line under the file's own message.
using CommitErrorHook = std::function<Error(const Error&)>;

// A last step of a commit, run once every file is in place and flushed (e.g.
// the rename of a report that describes them); its failure undoes the commit.
using CommitStep = std::function<Result<void>()>;

class FileSet {
 public:
  FileSet() = default;
  FileSet(FileSet&&) noexcept = default;
  FileSet& operator=(FileSet&& other) noexcept = default;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // An uncommitted set removes its temporary files; targets stay as they were.
  ~FileSet() = default;

  // `data` written completely beside `target` with `opts` (mode, flushed),
  // to be swapped in by the commit. Errors: WriteTempBeside's ("write TARGET:
  // ...").
  [[nodiscard]] Result<void> Prepare(const std::string& target, std::span<const uint8_t> data,
                                     const AtomicWriteOptions& opts = {},
                                     CommitErrorHook on_commit_error = {});

  // Makes the commit of more than one file recoverable: before its first
  // rename it leaves an intent
  // record in `dir` (the directory of the run lock; commit_record.h), removed
  // when the commit ends, so that the run after a kill completes or undoes it.
  void RecordIntentIn(std::string dir) { intent_dir_ = std::move(dir); }

  // Puts every file in place in the order they were added, with termination
  // signals held back, flushes each directory of the set once, then runs
  // `last_step`. A target that is a directory is refused before anything is
  // renamed. On any failure every file already in place is swapped back, in
  // reverse order, so each target is the file it was (same bytes, same
  // inode), and no temporary file is left; the error is returned as the
  // failed file's hook makes it. A rollback that fails itself adds a line
  // naming each file left new. Errors: "rename FROM TO: reason", "sync DIR:
  // reason", the intent record's writer's, `last_step`'s.
  [[nodiscard]] Result<void> Commit(const CommitStep& last_step = {});

 private:
  struct Pending {
    TempFile temp;
    CommitEntry entry;
    CommitErrorHook on_commit_error;
  };
  Result<void> readyEntries();
  Result<void> swapAll(size_t* done);
  Result<void> syncDirs(size_t* failed);
  Error rollBack(size_t done, Error err);
  Error fail(Pending* f, Error err);

  std::vector<Pending> files_;
  std::string intent_dir_;
};

}  // namespace orvane::platform
