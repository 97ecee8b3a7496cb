// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files replaced together. Every file of a set is written completely and
// flushed beside its target before the first one is renamed, so a failure
// while preparing leaves every target exactly as it was; the commit then
// renames them in the order they were added.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"

namespace orvane::platform {

// Told the error when a file's rename (or the flush of its directory) fails
// during a commit, e.g. to log it under the file's own message.
using CommitErrorHook = std::function<void(const Error&)>;

class FileSet {
 public:
  FileSet() = default;
  FileSet(FileSet&&) noexcept = default;
  FileSet& operator=(FileSet&&) noexcept = default;
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;
  // An uncommitted set removes its temporary files; targets stay as they were.
  ~FileSet() = default;

  // `data` written completely beside `target` with `opts` (mode, flushed),
  // to be renamed by the commit. Errors: WriteTempBeside's ("write TARGET:
  // ...").
  [[nodiscard]] Result<void> Prepare(const std::string& target, std::span<const uint8_t> data,
                                     const AtomicWriteOptions& opts = {},
                                     CommitErrorHook on_commit_error = {});

  // Renames every file over its target in the order they were added, with
  // termination signals held back so that a signal cannot split the set,
  // then flushes the directories. On the first failed rename its hook is told
  // and the error returned: the files renamed before it stay in place, the
  // rest are removed. A failed flush is reported the same way (the files are
  // then all in place). Errors: "rename FROM TO: reason", "sync DIR: reason".
  [[nodiscard]] Result<void> Commit();

 private:
  struct Pending {
    TempFile temp;
    std::string target;
    CommitErrorHook on_commit_error;
  };
  std::vector<Pending> files_;
};

}  // namespace orvane::platform
