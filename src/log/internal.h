// SPDX-License-Identifier: Apache-2.0
#pragma once

// The logger's internals: its state, shared by log.cc and vmodule.cc, and the
// seams through which tests drive it.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "platform/error.h"

namespace orvane::log::internal {

// One vmodule entry. A level given as 0 is stored as -1.
struct ModulePattern {
  std::string pattern;
  bool literal = false;  // no backslash, "*", "?", "[" or "]" in the pattern
  Level level = 0;
};
using ModuleTable = std::vector<ModulePattern>;

// The log_backtrace_at setting; unset while line is 0.
struct TraceLocation {
  std::string file;
  int line = 0;
};

// A line being built: the header is assembled in tmp, the whole line in buf.
struct Buffer {
  char tmp[64];
  std::string buf;
  Buffer* next = nullptr;
};

// The one logger state. mu guards everything below it except the two atomic
// counters (verbosity, filterLength), which writers change only under mu.
struct LoggerState {
  std::atomic<int> pid{0};  // read once at start-up

  std::mutex mu;
  int fd = 2;                                   // the writer, standard error
  std::function<void(std::string_view)> sink;   // replaces fd when set (tests)
  std::unordered_map<const char*, Level> vmap;  // call site's file -> resolved level
  TraceLocation trace;
  ModuleTable vmodule;

  std::mutex free_list_mu;  // taken after mu when both are held
  Buffer* free_list = nullptr;
};

// Set by Configure: the program gave the logger its settings as a value, so
// an unparsed command line is no reason for the early-logging prefix.
inline constinit std::atomic<bool> configured{false};

// The logger, created on first use and never destroyed.
LoggerState& Logging();

// Whether `pattern` contains none of the characters \ * ? [ ].
bool isLiteral(std::string_view pattern);
// Shell-style match where "*" and "?" never match "/", "[...]" is a class ("^"
// negates, "-" makes ranges) and a backslash quotes the next character. A
// malformed pattern matches nothing.
bool Match(std::string_view pattern, std::string_view name);
// Parses a vmodule value; the errors are SetVModule's.
[[nodiscard]] platform::Result<ModuleTable> ParseVModule(std::string_view setting);
// Renders a list as "pattern=N" joined by "," (a stored -1 shows as 0).
std::string ModuleTableString(const ModuleTable& setting);
// The level of the first entry of `setting` matching the source path `file` (as the
// compiler recorded it, extension included), or 0.
Level LevelForPath(const ModuleTable& setting, std::string_view file);
// The answer of V(level) for a call site in `file` under the current settings,
// without the per-site cache.
bool VForPath(Level level, std::string_view file);

// Parses and installs a log_backtrace_at value ("file.cc:N"; empty clears).
// Errors: ErrTraceSyntax (no ".", no ":N", ...), ErrTraceLevel (N <= 0).
[[nodiscard]] platform::Result<void> SetTraceLocation(std::string_view value);
// The current log_backtrace_at setting as "file:N", or empty when unset.
std::string TraceLocationString();

// The current thread's stack trace as text, captured into an area that starts
// at 10000 bytes and doubles while the trace fills it, at most five captures.
std::string stacks();

// Runs Flush in the background and waits for it at most `timeout`; when it has
// not finished by then, writes a line saying so to the writer.
void timeoutFlush(std::chrono::milliseconds timeout);

// Parses a decimal integer in the signed 32-bit range (an optional sign, then
// digits only).
bool ParseDecimal32(std::string_view text, int32_t* out);

// Broken-down local time of a line.
struct Stamp {
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
using ClockFn = Stamp (*)();

// Test seams. SetOutputForTest directs lines to `sink` (empty: back to standard
// error); SetClockForTest replaces the clock (null: the real one); SetPidForTest
// replaces the process id written in headers (negative: the real one).
void SetOutputForTest(std::function<void(std::string_view)> sink);
void SetClockForTest(ClockFn clock);
void SetPidForTest(int pid);

}  // namespace orvane::log::internal
