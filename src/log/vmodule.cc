// SPDX-License-Identifier: Apache-2.0
// Verbosity per source file (-vmodule) and the stack-trace location
// (-log_backtrace_at).

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "log/internal.h"
#include "log/log.h"

namespace orvane::log {
namespace internal {
namespace {

// Reads one character of a class at pos (a backslash quotes the next one); a
// bare "-" or "]" there is malformed.
bool scanClassChar(std::string_view p, size_t& pos, char& out) {
  if (pos >= p.size() || p[pos] == '-' || p[pos] == ']') {
    return false;
  }
  // The quoted character is taken as it stands, so "[\]]" is a class that holds "]". A backslash
  // that ends the pattern quotes nothing and is malformed.
  if (p[pos] == '\\') {
    ++pos;
    if (pos >= p.size()) {
      return false;
    }
  }
  out = p[pos++];
  return true;
}

// Scans the class whose "[" precedes pos; leaves pos after its "]". Returns
// false when the class is malformed; otherwise sets `matched` for c.
bool scanClass(std::string_view p, size_t& pos, char c, bool& matched) {
  bool negate = false;
  if (pos < p.size() && p[pos] == '^') {
    negate = true;
    ++pos;
  }
  bool in = false;
  int items = 0;
  for (;;) {
    if (pos >= p.size()) {
      return false;
    }
    // A "]" closes the class only after at least one item; in "[]" or "[^]" it reaches
    // scanClassChar instead, which rejects it.
    if (p[pos] == ']' && items > 0) {
      ++pos;
      break;
    }
    char lo = 0;
    if (!scanClassChar(p, pos, lo)) {
      return false;
    }
    char hi = lo;
    if (pos < p.size() && p[pos] == '-') {
      ++pos;
      if (!scanClassChar(p, pos, hi)) {
        return false;
      }
    }
    // Compared as unsigned, so bytes above 0x7F sort after ASCII whether or not char is signed. A
    // reversed range such as "z-a" is accepted but holds nothing.
    auto uc = static_cast<unsigned char>(c);
    if (static_cast<unsigned char>(lo) <= uc && uc <= static_cast<unsigned char>(hi)) {
      in = true;
    }
    ++items;
  }
  matched = in != negate;
  return true;
}

// Checks the whole pattern before any matching, because matchFrom may stop at a mismatch ahead of
// a malformed part, and it relies on this check when it ignores scanClass's result and steps past
// a backslash. The 'a' is a dummy; only the syntax result counts.
bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) {
        return false;
      }
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      bool unused = false;
      if (!scanClass(p, i, 'a', unused)) {
        return false;
      }
    } else {
      ++i;
    }
  }
  return true;
}

// Matches a well-formed pattern from pi against the name from si.
bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') {
        ++pi;
      }
      // Tries each length for the star, from zero up to the next "/" or the end of the name. For
      // "a*c" against "abc", the rest "c" fails at k = 1 and matches at k = 2.
      for (size_t k = si;; ++k) {
        if (matchFrom(p, pi, s, k)) {
          return true;
        }
        if (k >= s.size() || s[k] == '/') {
          return false;
        }
      }
    }
    if (si >= s.size()) {
      return false;
    }
    if (pc == '?') {
      if (s[si] == '/') {
        return false;
      }
    } else if (pc == '[') {
      size_t pos = pi + 1;
      bool matched = false;
      scanClass(p, pos, s[si], matched);
      if (!matched) {
        return false;
      }
      pi = pos;
      ++si;
      continue;
    } else {
      if (pc == '\\') {
        pc = p[++pi];
      }
      if (pc != s[si]) {
        return false;
      }
    }
    ++pi;
    ++si;
  }
  // The name must be used up too: "log" does not match "logger".
  return si == s.size();
}

}  // namespace

// Accepts an optional sign and at least one digit, nothing else. `*out` is written only on
// success.
bool ParseDecimal32(std::string_view text, int32_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) {
    return false;
  }
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    v = v * 10 + (text[i] - '0');
    // Stopping just past 2147483648 keeps the 64-bit sum from overflowing however long the text
    // is. That value itself passes here because "-2147483648" is valid; the check after the sign
    // is applied rejects it when positive.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) {
      return false;
    }
  }
  if (negative) {
    v = -v;
  }
  if (v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool isLiteral(std::string_view pattern) {
  return pattern.find_first_of("\\*?[]") == std::string_view::npos;
}

bool Match(std::string_view pattern, std::string_view name) {
  return wellFormed(pattern) && matchFrom(pattern, 0, name, 0);
}

// Keeps the items in their written order, which LevelForPath depends on. Glob syntax is not
// checked here: a malformed pattern is stored and then matches no file.
platform::Result<ModuleTable> ParseVModule(std::string_view setting) {
  ModuleTable result;
  while (!setting.empty()) {
    size_t comma = setting.find(',');
    std::string_view item = setting.substr(0, comma);
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
    if (item.empty()) {
      continue;
    }
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos ||
        eq == 0 || eq + 1 == item.size()) {
      return platform::Fail(ErrVModuleSyntax);
    }
    std::string_view pattern = item.substr(0, eq);
    int32_t level = 0;
    if (!ParseDecimal32(item.substr(eq + 1), &level)) {
      return platform::Fail(ErrVModuleSyntax);
    }
    if (level < 0) {
      return platform::Fail(ErrVModuleNegative);
    }
    // Level 0 is stored as -1 because LevelForPath returns 0 for "no pattern matched". With "a=0",
    // file a gets -1, which is below V(0) and does not fall back to the global verbosity.
    result.push_back(
        ModulePattern{std::string(pattern), isLiteral(pattern), level == 0 ? -1 : level});
  }
  return result;
}

// Turns the stored -1 back into 0, so the text can be given to ParseVModule again. For the live
// table, callers hold mu.
std::string ModuleTableString(const ModuleTable& setting) {
  std::string out;
  for (const ModulePattern& p : setting) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out += p.pattern + "=" + std::to_string(p.level == -1 ? 0 : p.level);
  }
  return out;
}

Level LevelForPath(const ModuleTable& setting, std::string_view file) {
  // The path as the compiler recorded it, without the file's extension.
  size_t slash = file.rfind('/');
  size_t dot = file.rfind('.');
  // Only a dot after the last "/" starts an extension, so "a.b/c" stays whole.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    file = file.substr(0, dot);
  }
  auto slashes = std::count(file.begin(), file.end(), '/');
  for (const ModulePattern& p : setting) {
    auto pattern_slashes = std::count(p.pattern.begin(), p.pattern.end(), '/');
    std::string_view subject = file;
    if (pattern_slashes < slashes) {
      // The tail of the path with as many "/" as the pattern.
      size_t pos = file.size();
      // Steps back one "/" more than the pattern has. For "src/log/log" and "log/l*", it finds the
      // slash at 7, then the one at 3, leaving "log/log". The file has more slashes than the
      // pattern, so each search succeeds.
      for (decltype(pattern_slashes) k = 0; k <= pattern_slashes; ++k) {
        pos = file.rfind('/', pos - 1);
      }
      subject = file.substr(pos + 1);
    }
    if (p.literal ? subject == p.pattern : Match(p.pattern, subject)) {
      return p.level;
    }
  }
  return 0;
}

// Decides as VSlow does, but for a path given as text and without storing the result in vmap.
bool VForPath(Level level, std::string_view file) {
  Level v = 0;
  if (filterLength.load() > 0) {
    LoggerState& l = Logging();
    std::lock_guard<std::mutex> lk(l.mu);
    v = LevelForPath(l.vmodule, file);
  }
  if (v != 0) {
    return v >= level;
  }
  return verbosity.load() >= level;
}

// The value is checked in full before mu is taken, so an error leaves the previous location in
// force. output compares against the file's base name, so the form that takes effect is
// "log.cc:12", without directories.
platform::Result<void> SetTraceLocation(std::string_view value) {
  LoggerState& l = Logging();
  if (value.empty()) {
    std::lock_guard<std::mutex> lk(l.mu);
    l.trace = TraceLocation{};
    return {};
  }
  size_t colon = value.find(':');
  if (colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos) {
    return platform::Fail(ErrTraceSyntax);
  }
  std::string_view file = value.substr(0, colon);
  int32_t line = 0;
  if (file.find('.') == std::string_view::npos || !ParseDecimal32(value.substr(colon + 1), &line)) {
    return platform::Fail(ErrTraceSyntax);
  }
  if (line <= 0) {
    return platform::Fail(ErrTraceLevel);
  }
  std::lock_guard<std::mutex> lk(l.mu);
  l.trace = TraceLocation{std::string(file), line};
  return {};
}

std::string TraceLocationString() {
  LoggerState& l = Logging();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.trace.line == 0) {
    return "";
  }
  return l.trace.file + ":" + std::to_string(l.trace.line);
}

}  // namespace internal

platform::Result<std::string> SetVModule(std::string_view setting) {
  platform::Result<internal::ModuleTable> parsed = internal::ParseVModule(setting);
  if (!parsed) {
    return platform::Fail(parsed.error());
  }
  internal::LoggerState& l = internal::Logging();
  std::lock_guard<std::mutex> lk(l.mu);
  // Taken before the table is replaced, under the same lock, so it is exactly the list this call
  // displaces.
  std::string previous = internal::ModuleTableString(l.vmodule);
  // While the list and the cache change, V answers as with verbosity 0 and no
  // entries; the final values are stored last.
  Level v = internal::verbosity.load();
  internal::verbosity.store(0);
  internal::filterLength.store(0);
  l.vmodule = std::move(*parsed);
  // The cached levels were worked out from the old list; if they were kept, VSlow would go on
  // answering from it for files already seen.
  l.vmap.clear();
  internal::filterLength.store(static_cast<int32_t>(l.vmodule.size()));
  internal::verbosity.store(v);
  return previous;
}

}  // namespace orvane::log
