/*
 * Supplies the private key of a run and keeps its file under the right passphrase. getKey either
 * loads KeyFile or hands over to GenerateKey, which makes a new RSA key when a certificate is
 * wanted and otherwise encrypts the existing file in place. updateKeyPassphrase is a separate,
 * later step that moves an encrypted file from the old passphrase scheme to the current one.
 * config.Passphrase must be derived before any of these run. Both rewrites of an existing key go
 * through a temporary file and a rename, so a failed save leaves the old key readable.
 */
#include "generator/key.h"

#include <climits>

#include "auth/cert.h"
#include "generator/generator.h"
#include "log/log.h"
#include "platform/fs.h"

namespace orvane::generator {

namespace {

inline constexpr platform::Sentinel kErrNotEncrypted{
    "key file is not encrypted even though passphrase is non-empty"};

// A named object, so the conditional in GenerateKey yields a reference to one of two Secrets and
// copies neither.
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

// Saves `key` at a temporary file beside KeyFile and moves it over KeyFile.
Result<void> saveViaTemp(const Config& config, EVP_PKEY* key, const Secret& passphrase,
                         const Engine& engine) {
  auto tmp = createKeyTemp(config.KeyFile);
  if (!tmp) {
    log::Errorf("Unable to create temp file for key: %v", tmp.error());
    return platform::Fail(tmp.error());
  }
  if (auto s = engine.SavePrivateKey(tmp->path(), key, passphrase); !s) {
    log::Errorf("Error saving key file: %v", s.error());
    return s;
  }
  if (auto r = platform::ReplaceFile(tmp->path(), config.KeyFile); !r) {
    log::Errorf("Error renaming to key file: %v", r.error());
    return r;
  }
  // After the rename the temporary name no longer exists, so the owner must not remove it. The
  // early returns above skip this, and the owner then cleans up.
  tmp->Keep();
  return {};
}

}  // namespace

// With ReuseKey a failed load is an error; it does not fall back to a new key, which would replace
// KeyFile. Success can still carry a null key, when GenerateKey had nothing to encrypt.
Result<PKey> getKey(const Config& config, const Engine& engine) {
  if (!config.ReuseKey) {
    return GenerateKey(config, engine);
  }
  auto key = loadKeyFromFile(config.KeyFile, config.Passphrase, engine);
  if (!key) {
    log::Errorf("Failed to decode key file %s with passphrase", config.KeyFile);
    return key;
  }
  log::Infof("Reusing existing private key to generate cert");
  return key;
}

Result<PKey> loadKeyFromFile(const std::string& path, const Secret& passphrase,
                             const Engine& engine) {
  auto encrypted = auth::IsKeyFileEncrypted(path);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  // Only a plain file combined with a non-empty passphrase is refused. An encrypted file with an
  // empty passphrase still goes to the engine, whose error is then returned.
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

// CertFile selects the mode. Null keys come back only from in-place mode, where CertFile is empty,
// so Generate does not pass one on to GenerateCertificate.
Result<PKey> GenerateKey(const Config& config, const Engine& engine) {
  const Secret& passphrase = config.SkipKeyEncryption ? kNoPassphrase : config.Passphrase;
  if (!config.CertFile.empty()) {
    // New-key mode: the save itself replaces KeyFile atomically.
    if (config.KeySize >= kMinRSABits && config.KeySize < kStrongRSABits) {
      // Sizes below kMinRSABits get no warning, because GenerateRSAKey refuses them.
      log::Warningf("keysize %d: a %d-bit RSA key is weak; use at least %d (keysize: %d)",
                    config.KeySize, config.KeySize, kStrongRSABits, kStrongRSABits);
    }
    auto key = GenerateRSAKey(config.KeySize, engine);
    if (!key) {
      log::Errorf("Failed to generate private key: %v", key.error());
      return key;
    }
    // KeyFile is replaced before the certificate is made, which is why Generate checks the signer
    // before it calls getKey.
    if (auto s = engine.SavePrivateKey(config.KeyFile, key->get(), passphrase); !s) {
      log::Errorf("Error saving key file: %v", s.error());
      return platform::Fail(s.error());
    }
    return key;
  }

  // In-place encryption mode.
  if (config.Passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    return PKey();
  }
  auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  // The file is not opened here, so this does not show that the current passphrase fits it.
  if (*encrypted) {
    log::Infof("Key file is already encrypted.");
    return PKey();
  }
  // The plain key is read by the PEM layer in both modes.
  auto key = auth::LoadKeyPem(auth::FilePath{config.KeyFile}, kNoPassphrase);
  if (!key) {
    log::Errorf("Failed to read private key: %v", key.error());
    return key;
  }
  if (auto r = saveViaTemp(config, key->get(), passphrase, engine); !r) {
    return platform::Fail(r.error());
  }
  return key;
}

// Tries the old passphrase first. On the first run it opens the file, which is saved again under
// the current one; on the next run it fails, the current one opens the file, and nothing is
// written. An error results if neither fits.
Result<void> updateKeyPassphrase(const Config& config, const Engine& engine) {
  if (config.Passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    return {};
  }
  auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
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
    return decryptWithPassphrase(config.KeyFile, config.Passphrase, engine);
  }
  auto old = GenPassphraseOld(config);
  if (!old) {
    log::Infof("Old passphrase generation failed: %v", old.error());
    return platform::Fail(old.error());
  }
  auto key = engine.LoadPrivateKey(config.KeyFile, *old);
  if (!key) {
    log::Infof("Cannot decrypt key file %s with old passphrase", config.KeyFile);
    return decryptWithPassphrase(config.KeyFile, config.Passphrase, engine);
  }
  // The move always encrypts, whatever SkipKeyEncryption says.
  return saveViaTemp(config, key->get(), config.Passphrase, engine);
}

// Only tests that the passphrase opens the file: the loaded key is dropped and the file stays as
// it is.
Result<void> decryptWithPassphrase(const std::string& path, const Secret& passphrase,
                                   const Engine& engine) {
  auto key = engine.LoadPrivateKey(path, passphrase);
  if (!key) {
    log::Infof("Failed to decrypt key file %s with current passphrase", path);
    return platform::Fail(key.error());
  }
  log::Infof("Key file is already encrypted with current passphrase.");
  return {};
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
  if (bits < kMinRSABits) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": need at least " + std::to_string(kMinRSABits) +
                                               " bits"));
  }
  // Checked while still 64 bits wide: 4294969344 (2^32 + 2048) would otherwise narrow to 2048 in
  // the cast below and pass as a valid size.
  if (bits > INT_MAX) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": at most " + std::to_string(INT_MAX) + " bits"));
  }
  return engine.GenerateKey(KeySpec::RSA(static_cast<int>(bits)));
}

}  // namespace orvane::generator
