// SPDX-License-Identifier: Apache-2.0
#pragma once

// Warnings about a configuration that a run can judge from the configuration
// alone, and the refusal -strict makes of every warning.

#include "config/config.h"
#include "platform/error.h"

namespace orvane::run {

// Warns, each naming the line of its key, about settings that give a
// certificate nobody can use (expiry of 0 hours or less, a weak new RSA key,
// an alternative name no client matches) or that are ignored (a half auth, a
// chain or renewbefore without a certificate). Runs and checks call it before
// they read or write anything.
void WarnAboutConfiguration(const config::Config& config);

// Success unless warnings were written as errors (log::SetWarningsAsErrors,
// the tool's -strict; warnings about the run rather than its configuration
// are log::RunWarningf and never count); then "N configuration warning(s)
// with -strict", to be returned before anything is written or committed.
[[nodiscard]] platform::Result<void> RefuseWarnings();

}  // namespace orvane::run
