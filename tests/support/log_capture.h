// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace orvane::testing {

// Collects the logger's lines for its lifetime, as if the command line had
// been parsed; afterwards lines go to standard error again and the parsed
// state is what it was.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  const std::string& Text() const { return text_; }
  // Everything written so far; forgets it.
  std::string Take();
  // The complete lines written so far as "<severity letter> <message>" (a
  // line without a header is kept whole after its first letter); forgets
  // everything written.
  std::vector<std::string> TakeLines();

 private:
  std::string text_;
  bool was_parsed_;
};

// `logged` followed by the lines a failed `r` carries for the entry to print
// at error severity, as "E <line>": what a run shows when `r` ends it.
template <typename T>
std::vector<std::string> WithErrorLines(std::vector<std::string> logged,
                                        const platform::Result<T>& r) {
  if (!r) {
    for (const std::string& line : r.error().Lines()) {
      logged.push_back("E " + line);
    }
  }
  return logged;
}

}  // namespace orvane::testing
