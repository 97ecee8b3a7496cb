// SPDX-License-Identifier: Apache-2.0
#include "run/inputs.h"

#include "auth/algo.h"
#include "log/log.h"
#include "run/passphrase.h"

namespace orvane::run {

using config::Config;
using engine::Engine;
using platform::Result;
using platform::Secret;

namespace {

// The passphrase of the encryption-key file before a rotation; a failure
// carries "Unable to read old encryption key (oldenckeyfile): %s".
Result<Secret> oldPassphrase(const Config& config, const Engine& engine) {
  auto key = auth::EncryptionKey(config.OldEncKeyFile);
  if (!key) {
    return platform::Fail(log::WithLine(
        key.error(), "Unable to read old encryption key (oldenckeyfile): %s", key.error().Text()));
  }
  // An empty key gives an empty passphrase without calling the engine, and rotatedKey takes an
  // empty old passphrase to mean that there is no rotation to do.
  if (key->empty()) {
    return Secret();
  }
  return engine.DerivePassphrase(key->view());
}

}  // namespace

Result<RunInputs> ReadRunInputs(const Config& config, const Engine& engine) {
  RunInputs inputs{.enc_key = getEncKey(config)};
  if (!inputs.enc_key) {
    return platform::Pass(inputs.enc_key);
  }
  // With an empty key the passphrase stays empty too, which the key steps read as nothing to
  // encrypt with.
  if (!inputs.enc_key->empty()) {
    auto passphrase = engine.DerivePassphrase(inputs.enc_key->view());
    if (!passphrase) {
      return platform::Pass(passphrase);
    }
    inputs.passphrase = std::move(*passphrase);
  }
  if (!config.OldEncKeyFile.empty()) {
    auto old = oldPassphrase(config, engine);
    if (!old) {
      return platform::Pass(old);
    }
    inputs.old_passphrase = std::move(*old);
  }
  // A run builds an issuer only when both KeyFile and CertFile are set, so the signer's
  // certificate is not read for a run that issues nothing.
  if (!config.Signer.CertFile.empty() && !config.KeyFile.empty() && !config.CertFile.empty()) {
    inputs.signer_cert = issuer::ReadCACert(config.Signer.CertFile);
  }
  return inputs;
}

// The engine takes no part here, so updateKeyPassphrase asks SupportsOldPassphraseScheme first and
// calls this only when the answer is yes.
Result<Secret> OldPassphrase(const RunInputs& inputs) {
  if (!inputs.enc_key) {
    return platform::Pass(inputs.enc_key);
  }
  if (inputs.enc_key->empty()) {
    return Secret();
  }
  return auth::GenPassphraseOld(inputs.enc_key->view());
}

}  // namespace orvane::run
