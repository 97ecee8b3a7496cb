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

FileSet& FileSet::operator=(FileSet&& other) noexcept {
  if (this != &other) {
    (void)syncRenamed(nullptr);
    files_ = std::move(other.files_);
    other.files_.clear();
  }
  return *this;
}

FileSet::~FileSet() {
  // Only a run that failed after a CommitAhead gets here with renamed files;
  // its own error is the one reported, so a failed flush is not.
  (void)syncRenamed(nullptr);
}

Result<void> FileSet::CommitAhead(const std::string& target) {
  auto f = std::find_if(files_.begin(), files_.end(),
                        [&](const Pending& p) { return !p.renamed && p.target == target; });
  if (f == files_.end()) {
    return Fail(Error::New(target + ": nothing pending"));
  }
  if (auto r = RenameOver(f->temp.path(), f->target); !r) {
    files_.erase(f);  // removes the temporary file
    return r;
  }
  f->temp.Keep();
  f->renamed = true;
  return {};
}

Result<void> FileSet::syncRenamed(Pending** failed) {
  std::vector<std::string_view> done;
  for (Pending& f : files_) {
    const std::string_view dir = DirPart(f.target);
    if (!f.renamed || std::find(done.begin(), done.end(), dir) != done.end()) {
      continue;
    }
    done.push_back(dir);
    if (auto r = SyncParentDir(f.target); !r) {
      if (failed != nullptr) {
        // Reported once, through the first file there with a hook.
        auto told = std::find_if(files_.begin(), files_.end(), [&](const Pending& p) {
          return DirPart(p.target) == dir && p.on_commit_error;
        });
        *failed = told != files_.end() ? &*told : &f;
      }
      return r;
    }
  }
  return {};
}

Result<void> FileSet::Commit() {
  // After a failure the set is spent: files not renamed are removed now.
  auto report = [this](Pending& f, Error err) -> Result<void> {
    CommitErrorHook hook = std::move(f.on_commit_error);
    files_.clear();
    return Fail(hook ? hook(err) : std::move(err));
  };
  {
    // A termination signal waits until every rename is done (or has failed):
    // its handler would otherwise end the run between two of them.
    TerminationSignalsBlocked hold;
    for (Pending& f : files_) {
      if (f.renamed) {
        continue;
      }
      if (auto r = RenameOver(f.temp.path(), f.target); !r) {
        // Flush what is already in place; the rename's error is the one to tell.
        (void)syncRenamed(nullptr);
        return report(f, r.error());
      }
      f.temp.Keep();
      f.renamed = true;
    }
  }
  Pending* failed = nullptr;
  if (auto r = syncRenamed(&failed); !r) {
    return report(*failed, r.error());
  }
  files_.clear();
  return {};
}

}  // namespace orvane::platform
