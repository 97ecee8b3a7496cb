// SPDX-License-Identifier: Apache-2.0
#include "log/format.h"

#include <charconv>
#include <cstdio>

namespace orvane::log::internal {

void Arg::AppendTo(std::string& out) const {
  // Large enough for what is written here: a 64-bit integer takes at most 20 characters with its
  // sign, and %g about 13, as in "-1.79769e+308".
  char digits[32];
  switch (kind_) {
    case Kind::kText:
    case Kind::kError:
      out.append(text_);
      return;
    case Kind::kChar:
      out.push_back(c_);
      return;
    case Kind::kBool:
      out.append(b_ ? "true" : "false");
      return;
    case Kind::kSigned: {
      auto r = std::to_chars(digits, digits + sizeof digits, i_);
      // to_chars writes no terminator; r.ptr marks the end of the digits.
      out.append(digits, r.ptr);
      return;
    }
    case Kind::kUnsigned: {
      auto r = std::to_chars(digits, digits + sizeof digits, u_);
      out.append(digits, r.ptr);
      return;
    }
    case Kind::kFloat: {
      int n = std::snprintf(digits, sizeof digits, "%g", d_);
      // A negative count from snprintf must not reach the cast, where it would become a huge
      // length.
      out.append(digits, static_cast<size_t>(n > 0 ? n : 0));
      return;
    }
  }
}

void AppendPrint(std::string& out, std::span<const Arg> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // The operands 1, 2, "a", 3 print as "1 2a3".
    if (i > 0 && !args[i - 1].IsText() && !args[i].IsText()) {
      out.push_back(' ');
    }
    args[i].AppendTo(out);
  }
}

void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    // A "%" at the very end has no verb and is copied as it is; this also guarantees that
    // format[pct + 1] exists below.
    if (pct == std::string_view::npos || pct + 1 == format.size()) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    char verb = format[pct + 1];
    // Steps over both characters, so the second "%" of "%%" does not start a new verb.
    i = pct + 2;
    switch (verb) {
      case '%':
        out.push_back('%');
        break;
      case 'v':
      case 's':
      case 'd':
        if (next < args.size()) {
          args[next++].AppendTo(out);
        } else {
          out.append("[missing %");
          out.push_back(verb);
          out.push_back(']');
        }
        break;
      default:
        out.append(format.substr(pct, 2));
        break;
    }
  }
  // "a %d" with 1, 2, 3 gives "a 1 [extra: 2, 3]".
  if (next < args.size()) {
    out.append(" [extra: ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) {
        out.append(", ");
      }
      args[k].AppendTo(out);
    }
    out.push_back(']');
  }
}

}  // namespace orvane::log::internal
