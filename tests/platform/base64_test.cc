// SPDX-License-Identifier: Apache-2.0
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

// Checks base64 decoding with a chosen set of skipped characters, and encoding without padding.
// The decoding table fixes both the bytes produced and the input offset reported for bad data; the
// encoding test also restores the padding and decodes again, so the two functions are checked
// against each other. Results are read through view().
TEST(Base64Test, Decode) {
  // Offsets count from zero and include skipped characters. In the incomplete-group case 32 bytes
  // are read, line feed included, and the 3 characters of the open group are taken off, which
  // gives 29. For "QQ=x" the offset is that of the first padding character, 2, while "QQ=" reports
  // the end of the input, 3.
  const struct {
    const char* name;
    std::string in;
    std::string_view skip;
    std::string want;  // when want_err is empty
    std::string want_err;
  } kCases[] = {
      {"empty input", "", kBase64SkipLineBreaks, "", ""},
      {"two padding characters", "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbA==", kBase64SkipLineBreaks,
       "0123456789abcdefghijkl", ""},
      {"invalid character", "MDEy*zQ1", kBase64SkipLineBreaks, "",
       "illegal base64 data at input byte 4"},
      {"earlier invalid character reported before the missing bytes", "MD!y", kBase64SkipLineBreaks,
       "", "illegal base64 data at input byte 2"},
      {"line break skipped, then incomplete group", "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1\n",
       kBase64SkipLineBreaks, "", "illegal base64 data at input byte 29"},
      {"padding in the wrong place", "MD=yMzQ1", kBase64SkipLineBreaks, "",
       "illegal base64 data at input byte 2"},
      {"data after padding", "MDEyMzQ1Njc4OWFiY2RlZmdoaWp=bG1u", kBase64SkipLineBreaks, "",
       "illegal base64 data at input byte 28"},
      {"padding cut short at the end", "QQ=", kBase64SkipLineBreaks, "",
       "illegal base64 data at input byte 3"},
      {"second padding character missing", "QQ=x", kBase64SkipLineBreaks, "",
       "illegal base64 data at input byte 2"},
      {"line break between the padding characters", "QQ=\r\n=\n", kBase64SkipLineBreaks, "A", ""},
      {"space is data unless skipped", "QUJD RA==", kBase64SkipLineBreaks, "",
       "illegal base64 data at input byte 4"},
      {"spaces and tabs skipped", " QU\tJD\r\nRA= = ", kBase64SkipWhitespace, "ABCD", ""},
      {"nothing skipped", "QUJD\nRA==", "", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeBase64(c.in, c.skip);
    // An empty error text marks a case that must succeed, so the empty input is checked as a
    // success with an empty result.
    if (c.want_err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->view(), c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->view();
      EXPECT_EQ(got.error().Text(), c.want_err);
    }
  }
}

TEST(Base64Test, EncodeUnpadded) {
  const struct {
    std::string in;
    std::string want;
  } kCases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    Secret got = EncodeBase64Unpadded({reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()});
    EXPECT_EQ(got.view(), c.want);
    // What is encoded decodes again once its padding is restored.
    std::string padded(got.view());
    // Fills the last group up to four characters: a length of 2 gets two signs and 3 gets one. The
    // outer remainder turns 4 into 0 for lengths that are already whole.
    padded.append((4 - padded.size() % 4) % 4, '=');
    auto back = DecodeBase64(padded, "");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->view(), c.in);
  }
}

}  // namespace
}  // namespace orvane::platform
