// SPDX-License-Identifier: Apache-2.0
#include "platform/file_set.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/cleanup.h"

namespace orvane::platform {

Result<void> FileSet::Prepare(const std::string& target, std::span<const uint8_t> data,
                              const AtomicWriteOptions& opts, CommitErrorHook on_commit_error) {
  auto temp = WriteTempBeside(target, data, opts);
  if (!temp) {
    return Fail(temp.error());
  }
  files_.push_back(Pending{std::move(*temp), target, std::move(on_commit_error)});
  return {};
}

Result<void> FileSet::Commit() {
  std::vector<std::string> dirs;
  for (const auto& f : files_) {
    std::string dir(DirPart(f.target));
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(dir);
    }
  }
  // After a failure the set is spent: files not renamed are removed now.
  auto report = [this](Pending& f, Error err) -> Result<void> {
    CommitErrorHook hook = std::move(f.on_commit_error);
    files_.clear();
    if (hook) {
      hook(err);
    }
    return Fail(std::move(err));
  };
  {
    // A termination signal waits until every rename is done (or has failed):
    // its handler would otherwise end the run between two of them.
    TerminationSignalsBlocked hold;
    for (size_t i = 0; i < files_.size(); ++i) {
      Pending& f = files_[i];
      if (auto r = RenameOver(f.temp.path(), f.target); !r) {
        // Flush what is already in place; the rename's error is the one to tell.
        for (size_t j = 0; j < i; ++j) {
          (void)SyncParentDir(files_[j].target);
        }
        return report(f, r.error());
      }
      f.temp.Keep();
    }
  }
  for (const auto& dir : dirs) {
    auto first_in_dir = std::find_if(files_.begin(), files_.end(),
                                     [&](const Pending& f) { return DirPart(f.target) == dir; });
    if (auto r = SyncParentDir(first_in_dir->target); !r) {
      return report(*first_in_dir, r.error());
    }
  }
  files_.clear();
  return {};
}

}  // namespace orvane::platform
