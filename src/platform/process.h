// SPDX-License-Identifier: Apache-2.0
#pragma once

// Running a program with pipes: no shell, no controlling terminal.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::platform {

// Bytes written into a pipe that the child reads; the pipe is closed after
// the last byte so the child sees end of input. When the child stops reading
// (broken pipe) the rest is dropped silently and the run's outcome is decided
// by its exit status alone. Any other write failure goes to `on_write_error`
// when set (the run then goes on), and otherwise becomes the run's error.
// `bytes` is borrowed: it must stay valid until Run returns.
struct Feed {
  std::string_view bytes = {};
  std::function<void(const Error&)> on_write_error = {};
};

// One run of a program.
struct RunRequest {
  // argv[0] is the program, looked up in $PATH; the rest are its arguments.
  std::vector<std::string> argv = {};
  // Standard input: a pipe fed with these bytes, or the null device when unset.
  std::optional<Feed> stdin_feed = std::nullopt;
  // A second pipe, seen by the child as descriptor 3 (for "-passout fd:3").
  std::optional<Feed> fd3_feed = std::nullopt;
  // Standard output: captured whole when set, otherwise the null device (or,
  // with stdout_to_stderr, our standard error).
  bool capture_stdout = false;
  bool stdout_to_stderr = false;
  // "NAME=VALUE" entries set on top of our environment.
  std::vector<std::string> env = {};
  // Standard error: the null device when set, otherwise ours.
  bool quiet_stderr = false;
  // Past this the child's process group is killed and the run fails.
  std::chrono::milliseconds deadline = std::chrono::seconds(120);
  // A captured standard output longer than this kills the process group and
  // fails the run, so a runaway child cannot exhaust our memory.
  size_t output_cap = size_t{64} << 20;
};

// Starts `request.argv` (found in $PATH as posix_spawnp would) as a child that
// shares our memory until its exec, as posix_spawn's children do, and dies with
// the calling thread (PR_SET_PDEATHSIG: a SIGKILLed tool leaves nothing
// running), in a new session (no controlling terminal, so it can never stop to
// prompt) whose process group it leads, with our environment (and request.env)
// and working directory, feeds its pipes, reads its standard output to end of
// input and waits for it. Whatever is left of its process group when it exits
// is killed, and the group is killed on every exit of the tool
// (platform/cleanup.h). Returns the captured output (empty unless
// capture_stdout). Errors: "exec \"PROG\": reason" when it cannot start, "PROG
// ARG1: killed after Ns deadline", "PROG ARG1: printed more than N MiB", "exit
// status N" for a non-zero exit, "signal: <description>" for death by a signal,
// or an I/O error of our side of the pipes. A broken pipe never raises SIGPIPE
// here.
[[nodiscard]] Result<Secret> Run(const RunRequest& request);

// A run started by Start, to be waited for later: its child runs meanwhile.
// Going away without Wait kills the child's process group and reaps it.
class StartedRun {
 public:
  StartedRun(StartedRun&&) noexcept;
  StartedRun& operator=(StartedRun&&) = delete;
  ~StartedRun();

  // Feeds the child, reads its output and waits for it: Run's outcome, with
  // the deadline counted from the start. Once; a second call fails.
  [[nodiscard]] Result<Secret> Wait();

 private:
  struct State;
  friend Result<StartedRun> Start(const RunRequest& request);
  explicit StartedRun(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Run in two halves: starts the child now (an error when it cannot start, as
// Run's), and leaves the exchange to Wait. The request is copied; the bytes
// its feeds borrow must stay valid until Wait returns.
[[nodiscard]] Result<StartedRun> Start(const RunRequest& request);

}  // namespace orvane::platform
