// SPDX-License-Identifier: Apache-2.0
// A fresh option set over an argument vector (arguments separated by NUL).
#include <cstdio>

#include "fuzz_util.h"
#include "platform/flags.h"

using orvane::platform::FlagSet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> args = orvane::fuzzing::Split(orvane::fuzzing::AsText(data, size), '\0');
  FlagSet set("fuzz");
  const std::string* config = set.RegisterString("config", "", "Configuration filepath");
  const std::string* v = set.RegisterString("v", "0", "log level");
  int count = 0;
  set.Register(
      "n", "a number",
      [&](std::string_view value) -> orvane::platform::Result<void> {
        if (value.empty() || value.size() > 3) {
          return orvane::platform::Fail(orvane::platform::Error::New("bad number"));
        }
        ++count;
        return {};
      },
      [] { return std::string("0"); });
  auto parsed = set.Parse(args);
  FUZZ_CHECK(set.Parsed());
  FUZZ_CHECK(set.Args().size() <= args.size());
  FUZZ_CHECK(config != nullptr && v != nullptr);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Text().empty());
  }
  FlagSet again("fuzz");
  (void)again.RegisterString("config", "", "Configuration filepath");
  auto status = again.ParseAndReport(args, sink);
  FUZZ_CHECK(status.has_value() != (set.Args().size() <= args.size() && parsed.has_value()) ||
             !status.has_value() || *status == 0 || *status == 2);
  return 0;
}
