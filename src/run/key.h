// SPDX-License-Identifier: Apache-2.0
#pragma once

// The private-key workflow: obtain the run's key (new, reused or encrypted in
// place) and move a key file from the old passphrase scheme to the current one.

#include <string>

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"
#include "platform/file_set.h"
#include "platform/ossl.h"
#include "platform/secret.h"

namespace orvane::run {

using config::Config;
using config::KeyType;
using engine::DefaultEngine;
using engine::Engine;
using engine::KeyRequest;
using platform::PKey;
using platform::Result;
using platform::Secret;

// The key of the run: reuse mode when ReuseKey, else GenerateKey. A null key
// with success means no certificate can follow (in-place encryption mode).
[[nodiscard]] Result<PKey> getKey(const Config& config, const Engine& engine = DefaultEngine());

// The key of a run and the file it can be read from until the run's files are
// committed: KeyFile, or in new-key mode the pending file that replaces it.
struct RunKey {
  PKey key;
  std::string path;
};

// getKey for a run that commits its files as a set. In new-key mode the new
// key is saved into a pending file of `files` beside KeyFile, and KeyFile is
// replaced only when `files` is committed (together with the certificate);
// the commit logs "Error saving key file: %v" when that rename fails. The
// other modes act on KeyFile at once, as getKey does.
[[nodiscard]] Result<RunKey> getKey(const Config& config, platform::FileSet& files,
                                    const Engine& engine = DefaultEngine());

// New-key mode (CertFile set): a fresh key of KeyType (RSA of KeySize bits)
// saved at KeyFile. In-place encryption mode (CertFile empty): an unencrypted key file
// rewritten under the passphrase, returning that key; a null key when nothing
// was rewritten (no passphrase, or the file is already encrypted).
[[nodiscard]] Result<PKey> GenerateKey(const Config& config,
                                       const Engine& engine = DefaultEngine());

// Reuse mode: loads the key at `path`; an unencrypted file with a non-empty
// passphrase is refused.
[[nodiscard]] Result<PKey> loadKeyFromFile(const std::string& path, const Secret& passphrase,
                                           const Engine& engine = DefaultEngine());

// Re-encrypts a key file still under the old passphrase scheme under the
// current passphrase; leaves any other key file alone.
[[nodiscard]] Result<void> updateKeyPassphrase(const Config& config,
                                               const Engine& engine = DefaultEngine());

// The same for the key file at `path` (KeyFile or its pending file); the
// messages name KeyFile.
[[nodiscard]] Result<void> updateKeyPassphrase(const Config& config, const std::string& path,
                                               const Engine& engine = DefaultEngine());

// Whether `passphrase` opens the key file at `path` (the key is discarded).
[[nodiscard]] Result<void> decryptWithPassphrase(const std::string& path, const Secret& passphrase,
                                                 const Engine& engine = DefaultEngine());

// The engine's key load and save (PKCS#8 PEM, mode 0400, atomically).
[[nodiscard]] Result<PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase,
                                          const Engine& engine = DefaultEngine());
[[nodiscard]] Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key,
                                          const Secret& passphrase,
                                          const Engine& engine = DefaultEngine());

// A new RSA key of `bits` bits from `engine`, after the size is checked
// against kMinRSABits and INT_MAX.
[[nodiscard]] Result<PKey> GenerateRSAKey(int64_t bits, const Engine& engine = DefaultEngine());

// What a new key of `type` is: RSA of `bits` bits (checked as GenerateRSAKey
// does), or a fixed-size kind, for which `bits` must be 0 (CheckKeyTypeAndSize).
[[nodiscard]] Result<KeyRequest> keyRequestFor(KeyType type, int64_t bits);

// Runs before anything is written: in new-key mode with a key type other than
// RSA, whether its size is left alone and `engine` can generate it. Logs
// "Failed to generate private key: %v" on refusal. RSA sizes are judged when
// the key is generated, as they always were.
[[nodiscard]] Result<void> checkNewKeyType(const Config& config,
                                           const Engine& engine = DefaultEngine());

// The smallest modulus accepted outside FIPS mode (libcrypto's own floor).
inline constexpr int64_t kMinRSABits = 512;
// Smaller new keys are made, with a warning that they are weak.
inline constexpr int64_t kStrongRSABits = 2048;

}  // namespace orvane::run
