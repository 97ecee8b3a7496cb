// SPDX-License-Identifier: Apache-2.0
#pragma once

// The shared libraries of ACME runs, loaded when a run first needs them, so
// that every other run starts without them.

#include <string>

#include "platform/error.h"

namespace orvane::issuer::acme {

// dlopen of `soname`. Errors: "loading SONAME: reason", and a refusal in a
// statically linked tool, which cannot load shared libraries safely.
[[nodiscard]] platform::Result<void*> LoadLibrary(const std::string& soname);

}  // namespace orvane::issuer::acme
