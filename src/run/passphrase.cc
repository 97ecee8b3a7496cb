// SPDX-License-Identifier: Apache-2.0
#include "run/passphrase.h"

#include "auth/algo.h"
#include "log/log.h"
#include "platform/file_set.h"
#include "platform/fs.h"
#include "run/ownership.h"

namespace orvane::run {

using config::Config;
using engine::Engine;

Result<void> SetPassphrase(Config& config, const Engine& engine) {
  auto passphrase = GenPassphrase(config, engine);
  if (!passphrase) {
    config.Passphrase = Secret();
    return platform::Pass(passphrase);
  }
  config.Passphrase = std::move(*passphrase);
  if (config.PassphraseFile.empty()) {
    return {};
  }
  platform::FileSet files;
  if (auto r = WritePassphraseFile(config, config.Passphrase, files); !r) {
    return r;
  }
  return files.Commit();
}

Result<void> WritePassphraseFile(const Config& config, const Secret& passphrase,
                                 platform::FileSet& files) {
  // The temporary file is created 0600 (less the umask), or with the
  // configured owner and mode, and swapped in with the rest of the set, so the
  // file is replaced whole, never readable by others, and only together with
  // the key it opens.
  auto opts = OutputWriteOptions(config, std::nullopt);
  if (!opts) {
    return platform::Fail(opts.error());
  }
  return files.Prepare(config.PassphraseFile, passphrase.bytes(), *opts);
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
    platform::Error err =
        log::WithLine(key.error(), "Unable to read encryption key: %s", key.error().Text());
    // The file could be read, so its key line did not decode: the usual cause
    // is a file holding only the key, whose line is then taken for the header.
    if (auth::GetEncryptionKey(config.EncKeyFile)) {
      err = log::WithLine(
          err,
          "hint: the encryption key is read from the line after the first line feed of %s; "
          "the first line is a free-form header, so a file holding only the key needs a line "
          "above it",
          config.EncKeyFile);
    }
    return platform::Fail(err);
  }
  return key;
}

}  // namespace orvane::run
