// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a run or a check did with each file it may write, as one JSON object
// for automation: changed or not, each file written, unchanged or (in a check)
// to be written with the reason, the certificate's dates, and a failure's text.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "run/converge.h"

namespace orvane::run {

using config::Config;
// What identifies one state of a file on disk; a rename over it or a write to
// it gives another. The change time is left out: a commit undone puts the
// same file back, whose change time the renames moved.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};
FileStamp StampFile(const std::string& path);

struct ReportFile {
  std::string path = {};
  std::string action = {};  // "written", "unchanged" or "would-write"
  std::string reason = {};
  std::optional<CertificateFacts> cert = {};  // for the certificate file
};

struct RunReport {
  bool changed = false;
  std::vector<ReportFile> files = {};
  // Of the run: the tool's version, the configuration's path (empty for
  // standard input), its start and end (RFC 3339 UTC; empty when unknown) and
  // every warning it logged. Left out of the JSON when empty.
  std::string version = {};
  std::string config = {};
  std::string started = {};
  std::string ended = {};
  std::vector<std::string> warnings = {};
  // A check's: the intent record of a commit a killed run left.
  std::optional<std::string> interrupted_commit = {};
  // A check's: the record of an onchange hook the next run runs again.
  std::optional<std::string> pending_hook = {};
  std::optional<std::string> error = {};  // the fatal text of a failed run
  // What became of the onchange hook: "succeeded" or "failed"; unset when
  // it did not run.
  std::optional<std::string> onchange = {};
  std::vector<std::pair<std::string, std::string>> issuer_facts = {};  // RunPlan's
};

// Stamps the files a run of `config` may write before the run, and tells
// afterwards which of them it wrote.
class RunRecorder {
 public:
  explicit RunRecorder(const Config& config);

  // A file is written when its stamp changed; the reasons come from `plan`
  // (empty when the run failed before planning). `error` marks a failed run.
  RunReport AfterRun(const Config& config, const RunPlan& plan,
                     std::optional<std::string> error) const;

 private:
  std::vector<std::pair<std::string, FileStamp>> before_;
};

// The report of a check: would-write or unchanged as planned.
RunReport CheckReport(const RunPlan& plan, std::optional<std::string> error);

// The report as one JSON object and a newline. Texts are escaped as JSON
// requires; bytes that are not UTF-8 become U+FFFD.
std::string ReportJson(const RunReport& report);

// Writes the JSON to `destination`: "-" is standard output, anything else a
// file replaced atomically (mode 0600). Errors: the writer's.
[[nodiscard]] platform::Result<void> WriteReport(const std::string& destination,
                                                 const RunReport& report);

// A report file made ready before a run commits anything, so that a report
// that cannot be written stops the run while nothing is changed, and put in
// place as the commit's last step. Until then it holds the report of a run
// that did not finish, which every exit leaves in place of the previous one
// (platform/cleanup.h), a termination signal naming itself as the error.
class PendingReport {
 public:
  // Creates the temporary file beside `path` (mode 0600) holding `unfinished`
  // with its error set. Errors: "write PATH: ..." naming the failed step.
  [[nodiscard]] static platform::Result<PendingReport> Create(const std::string& path,
                                                              RunReport unfinished);

  // Replaces the temporary file's contents with `report` and renames it over
  // the path. Errors: "write TEMP: reason", "rename TEMP PATH: reason",
  // "sync DIR: reason".
  [[nodiscard]] platform::Result<void> Finish(const RunReport& report);

 private:
  std::string path_;
  platform::TempFile temp_;
};

}  // namespace orvane::run
