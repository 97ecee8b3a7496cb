// SPDX-License-Identifier: Apache-2.0
#include "platform/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

namespace orvane::platform {

namespace {

// The tool holds a handful of each at a time; the tables leave room for
// programs that embed the library and run several threads.
constexpr int kTempSlots = 1024;
constexpr int kGroupSlots = 256;

// A slot holds a path copied with strdup, or null. Whoever takes a pointer out
// by exchange owns it: a handler that takes one never frees it, and a thread
// that unregisters frees only what it took, so neither touches freed memory.
constinit std::atomic<char*> temp_paths[kTempSlots] = {};
constinit std::atomic<pid_t> child_groups[kGroupSlots] = {};

// The exit report: its temporary file, target and the two halves of its
// text around a signal's name. Set and cleared only by the thread that runs
// the tool, with termination signals blocked.
struct ExitReport {
  std::atomic<char*> temp{nullptr};
  char* target = nullptr;
  char* before = nullptr;
  char* after = nullptr;
};
constinit ExitReport exit_report;

constinit std::atomic<bool> terminating{false};
// A TerminationDeferred in force, the signal it noted, and how long the
// process may take to end once one is noted.
constinit std::atomic<bool> deferring{false};
constinit std::atomic<int> deferred_signal{0};
constinit std::atomic<unsigned> grace_seconds{0};

constexpr const char* kCleanedUp = ": temporary files removed, child processes killed\n";
constexpr const char* kGraceOver =
    ": the run did not end within its grace time; temporary files removed, child processes "
    "killed\n";
// Seconds east of UTC when the handlers were installed: a handler cannot call
// localtime_r (it takes a lock), so its time stamp uses this offset.
constinit std::atomic<long> utc_offset{0};

constexpr std::source_location kHandlerSite = std::source_location::current();

void sigsetOfTermination(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
}

// Writes v in decimal into p[0..n), right-aligned, padded with `pad`.
void putDigits(char* p, int n, unsigned long v, char pad) {
  for (int j = n - 1; j >= 0; --j) {
    p[j] = (v > 0 || j == n - 1) ? static_cast<char>('0' + v % 10) : pad;
    v /= 10;
  }
}

// Month and day of a count of days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long z, int* month, int* day) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The fatal line in the logger's format
//   Fmmdd hh:mm:ss.uuuuuu ppppppp file:line] message
// assembled without allocation, locks or stdio.
void writeFatalLine(int sig, const char* why) {
  const char* name = TerminationSignalName(sig);
  char line[256];
  size_t len = 0;
  auto put = [&](const char* s) {
    size_t n = std::strlen(s);
    if (n > sizeof line - len) {
      n = sizeof line - len;
    }
    std::memcpy(line + len, s, n);
    len += n;
  };
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const long local = static_cast<long>(ts.tv_sec) + utc_offset.load(std::memory_order_relaxed);
  long days = local / 86400;
  long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int month = 1, day = 1;
  civilFromDays(days, &month, &day);
  char head[30];
  head[0] = 'F';
  putDigits(head + 1, 2, static_cast<unsigned long>(month), '0');
  putDigits(head + 3, 2, static_cast<unsigned long>(day), '0');
  head[5] = ' ';
  putDigits(head + 6, 2, static_cast<unsigned long>(secs / 3600), '0');
  head[8] = ':';
  putDigits(head + 9, 2, static_cast<unsigned long>(secs / 60 % 60), '0');
  head[11] = ':';
  putDigits(head + 12, 2, static_cast<unsigned long>(secs % 60), '0');
  head[14] = '.';
  putDigits(head + 15, 6, static_cast<unsigned long>(ts.tv_nsec / 1000), '0');
  head[21] = ' ';
  putDigits(head + 22, 7, static_cast<unsigned long>(::getpid()), ' ');
  head[29] = ' ';
  std::memcpy(line, head, sizeof head);
  len = sizeof head;
  const char* file = kHandlerSite.file_name();
  if (const char* slash = std::strrchr(file, '/')) {
    file = slash + 1;
  }
  put(file);
  char num[12];
  putDigits(num, 11, kHandlerSite.line(), ' ');
  num[11] = '\0';
  const char* digits = num;
  while (*digits == ' ') {
    ++digits;
  }
  put(":");
  put(digits);
  put("] Interrupted by ");
  put(name);
  put(why);
  writeAll(STDERR_FILENO, line, len);
}

// Puts the exit report in place, rewritten for `sig` when it is not 0.
// Async-signal-safe.
void leaveExitReport(int sig) {
  char* temp = exit_report.temp.exchange(nullptr);
  if (temp == nullptr) {
    return;
  }
  if (sig != 0) {
    int fd = ::open(temp, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      writeAll(fd, exit_report.before, std::strlen(exit_report.before));
      writeAll(fd, TerminationSignalName(sig), std::strlen(TerminationSignalName(sig)));
      writeAll(fd, exit_report.after, std::strlen(exit_report.after));
      ::fsync(fd);
      ::close(fd);
    }
  }
  ::rename(temp, exit_report.target);
}

// Ends the process for `sig`: the exit report, the cleanup, one fatal line
// ending in `why`. Async-signal-safe.
[[noreturn]] void endProcess(int sig, const char* why) {
  if (terminating.exchange(true)) {
    // Another thread is already ending the process.
    for (;;) {
      ::pause();
    }
  }
  leaveExitReport(sig);
  CleanUpForExit();
  writeFatalLine(sig, why);
  ::_exit(255);
}

// Ends the process at once, where the tool does all its work: nothing of the
// run can advance while the handler cleans up, so no temporary file or child
// can appear behind it (a self-pipe read by a watcher thread would let the
// main thread go on creating both during the cleanup). Under a
// TerminationDeferred the first signal is only noted, with the grace time's
// alarm set: what remains to be undone then needs the run's own code.
// Everything called here is async-signal-safe.
void onTerminationSignal(int sig) {
  int none = 0;
  if (deferring.load() && deferred_signal.compare_exchange_strong(none, sig)) {
    const int saved = errno;
    ::alarm(grace_seconds.load());
    errno = saved;
    return;
  }
  endProcess(sig, kCleanedUp);
}

void onGraceOver(int) { endProcess(deferred_signal.load(), kGraceOver); }

// Kills the registered child groups, then removes the registered temporary
// files; async-signal-safe unless `reclaim`, which also frees their paths.
void cleanUp(bool reclaim) {
  leaveExitReport(0);
  // Children first: one of them may be writing into a file we remove next.
  for (auto& slot : child_groups) {
    if (pid_t pgid = slot.exchange(0); pgid > 0) {
      ::kill(-pgid, SIGKILL);
    }
  }
  for (auto& slot : temp_paths) {
    if (char* path = slot.exchange(nullptr)) {
      ::unlink(path);
      if (reclaim) {
        std::free(path);  // otherwise left to the exit to reclaim
      }
    }
  }
}

// exit() runs in an ordinary context: the paths are freed too, so that a leak
// check at exit sees nothing of ours.
void cleanUpAtExit() { cleanUp(/*reclaim=*/true); }

}  // namespace

TerminationSignalsBlocked::TerminationSignalsBlocked() {
  sigset_t set;
  sigsetOfTermination(&set);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

TerminationSignalsBlocked::~TerminationSignalsBlocked() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

TerminationDeferred::TerminationDeferred(std::chrono::seconds grace) {
  grace_seconds.store(static_cast<unsigned>(std::max<long long>(1, grace.count())));
  struct sigaction action {};
  action.sa_handler = onGraceOver;
  sigfillset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, &old_alarm_);
  deferred_signal.store(0);
  deferring.store(true);
}

TerminationDeferred::~TerminationDeferred() {
  // Nothing is noted once the signals are held: no alarm can be set behind
  // the one cancelled here.
  sigset_t set, old;
  sigsetOfTermination(&set);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  deferring.store(false);
  ::alarm(0);
  if (const int sig = deferred_signal.exchange(0); sig != 0) {
    endProcess(sig, kCleanedUp);
  }
  ::sigaction(SIGALRM, &old_alarm_, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int TerminationPending() { return deferring.load() ? deferred_signal.load() : 0; }

const char* TerminationSignalName(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
}

bool SleepUnlessTerminating(std::chrono::milliseconds d) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + d;
  while (TerminationPending() == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= decltype(left)::zero()) {
      return true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
  return false;
}

int RegisterTempPath(const char* path) {
  char* copy = ::strdup(path);
  if (copy == nullptr) {
    return -1;
  }
  for (int i = 0; i < kTempSlots; ++i) {
    char* expected = nullptr;
    if (temp_paths[i].compare_exchange_strong(expected, copy)) {
      return i;
    }
  }
  std::free(copy);
  return -1;
}

void UnregisterTempPath(int slot) {
  if (slot < 0 || slot >= kTempSlots) {
    return;
  }
  std::free(temp_paths[slot].exchange(nullptr));
}

Result<void> RegisterChildGroup(pid_t pgid, std::string_view prog) {
  for (auto& slot : child_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) {
      return {};
    }
  }
  return Fail(Error::New("exec \"" + std::string(prog) + "\": too many children running"));
}

void UnregisterChildGroup(pid_t pgid) {
  for (auto& slot : child_groups) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) {
      return;
    }
  }
}

void CleanUpForExit() { cleanUp(/*reclaim=*/false); }

void SetExitReport(const char* temp, const char* target, std::string_view before,
                   std::string_view after) {
  TerminationSignalsBlocked hold;
  ClearExitReport();
  exit_report.target = ::strdup(target);
  exit_report.before = ::strndup(before.data(), before.size());
  exit_report.after = ::strndup(after.data(), after.size());
  exit_report.temp.store(::strdup(temp));
}

void ClearExitReport() {
  TerminationSignalsBlocked hold;
  std::free(exit_report.temp.exchange(nullptr));
  for (char** p : {&exit_report.target, &exit_report.before, &exit_report.after}) {
    std::free(std::exchange(*p, nullptr));
  }
}

void InstallTerminationHandlers() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  if (::localtime_r(&now, &tm) != nullptr) {
    utc_offset.store(tm.tm_gmtoff);
  }
  std::atexit(cleanUpAtExit);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  // Noted signals return to the run: its system calls go on where they can.
  action.sa_flags = SA_RESTART;
  sigsetOfTermination(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored on entry (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace orvane::platform
