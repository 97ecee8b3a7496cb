// SPDX-License-Identifier: Apache-2.0
#include "config/run_files.h"

#include <algorithm>

namespace orvane::config {

namespace {

bool hasKey(const Config& c) { return !c.KeyFile.empty(); }
bool hasCert(const Config& c) { return hasKey(c) && !c.CertFile.empty(); }

// An input counts once it is configured, whether or not this run reads it: the
// run must never write over a file the configuration names as an input.
constexpr RunFile kRunFiles[] = {
    {.Role = FileRole::kEncKey,
     .Key = "enckeyfile",
     .Path = [](const Config& c) -> const std::string& { return c.EncKeyFile; },
     .Active = [](const Config& c) { return !c.EncKeyFile.empty(); }},
    {.Role = FileRole::kPassphrase,
     .Key = "passphrasefile",
     .Output = true,
     .Mode = 0600,
     .CommitOrder = 1,
     .LockRank = 2,
     .Path = [](const Config& c) -> const std::string& { return c.PassphraseFile; },
     .Active = [](const Config& c) { return !c.PassphraseFile.empty(); }},
    // The lock goes beside the key, the file every other output is issued for.
    {.Role = FileRole::kKey,
     .Key = "key",
     .Output = true,
     .Mode = 0400,
     .CommitOrder = 2,
     .LockRank = 1,
     .Path = [](const Config& c) -> const std::string& { return c.KeyFile; },
     .Active = hasKey},
    {.Role = FileRole::kCert,
     .Key = "cert",
     .Output = true,
     .Mode = 0400,
     .CommitOrder = 3,
     .Path = [](const Config& c) -> const std::string& { return c.CertFile; },
     .Active = hasCert},
    // The chain begins with the certificate: it is renamed right after it.
    {.Role = FileRole::kChain,
     .Key = "chain",
     .Output = true,
     .Mode = 0400,
     .CommitOrder = 4,
     .Path = [](const Config& c) -> const std::string& { return c.ChainFile; },
     .Active = [](const Config& c) { return hasCert(c) && !c.ChainFile.empty(); }},
    {.Role = FileRole::kSignerCert,
     .Key = "signer.cert",
     .Path = [](const Config& c) -> const std::string& { return c.Signer.CertFile; },
     .Active = [](const Config& c) { return !c.Signer.CertFile.empty(); }},
    {.Role = FileRole::kSignerKey,
     .Key = "signer.key",
     .Path = [](const Config& c) -> const std::string& { return c.Signer.KeyFile; },
     .Active = [](const Config& c) { return !c.Signer.KeyFile.empty(); }},
};

std::vector<const RunFile*> active(const Config& config, bool output) {
  std::vector<const RunFile*> out;
  for (const RunFile& f : kRunFiles) {
    if (f.Output == output && f.Active(config)) {
      out.push_back(&f);
    }
  }
  return out;
}

}  // namespace

std::span<const RunFile> RunFiles() { return kRunFiles; }

std::vector<const RunFile*> ActiveOutputs(const Config& config) {
  std::vector<const RunFile*> out = active(config, true);
  std::ranges::stable_sort(out, {}, &RunFile::CommitOrder);
  return out;
}

std::vector<const RunFile*> ActiveInputs(const Config& config) { return active(config, false); }

const RunFile& RunFileFor(FileRole role) {
  return *std::ranges::find(kRunFiles, role, &RunFile::Role);
}

}  // namespace orvane::config
