#include "log/log.h"
#include "platform/flags.h"

int main(int argc, char** argv) {
  orvane::platform::CommandLine().ParseOrExit(argc, argv);
  orvane::log::Flush();
  return 0;
}
