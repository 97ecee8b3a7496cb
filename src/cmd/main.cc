// SPDX-License-Identifier: Apache-2.0
// The tool's entry: read one YAML configuration, decode it and run the
// generation once (or, with -check, only plan it). Every failure ends the run
// with one fatal line (status 255), after the -report file when one is asked for.
#include <limits.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "run/converge.h"
#include "run/generator.h"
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
    "change something");
const std::string* report_path = platform::CommandLine().RegisterString(
    "report", "", "Write a JSON report of the run to this file (- for standard output)");
const bool* strict = platform::CommandLine().RegisterBool(
    "strict", "Refuse unknown configuration keys (exit 255) instead of ignoring them");
const bool* revoke_only = platform::CommandLine().RegisterBool(
    "revoke", "Revoke the certificate at cert with the ACME account key, and exit");
const bool* show_version =
    platform::CommandLine().RegisterBool("version", "Print the version and exit");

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
    if (auto written = run::WriteReport(*report_path, report); !written) {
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
  if (auto written = run::WriteReport(*report_path, report); !written) {
    orvane::log::Fatalf("Error writing report: %v", written.error());
  }
}

// -check: the plan on standard output (unless the report goes there), and
// status 1 when a run would write anything.
int check(const config::Config& config, const engine::Engine& engine) {
  if (std::string_view notice = engine.StartNotice(); !notice.empty()) {
    orvane::log::Info(notice);
  }
  auto plan = run::CheckRun(config, engine);
  if (!plan) {
    orvane::log::ErrorLines(plan.error());
    fatal("Error generating certificate/key: %v", plan.error());
  }
  if (*report_path != "-") {
    std::string lines;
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
// probably meant for -config.
void warnLeftoverArguments(const std::vector<std::string>& rest) {
  for (const std::string& arg : rest) {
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

// Lists every key the decoder did not know: a warning for those that look
// like a known key, nothing for the rest, or with -strict an error for each
// and the fatal end of the run.
void reportUnknownKeys(const std::vector<config::UnknownKey>& unknown) {
  namespace log = orvane::log;
  if (*strict) {
    for (const auto& key : unknown) {
      log::Errorf("%s", config::DescribeUnknownKey(key, /*strict=*/true));
    }
    if (!unknown.empty()) {
      fatal("Error in unmarshaling the configuration file: %v",
            platform::Error::New(std::to_string(unknown.size()) + " unknown key(s) with -strict"));
    }
    return;
  }
  for (const auto& key : unknown) {
    if (!key.suggestion.empty()) {
      log::Warningf("%s", config::DescribeUnknownKey(key));
    }
  }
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
// -strict, an unknown key.
config::Config decodeConfiguration(const std::string& text) {
  config::Config config;
  std::vector<config::UnknownKey> unknown;
  auto decoded = config::DecodeConfig(text, config, unknown);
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
  reportUnknownKeys(unknown);
  return config;
}

// The run itself: the lines its error carries, the path hint and the fatal
// line on failure, and the report when one is asked for.
int generate(const config::Config& config, const engine::Engine& engine) {
  // Names the current directory when a relative path of the run does not exist.
  auto hintPaths = [&config](const platform::Error& err) {
    std::vector<std::string> paths;
    for (const config::RunFile& f : config::RunFiles()) {
      paths.push_back(f.path(config));
    }
    hintRelativePaths(err, paths);
  };
  if (report_path->empty()) {
    if (auto done = run::Generate(config, engine); !done) {
      orvane::log::ErrorLines(done.error());
      hintPaths(done.error());
      orvane::log::Fatalf("Error generating certificate/key: %v", done.error());
    }
    return 0;
  }
  const run::RunRecorder recorder(config);
  run::RunPlan plan;
  if (auto done = run::Generate(config, engine, &plan); !done) {
    orvane::log::ErrorLines(done.error());
    hintPaths(done.error());
    fatal("Error generating certificate/key: %v", done.error(),
          recorder.AfterRun(config, plan,
                            fatalText("Error generating certificate/key: %v", done.error())));
  }
  writeReport(recorder.AfterRun(config, plan, std::nullopt));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
  warnLeftoverArguments(platform::CommandLine().Args());
  const std::unique_ptr<engine::Engine> engine =
      FipsModeRequested() ? engine::NewOpensslEngine() : engine::NewLibcryptoEngine();
  platform::Fd file;  // stays open until the process ends
  config::Config config = decodeConfiguration(readConfiguration(file));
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
