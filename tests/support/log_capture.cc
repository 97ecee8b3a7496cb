// SPDX-License-Identifier: Apache-2.0
#include "support/log_capture.h"

#include <string_view>
#include <utility>

#include "log/internal.h"
#include "platform/flags.h"

namespace orvane::testing {

// Diverts the logger's output into a string while the object lives. The callback holds this, so
// the destructor detaches it before the text goes away, then restores the saved parsed state.
LogCapture::LogCapture() : was_parsed_(platform::CommandLine().Parsed()) {
  platform::CommandLine().SetParsedForTest(true);
  log::internal::SetOutputForTest([this](std::string_view s) { text_.append(s); });
}

LogCapture::~LogCapture() {
  log::internal::SetOutputForTest(nullptr);
  platform::CommandLine().SetParsedForTest(was_parsed_);
}

std::string LogCapture::Take() { return std::exchange(text_, ""); }

std::vector<std::string> LogCapture::TakeLines() {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text_.substr(start, end - start);
    const size_t msg = line.find("] ");
    out.push_back(line.substr(0, 1) + " " +
                  (msg == std::string::npos ? line : line.substr(msg + 2)));
  }
  text_.clear();
  return out;
}

}  // namespace orvane::testing
