#pragma once

namespace orvane::generator {

// Whether FIPS mode is on: every cryptographic step then runs through the
// `openssl` program. Decided once at start-up: on exactly when the
// environment variable ORVANE_ENABLE_FIPS is "1".
bool FipsMode();

// The rule FipsMode applies to the variable's value (null when unset).
bool FipsModeFromEnv(const char* value);

// Overrides the flag for tests of both modes in one process.
void SetFipsModeForTest(bool on);

}  // namespace orvane::generator
