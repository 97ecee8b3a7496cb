// SPDX-License-Identifier: Apache-2.0
#include "x509/start_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane::x509 {
namespace {

using namespace std::chrono;

// Pins down the text form ParseStartDate takes, such as "Mar 7 09:30:00 2024", and the exact
// message for what it refuses. Both tests walk a table, and SCOPED_TRACE names the row in a
// failure. The first compares the parsed time in whole seconds, the second the full error text.
TEST(StartDateTest, AcceptsTheFormAndItsAllowedVariations) {
  const auto mar7 = sys_days{2024y / March / 7} + 9h + 30min;
  // Fractions are cut, not rounded: 09:30:00.999999999 still gives 09:30:00. Times before 1970 are
  // negative counts, so the 1969 row stands for -14182940 seconds.
  const struct {
    const char* name;
    const char* text;
    sys_seconds want;
  } kCases[] = {
      {"canonical", "Mar 7 09:30:00 2024", mar7},
      {"two-digit day and one-digit hour", "Mar 07 9:30:00 2024", mar7},
      {"month in any case", "mAR 7 09:30:00 2024", mar7},
      {"upper-case month", "MAR 7 09:30:00 2024", mar7},
      {"runs of spaces", "Mar   7  09:30:00    2024", mar7},
      {"fraction with a point is dropped", "Mar 7 09:30:00.999999999 2024", mar7},
      {"fraction with a comma", "Mar 7 09:30:00,5 2024", mar7},
      {"long fraction", "Mar 7 09:30:00.1234567890123 2024", mar7},
      {"leap day", "Feb 29 23:59:59 2024", sys_days{2024y / February / 29} + 23h + 59min + 59s},
      {"first moment of a year", "Jan 1 00:00:00 2050", sys_days{2050y / January / 1}},
      {"year 0000", "Jan 1 00:00:00 0000", sys_days{0y / January / 1}},
      {"year 9999", "Dec 31 23:59:59 9999", sys_days{9999y / December / 31} + 23h + 59min + 59s},
      {"before 1970", "Jul 20 20:17:40 1969", sys_days{1969y / July / 20} + 20h + 17min + 40s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseStartDate(c.text);
    // ASSERT leaves the test at the first row that fails to parse, because reading *got without a
    // value would be undefined.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(StartDateTest, RejectsOtherFormsWithTheReason) {
  // Each reason names the first thing that breaks the form, reading from the left. "Mar 007" takes
  // two digits as the day, then finds "7" where a space must be; "20245" takes 2024 and has "5"
  // left over. A point without digits after it is no fraction, hence the missing space after the
  // seconds. The last day of a month depends on the year, which comes last in the text: Feb 29
  // passes in 2024 and is out of range in 2023.
  const struct {
    const char* text;
    const char* reason;
  } kCases[] = {
      {"", "month abbreviation expected"},
      {"2024-03-07 09:30:00", "month abbreviation expected"},
      {"March 7 09:30:00 2024", "space expected after the month"},
      {" Mar 7 09:30:00 2024", "month abbreviation expected"},
      {"Thu Mar 7 09:30:00 2024", "month abbreviation expected"},
      {"Mar7 09:30:00 2024", "space expected after the month"},
      {"Mar x 09:30:00 2024", "day expected"},
      {"Mar 007 09:30:00 2024", "space expected after the day"},
      {"Mar\t7 09:30:00 2024", "space expected after the month"},
      {"Mar 7 09:30 2024", "\":\" expected after the minutes"},
      {"Mar 7 09.30.00 2024", "\":\" expected after the hour"},
      {"Mar 7 09:3:00 2024", "two-digit minutes expected"},
      {"Mar 7 09:30:0 2024", "two-digit seconds expected"},
      {"Mar 7 09:30:00. 2024", "space expected after the seconds"},
      {"Mar 7 09:30:00Z 2024", "space expected after the seconds"},
      {"Mar 7 09:30:00 24", "four-digit year expected"},
      {"Mar 7 09:30:00 +2024", "four-digit year expected"},
      {"Mar 7 09:30:00 2024 UTC", "unexpected text after the year"},
      {"Mar 7 09:30:00 2024 +0000", "unexpected text after the year"},
      {"Mar 7 09:30:00 2024 ", "unexpected text after the year"},
      {"Mar 7 09:30:00 20245", "unexpected text after the year"},
      {"Mar 7 24:00:00 2024", "hour out of range"},
      {"Mar 7 23:60:00 2024", "minutes out of range"},
      {"Mar 7 23:59:60 2024", "seconds out of range"},
      {"Feb 29 00:00:00 2023", "day out of range"},
      {"Apr 31 00:00:00 2024", "day out of range"},
      {"Mar 0 00:00:00 2024", "day out of range"},
      {"Mar 32 00:00:00 2024", "day out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseStartDate(c.text);
    ASSERT_FALSE(got.has_value());
    // The message quotes the input unchanged, so the empty text gives: invalid start date "":
    // month abbreviation expected.
    EXPECT_EQ(got.error().Text(),
              std::string("invalid start date \"") + c.text + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace orvane::x509
