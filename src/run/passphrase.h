// SPDX-License-Identifier: Apache-2.0
#pragma once

// The run's passphrase: derived from the encryption-key file (current and old
// scheme), and the passphrase file.

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"
#include "platform/file_set.h"
#include "platform/secret.h"

namespace orvane::run {

using config::Config;
using engine::Engine;
using platform::Result;
using platform::Secret;

// Derives the passphrase into config.Passphrase (empty after a failure) and,
// when PassphraseFile is set, writes it there atomically with mode 0600.
[[nodiscard]] Result<void> SetPassphrase(Config& config, const Engine& engine);

// Derives the passphrase into config.Passphrase (empty after a failure).
[[nodiscard]] Result<void> DerivePassphrase(Config& config, const Engine& engine);

// Writes config.Passphrase to config.PassphraseFile with mode 0600 as a file
// of `files`, renamed at once (CommitAhead) so that it stays whatever the rest
// of the run does; the set flushes its directory. Errors: the set's.
[[nodiscard]] Result<void> WritePassphraseFile(const Config& config, platform::FileSet& files);

// The current-scheme passphrase of the configured encryption key (empty when
// none is configured), derived by `engine`.
[[nodiscard]] Result<Secret> GenPassphrase(const Config& config, const Engine& engine);

// The old-scheme passphrase (32 raw bytes; empty when no key is configured).
[[nodiscard]] Result<Secret> GenPassphraseOld(const Config& config);

// The encryption key of config.EncKeyFile; logs "Unable to read encryption
// key: %s" on failure.
[[nodiscard]] Result<Secret> getEncKey(const Config& config);

}  // namespace orvane::run
