// SPDX-License-Identifier: Apache-2.0
#pragma once

// The files a run reads and writes, one row each. Every list of the run's
// files (the distinct-file check, the run lock, the plan, the report, the
// entry's checks) is taken from this table, so a file added here is known to
// all of them at once.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace orvane::config {

// One file of a run.
struct RunFile {
  FileRole role = FileRole::kKey;
  std::string_view key = {};  // the YAML key that names it: "key", "signer.cert"
  bool output = false;        // written by the run (otherwise only read)
  mode_t mode = 0;            // an output's mode once written; 0 for inputs
  int commit_order = 0;       // outputs: position in the commit, from 1; 0 for inputs
  // Among outputs, which one's directory holds the run lock: the active one
  // with the lowest rank whose directory exists; 0 never holds it.
  int lock_rank = 0;
  // The configured path; empty when the file is not configured.
  const std::string& (*path)(const Config&) = nullptr;
  // Whether a run of the configuration reads or writes it (its path set, and
  // for a certificate a key beside it, for a chain a certificate too).
  bool (*active)(const Config&) = nullptr;
  // Named by no key of its own: its path follows from another row's.
  bool derived = false;
};

// Every file a configuration can name, in the order of its keys: encryption
// key, passphrase file, key, certificate, chain, signer certificate and key,
// then the ACME files (account key and the account state beside it, roots,
// EAB key).
std::span<const RunFile> RunFiles();

// The outputs a run of `config` writes, in commit order.
std::vector<const RunFile*> ActiveOutputs(const Config& config);

// The inputs a run of `config` reads, in table order.
std::vector<const RunFile*> ActiveInputs(const Config& config);

// The row of `role`.
const RunFile& RunFileFor(FileRole role);

}  // namespace orvane::config
