// SPDX-License-Identifier: Apache-2.0
#pragma once

// The leveled logger: every line goes to standard error with a header
//   Lmmdd hh:mm:ss.uuuuuu ppppppp file:line] message
// where L is the severity letter (I, W, E, F) and file:line the caller's call
// site. A FATAL line ends the process with status 255. Verbosity-gated lines go
// through V(level), set by the options -v and -vmodule; -log_backtrace_at
// appends a stack trace to lines logged from one source line.

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "log/format.h"
#include "platform/error.h"

namespace orvane::log {

// A verbosity level.
using Level = int32_t;

// Errors of the logger's option values, with their exact texts.
inline constexpr platform::Sentinel ErrVModuleSyntax{
    "syntax error: expect comma-separated list of filename=N"};
inline constexpr platform::Sentinel ErrVModuleNegative{"negative value for vmodule level"};
inline constexpr platform::Sentinel ErrTraceSyntax{"syntax error: expect file.cc:234"};
inline constexpr platform::Sentinel ErrTraceLevel{"negative or zero value for level"};

// A message text with placeholders (%v, %s, %d, "%%"), remembering where the
// logging call was made. Built implicitly from any text at the call.
struct FormatLoc {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FormatLoc(
      const S& s,  // NOLINT: implicit on purpose
      std::source_location where = std::source_location::current())
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// The first operand of a print-style call, remembering the call site.
struct OperandLoc {
  template <typename T>
  requires std::constructible_from<internal::Arg, const T&> OperandLoc(
      const T& v,  // NOLINT: implicit on purpose
      std::source_location where = std::source_location::current())
      : arg(v), loc(where) {}
  internal::Arg arg;
  std::source_location loc;
};

namespace internal {

enum Severity : int32_t { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// The global verbosity and the number of vmodule patterns; read without the
// logger's mutex on the fast path of V.
inline constinit std::atomic<int32_t> verbosity{0};
inline constinit std::atomic<int32_t> filterLength{0};

void printDepth(Severity s, const std::source_location& loc, std::span<const Arg> args);
void printf(Severity s, const std::source_location& loc, std::string_view format,
            std::span<const Arg> args);
// printf at `s` as given: a warning stays one under SetWarningsAsErrors.
void printfAsIs(Severity s, const std::source_location& loc, std::string_view format,
                std::span<const Arg> args);
[[noreturn]] void Fatalf(const std::source_location& loc, std::string_view format,
                         std::span<const Arg> args);
bool VSlow(Level level, const std::source_location& loc);

}  // namespace internal

// Logs the operands at INFO, print-style: each in its default form (an error as
// its text, numbers in decimal), a space between two adjacent operands only when
// neither is text, and a line feed unless the message already ends with one.
inline void Info(std::source_location loc = std::source_location::current()) {
  internal::printDepth(internal::kInfo, loc, {});
}
template <typename... Rest>
void Info(OperandLoc first, const Rest&... rest) {
  const std::array<internal::Arg, 1 + sizeof...(Rest)> args{first.arg, internal::Arg(rest)...};
  internal::printDepth(internal::kInfo, first.loc, args);
}

// Logs the operands at ERROR, print-style as Info.
inline void Error(std::source_location loc = std::source_location::current()) {
  internal::printDepth(internal::kError, loc, {});
}
template <typename... Rest>
void Error(OperandLoc first, const Rest&... rest) {
  const std::array<internal::Arg, 1 + sizeof...(Rest)> args{first.arg, internal::Arg(rest)...};
  internal::printDepth(internal::kError, first.loc, args);
}

// Logs `format` applied to `args` at INFO. Verbs %v, %s and %d print an operand's
// default form; "%%" prints "%"; a missing operand shows as "[missing %v]",
// operands left over are appended as " [extra: ...]".
template <typename... Args>
void Infof(FormatLoc format, const Args&... args) {
  const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
  internal::printf(internal::kInfo, format.loc, format.text, a);
}

// Logs `format` applied to `args` at WARNING, formatted as Infof.
template <typename... Args>
void Warningf(FormatLoc format, const Args&... args) {
  const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
  internal::printf(internal::kWarning, format.loc, format.text, a);
}

// Logs `format` applied to `args` at WARNING, formatted as Infof, for what
// befell the run rather than what its configuration says (an interrupted
// commit repaired, a clean-up that failed): SetWarningsAsErrors leaves it a
// warning, uncounted, so -strict does not fail a run for it.
template <typename... Args>
void RunWarningf(FormatLoc format, const Args&... args) {
  const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
  internal::printfAsIs(internal::kWarning, format.loc, format.text, a);
}

// Logs `format` applied to `args` at ERROR, formatted as Infof.
template <typename... Args>
void Errorf(FormatLoc format, const Args&... args) {
  const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
  internal::printf(internal::kError, format.loc, format.text, a);
}

// `err` carrying the line `format` applied to `args` (formatted as Errorf),
// for the program's entry to print at ERROR before the run's last line
// (platform::WithErrorLine). Logs nothing itself.
template <typename... Args>
platform::Error WithLine(const platform::Error& err, std::string_view format, const Args&... args) {
  const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
  std::string line;
  internal::AppendFormat(line, format, a);
  return platform::WithErrorLine(err, std::move(line));
}

// Logs at ERROR each line `err` carries (platform::Error::Lines), in order.
void ErrorLines(const platform::Error& err,
                std::source_location loc = std::source_location::current());

// Logs `format` applied to `args` at FATAL, then ends the process with status
// 255 after flushing for at most 10 seconds. Never returns.
template <typename... Args>
[[noreturn]] void Fatalf(FormatLoc format, const Args&... args) {
  const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
  internal::Fatalf(format.loc, format.text, a);
}

// Whether lines at some verbosity are wanted; its Infof writes only when true.
class Verbose {
 public:
  constexpr explicit Verbose(bool on) : on_(on) {}
  constexpr explicit operator bool() const { return on_; }

  // Logs like log::Infof when this value is true; does nothing otherwise.
  template <typename... Args>
  void Infof(FormatLoc format, const Args&... args) const {
    if (on_) {
      const std::array<internal::Arg, sizeof...(Args)> a{internal::Arg(args)...};
      internal::printf(internal::kInfo, format.loc, format.text, a);
    }
  }

 private:
  bool on_;
};

// Whether lines at `level` are wanted for the calling source file: the first
// matching -vmodule pattern decides when its level is not 0, otherwise -v does.
// Without vmodule patterns this costs two atomic loads.
inline Verbose V(Level level, std::source_location loc = std::source_location::current()) {
  if (internal::filterLength.load() > 0) {
    return Verbose(internal::VSlow(level, loc));
  }
  return Verbose(internal::verbosity.load() >= level);
}

// Sets the global verbosity (-v) and returns the previous one.
Level SetVGlobal(Level level);

// Replaces the vmodule list with `setting`, a comma-separated list of pattern=N
// (empty items skipped, N = 0 switches the matched files off). Returns the
// previous list as "pattern=N,..." text. Errors, with nothing changed:
// ErrVModuleSyntax, ErrVModuleNegative.
[[nodiscard]] platform::Result<std::string> SetVModule(std::string_view setting);

// Hands the message of every WARNING line logged from now on (without its
// header and line feed) to `observer`, e.g. for a report of the run; empty
// stops it. Set it before other threads log.
void ObserveWarnings(std::function<void(std::string_view)> observer);

// Flushes all outputs; lines go to standard error unbuffered, so this only
// waits for a line being written.
void Flush();

// With `on`, every warning from now on is written at ERROR and counted (the
// tool's -strict): whoever would act on a warned-about setting asks
// PromotedWarnings() first and refuses. Off by default.
void SetWarningsAsErrors(bool on);

// How many warnings were written at ERROR under SetWarningsAsErrors.
int64_t PromotedWarnings();

}  // namespace orvane::log
