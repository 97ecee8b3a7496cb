// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace orvane::log::internal {

// One operand of a logging call, type-erased without copying: texts and errors
// are viewed, numbers held by value. Only these kinds can be logged; anything
// else (a Secret, for instance) does not compile.
class Arg {
 public:
  enum class Kind : uint8_t { kText, kChar, kSigned, kUnsigned, kFloat, kBool, kError };

  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}  // NOLINT: implicit on purpose
  Arg(const char* s) : kind_(Kind::kText), text_(s ? s : "(null)") {}  // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}          // NOLINT
  Arg(char c) : kind_(Kind::kChar), c_(c) {}                           // NOLINT
  Arg(bool b) : kind_(Kind::kBool), b_(b) {}                           // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::kSigned), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::kUnsigned), u_(v) {}  // NOLINT
  template <std::floating_point T>
  Arg(T v) : kind_(Kind::kFloat), d_(static_cast<double>(v)) {}             // NOLINT
  Arg(const platform::Error& e) : kind_(Kind::kError), text_(e.Text()) {}   // NOLINT
  Arg(const platform::Sentinel& s) : kind_(Kind::kError), text_(s.text) {}  // NOLINT

  Kind kind() const { return kind_; }
  // Whether the operand is text (a string or a character); errors are not.
  bool IsText() const { return kind_ == Kind::kText || kind_ == Kind::kChar; }
  // Appends the operand's default form: text unchanged, an error as its text,
  // integers in decimal, floating point as %g, booleans as true/false.
  void AppendTo(std::string& out) const;

 private:
  Kind kind_;
  union {
    std::string_view text_;
    char c_;
    bool b_;
    long long i_;
    unsigned long long u_;
    double d_;
  };
};

// Appends the operands in their default forms, with one space between two
// adjacent operands when neither is text.
void AppendPrint(std::string& out, std::span<const Arg> args);

// Appends `format` with each verb replaced by the next operand's default form.
// Verbs: %v, %s and %d (all three print the default form); "%%" is a percent
// sign. A verb without an operand is written as "[missing %v]" (with its own
// letter); operands left over are appended as " [extra: a, b]". Any other "%"
// sequence is copied unchanged.
void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args);

}  // namespace orvane::log::internal
