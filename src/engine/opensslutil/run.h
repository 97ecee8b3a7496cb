// SPDX-License-Identifier: Apache-2.0
#pragma once

// How the engine runs the openssl program, and the texts of its failures.

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace orvane::engine::opensslutil {

using platform::Error;
using platform::Result;
using platform::Secret;

// The program every run starts, looked up in $PATH.
inline constexpr std::string_view kProgram = "openssl";

// Largest file handed to the program by name (keys and certificates are a
// few KiB); the same limit as every PEM file the tool reads itself.
inline constexpr size_t kMaxInputFileBytes = size_t{64} << 20;

// The messages that name the step whose run failed.
inline constexpr std::string_view kMsgGenerateKey = "failed to generate key";
inline constexpr std::string_view kMsgEncryptKey = "failed to encrypt private key";
inline constexpr std::string_view kMsgDecryptKey = "failed to decrypt private key";
inline constexpr std::string_view kMsgSelfSigned = "failed to create self-signed certificate";
inline constexpr std::string_view kMsgRequest = "failed to create certificate request";
inline constexpr std::string_view kMsgSigned = "failed to create signed certificate";

// How a run is carried out: platform::Run in production; tests pass a
// recorder that keeps each argument vector and answers in process.
using Runner = std::function<Result<Secret>(const platform::RunRequest&)>;

// platform::Run as a Runner, for the engine that runs the real program.
const Runner& DefaultRunner();

// The answer of a run started by StartRun.
using PendingRun = std::function<Result<Secret>()>;

// Starts `request` through `run` and returns its answer for later: when `run`
// is platform::Run the child starts now and runs meanwhile (platform::Start),
// its feeds written at the call; any other runner (a test's recorder) is
// asked at the call. The bytes the feeds borrow must be final by then.
PendingRun StartRun(const platform::RunRequest& request, const Runner& run);

// A private file for the program to read by name: "<TMPDIR>/<prefix><random>",
// mode 0600, holding `bytes`, closed. It is removed when the owner goes away
// (on every path, a termination signal included). Errors: CreateTemp's, the
// write's and the close's, naming the temporary file.
[[nodiscard]] Result<platform::TempFile> PrivateTempFile(std::string_view prefix,
                                                         std::span<const uint8_t> bytes);

// A run of the program with `args` after its name: standard input and output
// on the null device, standard error ours, until the caller says otherwise.
platform::RunRequest OpensslRun(std::initializer_list<std::string_view> args);

// "MESSAGE: <run error text>": a new error that carries the run error's text
// only, not the run error itself.
Error RunError(std::string_view message, const Error& run_error);

}  // namespace orvane::engine::opensslutil
