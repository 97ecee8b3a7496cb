// SPDX-License-Identifier: Apache-2.0
#include "run/onchange.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace orvane::run {

using config::Config;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// The paths a failed hook was to be told about; empty when none is pending.
// Only a record the runner wrote itself counts: another user's file there
// neither starts the hook nor hands it paths.
std::vector<std::string> pendingPaths(const std::string& marker) {
  std::vector<std::string> paths;
  struct stat st;
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return paths;
  }
  auto text =
      platform::ReadFileBounded(marker, {.max_bytes = size_t{1} << 20, .regular_only = true});
  if (!text) {
    return paths;
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    paths.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (paths.empty()) {
    paths.emplace_back();  // a marker with no paths still means "run the hook"
  }
  return paths;
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (p.empty()) {
      continue;
    }
    out += out.empty() ? "" : "\n";
    out += p;
  }
  return out;
}

Result<void> runHook(const Config& config, const std::string& paths) {
  platform::RunRequest request{
      .argv = config.OnChange,
      .stdout_to_stderr = true,
      .env = {std::string(kChangedFilesVariable) + "=" + paths},
      .deadline = std::chrono::seconds(config.OnChangeTimeout),
  };
  auto ran = platform::Run(request);
  if (!ran) {
    return Fail(ran.error());
  }
  return {};
}

}  // namespace

std::string PendingHookPath(const Config& config) {
  const std::string& anchor = !config.KeyFile.empty() ? config.KeyFile : config.PassphraseFile;
  if (anchor.empty()) {
    return {};
  }
  return std::string(platform::DirPart(anchor)) + "." + std::string(platform::BasePart(anchor)) +
         ".onchange-pending";
}

bool HookPending(const Config& config) {
  const std::string marker = PendingHookPath(config);
  return !config.OnChange.empty() && !marker.empty() && !pendingPaths(marker).empty();
}

Result<void> RunOnChange(const Config& config, const std::vector<std::string>& changed,
                         HookOutcome* outcome) {
  HookOutcome ignored;
  HookOutcome& out = outcome != nullptr ? *outcome : ignored;
  out = HookOutcome::kNotRun;
  const std::string marker = PendingHookPath(config);
  std::vector<std::string> paths =
      marker.empty() ? std::vector<std::string>() : pendingPaths(marker);
  const bool pending = !paths.empty();
  if (config.OnChange.empty() || (changed.empty() && !pending)) {
    return {};
  }
  for (const std::string& p : changed) {
    if (std::ranges::find(paths, p) == paths.end()) {
      paths.push_back(p);
    }
  }
  if (pending) {
    log::Infof("Running onchange %s: %s", config.OnChange[0],
               changed.empty() ? "it failed at an earlier run" : "files changed");
  } else {
    log::Infof("Running onchange %s: files changed", config.OnChange[0]);
  }
  if (auto ran = runHook(config, joined(paths)); !ran) {
    out = HookOutcome::kFailed;
    Error err = Error::New("onchange " + config.OnChange[0] + " failed: " + ran.error().Text() +
                           "; it runs again at the next run");
    if (auto kept = platform::WriteFileAtomic(marker, joined(paths) + "\n", {.mode = 0600});
        !kept) {
      err = Error::New("onchange " + config.OnChange[0] + " failed: " + ran.error().Text() +
                       "; and it could not be remembered for the next run: " + kept.error().Text());
    }
    return Fail(log::WithLine(err, "%v", err));
  }
  out = HookOutcome::kSucceeded;
  if (pending && ::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    const Error err = platform::OsError("remove", marker, errno);
    return Fail(log::WithLine(err, "onchange succeeded, but its pending record stays: %v", err));
  }
  return {};
}

}  // namespace orvane::run
