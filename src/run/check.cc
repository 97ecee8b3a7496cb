// SPDX-License-Identifier: Apache-2.0
#include "run/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "auth/cert.h"
#include "log/log.h"
#include "platform/commit_record.h"
#include "platform/fs.h"
#include "run/certificate.h"
#include "run/generator.h"
#include "run/inputs.h"
#include "run/key.h"
#include "run/lock.h"
#include "run/onchange.h"

namespace orvane::run {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The run creates its temporary file beside `path` and renames it over
// `path`: the directory must let it do both, and `path` must not be a
// directory.
Result<void> checkWritable(const std::string& path) {
  const std::string_view part = platform::DirPart(path);
  const std::string dir = part.empty() ? std::string("./") : std::string(part);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    return Fail(
        Error::New("cannot write " + path + ": directory " + dir + ": " + std::strerror(err)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(Error::New("cannot write " + path + ": it is a directory"));
  }
  return {};
}

// The key the run opens, under the passphrase it opens it with: a reused
// key, a plain key encrypted in place, and a key the passphrase update
// leaves (it must open under the current passphrase unless the update moves
// it from the old one).
Result<void> checkKeyOpens(const Config& config, const RunInputs& inputs, const Engine& engine,
                           const RunPlan& plan) {
  if (config.ReuseKey) {
    if (auto key = loadKeyFromFile(config.KeyFile, inputs.passphrase, engine); !key) {
      return Fail(log::WithLine(key.error(), "Failed to decode key file %s with passphrase",
                                config.KeyFile));
    }
  }
  const auto planned = std::ranges::find(plan.files, config::FileRole::kKey, &PlannedFile::role);
  if (planned == plan.files.end()) {
    return {};
  }
  auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted) {
    return {};  // not there yet (a new key), or the plan has failed on it already
  }
  if (planned->write && !*encrypted && config.CertFile.empty() && !config.ReuseKey) {
    // In-place encryption reads the plain key with the PEM layer, in both modes.
    if (auto key = auth::LoadKeyPem(auth::FilePath{config.KeyFile}, platform::Secret()); !key) {
      return Fail(log::WithLine(key.error(), "Failed to read private key: %v", key.error()));
    }
  }
  if (!config.UpdateKeyPassphrase || inputs.passphrase.empty() || planned->write || !*encrypted) {
    return {};
  }
  if (auto key = LoadPrivateKey(config.KeyFile, inputs.passphrase, engine); !key) {
    return Fail(log::WithLine(key.error(), "Failed to decrypt key file %s with current passphrase",
                              config.KeyFile));
  }
  return {};
}

// The issuer of a certificate the plan issues; null when it issues none.
std::unique_ptr<issuer::Issuer> plannedIssuer(const Config& config, const RunInputs& inputs,
                                              const Engine& engine, const RunPlan& plan) {
  const auto planned = std::ranges::find(plan.files, config::FileRole::kCert, &PlannedFile::role);
  if (planned == plan.files.end() || !planned->write) {
    return nullptr;
  }
  return NewIssuer(config, inputs, engine);
}

}  // namespace

Result<RunPlan> CheckRun(const Config& config, const Engine& engine) {
  if (auto r = CheckBeforeWriting(config, engine); !r) {
    return Fail(r.error());
  }
  // Shared with other checks, never with a run: what is read is not being
  // changed. A check creates no lock file.
  auto lock = LockRun(config, platform::LockMode::kCheck);
  if (!lock) {
    return platform::Pass(lock);
  }
  auto inputs = ReadRunInputs(config, engine);
  if (!inputs) {
    return platform::Pass(inputs);
  }
  auto plan = PlanRun(config, *inputs, engine,
                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (!plan) {
    return plan;
  }
  if (!lock->dir().empty() && platform::IntentPresent(lock->dir())) {
    plan->interrupted_commit = platform::IntentPath(lock->dir());
  }
  if (HookPending(config)) {
    plan->pending_hook = PendingHookPath(config);
  }
  // In the run's order: the signer before any key work, the keys, then the
  // signer's key when the certificate is signed.
  const auto issuer = plannedIssuer(config, *inputs, engine, *plan);
  const auto start = IssueStart(config, engine, std::chrono::system_clock::now());
  if (issuer != nullptr) {
    if (auto r = issuer->CheckBeforeKeyWork(start); !r) {
      return Fail(r.error());
    }
  }
  if (auto r = checkKeyOpens(config, *inputs, engine, *plan); !r) {
    return Fail(r.error());
  }
  if (issuer != nullptr) {
    if (auto r = issuer->CheckCanIssue(start, inputs->passphrase); !r) {
      return Fail(r.error());
    }
  }
  for (const PlannedFile& f : plan->files) {
    if (f.write) {
      if (auto r = checkWritable(f.path); !r) {
        return Fail(r.error());
      }
    }
  }
  return plan;
}

}  // namespace orvane::run
