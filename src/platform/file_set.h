// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files replaced together. Every file of a set is written completely and
// flushed beside its target before the first one is renamed, so a failure
// while preparing leaves every target exactly as it was; the commit then
// renames them in the order they were added and flushes each directory once.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace orvane::platform {

// Given the error when a file's rename (or the flush of its directory) fails
// during a commit; returns the error the commit returns, e.g. the same error
// carrying a line under the file's own message.
using CommitErrorHook = std::function<Error(const Error&)>;

class FileSet {
 public:
  FileSet() = default;
  FileSet(FileSet&&) noexcept = default;
  FileSet& operator=(FileSet&& other) noexcept;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // An uncommitted set removes its temporary files; targets stay as they were,
  // but for files renamed ahead (CommitAhead), whose directories it flushes.
  ~FileSet();

  // `data` written completely beside `target` with `opts` (mode, flushed),
  // to be renamed by the commit. Errors: WriteTempBeside's ("write TARGET:
  // ...").
  [[nodiscard]] Result<void> Prepare(const std::string& target, std::span<const uint8_t> data,
                                     const AtomicWriteOptions& opts = {},
                                     CommitErrorHook on_commit_error = {});

  // Renames `target`'s pending file over it now, ahead of the rest of the
  // set: for a file that must be in place before the work that fills the rest,
  // and stay whatever becomes of it. Its directory is flushed with the others
  // by Commit (or when the set is dropped). A failed rename removes the file
  // from the set. Errors: "rename FROM TO: reason"; "TARGET: nothing pending".
  [[nodiscard]] Result<void> CommitAhead(const std::string& target);

  // Renames every file not yet renamed over its target in the order they were
  // added, with termination signals held back so that a signal cannot split
  // the set, then flushes each directory of the set once. On the first failed
  // rename the error (as its hook makes it) is returned: the files renamed before
  // it stay in place, the rest are removed. A failed flush is reported the
  // same way, through the first file in that directory with a hook (the files are
  // then all in place). Errors: "rename FROM TO: reason", "sync DIR: reason".
  [[nodiscard]] Result<void> Commit();

 private:
  struct Pending {
    TempFile temp;
    std::string target;
    CommitErrorHook on_commit_error;
    bool renamed = false;
  };
  // Flushes each directory holding a renamed file once, in the set's order,
  // stopping at the first failure; `failed` then names the file to tell.
  Result<void> syncRenamed(Pending** failed);

  std::vector<Pending> files_;
};

}  // namespace orvane::platform
