// SPDX-License-Identifier: Apache-2.0
#include "run/lock.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "config/run_files.h"
#include "log/log.h"
#include "platform/commit_record.h"
#include "platform/fs.h"

namespace orvane::run {

namespace {
// How long a run waits for another run on the same files to finish.
constexpr std::chrono::seconds kRunLockWait{60};
}  // namespace

platform::Result<platform::DirLock> LockRun(const Config& config, platform::LockMode mode) {
  std::vector<const config::RunFile*> anchors = config::ActiveOutputs(config);
  std::erase_if(anchors, [](const config::RunFile* f) { return f->lock_rank == 0; });
  std::ranges::stable_sort(anchors, {}, &config::RunFile::lock_rank);
  for (const config::RunFile* f : anchors) {
    auto lock = platform::LockDirectory(std::string(platform::DirPart(f->path(config))),
                                        kRunLockWait, mode);
    if (!lock || lock->held() || !lock->dir().empty()) {
      return lock;
    }
  }
  return platform::DirLock();
}

platform::Result<void> RepairAfterKill(const Config& config, const platform::DirLock& lock) {
  if (!lock.held()) {
    return {};
  }
  auto recovered = platform::RecoverCommit(lock.dir());
  if (!recovered) {
    const platform::Error& err = recovered.error();
    return platform::Fail(log::WithLine(err, "Failed to recover an interrupted commit: %v", err));
  }
  using Outcome = platform::Recovery::Outcome;
  if (recovered->outcome != Outcome::kNone) {
    log::RunWarningf("%s the commit of %d files that an interrupted run left (%s)",
                     recovered->outcome == Outcome::kCompleted ? "Completed" : "Undid",
                     recovered->files, platform::IntentPath(lock.dir()));
  }
  // Only dead runs' files go: a live run's temporary files stay, wherever
  // they are.
  std::vector<std::string> dirs = {platform::TempDir()};
  for (const config::RunFile* f : config::ActiveOutputs(config)) {
    dirs.emplace_back(platform::DirPart(f->path(config)));
  }
  std::ranges::sort(dirs);
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const std::string& dir : dirs) {
    platform::SweepDeadTemporaries(dir);
  }
  return {};
}

}  // namespace orvane::run
