#pragma once

// The engine that runs the openssl program, with the runner its runs go
// through (tests record them in process).

#include <memory>

#include "generator/engine.h"
#include "generator/opensslutil/run.h"

namespace orvane::generator {

std::unique_ptr<Engine> NewOpensslEngine(opensslutil::Runner run);

}  // namespace orvane::generator
