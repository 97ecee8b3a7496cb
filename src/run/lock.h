// SPDX-License-Identifier: Apache-2.0
#pragma once

// One run at a time on the same files, and the repair of what a killed run
// left before the next one starts.

#include "config/config.h"
#include "platform/error.h"
#include "platform/run_lock.h"

namespace orvane::run {

using config::Config;

// Takes the lock of `config`'s set: in the directory of the output that
// anchors it (the key's, or the passphrase file's when there is no key). A
// directory that does not exist is passed over (the write there fails later
// with its own message); none at all gives a lock that holds nothing.
// Errors: LockDirectory's.
[[nodiscard]] platform::Result<platform::DirLock> LockRun(const Config& config,
                                                          platform::LockMode mode);

// Under a run's `lock`: completes or undoes the commit a killed run left
// there (a warning says which), then removes the temporary files of dead
// runs beside each output and in the temporary directory. Errors:
// RecoverCommit's, carrying "Failed to recover an interrupted commit: …".
[[nodiscard]] platform::Result<void> RepairAfterKill(const Config& config,
                                                     const platform::DirLock& lock);

}  // namespace orvane::run
