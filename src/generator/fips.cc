#include "generator/fips.h"

#include <cstdlib>
#include <cstring>

namespace orvane::generator {

namespace {
// Evaluated during static initialisation, before main parses anything.
bool fips_mode = FipsModeFromEnv(std::getenv("ORVANE_ENABLE_FIPS"));
}  // namespace

bool FipsModeFromEnv(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

bool FipsMode() { return fips_mode; }

void SetFipsModeForTest(bool on) { fips_mode = on; }

}  // namespace orvane::generator
