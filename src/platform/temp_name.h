// SPDX-License-Identifier: Apache-2.0
#pragma once

// The names of our temporary files. Each one says which process made it, so
// a later run can tell the leftovers of a dead run from the files of a live
// one and remove only the former:
//   .orvane-pki.<label>.<pid>-<start>-<random decimal>
// where <start> is the process's start time (clock ticks since boot), which
// tells a dead process from a later one that reused its id.

#include <string>
#include <string_view>

namespace orvane::platform {

// The leading part every temporary file, lock file and intent record of ours
// shares: ".orvane-pki.".
inline constexpr std::string_view kOwnFilePrefix = ".orvane-pki.";

// ".orvane-pki.<label>.<pid>-<start>-": the name of a temporary file of this
// process up to its random part.
std::string TempNamePrefix(std::string_view label);

// Whether the base name `name` is a temporary file of ours whose process is
// no longer running. A name of ours that a running process made, or any other
// name, is not.
bool IsDeadRunTemporary(std::string_view name);

}  // namespace orvane::platform
