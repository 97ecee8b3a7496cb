// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// A named error value. Its address is its identity: `Is(err, ErrX)` compares
// sentinels by address, never by text.
struct Sentinel {
  const char* text;
};

// An immutable, cheaply copied error with a text and the errors it was made
// from. The default-constructed value is an error with an empty text; success
// is expressed by Result<T>, never by an Error.
class Error {
 public:
  Error();
  // An error that is the sentinel itself.
  Error(const Sentinel& sentinel);  // NOLINT: implicit on purpose
  // A fresh error with the given text and no identity.
  static Error New(std::string text);

  const std::string& Text() const;

  // The sentinel this error is, or null.
  const Sentinel* Identity() const;
  // The errors this one was made from (the outer and inner of a Wrap).
  const std::vector<Error>& Causes() const;
  // The lines this error carries for the program's entry to print at error
  // severity before the line that ends the run, in the order they were added
  // (WithErrorLine). Empty for most errors.
  const std::vector<std::string>& Lines() const;

  struct Node;  // opaque

 private:
  explicit Error(std::shared_ptr<const Node> node);
  friend Error Wrap(const Error& outer, const Error& inner);
  friend Error WithErrorLine(const Error& err, std::string line);
  std::shared_ptr<const Node> node_;
};

// An error whose text is "outer: inner" and whose causes are both.
Error Wrap(const Error& outer, const Error& inner);

// `err` unchanged (text, identity, causes) carrying one more line for the
// entry to print (Lines). The library reports a failure this way rather than
// logging it, so a caller decides whether and how the lines are shown.
Error WithErrorLine(const Error& err, std::string line);

// Whether `err` is `target` or has it among its causes at any depth.
bool Is(const Error& err, const Sentinel& target);

// An operating-system error: "op path: reason", e.g.
// "open /etc/x.yaml: No such file or directory".
Error OsError(std::string_view op, std::string_view path, int errnum);

// How error and log texts show a limit: a duration as "120s" when it is whole
// seconds, else "300ms"; a size as "64 MiB" when it is whole mebibytes, else
// "4 bytes".
std::string DurationText(std::chrono::milliseconds d);
std::string SizeText(size_t bytes);

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a Result-returning function.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }

// Passes the failure of `failed` on unchanged: `if (!key) return Pass(key);`.
template <typename T>
std::unexpected<Error> Pass(const Result<T>& failed) {
  return std::unexpected<Error>(failed.error());
}

}  // namespace orvane::platform
