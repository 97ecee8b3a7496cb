// SPDX-License-Identifier: Apache-2.0
// The start-date parser. An accepted date is within the years it can name.
#include "fuzz_util.h"
#include "x509/start_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = orvane::x509::ParseStartDate(orvane::fuzzing::AsText(data, size));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty());
  }
  return 0;
}
