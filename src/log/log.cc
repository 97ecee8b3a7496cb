// SPDX-License-Identifier: Apache-2.0
#include "log/log.h"

#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "log/internal.h"
#include "platform/cleanup.h"
#include "platform/flags.h"

namespace orvane::log {
namespace internal {
namespace {

// Written before a line logged while the command line has not been parsed yet
// and no settings were given through Configure.
constexpr std::string_view kEarlyPrefix = "ERROR: logging before command-line parsing: ";
constexpr char kSeverityChar[] = "IWEF";
constexpr auto kFatalFlushTimeout = std::chrono::seconds(10);

constinit std::atomic<ClockFn> clock_for_test{nullptr};

// "00" "01" ... "99", for assembling the header without a general formatter.
constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void twoDigits(char* p, int v) {
  p[0] = kTwoDigits[2 * v];
  p[1] = kTwoDigits[2 * v + 1];
}

// Writes the last `n` decimal digits of v, right-aligned and padded with `pad`.
void nDigits(char* p, int n, unsigned v, char pad) {
  int j = n - 1;
  for (; j >= 0 && v > 0; --j) {
    p[j] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  for (; j >= 0; --j) {
    p[j] = pad;
  }
}

// Writes v in decimal at the end of the 64-byte scratch area; returns its start.
char* someDigits(char* end, unsigned v) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return p;
}

Stamp now() {
  if (ClockFn fn = clock_for_test.load(std::memory_order_relaxed)) {
    return fn();
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return Stamp{tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min,     tm.tm_sec,  static_cast<int>(ts.tv_nsec / 1000)};
}

Buffer* getBuffer() {
  LoggerState& l = Logging();
  Buffer* b = nullptr;
  {
    std::lock_guard<std::mutex> lk(l.free_list_mu);
    b = l.free_list;
    if (b != nullptr) {
      l.free_list = b->next;
    }
  }
  if (b == nullptr) {
    b = new Buffer;
    b->buf.reserve(256);
  }
  b->next = nullptr;
  b->buf.clear();
  return b;
}

// Called with mu held; a buffer that grew to 256 bytes or more is dropped.
void putBuffer(Buffer* b) {
  if (b->buf.size() >= 256) {
    delete b;
    return;
  }
  LoggerState& l = Logging();
  std::lock_guard<std::mutex> lk(l.free_list_mu);
  b->next = l.free_list;
  l.free_list = b;
}

// The call site's file base name and line; "???" and 1 when unknown.
struct Site {
  std::string_view file;
  int line;
};

Site siteOf(const std::source_location& loc) {
  const char* name = loc.file_name();
  if (name == nullptr || *name == '\0') {
    return {"???", 1};
  }
  std::string_view file(name);
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return {file, static_cast<int>(loc.line())};
}

void formatHeader(Buffer* b, Severity s, Site site) {
  Stamp t = now();
  // The public calls pass only the four severities; this keeps any other value
  // from indexing past kSeverityChar.
  if (s < kInfo || s > kFatal) {
    s = kInfo;
  }
  char* p = b->tmp;
  p[0] = kSeverityChar[s];
  twoDigits(p + 1, t.month);
  twoDigits(p + 3, t.day);
  p[5] = ' ';
  twoDigits(p + 6, t.hour);
  p[8] = ':';
  twoDigits(p + 9, t.minute);
  p[11] = ':';
  twoDigits(p + 12, t.second);
  p[14] = '.';
  nDigits(p + 15, 6, static_cast<unsigned>(t.microsecond), '0');
  p[21] = ' ';
  int pid = Logging().pid.load(std::memory_order_relaxed);
  nDigits(p + 22, 7, static_cast<unsigned>(pid > 0 ? pid : 0), ' ');
  p[29] = ' ';
  b->buf.append(p, 30);
  b->buf.append(site.file);
  b->buf.push_back(':');
  char* end = b->tmp + sizeof b->tmp;
  char* digits = someDigits(end, static_cast<unsigned>(site.line > 0 ? site.line : 0));
  b->buf.append(digits, end);
  b->buf.append("] ");
}

// Writes to the writer; errors are ignored. Callers hold mu, except the report
// of a slow flush, which must not wait for it.
void writeOut(LoggerState& l, std::string_view data) {
  if (l.sink) {
    l.sink(data);
    return;
  }
  while (!data.empty()) {
    ssize_t n = ::write(l.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void finishLine(Buffer* b, size_t header_len) {
  if (b->buf.size() == header_len || b->buf.back() != '\n') {
    b->buf.push_back('\n');
  }
}

std::function<void(std::string_view)>& warningObserver() {
  static auto* const observer = new std::function<void(std::string_view)>();
  return *observer;
}

void output(Severity s, Buffer* b, Site site, size_t header_len) {
  if (s == kWarning && warningObserver()) {
    std::string_view message(b->buf);
    message.remove_prefix(std::min(header_len, message.size()));
    if (message.ends_with('\n')) {
      message.remove_suffix(1);
    }
    warningObserver()(message);
  }
  LoggerState& l = Logging();
  std::unique_lock<std::mutex> lk(l.mu);
  if (l.trace.line > 0 && l.trace.line == site.line && l.trace.file == site.file) {
    b->buf.append(stacks());
  }
  if (!platform::CommandLine().Parsed() && !configured.load(std::memory_order_acquire)) {
    writeOut(l, kEarlyPrefix);
  }
  writeOut(l, b->buf);
  if (s == kFatal) {
    lk.unlock();
    // _exit skips every destructor: children and temporary files go now.
    platform::CleanUpForExit();
    timeoutFlush(kFatalFlushTimeout);
    _exit(255);
  }
  putBuffer(b);
}

struct FlushState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void* flushInBackground(void* arg) {
  std::shared_ptr<FlushState> state(*static_cast<std::shared_ptr<FlushState>*>(arg));
  delete static_cast<std::shared_ptr<FlushState>*>(arg);
  Flush();
  // Text another part of the process left in stdio buffers would be lost by the
  // immediate exit that follows a fatal line.
  std::fflush(nullptr);
  {
    std::lock_guard<std::mutex> lk(state->mu);
    state->done = true;
  }
  state->cv.notify_all();
  return nullptr;
}

platform::Result<void> setVerbosityFlag(std::string_view value) {
  int32_t level = 0;
  if (!ParseDecimal32(value, &level)) {
    return platform::Fail(platform::Error::New("not a decimal integer in the signed 32-bit range"));
  }
  SetVGlobal(level);
  return {};
}

platform::Result<void> setVModuleFlag(std::string_view value) {
  platform::Result<std::string> r = SetVModule(value);
  if (!r) {
    return platform::Fail(r.error());
  }
  return {};
}

std::string vmoduleString() {
  LoggerState& l = Logging();
  std::lock_guard<std::mutex> lk(l.mu);
  return ModuleTableString(l.vmodule);
}

// The logger's options go on the one option set during start-up. The entry
// links this file through its logging calls, so this runs before main.
bool registerFlags() {
  Logging();  // reads the process id now, at start-up
  platform::FlagSet& cl = platform::CommandLine();
  cl.Register("log_backtrace_at", "when logging hits line file:N, emit a stack trace",
              SetTraceLocation, TraceLocationString);
  cl.Register("v", "log level for V logs", setVerbosityFlag,
              [] { return std::to_string(verbosity.load()); });
  cl.Register("vmodule", "comma-separated list of pattern=N settings for file-filtered logging",
              setVModuleFlag, vmoduleString);
  return true;
}

[[maybe_unused]] const bool kFlagsRegistered = registerFlags();

}  // namespace

LoggerState& Logging() {
  static LoggerState* const l = [] {
    auto* state = new LoggerState;
    state->pid.store(static_cast<int>(getpid()));
    return state;
  }();
  return *l;
}

namespace {
constinit std::atomic<bool> warnings_as_errors{false};
constinit std::atomic<int64_t> promoted_warnings{0};

// A warning under SetWarningsAsErrors becomes a counted error.
Severity promote(Severity s) {
  if (s != kWarning || !warnings_as_errors.load()) {
    return s;
  }
  promoted_warnings.fetch_add(1);
  return kError;
}
}  // namespace

void printDepth(Severity s, const std::source_location& loc, std::span<const Arg> args) {
  s = promote(s);
  Site site = siteOf(loc);
  Buffer* b = getBuffer();
  formatHeader(b, s, site);
  size_t header_len = b->buf.size();
  AppendPrint(b->buf, args);
  finishLine(b, header_len);
  output(s, b, site, header_len);
}

void printf(Severity s, const std::source_location& loc, std::string_view format,
            std::span<const Arg> args) {
  printfAsIs(promote(s), loc, format, args);
}

void printfAsIs(Severity s, const std::source_location& loc, std::string_view format,
                std::span<const Arg> args) {
  Site site = siteOf(loc);
  Buffer* b = getBuffer();
  formatHeader(b, s, site);
  size_t header_len = b->buf.size();
  AppendFormat(b->buf, format, args);
  finishLine(b, header_len);
  output(s, b, site, header_len);
}

void Fatalf(const std::source_location& loc, std::string_view format, std::span<const Arg> args) {
  printf(kFatal, loc, format, args);
  _exit(255);  // output does not return for FATAL; this keeps the promise visible
}

bool VSlow(Level level, const std::source_location& loc) {
  const char* file = loc.file_name();
  if (file == nullptr || *file == '\0') {
    return false;
  }
  LoggerState& l = Logging();
  Level v = 0;
  {
    std::lock_guard<std::mutex> lk(l.mu);
    auto it = l.vmap.find(file);
    if (it == l.vmap.end()) {
      v = LevelForPath(l.vmodule, file);
      l.vmap.emplace(file, v);
    } else {
      v = it->second;
    }
  }
  if (v != 0) {
    return v >= level;
  }
  return verbosity.load() >= level;
}

std::string stacks() {
  size_t area = 10000;
  std::string trace;
  for (int capture = 1;; ++capture) {
    // A frame's text takes some tens of bytes; size the frame slots by the area.
    std::vector<void*> frames(area / 64);
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    char** symbols = backtrace_symbols(frames.data(), n);
    trace.clear();
    for (int i = 0; i < n; ++i) {
      if (symbols != nullptr) {
        trace.append(symbols[i]);
      } else {
        char addr[32];
        std::snprintf(addr, sizeof addr, "%p", frames[i]);
        trace.append(addr);
      }
      trace.push_back('\n');
    }
    std::free(symbols);
    bool full = static_cast<size_t>(n) == frames.size() || trace.size() >= area;
    if (!full) {
      return trace;
    }
    if (capture == 5) {
      break;
    }
    area *= 2;
  }
  if (trace.size() > area) {
    trace.resize(area);
  }
  return trace;
}

void timeoutFlush(std::chrono::milliseconds timeout) {
  auto state = std::make_shared<FlushState>();
  auto* arg = new std::shared_ptr<FlushState>(state);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, flushInBackground, arg) != 0) {
    delete arg;
    return;  // nothing is buffered by the logger itself; carry on
  }
  pthread_detach(thread);
  std::unique_lock<std::mutex> lk(state->mu);
  if (!state->cv.wait_for(lk, timeout, [&] { return state->done; })) {
    std::string line = "orvane::log: flushing took longer than allowed (" +
                       platform::DurationText(timeout) + ")\n";
    writeOut(Logging(), line);
  }
}

void SetOutputForTest(std::function<void(std::string_view)> sink) {
  LoggerState& l = Logging();
  std::lock_guard<std::mutex> lk(l.mu);
  l.sink = std::move(sink);
}

void SetClockForTest(ClockFn clock) { clock_for_test.store(clock); }

void SetPidForTest(int pid) { Logging().pid.store(pid >= 0 ? pid : static_cast<int>(getpid())); }

}  // namespace internal

void ObserveWarnings(std::function<void(std::string_view)> observer) {
  internal::warningObserver() = std::move(observer);
}

Level SetVGlobal(Level level) {
  internal::LoggerState& l = internal::Logging();
  std::lock_guard<std::mutex> lk(l.mu);
  Level previous = internal::verbosity.load();
  // Every change of V's settings follows SetVModule's order: both counters
  // drop to "nothing set" (level 0, no entries), then the entry count and the
  // level are stored. A V on the lock-free path during any change thus answers
  // from the old settings, from nothing set, or from the new ones, never from
  // a mix. Only the level changes here; the entry count goes back as it was.
  int32_t entries = internal::filterLength.load();
  internal::verbosity.store(0);
  internal::filterLength.store(0);
  internal::filterLength.store(entries);
  internal::verbosity.store(level);
  return previous;
}

void Flush() {
  internal::LoggerState& l = internal::Logging();
  std::lock_guard<std::mutex> lk(l.mu);
  // Lines are written with one unbuffered write each; holding mu waits for the
  // line being written, if any.
}

void SetWarningsAsErrors(bool on) { internal::warnings_as_errors.store(on); }

int64_t PromotedWarnings() { return internal::promoted_warnings.load(); }

void ErrorLines(const platform::Error& err, std::source_location loc) {
  for (const std::string& line : err.Lines()) {
    const internal::Arg arg(line);
    internal::printDepth(internal::kError, loc, std::span<const internal::Arg>(&arg, 1));
  }
}

}  // namespace orvane::log
