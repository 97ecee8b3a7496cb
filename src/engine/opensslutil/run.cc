// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/run.h"

namespace orvane::engine::opensslutil {

platform::RunRequest opensslRun(std::initializer_list<std::string_view> args) {
  platform::RunRequest request;
  request.argv.reserve(args.size() + 1);
  request.argv.emplace_back(kProgram);
  for (std::string_view a : args) {
    request.argv.emplace_back(a);
  }
  return request;
}

const Runner& DefaultRunner() {
  static const Runner run = platform::Run;
  return run;
}

Error runError(std::string_view message, const Error& run_error) {
  return Error::New(std::string(message) + ": " + run_error.Text());
}

}  // namespace orvane::engine::opensslutil
