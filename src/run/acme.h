// SPDX-License-Identifier: Apache-2.0
#pragma once

// The run's side of an ACME CA: the account key read or made, the account
// state kept beside it, the EAB key, the directory as a reason to renew, and
// revocation of the certificate on disk.

#include <memory>
#include <string>

#include "config/config.h"
#include "engine/engine.h"
#include "issuer/acme_ca.h"
#include "platform/error.h"
#include "run/inputs.h"

namespace orvane::run {

// Whether `config` asks for an ACME CA.
inline bool UsesAcme(const config::Config& config) { return !config.Acme.Directory.empty(); }

// The file beside the account key that keeps the account URL and the
// directory it belongs to.
std::string AcmeStatePath(const config::Config& config);

// Everything the ACME issuer needs, read (the account key made when its file
// does not exist, encrypted under the run's passphrase when there is one).
// Errors name the file and the reason.
[[nodiscard]] platform::Result<issuer::AcmeSetup> ReadAcmeSetup(const config::Config& config,
                                                                const RunInputs& inputs,
                                                                const engine::Engine& engine);

// A reason to renew the certificate on disk when its ACME directory is not
// the configured one; empty when it is.
std::string AcmeDirectoryReason(const config::Config& config);

// Revokes the certificate at config.CertFile with the account key.
[[nodiscard]] platform::Result<void> RevokeCertificate(const config::Config& config,
                                                       const engine::Engine& engine);

}  // namespace orvane::run
