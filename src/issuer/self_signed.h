// SPDX-License-Identifier: Apache-2.0
#pragma once

// The issuer of a certificate signed by its own key.

#include <memory>

#include "engine/engine.h"
#include "issuer/issuer.h"

namespace orvane::issuer {

// Issues through `engine` (which must outlive the issuer) with the subject's
// own key; the chain is empty.
std::unique_ptr<Issuer> NewSelfSigned(const engine::Engine& engine);

}  // namespace orvane::issuer
