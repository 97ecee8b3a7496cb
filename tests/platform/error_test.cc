// SPDX-License-Identifier: Apache-2.0
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane::platform {
namespace {

// Checks how errors are joined, recognised and put into words. Wrap builds a chain whose text
// reads from the outside in, and Is searches that chain for a sentinel. The last two tests pin the
// wording of system errors and of limits.
inline constexpr Sentinel kErrA{"a failed"};
inline constexpr Sentinel kErrB{"b failed"};
// Has the same text as kErrA on purpose, so a comparison by text would confuse the two.
inline constexpr Sentinel kErrSameText{"a failed"};

TEST(ErrorTest, WrapJoinsTextsAndKeepsBothCauses) {
  Error e = Wrap(kErrA, Error::New("inner reason"));
  EXPECT_EQ(e.Text(), "a failed: inner reason");
  EXPECT_TRUE(Is(e, kErrA));
  EXPECT_FALSE(Is(e, kErrB));

  // Puts the sentinels in a nested second argument, so Is has to look below the first level to
  // find either one.
  Error outer = Wrap(Error::New("loading"), Wrap(kErrB, kErrA));
  EXPECT_EQ(outer.Text(), "loading: b failed: a failed");
  EXPECT_TRUE(Is(outer, kErrA));
  EXPECT_TRUE(Is(outer, kErrB));
}

TEST(ErrorTest, IdentityIsTheSentinelNotItsText) {
  EXPECT_TRUE(Is(Error(kErrA), kErrA));
  EXPECT_FALSE(Is(Error(kErrA), kErrSameText));
  EXPECT_FALSE(Is(Error::New("a failed"), kErrA));
}

TEST(ErrorTest, IsWalksDeepChains) {
  Error e = kErrA;
  for (int i = 0; i < 10000; ++i) {
    // Each round adds a layer on the outside and leaves the sentinel at the very bottom, 10000
    // steps down.
    e = Wrap(Error::New("x"), e);
  }
  EXPECT_TRUE(Is(e, kErrA));
}

TEST(ErrorTest, OsErrorNamesOperationPathAndReason) {
  EXPECT_EQ(OsError("open", "/etc/x.yaml", ENOENT).Text(),
            "open /etc/x.yaml: No such file or directory");
}

// Limits in error and log texts: whole units where they fit, never "0 MiB".
TEST(ErrorTest, LimitTexts) {
  using std::chrono::milliseconds;
  // Seconds are used only when the value divides evenly: 1000 ms is "1s" but 1500 ms stays
  // "1500ms". Sizes follow the same rule, so one byte over 1 MiB is written as 1048577 bytes.
  const struct {
    milliseconds d;
    const char* text;
  } kDurations[] = {{milliseconds(0), "0s"},
                    {milliseconds(300), "300ms"},
                    {milliseconds(1000), "1s"},
                    {milliseconds(1500), "1500ms"},
                    {milliseconds(120000), "120s"}};
  for (const auto& c : kDurations) {
    EXPECT_EQ(DurationText(c.d), c.text) << c.d.count();
  }
  const struct {
    size_t bytes;
    const char* text;
  } kSizes[] = {{0, "0 bytes"},
                {3, "3 bytes"},
                {size_t{1} << 20, "1 MiB"},
                {(size_t{1} << 20) + 1, "1048577 bytes"},
                {size_t{64} << 20, "64 MiB"}};
  for (const auto& c : kSizes) {
    EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace orvane::platform
