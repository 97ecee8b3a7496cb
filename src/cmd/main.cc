// The tool's entry: read one YAML configuration, decode it and run the
// generation once. Every failure ends the run with one fatal line (status 255).
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "generator/config.h"
#include "generator/engine.h"
#include "generator/generator.h"
#include "log/log.h"
#include "platform/cleanup.h"
#include "platform/flags.h"
#include "platform/fs.h"

namespace {

namespace platform = orvane::platform;

const std::string* config_path =
    platform::CommandLine().RegisterString("config", "", "Configuration filepath");

// FIPS mode runs every cryptographic step through the openssl program; it is
// on exactly when ORVANE_ENABLE_FIPS is "1".
bool FipsModeRequested() {
  const char* value = std::getenv("ORVANE_ENABLE_FIPS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// A configuration is usually a few hundred bytes, yet machine-made ones with
// millions of alternative names must still fit; anything past this is refused
// rather than read into memory without end (e.g. /dev/zero).
constexpr size_t kMaxConfigBytes = 64 << 20;

}  // namespace

int main(int argc, char** argv) {
  namespace log = orvane::log;

  // One-shot process: libcrypto's exit-time teardown only frees memory the
  // kernel takes back anyway. Our secrets are cleansed by their owners
  // (platform/secret.h) when they go out of scope, not by that teardown.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  platform::InstallTerminationHandlers();
  platform::CommandLine().ParseOrExit(argc, argv);
  const std::unique_ptr<orvane::generator::Engine> engine =
      FipsModeRequested() ? orvane::generator::NewOpensslEngine()
                          : orvane::generator::NewLibcryptoEngine();

  platform::Fd file;  // stays open until the process ends
  int fd = STDIN_FILENO;
  std::string name = "/dev/stdin";
  std::string head;
  if (!config_path->empty()) {
    // Only the configuration may come from a FIFO (e.g. a shell's <(...)).
    auto opened = platform::OpenBounded(*config_path, /*allow_fifo=*/true);
    if (!opened) {
      log::Fatalf("Error opening configuration file: %v", opened.error());
    }
    file = std::move(opened->fd);
    head = std::move(opened->head);
    fd = file.get();
    name = *config_path;
  }
  auto contents = platform::ReadBounded(fd, name, kMaxConfigBytes, head);
  if (!contents) {
    log::Fatalf("Error in reading configuration file: %v", contents.error());
  }

  orvane::generator::Config config;
  if (auto decoded = orvane::generator::DecodeConfig(*contents, config); !decoded) {
    log::Fatalf("Error in unmarshaling the configuration file: %v", decoded.error());
  }
  if (auto done = orvane::generator::Generate(config, *engine); !done) {
    log::Fatalf("Error generating certificate/key: %v", done.error());
  }
  return 0;
}
