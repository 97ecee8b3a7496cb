// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/run.h"

#include <memory>

namespace orvane::engine::opensslutil {

// Builds argument vectors for openssl and carries the runs out. Callers set feeds and output on
// the request before passing it to a Runner. StartRun separates launching from collecting the
// answer, and input read by name goes through a temporary file.
platform::RunRequest OpensslRun(std::initializer_list<std::string_view> args) {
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

PendingRun StartRun(const platform::RunRequest& request, const Runner& run) {
  using RunFunction = Result<Secret> (*)(const platform::RunRequest&);
  const RunFunction* direct = run.target<RunFunction>();
  // A lambda gives null here. Such a runner is invoked only when the answer is asked for, and
  // `run` is held by reference, so it must outlive the PendingRun.
  if (direct == nullptr || *direct != &platform::Run) {
    return [request, &run] { return run(request); };
  }
  // std::function needs a copyable callable; copies share this one started run.
  auto started = std::make_shared<Result<platform::StartedRun>>(platform::Start(request));
  return [started]() -> Result<Secret> {
    if (!*started) {
      return Fail(started->error());
    }
    return (*started)->Wait();
  };
}

Result<platform::TempFile> PrivateTempFile(std::string_view prefix,
                                           std::span<const uint8_t> bytes) {
  auto file = platform::CreateTemp(platform::TempDir() + "/", prefix);
  if (!file) {
    return platform::Fail(file.error());
  }
  if (auto w = platform::WriteAll(file->fd().get(), bytes, file->path()); !w) {
    return platform::Fail(w.error());
  }
  // Closing here reports a late write error before the path is used.
  if (int err = file->fd().Close(); err != 0) {
    return platform::Fail(platform::OsError("close", file->path(), err));
  }
  return file;
}

Error RunError(std::string_view message, const Error& run_error) {
  return Error::New(std::string(message) + ": " + run_error.Text());
}

}  // namespace orvane::engine::opensslutil
