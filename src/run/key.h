// SPDX-License-Identifier: Apache-2.0
#pragma once

// The private-key workflow: obtain the run's key (new, reused or encrypted in
// place) and move a key file from the old passphrase scheme to the current one.

#include <openssl/evp.h>

#include <string>

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"
#include "platform/file_set.h"
#include "platform/ossl.h"
#include "platform/secret.h"
#include "run/inputs.h"

namespace orvane::run {

using config::Config;
using config::KeyType;
using engine::Engine;
using engine::KeyRequest;
using platform::PKey;
using platform::Result;
using platform::Secret;

// The key of `config` under config.Passphrase (filled by the caller): reuse
// mode when ReuseKey, else GenerateKey; KeyFile is replaced at once. A null
// key with success means no certificate can follow (in-place encryption mode).
[[nodiscard]] Result<PKey> getKey(const Config& config, const Engine& engine);

// The key of a run and the text of its key file as it will be once the run's
// files are committed; the text is empty when the run neither read nor made
// one (no passphrase in in-place encryption mode).
struct RunKey {
  PKey key;
  Secret pem;
};

// getKey for a run that commits its files as a set, under the passphrase of
// `inputs`: a new or re-encrypted key file (mode 0400) joins `files` and
// replaces KeyFile when the set is committed; the commit's error carries
// "Error saving key file: %v" (new key) or "Error renaming to key file: %v"
// (in-place encryption) when that rename fails. Every failure carries the
// lines the entry prints.
[[nodiscard]] Result<RunKey> getKey(const Config& config, const RunInputs& inputs,
                                    platform::FileSet& files, const Engine& engine);

// New-key mode (CertFile set): a fresh key of KeyType (RSA of KeySize bits)
// saved at KeyFile. In-place encryption mode (CertFile empty): an unencrypted key file
// rewritten under the passphrase, returning that key; a null key when nothing
// was rewritten (no passphrase, or the file is already encrypted).
[[nodiscard]] Result<PKey> GenerateKey(const Config& config, const Engine& engine);

// Reuse mode: loads the key at `path`; an unencrypted file with a non-empty
// passphrase is refused.
[[nodiscard]] Result<PKey> loadKeyFromFile(const std::string& path, const Secret& passphrase,
                                           const Engine& engine);

// Re-encrypts a key file still under the old passphrase scheme (of
// EncKeyFile) under config.Passphrase (filled by the caller), replacing
// KeyFile at once; leaves any other key file alone.
[[nodiscard]] Result<void> updateKeyPassphrase(const Config& config, const Engine& engine);

// The same for the run's key `key` (its text as the run will leave it) and
// the passphrases of `inputs`: a re-encrypted key file joins `files` (the
// commit's error carries "Error renaming to key file: %v" when its rename
// fails) and
// replaces key.pem. The messages name KeyFile.
[[nodiscard]] Result<void> updateKeyPassphrase(const Config& config, const RunInputs& inputs,
                                               RunKey& key, platform::FileSet& files,
                                               const Engine& engine);

// During a rotation of the encryption key: KeyFile, when it opens only under
// the passphrase of OldEncKeyFile, re-encrypted under the run's passphrase
// into `files` (renamed with the set; "Error renaming to key file: %v" when
// that fails), with one info line naming it. True when it was; false, with
// nothing done, otherwise. Errors: the key's encoding and write.
[[nodiscard]] Result<bool> ReencryptRotatedKey(const Config& config, const RunInputs& inputs,
                                               platform::FileSet& files, const Engine& engine);

// Whether KeyFile is encrypted and opens under the passphrase of
// OldEncKeyFile but not under the run's (false without OldEncKeyFile).
bool OpensOnlyUnderOldPassphrase(const Config& config, const RunInputs& inputs,
                                 const Engine& engine);

// Whether `passphrase` opens the key file at `path` (the key is discarded).
[[nodiscard]] Result<void> decryptWithPassphrase(const std::string& path, const Secret& passphrase,
                                                 const Engine& engine);

// The key file at `path`, read here and decoded by the engine. Errors: the
// read error (pemutil::ErrReadFile), or the engine's.
[[nodiscard]] Result<PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase,
                                          const Engine& engine);

// The engine's encoding of `key` (PKCS#8 PEM, encrypted under a non-empty
// `passphrase`) written to `path`, mode 0400, replacing it atomically.
[[nodiscard]] Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key,
                                          const Secret& passphrase, const Engine& engine);

// A new RSA key of `bits` bits from `engine`, after the size is checked
// against kMinRSABits and INT_MAX.
[[nodiscard]] Result<PKey> GenerateRSAKey(int64_t bits, const Engine& engine);

// What a new key of `type` is: RSA of `bits` bits (checked as GenerateRSAKey
// does), or a fixed-size kind, for which `bits` must be 0 (CheckKeyTypeAndSize).
[[nodiscard]] Result<KeyRequest> KeyRequestFor(KeyType type, int64_t bits);

// Runs before anything is written: in new-key mode with a key type other than
// RSA, whether its size is left alone and `engine` can generate it. A
// refusal carries "Failed to generate private key: %v". RSA sizes are judged when
// the key is generated, as they always were.
[[nodiscard]] Result<void> CheckNewKeyType(const Config& config, const Engine& engine);

// The smallest modulus accepted outside FIPS mode (libcrypto's own floor).
inline constexpr int64_t kMinRSABits = 512;
// Smaller new keys are made, with a warning that they are weak.
inline constexpr int64_t kStrongRSABits = 2048;

}  // namespace orvane::run
