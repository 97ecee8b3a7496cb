#pragma once

// Stand-in for the leveled logger until it is linked in: the certificate code
// logs only through these two calls, with the logger's format texts.

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace orvane::generator::certlog {

// Replaces the first "%v" or "%s" in `format` with `value`.
inline std::string Format(std::string_view format, std::string_view value) {
  std::string out(format);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '%' && (out[i + 1] == 'v' || out[i + 1] == 's')) {
      out.replace(i, 2, value);
      break;
    }
  }
  return out;
}

inline void Errorf(std::string_view format, const platform::Error& err) {
  std::fprintf(stderr, "E %s\n", Format(format, err.Text()).c_str());
}

inline void Infof(std::string_view format, std::string_view value) {
  std::fprintf(stderr, "I %s\n", Format(format, value).c_str());
}

}  // namespace orvane::generator::certlog
