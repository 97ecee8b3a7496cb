// SPDX-License-Identifier: Apache-2.0
#pragma once

// Who owns the files a run writes, and their mode: the owner, group and mode
// keys of the configuration, applied to every output the service reads (key,
// certificate, chain, passphrase file) on its temporary file before the
// rename. The ACME account key and the account URL beside it stay the
// runner's, with their own modes (0400, 0600): the service never uses them,
// and whoever reads the account key can order and revoke the account's
// certificates.

#include <sys/types.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace orvane::run {

// Refuses, before anything is written, an owner or group that does not exist
// or that this process cannot give files to: another user unless it runs as
// root, a group it is not a member of. Errors name the key and its line.
[[nodiscard]] platform::Result<void> CheckOwnership(const config::Config& config);

// The write options of an output of `config` whose mode is otherwise
// `default_mode` (none: the temporary file's 0600 less the umask). Errors:
// CheckOwnership's.
[[nodiscard]] platform::Result<platform::AtomicWriteOptions> OutputWriteOptions(
    const config::Config& config, std::optional<mode_t> default_mode);

// Whether the file at `path` lacks the owner, group or mode `config` sets
// (only those it sets are compared); false when it does not exist or none
// is set.
bool OwnershipDiffers(const config::Config& config, const std::string& path);

}  // namespace orvane::run
