// The tool's entry: read one YAML configuration, decode it and run the
// generation once. Every failure ends the run with one fatal line (status 255).
#include <unistd.h>

#include <string>

#include "generator/config.h"
#include "generator/generator.h"
#include "log/log.h"
#include "platform/flags.h"
#include "platform/fs.h"

namespace {

const std::string* config_path =
    orvane::platform::CommandLine().RegisterString("config", "", "Configuration filepath");

}  // namespace

int main(int argc, char** argv) {
  namespace log = orvane::log;
  namespace platform = orvane::platform;

  platform::CommandLine().ParseOrExit(argc, argv);

  platform::Fd file;  // stays open until the process ends
  int fd = STDIN_FILENO;
  std::string name = "/dev/stdin";
  if (!config_path->empty()) {
    auto opened = platform::OpenRead(*config_path);
    if (!opened) {
      log::Fatalf("Error opening configuration file: %v", opened.error());
    }
    file = std::move(*opened);
    fd = file.get();
    name = *config_path;
  }
  auto contents = platform::ReadAll(fd, name);
  if (!contents) {
    log::Fatalf("Error in reading configuration file: %v", contents.error());
  }

  orvane::generator::Config config;
  if (auto decoded = orvane::generator::DecodeConfig(*contents, config); !decoded) {
    log::Fatalf("Error in unmarshaling the configuration file: %v", decoded.error());
  }
  if (auto done = orvane::generator::Generate(config); !done) {
    log::Fatalf("Error generating certificate/key: %v", done.error());
  }
  return 0;
}
