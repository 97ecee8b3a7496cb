// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a run reads before it decides anything, read once at its start and
// passed down: the steps of a run read their Config and these, and write
// neither.

#include "config/config.h"
#include "engine/engine.h"
#include "issuer/local_ca.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::run {

struct RunInputs {
  // The current-scheme passphrase of EncKeyFile; empty when none is configured.
  platform::Secret passphrase = {};
  // The current-scheme passphrase of OldEncKeyFile, the encryption key before
  // a rotation: keys that open only under it are used and re-encrypted under
  // `passphrase`. Empty when none is configured.
  platform::Secret old_passphrase = {};
  // The encryption key itself, for the old-scheme passphrase (empty when
  // none is configured). A run fails at its start when it cannot be read; a
  // caller assembling its own inputs may leave the read's error here.
  platform::Result<platform::Secret> enc_key = platform::Secret();
  // Signer.CertFile as read, failure included; null without a signer or
  // without a certificate to issue.
  issuer::SharedCACert signer_cert = nullptr;
};

// Reads the encryption key (getEncKey), derives the passphrase through
// `engine` (and that of OldEncKeyFile when set) and reads the signer's certificate when a
// certificate is to be issued by one. Errors: the key's read and the derivation; a signer
// certificate that cannot be read is kept, for the step that uses it to report.
[[nodiscard]] platform::Result<RunInputs> ReadRunInputs(const config::Config& config,
                                                        const engine::Engine& engine);

// The old-scheme passphrase of `inputs` (32 raw bytes; empty when no key is
// configured). Errors: the encryption key's read, when it failed.
[[nodiscard]] platform::Result<platform::Secret> OldPassphrase(const RunInputs& inputs);

}  // namespace orvane::run
