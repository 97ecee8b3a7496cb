// SPDX-License-Identifier: Apache-2.0
#pragma once

// Helpers shared by the fuzz targets.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::fuzzing {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `in` at `sep`; an empty input gives no parts.
inline std::vector<std::string> Split(std::string_view in, char sep) {
  std::vector<std::string> out;
  if (in.empty()) {
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = in.find(sep, start);
    out.emplace_back(in.substr(start, at == std::string_view::npos ? in.npos : at - start));
    if (at == std::string_view::npos) {
      return out;
    }
    start = at + 1;
  }
}

// A property violation: report and abort so libFuzzer keeps the input.
[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond)                  \
  do {                                    \
    if (!(cond)) {                        \
      ::orvane::fuzzing::Violated(#cond); \
    }                                     \
  } while (0)

}  // namespace orvane::fuzzing
