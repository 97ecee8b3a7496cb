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
#include "run/converge.h"

namespace orvane::run {

using config::Config;
// What identifies one state of a file on disk; a rename over it or a write to
// it gives another.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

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
  std::optional<std::string> error = {};  // the fatal text of a failed run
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

}  // namespace orvane::run
