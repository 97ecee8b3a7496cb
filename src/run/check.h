// SPDX-License-Identifier: Apache-2.0
#pragma once

// -check: what a run of the configuration would do, and whether it would
// fail, found by reading only.

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"
#include "run/converge.h"

namespace orvane::run {

// Reads the run's inputs (the passphrase derived), plans, and makes every
// check the run makes before its first write, writing nothing at all: what
// CheckBeforeWriting refuses; for a planned certificate the signer (a CA,
// valid at the start the run uses, its key opening as the key of its
// certificate); every key the run opens opening under its passphrase; every
// file to be written in a directory the run can write, and not a directory
// itself. Errors: the first the run itself would fail with, carrying its lines.
[[nodiscard]] platform::Result<RunPlan> CheckRun(const Config& config, const Engine& engine);

}  // namespace orvane::run
