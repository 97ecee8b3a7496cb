// SPDX-License-Identifier: Apache-2.0
#include "platform/temp_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

namespace orvane::platform {

namespace {

// Field 22 of /proc/PID/stat, the start time; nullopt when the process is
// gone. Read by hand: the file writer names its files with this.
std::optional<unsigned long long> startTime(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) {
    return std::nullopt;
  }
  const std::string_view text(buf, static_cast<size_t>(n));
  // The command name (field 2) may hold spaces and parentheses: count from
  // the last parenthesis, which ends it.
  size_t at = text.rfind(')');
  for (int field = 2; field < 22 && at != std::string_view::npos; ++field) {
    at = text.find(' ', at + 1);
  }
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long long start = 0;
  if (std::from_chars(text.data() + at + 1, text.data() + text.size(), start).ec != std::errc()) {
    return std::nullopt;
  }
  return start;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string TempNamePrefix(std::string_view label) {
  static const std::string tag = [] {
    const std::string pid = std::to_string(::getpid());
    return pid + "-" + std::to_string(startTime(pid).value_or(0)) + "-";
  }();
  std::string name(kOwnFilePrefix);
  return name.append(label).append(".").append(tag);
}

bool IsDeadRunTemporary(std::string_view name) {
  if (!name.starts_with(kOwnFilePrefix)) {
    return false;
  }
  // A backup of a file that a commit replaced ends in '~'.
  if (name.ends_with('~')) {
    name.remove_suffix(1);
  }
  const size_t dot = name.rfind('.');
  if (dot < kOwnFilePrefix.size()) {
    return false;
  }
  const std::string_view tag = name.substr(dot + 1);
  const size_t first = tag.find('-');
  const size_t second = tag.find('-', first == std::string_view::npos ? first : first + 1);
  if (second == std::string_view::npos || !allDigits(tag.substr(0, first)) ||
      !allDigits(tag.substr(first + 1, second - first - 1)) || !allDigits(tag.substr(second + 1))) {
    return false;
  }
  const std::string pid(tag.substr(0, first));
  const auto start = startTime(pid);
  return !start || std::to_string(*start) != tag.substr(first + 1, second - first - 1);
}

}  // namespace orvane::platform
