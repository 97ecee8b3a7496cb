// The YAML configuration decoder.
#include "fuzz_util.h"
#include "generator/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::generator::Config config;
  auto decoded = orvane::generator::DecodeConfig(orvane::fuzzing::AsText(data, size), config);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty());
  }
  return 0;
}
