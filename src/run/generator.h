// SPDX-License-Identifier: Apache-2.0
#pragma once

// The generation driver: the order of a run.

#include <functional>

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::run {

using config::Config;
using engine::Engine;
using platform::Result;
using platform::Secret;

struct RunPlan;

// Runs the whole generation for `config` under the set's lock, after the
// repair of what a killed run left there: passphrase (and passphrase file),
// then, when a key path is set, the key, the optional move to the current
// passphrase scheme and the optional certificate from the issuer the
// configuration asks for, every cryptographic step through `engine`. With
// renewbefore, a current certificate ends the run with only a stale
// passphrase file or chain file rewritten (StartRun). When `plan` is not null
// it receives what the run meant to write and why. `config` is read, never written (its Passphrase
// included): the run keeps what it derives in inputs of its own. `last_step`, when set, runs at the
// end of the commit, once every file is in place (a failure undoes the commit). Every file is
// committed or none: a failed run leaves each target as it was. Returns the first error.
[[nodiscard]] Result<void> Generate(const Config& config, const Engine& engine,
                                    RunPlan* plan = nullptr,
                                    const std::function<Result<void>()>& last_step = {});

// What a run refuses before it writes anything: a validity `engine` cannot
// give, a key type it cannot make, two of the run's files that are one.
[[nodiscard]] Result<void> CheckBeforeWriting(const Config& config, const Engine& engine);

}  // namespace orvane::run
