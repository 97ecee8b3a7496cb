// SPDX-License-Identifier: Apache-2.0
// Fault injection into the tool's file writes. A successful run is traced once
// to find, in order, every system call of each write: the exclusive open of
// the temporary file, fchmod, each write, fsync, close, the rename and the
// directory flush after it. Then each of those calls is failed in turn
// (strace's inject with when=N, on the tool's own process only) with errors a
// file system can really give. Every cell must end with status 255 and a fatal
// line naming a file in the target's directory and the reason; every target
// must be byte-, mode- and inode-identical to before, whichever rename or
// flush of the commit failed (the commit is undone); no temporary file or
// intent record may be left behind, and no plaintext key may appear on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::ToolOptions;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kStrace[] = "/usr/bin/strace";
// In sanitizer builds: LeakSanitizer cannot run under ptrace, and would turn a
// successful traced run into a failure.
constexpr char kNoLeakCheck[] = "detect_leaks=0";
constexpr char kTraced[] = "openat,fchmod,write,fsync,close,rename,renameat,renameat2";

// One system call of a write, as found in the trace of a successful run.
struct Call {
  std::string syscall;  // strace's name
  int occurrence = 0;   // 1-based among calls of that name (strace's when=)
  std::string what;     // e.g. "write key.pem", "dir fsync after rename to cert.pem"
  std::string marker;   // text the injected trace line must hold
  std::string target;   // base name of the file this write ends in
  bool after_final_rename = false;
  bool final_rename = false;  // the rename onto the target itself
};

// A scenario: how to lay out the directory, the configuration, the environment
// and which files are targets (with their mode once written).
struct Scenario {
  std::string name;
  std::function<void(const TempDir&)> setup;
  std::function<std::string(const TempDir&)> config;
  std::map<std::string, std::string> env;
  std::map<std::string, int> target_modes;  // base name -> mode after a write
  std::set<std::string> plain_inputs;       // files that hold a plain key by design
};

struct FileState {
  std::string data;
  int mode = -1;
  ino_t inode = 0;
};

std::map<std::string, FileState> Snapshot(const std::string& dir) {
  std::map<std::string, FileState> out;
  for (const std::string& name : testing::ListDir(dir)) {
    if (name != "tmp") {
      out[name] = {ReadFileOrDie(dir + "/" + name), FileMode(dir + "/" + name),
                   testing::Inode(dir + "/" + name)};
    }
  }
  return out;
}

std::vector<std::string> Arguments(const std::string& args) {
  // First argument (up to the first comma outside quotes).
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < args.size(); ++i) {
    char c = args[i];
    if (c == '\\' && quoted && i + 1 < args.size()) {
      cur += c;
      cur += args[++i];
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    }
    if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < args.size() && args[i + 1] == ' ') {
        ++i;
      }
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  return out;
}

std::string Unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"') {
    return s.substr(1, s.rfind('"') - 1);
  }
  return s;
}

std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A path as the injected run will show it: its directory as "@DIR@", a
// temporary name without its tag (the run's pid and a random number).
std::string Pattern(const std::string& dir, const std::string& path) {
  static const std::regex kTag(std::string("\\.") + testing::kTempTagRe + "$");
  return "\"@DIR@" + std::regex_replace(path.substr(dir.size()), kTag, ".");
}

// Finds the calls of every write in a trace (no -f: the tool's own process).
std::vector<Call> FindWriteCalls(const std::string& trace, const std::string& dir,
                                 const std::map<std::string, int>& targets) {
  static const std::regex kLine(R"(^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+))");
  std::map<std::string, int> counts;
  std::map<std::string, std::string> temp_of_fd;  // fd -> temp path being written
  std::set<std::string> written_fds;
  std::vector<Call> calls;
  // After a rename: the directory open and flush that make it durable.
  std::optional<std::string> pending_dir_target;
  std::optional<bool> pending_final;
  std::string dir_fd;
  // Temp path -> the target its chain of renames ends in (filled afterwards).
  std::vector<std::pair<size_t, std::string>> needs_target;  // call index, temp path
  std::map<std::string, std::string> renamed_to;

  std::istringstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) {
      continue;
    }
    const std::string name = m[1];
    const int n = ++counts[name];
    const std::vector<std::string> args = Arguments(m[2]);
    const std::string result = m[3];
    if (name == "openat" && args.size() >= 3) {
      const std::string path = Unquote(args[1]);
      if (args[2].find("O_EXCL") != std::string::npos && path.starts_with(dir + "/")) {
        temp_of_fd[result] = path;
        calls.push_back({name, n, "exclusive open " + Base(path), Pattern(dir, path), "", false});
        needs_target.emplace_back(calls.size() - 1, path);
      } else if (args[2].find("O_DIRECTORY") != std::string::npos && pending_dir_target) {
        dir_fd = result;
        calls.push_back({name, n, "dir open after rename to " + *pending_dir_target, "\"@DIR@/\"",
                         *pending_dir_target, *pending_final});
      }
      continue;
    }
    const std::string fd = args.empty() ? "" : args[0];
    if ((name == "fchmod" || name == "write" || name == "fsync" || name == "close") &&
        temp_of_fd.contains(fd)) {
      const std::string temp = temp_of_fd[fd];
      if (name == "write") {
        written_fds.insert(fd);
      }
      if (name == "close") {
        bool wrote = written_fds.erase(fd) > 0;
        temp_of_fd.erase(fd);
        if (!wrote) {
          continue;  // a temp created and closed at once: its close errors do not matter
        }
      }
      const char* after_fd = name == "fsync" || name == "close" ? ")" : ",";
      calls.push_back({name, n, name + " " + Base(temp), name + "(" + fd + after_fd, "", false});
      needs_target.emplace_back(calls.size() - 1, temp);
      continue;
    }
    if (name == "fsync" && pending_dir_target && fd == dir_fd) {
      calls.push_back({name, n, "dir fsync after rename to " + *pending_dir_target,
                       name + "(" + fd + ")", *pending_dir_target, *pending_final});
      pending_dir_target.reset();
      dir_fd.clear();
      continue;
    }
    if (name.starts_with("rename") && args.size() >= 2) {
      const std::string from = Unquote(args[name == "rename" ? 0 : 1]);
      const std::string to = Unquote(args[name == "rename" ? 1 : 3]);
      if (!from.starts_with(dir + "/")) {
        continue;
      }
      renamed_to[from] = to;
      const bool final = targets.contains(Base(to));
      calls.push_back({name, n, "rename " + Base(from) + " to " + Base(to), Pattern(dir, from), "",
                       false, final});
      needs_target.emplace_back(calls.size() - 1, from);
      pending_dir_target = Base(to);
      pending_final = final;
    }
  }
  // Each call belongs to the target its temp file is finally renamed onto.
  for (auto& [index, temp] : needs_target) {
    std::string path = temp;
    for (int hops = 0; hops < 4 && renamed_to.contains(path); ++hops) {
      path = renamed_to[path];
    }
    calls[index].target = Base(path);
  }
  for (auto& c : calls) {
    if (c.what.starts_with("dir ") && !targets.contains(c.target)) {
      // The flush after an intermediate rename: the final target comes later.
      std::string path = dir + "/" + c.target;
      for (int hops = 0; hops < 4 && renamed_to.contains(path); ++hops) {
        path = renamed_to[path];
      }
      c.target = Base(path);
    }
  }
  return calls;
}

std::vector<std::pair<const char*, int>> ErrnosFor(const Call& c) {
  if (c.syscall == "openat") {
    if (c.what.starts_with("dir ")) {
      return {{"EACCES", EACCES}};
    }
    return {{"EACCES", EACCES}, {"ENOSPC", ENOSPC}};
  }
  if (c.syscall == "fchmod") {
    return {{"EPERM", EPERM}};
  }
  if (c.syscall == "write") {
    return {{"ENOSPC", ENOSPC}, {"EIO", EIO}};
  }
  if (c.syscall == "fsync" || c.syscall == "close") {
    return {{"EIO", EIO}};
  }
  return {{"EXDEV", EXDEV}, {"EACCES", EACCES}, {"EIO", EIO}};  // rename
}

ToolRun RunTraced(const TempDir& dir, const Scenario& s,
                  const std::vector<std::string>& strace_args) {
  std::vector<std::string> argv = {kStrace, "-qq"};
  argv.insert(argv.end(), strace_args.begin(), strace_args.end());
  argv.insert(argv.end(), {ORVANE_TOOL, "-config", dir.File("c.yaml")});
  ToolOptions opts;
  opts.env = s.env;
  opts.env["TMPDIR"] = dir.File("tmp");
  opts.env["ASAN_OPTIONS"] = kNoLeakCheck;
  return RunProgram(argv, opts);
}

void Prepare(const TempDir& dir, const Scenario& s) {
  ASSERT_EQ(::mkdir(dir.File("tmp").c_str(), 0700), 0);
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
  s.setup(dir);
  WriteFileOrDie(dir.File("c.yaml"), s.config(dir));
}

bool HoldsPlainKey(const std::string& data) {
  return data.find("-----BEGIN PRIVATE KEY-----") != std::string::npos ||
         data.find("-----BEGIN RSA PRIVATE KEY-----") != std::string::npos ||
         data.find("-----BEGIN EC PRIVATE KEY-----") != std::string::npos;
}

void RunMatrix(const Scenario& s) {
  // The successful run that tells where the writes are.
  std::vector<Call> calls;
  {
    TempDir dir;
    Prepare(dir, s);
    const std::string trace = dir.path() + ".trace";
    auto ok = RunTraced(dir, s, {"-o", trace, "-e", std::string("trace=") + kTraced});
    ASSERT_EQ(ok.exit_status, 0) << ok.err;
    calls = FindWriteCalls(ReadFileOrDie(trace), dir.path(), s.target_modes);
    ::unlink(trace.c_str());
  }
  std::set<std::string> targets_seen;
  for (const auto& c : calls) {
    targets_seen.insert(c.target);
  }
  for (const auto& [target, mode] : s.target_modes) {
    EXPECT_TRUE(targets_seen.contains(target)) << "no write of " << target << " found";
  }
  ASSERT_GE(calls.size(), 8u);

  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    for (const auto& [ename, eno] : ErrnosFor(c)) {
      SCOPED_TRACE(s.name + ": " + c.what + " (" + c.syscall + " #" + std::to_string(c.occurrence) +
                   ") " + ename);
      TempDir dir;
      Prepare(dir, s);
      const auto before = Snapshot(dir.path());
      const std::string trace = dir.path() + ".trace";
      const std::string inject =
          c.syscall + ":error=" + ename + ":when=" + std::to_string(c.occurrence);
      auto run =
          RunTraced(dir, s, {"-o", trace, "-e", "trace=" + c.syscall, "-e", "inject=" + inject});
      // The injected call is the one meant.
      const std::string log = ReadFileOrDie(trace);
      ::unlink(trace.c_str());
      std::string injected_line;
      std::istringstream lines(log);
      for (std::string l; std::getline(lines, l);) {
        if (l.find("(INJECTED)") != std::string::npos) {
          injected_line = l;
          break;
        }
      }
      std::string marker = c.marker;
      if (size_t at = marker.find("@DIR@"); at != std::string::npos) {
        marker.replace(at, 5, dir.path());
      }
      EXPECT_TRUE(injected_line.starts_with(c.syscall + "(") &&
                  injected_line.find(marker) != std::string::npos)
          << "injected: " << injected_line << "\nexpected it to hold: " << marker;

      EXPECT_EQ(run.exit_status, 255) << run.err;
      auto parsed = ParseLog(run.err);
      ASSERT_FALSE(parsed.empty()) << run.err;
      const std::string& fatal = parsed.back().message;
      EXPECT_EQ(parsed.back().severity, 'F') << run.err;
      EXPECT_NE(fatal.find(std::strerror(eno)), std::string::npos) << fatal;
      EXPECT_NE(fatal.find(dir.path() + "/"), std::string::npos) << fatal;

      const auto after = Snapshot(dir.path());
      EXPECT_TRUE(Snapshot(dir.File("tmp")).empty()) << "stray file in TMPDIR";
      for (const auto& [name, state] : after) {
        if (!s.plain_inputs.contains(name)) {
          EXPECT_FALSE(HoldsPlainKey(state.data)) << name << " holds a plaintext key";
        }
        // No stray file: only what was there and the run lock's own file.
        EXPECT_TRUE(before.contains(name) || name == testing::kLockFile) << "stray file " << name;
      }
      for (const auto& [target, mode] : s.target_modes) {
        SCOPED_TRACE(target);
        auto a = after.find(target);
        auto b = before.find(target);
        ASSERT_EQ(a != after.end(), b != before.end());
        if (a != after.end()) {
          EXPECT_EQ(a->second.data, b->second.data);
          EXPECT_EQ(a->second.mode, b->second.mode);
          EXPECT_EQ(a->second.inode, b->second.inode);
        }
      }
      std::printf("[cell] %s | %s | %s #%d | %s | exit %d\n", s.name.c_str(), c.what.c_str(),
                  c.syscall.c_str(), c.occurrence, ename, run.exit_status);
    }
  }
}

std::string PlainKeyPem() {
  static const std::string pem = [] {
    TempDir dir;
    auto run = RunProgram({"/usr/bin/openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                           "rsa_keygen_bits:1024", "-out", dir.File("k.pem")});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return ReadFileOrDie(dir.File("k.pem"));
  }();
  return pem;
}

TEST(WriteFaultsTest, NewKeyAndCertificate) {
  Scenario s;
  s.name = "new key + cert";
  s.setup = [](const TempDir& dir) {
    WriteFileOrDie(dir.File("pass"), "old passphrase\n", 0600);
    WriteFileOrDie(dir.File("key.pem"), "old key file\n", 0400);
    WriteFileOrDie(dir.File("cert.pem"), "old certificate\n", 0400);
  };
  s.config = [](const TempDir& dir) {
    return "enckeyfile: " + dir.File("enc.key") + "\npassphrasefile: " + dir.File("pass") +
           "\nkey: " + dir.File("key.pem") + "\ncert: " + dir.File("cert.pem") +
           "\nkeysize: 1024\nexpiry: 24h\nsubject:\n  CN: fault\n";
  };
  s.target_modes = {{"pass", 0600}, {"key.pem", 0400}, {"cert.pem", 0400}};
  RunMatrix(s);
}

Scenario InPlace(bool fips) {
  Scenario s;
  s.name = fips ? "FIPS in-place key encryption" : "in-place key encryption";
  s.setup = [](const TempDir& dir) { WriteFileOrDie(dir.File("key.pem"), PlainKeyPem(), 0600); };
  s.config = [](const TempDir& dir) {
    return "enckeyfile: " + dir.File("enc.key") + "\nkey: " + dir.File("key.pem") + "\n";
  };
  if (fips) {
    s.env["ORVANE_ENABLE_FIPS"] = "1";
  }
  s.target_modes = {{"key.pem", 0400}};
  s.plain_inputs = {"key.pem"};  // the input; unchanged (plain) whenever the run fails
  return s;
}

TEST(WriteFaultsTest, InPlaceKeyEncryption) { RunMatrix(InPlace(false)); }

TEST(WriteFaultsTest, FipsInPlaceKeyEncryption) { RunMatrix(InPlace(true)); }

// The order of a successful run's file calls: targets are never opened for
// writing; temporary files are created exclusively, mode 0600, beside their
// target and named after it (and the run); a PEM file is 0400 before its
// first byte; the rename is the last call that touches a target.
TEST(WriteOrderTest, NewKeyAndCertificateRunKeepsTheWriteDiscipline) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("tmp").c_str(), 0700), 0);
  WriteFileOrDie(dir.File("enc.key"), testing::kTestEncKeyFile, 0600);
  WriteFileOrDie(dir.File("c.yaml"),
                 "enckeyfile: " + dir.File("enc.key") + "\npassphrasefile: " + dir.File("pass") +
                     "\nkey: " + dir.File("key.pem") + "\ncert: " + dir.File("cert.pem") +
                     "\nkeysize: 1024\nexpiry: 24h\nsubject:\n  CN: order\n");
  const std::string trace = dir.path() + ".trace";
  auto run = RunProgram({kStrace, "-qq", "-o", trace, "-e",
                         "trace=openat,open,creat,fchmod,chmod,write,pwrite64,truncate,ftruncate,"
                         "rename,renameat,renameat2,unlink,unlinkat",
                         ORVANE_TOOL, "-config", dir.File("c.yaml")},
                        {.env = {{"TMPDIR", dir.File("tmp")}, {"ASAN_OPTIONS", kNoLeakCheck}}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string log = ReadFileOrDie(trace);
  ::unlink(trace.c_str());

  static const std::regex kLine(R"(^([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+))");
  const std::vector<std::string> targets = {"pass", "key.pem", "cert.pem"};
  std::map<std::string, std::string> temp_of_fd;
  std::map<std::string, bool> chmodded;  // fd -> fchmod 0400 seen
  std::map<std::string, size_t> last_touch, rename_at;
  size_t index = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line); ++index) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) {
      continue;
    }
    const std::string name = m[1];
    const auto args = Arguments(m[2]);
    const std::string result = m[3];
    for (const auto& t : targets) {
      if (line.find("\"" + dir.File(t) + "\"") != std::string::npos) {
        last_touch[t] = index;
      }
    }
    if (name == "openat" && args.size() >= 3) {
      const std::string path = Unquote(args[1]);
      const std::string& flags = args[2];
      const bool writes = flags.find("O_WRONLY") != std::string::npos ||
                          flags.find("O_RDWR") != std::string::npos ||
                          flags.find("O_CREAT") != std::string::npos ||
                          flags.find("O_TRUNC") != std::string::npos;
      for (const auto& t : targets) {
        EXPECT_FALSE(writes && path == dir.File(t)) << "target opened for writing: " << line;
      }
      if (path == dir.File(testing::kLockFile)) {
        // The run lock's file is kept between runs: created when missing, never
        // through a symbolic link.
        EXPECT_NE(flags.find("O_NOFOLLOW"), std::string::npos) << line;
        EXPECT_TRUE(args.size() >= 4 && args[3] == "0600") << line;
        continue;
      }
      if (flags.find("O_CREAT") != std::string::npos) {
        EXPECT_NE(flags.find("O_EXCL"), std::string::npos) << line;
        EXPECT_TRUE(args.size() >= 4 && args[3] == "0600") << line;
        EXPECT_TRUE(std::regex_match(
            path, std::regex(dir.path() + "/\\.orvane-pki\\.(pass|key\\.pem|cert\\.pem|intent)\\." +
                             testing::kTempTagRe)))
            << line;
        temp_of_fd[result] = path;
      }
      continue;
    }
    // Old-style calls must not touch our files (a sanitizer runtime may open
    // /proc files with them).
    const bool legacy = name == "open" || name == "creat" || name == "truncate" || name == "chmod";
    EXPECT_FALSE(legacy && line.find(dir.path()) != std::string::npos) << line;
    const std::string fd = args.empty() ? "" : args[0];
    if (!temp_of_fd.contains(fd)) {
      if (name.starts_with("rename")) {
        for (const auto& t : targets) {
          if (line.find(", \"" + dir.File(t) + "\"") != std::string::npos) {
            rename_at[t] = index;
          }
        }
      }
      continue;
    }
    const bool pem = Base(temp_of_fd[fd]).starts_with(".orvane-pki.key.pem.") ||
                     Base(temp_of_fd[fd]).starts_with(".orvane-pki.cert.pem.");
    if (name == "fchmod") {
      EXPECT_EQ(args.size() >= 2 ? args[1] : "", "0400") << line;
      chmodded[fd] = true;
    }
    if (name == "write" || name == "pwrite64") {
      EXPECT_TRUE(!pem || chmodded[fd]) << "PEM written before its mode was set: " << line;
    }
    EXPECT_NE(name, "ftruncate") << line;
  }
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(rename_at.contains(t));
    EXPECT_EQ(last_touch[t], rename_at[t]) << "a call touched the target after its rename";
  }
}

}  // namespace
}  // namespace orvane
