#include "generator/key.h"

#include <openssl/rsa.h>

#include <climits>

#include "auth/cert.h"
#include "auth/pemutil/decode.h"
#include "generator/fips.h"
#include "generator/generator.h"
#include "generator/opensslutil/genkey.h"
#include "log/log.h"
#include "platform/fs.h"

namespace orvane::generator {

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

// Saves `key` at a temporary file beside KeyFile and moves it over KeyFile.
Result<void> saveViaTemp(const Config& config, EVP_PKEY* key, const Secret& passphrase) {
  auto tmp = createKeyTemp(config.KeyFile);
  if (!tmp) {
    log::Errorf("Unable to create temp file for key: %v", tmp.error());
    return platform::Fail(tmp.error());
  }
  if (auto s = SavePrivateKey(tmp->path(), key, passphrase); !s) {
    log::Errorf("Error saving key file: %v", s.error());
    return s;
  }
  if (auto r = platform::ReplaceFile(tmp->path(), config.KeyFile); !r) {
    log::Errorf("Error renaming to key file: %v", r.error());
    return r;
  }
  tmp->Keep();
  return {};
}

}  // namespace

Result<PKey> getKey(const Config& config) {
  if (!config.ReuseKey) {
    return GenerateKey(config);
  }
  auto key = loadKeyFromFile(config.KeyFile, config.Passphrase);
  if (!key) {
    log::Errorf("Failed to decode key file %s with passphrase", config.KeyFile);
    return key;
  }
  log::Infof("Reusing existing private key to generate cert");
  return key;
}

Result<PKey> loadKeyFromFile(const std::string& path, const Secret& passphrase) {
  auto encrypted = auth::pemutil::IsKeyFileEncrypted(path);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  if (*encrypted || passphrase.empty()) {
    auto key = LoadPrivateKey(path, passphrase);
    if (!key) {
      log::Errorf("Failed to decode key file %s with passphrase", path);
    }
    return key;
  }
  platform::Error err = kErrNotEncrypted;
  log::Error(err);
  return platform::Fail(err);
}

Result<PKey> GenerateKey(const Config& config) {
  const Secret& passphrase = config.SkipKeyEncryption ? kNoPassphrase : config.Passphrase;
  if (!config.CertFile.empty()) {
    // New-key mode: the save itself replaces KeyFile atomically.
    auto key = GenerateRSAKey(config.KeySize);
    if (!key) {
      log::Errorf("Failed to generate private key: %v", key.error());
      return key;
    }
    if (auto s = SavePrivateKey(config.KeyFile, key->get(), passphrase); !s) {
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
  auto encrypted = auth::pemutil::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  if (*encrypted) {
    log::Infof("Key file is already encrypted.");
    return PKey();
  }
  // The plain key is read by the PEM layer in both modes.
  auto key = auth::LoadKeyPem(auth::pemutil::FilePath{config.KeyFile}, kNoPassphrase);
  if (!key) {
    log::Errorf("Failed to read private key: %v", key.error());
    return key;
  }
  if (auto r = saveViaTemp(config, key->get(), passphrase); !r) {
    return platform::Fail(r.error());
  }
  return key;
}

Result<void> updateKeyPassphrase(const Config& config) {
  if (config.Passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    return {};
  }
  auto encrypted = auth::pemutil::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted) {
    log::Error(encrypted.error());
    return platform::Fail(encrypted.error());
  }
  if (!*encrypted) {
    log::Infof("Key file is not encrypted.");
    return {};
  }
  if (FipsMode()) {
    log::Infof("FIPS mode is enabled. The old passphrase generation scheme is not supported.");
    return decryptWithPassphrase(config.KeyFile, config.Passphrase);
  }
  auto old = GenPassphraseOld(config);
  if (!old) {
    log::Infof("Old passphrase generation failed: %v", old.error());
    return platform::Fail(old.error());
  }
  auto key = LoadPrivateKey(config.KeyFile, *old);
  if (!key) {
    log::Infof("Cannot decrypt key file %s with old passphrase", config.KeyFile);
    return decryptWithPassphrase(config.KeyFile, config.Passphrase);
  }
  // The move always encrypts, whatever SkipKeyEncryption says.
  return saveViaTemp(config, key->get(), config.Passphrase);
}

Result<void> decryptWithPassphrase(const std::string& path, const Secret& passphrase) {
  auto key = LoadPrivateKey(path, passphrase);
  if (!key) {
    log::Infof("Failed to decrypt key file %s with current passphrase", path);
    return platform::Fail(key.error());
  }
  log::Infof("Key file is already encrypted with current passphrase.");
  return {};
}

Result<PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase) {
  if (FipsMode()) {
    return opensslutil::LoadPrivateKey(path, passphrase);
  }
  return auth::LoadKeyPem(auth::pemutil::FilePath{path}, passphrase);
}

Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key, const Secret& passphrase) {
  if (FipsMode()) {
    return opensslutil::SavePrivateKey(key, path, passphrase);
  }
  return auth::SavePrivateKeyPEM(path, key, passphrase);
}

Result<PKey> GenerateRSAKey(int64_t bits) {
  if (bits < kMinRSABits) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": need at least " + std::to_string(kMinRSABits) +
                                               " bits"));
  }
  if (bits > INT_MAX) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": at most " + std::to_string(INT_MAX) + " bits"));
  }
  if (FipsMode()) {
    return opensslutil::GenerateRSAPrivateKey(static_cast<int>(bits));
  }
  platform::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return platform::Fail(platform::OsslError("RSA key generation failed"));
  }
  // The public exponent is libcrypto's default, 65537.
  return PKey(raw);
}

}  // namespace orvane::generator
