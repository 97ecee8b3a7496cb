// SPDX-License-Identifier: Apache-2.0
#pragma once

// What must not outlive the process, whichever way it ends: the temporary
// files still in use and the process groups of children still running. Both
// are kept in fixed tables of atomics, so a signal handler can walk them
// without locks or allocation.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace orvane::platform {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread while it lives, so
// that creating a resource and registering it cannot be split by a handler
// that would then miss it. Restores the previous mask.
class TerminationSignalsBlocked {
 public:
  TerminationSignalsBlocked();
  ~TerminationSignalsBlocked();
  TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
  TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Records a live temporary file. Returns its slot, or -1 when the table is
// full (the caller then refuses to create the file).
int RegisterTempPath(const char* path);
// Forgets a slot once its file was renamed or removed; -1 is ignored.
void UnregisterTempPath(int slot);

// Records the process group of a running child (the child leads it).
// Error: "exec \"PROG\": too many children running" when the table is full.
[[nodiscard]] Result<void> RegisterChildGroup(pid_t pgid, std::string_view prog);
// Forgets a group; call before the leader is reaped so its id cannot be reused
// while still registered.
void UnregisterChildGroup(pid_t pgid);

// The report a run leaves however it ends: `temp`, a complete file holding
// the report of a run that did not finish, is renamed over `target` by every
// exit that comes before ClearExitReport (a fatal line, exit(), a termination
// signal). A termination signal first rewrites it as `before`, the signal's
// name ("SIGTERM") and `after`. One at a time; a new one replaces the last.
void SetExitReport(const char* temp, const char* target, std::string_view before,
                   std::string_view after);
// The run finished its report itself.
void ClearExitReport();

// Kills every registered child process group (SIGKILL) and removes every
// registered temporary file. Async-signal-safe; for exit paths that skip
// destructors (the logger's fatal exit, exit(), signal handlers).
void CleanUpForExit();

// While one lives, the first termination signal does not end the process: it
// is noted, and the work under way sees it (TerminationPending) and unwinds,
// taking away on the way out what it put outside the process (a DNS record
// through a program, files and folders in a web root), which a signal
// handler cannot do. When the last one goes, a noted signal ends the process
// as it would have at once. The process ends at once all the same on a
// second termination signal, or when `grace` has passed since the first
// (the work did not finish unwinding). One at a time; not nested.
class TerminationDeferred {
 public:
  explicit TerminationDeferred(std::chrono::seconds grace);
  ~TerminationDeferred();
  TerminationDeferred(const TerminationDeferred&) = delete;
  TerminationDeferred& operator=(const TerminationDeferred&) = delete;

 private:
  struct sigaction old_alarm_ {};
};

// The termination signal noted under a TerminationDeferred, or 0.
int TerminationPending();

// "SIGTERM", "SIGINT" or "SIGHUP".
const char* TerminationSignalName(int sig);

// Sleeps for `d`, or less when a termination signal is noted first: false
// then.
bool SleepUnlessTerminating(std::chrono::milliseconds d);

// Installs handlers for SIGTERM, SIGINT and SIGHUP (each one not ignored when
// the process started) that clean up, write one fatal log line and end the
// process with status 255, and runs the cleanup at exit(). Call once, early.
void InstallTerminationHandlers();

}  // namespace orvane::platform
