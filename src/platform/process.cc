// SPDX-License-Identifier: Apache-2.0
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/cleanup.h"
#include "platform/fs.h"

extern char** environ;

namespace orvane::platform {

// Named, not anonymous: StartedRun::State, a member of a class of the
// header, holds the descriptors and the child defined here.
namespace spawn_detail {

using Clock = std::chrono::steady_clock;

// Blocks SIGPIPE in the calling thread while a run's pipes are written, and
// swallows the SIGPIPE that a write to a closed pipe leaves pending, so a child
// that stops reading never ends the tool. The process-wide disposition, which
// belongs to the embedding program, is left alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// How errors name a run: the program and its first argument, which for the
// programs we run is the subcommand ("openssl genpkey").
std::string commandName(const RunRequest& request) {
  std::string name = request.argv[0];
  if (request.argv.size() > 1) {
    name.append(" ").append(request.argv[1]);
  }
  return name;
}

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return "signal: " + text;
}

Error execError(const std::string& prog, int err) {
  return OsError("exec", "\"" + prog + "\"", err);
}

// ---- Descriptors -----------------------------------------------------------

// Descriptors handed to the child are moved to 10 and above first: a source
// that is itself 0..3 would otherwise be clobbered by an earlier dup2 in the
// child, or keep its close-on-exec flag when dup2'd onto itself.
constexpr int kLowestFd = 10;

Result<Fd> raise(Fd fd, const std::string& prog) {
  if (fd.get() >= kLowestFd) {
    return fd;
  }
  int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kLowestFd);
  if (high < 0) {
    return Fail(OsError("dup for", prog, errno));
  }
  return Fd(high);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe(const std::string& prog) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(OsError("pipe for", prog, errno));
  }
  Fd r(fds[0]);
  Fd w(fds[1]);
  auto hr = raise(std::move(r), prog);
  if (!hr) {
    return Fail(hr.error());
  }
  auto hw = raise(std::move(w), prog);
  if (!hw) {
    return Fail(hw.error());
  }
  return Pipe{std::move(*hr), std::move(*hw)};
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

// Our end of one pipe that the child reads.
struct Feeding {
  Fd fd;
  const Feed* feed = nullptr;
  size_t offset = 0;
};

// The descriptors of one run. The child's ends go to the spawn and are closed
// here right after it: the child alone then holds the read end of each feed,
// so our close is its end of input, and our read end of its standard output
// sees end of input once every writer is gone.
struct Plumbing {
  Fd null;  // the null device, for streams that are not pipes
  Fd child_stdin;
  Fd child_stdout;
  Fd child_fd3;
  Feeding feeds[2];  // standard input, descriptor 3
  Fd out_read;

  void closeChildEnds() {
    child_stdin = Fd();
    child_stdout = Fd();
    child_fd3 = Fd();
    null = Fd();
  }
};

Result<Plumbing> setUpDescriptors(const RunRequest& request, const std::string& prog) {
  Plumbing p;
  if (!request.stdin_feed || !request.capture_stdout || request.quiet_stderr) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return Fail(OsError("open", "/dev/null", errno));
    }
    auto high = raise(Fd(fd), prog);
    if (!high) {
      return Fail(high.error());
    }
    p.null = std::move(*high);
  }
  const std::optional<Feed>* feeds[] = {&request.stdin_feed, &request.fd3_feed};
  Fd* child_ends[] = {&p.child_stdin, &p.child_fd3};
  for (int i = 0; i < 2; ++i) {
    if (!*feeds[i]) {
      continue;
    }
    auto pipe = makePipe(prog);
    if (!pipe) {
      return Fail(pipe.error());
    }
    *child_ends[i] = std::move(pipe->read);
    p.feeds[i] = {std::move(pipe->write), &**feeds[i], 0};
  }
  if (request.capture_stdout) {
    auto pipe = makePipe(prog);
    if (!pipe) {
      return Fail(pipe.error());
    }
    p.out_read = std::move(pipe->read);
    p.child_stdout = std::move(pipe->write);
  }
  return p;
}

// ---- Spawning --------------------------------------------------------------

// Where the program is: `prog` itself when it holds a slash, otherwise the
// first executable file of that name in $PATH (posix_spawnp's search).
Result<std::string> findProgram(const std::string& prog) {
  if (prog.find('/') != std::string::npos) {
    return prog;
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env != nullptr && *env != '\0' ? env : "/bin:/usr/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + prog;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Fail(execError(prog, ENOENT));
}

// What the child does between its start and its exec, set up before the start.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  pid_t parent;
  int in, out, err, fd3;  // -1: keep
  int report;             // write end of the pipe that carries exec's errno
};

// Runs in the child before exec, in the tool's memory (the tool's thread waits
// until the exec): plain system calls only, nothing that allocates, locks or
// returns into the tool's code. The child dies with the tool (a SIGKILLed
// tool leaves nothing running), goes at once when the tool died before that
// was set, leads a new session (no controlling terminal: nothing can prompt
// on one; one kill reaches all it starts), and starts with default signal
// actions and none blocked.
[[noreturn]] void startChild(const ChildStart& c) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != c.parent) {
    ::_exit(127);
  }
  ::setsid();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN &&
        old.sa_handler != SIG_DFL) {
      ::signal(sig, SIG_DFL);
    }
  }
  ::signal(SIGPIPE, SIG_DFL);
  const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 3};
  const int sources[] = {c.in, c.out, c.err, c.fd3};
  for (int i = 0; i < 4; ++i) {
    if (sources[i] >= 0 && ::dup2(sources[i], targets[i]) < 0) {
      break;
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(c.path, c.argv, c.envp);
  const int err = errno;
  (void)!::write(c.report, &err, sizeof err);
  ::_exit(127);
}

[[maybe_unused]] int childEntry(void* start) { startChild(*static_cast<const ChildStart*>(start)); }

// The child's own stack while it shares the tool's memory; its work before
// exec needs a few hundred bytes.
constexpr size_t kChildStackBytes = size_t{64} << 10;

// Starts the child as vfork does: it shares the tool's memory until its exec,
// so nothing of the tool's address space is copied (a fork's page tables and
// the copy-on-write faults after it cost more than the child itself), and
// this thread waits meanwhile. Returns its pid, or -1 with errno set.
// AddressSanitizer cannot follow a child onto a stack of its own (it says so
// on the child's standard error, which is the tool's): a sanitized build
// forks instead, with the same child.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_FORK_CHILDREN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_FORK_CHILDREN 1
#endif
#endif
pid_t cloneChild(const ChildStart& start, std::span<std::byte> stack) {
#if defined(ORVANE_FORK_CHILDREN)
  (void)stack;
  const pid_t pid = ::fork();
  if (pid == 0) {
    startChild(start);
  }
  return pid;
#else
  return ::clone(childEntry, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                 const_cast<ChildStart*>(&start));
#endif
}

// The errno exec reported through `pipe`, or 0 once it closes unwritten (the
// exec happened).
int execErrno(Fd pipe) {
  int err = 0;
  ssize_t n;
  do {
    n = ::read(pipe.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == sizeof err ? err : 0;
}

// A started child, the leader of its own process group. Until it is reaped the
// group is registered for the exit cleanup, and going out of scope kills the
// group and reaps the leader, so no path of Run leaves a child behind.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      (void)Reap("");
    }
  }

  // Readable once the leader exits; invalid where the kernel has no pidfd.
  const Fd& pidfd() const { return pidfd_; }

  // Whether the leader has exited; it stays unreaped, so its id keeps naming
  // the group and a kill cannot reach a process that reused the id.
  bool Exited() const {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid_;
  }

  void KillGroup() const { ::kill(-pid_, SIGKILL); }

  // Kills what is left of the group, forgets it and reaps the leader.
  // Returns its wait status.
  Result<int> Reap(const std::string& prog) {
    KillGroup();
    UnregisterChildGroup(pid_);
    const pid_t pid = std::exchange(pid_, -1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        return Fail(OsError("wait for", prog, errno));
      }
    }
    return status;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
};

// Our environment with `extra` ("NAME=VALUE") set on top, replacing any
// entry of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced =
        std::ranges::any_of(extra, [&](const std::string& x) { return named(x) == named(entry); });
    if (!replaced) {
      out.emplace_back(entry);
    }
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Result<Child> spawn(const RunRequest& request, Plumbing& plumbing, const std::string& prog) {
  auto path = findProgram(prog);
  if (!path) {
    return Fail(path.error());
  }
  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environmentWith(request.env);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  auto report = makePipe(prog);
  if (!report) {
    return Fail(report.error());
  }
  const Plumbing& p = plumbing;
  const int null_out = request.stdout_to_stderr ? STDERR_FILENO : p.null.get();
  const ChildStart start{.path = path->c_str(),
                         .argv = argv.data(),
                         .envp = envp.data(),
                         .parent = ::getpid(),
                         .in = p.child_stdin.valid() ? p.child_stdin.get() : p.null.get(),
                         .out = p.child_stdout.valid() ? p.child_stdout.get() : null_out,
                         .err = request.quiet_stderr ? p.null.get() : -1,
                         .fd3 = p.child_fd3.valid() ? p.child_fd3.get() : -1,
                         .report = report->write.get()};
  auto stack = std::make_unique_for_overwrite<std::byte[]>(kChildStackBytes);
  // Every signal held back from the start to the registration: no handler of
  // ours runs in the child, and a termination handler never misses a child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid = cloneChild(start, {stack.get(), kChildStackBytes});
  const int start_errno = errno;
  plumbing.closeChildEnds();
  report->write = Fd();
  std::optional<Child> child;
  if (pid > 0) {
    // Through syscall(2): the libc wrapper's header lacks C linkage here.
    child.emplace(pid, Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  }
  auto registered = pid > 0 ? RegisterChildGroup(pid, prog) : Result<void>();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return Fail(execError(prog, start_errno));
  }
  if (!registered) {
    return Fail(registered.error());  // `child` kills and reaps it
  }
  if (int err = execErrno(std::move(report->read)); err != 0) {
    return Fail(execError(prog, err));  // `child` reaps it
  }
  return std::move(*child);
}

// ---- The exchange ----------------------------------------------------------

struct Exchanged {
  Secret out;
  std::optional<Error> io_error;     // our side of the pipes failed
  std::optional<Error> limit_error;  // deadline or output cap passed; the group is killed
};

// Where no pidfd tells us that the leader exited, we look this often.
constexpr int kExitPollMs = 10;

int pollTimeout(Clock::duration left, bool tick) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  ms = std::min<decltype(ms)>(ms, INT_MAX);
  return tick ? std::min<int>(static_cast<int>(ms), kExitPollMs) : static_cast<int>(ms);
}

// Feeds the child, reads its output and watches it until it has exited and
// every pipe is closed, the deadline passes, or the output cap is exceeded.
class Exchange {
 public:
  Exchange(const RunRequest& request, Plumbing& p, Child& child, const std::string& prog)
      : request_(request), p_(p), child_(child), prog_(prog) {}

  // The deadline counts from `started`, the child's start.
  Exchanged Run(Clock::time_point started) {
    const auto deadline_at = started + request_.deadline;
    for (Feeding& f : p_.feeds) {
      if (f.fd.valid()) {
        if (f.feed->bytes.empty()) {
          f.fd = Fd();
        } else {
          setNonBlocking(f.fd.get());
        }
      }
    }
    bool exited = false;
    while (!x_.limit_error && supervised_) {
      if (!exited && child_.Exited()) {
        exited = true;
        // Nothing the leader left running may hold our pipes open or outlive it.
        child_.KillGroup();
      }
      const nfds_t pipes = pollSet();
      if (exited && pipes == 0) {
        break;
      }
      nfds_t n = pipes;
      if (!exited && child_.pidfd().valid()) {
        pfds_[n++] = {child_.pidfd().get(), POLLIN, 0};
      }
      const auto left = deadline_at - Clock::now();
      if (left <= Clock::duration::zero()) {
        limit("killed after " + DurationText(request_.deadline) + " deadline");
        break;
      }
      if (::poll(pfds_, n, pollTimeout(left, !exited && !child_.pidfd().valid())) < 0) {
        if (errno != EINTR) {
          // The child can no longer be supervised: end it.
          child_.KillGroup();
          x_.io_error = OsError("poll for", prog_, errno);
          supervised_ = false;
        }
        continue;
      }
      for (nfds_t i = 0; i < pipes && !x_.limit_error; ++i) {
        if (pfds_[i].revents == 0) {
          continue;
        }
        if (polled_[i] == nullptr) {
          readOutput();
        } else {
          writeFeed(*polled_[i]);
        }
      }
    }
    x_.out.resize(std::min(out_len_, x_.out.size()));
    return std::move(x_);
  }

 private:
  void limit(const std::string& what) {
    child_.KillGroup();
    x_.limit_error = Error::New(commandName(request_) + ": " + what);
  }

  // The pipes still open, output first; returns how many.
  nfds_t pollSet() {
    nfds_t n = 0;
    if (p_.out_read.valid()) {
      pfds_[n] = {p_.out_read.get(), POLLIN, 0};
      polled_[n++] = nullptr;
    }
    for (Feeding& f : p_.feeds) {
      if (f.fd.valid()) {
        pfds_[n] = {f.fd.get(), POLLOUT, 0};
        polled_[n++] = &f;
      }
    }
    return n;
  }

  void readOutput() {
    // Never more than one byte past the cap is held.
    const size_t room = request_.output_cap - out_len_;
    const size_t want = room == SIZE_MAX ? room : room + 1;
    if (x_.out.size() - out_len_ < std::min<size_t>(4096, want)) {
      x_.out.resize(out_len_ + std::min(std::max<size_t>(16384, out_len_), want));
    }
    ssize_t r = ::read(p_.out_read.get(), x_.out.data() + out_len_, x_.out.size() - out_len_);
    if (r > 0) {
      out_len_ += static_cast<size_t>(r);
      if (out_len_ > request_.output_cap) {
        limit("printed more than " + SizeText(request_.output_cap));
      }
    } else if (r == 0) {
      p_.out_read = Fd();
    } else if (errno != EINTR && errno != EAGAIN) {
      if (!x_.io_error) {
        x_.io_error = OsError("read from", prog_, errno);
      }
      p_.out_read = Fd();
    }
  }

  void writeFeed(Feeding& f) {
    std::string_view rest = f.feed->bytes.substr(f.offset);
    ssize_t w = ::write(f.fd.get(), rest.data(), rest.size());
    if (w >= 0) {
      f.offset += static_cast<size_t>(w);
      if (f.offset == f.feed->bytes.size()) {
        f.fd = Fd();
      }
      return;
    }
    int err = errno;
    if (err == EINTR || err == EAGAIN) {
      return;
    }
    f.fd = Fd();
    if (err == EPIPE) {
      return;  // the child stopped reading: the rest is dropped
    }
    Error werr = OsError("write to", prog_, err);
    if (f.feed->on_write_error) {
      f.feed->on_write_error(werr);
    } else if (!x_.io_error) {
      x_.io_error = werr;
    }
  }

  const RunRequest& request_;
  Plumbing& p_;
  Child& child_;
  const std::string& prog_;
  Exchanged x_;
  size_t out_len_ = 0;
  bool supervised_ = true;
  pollfd pfds_[4] = {};
  Feeding* polled_[4] = {};
};

// ---- The outcome -----------------------------------------------------------

Result<Secret> outcome(const std::string& prog, int status, Secret out) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code != 0) {
      return Fail(Error::New("exit status " + std::to_string(code)));
    }
    return out;
  }
  if (WIFSIGNALED(status)) {
    return Fail(Error::New(signalText(WTERMSIG(status))));
  }
  return Fail(Error::New("wait for " + prog + ": unexpected status " + std::to_string(status)));
}

// Feeds and reads the started child to its end, reaps it and tells the outcome.
Result<Secret> finish(const RunRequest& request, Plumbing& plumbing, Child& child,
                      Clock::time_point started) {
  const std::string& prog = request.argv[0];
  SigpipeGuard sigpipe_guard;
  Exchanged x = Exchange(request, plumbing, child, prog).Run(started);
  auto status = child.Reap(prog);
  if (x.limit_error) {
    return Fail(*x.limit_error);
  }
  if (!status) {
    return Fail(status.error());
  }
  if (x.io_error) {
    return Fail(*x.io_error);
  }
  return outcome(prog, *status, std::move(x.out));
}

}  // namespace spawn_detail

using namespace spawn_detail;

Result<Secret> Run(const RunRequest& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    return Fail(Error::New("exec: no program given"));
  }
  const auto started = Clock::now();
  auto plumbing = setUpDescriptors(request, request.argv[0]);
  if (!plumbing) {
    return Fail(plumbing.error());
  }
  auto child = spawn(request, *plumbing, request.argv[0]);
  if (!child) {
    return Fail(child.error());
  }
  return finish(request, *plumbing, *child, started);
}

struct StartedRun::State {
  RunRequest request;
  Clock::time_point started = Clock::now();
  Plumbing plumbing = {};
  std::optional<Child> child = std::nullopt;  // going away kills its group and reaps it
};

StartedRun::StartedRun(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedRun::StartedRun(StartedRun&&) noexcept = default;
StartedRun::~StartedRun() = default;

Result<StartedRun> Start(const RunRequest& request) {
  if (request.argv.empty() || request.argv[0].empty()) {
    return Fail(Error::New("exec: no program given"));
  }
  // The plumbing points into the request: both stay put in the state.
  auto state = std::make_unique<StartedRun::State>(StartedRun::State{.request = request});
  auto plumbing = setUpDescriptors(state->request, request.argv[0]);
  if (!plumbing) {
    return Fail(plumbing.error());
  }
  state->plumbing = std::move(*plumbing);
  auto child = spawn(state->request, state->plumbing, request.argv[0]);
  if (!child) {
    return Fail(child.error());
  }
  state->child.emplace(std::move(*child));
  return StartedRun(std::move(state));
}

Result<Secret> StartedRun::Wait() {
  if (!state_) {
    return Fail(Error::New("wait: the run was already waited for"));
  }
  const std::unique_ptr<State> state = std::move(state_);
  return finish(state->request, state->plumbing, *state->child, state->started);
}

}  // namespace orvane::platform
