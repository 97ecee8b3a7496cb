// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reruns that change nothing: what is on disk is compared with what a run of
// the configuration would write, so a current certificate (and its key) is
// left alone, and a check can tell which files a run would write and why.

#include <openssl/asn1.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "platform/error.h"

namespace orvane::platform {
class FileSet;
}  // namespace orvane::platform

namespace orvane::run {

struct RunInputs;  // run/inputs.h

using config::Config;
using config::RenewalWindow;
using engine::Engine;
using Seconds = std::chrono::sys_seconds;

// The certificate found at CertFile, as reports show it.
struct CertificateFacts {
  std::string serial = {};  // upper-case hexadecimal
  Seconds not_before{};
  Seconds not_after{};
  std::optional<Seconds> renew_at = {};  // set when the configuration has renewbefore
};

// The chain file beside a current certificate: whether a run writes it, and why.
struct ChainVerdict {
  bool write = false;
  std::string reason = {};
};

// The verdict on the key and certificate on disk.
struct Inspection {
  bool current = false;
  std::string reason = {};                    // the first reason to renew; empty when current
  std::optional<CertificateFacts> cert = {};  // when CertFile holds a certificate
  std::optional<ChainVerdict> chain = {};     // when current and ChainFile is set
  // The key opens only under the passphrase of oldenckeyfile (a rotation of
  // the encryption key): it is re-encrypted, and the certificate kept.
  bool key_under_old = false;
};

// The certificate now at config.CertFile, whatever its state; nullopt when
// the file holds no single readable certificate.
std::optional<CertificateFacts> CertificateOnDisk(const Config& config);

// Whether `config` asks for converge mode: renewbefore with a key and a certificate.
bool ConvergeMode(const Config& config);

// Compares KeyFile and CertFile with what `config` would issue at `now`, with
// the passphrase and signer certificate of `inputs`, and for a current
// certificate ChainFile with the chain it makes. The key is opened through
// `engine`.
// Never fails: a missing or unreadable file is a reason to renew (or, for the
// chain file, to write it).
Inspection InspectCertificate(const Config& config, const RunInputs& inputs, const Engine& engine,
                              Seconds now);

// One file a run may write, and what the run would do with it.
struct PlannedFile {
  using Role = config::FileRole;
  Role role = Role::kKey;
  std::string path = {};
  bool write = false;
  std::string reason = {};
  std::optional<CertificateFacts> cert = {};  // the certificate now on disk (kCert)
};

// The files a run of `config` may write, in the order it writes them.
struct RunPlan {
  std::vector<PlannedFile> files = {};
  std::optional<Inspection> converge = {};  // the inspection, in converge mode
  // The intent record of a commit a killed run left, which the next run
  // completes or undoes before anything else (a check only).
  std::optional<std::string> interrupted_commit = {};
  // The record of an onchange hook that failed, which the next run runs
  // again whatever it finds (a check only).
  std::optional<std::string> pending_hook = {};
  // What the issuer told of a certificate it issued in this run (name, value).
  std::vector<std::pair<std::string, std::string>> issuer_facts = {};

  bool Changes() const;
};

// The plan of a run of `config` with `inputs` at `now`. Reads files only.
// Errors: those the run itself would stop at while reading the key in
// in-place encryption mode.
[[nodiscard]] platform::Result<RunPlan> PlanRun(const Config& config, const RunInputs& inputs,
                                                const Engine& engine, Seconds now);

// Whether to go on after the start of a run: on, done, or done once the chain
// file of the current certificate is rewritten (PrepareChainRewrite).
enum class RunStart { kProceed, kNothingToDo, kRewriteChain };

// The start of every run, once `inputs` are read: plans into `plan` when it
// is not null, adds the passphrase file to the run's set `files` (in converge
// mode only when its bytes differ: a current set commits it alone), and in
// converge mode inspects and logs one info line: the
// certificate is current (kNothingToDo) or the reason it is renewed; a current
// certificate whose chain file is missing or differs adds a line with the
// chain file's reason (kRewriteChain). A current certificate whose key opens
// only under the passphrase of oldenckeyfile has the key re-encrypted into
// `files` (ReencryptRotatedKey). Errors: those of the passphrase file's and
// the key's write.
[[nodiscard]] platform::Result<RunStart> StartRun(const Config& config, const RunInputs& inputs,
                                                  const Engine& engine, RunPlan* plan,
                                                  platform::FileSet& files);

// Prepares ChainFile alone from the certificate at CertFile (and the signer
// certificate of `inputs`) with mode 0400, as the last file of `files`; the
// key and the certificate stay as they are. Errors: the
// certificate's read, ChainFileText's and the set's, carrying "Failed to
// save certificate chain: …".
[[nodiscard]] platform::Result<void> PrepareChainRewrite(const Config& config,
                                                         const RunInputs& inputs,
                                                         platform::FileSet& files);

// Warnings for a converge configuration that can never find its certificate
// current, each naming both values and the line of the first key it names:
// renewbefore not shorter than the validity `engine` gives after the run, or
// a certificate that ends (startdate plus expiry, where `engine` follows
// startdate) before `now`. Appended to `notes`, for the entry to say; none
// for an ACME configuration, whose CA decides the lifetime.
void AddNeverCurrentWarnings(const Config& config, const Engine& engine, Seconds now,
                             config::DecodeNotes& notes);

}  // namespace orvane::run
