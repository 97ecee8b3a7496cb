// SPDX-License-Identifier: Apache-2.0
#include "run/inputs.h"

#include "auth/algo.h"
#include "run/passphrase.h"

namespace orvane::run {

using config::Config;
using engine::Engine;
using platform::Result;
using platform::Secret;

Result<RunInputs> ReadRunInputs(const Config& config, const Engine& engine) {
  // The read's Result is kept whole, so OldPassphrase can use the key again later.
  RunInputs inputs{.enc_key = getEncKey(config)};
  if (!inputs.enc_key) {
    return platform::Pass(inputs.enc_key);
  }
  // No encryption key means no derivation: the passphrase stays empty, which later steps take as
  // "do not encrypt".
  if (!inputs.enc_key->empty()) {
    auto passphrase = engine.DerivePassphrase(inputs.enc_key->view());
    if (!passphrase) {
      return platform::Pass(passphrase);
    }
    inputs.passphrase = std::move(*passphrase);
  }
  // A reused key still needs the signer here, so ReuseKey is not tested.
  if (!config.Signer.CertFile.empty() && !config.KeyFile.empty() && !config.CertFile.empty()) {
    inputs.signer_cert = issuer::ReadCACert(config.Signer.CertFile);
  }
  return inputs;
}

Result<Secret> OldPassphrase(const RunInputs& inputs) {
  if (!inputs.enc_key) {
    return platform::Pass(inputs.enc_key);
  }
  // With no key configured the result is an empty passphrase, not one derived from empty bytes.
  if (inputs.enc_key->empty()) {
    return Secret();
  }
  return auth::GenPassphraseOld(inputs.enc_key->view());
}

}  // namespace orvane::run
