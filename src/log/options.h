// SPDX-License-Identifier: Apache-2.0
#pragma once

// The logger's settings as a value, for programs that use the library: they
// pass them once instead of parsing the tool's command line, whose options
// -v, -vmodule and -log_backtrace_at set the same three things.

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace orvane::log {

struct Options {
  int32_t verbosity = 0;          // as -v: V(level) lines up to this level are written
  std::string vmodule = {};       // as -vmodule: "pattern=N,..."; empty: none
  std::string backtrace_at = {};  // as -log_backtrace_at: "file.cc:N"; empty: none
};

// Replaces the logger's settings with `options` and marks the logger as set
// up, so its lines carry no "logging before command-line parsing" prefix.
// Lines go to standard error either way. Errors, with nothing changed: those
// of the option values (ErrVModuleSyntax, ErrVModuleNegative, ErrTraceSyntax,
// ErrTraceLevel in log/log.h).
[[nodiscard]] platform::Result<void> Configure(const Options& options);

}  // namespace orvane::log
