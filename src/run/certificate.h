// SPDX-License-Identifier: Apache-2.0
#pragma once

// The run's certificate: the issuer the configuration asks for, the issue
// and the certificate and chain files.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "issuer/issuer.h"
#include "platform/error.h"
#include "platform/file_set.h"
#include "run/inputs.h"

namespace orvane::run {

using config::Config;
using engine::Engine;

// The issuer the configuration asks for: the local CA of config.Signer when
// its certificate is set (key decrypted with the run's passphrase when
// Signer.Encrypted), self-signed otherwise. The CA certificate is the one of
// `inputs`; issues through `engine`. Both must outlive the issuer.
std::unique_ptr<issuer::Issuer> NewIssuer(const Config& config, const RunInputs& inputs,
                                          const Engine& engine);

// The validity `config` asks for, as engines judge it.
engine::Engine::Validity ConfiguredValidity(const Config& config);

// Where the certificate of a run at `now` starts: config.StartDate where
// `engine` follows it, else `now`. An unreadable start date gives `now`: the
// template reports it.
std::chrono::sys_seconds IssueStart(const Config& config, const Engine& engine,
                                    std::chrono::system_clock::time_point now);

// Asks `issuer` whether it can sign a certificate starting at IssueStart,
// before any key is made or replaced.
[[nodiscard]] platform::Result<void> CheckIssuerBeforeKeyWork(
    const Config& config, const issuer::Issuer& issuer, const Engine& engine,
    std::chrono::system_clock::time_point now);

// Issues the certificate `config` describes for `key` through `issuer`: the
// template, the warnings about settings nobody can use, then the issue. With
// an `engine` (the one `issuer` signs through) that starts certificates at the
// moment of the run, the template's validity is the one it will give.
// Every failure carries the lines the entry prints for it.
[[nodiscard]] platform::Result<issuer::Issued> GenerateCertificate(const Config& config,
                                                                   const issuer::Issuer& issuer,
                                                                   const engine::SubjectKey& key,
                                                                   const Engine* engine = nullptr);

// Writes `der` as a "CERTIFICATE" PEM file at config.CertFile (mode 0400,
// atomically); a failure carries "Failed to save certificate: …".
[[nodiscard]] platform::Result<void> saveCertificate(const Config& config,
                                                     std::span<const uint8_t> der);

// The same into a pending file of `files`: CertFile is replaced when the set
// is committed, and the commit's error carries the same line if that rename
// fails.
[[nodiscard]] platform::Result<void> saveCertificate(const Config& config,
                                                     std::span<const uint8_t> der,
                                                     platform::FileSet& files);

// The text of config.ChainFile for the issued certificate `der`: its PEM
// block, then the PEM block of the signer's certificate `signer` (as read
// from config.Signer.CertFile); a self-signed certificate (null `signer`)
// alone. The signer's certificate must verify `der`. Errors: the signer's
// read, or "signer certificate PATH did not issue the certificate".
[[nodiscard]] platform::Result<std::string> ChainFileText(const Config& config,
                                                          const issuer::SharedCACert& signer,
                                                          std::span<const uint8_t> der);

// When config.ChainFile is set, adds ChainFileText (mode 0400) to `files`, so it
// is replaced together with the key and the certificate; a failure (in the
// commit too) carries "Failed to save certificate chain: …". For a certificate on disk, signed by
// `signer`.
[[nodiscard]] platform::Result<void> SaveChain(const Config& config,
                                               const issuer::SharedCACert& signer,
                                               std::span<const uint8_t> der,
                                               platform::FileSet& files);

// The same for a certificate just issued: its PEM block, then one for each
// certificate of `issued`'s chain.
[[nodiscard]] platform::Result<void> SaveChain(const Config& config, const issuer::Issued& issued,
                                               platform::FileSet& files);

}  // namespace orvane::run
