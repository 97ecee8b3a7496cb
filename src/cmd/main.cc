// SPDX-License-Identifier: Apache-2.0
// The tool's entry: read one YAML configuration, decode it and run the
// generation once (or, with -check, only plan it). Every failure ends the run
// with one fatal line (status 255), after the -report file when one is asked for.
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/run_files.h"
#include "engine/engine.h"
#include "log/log.h"
#include "platform/cleanup.h"
#include "platform/flags.h"
#include "platform/fs.h"
#include "platform/run_lock.h"
#include "run/acme.h"
#include "run/check.h"
#include "run/config_warnings.h"
#include "run/converge.h"
#include "run/generator.h"
#include "run/onchange.h"
#include "run/ownership.h"
#include "run/passphrase.h"
#include "run/report.h"

namespace {

namespace platform = orvane::platform;
namespace config = orvane::config;
namespace engine = orvane::engine;
namespace run = orvane::run;

const std::string* config_path =
    platform::CommandLine().RegisterString("config", "", "Configuration filepath");
const bool* check_only = platform::CommandLine().RegisterBool(
    "check",
    "Print the files a run would write and why, write nothing; exit 1 when a run would "
    "change something (or finish an interrupted commit), 255 when it would fail");
const std::string* report_path = platform::CommandLine().RegisterString(
    "report", "",
    "Write a JSON report of the run to this file (- for standard output); exit 3 when the "
    "files were committed but the report could not go to standard output");
const bool* strict = platform::CommandLine().RegisterBool(
    "strict",
    "Make every configuration warning an error and refuse unknown keys (exit 255), before "
    "anything is written");
const bool* revoke_only = platform::CommandLine().RegisterBool(
    "revoke", "Revoke the certificate at cert with the ACME account key, and exit");
const bool* show_version =
    platform::CommandLine().RegisterBool("version", "Print the version and exit");

// The exit status of a run that committed its files but could not write its
// report to standard output (closed, or a broken pipe): the files are in
// place, so whatever reads the status must treat them as changed.
constexpr int kExitReportLost = 3;

// What every report of this process carries besides its files.
struct ReportContext {
  std::string started;
  std::vector<std::string> warnings;
  std::optional<run::PendingReport> pending;  // -report FILE, once the run is under way
};
ReportContext& reportContext() {
  static auto* const context = new ReportContext();
  return *context;
}

std::string nowRFC3339() {
  const time_t now = ::time(nullptr);
  struct tm tm {};
  char text[32] = "";
  if (::gmtime_r(&now, &tm) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  return text;
}

// `report` with the facts of the run: version, configuration, times, warnings.
run::RunReport withRunFacts(run::RunReport report, bool ended) {
  report.version = ORVANE_PKI_VERSION;
  report.config = *config_path;
  report.started = reportContext().started;
  report.ended = ended ? nowRFC3339() : "";
  report.warnings = reportContext().warnings;
  return report;
}

// Starts collecting what the report tells besides the files, when one is asked for.
void startReport() {
  if (report_path->empty()) {
    return;
  }
  reportContext().started = nowRFC3339();
  orvane::log::ObserveWarnings(
      [](std::string_view line) { reportContext().warnings.emplace_back(line); });
  if (*report_path == "-") {
    // A reader that goes away must not end the run between two of its steps:
    // the write fails instead, and is told after the commit.
    std::signal(SIGPIPE, SIG_IGN);
  }
}

// Writes `report` where -report says: the pending file once the run is under
// way, otherwise the destination itself.
platform::Result<void> deliverReport(const run::RunReport& report) {
  const run::RunReport full = withRunFacts(report, /*ended=*/true);
  if (reportContext().pending) {
    return reportContext().pending->Finish(full);
  }
  return run::WriteReport(*report_path, full);
}

// The fatal line's text, as the report carries it.
std::string fatalText(std::string_view format, const platform::Error& err) {
  std::string text(format);
  if (size_t at = text.find("%v"); at != std::string::npos) {
    text.replace(at, 2, err.Text());
  }
  return text;
}

// Ends the run with the fatal line `format` (one %v for `err`), writing
// `report` first when -report asks for one. A report that cannot be written
// gets an error line of its own; the fatal line stays the last.
[[noreturn]] void fatal(const char* format, const platform::Error& err,
                        run::RunReport report = {}) {
  if (!report_path->empty()) {
    report.error = fatalText(format, err);
    if (auto written = deliverReport(report); !written) {
      orvane::log::Errorf("Error writing report: %v", written.error());
    }
  }
  orvane::log::Fatalf(format, err);
}

// The report replaces its file: refuses, as a command-line error, a -report
// that names a file the run reads or writes. `files` pairs each such file with
// the option or configuration key that names it.
void refuseReportOver(const std::vector<std::pair<std::string, std::string>>& files) {
  if (report_path->empty() || *report_path == "-") {
    return;
  }
  const platform::FileIdentity report = platform::IdentifyFile(*report_path);
  for (const auto& [name, path] : files) {
    if (!path.empty() && platform::IdentifyFile(path) == report) {
      std::fprintf(stderr, "'-report' (%s) and '%s' (%s) are the same file\n", report_path->c_str(),
                   name.c_str(), path.c_str());
      std::exit(2);
    }
  }
}

void writeReport(const run::RunReport& report) {
  if (report_path->empty()) {
    return;
  }
  if (auto written = deliverReport(report); !written) {
    orvane::log::Fatalf("Error writing report: %v", written.error());
  }
}

// -check: the plan on standard output (unless the report goes there), and
// status 1 when a run would write anything.
int check(const config::Config& config, const engine::Engine& engine) {
  if (std::string_view notice = engine.StartNotice(); !notice.empty()) {
    orvane::log::Info(notice);
  }
  engine.WarnAboutSetup();
  run::WarnAboutConfiguration(config);
  auto plan = run::CheckRun(config, engine);
  if (plan) {
    if (auto refused = run::RefuseWarnings(); !refused) {
      plan = platform::Fail(refused.error());
    }
  }
  if (!plan) {
    orvane::log::ErrorLines(plan.error());
    fatal("Error generating certificate/key: %v", plan.error());
  }
  if (*report_path != "-") {
    std::string lines;
    if (plan->interrupted_commit) {
      lines += "would finish an interrupted commit: " + *plan->interrupted_commit + "\n";
    }
    if (plan->pending_hook) {
      lines += "would run the onchange hook that failed before: " + *plan->pending_hook + "\n";
    }
    for (const run::PlannedFile& f : plan->files) {
      if (f.write) {
        lines += "would write " + f.path + ": " + f.reason + "\n";
      }
    }
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
  }
  writeReport(run::CheckReport(*plan, std::nullopt));
  return plan->Changes() ? 1 : 0;
}

// Arguments after the options are not read; one that names a file was
// probably meant for -config. Without -config, a run would read standard input
// instead (from cron: nothing, and report success), so an existing file ends
// the run as a command-line error before anything is read.
void warnLeftoverArguments(const std::vector<std::string>& rest) {
  for (const std::string& arg : rest) {
    struct stat st;
    if (config_path->empty() && !arg.empty() && arg[0] != '-' && ::stat(arg.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "argument %s is not read: did you mean -config %s?\n", arg.c_str(),
                   arg.c_str());
      std::exit(2);
    }
    if (config_path->empty() && !arg.empty() && arg[0] != '-') {
      orvane::log::Warningf("ignoring argument %s; did you mean -config %s?", arg, arg);
    } else {
      orvane::log::Warningf("ignoring argument %s", arg);
    }
  }
}

// After a failure on a relative path that does not exist, says once which
// directory such paths are taken from (a service's working directory is
// rarely the one its configuration was written in).
void hintRelativePaths(const orvane::platform::Error& err, const std::vector<std::string>& paths) {
  const std::string& text = err.Text();
  if (text.find(std::strerror(ENOENT)) == std::string::npos) {
    return;
  }
  for (const std::string& path : paths) {
    struct stat st;
    if (path.empty() || path[0] == '/' || text.find(path) == std::string::npos ||
        ::stat(path.c_str(), &st) == 0) {
      continue;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) {
      orvane::log::Errorf("hint: relative paths are taken from the current directory, %s", cwd);
    }
    return;
  }
}

// Says what the decoder noticed: a warning for each unknown key that looks
// like a known key (nothing for the rest) and for each configuration warning;
// with -strict an error for each unknown key and each key given twice, and
// then the fatal end of the run.
void reportDecodeNotes(const config::DecodeNotes& notes) {
  namespace log = orvane::log;
  using Kind = config::ConfigWarning::Kind;
  size_t refused_keys = 0;
  if (*strict) {
    for (const auto& key : notes.unknown) {
      log::Errorf("%s", config::DescribeUnknownKey(key, /*strict=*/true));
    }
  } else {
    for (const auto& key : notes.unknown) {
      if (!key.suggestion.empty()) {
        log::Warningf("%s", config::DescribeUnknownKey(key));
      }
    }
  }
  for (const config::ConfigWarning& w : notes.warnings) {
    if (*strict && w.kind == Kind::kDuplicateKey) {
      log::Errorf("%s", w.text);
      ++refused_keys;
    } else {
      log::Warningf("%s", w.text);
    }
  }
  if (!*strict || (notes.unknown.empty() && refused_keys == 0)) {
    return;
  }
  std::string text;
  if (!notes.unknown.empty()) {
    text = std::to_string(notes.unknown.size()) + " unknown key(s)";
  }
  if (refused_keys != 0) {
    text += (text.empty() ? "" : ", ") + std::to_string(refused_keys) + " repeated key(s)";
  }
  fatal("Error in unmarshaling the configuration file: %v",
        platform::Error::New(text + " with -strict"));
}

// FIPS mode runs every cryptographic step through the openssl program; it is
// on exactly when ORVANE_ENABLE_FIPS is "1".
bool FipsModeRequested() {
  const char* value = std::getenv("ORVANE_ENABLE_FIPS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// A configuration is usually a few hundred bytes, yet machine-made ones with
// millions of alternative names must still fit; anything past this is refused
// rather than read into memory without end (e.g. /dev/zero).
constexpr size_t kMaxConfigBytes = 64 << 20;

// The configuration's text, from -config or standard input; the file stays
// open in `file` until the process ends. Ends the process on failure.
std::string readConfiguration(platform::Fd& file) {
  int fd = STDIN_FILENO;
  std::string name = "/dev/stdin";
  std::string head;
  if (config_path->empty() && ::isatty(STDIN_FILENO) == 1) {
    // Nobody is going to type a configuration: say what is missing instead of waiting.
    std::fputs("no configuration: give -config FILE or pipe one on standard input\n", stderr);
    std::exit(2);
  }
  refuseReportOver({{"-config", *config_path}});
  if (!config_path->empty()) {
    // Only the configuration may come from a FIFO (e.g. a shell's <(...)).
    auto opened = platform::OpenBounded(*config_path, /*allow_fifo=*/true);
    if (!opened) {
      hintRelativePaths(opened.error(), {*config_path});
      fatal("Error opening configuration file: %v", opened.error());
    }
    file = std::move(opened->fd);
    head = std::move(opened->head);
    fd = file.get();
    name = *config_path;
  }
  auto contents = platform::ReadBounded(fd, name, kMaxConfigBytes, head);
  if (!contents) {
    fatal("Error in reading configuration file: %v", contents.error());
  }
  return std::move(*contents);
}

// The decoded configuration; ends the process on a decode error or, with
// -strict, an unknown or repeated key.
config::Config decodeConfiguration(const std::string& text, const engine::Engine& engine) {
  config::Config config;
  config::DecodeNotes notes;
  auto decoded = config::DecodeConfig(text, config, notes);
  // A decode error leaves the keys it could read decoded: the report, which
  // is written on that path too, is kept off their files as well.
  std::vector<std::pair<std::string, std::string>> named;
  for (const config::RunFile& f : config::RunFiles()) {
    named.emplace_back(f.key, f.path(config));
  }
  refuseReportOver(named);
  if (!decoded) {
    fatal("Error in unmarshaling the configuration file: %v", decoded.error());
  }
  run::AddNeverCurrentWarnings(
      config, engine, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
      notes);
  reportDecodeNotes(notes);
  return config;
}

// The paths `report` says the run wrote.
std::vector<std::string> writtenFiles(const run::RunReport& report) {
  std::vector<std::string> paths;
  for (const run::ReportFile& f : report.files) {
    if (f.action == "written") {
      paths.push_back(f.path);
    }
  }
  return paths;
}

// After a successful run: the onchange hook when files changed (or an earlier
// one is pending), then the report, which records the hook's outcome. A
// failed hook ends the run as a failure; the files stay committed.
int afterRun(const config::Config& config, run::RunReport report) {
  run::HookOutcome hook = run::HookOutcome::kNotRun;
  auto ran = run::RunOnChange(config, writtenFiles(report), &hook);
  if (hook != run::HookOutcome::kNotRun) {
    report.onchange = hook == run::HookOutcome::kSucceeded ? "succeeded" : "failed";
  }
  if (!ran) {
    orvane::log::ErrorLines(ran.error());
    fatal("Error running onchange: %v", ran.error(), std::move(report));
  }
  // A report file went in place with the set; it is written again only to
  // tell the hook's outcome. Standard output gets the one report now.
  if (*report_path == "-" || (!report_path->empty() && hook != run::HookOutcome::kNotRun)) {
    if (auto written = deliverReport(report); !written) {
      orvane::log::Errorf("Error writing report: %v (%s)", written.error(),
                          report.changed ? "the run's files are committed" : "nothing changed");
      return kExitReportLost;
    }
  }
  return 0;
}

// The run itself: the lines its error carries, the path hint and the fatal
// line on failure, and the report and the onchange hook when asked for.
int generate(const config::Config& config, const engine::Engine& engine) {
  // Names the current directory when a relative path of the run does not exist.
  auto hintPaths = [&config](const platform::Error& err) {
    std::vector<std::string> paths;
    for (const config::RunFile& f : config::RunFiles()) {
      paths.push_back(f.path(config));
    }
    hintRelativePaths(err, paths);
  };
  if (report_path->empty() && config.OnChange.empty()) {
    if (auto done = run::Generate(config, engine); !done) {
      orvane::log::ErrorLines(done.error());
      hintPaths(done.error());
      orvane::log::Fatalf("Error generating certificate/key: %v", done.error());
    }
    return 0;
  }
  const run::RunRecorder recorder(config);
  run::RunPlan plan;
  std::function<platform::Result<void>()> last_step;
  if (!report_path->empty() && *report_path != "-") {
    // Ready before anything is committed; put in place as the commit's last
    // step. A later report (the hook's outcome, a failure) replaces it directly.
    auto pending = run::PendingReport::Create(
        *report_path, withRunFacts(recorder.AfterRun(config, plan, std::nullopt), false));
    if (!pending) {
      orvane::log::Fatalf("Error writing report: %v", pending.error());
    }
    reportContext().pending = std::move(*pending);
    last_step = [&] {
      auto delivered = deliverReport(recorder.AfterRun(config, plan, std::nullopt));
      reportContext().pending.reset();
      return delivered;
    };
  }
  if (auto done = run::Generate(config, engine, &plan, last_step); !done) {
    orvane::log::ErrorLines(done.error());
    hintPaths(done.error());
    fatal("Error generating certificate/key: %v", done.error(),
          recorder.AfterRun(config, plan,
                            fatalText("Error generating certificate/key: %v", done.error())));
  }
  return afterRun(config, recorder.AfterRun(config, plan, std::nullopt));
}

// A standard descriptor closed at start would be taken by the next file we
// open, and what goes to it would land there (the report into the lock
// file). Each closed one is held by the null device opened the other way
// round, so its use still fails as on a closed descriptor.
void holdClosedStandardDescriptors() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStandardDescriptors();
  // -h and -version end here: they need neither libcrypto nor the handlers.
  platform::CommandLine().SetUsageFooter(
      "With no -config (or an empty one) the configuration is read from standard input.\n"
      "Options end at the first argument that is not one, or after \"--\".\n");
  platform::CommandLine().ParseOrExit(argc, argv);
  if (*show_version) {
    std::printf("orvane-pki %s\n", ORVANE_PKI_VERSION);
    return 0;
  }

  // One-shot process: libcrypto's exit-time teardown only frees memory the
  // kernel takes back anyway. Our secrets are cleansed by their owners
  // (platform/secret.h) when they go out of scope, not by that teardown. The
  // system configuration (crypto policy, providers) still loads at the first
  // cryptographic call.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  platform::InstallTerminationHandlers();
  startReport();  // before the first warning
  orvane::log::SetWarningsAsErrors(*strict);
  warnLeftoverArguments(platform::CommandLine().Args());
  const std::unique_ptr<engine::Engine> engine =
      FipsModeRequested() ? engine::NewOpensslEngine() : engine::NewLibcryptoEngine();
  if (!*revoke_only) {
    engine->StartSetupCheck();  // told about after the start notice
  }
  platform::Fd file;  // stays open until the process ends
  config::Config config = decodeConfiguration(readConfiguration(file), *engine);
  if (*check_only) {
    return check(config, *engine);
  }
  if (*revoke_only) {
    if (!run::UsesAcme(config)) {
      fatal("-revoke needs an acme configuration", platform::Error::New("no acme.directory"));
    }
    if (auto done = run::RevokeCertificate(config, *engine); !done) {
      orvane::log::ErrorLines(done.error());
      fatal("Failed to revoke the certificate: %v", done.error());
    }
    return 0;
  }
  return generate(config, *engine);
}
