// SPDX-License-Identifier: Apache-2.0
#pragma once

// The run's certificate: the signer checks, the issue through the engine and
// the certificate and chain files.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"
#include "platform/file_set.h"

namespace orvane::run {

using config::Config;
using engine::DefaultEngine;
using engine::Engine;

// Refuses a configured signer certificate that cannot sign a certificate
// starting at `start`: not a CA (a version 1 certificate without extensions is
// taken as a legacy root), keyUsage without keyCertSign, or not valid at
// `start`. The error names the file and the reason ("ca.pem expired on ...")
// and is logged as "Unable to load CA cert/key pair: ...". With `warn`, a
// warning when `end` is past the signer's end. A certificate that cannot be
// loaded passes: the engine's loader reports it.
[[nodiscard]] platform::Result<void> CheckConfiguredSigner(const Config& config,
                                                           std::chrono::sys_seconds start,
                                                           std::chrono::sys_seconds end, bool warn);

// CheckConfiguredSigner for the start that config.StartDate (or `now`) gives,
// without the warning: lets a run refuse before it makes or replaces a key.
[[nodiscard]] platform::Result<void> CheckSignerBeforeKeyWork(
    const Config& config, std::chrono::system_clock::time_point now);

// Issues the certificate for `key` through `engine` as `config` describes:
// self-signed, or by the CA named in config.Signer (key decrypted with
// Passphrase when Signer.Encrypted). Returns DER; every failure is logged once
// at error level.
[[nodiscard]] platform::Result<std::vector<uint8_t>> GenerateCertificate(
    const Config& config, EVP_PKEY* key, const Engine& engine = DefaultEngine());

// The same for a key held at `key_path` rather than at config.KeyFile (a new
// key still in its pending file), for engines that read the key from a file.
[[nodiscard]] platform::Result<std::vector<uint8_t>> GenerateCertificate(
    const Config& config, EVP_PKEY* key, const std::string& key_path,
    const Engine& engine = DefaultEngine());

// Writes `der` as a "CERTIFICATE" PEM file at config.CertFile (mode 0400,
// atomically); logs "Failed to save certificate: …" on failure.
[[nodiscard]] platform::Result<void> saveCertificate(const Config& config,
                                                     std::span<const uint8_t> der);

// The same into a pending file of `files`: CertFile is replaced when the set
// is committed, and the commit logs the same message if that rename fails.
[[nodiscard]] platform::Result<void> saveCertificate(const Config& config,
                                                     std::span<const uint8_t> der,
                                                     platform::FileSet& files);

// The text of config.ChainFile for the issued certificate `der`: its PEM
// block, then the PEM block of the signer's certificate (config.Signer.CertFile,
// first block); a self-signed certificate alone. The signer's certificate must
// verify `der`. Errors: the loader's, or "signer certificate PATH did not
// issue the certificate".
[[nodiscard]] platform::Result<std::string> ChainFileText(const Config& config,
                                                          std::span<const uint8_t> der);

// When config.ChainFile is set, adds ChainFileText (mode 0400) to `files`, so it
// is replaced together with the key and the certificate; logs "Failed to save
// certificate chain: …" on failure.
[[nodiscard]] platform::Result<void> SaveChain(const Config& config, std::span<const uint8_t> der,
                                               platform::FileSet& files);

}  // namespace orvane::run
