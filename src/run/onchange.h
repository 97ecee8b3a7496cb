// SPDX-License-Identifier: Apache-2.0
#pragma once

// The onchange hook: a program (no shell) run after a run that changed files,
// typically to reload the service that reads them. A hook that fails is
// remembered beside the run's files and run again by the next run, changed
// or not, until it succeeds, so a reload is never lost.

#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"

namespace orvane::run {

// The variable that carries the changed paths to the hook, one per line.
inline constexpr std::string_view kChangedFilesVariable = "ORVANE_PKI_CHANGED";

// Where the pending hook of `config` is remembered: ".BASE.onchange-pending"
// beside the key file (the passphrase file without one); empty when the run
// writes neither.
std::string PendingHookPath(const config::Config& config);

// Whether config.OnChange failed at an earlier run and is owed: a pending
// record the runner wrote itself is there.
bool HookPending(const config::Config& config);

// What became of the hook.
enum class HookOutcome { kNotRun, kSucceeded, kFailed };

// Runs config.OnChange when `changed` (the paths this run wrote) is not empty
// or an earlier run left its hook pending, with the changed paths (this run's
// and the pending ones) in ORVANE_PKI_CHANGED, the process rules of every
// child and a deadline of config.OnChangeTimeout seconds. Success removes the
// pending record; a failure writes it (mode 0600) and returns "onchange
// PROGRAM failed: REASON; it runs again at the next run". `outcome`, when not
// null, receives what happened.
[[nodiscard]] platform::Result<void> RunOnChange(const config::Config& config,
                                                 const std::vector<std::string>& changed,
                                                 HookOutcome* outcome = nullptr);

}  // namespace orvane::run
