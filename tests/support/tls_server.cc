// SPDX-License-Identifier: Apache-2.0
#include "support/tls_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/tempdir.h"

namespace orvane::testing {

// Runs an openssl server as a child process and talks to it only through the file s.out in `dir`.
// The constructor creates that file, forks and points the child's output at it; Port() polls it
// until the server has announced its port, and Output() returns what it holds. `dir` must exist
// beforehand and outlast the object.
TlsServer::TlsServer(const std::string& dir, const std::vector<std::string>& args)
    : out_(dir + "/s.out") {
  std::vector<std::string> argv = {"/usr/bin/timeout", "30",      "/usr/bin/openssl",
                                   "s_server",         "-accept", "127.0.0.1:0",
                                   "-naccept",         "1",       "-www"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Made before the child starts, so that Port() can read it at once.
  const int out_fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out_fd, 0) << out_;
  pid_ = fork();
  if (pid_ == 0) {
    // The child leaves by _exit on failure, so it never returns into the test code or runs the
    // parent's exit handlers.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0 || out_fd < 0 || chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    dup2(null_fd, 0);
    // The copies made by dup2 lose close-on-exec and survive execv. They share one file offset, so
    // the two streams do not overwrite each other.
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    std::vector<char*> raw;
    for (auto& a : argv) {
      raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  if (out_fd >= 0) {
    close(out_fd);
  }
}

TlsServer::~TlsServer() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TlsServer::Port() const {
  static const std::regex kAccept(R"(ACCEPT 127\.0\.0\.1:(\d+))");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string out = ReadFileOrDie(out_);
    if (std::regex_search(out, m, kAccept)) {
      return m[1];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::string TlsServer::Output() const { return ReadFileOrDie(out_); }

}  // namespace orvane::testing
