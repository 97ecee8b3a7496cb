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

}  // namespace

Result<std::chrono::sys_seconds> ParseStartDate(std::string_view text) {
  auto bad = [text](std::string_view reason) {
    return Fail(
        Error::New("invalid start date \"" + std::string(text) + "\": " + std::string(reason)));
  };
  Scanner s(text);
  const unsigned month = s.month();
  if (month == 0) {
    return bad("month abbreviation expected");
  }
  if (!s.spaces()) {
    return bad("space expected after the month");
  }
  const int day = s.number(1, 2);
  if (day < 0) {
    return bad("day expected");
  }
  if (!s.spaces()) {
    return bad("space expected after the day");
  }
  const int hour = s.number(1, 2);
  if (hour < 0) {
    return bad("hour expected");
  }
  if (!s.literal(':')) {
    return bad("\":\" expected after the hour");
  }
  const int minute = s.number(2, 2);
  if (minute < 0) {
    return bad("two-digit minutes expected");
  }
  if (!s.literal(':')) {
    return bad("\":\" expected after the minutes");
  }
  const int second = s.number(2, 2);
  if (second < 0) {
    return bad("two-digit seconds expected");
  }
  s.fraction();
  if (!s.spaces()) {
    return bad("space expected after the seconds");
  }
  const int year = s.number(4, 4);
  if (year < 0) {
    return bad("four-digit year expected");
  }
  if (!s.done()) {
    return bad("unexpected text after the year");
  }
  if (hour > 23) {
    return bad("hour out of range");
  }
  if (minute > 59) {
    return bad("minutes out of range");
  }
  if (second > 59) {
    return bad("seconds out of range");
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) {
    return bad("day out of range");
  }
  return std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
}

}  // namespace orvane::x509
