#include "generator/generator.h"

#include <chrono>

#include "auth/algo.h"
#include "generator/cert.h"
#include "generator/key.h"
#include "log/log.h"
#include "platform/fs.h"

namespace orvane::generator {

namespace {
inline constexpr platform::Sentinel kErrReuseWithoutKey{
    "key must not be empty when 'reusekey' is true"};
}  // namespace

Result<void> Generate(Config& config, const Engine& engine) {
  if (std::string_view notice = engine.StartNotice(); !notice.empty()) {
    log::Info(notice);
  }
  if (auto r = SetPassphrase(config, engine); !r) {
    return r;
  }
  if (!config.KeyFile.empty()) {
    // A signer that cannot sign fails the run before any key is made or replaced.
    if (!config.CertFile.empty()) {
      if (auto r = checkSignerBeforeKeyWork(config, std::chrono::system_clock::now()); !r) {
        return r;
      }
    }
    auto key = getKey(config, engine);
    if (!key) {
      return platform::Fail(key.error());
    }
    if (config.UpdateKeyPassphrase) {
      if (auto r = updateKeyPassphrase(config, engine); !r) {
        return r;
      }
    }
    if (!config.CertFile.empty()) {
      auto der = GenerateCertificate(config, key->get(), engine);
      if (!der) {
        return platform::Fail(der.error());
      }
      if (auto saved = saveCertificate(config, *der); !saved) {
        return saved;
      }
    }
    return {};
  }
  if (config.ReuseKey) {
    platform::Error err = kErrReuseWithoutKey;
    log::Error(err.Text());
    return platform::Fail(err);
  }
  return {};
}

Result<void> SetPassphrase(Config& config, const Engine& engine) {
  auto passphrase = GenPassphrase(config, engine);
  if (!passphrase) {
    config.Passphrase = Secret();
    return platform::Fail(passphrase.error());
  }
  config.Passphrase = std::move(*passphrase);
  if (config.PassphraseFile.empty()) {
    return {};
  }
  // The temporary file is created 0600 (less the umask) and renamed over the
  // target, so the file is replaced whole and never readable by others.
  return platform::WriteFileAtomic(config.PassphraseFile, config.Passphrase.bytes());
}

Result<Secret> GenPassphrase(const Config& config, const Engine& engine) {
  auto key = getEncKey(config);
  if (!key) {
    return platform::Fail(key.error());
  }
  if (key->empty()) {
    return Secret();
  }
  return engine.DerivePassphrase(key->view());
}

Result<Secret> GenPassphraseOld(const Config& config) {
  auto key = getEncKey(config);
  if (!key) {
    return platform::Fail(key.error());
  }
  if (key->empty()) {
    return Secret();
  }
  return auth::GenPassphraseOld(key->view());
}

Result<Secret> getEncKey(const Config& config) {
  auto key = auth::EncryptionKey(config.EncKeyFile);
  if (!key) {
    log::Errorf("Unable to read encryption key: %s", key.error().Text());
    // The file could be read, so its key line did not decode: the usual cause
    // is a file holding only the key, whose line is then taken for the header.
    if (auth::GetEncryptionKey(config.EncKeyFile)) {
      log::Errorf(
          "hint: the encryption key is read from the line after the first line feed of %s; "
          "the first line is a free-form header, so a file holding only the key needs a line "
          "above it",
          config.EncKeyFile);
    }
    return platform::Fail(key.error());
  }
  return key;
}

}  // namespace orvane::generator
