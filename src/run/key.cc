// SPDX-License-Identifier: Apache-2.0
#include "run/key.h"

#include <climits>

#include "auth/cert.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/passphrase.h"

namespace orvane::run {

using config::CheckKeyTypeAndSize;
using config::Config;
using config::KeyType;
using engine::Engine;
using engine::KeyRequest;

namespace {

inline constexpr platform::Sentinel kErrNotEncrypted{
    "key file is not encrypted even though passphrase is non-empty"};

const Secret kNoPassphrase;

// The key temporary file lives beside the key file, so the final rename never
// crosses file systems and no copy of the key is left elsewhere. It is kept
// (and later renamed) only on success.
Result<platform::TempFile> createKeyTemp(const std::string& key_path) {
  auto tmp = platform::CreateTemp(platform::DirPart(key_path), "key");
  if (!tmp) {
    return platform::Fail(tmp.error());
  }
  tmp->fd().Close();  // the save writes the path anew; a close error is of no consequence
  return tmp;
}

// Saves `key` at a temporary file beside `target` and moves it over `target`.
Result<void> saveViaTemp(const std::string& target, EVP_PKEY* key, const Secret& passphrase,
                         const Engine& engine) {
  auto tmp = createKeyTemp(target);
  if (!tmp) {
    log::Errorf("Unable to create temp file for key: %v", tmp.error());
    return platform::Fail(tmp.error());
  }
  if (auto s = engine.SavePrivateKey(tmp->path(), key, passphrase); !s) {
    log::Errorf("Error saving key file: %v", s.error());
    return s;
  }
  if (auto r = platform::ReplaceFile(tmp->path(), target); !r) {
    log::Errorf("Error renaming to key file: %v", r.error());
    return r;
  }
  tmp->Keep();
  return {};
}

void logSaveError(const platform::Error& err) { log::Errorf("Error saving key file: %v", err); }

// decryptWithPassphrase on `path`, naming `shown` in its message.
Result<void> decryptAt(const std::string& path, const std::string& shown, const Secret& passphrase,
                       const Engine& engine) {
  auto key = engine.LoadPrivateKey(path, passphrase);
  if (!key) {
    log::Infof("Failed to decrypt key file %s with current passphrase", shown);
    return platform::Fail(key.error());
  }
  log::Infof("Key file is already encrypted with current passphrase.");
  return {};
}

// New-key or in-place encryption mode; a new key goes into a pending file of
// `files`, everything else acts on KeyFile at once.
Result<RunKey> generateKey(const Config& config, platform::FileSet& files, const Engine& engine) {
  const Secret& passphrase = config.SkipKeyEncryption ? kNoPassphrase : config.Passphrase;
  if (!config.CertFile.empty()) {
    if (config.KeyType == KeyType::kRSA && config.KeySize >= kMinRSABits &&
        config.KeySize < kStrongRSABits) {
      log::Warningf("keysize %d: a %d-bit RSA key is weak; use at least %d (keysize: %d)",
                    config.KeySize, config.KeySize, kStrongRSABits, kStrongRSABits);
    }
    auto request = keyRequestFor(config.KeyType, config.KeySize);
    auto key =
        request ? engine.GenerateKey(*request) : Result<PKey>(platform::Fail(request.error()));
    if (!key) {
      log::Errorf("Failed to generate private key: %v", key.error());
      return platform::Fail(key.error());
    }
    // The key waits, complete and flushed, beside KeyFile; the run's commit
    // puts it in place right before the certificate, so a failure on the way
    // to the certificate leaves the old pair as it was.
    auto pending = files.Reserve(config.KeyFile, logSaveError);
    if (!pending) {
      logSaveError(pending.error());
      return platform::Fail(pending.error());
    }
    if (auto s = engine.SavePrivateKey(*pending, key->get(), passphrase); !s) {
      logSaveError(s.error());
      return platform::Fail(s.error());
    }
    return RunKey{std::move(*key), std::move(*pending)};
  }

  // In-place encryption mode.
  if (config.Passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    return RunKey{PKey(), config.KeyFile};
  }
  auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  if (*encrypted) {
    log::Infof("Key file is already encrypted.");
    return RunKey{PKey(), config.KeyFile};
  }
  // The plain key is read by the PEM layer in both modes.
  auto key = auth::LoadKeyPem(auth::FilePath{config.KeyFile}, kNoPassphrase);
  if (!key) {
    log::Errorf("Failed to read private key: %v", key.error());
    return platform::Fail(key.error());
  }
  if (auto r = saveViaTemp(config.KeyFile, key->get(), passphrase, engine); !r) {
    return platform::Fail(r.error());
  }
  return RunKey{std::move(*key), config.KeyFile};
}

// A key obtained for a set of its own, committed at once.
Result<PKey> commitAlone(Result<RunKey> key, platform::FileSet& files) {
  if (!key) {
    return platform::Fail(key.error());
  }
  if (auto c = files.Commit(); !c) {
    return platform::Fail(c.error());
  }
  return std::move(key->key);
}

}  // namespace

Result<PKey> getKey(const Config& config, const Engine& engine) {
  platform::FileSet files;
  return commitAlone(getKey(config, files, engine), files);
}

Result<RunKey> getKey(const Config& config, platform::FileSet& files, const Engine& engine) {
  if (!config.ReuseKey) {
    return generateKey(config, files, engine);
  }
  auto key = loadKeyFromFile(config.KeyFile, config.Passphrase, engine);
  if (!key) {
    log::Errorf("Failed to decode key file %s with passphrase", config.KeyFile);
    return platform::Fail(key.error());
  }
  log::Infof("Reusing existing private key to generate cert");
  return RunKey{std::move(*key), config.KeyFile};
}

Result<PKey> loadKeyFromFile(const std::string& path, const Secret& passphrase,
                             const Engine& engine) {
  auto encrypted = auth::IsKeyFileEncrypted(path);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  if (*encrypted || passphrase.empty()) {
    auto key = engine.LoadPrivateKey(path, passphrase);
    if (!key) {
      log::Errorf("Failed to decode key file %s with passphrase", path);
    }
    return key;
  }
  platform::Error err = kErrNotEncrypted;
  log::Error(err);
  return platform::Fail(err);
}

Result<PKey> GenerateKey(const Config& config, const Engine& engine) {
  platform::FileSet files;
  return commitAlone(generateKey(config, files, engine), files);
}

Result<void> updateKeyPassphrase(const Config& config, const Engine& engine) {
  return updateKeyPassphrase(config, config.KeyFile, engine);
}

Result<void> updateKeyPassphrase(const Config& config, const std::string& path,
                                 const Engine& engine) {
  if (config.Passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    return {};
  }
  auto encrypted = auth::IsKeyFileEncrypted(path);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  if (!*encrypted) {
    log::Infof("Key file is not encrypted.");
    return {};
  }
  if (!engine.SupportsOldPassphraseScheme()) {
    log::Infof("FIPS mode is enabled. The old passphrase generation scheme is not supported.");
    return decryptAt(path, config.KeyFile, config.Passphrase, engine);
  }
  auto old = GenPassphraseOld(config);
  if (!old) {
    log::Infof("Old passphrase generation failed: %v", old.error());
    return platform::Fail(old.error());
  }
  auto key = engine.LoadPrivateKey(path, *old);
  if (!key) {
    log::Infof("Cannot decrypt key file %s with old passphrase", config.KeyFile);
    return decryptAt(path, config.KeyFile, config.Passphrase, engine);
  }
  // The move always encrypts, whatever SkipKeyEncryption says.
  return saveViaTemp(path, key->get(), config.Passphrase, engine);
}

Result<void> decryptWithPassphrase(const std::string& path, const Secret& passphrase,
                                   const Engine& engine) {
  return decryptAt(path, path, passphrase, engine);
}

Result<PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase,
                            const Engine& engine) {
  return engine.LoadPrivateKey(path, passphrase);
}

Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key, const Secret& passphrase,
                            const Engine& engine) {
  return engine.SavePrivateKey(path, key, passphrase);
}

Result<PKey> GenerateRSAKey(int64_t bits, const Engine& engine) {
  auto request = keyRequestFor(KeyType::kRSA, bits);
  if (!request) {
    return platform::Fail(request.error());
  }
  return engine.GenerateKey(*request);
}

Result<KeyRequest> keyRequestFor(KeyType type, int64_t bits) {
  switch (type) {
    case KeyType::kRSA:
      break;
    case KeyType::kECDSAP256:
    case KeyType::kECDSAP384:
    case KeyType::kEd25519: {
      if (auto r = CheckKeyTypeAndSize(type, bits); !r) {
        return platform::Fail(r.error());
      }
      if (type == KeyType::kEd25519) {
        return KeyRequest::Ed25519();
      }
      return KeyRequest::EC(type == KeyType::kECDSAP256 ? "P-256" : "P-384");
    }
  }
  if (bits < kMinRSABits) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": need at least " + std::to_string(kMinRSABits) +
                                               " bits"));
  }
  if (bits > INT_MAX) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": at most " + std::to_string(INT_MAX) + " bits"));
  }
  return KeyRequest::RSA(static_cast<int>(bits));
}

Result<void> checkNewKeyType(const Config& config, const Engine& engine) {
  const bool new_key = !config.KeyFile.empty() && !config.CertFile.empty() && !config.ReuseKey;
  if (!new_key || config.KeyType == KeyType::kRSA) {
    return {};
  }
  auto request = keyRequestFor(config.KeyType, config.KeySize);
  auto usable =
      request ? engine.CheckKeyRequest(*request) : Result<void>(platform::Fail(request.error()));
  if (!usable) {
    log::Errorf("Failed to generate private key: %v", usable.error());
  }
  return usable;
}

}  // namespace orvane::run
