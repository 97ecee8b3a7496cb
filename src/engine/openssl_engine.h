// SPDX-License-Identifier: Apache-2.0
#pragma once

// The engine that runs the openssl program, with the runner its runs go
// through (tests record them in process).

#include <memory>

#include "engine/engine.h"
#include "engine/opensslutil/run.h"

namespace orvane::engine {

// The openssl engine's refusal of an Ed25519 key, before anything is written.
inline constexpr platform::Sentinel ErrEd25519InFipsMode{
    "ed25519 keys are not supported in FIPS mode"};

std::unique_ptr<Engine> NewOpensslEngine(opensslutil::Runner run);

}  // namespace orvane::engine
