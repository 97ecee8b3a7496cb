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
#include "platform/run_lock.h"
#include "run/acme.h"
#include "run/certificate.h"
#include "run/converge.h"
#include "run/inputs.h"
#include "run/key.h"

namespace orvane::run {

using config::Config;
using engine::Engine;

namespace {
inline constexpr platform::Sentinel kErrReuseWithoutKey{
    "key must not be empty when 'reusekey' is true"};

// How long a run waits for another run on the same files to finish.
constexpr std::chrono::seconds kRunLockWait{60};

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

// One run at a time on the same files: the lock is on the directory of the
// output that anchors the set (the key's, or the passphrase file's when there
// is no key). A directory that does not exist is passed over; the write there
// fails later with its own message.
Result<platform::DirLock> lockRun(const Config& config) {
  std::vector<const config::RunFile*> anchors = config::ActiveOutputs(config);
  std::erase_if(anchors, [](const config::RunFile* f) { return f->lock_rank == 0; });
  std::ranges::stable_sort(anchors, {}, &config::RunFile::lock_rank);
  for (const config::RunFile* f : anchors) {
    auto lock =
        platform::LockDirectory(std::string(platform::DirPart(f->path(config))), kRunLockWait);
    if (!lock || lock->held()) {
      return lock;
    }
  }
  return platform::DirLock();
}

// Keys that only act beside a certificate, set where none is issued: said
// aloud rather than dropped without a word.
void warnIgnoredKeys(const Config& config) {
  if (!config.ChainFile.empty() && config.CertFile.empty()) {
    log::Warningf("chain is ignored: it is written with a certificate, and cert is empty");
  }
  if (config.RenewBefore.set && (config.KeyFile.empty() || config.CertFile.empty())) {
    log::Warningf(
        "renewbefore is ignored: it renews a certificate, and it needs both key and cert");
  }
}

// What is refused before anything is written: a validity the engine cannot
// give, a key type it cannot make, two of the run's files that are one.
Result<void> checkBeforeWriting(const Config& config, const Engine& engine) {
  // The engine judges the validity of a certificate it is to issue; an ACME
  // CA decides it itself.
  if (!config.KeyFile.empty() && !config.CertFile.empty() && !UsesAcme(config)) {
    if (auto r = engine.CheckValidity({.start_date_set = !config.StartDate.empty(),
                                       .backdate_set = config.Backdate != 0,
                                       .expiry_hours = config.Expiry});
        !r) {
      return r;
    }
  }
  // A key type the engine cannot make is refused before the passphrase file.
  if (auto r = CheckNewKeyType(config, engine); !r) {
    return r;
  }
  return checkDistinctFiles(config);
}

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
      engine::SubjectKey{.key = key->key.get(), .pem = key->pem, .passphrase = inputs.passphrase});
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
    if (auto r = files.Prepare(f.path, f.bytes->bytes(), {.temp_prefix = {}, .mode = f.mode}); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> Generate(const Config& config, const Engine& engine, RunPlan* plan) {
  if (std::string_view notice = engine.StartNotice(); !notice.empty()) {
    log::Info(notice);
  }
  if (auto r = checkBeforeWriting(config, engine); !r) {
    return r;
  }
  warnIgnoredKeys(config);
  auto lock = lockRun(config);
  if (!lock) {
    return platform::Pass(lock);
  }
  // The run's files, the passphrase file included. The passphrase file is in
  // place from the start (it stays when a later step fails); a new key and
  // its certificate are committed together: both complete and flushed beside
  // their targets first, then the key's rename, then the certificate's. Until
  // then the old pair stays as it was. Each directory is flushed once, last.
  auto inputs = ReadRunInputs(config, engine);
  if (!inputs) {
    return platform::Pass(inputs);
  }
  platform::FileSet files;
  auto start = StartRun(config, *inputs, engine, plan, files);
  if (!start) {
    return platform::Pass(start);
  }
  if (*start == RunStart::kNothingToDo) {
    return files.Commit();
  }
  if (*start == RunStart::kRewriteChain) {
    return RewriteChain(config, *inputs, files);
  }
  if (!config.KeyFile.empty()) {
    // Where the certificate comes from is picked once; an issuer that cannot
    // sign fails the run before any key is made or replaced.
    std::unique_ptr<issuer::Issuer> issuer;
    if (!config.CertFile.empty()) {
      issuer = NewIssuer(config, *inputs, engine);
      if (auto r = CheckIssuerBeforeKeyWork(config, *issuer, std::chrono::system_clock::now());
          !r) {
        return r;
      }
    }
    if (auto r = keyAndCertificate(config, *inputs, engine, issuer.get(), files, plan); !r) {
      return r;
    }
    return files.Commit();
  }
  if (config.ReuseKey) {
    const platform::Error err = kErrReuseWithoutKey;
    return platform::Fail(log::WithLine(err, "%v", err));
  }
  return files.Commit();
}

}  // namespace orvane::run
