// SPDX-License-Identifier: Apache-2.0
#include "run/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "config/run_files.h"
#include "platform/cleanup.h"
#include "platform/fs.h"
#include "x509/cert_time.h"

namespace orvane::run {

using config::Config;
using platform::Result;
using x509::FormatRFC3339;

namespace {

// The returned pointer aims into `plan.files`, so it is good only while the plan lives and its
// list is not changed. The first match wins. Null means the plan does not mention the path, as
// with the empty plan of a run that failed early.
const PlannedFile* plannedFor(const RunPlan& plan, const std::string& path) {
  for (const PlannedFile& f : plan.files) {
    if (f.path == path) {
      return &f;
    }
  }
  return nullptr;
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  // `b` does not check bounds, while `cont` does, so each continuation byte goes through `cont`
  // before `b` looks at its value. The caller guarantees that s[i] exists.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  // Leads 0xc0 and 0xc1 are left out because they could only spell ASCII in two bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    return cont(1) ? 2 : 0;
  }
  if (c >= 0xe0 && c <= 0xef) {
    // After 0xe0 a second byte below 0xa0 is an overlong form; after 0xed one from 0xa0 up is a
    // surrogate. So ed a0 80, which would be U+D800, gives 0.
    if (!cont(1) || !cont(2) || (c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) >= 0xa0)) {
      return 0;
    }
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    // The same for four bytes: f0 80 is overlong, and f4 90 lies past U+10FFFF.
    if (!cont(1) || !cont(2) || !cont(3) || (c == 0xf0 && b(1) < 0x90) ||
        (c == 0xf4 && b(1) >= 0x90)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

// The leading comma means the object must already hold a member; ReportJson therefore writes
// "changed" and "path" by hand.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += ", ";
  appendString(out, name);
  out += ": ";
  appendString(out, value);
}

}  // namespace

FileStamp StampFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {};
  }
  return FileStamp{.exists = true,
                   .dev = st.st_dev,
                   .ino = st.st_ino,
                   .size = st.st_size,
                   .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Must be built before the run touches its files. The paths are fixed here, and AfterRun reports
// them in this order.
RunRecorder::RunRecorder(const Config& config) {
  for (const config::RunFile* f : config::ActiveOutputs(config)) {
    const std::string& path = f->path(config);
    before_.emplace_back(path, StampFile(path));
  }
}

RunReport RunRecorder::AfterRun(const Config& config, const RunPlan& plan,
                                std::optional<std::string> error) const {
  RunReport report{.error = std::move(error), .issuer_facts = plan.issuer_facts};
  for (const auto& [path, stamp] : before_) {
    const PlannedFile* planned = plannedFor(plan, path);
    ReportFile file{.path = path};
    const bool written = StampFile(path) != stamp;
    file.action = written ? "written" : "unchanged";
    if (planned == nullptr) {
      file.reason = report.error ? "the run failed before planning" : "";
    } else {
      if (written == planned->write) {
        file.reason = planned->reason;
      } else if (written) {
        file.reason = "rewritten with the same contents";
      } else {
        file.reason = report.error ? "the run failed before writing it" : "";
      }
      if (planned->role == PlannedFile::Role::kCert) {
        file.cert = written ? CertificateOnDisk(config) : planned->cert;
      }
    }
    report.changed = report.changed || written;
    report.files.push_back(std::move(file));
  }
  return report;
}

RunReport CheckReport(const RunPlan& plan, std::optional<std::string> error) {
  RunReport report{.changed = plan.Changes(),
                   .interrupted_commit = plan.interrupted_commit,
                   .pending_hook = plan.pending_hook,
                   .error = std::move(error)};
  for (const PlannedFile& f : plan.files) {
    report.files.push_back(ReportFile{.path = f.path,
                                      .action = f.write ? "would-write" : "unchanged",
                                      .reason = f.reason,
                                      .cert = f.cert});
  }
  return report;
}

std::string ReportJson(const RunReport& report) {
  std::string out = "{\"changed\": ";
  out += report.changed ? "true" : "false";
  out += ", \"files\": [";
  for (size_t i = 0; i < report.files.size(); ++i) {
    const ReportFile& f = report.files[i];
    out += i == 0 ? "{" : ", {";
    out += "\"path\": ";
    appendString(out, f.path);
    appendField(out, "action", f.action);
    appendField(out, "reason", f.reason);
    if (f.cert) {
      appendField(out, "serial", f.cert->serial);
      appendField(out, "notBefore", FormatRFC3339(f.cert->not_before));
      appendField(out, "notAfter", FormatRFC3339(f.cert->not_after));
      if (f.cert->renew_at) {
        appendField(out, "renewAt", FormatRFC3339(*f.cert->renew_at));
      }
    }
    out += "}";
  }
  out += "]";
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"version", report.version},
        {"config", report.config},
        {"startedAt", report.started},
        {"endedAt", report.ended}}) {
    if (!value.empty()) {
      appendField(out, name, value);
    }
  }
  if (report.interrupted_commit) {
    appendField(out, "interruptedCommit", *report.interrupted_commit);
  }
  if (report.pending_hook) {
    appendField(out, "pendingOnchange", *report.pending_hook);
  }
  if (!report.warnings.empty()) {
    out += ", \"warnings\": [";
    for (size_t i = 0; i < report.warnings.size(); ++i) {
      out += i == 0 ? "" : ", ";
      appendString(out, report.warnings[i]);
    }
    out += "]";
  }
  if (report.onchange) {
    appendField(out, "onchange", *report.onchange);
  }
  for (const auto& [name, value] : report.issuer_facts) {
    appendField(out, name, value);
  }
  if (report.error) {
    appendField(out, "error", *report.error);
  }
  out += "}\n";
  return out;
}

Result<void> WriteReport(const std::string& destination, const RunReport& report) {
  const std::string json = ReportJson(report);
  if (destination == "-") {
    // WriteAll goes straight to the descriptor, past the stdio buffer; text already printed must
    // be flushed first or it would come out after the JSON.
    std::fflush(stdout);
    return platform::WriteAll(STDOUT_FILENO, json, "standard output");
  }
  return platform::WriteFileAtomic(destination, json);
}

namespace {
// Where a termination signal's name goes in the unfinished report's error.
constexpr std::string_view kSignalMark = "@SIGNAL@";

Result<void> rewrite(platform::TempFile& temp, std::string_view json) {
  const int fd = temp.fd().get();
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::ftruncate(fd, 0) != 0) {
    return platform::Fail(platform::OsError("write", temp.path(), errno));
  }
  if (auto w = platform::WriteAll(fd, json, temp.path()); !w) {
    return w;
  }
  if (::fsync(fd) != 0) {
    return platform::Fail(platform::OsError("sync", temp.path(), errno));
  }
  return {};
}
}  // namespace

Result<PendingReport> PendingReport::Create(const std::string& path, RunReport unfinished) {
  PendingReport pending;
  pending.path_ = path;
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return platform::Fail(platform::OsError("write", path, EISDIR));
  }
  auto temp = platform::CreateTemp(platform::DirPart(path), platform::BasePart(path));
  Result<void> ready = temp ? Result<void>() : platform::Fail(temp.error());
  if (ready) {
    pending.temp_ = std::move(*temp);
    unfinished.error = "the run ended before it finished";
    ready = rewrite(pending.temp_, ReportJson(unfinished));
  }
  if (!ready) {
    return platform::Fail(platform::Wrap(platform::Error::New("write " + path), ready.error()));
  }
  unfinished.error =
      "Interrupted by " + std::string(kSignalMark) + " before anything was committed";
  const std::string json = ReportJson(unfinished);
  const size_t mark = json.rfind(kSignalMark);
  platform::SetExitReport(pending.temp_.path().c_str(), path.c_str(),
                          std::string_view(json).substr(0, mark),
                          std::string_view(json).substr(mark + kSignalMark.size()));
  return pending;
}

Result<void> PendingReport::Finish(const RunReport& report) {
  platform::TerminationSignalsBlocked hold;
  auto done = rewrite(temp_, ReportJson(report));
  if (done) {
    done = platform::RenameOver(temp_.path(), path_);
  }
  platform::ClearExitReport();
  if (!done) {
    return done;
  }
  temp_.Keep();
  return platform::SyncParentDir(path_);
}

}  // namespace orvane::run
