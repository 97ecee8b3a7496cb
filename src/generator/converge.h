// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reruns that change nothing: what is on disk is compared with what a run of
// the configuration would write, so a current certificate (and its key) is
// left alone, and a check can tell which files a run would write and why.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "generator/config.h"
#include "generator/engine.h"
#include "platform/error.h"

namespace orvane::generator {

using Seconds = std::chrono::sys_seconds;

// The certificate found at CertFile, as reports show it.
struct CertificateFacts {
  std::string Serial = {};  // upper-case hexadecimal
  Seconds NotBefore{};
  Seconds NotAfter{};
  std::optional<Seconds> RenewAt = {};  // set when the configuration has renewbefore
};

// The verdict on the key and certificate on disk.
struct Inspection {
  bool Current = false;
  std::string Reason = {};                    // the first reason to renew; empty when current
  std::optional<CertificateFacts> Cert = {};  // when CertFile holds a certificate
};

// The certificate now at config.CertFile, whatever its state; nullopt when
// the file holds no single readable certificate.
std::optional<CertificateFacts> CertificateOnDisk(const Config& config);

// Whether `config` asks for converge mode: renewbefore with a key and a certificate.
bool ConvergeMode(const Config& config);

// Compares KeyFile and CertFile with what `config` would issue at `now`, with
// config.Passphrase already derived. The key is opened through `engine`.
// Never fails: a missing or unreadable file is a reason to renew.
Inspection InspectCertificate(const Config& config, const Engine& engine, Seconds now);

// One file a run may write, and what the run would do with it.
struct PlannedFile {
  enum class Role { kPassphrase, kKey, kCert };
  Role role = Role::kKey;
  std::string Path = {};
  bool Write = false;
  std::string Reason = {};
  std::optional<CertificateFacts> Cert = {};  // the certificate now on disk (kCert)
};

// The files a run of `config` may write, in the order it writes them.
struct RunPlan {
  std::vector<PlannedFile> Files = {};
  std::optional<Inspection> Converge = {};  // the inspection, in converge mode

  bool Changes() const;
};

// The plan of a run of `config` (config.Passphrase already derived) at `now`.
// Reads files only. Errors: those the run itself would stop at while reading
// the key in in-place encryption mode.
[[nodiscard]] platform::Result<RunPlan> PlanRun(const Config& config, const Engine& engine,
                                                Seconds now);

// Whether to go on after the start of a run.
enum class RunStart { kProceed, kNothingToDo };

// The start of every run: derives the passphrase into config.Passphrase,
// plans into `plan` when it is not null, writes the passphrase file (in
// converge mode only when its bytes differ), and in converge mode inspects and
// logs one info line: the certificate is current (kNothingToDo) or the reason
// it is renewed. Errors: those of the passphrase derivation and file write.
[[nodiscard]] platform::Result<RunStart> StartRun(Config& config, const Engine& engine,
                                                  RunPlan* plan);

// A check: derives the passphrase into config.Passphrase and plans, writing
// nothing at all.
[[nodiscard]] platform::Result<RunPlan> CheckRun(Config& config, const Engine& engine);

// "2027-12-16 05:00:00 UTC" and "2027-12-16T05:00:00Z".
std::string FormatUTC(Seconds t);
std::string FormatRFC3339(Seconds t);

}  // namespace orvane::generator
