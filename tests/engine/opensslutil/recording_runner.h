// SPDX-License-Identifier: Apache-2.0
#pragma once

// An in-process stand-in for running the openssl program: each run's argument
// vector is recorded, then the run is answered by `answer` (the real program
// through platform::Run unless a test says otherwise).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/opensslutil/run.h"
#include "platform/process.h"

namespace orvane::testing {

class RecordingRunner {
 public:
  using Answer = engine::opensslutil::Runner;

  RecordingRunner() : RecordingRunner(platform::Run) {}
  explicit RecordingRunner(Answer answer) : answer_(std::move(answer)) {}
  RecordingRunner(const RecordingRunner&) = delete;
  RecordingRunner& operator=(const RecordingRunner&) = delete;

  // The runner to hand to the code under test; it refers to this object.
  engine::opensslutil::Runner Runner() {
    return [this](const platform::RunRequest& request) {
      EXPECT_FALSE(request.argv.empty());
      if (!request.argv.empty()) {
        EXPECT_EQ(request.argv.front(), "openssl");
        calls_.emplace_back(request.argv.begin() + 1, request.argv.end());
      }
      return answer_(request);
    };
  }

  // The argument vectors recorded so far (program name excluded).
  const std::vector<std::vector<std::string>>& Calls() const { return calls_; }

  // Every recorded argument, one per line: what a process listing could show.
  std::string ArgText() const {
    std::string out;
    for (const auto& call : calls_) {
      for (const std::string& arg : call) {
        out.append(arg).push_back('\n');
      }
    }
    return out;
  }

 private:
  Answer answer_;
  std::vector<std::vector<std::string>> calls_;
};

// An answer that fails every run the way a program exiting with `status` does.
inline RecordingRunner::Answer ExitWith(int status) {
  return [status](const platform::RunRequest&) -> platform::Result<platform::Secret> {
    return platform::Fail(platform::Error::New("exit status " + std::to_string(status)));
  };
}

// An answer that prints `out` on standard output and exits 0.
inline RecordingRunner::Answer Prints(std::string out) {
  return [out = std::move(out)](const platform::RunRequest&) -> platform::Result<platform::Secret> {
    return platform::Secret(std::string_view(out));
  };
}

// Answers the runs whose first argument is `step` with `answer`, the others
// with the real program.
inline RecordingRunner::Answer OnStep(std::string step, RecordingRunner::Answer answer) {
  return [step = std::move(step), answer = std::move(answer)](const platform::RunRequest& request) {
    return request.argv.size() > 1 && request.argv[1] == step ? answer(request)
                                                              : platform::Run(request);
  };
}

}  // namespace orvane::testing
