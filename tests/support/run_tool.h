// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

struct ToolRun {
  int exit_status = -1;  // -1 when the process did not exit normally
  std::string out;       // standard output
  std::string err;       // standard error
};

struct ToolOptions {
  std::optional<std::string> stdin_data = {};   // none: /dev/null
  std::string cwd = {};                         // empty: inherited
  std::map<std::string, std::string> env = {};  // set on top of the test's environment
  std::vector<std::string> unset_env = {};
};

// Runs `argv` (argv[0] is the program path) and collects its outputs.
ToolRun RunProgram(const std::vector<std::string>& argv, const ToolOptions& opts = {});

// Runs the orvane-pki executable with `args`.
ToolRun RunTool(const std::vector<std::string>& args, const ToolOptions& opts = {});

// Runs the Python program `script` (its text, not a file) with `args` under the
// system's python3, the one with the cryptography package the peers use.
ToolRun RunPython(const std::string& script, const std::vector<std::string>& args = {});

// Whether process `pid` is gone within about five seconds: no such process,
// or a zombie nobody reaped yet (orphans go to an init that may reap late).
bool ProcessGone(pid_t pid);

// A log line split into its parts: severity letter and message.
struct LogLine {
  char severity = 0;
  std::string message;
};
// Parses standard error into log lines (lines without a header are appended
// to the previous message with a line feed).
std::vector<LogLine> ParseLog(const std::string& err);

}  // namespace orvane::testing
