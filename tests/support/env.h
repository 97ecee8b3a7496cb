// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>

namespace orvane::testing {

// Sets (or, given no value, unsets) one environment variable for its lifetime
// and puts back what was there before, set or not.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvane::testing
