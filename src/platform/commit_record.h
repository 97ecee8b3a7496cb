// SPDX-License-Identifier: Apache-2.0
#pragma once

// The steps of a file set's commit, and what makes a commit a kill
// interrupted completable: each file's swap into place and its undoing, the
// intent record a commit leaves beside the set while it runs, the recovery
// the next run makes from that record, and the sweep of temporary files that
// dead runs left.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

namespace orvane::platform {

// One file of a commit: a complete temporary file and the target it replaces.
struct CommitEntry {
  std::string temp;    // absolute; after an exchange it holds the old file
  std::string target;  // absolute
  bool target_existed = false;
  ino_t ino = 0;  // the new file's, to find it after a kill
  off_t size = 0;
  // The old file's hard link, where the file system cannot exchange.
  std::string backup() const { return temp + "~"; }
};

// Puts `e`'s new file in place: renameat2(RENAME_EXCHANGE) over an existing
// target, which leaves the old file at e.temp; a plain rename where there is
// none; a hard link of the old file at e.backup() and a rename where the file
// system has no exchange. Error: "rename TEMP TARGET: reason".
[[nodiscard]] Result<void> SwapIn(const CommitEntry& e);

// Undoes SwapIn: the old file back at e.target (or, where there was none, the
// new one removed) and the new one at e.temp. Error: "rename ...: reason".
[[nodiscard]] Result<void> SwapOut(const CommitEntry& e);

// Removes what a finished SwapIn displaced (the old file at e.temp or its
// backup); errors are ignored, a later sweep takes what is left.
void DropDisplaced(const CommitEntry& e);

// The intent record of commits that lock directory `dir`: `dir` +
// ".orvane-pki.intent".
std::string IntentPath(const std::string& dir);

// Writes the record of `entries` to IntentPath(dir) atomically and flushes it
// and its directory. Errors: the writer's.
[[nodiscard]] Result<void> WriteIntent(const std::string& dir,
                                       std::span<const CommitEntry> entries);

// Whether an intent record is present in `dir`: a commit that a killed run
// left unfinished.
bool IntentPresent(const std::string& dir);

// What RecoverCommit did.
struct Recovery {
  enum class Outcome { kNone, kCompleted, kUndone } outcome = Outcome::kNone;
  size_t files = 0;  // the commit's files
};

// Finishes the commit whose intent record a killed run left in `dir`: when
// every new file the record names is found (in place or still at its
// temporary name) the commit is completed, otherwise every file in place is
// put back; then the record is removed. Call only under the run lock of `dir`.
// Errors: "read INTENT: not a commit record", the renames'.
[[nodiscard]] Result<Recovery> RecoverCommit(const std::string& dir);

// Removes from `dir` every temporary file of ours whose run is dead
// (IsDeadRunTemporary); returns how many. Unreadable directories count as
// holding none.
size_t SweepDeadTemporaries(const std::string& dir);

}  // namespace orvane::platform
