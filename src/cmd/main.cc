// The tool's entry: read one YAML configuration, decode it and run the
// generation once. Every failure ends the run with one fatal line (status 255).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "generator/config.h"
#include "generator/generator.h"
#include "log/log.h"
#include "platform/flags.h"
#include "platform/fs.h"

namespace {

namespace platform = orvane::platform;

const std::string* config_path =
    platform::CommandLine().RegisterString("config", "", "Configuration filepath");

// A configuration is usually a few hundred bytes, yet machine-made ones with
// millions of alternative names must still fit; anything past this is refused
// rather than read into memory without end (e.g. /dev/zero).
constexpr size_t kMaxConfigBytes = 64 << 20;

// Opens the configuration without waiting for a writer on a FIFO (open(2)
// would block until one appears), then restores blocking reads. A FIFO with no
// writer is refused; the byte a probe read took is left in `head`.
platform::Result<platform::Fd> openConfig(const std::string& path, std::string& head) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return platform::Fail(platform::OsError("open", path, errno));
  }
  platform::Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return platform::Fail(platform::OsError("stat", path, errno));
  }
  if (S_ISFIFO(st.st_mode)) {
    // Non-blocking: end of input at once when no writer is connected.
    char c;
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      return platform::Fail(platform::Error::New("open " + path + ": FIFO has no writer"));
    }
    if (n > 0) {
      head.push_back(c);
    } else if (errno != EAGAIN) {
      return platform::Fail(platform::OsError("read", path, errno));
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return platform::Fail(platform::OsError("fcntl", path, errno));
  }
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  namespace log = orvane::log;

  // One-shot process: libcrypto's exit-time teardown only frees memory the
  // kernel takes back anyway. Our secrets are cleansed by their owners
  // (platform/secret.h) when they go out of scope, not by that teardown.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  platform::CommandLine().ParseOrExit(argc, argv);

  platform::Fd file;  // stays open until the process ends
  int fd = STDIN_FILENO;
  std::string name = "/dev/stdin";
  std::string contents;
  if (!config_path->empty()) {
    auto opened = openConfig(*config_path, contents);
    if (!opened) {
      log::Fatalf("Error opening configuration file: %v", opened.error());
    }
    file = std::move(*opened);
    fd = file.get();
    name = *config_path;
  }
  auto rest = platform::ReadAtMost(fd, name, kMaxConfigBytes + 1 - contents.size());
  if (!rest) {
    log::Fatalf("Error in reading configuration file: %v", rest.error());
  }
  contents += *rest;
  if (contents.size() > kMaxConfigBytes) {
    log::Fatalf("Error in reading configuration file: %v",
                platform::Error::New("read " + name + ": larger than " +
                                     std::to_string(kMaxConfigBytes >> 20) + " MiB"));
  }

  orvane::generator::Config config;
  if (auto decoded = orvane::generator::DecodeConfig(contents, config); !decoded) {
    log::Fatalf("Error in unmarshaling the configuration file: %v", decoded.error());
  }
  if (auto done = orvane::generator::Generate(config); !done) {
    log::Fatalf("Error generating certificate/key: %v", done.error());
  }
  return 0;
}
