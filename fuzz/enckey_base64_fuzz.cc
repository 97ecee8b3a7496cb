// SPDX-License-Identifier: Apache-2.0
// The encryption-key base64 reader. What it accepts has the length standard
// base64 implies, and re-encoding it decodes to the same bytes.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = orvane::fuzzing::AsText(data, size);
  auto decoded = orvane::platform::DecodeBase64(in, orvane::platform::kBase64SkipLineBreaks);
  if (!decoded) {
    FUZZ_CHECK(decoded.error().Text().starts_with("illegal base64 data at input byte "));
    return 0;
  }
  size_t chars = 0;
  size_t pads = 0;
  for (char c : in) {
    if (c == '=') {
      ++pads;
    } else if (c != '\r' && c != '\n') {
      ++chars;
    }
  }
  FUZZ_CHECK((chars + pads) % 4 == 0);
  FUZZ_CHECK(decoded->size() == (chars + pads) / 4 * 3 - pads);
  std::vector<unsigned char> enc(decoded->size() / 3 * 4 + 8);
  int n = EVP_EncodeBlock(enc.data(), decoded->data(), static_cast<int>(decoded->size()));
  auto again = orvane::platform::DecodeBase64(
      std::string_view(reinterpret_cast<const char*>(enc.data()), static_cast<size_t>(n)),
      orvane::platform::kBase64SkipLineBreaks);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *decoded);
  return 0;
}
