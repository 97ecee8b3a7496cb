// SPDX-License-Identifier: Apache-2.0
#include "run/key.h"

#include <climits>
#include <optional>

#include "auth/cert.h"
#include "log/log.h"
#include "platform/fs.h"
#include "run/inputs.h"
#include "run/ownership.h"
#include "run/passphrase.h"

namespace orvane::run {

using config::CheckKeyTypeAndSize;
using config::Config;
using config::KeyType;
using engine::Engine;
using engine::KeyRequest;

namespace {

// Returned by loadKeyText when a passphrase is set but the key file is plain text, so a reused key
// is not quietly accepted unencrypted.
inline constexpr platform::Sentinel kErrNotEncrypted{
    "key file is not encrypted even though passphrase is non-empty"};

// A named object rather than a temporary, because generateKey binds a reference to it and uses
// that reference until it returns.
const Secret kNoPassphrase;

// A key file's text is written with the mode of every PEM file of ours.
constexpr platform::AtomicWriteOptions kKeyFileWrite{.temp_prefix = {}, .mode = 0400};

// Used for failures while the new text is encoded or staged, and also as the commit hook for a
// freshly generated key.
platform::Error keySaveError(const platform::Error& err) {
  return log::WithLine(err, "Error saving key file: %v", err);
}
// The commit hook for a key that already existed and is rewritten: rotation, in-place encryption
// and the move from the old scheme.
platform::Error renameError(const platform::Error& err) {
  return log::WithLine(err, "Error renaming to key file: %v", err);
}
// `err` carrying its own text as the line the entry prints.
platform::Error reported(const platform::Error& err) { return log::WithLine(err, "%v", err); }

// `key` encoded by the engine under `passphrase`, added to `files` as the new
// KeyFile; a failure here carries "Error saving key file", and the commit
// passes its error through `on_commit_error` when the file's rename fails.
Result<Secret> prepareKeyFile(const Config& config, EVP_PKEY* key, const Secret& passphrase,
                              platform::FileSet& files, const Engine& engine,
                              platform::CommitErrorHook on_commit_error) {
  auto pem = engine.EncodePrivateKey(key, passphrase);
  if (!pem) {
    return platform::Fail(keySaveError(pem.error()));
  }
  // The 0400 mode is passed in as a starting point; the options that come back depend on the
  // configuration as well, and failing to work them out counts as a failure to save.
  auto opts = OutputWriteOptions(config, kKeyFileWrite.mode);
  if (!opts) {
    return platform::Fail(keySaveError(opts.error()));
  }
  // This only stages the text. KeyFile keeps its old content until the owner of the set commits
  // it, so callers must not assume the new key is on disk yet.
  if (auto r = files.Prepare(config.KeyFile, pem->bytes(), *opts, std::move(on_commit_error)); !r) {
    return platform::Fail(keySaveError(r.error()));
  }
  // The caller gets the same text that was staged, so later steps can use the key's PEM without
  // reading KeyFile, which still holds the old one.
  return pem;
}

// The text of the key file at `path`, and whether it is encrypted; read errors
// carry their own text as a line.
struct KeyText {
  Secret pem;
  bool encrypted = false;
};
Result<KeyText> readKeyText(const std::string& path) {
  auto pem = auth::ReadPemFile(path);
  if (!pem) {
    return platform::Fail(reported(pem.error()));
  }
  // The path is passed along with the text, which has already been read.
  auto encrypted = auth::IsKeyPemEncrypted(*pem, path);
  if (!encrypted) {
    return platform::Fail(reported(encrypted.error()));
  }
  return KeyText{std::move(*pem), *encrypted};
}

// Whether `passphrase` opens the key text `pem`, naming `shown` in its message.
Result<void> decryptAt(const Secret& pem, const std::string& shown, const Secret& passphrase,
                       const Engine& engine) {
  // The decoded key is dropped; only whether decoding succeeded matters. Nothing is staged, so the
  // file stays as it is.
  auto key = engine.DecodePrivateKey(pem, passphrase);
  if (!key) {
    log::Infof("Failed to decrypt key file %s with current passphrase", shown);
    return platform::Fail(key.error());
  }
  log::Infof("Key file is already encrypted with current passphrase.");
  return {};
}

// KeyFile when it opens only under `old_passphrase` (that of OldEncKeyFile,
// during a rotation): the key, re-encrypted under `passphrase` into `files`,
// renamed with the set, and one info line naming it. nullopt when
// `old_passphrase` is empty or does not open it either.
std::optional<Result<RunKey>> rotatedKey(const Config& config, const Secret& passphrase,
                                         const Secret& old_passphrase, platform::FileSet& files,
                                         const Engine& engine) {
  if (old_passphrase.empty()) {
    return std::nullopt;
  }
  auto text = readKeyText(config.KeyFile);
  // An unreadable or plain file is not an error here. Returning nullopt lets the caller go on with
  // its own result, such as the load error getKey already holds.
  if (!text || !text->encrypted) {
    return std::nullopt;
  }
  // This function does not try the current passphrase itself. Callers must come here only after it
  // has failed, or a key that needs no change could be rewritten.
  auto key = engine.DecodePrivateKey(text->pem, old_passphrase);
  if (!key) {
    return std::nullopt;
  }
  log::Infof("Re-encrypting key file %s: it opens only under the passphrase of %s", config.KeyFile,
             config.OldEncKeyFile);
  // From here on the result is never nullopt: the old passphrase did open the key, so a failure to
  // stage it must reach the caller as an error.
  auto pem = prepareKeyFile(config, key->get(), passphrase, files, engine, renameError);
  if (!pem) {
    return Result<RunKey>(platform::Fail(pem.error()));
  }
  return Result<RunKey>(RunKey{std::move(*key), std::move(*pem)});
}

// New-key or in-place encryption mode; the key file's new text joins `files`.
Result<RunKey> generateKey(const Config& config, const Secret& run_passphrase,
                           const Secret& old_passphrase, platform::FileSet& files,
                           const Engine& engine) {
  // Both operands are lvalues, so this binds a reference and copies no secret. SkipKeyEncryption
  // affects only what is written; the in-place branch below still tests run_passphrase.
  const Secret& passphrase = config.SkipKeyEncryption ? kNoPassphrase : run_passphrase;
  // CertFile picks the mode: with one set, a new key replaces whatever KeyFile holds; without one,
  // the existing key is kept and only its encryption may change.
  if (!config.CertFile.empty()) {
    // A refused type or size is turned into a failed key result, so it is reported with the same
    // line as a failure inside the engine.
    auto request = KeyRequestFor(config.KeyType, config.KeySize);
    auto key =
        request ? engine.GenerateKey(*request) : Result<PKey>(platform::Fail(request.error()));
    if (!key) {
      return platform::Fail(
          log::WithLine(key.error(), "Failed to generate private key: %v", key.error()));
    }
    // The key waits, complete and flushed, beside KeyFile; the run's commit
    // puts it in place right before the certificate, so a failure on the way
    // to the certificate leaves the old pair as it was.
    auto pem = prepareKeyFile(config, key->get(), passphrase, files, engine, keySaveError);
    if (!pem) {
      return platform::Fail(pem.error());
    }
    return RunKey{std::move(*key), std::move(*pem)};
  }

  // In-place encryption mode.
  if (run_passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    // Both the key and its text are empty. That is enough for the run, since this mode has no
    // certificate to issue and updateKeyPassphrase returns on the same empty passphrase before it
    // looks at the text.
    return RunKey{};
  }
  auto text = readKeyText(config.KeyFile);
  if (!text) {
    return platform::Fail(text.error());
  }
  if (text->encrypted) {
    // The current passphrase is tried only when an old one is configured. If it opens the key, or
    // neither passphrase does, control falls through and the file is left untouched.
    if (!old_passphrase.empty() && !engine.DecodePrivateKey(text->pem, run_passphrase)) {
      if (auto rotated = rotatedKey(config, run_passphrase, old_passphrase, files, engine)) {
        return std::move(*rotated);
      }
    }
    log::Infof("Key file is already encrypted.");
    // The key itself stays null because nothing here decoded it for use; the text is still handed
    // on, as updateKeyPassphrase works from that alone.
    return RunKey{PKey(), std::move(text->pem)};
  }
  // The plain key is read by the PEM layer in both modes.
  auto key = auth::LoadKeyPem(auth::PemBytes{text->pem.view()}, kNoPassphrase);
  if (!key) {
    return platform::Fail(
        log::WithLine(key.error(), "Failed to read private key: %v", key.error()));
  }
  auto pem = prepareKeyFile(config, key->get(), passphrase, files, engine, renameError);
  if (!pem) {
    return platform::Fail(pem.error());
  }
  return RunKey{std::move(*key), std::move(*pem)};
}

// A key obtained for a set of its own, committed at once.
Result<PKey> commitAlone(Result<RunKey> key, platform::FileSet& files) {
  if (!key) {
    return platform::Fail(key.error());
  }
  // The key is handed out only after the commit succeeds, so a caller never holds a new key that
  // failed to reach its file.
  if (auto c = files.Commit(); !c) {
    return platform::Fail(c.error());
  }
  return std::move(key->key);
}

// Reuse mode: the key file's text and the key it holds.
Result<RunKey> loadKeyText(const std::string& path, const Secret& passphrase,
                           const Engine& engine) {
  auto text = readKeyText(path);
  if (!text) {
    return platform::Fail(text.error());
  }
  // A plain file with an empty passphrase is decoded, and so is an encrypted file whatever the
  // passphrase. Only a plain file with a non-empty passphrase skips this branch and is refused
  // below.
  if (text->encrypted || passphrase.empty()) {
    auto key = engine.DecodePrivateKey(text->pem, passphrase);
    if (!key) {
      return platform::Fail(
          log::WithLine(key.error(), "Failed to decode key file %s with passphrase", path));
    }
    return RunKey{std::move(*key), std::move(text->pem)};
  }
  return platform::Fail(reported(kErrNotEncrypted));
}

}  // namespace

// These inputs carry no old passphrase, so rotatedKey returns nullopt at once and this overload
// never re-encrypts a rotated key.
Result<PKey> getKey(const Config& config, const Engine& engine) {
  platform::FileSet files;
  const RunInputs inputs{.passphrase = config.Passphrase.Clone()};
  return commitAlone(getKey(config, inputs, files, engine), files);
}

// Stages at most a new text for KeyFile in `files` and leaves the commit to the caller. Reusing a
// key that the current passphrase opens stages nothing.
Result<RunKey> getKey(const Config& config, const RunInputs& inputs, platform::FileSet& files,
                      const Engine& engine) {
  if (!config.ReuseKey) {
    return generateKey(config, inputs.passphrase, inputs.old_passphrase, files, engine);
  }
  auto key = loadKeyText(config.KeyFile, inputs.passphrase, engine);
  // Any load failure leads to the rotation attempt, but rotatedKey itself turns away unreadable
  // and plain files, so those still end with the load error below.
  if (!key) {
    if (auto rotated =
            rotatedKey(config, inputs.passphrase, inputs.old_passphrase, files, engine)) {
      // The optional being set does not mean success: it may hold the error from staging the
      // re-encrypted key, which is passed on unchanged.
      return std::move(*rotated);
    }
    return platform::Fail(
        log::WithLine(key.error(), "Failed to decode key file %s with passphrase", config.KeyFile));
  }
  log::Infof("Reusing existing private key to generate cert");
  return key;
}

// False means there was nothing to rotate, true means the new text is staged and still needs the
// caller's commit, and an error means the old passphrase opened the key but staging failed.
Result<bool> ReencryptRotatedKey(const Config& config, const RunInputs& inputs,
                                 platform::FileSet& files, const Engine& engine) {
  auto rotated = rotatedKey(config, inputs.passphrase, inputs.old_passphrase, files, engine);
  if (!rotated) {
    return false;
  }
  if (!*rotated) {
    return platform::Fail(rotated->error());
  }
  return true;
}

bool OpensOnlyUnderOldPassphrase(const Config& config, const RunInputs& inputs,
                                 const Engine& engine) {
  if (inputs.old_passphrase.empty()) {
    return false;
  }
  auto text = readKeyText(config.KeyFile);
  // The order matters: the old passphrase is tried only after the current one has failed. A file
  // that cannot be read gives false, and nothing is staged.
  return text && text->encrypted && !engine.DecodePrivateKey(text->pem, inputs.passphrase) &&
         engine.DecodePrivateKey(text->pem, inputs.old_passphrase);
}

// Follows the reuse rules of loadKeyText, so a plain file with a non-empty passphrase is refused.
// The text is dropped and only the key returned.
Result<PKey> loadKeyFromFile(const std::string& path, const Secret& passphrase,
                             const Engine& engine) {
  auto key = loadKeyText(path, passphrase, engine);
  if (!key) {
    return platform::Fail(key.error());
  }
  return std::move(key->key);
}

// ReuseKey is not consulted, but CertFile still chooses between a new key and in-place encryption.
// In the latter mode the returned key can be null even on success.
Result<PKey> GenerateKey(const Config& config, const Engine& engine) {
  platform::FileSet files;
  return commitAlone(generateKey(config, config.Passphrase, kNoPassphrase, files, engine), files);
}

Result<void> updateKeyPassphrase(const Config& config, const Engine& engine) {
  RunKey key;
  // With an empty passphrase the file is not read at all; the call below then logs that there is
  // nothing to encrypt and returns before using the empty text.
  if (!config.Passphrase.empty()) {
    auto pem = auth::ReadPemFile(config.KeyFile);
    if (!pem) {
      return platform::Fail(reported(pem.error()));
    }
    key.pem = std::move(*pem);
  }
  // The encryption key is read for the old-scheme passphrase; a failed read
  // is reported where that passphrase is needed.
  const RunInputs inputs{.passphrase = config.Passphrase.Clone(), .enc_key = getEncKey(config)};
  platform::FileSet files;
  if (auto r = updateKeyPassphrase(config, inputs, key, files, engine); !r) {
    return r;
  }
  return files.Commit();
}

// Works from run_key.pem rather than from disk, because during a run the key's current text may
// only be staged. The old scheme is tried first, then the current passphrase as a check.
Result<void> updateKeyPassphrase(const Config& config, const RunInputs& inputs, RunKey& run_key,
                                 platform::FileSet& files, const Engine& engine) {
  const Secret& passphrase = inputs.passphrase;
  if (passphrase.empty()) {
    log::Infof("No passphrase to encrypt");
    return {};
  }
  auto encrypted = auth::IsKeyPemEncrypted(run_key.pem, config.KeyFile);
  if (!encrypted) {
    return platform::Fail(reported(encrypted.error()));
  }
  // A plain key is a success and stays plain: this step changes the passphrase of an encrypted key
  // and does not add encryption.
  if (!*encrypted) {
    log::Infof("Key file is not encrypted.");
    return {};
  }
  // Without the old scheme no move is possible, so the step only confirms that the current
  // passphrase opens the key and fails if it does not.
  if (!engine.SupportsOldPassphraseScheme()) {
    log::Infof("FIPS mode is enabled. The old passphrase generation scheme is not supported.");
    return decryptAt(run_key.pem, config.KeyFile, passphrase, engine);
  }
  auto old = OldPassphrase(inputs);
  if (!old) {
    log::Infof("Old passphrase generation failed: %v", old.error());
    return platform::Fail(old.error());
  }
  auto key = engine.DecodePrivateKey(run_key.pem, *old);
  if (!key) {
    log::Infof("Cannot decrypt key file %s with old passphrase", config.KeyFile);
    // Usually the sign of a key that has already been moved. Repeating the step is therefore
    // harmless: the old passphrase fails, the current one succeeds and nothing is staged.
    return decryptAt(run_key.pem, config.KeyFile, passphrase, engine);
  }
  // The move always encrypts, whatever SkipKeyEncryption says.
  auto pem = prepareKeyFile(config, key->get(), passphrase, files, engine, renameError);
  if (!pem) {
    return platform::Fail(pem.error());
  }
  // The certificate step receives this text together with the current passphrase. Left as it was,
  // the text would still open only under the old one. The key itself has not changed.
  run_key.pem = std::move(*pem);
  return {};
}

Result<void> decryptWithPassphrase(const std::string& path, const Secret& passphrase,
                                   const Engine& engine) {
  auto pem = auth::ReadPemFile(path);
  if (!pem) {
    log::Infof("Failed to decrypt key file %s with current passphrase", path);
    return platform::Fail(pem.error());
  }
  return decryptAt(*pem, path, passphrase, engine);
}

// Unlike loadKeyFromFile, this does not refuse a plain file when a passphrase is given; text and
// passphrase go straight to the engine, and errors gain no extra line here.
Result<PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase,
                            const Engine& engine) {
  auto pem = auth::ReadPemFile(path);
  if (!pem) {
    return platform::Fail(pem.error());
  }
  return engine.DecodePrivateKey(*pem, passphrase);
}

Result<void> SavePrivateKey(const std::string& path, EVP_PKEY* key, const Secret& passphrase,
                            const Engine& engine) {
  auto pem = engine.EncodePrivateKey(key, passphrase);
  if (!pem) {
    return platform::Fail(pem.error());
  }
  platform::FileSet files;
  // There is no Config here, so the fixed key file options apply directly instead of going through
  // OutputWriteOptions.
  if (auto r = files.Prepare(path, pem->bytes(), kKeyFileWrite); !r) {
    return r;
  }
  return files.Commit();
}

Result<PKey> GenerateRSAKey(int64_t bits, const Engine& engine) {
  auto request = KeyRequestFor(KeyType::kRSA, bits);
  if (!request) {
    return platform::Fail(request.error());
  }
  return engine.GenerateKey(*request);
}

// RSA leaves the switch for the range checks below, while the other types return from inside it
// and never reach them.
Result<KeyRequest> KeyRequestFor(KeyType type, int64_t bits) {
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
      // Ed25519 has already returned, so anything other than P-256 here is P-384.
      return KeyRequest::EC(type == KeyType::kECDSAP256 ? "P-256" : "P-384");
    }
  }
  if (bits < kMinRSABits) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": need at least " + std::to_string(kMinRSABits) +
                                               " bits"));
  }
  // The request takes an int, so the 64-bit size is bounded before the cast. With a 32-bit int,
  // 2147483647 passes this test and 2147483648 is refused instead of being narrowed.
  if (bits > INT_MAX) {
    return platform::Fail(platform::Error::New("invalid RSA key size " + std::to_string(bits) +
                                               ": at most " + std::to_string(INT_MAX) + " bits"));
  }
  return KeyRequest::RSA(static_cast<int>(bits));
}

Result<void> CheckNewKeyType(const Config& config, const Engine& engine) {
  // The same conditions under which a run reaches the new-key branch of generateKey; a reused key
  // or in-place encryption makes no key, so its configured type is not checked.
  const bool new_key = !config.KeyFile.empty() && !config.CertFile.empty() && !config.ReuseKey;
  // RSA is not checked here, so an RSA size out of range is reported only when generateKey builds
  // its request.
  if (!new_key || config.KeyType == KeyType::kRSA) {
    return {};
  }
  auto request = KeyRequestFor(config.KeyType, config.KeySize);
  auto usable =
      request ? engine.CheckKeyRequest(*request) : Result<void>(platform::Fail(request.error()));
  if (!usable) {
    return platform::Fail(
        log::WithLine(usable.error(), "Failed to generate private key: %v", usable.error()));
  }
  return {};
}

}  // namespace orvane::run
