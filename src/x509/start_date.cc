// SPDX-License-Identifier: Apache-2.0
// The start-date form "Mar 7 09:30:00 2024", taken as UTC.

#include "x509/start_date.h"

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace orvane::x509 {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the value; each step consumes one field or fails with a reason.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : rest_(s) {}

  bool done() const { return rest_.empty(); }

  // One or more spaces.
  bool spaces() {
    if (rest_.empty() || rest_[0] != ' ') {
      return false;
    }
    while (!rest_.empty() && rest_[0] == ' ') {
      rest_.remove_prefix(1);
    }
    return true;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) {
      return false;
    }
    rest_.remove_prefix(1);
    return true;
  }

  // Month abbreviation, any letter case; returns 1..12 or 0.
  unsigned month() {
    if (rest_.size() < 3) {
      return 0;
    }
    for (size_t i = 0; i < kMonths.size(); ++i) {
      const std::string_view m = kMonths[i];
      if (lower(rest_[0]) == m[0] && lower(rest_[1]) == m[1] && lower(rest_[2]) == m[2]) {
        rest_.remove_prefix(3);
        return static_cast<unsigned>(i + 1);
      }
    }
    return 0;
  }

  // Between `min` and `max` digits; -1 when fewer than `min` are there.
  int number(size_t min, size_t max) {
    size_t n = 0;
    int value = 0;
    while (n < max && n < rest_.size() && isDigit(rest_[n])) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min) {
      return -1;
    }
    rest_.remove_prefix(n);
    return value;
  }

  // "." or "," followed by at least one digit, then any further digits.
  void fraction() {
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_[1])) {
      size_t n = 2;
      while (n < rest_.size() && isDigit(rest_[n])) {
        ++n;
      }
      rest_.remove_prefix(n);
    }
  }

 private:
  std::string_view rest_;
};

// The fields as written, before their ranges are checked.
struct DateFields {
  unsigned month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int year = 0;
};

// Each scanning step consumes its fields and returns the reason it stopped,
// or an empty view when they were all there.
using ScanStep = std::string_view (*)(Scanner&, DateFields&);

// "Mar 7 ": the month, the day and the spaces after each.
std::string_view scanMonthAndDay(Scanner& s, DateFields& f) {
  f.month = s.month();
  if (f.month == 0) {
    return "month abbreviation expected";
  }
  if (!s.spaces()) {
    return "space expected after the month";
  }
  f.day = s.number(1, 2);
  if (f.day < 0) {
    return "day expected";
  }
  if (!s.spaces()) {
    return "space expected after the day";
  }
  return {};
}

// "09:30:00", with an optional fraction of a second that is dropped.
std::string_view scanTime(Scanner& s, DateFields& f) {
  f.hour = s.number(1, 2);
  if (f.hour < 0) {
    return "hour expected";
  }
  if (!s.literal(':')) {
    return "\":\" expected after the hour";
  }
  f.minute = s.number(2, 2);
  if (f.minute < 0) {
    return "two-digit minutes expected";
  }
  if (!s.literal(':')) {
    return "\":\" expected after the minutes";
  }
  f.second = s.number(2, 2);
  if (f.second < 0) {
    return "two-digit seconds expected";
  }
  s.fraction();
  return {};
}

// " 2024" and the end of the value.
std::string_view scanYear(Scanner& s, DateFields& f) {
  if (!s.spaces()) {
    return "space expected after the seconds";
  }
  f.year = s.number(4, 4);
  if (f.year < 0) {
    return "four-digit year expected";
  }
  if (!s.done()) {
    return "unexpected text after the year";
  }
  return {};
}

std::chrono::year_month_day dateOf(const DateFields& f) {
  return {std::chrono::year{f.year}, std::chrono::month{f.month},
          std::chrono::day{static_cast<unsigned>(f.day)}};
}

// The first field out of range, or an empty view. The time is judged before
// the day, whose range depends on the month and year.
std::string_view rangeProblem(const DateFields& f) {
  if (f.hour > 23) {
    return "hour out of range";
  }
  if (f.minute > 59) {
    return "minutes out of range";
  }
  if (f.second > 59) {
    return "seconds out of range";
  }
  if (!dateOf(f).ok()) {
    return "day out of range";
  }
  return {};
}

Error invalidStartDate(std::string_view text, std::string_view reason) {
  return Error::New("invalid start date \"" + std::string(text) + "\": " + std::string(reason));
}

}  // namespace

Result<std::chrono::sys_seconds> ParseStartDate(std::string_view text) {
  Scanner s(text);
  DateFields f;
  for (ScanStep scan : {scanMonthAndDay, scanTime, scanYear}) {
    if (const std::string_view reason = scan(s, f); !reason.empty()) {
      return Fail(invalidStartDate(text, reason));
    }
  }
  if (const std::string_view reason = rangeProblem(f); !reason.empty()) {
    return Fail(invalidStartDate(text, reason));
  }
  return std::chrono::sys_days{dateOf(f)} + std::chrono::hours{f.hour} +
         std::chrono::minutes{f.minute} + std::chrono::seconds{f.second};
}

}  // namespace orvane::x509
