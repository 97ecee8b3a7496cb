// SPDX-License-Identifier: Apache-2.0
#include "run/generator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/algo.h"
#include "config/run_files.h"
#include "log/log.h"
#include "platform/file_set.h"
#include "platform/fs.h"
#include "run/acme.h"
#include "run/certificate.h"
#include "run/config_warnings.h"
#include "run/converge.h"
#include "run/inputs.h"
#include "run/key.h"
#include "run/lock.h"
#include "run/ownership.h"

namespace orvane::run {

using config::Config;
using engine::Engine;

namespace {
inline constexpr platform::Sentinel kErrReuseWithoutKey{
    "key must not be empty when 'reusekey' is true"};

// A file named in the configuration, with its identity on disk.
struct NamedFile {
  const config::RunFile* file;
  platform::FileIdentity id;
};

std::vector<NamedFile> identify(const Config& config,
                                const std::vector<const config::RunFile*>& files) {
  std::vector<NamedFile> out;
  for (const config::RunFile* f : files) {
    out.push_back({f, platform::IdentifyFile(f->path(config))});
  }
  return out;
}

// Refuses, before anything is written, a configuration in which two files the
// run writes are one, or the run writes over one of its own inputs. The key
// read and rewritten in place is one file, not two, and is allowed.
Result<void> checkDistinctFiles(const Config& config) {
  const std::vector<NamedFile> outputs = identify(config, config::ActiveOutputs(config));
  const std::vector<NamedFile> inputs = identify(config, config::ActiveInputs(config));
  auto same = [&config](const NamedFile& a, const NamedFile& b) -> Result<void> {
    return platform::Fail(platform::Error::New(
        "'" + std::string(a.file->key) + "' (" + a.file->path(config) + ") and '" +
        std::string(b.file->key) + "' (" + b.file->path(config) + ") are the same file"));
  };
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (outputs[i].id == outputs[j].id) {
        return same(outputs[i], outputs[j]);
      }
    }
    for (const auto& in : inputs) {
      if (outputs[i].id == in.id) {
        return same(outputs[i], in);
      }
    }
  }
  return {};
}

}  // namespace

Result<void> CheckBeforeWriting(const Config& config, const Engine& engine) {
  // The engine judges the validity of a certificate it is to issue; an ACME
  // CA decides it itself.
  if (!config.KeyFile.empty() && !config.CertFile.empty() && !UsesAcme(config)) {
    if (auto r = engine.CheckValidity(ConfiguredValidity(config)); !r) {
      return r;
    }
  }
  // A key type the engine cannot make is refused before the passphrase file.
  if (auto r = CheckNewKeyType(config, engine); !r) {
    return r;
  }
  if (auto r = CheckOwnership(config); !r) {
    return platform::Fail(log::WithLine(r.error(), "%v", r.error()));
  }
  return checkDistinctFiles(config);
}

namespace {

// The key, its move to the current passphrase scheme, and the certificate and
// chain `issuer` gives for it (when there is one), all into `files`.
Result<void> keyAndCertificate(const Config& config, const RunInputs& inputs, const Engine& engine,
                               const issuer::Issuer* issuer, platform::FileSet& files,
                               RunPlan* plan) {
  auto key = getKey(config, inputs, files, engine);
  if (!key) {
    return platform::Pass(key);
  }
  if (config.UpdateKeyPassphrase) {
    if (auto r = updateKeyPassphrase(config, inputs, *key, files, engine); !r) {
      return r;
    }
  }
  if (issuer == nullptr) {
    return {};
  }
  auto issued = GenerateCertificate(
      config, *issuer,
      engine::SubjectKey{.key = key->key.get(), .pem = key->pem, .passphrase = inputs.passphrase},
      &engine);
  if (!issued) {
    return platform::Pass(issued);
  }
  if (plan != nullptr) {
    plan->issuer_facts = issued->facts;
  }
  if (auto saved = saveCertificate(config, issued->certificate, files); !saved) {
    return saved;
  }
  // The chain file begins with the certificate: it joins the set and is
  // renamed right after it; the issuer's own files follow.
  if (auto chained = SaveChain(config, *issued, files); !chained) {
    return chained;
  }
  for (const issuer::Issued::File& f : issued->files) {
    if (auto r = files.Prepare(f.path, f.bytes->bytes(), {.mode = f.mode}); !r) {
      return r;
    }
  }
  return {};
}

// Everything a run that goes on writes, into `files`.
Result<void> prepareRun(const Config& config, const RunInputs& inputs, const Engine& engine,
                        platform::FileSet& files, RunPlan* plan) {
  if (!config.KeyFile.empty()) {
    // Where the certificate comes from is picked once; an issuer that cannot
    // sign fails the run before any key is made or replaced.
    std::unique_ptr<issuer::Issuer> issuer;
    if (!config.CertFile.empty()) {
      issuer = NewIssuer(config, inputs, engine);
      if (auto r =
              CheckIssuerBeforeKeyWork(config, *issuer, engine, std::chrono::system_clock::now());
          !r) {
        return r;
      }
    }
    return keyAndCertificate(config, inputs, engine, issuer.get(), files, plan);
  }
  if (config.ReuseKey) {
    const platform::Error err = kErrReuseWithoutKey;
    return platform::Fail(log::WithLine(err, "%v", err));
  }
  return {};
}

}  // namespace

Result<void> Generate(const Config& config, const Engine& engine, RunPlan* plan,
                      const std::function<Result<void>()>& last_step) {
  if (std::string_view notice = engine.StartNotice(); !notice.empty()) {
    log::Info(notice);
  }
  engine.WarnAboutSetup();
  WarnAboutConfiguration(config);
  if (auto r = CheckBeforeWriting(config, engine); !r) {
    return r;
  }
  if (auto r = RefuseWarnings(); !r) {
    return r;
  }
  auto lock = LockRun(config, platform::LockMode::kRun);
  if (!lock) {
    return platform::Pass(lock);
  }
  // Before anything else, the repair of what a killed run left. Its warning
  // tells of a file it committed, not of the configuration: -strict does not
  // stop the run for it.
  if (auto r = RepairAfterKill(config, *lock); !r) {
    return r;
  }
  // The run's files, the passphrase file included, are committed as one set:
  // each complete and flushed beside its target first, then swapped in, in
  // the table's order, all undone when any step fails. Until then every
  // target stays as it was.
  auto inputs = ReadRunInputs(config, engine);
  if (!inputs) {
    return platform::Pass(inputs);
  }
  platform::FileSet files;
  if (lock->held()) {
    files.RecordIntentIn(lock->dir());
  }
  auto start = StartRun(config, *inputs, engine, plan, files);
  if (!start) {
    return platform::Pass(start);
  }
  if (*start == RunStart::kRewriteChain) {
    if (auto r = PrepareChainRewrite(config, *inputs, files); !r) {
      return r;
    }
  } else if (*start == RunStart::kProceed) {
    if (auto r = prepareRun(config, *inputs, engine, files, plan); !r) {
      return r;
    }
  }
  // A warning written since the start that -strict makes an error keeps the
  // whole set out of place.
  if (auto r = RefuseWarnings(); !r) {
    return r;
  }
  return files.Commit(last_step);
}

}  // namespace orvane::run
