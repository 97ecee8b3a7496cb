#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fs.h"

extern char** environ;

namespace orvane::platform {

namespace {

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

// Descriptors handed to the child are moved to 10 and above first: a source
// that is itself 0..3 would otherwise be clobbered by an earlier dup2 in the
// child, or keep its close-on-exec flag when dup2'd onto itself.
constexpr int kLowestFd = 10;

Result<Fd> raise(Fd fd) {
  if (fd.get() >= kLowestFd) {
    return fd;
  }
  int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kLowestFd);
  if (high < 0) {
    return Fail(Error::New(std::string("dup: ") + std::strerror(errno)));
  }
  return Fd(high);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Error::New(std::string("pipe: ") + std::strerror(errno)));
  }
  Fd r(fds[0]);
  Fd w(fds[1]);
  auto hr = raise(std::move(r));
  if (!hr) {
    return Fail(hr.error());
  }
  auto hw = raise(std::move(w));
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

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return "signal: " + text;
}

// The spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Our end of one pipe during the exchange with the child.
struct FeedState {
  Fd fd;
  const Feed* feed = nullptr;
  size_t offset = 0;
};

}  // namespace

Result<Secret> Run(const RunSpec& run_spec) {
  if (run_spec.argv.empty() || run_spec.argv[0].empty()) {
    return Fail(Error::New("exec: no program given"));
  }
  const std::string& prog = run_spec.argv[0];
  SigpipeGuard sigpipe_guard;

  // Child-side descriptors; each is closed in the parent right after the spawn.
  Fd null_fd;
  const bool need_null = !run_spec.stdin_feed || !run_spec.capture_stdout || run_spec.quiet_stderr;
  if (need_null) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      return Fail(OsError("open", "/dev/null", errno));
    }
    auto high = raise(Fd(fd));
    if (!high) {
      return Fail(high.error());
    }
    null_fd = std::move(*high);
  }
  Fd child_stdin, child_stdout, child_fd3;
  FeedState stdin_state, fd3_state;
  Fd out_read;
  if (run_spec.stdin_feed) {
    auto p = makePipe();
    if (!p) {
      return Fail(p.error());
    }
    child_stdin = std::move(p->read);
    stdin_state = {std::move(p->write), &*run_spec.stdin_feed, 0};
  }
  if (run_spec.fd3_feed) {
    auto p = makePipe();
    if (!p) {
      return Fail(p.error());
    }
    child_fd3 = std::move(p->read);
    fd3_state = {std::move(p->write), &*run_spec.fd3_feed, 0};
  }
  if (run_spec.capture_stdout) {
    auto p = makePipe();
    if (!p) {
      return Fail(p.error());
    }
    out_read = std::move(p->read);
    child_stdout = std::move(p->write);
  }

  SpawnSetup setup;
  auto& actions = setup.actions_;
  posix_spawn_file_actions_adddup2(
      &actions, child_stdin.valid() ? child_stdin.get() : null_fd.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(
      &actions, child_stdout.valid() ? child_stdout.get() : null_fd.get(), STDOUT_FILENO);
  if (run_spec.quiet_stderr) {
    posix_spawn_file_actions_adddup2(&actions, null_fd.get(), STDERR_FILENO);
  }
  if (child_fd3.valid()) {
    posix_spawn_file_actions_adddup2(&actions, child_fd3.get(), 3);
  }
  // A new session: no controlling terminal, so nothing can prompt on one.
  // The child starts with no blocked signals and the default SIGPIPE action.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr_, &empty);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  posix_spawnattr_setflags(&setup.attr_,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(run_spec.argv.size() + 1);
  for (const auto& a : run_spec.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, &setup.attr_, argv.data(), environ);
  // The parent keeps none of the child's ends: the child alone holds the read
  // end of each feed, so our close is its end of input, and our stdout read
  // end sees end of input once the child is gone.
  child_stdin = Fd();
  child_stdout = Fd();
  child_fd3 = Fd();
  null_fd = Fd();
  if (rc != 0) {
    return Fail(Error::New("exec \"" + prog + "\": " + std::strerror(rc)));
  }

  std::optional<Error> io_error;
  Secret out;
  size_t out_len = 0;
  FeedState* feeds[] = {&stdin_state, &fd3_state};
  for (FeedState* f : feeds) {
    if (f->fd.valid()) {
      if (f->feed->bytes.empty()) {
        f->fd = Fd();
      } else {
        setNonBlocking(f->fd.get());
      }
    }
  }

  for (;;) {
    pollfd pfds[3];
    FeedState* polled[3] = {};
    nfds_t n = 0;
    if (out_read.valid()) {
      pfds[n] = {out_read.get(), POLLIN, 0};
      polled[n++] = nullptr;
    }
    for (FeedState* f : feeds) {
      if (f->fd.valid()) {
        pfds[n] = {f->fd.get(), POLLOUT, 0};
        polled[n++] = f;
      }
    }
    if (n == 0) {
      break;
    }
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing more can be exchanged; let the child see end of input and wait.
      io_error = Error::New(std::string("poll: ") + std::strerror(errno));
      out_read = Fd();
      stdin_state.fd = Fd();
      fd3_state.fd = Fd();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) {
        continue;
      }
      if (polled[i] == nullptr) {
        if (out.size() - out_len < 4096) {
          out.resize(out_len + std::max<size_t>(16384, out_len));
        }
        ssize_t r = ::read(out_read.get(), out.data() + out_len, out.size() - out_len);
        if (r > 0) {
          out_len += static_cast<size_t>(r);
        } else if (r == 0) {
          out_read = Fd();
        } else if (errno != EINTR && errno != EAGAIN) {
          if (!io_error) {
            io_error = Error::New("read from " + prog + ": " + std::strerror(errno));
          }
          out_read = Fd();
        }
        continue;
      }
      FeedState& f = *polled[i];
      std::string_view rest = f.feed->bytes.substr(f.offset);
      ssize_t w = ::write(f.fd.get(), rest.data(), rest.size());
      if (w >= 0) {
        f.offset += static_cast<size_t>(w);
        if (f.offset == f.feed->bytes.size()) {
          f.fd = Fd();
        }
        continue;
      }
      int err = errno;
      if (err == EINTR || err == EAGAIN) {
        continue;
      }
      f.fd = Fd();
      if (err == EPIPE) {
        continue;  // the child stopped reading: the rest is dropped
      }
      Error werr = Error::New("write to " + prog + ": " + std::strerror(err));
      if (f.feed->on_write_error) {
        f.feed->on_write_error(werr);
      } else if (!io_error) {
        io_error = werr;
      }
    }
  }
  out.resize(out_len);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Fail(Error::New("wait for " + prog + ": " + std::strerror(errno)));
    }
  }
  if (io_error) {
    return Fail(*io_error);
  }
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

}  // namespace orvane::platform
