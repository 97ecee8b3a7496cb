// SPDX-License-Identifier: Apache-2.0
#pragma once

// The issuer seam: where a run's certificate comes from. The run picks one
// issuer from its configuration and calls it with the template and the key,
// never asking which one it is; a new source of certificates is a new
// implementation beside the others.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/secret.h"
#include "x509/template.h"

namespace orvane::issuer {

using engine::SubjectKey;
using platform::Result;
using x509::CertificateTemplate;

// An issued certificate (DER) and the certificates that follow it in a chain
// file, in order (DER; empty for a self-signed certificate).
struct Issued {
  std::vector<uint8_t> certificate = {};
  std::vector<std::vector<uint8_t>> chain = {};
  // Files of the issuer's own that join the run's set with the certificate
  // (an account key made for this issue, what the issuer keeps beside it).
  struct File {
    std::string path;
    std::shared_ptr<const platform::Secret> bytes;  // shared: an Issued stays copyable
    mode_t mode = 0600;
  };
  std::vector<File> files = {};
  // Facts for the run's report, in order: name and value.
  std::vector<std::pair<std::string, std::string>> facts = {};
};

class Issuer {
 public:
  virtual ~Issuer() = default;

  // Refuses, before a key is made or replaced, an issue that cannot succeed
  // for a certificate that starts at `start`; the error carries the line that
  // says why. The default refuses nothing.
  [[nodiscard]] virtual Result<void> CheckBeforeKeyWork(std::chrono::sys_seconds /*start*/) const {
    return {};
  }

  // Refuses what CheckBeforeKeyWork refuses, and then whatever else a run's
  // issue would fail at before it signs, reading only: the signer's key file
  // and whether it opens under `passphrase` as the key of its certificate.
  // The default checks what CheckBeforeKeyWork checks.
  [[nodiscard]] virtual Result<void> CheckCanIssue(std::chrono::sys_seconds start,
                                                   const platform::Secret& /*passphrase*/) const {
    return CheckBeforeKeyWork(start);
  }

  // Issues `tmpl` for `key`. Every failure is returned carrying the lines the
  // entry prints for it.
  [[nodiscard]] virtual Result<Issued> Issue(const CertificateTemplate& tmpl,
                                             const SubjectKey& key) const = 0;
};

}  // namespace orvane::issuer
