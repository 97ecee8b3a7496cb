// SPDX-License-Identifier: Apache-2.0
#include "log/options.h"

#include "log/internal.h"
#include "log/log.h"

namespace orvane::log {

platform::Result<void> Configure(const Options& options) {
  // Both texts are checked before anything changes; the trace location is the
  // only setting whose check also installs it, so it goes last of the checks.
  if (auto table = internal::ParseVModule(options.vmodule); !table) {
    return platform::Fail(table.error());
  }
  if (auto r = internal::SetTraceLocation(options.backtrace_at); !r) {
    return r;
  }
  if (auto r = SetVModule(options.vmodule); !r) {
    return platform::Fail(r.error());
  }
  SetVGlobal(options.verbosity);
  internal::configured.store(true, std::memory_order_release);
  return {};
}

}  // namespace orvane::log
