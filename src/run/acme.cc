// SPDX-License-Identifier: Apache-2.0
#include "run/acme.h"

#include <sys/stat.h>

#include <cctype>

#include "auth/cert.h"
#include "config/run_files.h"
#include "log/log.h"
#include "platform/fs.h"

namespace orvane::run {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Secret;

namespace {

// 64 << 10 is 65536 bytes, passed as the limit when reading the account key, the EAB key and the
// account state.
constexpr size_t kMaxSmallFile = 64 << 10;

// True only when stat succeeds. stat follows symbolic links, so a link whose target is gone counts
// as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The account key of the file, or a new ECDSA P-256 key with the text to
// write when the file does not exist.
Result<void> accountKey(const config::Config& config, const RunInputs& inputs,
                        const engine::Engine& engine, issuer::AcmeAccount& account) {
  // Set before the branch, so the path is filled in whether the key is loaded or made.
  account.key_path = config.Acme.AccountKey;
  if (!exists(account.key_path)) {
    auto key = engine.GenerateKey(engine::KeyRequest::EC("P-256"));
    if (!key) {
      return Fail(key.error());
    }
    // Encoding has to come before the key is moved into the account below, since it still reads
    // through `key`. The passphrase is the one used to decode the file on a later run.
    auto pem = engine.EncodePrivateKey(key->get(), inputs.passphrase);
    if (!pem) {
      return Fail(pem.error());
    }
    account.key = std::move(*key);
    // Nothing is written to disk here; the text only travels in `new_pem`. A non-empty `new_pem`
    // also tells ReadAcmeSetup that the key is new.
    account.new_pem = std::move(*pem);
    return {};
  }
  auto pem = platform::ReadSecretFileBounded(account.key_path, {.max_bytes = kMaxSmallFile});
  if (!pem) {
    return Fail(pem.error());
  }
  auto key = engine.DecodePrivateKey(*pem, inputs.passphrase);
  if (!key) {
    return Fail(Error::New("acme.accountkey " + account.key_path + ": " + key.error().Text()));
  }
  account.key = std::move(*key);
  return {};
}

// The EAB key: base64url in its file, trailing white space ignored.
Result<Secret> eabKey(const std::string& path) {
  auto text = platform::ReadSecretFileBounded(path, {.max_bytes = kMaxSmallFile});
  if (!text) {
    return Fail(text.error());
  }
  auto key = issuer::DecodeEabKey(text->view());
  if (!key) {
    return Fail(Error::New("acme.eabhmacfile " + path + ": " + key.error().Text()));
  }
  return key;
}

// Returns the directory first, then the account URL. A file that can't be read gives two empty
// strings instead of an error, so callers treat it as having no recorded account.
std::pair<std::string, std::string> readState(const config::Config& config) {
  auto text = platform::ReadFileBounded(AcmeStatePath(config), {.max_bytes = kMaxSmallFile});
  if (!text) {
    return {};
  }
  return issuer::ParseAcmeState(*text);
}

}  // namespace

std::string AcmeStatePath(const config::Config& config) { return config.Acme.AccountState; }

Result<issuer::AcmeSetup> ReadAcmeSetup(const config::Config& config, const RunInputs& inputs,
                                        const engine::Engine& engine) {
  const config::Acme& a = config.Acme;
  // `eab_key` starts empty and is filled below only when an EAB file is configured. An empty
  // challenge setting becomes "http-01".
  issuer::AcmeSetup setup{.settings = {.directory = a.Directory,
                                       .roots = a.Roots,
                                       .email = a.Email,
                                       .agree_tos = a.AgreeTOS,
                                       .eab_kid = a.EabKid,
                                       .eab_key = {},
                                       .challenge = a.Challenge.empty() ? "http-01" : a.Challenge,
                                       .listen = a.Listen,
                                       .webroot = a.Webroot,
                                       .dns_hook = a.DnsHook,
                                       .preferred_chain = a.PreferredChain},
                          .account = {}};
  // Checked before any key is read or made, so a wrong roots path fails early with an error that
  // names it.
  if (!a.Roots.empty() && !exists(a.Roots)) {
    return Fail(platform::OsError("open", a.Roots, ENOENT));
  }
  if (!a.EabHmacFile.empty()) {
    auto key = eabKey(a.EabHmacFile);
    if (!key) {
      return Fail(key.error());
    }
    setup.settings.eab_key = std::move(*key);
  }
  // Must run before the `new_pem` test below, which depends on what this call leaves in the
  // account.
  if (auto r = accountKey(config, inputs, engine, setup.account); !r) {
    return Fail(r.error());
  }
  // Written with the modes of their rows and by the runner, whatever owner,
  // group and mode the service's files get (run/ownership.h).
  setup.account.state_path = AcmeStatePath(config);
  setup.account.key_mode = config::RunFileFor(config::FileRole::kAcmeAccountKey).mode;
  setup.account.state_mode = config::RunFileFor(config::FileRole::kAcmeAccountState).mode;
  // A recorded URL is reused only with an existing key and an unchanged directory. If the state
  // names directory A and the configuration names B, `known_url` stays unset; a newly made key
  // skips the state file altogether, because an older URL would belong to another key.
  if (setup.account.new_pem.empty()) {
    const auto [directory, url] = readState(config);
    if (directory == a.Directory) {
      setup.account.known_url = url;
    }
  }
  return setup;
}

// The comparison is an exact string match, so even a trailing slash added to the configured
// directory counts as a difference.
std::string AcmeDirectoryReason(const config::Config& config) {
  const auto [directory, url] = readState(config);
  if (directory.empty()) {
    return "its ACME account state " + AcmeStatePath(config) + " is missing";
  }
  if (directory != config.Acme.Directory) {
    return "its ACME directory differs (" + directory + ")";
  }
  return "";
}

// The certificate is read, parsed and encoded as DER before the account is set up, so a bad
// certificate file stops the run before the issuer is called.
Result<void> RevokeCertificate(const config::Config& config, const engine::Engine& engine) {
  auto inputs = ReadRunInputs(config, engine);
  if (!inputs) {
    return Fail(inputs.error());
  }
  auto pem = auth::ReadPemFile(config.CertFile);
  if (!pem) {
    return Fail(pem.error());
  }
  auto cert = auth::LoadCertPem(auth::PemBytes{pem->view()});
  if (!cert) {
    return Fail(cert.error());
  }
  auto der = platform::ToDer<i2d_X509>(cert->get(), "encoding the certificate");
  if (!der) {
    return Fail(der.error());
  }
  // ReadAcmeSetup makes a new key when the file is absent. Without this check, revocation would go
  // ahead with a fresh key instead of the account's own.
  if (!exists(config.Acme.AccountKey)) {
    return Fail(platform::OsError("open", config.Acme.AccountKey, ENOENT));
  }
  auto setup = ReadAcmeSetup(config, *inputs, engine);
  if (!setup) {
    return Fail(setup.error());
  }
  if (auto r = issuer::RevokeAcme(*setup, engine, *der); !r) {
    return Fail(log::WithLine(r.error(), "Failed to revoke %s: %v", config.CertFile, r.error()));
  }
  log::Infof("Revoked %s", config.CertFile);
  return {};
}

}  // namespace orvane::run
