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

// For programs that keep the passphrase in their Config: derives it into
// config.Passphrase (empty after a failure) and, when PassphraseFile is set,
// writes it there atomically with mode 0600. A run never calls this: it keeps
// its passphrase in its own inputs and leaves the caller's Config alone.
[[nodiscard]] Result<void> SetPassphrase(Config& config, const Engine& engine);

// Prepares `passphrase` for config.PassphraseFile with mode 0600 as a file of
// `files`: it replaces the file only when the set commits, with the key it
// opens, and a run that fails leaves the file as it was. Errors: the set's.
[[nodiscard]] Result<void> WritePassphraseFile(const Config& config, const Secret& passphrase,
                                               platform::FileSet& files);

// The current-scheme passphrase of the configured encryption key (empty when
// none is configured), derived by `engine`.
[[nodiscard]] Result<Secret> GenPassphrase(const Config& config, const Engine& engine);

// The old-scheme passphrase (32 raw bytes; empty when no key is configured).
[[nodiscard]] Result<Secret> GenPassphraseOld(const Config& config);

// The encryption key of config.EncKeyFile; a failure carries the line
// "Unable to read encryption key: %s" (and a hint when the file's layout is
// the likely cause).
[[nodiscard]] Result<Secret> getEncKey(const Config& config);

}  // namespace orvane::run
