// SPDX-License-Identifier: Apache-2.0
#include "acme/pebble.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane::testing {

namespace {

// Claims `port` for this test process until it exits: an exclusive lock on a
// file named after it, which every test process asks for before it uses one.
bool claimPort(int port) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvane-test-ports";
  ::mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the claim with it
}

// Whether nothing listens on `port` of the loopback address now.
bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return free;
}

}  // namespace

// A port below the kernel's ephemeral range (32768 and up here), picked at
// random, claimed for this process (tests run side by side, each its own
// process) and found free by binding it. Not a port from binding port 0: once
// released, the kernel can give that one as the source port of any outgoing
// connection before the server meant for it binds it.
int FreePort() {
  static std::mt19937 pick(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> range(20000, 32000);
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = range(pick);
    if (claimPort(port) && bindable(port)) {
      return port;
    }
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

Background::Background(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, const std::string& log_path,
                       const std::string& cwd) {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    for (const auto& [k, v] : env) {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Background::~Background() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

namespace {

// Whether `url` answers 200 within about ten seconds, trusting `roots`.
bool waitForUrl(const std::string& url, const std::string& roots) {
  for (int i = 0; i < 100; ++i) {
    ToolRun r = RunProgram({"/usr/bin/curl", "-sf", "-o", "/dev/null", "--cacert", roots, url});
    if (r.exit_status == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

Pebble::Pebble(const std::string& dir, PebbleOptions options) : dir_(dir) {
  port_ = FreePort();
  mgmt_port_ = FreePort();
  http_port_ = FreePort();
  dns_port_ = FreePort();
  cts_mgmt_port_ = FreePort();
  const int tls_port = FreePort();
  ToolRun cert = RunProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", dir + "/pebble-tls.key", "-out", Roots(), "-days", "30", "-subj",
       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  EXPECT_EQ(cert.exit_status, 0) << cert.err;
  std::string eab;
  if (options.eab) {
    eab =
        std::string(
            R"(, "externalAccountBindingRequired": true, "externalAccountMACKeys": {"kid-1": ")") +
        kEabKey + "\"}";
  }
  WriteFileOrDie(dir + "/pebble.json",
                 "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(port_) +
                     "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(mgmt_port_) +
                     "\", \"certificate\": \"" + Roots() + "\", \"privateKey\": \"" + dir +
                     "/pebble-tls.key\", \"httpPort\": " + std::to_string(http_port_) +
                     ", \"tlsPort\": " + std::to_string(tls_port) + ", \"domainBlocklist\": [\"" +
                     kBlocked + "\"]" + eab + "}}\n");
  const std::string dns = "127.0.0.1:" + std::to_string(dns_port_);
  procs_.push_back(new Background(
      {"pebble-challtestsrv", "-dns01", dns, "-http01", "", "-https01", "", "-tlsalpn01", "",
       "-management", "127.0.0.1:" + std::to_string(cts_mgmt_port_), "-defaultIPv6", ""},
      {}, dir + "/challtestsrv.log"));
  procs_.push_back(new Background(
      {"pebble", "-config", dir + "/pebble.json", "-dnsserver", dns, "-strict=false"},
      {{"PEBBLE_VA_NOSLEEP", "1"},
       {"PEBBLE_WFE_NONCEREJECT", "20"},
       {"PEBBLE_AUTHZREUSE", std::to_string(options.authz_reuse)},
       {"PEBBLE_ALTERNATE_ROOTS", std::to_string(options.alternate_roots)}},
      dir + "/pebble.log"));
  ready_ = waitForUrl(Directory(), Roots());
}

Pebble::~Pebble() {
  for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) {
    delete *it;
  }
}

std::string Pebble::Directory() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
}

std::string Pebble::ManagementUrl() const {
  return "http://127.0.0.1:" + std::to_string(cts_mgmt_port_);
}

std::string Pebble::FetchRoot(int index) const {
  const std::string path = dir_ + "/pebble-root" + std::to_string(index) + ".pem";
  ToolRun r = RunProgram(
      {"/usr/bin/curl", "-sf", "--cacert", Roots(), "-o", path,
       "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/" + std::to_string(index)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return path;
}

}  // namespace orvane::testing

namespace orvane::testing {

int Pebble::TxtRecords(const std::string& name) const {
  // A DNS query by hand: no resolver tool is needed on the test host.
  static constexpr char kQuery[] = R"(
import socket, struct, sys
name, port = sys.argv[1], int(sys.argv[2])
q = struct.pack(">HHHHHH", 0x4f50, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
q += struct.pack(">HH", 16, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, ("127.0.0.1", port))
r = s.recv(4096)
print(struct.unpack(">H", r[6:8])[0])
)";
  ToolRun r = RunProgram({"/usr/bin/python3", "-c", kQuery, name, std::to_string(dns_port_)});
  return r.exit_status == 0 ? std::atoi(r.out.c_str()) : -1;
}

}  // namespace orvane::testing
