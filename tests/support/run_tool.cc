// SPDX-License-Identifier: Apache-2.0
#include "support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace orvane::testing {

// Runs child processes for tests and interprets what they leave behind. RunProgram forks, connects
// the standard streams and moves the data in one poll loop until both output pipes close, then
// reaps the child; RunTool and RunPython only build its argument list. ProcessGone watches /proc
// for a pid to end, and ParseLog turns captured error output into log records.
ToolRun RunProgram(const std::vector<std::string>& argv, const ToolOptions& opts) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's spare pipe ends at execv; the dup2 copies do not inherit the
  // flag. Otherwise the child would hold its own stdin's write end and never see end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (opts.stdin_data) {
      dup2(in_pipe[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
      // A failed chdir or execv shows up as exit status 127.
      _exit(127);
    }
    // Unsetting comes first, so a name given in both lists ends up set.
    for (const auto& name : opts.unset_env) {
      unsetenv(name.c_str());
    }
    for (const auto& [k, v] : opts.env) {
      setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path.
    execv(args[0], args.data());
    _exit(127);
  }
  // If the parent kept these write ends open, the reads below would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A child may exit without reading its input; write then returns an error instead of killing the
  // test process. The setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  std::string input = opts.stdin_data.value_or("");
  size_t written = 0;
  if (!opts.stdin_data) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  ToolRun run;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_pipe[1] >= 0) {
      fds[n] = {in_pipe[1], POLLOUT, 0};
      in_i = n++;
    }
    if (poll(fds, n, -1) < 0) {
      continue;
    }
    char buf[65536];
    if (out_i >= 0 && fds[out_i].revents) {
      ssize_t r = read(out_pipe[0], buf, sizeof buf);
      if (r <= 0)
        out_open = false;
      else
        run.out.append(buf, r);
    }
    if (err_i >= 0 && fds[err_i].revents) {
      ssize_t r = read(err_pipe[0], buf, sizeof buf);
      if (r <= 0)
        err_open = false;
      else
        run.err.append(buf, r);
    }
    if (in_i >= 0 && fds[in_i].revents) {
      // Empty input gives 0 here, which closes the pipe at once so the child sees end of file.
      ssize_t w = written < input.size() ? write(in_pipe[1], input.data() + written,
                                                 std::min<size_t>(input.size() - written, 65536))
                                         : 0;
      if (w > 0) written += w;
      if (w <= 0 || written == input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ToolRun RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

ToolRun RunTool(const std::vector<std::string>& args, const ToolOptions& opts) {
  std::vector<std::string> argv{ORVANE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, opts);
}

bool ProcessGone(pid_t pid) {
  // 500 tries 10 ms apart wait about five seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
      return true;
    }
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter follows after a space. A zombie counts as gone.
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() &&
        (text[close + 2] == 'Z' || text[close + 2] == 'X')) {
      return true;
    }
    ::usleep(10000);
  }
  return false;
}

std::vector<LogLine> ParseLog(const std::string& err) {
  // "Lmmdd hh:mm:ss.uuuuuu ppppppp file:line] message"
  static const std::regex kHeader(
      R"(^([IWEF])\d{4} \d{2}:\d{2}:\d{2}\.\d{6} [ \d]{7} [^ :]+:\d+\] (.*)$)");
  std::vector<LogLine> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    // A last line without a newline is still parsed.
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, kHeader)) {
      lines.push_back({m[1].str()[0], m[2].str()});
    } else if (!lines.empty()) {
      // A line without a header continues the message before it; with none before it, it becomes a
      // record of severity 0.
      lines.back().message += "\n" + line;
    } else {
      lines.push_back({0, line});
    }
    start = end + 1;
  }
  return lines;
}

}  // namespace orvane::testing
