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
    {.role = FileRole::kEncKey,
     .key = "enckeyfile",
     .path = [](const Config& c) -> const std::string& { return c.EncKeyFile; },
     .active = [](const Config& c) { return !c.EncKeyFile.empty(); }},
    {.role = FileRole::kOldEncKey,
     .key = "oldenckeyfile",
     .path = [](const Config& c) -> const std::string& { return c.OldEncKeyFile; },
     .active = [](const Config& c) { return !c.OldEncKeyFile.empty(); }},
    {.role = FileRole::kPassphrase,
     .key = "passphrasefile",
     .output = true,
     .mode = 0600,
     .commit_order = 1,
     .lock_rank = 2,
     .path = [](const Config& c) -> const std::string& { return c.PassphraseFile; },
     .active = [](const Config& c) { return !c.PassphraseFile.empty(); }},
    // The lock goes beside the key, the file every other output is issued for.
    {.role = FileRole::kKey,
     .key = "key",
     .output = true,
     .mode = 0400,
     .commit_order = 2,
     .lock_rank = 1,
     .path = [](const Config& c) -> const std::string& { return c.KeyFile; },
     .active = hasKey},
    {.role = FileRole::kCert,
     .key = "cert",
     .output = true,
     .mode = 0400,
     .commit_order = 3,
     .path = [](const Config& c) -> const std::string& { return c.CertFile; },
     .active = hasCert},
    // The chain begins with the certificate: it is renamed right after it.
    {.role = FileRole::kChain,
     .key = "chain",
     .output = true,
     .mode = 0400,
     .commit_order = 4,
     .path = [](const Config& c) -> const std::string& { return c.ChainFile; },
     .active = [](const Config& c) { return hasCert(c) && !c.ChainFile.empty(); }},
    {.role = FileRole::kSignerCert,
     .key = "signer.cert",
     .path = [](const Config& c) -> const std::string& { return c.Signer.CertFile; },
     .active = [](const Config& c) { return !c.Signer.CertFile.empty(); }},
    {.role = FileRole::kSignerKey,
     .key = "signer.key",
     .path = [](const Config& c) -> const std::string& { return c.Signer.KeyFile; },
     .active = [](const Config& c) { return !c.Signer.KeyFile.empty(); }},
    // The ACME account key joins the set of the certificate it was made for.
    {.role = FileRole::kAcmeAccountKey,
     .key = "acme.accountkey",
     .output = true,
     .mode = 0400,
     .commit_order = 5,
     .path = [](const Config& c) -> const std::string& { return c.Acme.AccountKey; },
     .active = [](const Config& c) { return hasCert(c) && !c.Acme.AccountKey.empty(); }},
    // The account URL it was registered under, rewritten with each certificate.
    {.role = FileRole::kAcmeAccountState,
     .key = "acme.accountkey (account URL)",
     .output = true,
     .mode = 0600,
     .commit_order = 6,
     .path = [](const Config& c) -> const std::string& { return c.Acme.AccountState; },
     .active = [](const Config& c) { return hasCert(c) && !c.Acme.AccountState.empty(); },
     .derived = true},
    {.role = FileRole::kAcmeRoots,
     .key = "acme.roots",
     .path = [](const Config& c) -> const std::string& { return c.Acme.Roots; },
     .active = [](const Config& c) { return !c.Acme.Roots.empty(); }},
    {.role = FileRole::kAcmeEabHmac,
     .key = "acme.eabhmacfile",
     .path = [](const Config& c) -> const std::string& { return c.Acme.EabHmacFile; },
     .active = [](const Config& c) { return !c.Acme.EabHmacFile.empty(); }},
};

std::vector<const RunFile*> active(const Config& config, bool output) {
  std::vector<const RunFile*> out;
  for (const RunFile& f : kRunFiles) {
    if (f.output == output && f.active(config)) {
      out.push_back(&f);
    }
  }
  return out;
}

}  // namespace

std::span<const RunFile> RunFiles() { return kRunFiles; }

std::vector<const RunFile*> ActiveOutputs(const Config& config) {
  std::vector<const RunFile*> out = active(config, true);
  std::ranges::stable_sort(out, {}, &RunFile::commit_order);
  return out;
}

std::vector<const RunFile*> ActiveInputs(const Config& config) { return active(config, false); }

const RunFile& RunFileFor(FileRole role) {
  return *std::ranges::find(kRunFiles, role, &RunFile::role);
}

}  // namespace orvane::config
