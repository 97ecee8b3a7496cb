// SPDX-License-Identifier: Apache-2.0
#pragma once

// The generation driver: the order of a run and the passphrase setup.

#include "generator/config.h"
#include "generator/engine.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::generator {

using platform::Result;
using platform::Secret;

struct RunPlan;

// Runs the whole generation for `config`: passphrase (and passphrase file),
// then, when a key path is set, the key, the optional move to the current
// passphrase scheme and the optional certificate, every cryptographic step
// through `engine`. With renewbefore, a current certificate ends the run after
// the passphrase file (StartRun). When `plan` is not null it receives what the
// run meant to write and why. Returns the first error.
[[nodiscard]] Result<void> Generate(Config& config, const Engine& engine = DefaultEngine(),
                                    RunPlan* plan = nullptr);

// Derives the passphrase into config.Passphrase (empty after a failure) and,
// when PassphraseFile is set, writes it there atomically with mode 0600.
[[nodiscard]] Result<void> SetPassphrase(Config& config, const Engine& engine = DefaultEngine());

// Derives the passphrase into config.Passphrase (empty after a failure).
[[nodiscard]] Result<void> derivePassphrase(Config& config, const Engine& engine);

// Writes config.Passphrase to config.PassphraseFile atomically with mode 0600.
[[nodiscard]] Result<void> writePassphraseFile(const Config& config);

// The current-scheme passphrase of the configured encryption key (empty when
// none is configured), derived by `engine`.
[[nodiscard]] Result<Secret> GenPassphrase(const Config& config,
                                           const Engine& engine = DefaultEngine());

// The old-scheme passphrase (32 raw bytes; empty when no key is configured).
[[nodiscard]] Result<Secret> GenPassphraseOld(const Config& config);

// The encryption key of config.EncKeyFile; logs "Unable to read encryption
// key: %s" on failure.
[[nodiscard]] Result<Secret> getEncKey(const Config& config);

}  // namespace orvane::generator
