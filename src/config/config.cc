// SPDX-License-Identifier: Apache-2.0
#include "config/config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "log/log.h"
#include "platform/yaml.h"

namespace orvane::config {
namespace {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::YamlDocument;
using platform::YamlId;
using platform::YamlKind;
using platform::YamlProblem;
using platform::YamlScalar;
using platform::YamlType;

// Longest piece of an offending value quoted in an error.
constexpr size_t kMaxShownValue = 64;

// A value as it appears in an error line: control characters escaped, long
// values cut short on a character boundary.
std::string showValue(std::string_view v) {
  std::string out;
  size_t taken = 0;
  for (; taken < v.size() && out.size() < kMaxShownValue; ++taken) {
    const unsigned char c = static_cast<unsigned char>(v[taken]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (taken < v.size()) {
    // Do not end inside a multi-byte UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) {
      out.pop_back();
    }
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) {
      out.pop_back();
    }
    out += "...";
  }
  return out;
}

// Largest RSA key that is generated; far larger ones run for minutes.
constexpr int64_t kMaxKeySizeBits = 16384;

// Characters of a UTF-8 text: every byte but continuation bytes.
size_t utf8Chars(std::string_view v) {
  return static_cast<size_t>(std::ranges::count_if(
      v, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The first control character (C0 or DEL) of `v`, or npos. A certificate
// name cannot carry one faithfully, and the openssl configuration text would
// cut its line at a NUL.
size_t firstControl(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) {
      return i;
    }
  }
  return std::string_view::npos;
}

constexpr __int128 kNanosPerHour = static_cast<__int128>(3600) * 1000 * 1000 * 1000;
// Largest duration whose hours still fit int64.
// A renewal window longer than any certificate we can issue means nothing;
// bounding it keeps every time sum in range.
constexpr int64_t kMaxRenewHours = 2562047;
constexpr __int128 kMaxDurationNanos = static_cast<__int128>(INT64_MAX) * kNanosPerHour;

// One number of a duration text: its whole part (capped just past the
// largest duration, with `overflow` set) and its fraction as frac/frac_scale.
struct DurationNumber {
  __int128 whole = 0;
  bool overflow = false;
  __int128 frac = 0;
  __int128 frac_scale = 1;
};

// Takes the number at the start of `s`; false when there are no digits.
bool takeDurationNumber(std::string_view& s, DurationNumber& n) {
  bool whole_digits = false;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    n.whole = n.whole * 10 + (s[0] - '0');
    whole_digits = true;
    if (n.whole > kMaxDurationNanos) {
      n.overflow = true;
      n.whole = kMaxDurationNanos + 1;
    }
    s.remove_prefix(1);
  }
  bool frac_digits = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Digits beyond nanosecond-of-hour precision cannot change the hours.
      if (n.frac_scale < static_cast<__int128>(1000000000000000000)) {
        n.frac = n.frac * 10 + (s[0] - '0');
        n.frac_scale *= 10;
      }
      frac_digits = true;
      s.remove_prefix(1);
    }
  }
  return whole_digits || frac_digits;
}

// Takes the unit at the start of `s` and returns its length in nanoseconds;
// 0 when there is none.
int64_t takeDurationUnit(std::string_view& s) {
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // micro sign
      {"\xce\xbcs", 1000},  // Greek mu
      {"ms", 1000 * 1000},
      {"s", int64_t{1000} * 1000 * 1000},
      {"m", int64_t{60} * 1000 * 1000 * 1000},
      {"h", int64_t{3600} * 1000 * 1000 * 1000},
  };
  for (const auto& [name, nanos] : kUnits) {
    // "ms" must win over "m"; the table lists it first.
    if (s.starts_with(name)) {
      s.remove_prefix(name.size());
      return nanos;
    }
  }
  return 0;
}

// A duration text ("90m", "36h", "1h30m", "1.5h", "-2h", units ns us µs ms s
// m h) in nanoseconds. Fails on anything else and on durations whose hours do
// not fit int64.
bool parseDurationNanos(std::string_view s, __int128& nanos) {
  const bool negative = platform::TakeSign(s);
  if (s.empty()) {
    return false;
  }
  __int128 total = 0;
  while (!s.empty()) {
    DurationNumber n;
    if (!takeDurationNumber(s, n)) {
      return false;
    }
    const int64_t unit = takeDurationUnit(s);
    // whole * unit must stay within range: it may not overflow even __int128.
    if (unit == 0 || n.overflow || n.whole > kMaxDurationNanos / unit) {
      return false;
    }
    total += n.whole * unit + n.frac * unit / n.frac_scale;
    if (total > kMaxDurationNanos) {
      return false;
    }
  }
  nanos = negative ? -total : total;
  return true;
}

// A duration text as whole hours, truncated toward zero.
bool parseDurationHours(std::string_view s, int64_t& hours) {
  __int128 nanos = 0;
  if (!parseDurationNanos(s, nanos)) {
    return false;
  }
  hours = static_cast<int64_t>(nanos / kNanosPerHour);
  return true;
}

// "33%" or "12.5%": a share above 0 and below 100.
bool parsePercent(std::string_view s, double& percent) {
  if (s.size() < 2 || s.back() != '%') {
    return false;
  }
  s.remove_suffix(1);
  bool digits = false;
  bool point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) {
    return false;
  }
  percent = std::strtod(std::string(s).c_str(), nullptr);
  return percent > 0 && percent < 100;
}

class ConfigDecoder;

// One key of a mapping decoded into the record R: its name and the operation
// that stores its value in R (see into<> for the usual member-and-decoder pair).
template <typename R>
struct Key {
  std::string_view name;
  Result<void> (*decode)(ConfigDecoder& d, YamlId value, std::string_view key, R& record);
};

// Decodes one document into a Config, collecting every type error. The
// primitive decoders are public for the key tables below; the class itself is
// private to this file.
class ConfigDecoder {
 public:
  ConfigDecoder(const YamlDocument& doc, DecodeNotes* notes)
      : doc_(doc), walker_(doc), notes_(notes) {}

  Result<void> Decode(Config& config);

  void text(YamlId v, std::string_view key, std::string& out) {
    if (doc_.Kind(v) != YamlKind::kScalar) {
      typeError(v, key, "string");
      return;
    }
    if (isNull(v)) {
      out.clear();
      return;
    }
    out.assign(doc_.Text(v));
  }

  void flag(YamlId v, std::string_view key, bool& out) {
    if (doc_.Kind(v) == YamlKind::kScalar) {
      const YamlScalar s = platform::ResolveYamlScalar(doc_, v);
      if (s.type == YamlType::kNull) {
        out = false;
        return;
      }
      if (s.type == YamlType::kBool) {
        out = s.boolean;
        return;
      }
    }
    typeError(v, key, "bool");
  }

  // False, with the type error recorded, when `v` is no integer.
  bool integer(YamlId v, std::string_view key, int64_t& out) {
    if (doc_.Kind(v) == YamlKind::kScalar && toInt64(platform::ResolveYamlScalar(doc_, v), out)) {
      return true;
    }
    typeError(v, key, "int64");
    return false;
  }

  // A text that ends up in a certificate name: no control characters, and
  // at most `kMax` characters.
  template <size_t kMax>
  void boundedName(YamlId v, std::string_view key, std::string& out) {
    text(v, key, out);
    if (doc_.Kind(v) != YamlKind::kScalar) {
      return;
    }
    refuseControl(v, key, doc_.Text(v));
    if (const size_t chars = utf8Chars(out); chars > kMax) {
      errors_.push_back({doc_.Line(v), std::string(key) + ": " + std::to_string(chars) +
                                           " characters in `" + showValue(out) + "`, at most " +
                                           std::to_string(kMax)});
    }
  }
  void nameText(YamlId v, std::string_view key, std::string& out) {
    boundedName<kMaxNameChars>(v, key, out);
  }
  void placeText(YamlId v, std::string_view key, std::string& out) {
    boundedName<kMaxPlaceNameChars>(v, key, out);
  }

  // Bits of a new RSA key: an integer of at most kMaxKeySizeBits.
  void keySize(YamlId v, std::string_view key, int64_t& out) {
    keysize_line_ = doc_.Line(v);
    if (integer(v, key, out) && out > kMaxKeySizeBits) {
      errors_.push_back({doc_.Line(v), std::string(key) + ": " + std::to_string(out) +
                                           " bits is more than the largest key size, " +
                                           std::to_string(kMaxKeySizeBits) + " bits"});
    }
  }

  // One of the key type names, exactly as spelled; null is the default, rsa.
  void keyType(YamlId v, std::string_view key, KeyType& out) {
    keytype_line_ = doc_.Line(v);
    if (doc_.Kind(v) == YamlKind::kScalar) {
      if (isNull(v)) {
        out = KeyType::kRSA;
        return;
      }
      if (auto type = ParseKeyType(doc_.Text(v))) {
        out = *type;
        return;
      }
    }
    typeError(v, key, "keytype (rsa, ecdsa-p256, ecdsa-p384 or ed25519)");
  }

  // Hours: a number as for integers, or a duration text such as 36h or 90m.
  void expiry(YamlId v, std::string_view key, int64_t& out) {
    if (doc_.Kind(v) == YamlKind::kScalar) {
      const YamlScalar s = platform::ResolveYamlScalar(doc_, v);
      if (toInt64(s, out)) {
        return;
      }
      if (s.type == YamlType::kStr && parseDurationHours(doc_.Text(v), out)) {
        return;
      }
    }
    typeError(v, key, "hours (an integer or a duration such as 36h)");
  }

  // How far notBefore lies before the run: a duration with its unit in whole
  // seconds, 0 to 24h. A bare number is refused, since expiry reads one as hours.
  void backdate(YamlId v, std::string_view key, int64_t& out) {
    if (doc_.Kind(v) == YamlKind::kScalar) {
      if (isNull(v)) {
        out = 0;
        return;
      }
      const YamlScalar s = platform::ResolveYamlScalar(doc_, v);
      __int128 nanos = 0;
      constexpr __int128 kNanosPerSecond = 1000 * 1000 * 1000;
      if (s.type == YamlType::kStr && parseDurationNanos(doc_.Text(v), nanos) && nanos >= 0 &&
          nanos <= 24 * kNanosPerHour && nanos % kNanosPerSecond == 0) {
        out = static_cast<int64_t>(nanos / kNanosPerSecond);
        backdate_line_ = doc_.Line(v);
        return;
      }
    }
    typeError(
        v, key,
        "backdate (a duration of whole seconds up to 24h with its unit, such as 90s, 5m or 1h)");
  }

  // The renewal window: hours or a duration as for expiry (never negative),
  // or a share of the certificate's lifetime such as "33%". Null leaves it unset.
  void renewBefore(YamlId v, std::string_view key, RenewalWindow& out) {
    if (doc_.Kind(v) == YamlKind::kScalar) {
      if (isNull(v)) {
        out = RenewalWindow();
        return;
      }
      const YamlScalar s = platform::ResolveYamlScalar(doc_, v);
      const std::string_view text = doc_.Text(v);
      int64_t hours = 0;
      __int128 nanos = 0;
      double percent = 0;
      if (toInt64(s, hours) && hours >= 0 && hours <= kMaxRenewHours) {
        out = RenewalWindow{
            .set = true, .seconds = hours * 3600, .text = std::to_string(hours) + "h"};
        return;
      }
      if (s.type == YamlType::kStr && parseDurationNanos(text, nanos) && nanos >= 0 &&
          nanos / kNanosPerHour <= kMaxRenewHours) {
        out = RenewalWindow{.set = true,
                            .seconds = static_cast<int64_t>(nanos / 1000000000),
                            .text = std::string(text)};
        return;
      }
      if (s.type == YamlType::kStr && parsePercent(text, percent)) {
        out = RenewalWindow{
            .set = true, .is_percent = true, .percent = percent, .text = std::string(text)};
        return;
      }
    }
    typeError(v, key, "renewal window (hours, a duration such as 720h, or a share such as 33%)");
  }

  // A nested mapping decoded through its own key table; members of `out` not
  // named keep their values. Errors name the key as "<key>.<member key>".
  template <typename R>
  Result<void> record(YamlId v, std::string_view key, std::string_view type,
                      std::span<const Key<R>> keys, R& out) {
    if (doc_.Kind(v) != YamlKind::kMapping) {
      if (!isNull(v)) {
        typeError(v, key, type);
      }
      return {};
    }
    return members(v, keys, out, std::string(key) + ".");
  }

  // A sequence of texts (an argument vector); null clears it.
  void textList(YamlId v, std::string_view key, std::vector<std::string>& out) {
    if (isNull(v)) {
      out.clear();
      return;
    }
    if (doc_.Kind(v) != YamlKind::kSequence) {
      typeError(v, key, "[]string");
      return;
    }
    out.clear();
    for (YamlId item : doc_.Items(v)) {
      if (doc_.Kind(item) != YamlKind::kScalar || isNull(item)) {
        typeError(item, key, "string");
        continue;
      }
      out.emplace_back(doc_.Text(item));
    }
  }

  // Every value is kept and checked in finishSan, once all keys are seen.
  void san(YamlId v) { san_values_.push_back(v); }

  // A program and its arguments, run without a shell: a sequence of
  // scalars whose first is not empty. Null leaves it unset.
  void argvList(YamlId v, std::string_view key, std::vector<std::string>& out) {
    if (isNull(v)) {
      out.clear();
      return;
    }
    const bool sequence = doc_.Kind(v) == YamlKind::kSequence;
    std::vector<std::string> argv;
    for (YamlId item : sequence ? doc_.Items(v) : std::span<const YamlId>()) {
      if (doc_.Kind(item) != YamlKind::kScalar) {
        typeError(item, key, "string");
        return;
      }
      argv.emplace_back(isNull(item) ? "" : doc_.Text(item));
    }
    if (!sequence || argv.empty() || argv[0].empty()) {
      typeError(
          v, key,
          "a list of a program and its arguments (no shell), such as [systemctl, reload, nginx]");
      return;
    }
    out = std::move(argv);
  }

  // Seconds: an integer, or a duration of whole seconds such as 90s or 2m;
  // more than 0 and at most a day.
  void seconds(YamlId v, std::string_view key, int64_t& out) {
    if (doc_.Kind(v) == YamlKind::kScalar) {
      const YamlScalar s = platform::ResolveYamlScalar(doc_, v);
      int64_t n = 0;
      __int128 nanos = 0;
      constexpr __int128 kNanosPerSecond = 1000 * 1000 * 1000;
      if (s.type == YamlType::kInt && s.int_in_range) {
        n = s.integer;
      } else if (s.type == YamlType::kStr && parseDurationNanos(doc_.Text(v), nanos) &&
                 nanos % kNanosPerSecond == 0 && nanos <= 86400 * kNanosPerSecond) {
        n = static_cast<int64_t>(nanos / kNanosPerSecond);
      }
      if (n > 0 && n <= 86400) {
        out = n;
        return;
      }
    }
    typeError(v, key, "seconds (more than 0, at most 24h, such as 120 or 2m)");
  }

  // A file mode in octal as chmod takes it (0440, 440 or 0o440), at most
  // 0777, giving others nothing: the key is among the files it applies to.
  void fileMode(YamlId v, std::string_view key, std::optional<uint32_t>& out) {
    if (isNull(v)) {
      out.reset();
      return;
    }
    std::string_view text = doc_.Kind(v) == YamlKind::kScalar ? doc_.Text(v) : "";
    if (text.starts_with("0o")) {
      text.remove_prefix(2);
    }
    uint32_t mode = 0;
    bool octal = !text.empty() && text.size() <= 4;
    for (char c : text) {
      octal = octal && c >= '0' && c <= '7';
      mode = mode * 8 + static_cast<uint32_t>(c - '0');
    }
    if (!octal || mode > 0777) {
      typeError(v, key, "mode (octal, such as 0440)");
      return;
    }
    if ((mode & 07) != 0) {
      errors_.push_back({doc_.Line(v), std::string(key) + ": " + showValue(doc_.Text(v)) +
                                           " gives others access, and the key is among the "
                                           "files it applies to; use a mode such as 0440"});
      return;
    }
    out = mode;
  }

  // Accepted only as a sequence of integers 0..255 and then dropped. The
  // values are never echoed: someone may have put a real passphrase there.
  void passphrase(YamlId v) {
    if (doc_.Kind(v) != YamlKind::kSequence) {
      typeError(v, "passphrase", "[]uint8", /*show_value=*/false);
      return;
    }
    for (YamlId item : doc_.Items(v)) {
      if (doc_.Kind(item) == YamlKind::kScalar) {
        const YamlScalar s = platform::ResolveYamlScalar(doc_, item);
        if (s.type == YamlType::kInt && s.int_in_range && s.integer >= 0 && s.integer <= 255) {
          continue;
        }
      }
      typeError(item, "passphrase", "uint8", /*show_value=*/false);
    }
  }

 private:
  bool isNull(YamlId v) const {
    return doc_.Kind(v) == YamlKind::kScalar &&
           platform::ResolveYamlScalar(doc_, v).type == YamlType::kNull;
  }

  void refuseControl(YamlId v, std::string_view key, std::string_view value) {
    const size_t at = firstControl(value);
    if (at == std::string_view::npos) {
      return;
    }
    errors_.push_back({doc_.Line(v), std::string(key) + ": control character " +
                                         showValue(value.substr(at, 1)) + " in `" +
                                         showValue(value) + "`: a certificate cannot carry it"});
  }

  // "keysize: cannot unmarshal !!str `big` into int64"
  void typeError(YamlId v, std::string_view key, std::string_view into, bool show_value = true) {
    std::string text;
    if (!key.empty()) {
      text = std::string(key) + ": ";
    }
    text += "cannot unmarshal ";
    text += platform::YamlShortTag(doc_, v);
    if (doc_.Kind(v) == YamlKind::kScalar) {
      text += show_value ? " `" + showValue(doc_.Text(v)) + "`" : " (value withheld)";
    }
    text += " into ";
    text += into;
    errors_.push_back({doc_.Line(v), std::move(text)});
  }

  // The pairs of a mapping with merges applied; merge problems join the errors.
  Result<std::vector<platform::YamlMappingWalker::Pair>> pairs(YamlId mapping) {
    std::vector<YamlProblem> problems;
    auto p = walker_.Pairs(mapping, problems);
    for (YamlProblem& pr : problems) {
      errors_.push_back(std::move(pr));
    }
    return p;
  }

  // Decodes each pair of `mapping` whose key is in `keys`, in document order
  // (a repeated key: the later value wins); other keys are ignored. Errors
  // name the key with `prefix` in front.
  template <typename R>
  Result<void> members(YamlId mapping, std::span<const Key<R>> keys, R& out,
                       std::string_view prefix) {
    auto ps = pairs(mapping);
    if (!ps) {
      return Fail(ps.error());
    }
    noteDuplicates(mapping, prefix);
    for (const auto& [k, v] : *ps) {
      if (doc_.Kind(k) != YamlKind::kScalar) {
        continue;
      }
      const std::string_view name = doc_.Text(k);
      const auto known = std::find_if(keys.begin(), keys.end(),
                                      [&](const Key<R>& key) { return key.name == name; });
      if (known == keys.end()) {
        noteUnknown(k, keys, prefix);
        continue;
      }
      lines_[std::string(prefix) + std::string(name)] = static_cast<int>(doc_.Line(k));
      if (auto r = known->decode(*this, v, std::string(prefix) + std::string(name), out); !r) {
        return r;
      }
    }
    return {};
  }

  // The mappings the merge keys of `mapping` name, alone or in a sequence.
  std::vector<YamlId> mergedMappings(YamlId mapping) const {
    std::vector<YamlId> out;
    const std::span<const YamlId> items = doc_.Items(mapping);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      if (!platform::IsYamlMergeKey(doc_, items[i])) {
        continue;
      }
      const YamlId v = items[i + 1];
      const bool one = doc_.Kind(v) == YamlKind::kMapping;
      for (YamlId source : one ? std::span<const YamlId>(&v, 1) : doc_.Items(v)) {
        if (doc_.Kind(source) == YamlKind::kMapping) {
          out.push_back(source);
        }
      }
    }
    return out;
  }

  // Warns of each key `mapping` repeats: the later value is the one decoded.
  // A mapping reached again through an alias is looked at once.
  void noteDuplicates(YamlId mapping, std::string_view prefix) {
    if (notes_ == nullptr || !mappings_seen_.insert(mapping).second) {
      return;
    }
    std::string_view section = prefix;
    if (section.ends_with('.')) {
      section.remove_suffix(1);
    }
    // The mappings merged in are read as part of this one.
    for (YamlId source : mergedMappings(mapping)) {
      noteDuplicates(source, prefix);
    }
    for (const platform::YamlDuplicateKey& d : platform::YamlDuplicateKeys(doc_, mapping)) {
      std::string text =
          "config: line " + std::to_string(d.line) + ": key \"" + showValue(d.key) + "\"";
      if (!section.empty()) {
        text += " in " + std::string(section);
      }
      text += " given twice, on lines " + std::to_string(d.first_line) + " and " +
              std::to_string(d.line) + "; the later value is used";
      notes_->warnings.push_back({.kind = ConfigWarning::Kind::kDuplicateKey,
                                  .line = static_cast<int>(d.line),
                                  .text = std::move(text)});
    }
  }

  // Records a key no table row matches; a key node reached again through an
  // alias is recorded once.
  template <typename R>
  void noteUnknown(YamlId k, std::span<const Key<R>> keys, std::string_view prefix) {
    if (notes_ == nullptr || !unknown_seen_.insert(k).second) {
      return;
    }
    std::vector<std::string_view> names;
    for (const Key<R>& key : keys) {
      names.push_back(key.name);
    }
    std::string_view section = prefix;
    if (section.ends_with('.')) {
      section.remove_suffix(1);
    }
    const std::string_view name = doc_.Text(k);
    notes_->unknown.push_back({static_cast<int>(doc_.Line(k)), std::string(section),
                               std::string(name), SuggestKey(name, names)});
  }

  // Integers as written; floats within range truncated toward zero.
  bool toInt64(const YamlScalar& s, int64_t& out) {
    switch (s.type) {
      case YamlType::kNull:
        out = 0;
        return true;
      case YamlType::kInt:
        if (s.int_in_range) {
          out = s.integer;
          return true;
        }
        return false;
      case YamlType::kFloat:
        if (std::isfinite(s.floating) && s.floating > -9223372036854775809.0 &&
            s.floating < 9223372036854775808.0) {
          out = static_cast<int64_t>(std::trunc(s.floating));
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  // The line of each entry of the `san` sequence that becomes the list.
  void noteSanLines(YamlId list) {
    if (doc_.Kind(list) != YamlKind::kSequence) {
      return;
    }
    const auto items = doc_.Items(list);
    for (size_t i = 0; i < items.size() && i < kMaxSanEntries; ++i) {
      lines_["san[" + std::to_string(i) + "]"] = static_cast<int>(doc_.Line(items[i]));
    }
  }

  // Every `san` value is checked once per distinct node (aliases repeat a
  // node, never its work); the last one becomes the list.
  Result<void> finishSan(Config& c) {
    if (san_values_.empty()) {
      return {};
    }
    std::unordered_set<YamlId> checked;
    for (YamlId v : san_values_) {
      if (!checked.insert(v).second) {
        continue;
      }
      if (doc_.Kind(v) == YamlKind::kSequence) {
        if (auto r = walker_.Charge(doc_.Items(v).size()); !r) {
          return r;
        }
        for (YamlId item : doc_.Items(v)) {
          if (doc_.Kind(item) != YamlKind::kScalar) {
            typeError(item, "san", "string");
          } else if (!isNull(item)) {
            refuseControl(item, "san", doc_.Text(item));
          }
        }
      } else if (!isNull(v)) {
        typeError(v, "san", "[]string");
      }
    }
    const YamlId last = san_values_.back();
    c.SubjectAltNames.clear();
    noteSanLines(last);
    if (doc_.Kind(last) == YamlKind::kSequence) {
      // Bounded before anything is copied: aliases can repeat one long name
      // many times over.
      const auto items = doc_.Items(last);
      if (items.size() > kMaxSanEntries) {
        errors_.push_back({doc_.Line(last), "san: " + std::to_string(items.size()) +
                                                " entries, at most " +
                                                std::to_string(kMaxSanEntries)});
        return {};
      }
      size_t bytes = 0;
      for (YamlId item : items) {
        if (doc_.Kind(item) == YamlKind::kScalar && !isNull(item)) {
          bytes += doc_.Text(item).size();
        }
      }
      if (bytes > kMaxSanBytes) {
        errors_.push_back(
            {doc_.Line(last), "san: " + std::to_string(bytes) + " bytes of names, at most 16 MiB"});
        return {};
      }
      c.SubjectAltNames.reserve(doc_.Items(last).size());
      for (YamlId item : doc_.Items(last)) {
        if (doc_.Kind(item) == YamlKind::kScalar && !isNull(item)) {
          c.SubjectAltNames.emplace_back(doc_.Text(item));
        } else {
          c.SubjectAltNames.emplace_back();
        }
      }
    }
    return {};
  }

  // A fixed-size key type with a key size: reported on the line of keysize,
  // or of keytype when only that one is in this document. Values that came
  // from the caller alone are left to the key step.
  // backdate moves the start of the run; a fixed startdate leaves nothing to move.
  void checkBackdate(const Config& c) {
    if (backdate_line_ != 0 && c.Backdate != 0 && !c.StartDate.empty()) {
      errors_.push_back({backdate_line_, "backdate cannot be set together with startdate"});
    }
  }

  void checkKeySize(const Config& c) {
    const uint64_t line = keysize_line_ != 0 ? keysize_line_ : keytype_line_;
    if (line == 0) {
      return;
    }
    if (auto r = CheckKeyTypeAndSize(c.KeyType, c.KeySize); !r) {
      errors_.push_back({line, r.error().Text()});
    }
  }

  // An ACME CA decides what a local issuer would take from these keys, or
  // refuses them: checked once every key is seen.
  void checkAcme(const Config& c) {
    const uint64_t acme = lineOf("acme");
    if (acme == 0) {
      return;
    }
    auto refuse = [&](uint64_t line, std::string text) {
      errors_.push_back({line, std::move(text)});
    };
    for (const char* other : {"signer", "isca"}) {
      if (const uint64_t line = lineOf(other); line != 0) {
        refuse(acme, std::string("acme cannot be set together with ") + other + " (line " +
                         std::to_string(line) + "): the ACME CA signs");
      }
    }
    if (const uint64_t line = lineOf("auth"); line != 0) {
      refuse(line, "auth cannot be set with acme: a CA will not copy a private extension");
    }
    const Acme& a = c.Acme;
    if (!a.Directory.starts_with("https://")) {
      refuse(acme, "acme.directory must be an https URL, not `" + showValue(a.Directory) + "`");
    }
    if (a.AccountKey.empty()) {
      refuse(acme, "acme.accountkey is required: the file of the ACME account key");
    }
    if (!a.Challenge.empty() && a.Challenge != "http-01" && a.Challenge != "dns-01") {
      refuse(acme,
             "acme.challenge must be http-01 or dns-01, not `" + showValue(a.Challenge) + "`");
    }
    if (a.Challenge == "dns-01" && a.DnsHook.empty()) {
      refuse(acme, "acme.challenge dns-01 needs acme.dnshook");
    }
    if (!a.Listen.empty() && !a.Webroot.empty()) {
      refuse(acme, "acme.listen and acme.webroot are two ways of answering http-01: set one");
    }
    if (a.EabKid.empty() != a.EabHmacFile.empty()) {
      refuse(acme, "acme.eabkid and acme.eabhmacfile go together");
    }
    for (const char* decided : {"expiry", "startdate", "isclient"}) {
      if (const uint64_t line = lineOf(decided); line != 0) {
        log::Warningf("config: line %d: %s is ignored with acme: the CA decides it",
                      static_cast<int64_t>(line), decided);
      }
    }
  }

  uint64_t lineOf(const char* key) const {
    auto it = lines_.find(key);
    return it == lines_.end() ? 0 : static_cast<uint64_t>(it->second);
  }

  const YamlDocument& doc_;
  platform::YamlMappingWalker walker_;
  std::vector<YamlProblem> errors_;
  std::vector<YamlId> san_values_;
  uint64_t keysize_line_ = 0;   // 0: not in the document
  uint64_t backdate_line_ = 0;  // 0: not in the document
  uint64_t keytype_line_ = 0;
  DecodeNotes* notes_;
  std::unordered_set<YamlId> unknown_seen_;
  std::unordered_set<YamlId> mappings_seen_;
  std::map<std::string, int, std::less<>> lines_;  // see Config::key_lines
};

// The usual key: the decoder operation `kDecode` applied to the member
// `kMember` of the record.
template <auto kMember, auto kDecode, typename R>
Result<void> into(ConfigDecoder& d, YamlId v, std::string_view key, R& record) {
  (d.*kDecode)(v, key, record.*kMember);
  return {};
}

constexpr Key<Subject> kSubjectKeys[] = {
    {"C", into<&Subject::Country, &ConfigDecoder::nameText>},
    {"O", into<&Subject::Organization, &ConfigDecoder::nameText>},
    {"OU", into<&Subject::OrganizationalUnit, &ConfigDecoder::nameText>},
    {"L", into<&Subject::Locality, &ConfigDecoder::placeText>},
    {"ST", into<&Subject::Province, &ConfigDecoder::placeText>},
    {"CN", into<&Subject::CommonName, &ConfigDecoder::nameText>},
};

constexpr Key<Signer> kSignerKeys[] = {
    {"cert", into<&Signer::CertFile, &ConfigDecoder::text>},
    {"key", into<&Signer::KeyFile, &ConfigDecoder::text>},
    {"encrypted", into<&Signer::Encrypted, &ConfigDecoder::flag>},
};

constexpr Key<Acme> kAcmeKeys[] = {
    {"directory", into<&Acme::Directory, &ConfigDecoder::text>},
    {"roots", into<&Acme::Roots, &ConfigDecoder::text>},
    {"accountkey", into<&Acme::AccountKey, &ConfigDecoder::text>},
    {"email", into<&Acme::Email, &ConfigDecoder::text>},
    {"agreetos", into<&Acme::AgreeTOS, &ConfigDecoder::flag>},
    {"eabkid", into<&Acme::EabKid, &ConfigDecoder::text>},
    {"eabhmacfile", into<&Acme::EabHmacFile, &ConfigDecoder::text>},
    {"challenge", into<&Acme::Challenge, &ConfigDecoder::text>},
    {"listen", into<&Acme::Listen, &ConfigDecoder::text>},
    {"webroot", into<&Acme::Webroot, &ConfigDecoder::text>},
    {"dnshook", into<&Acme::DnsHook, &ConfigDecoder::textList>},
    {"preferredchain", into<&Acme::PreferredChain, &ConfigDecoder::text>},
};

constexpr Key<Auth> kAuthKeys[] = {
    {"group", into<&Auth::Group, &ConfigDecoder::text>},
    {"datasetid", into<&Auth::DatasetID, &ConfigDecoder::nameText>},
};

// A nested record: the member `kMember`, shown as `kType` in type errors.
template <auto kMember, const char* kType, const auto& kKeys>
Result<void> recordInto(ConfigDecoder& d, YamlId v, std::string_view key, Config& c) {
  auto& record = c.*kMember;
  return d.record<std::remove_reference_t<decltype(record)>>(v, key, kType, kKeys, record);
}

constexpr char kSubjectType[] = "Subject";
constexpr char kSignerType[] = "Signer";
constexpr char kAuthType[] = "Auth";
constexpr char kAcmeType[] = "Acme";

constexpr Key<Config> kTopKeys[] = {
    {"enckeyfile", into<&Config::EncKeyFile, &ConfigDecoder::text>},
    {"isca", into<&Config::IsCA, &ConfigDecoder::flag>},
    {"isclient", into<&Config::IsClient, &ConfigDecoder::flag>},
    {"cert", into<&Config::CertFile, &ConfigDecoder::text>},
    {"chain", into<&Config::ChainFile, &ConfigDecoder::text>},
    {"key", into<&Config::KeyFile, &ConfigDecoder::text>},
    {"startdate", into<&Config::StartDate, &ConfigDecoder::text>},
    {"expiry", into<&Config::Expiry, &ConfigDecoder::expiry>},
    {"backdate", into<&Config::Backdate, &ConfigDecoder::backdate>},
    {"keysize", into<&Config::KeySize, &ConfigDecoder::keySize>},
    {"keytype", into<&Config::KeyType, &ConfigDecoder::keyType>},
    {"skipkeyencryption", into<&Config::SkipKeyEncryption, &ConfigDecoder::flag>},
    {"subject", recordInto<&Config::Subject, kSubjectType, kSubjectKeys>},
    {"san",
     [](ConfigDecoder& d, YamlId v, std::string_view, Config&) -> Result<void> {
       d.san(v);
       return {};
     }},
    {"signer", recordInto<&Config::Signer, kSignerType, kSignerKeys>},
    {"passphrasefile", into<&Config::PassphraseFile, &ConfigDecoder::text>},
    {"passphrase",
     [](ConfigDecoder& d, YamlId v, std::string_view, Config&) -> Result<void> {
       d.passphrase(v);
       return {};
     }},
    {"updatekeypassphrase", into<&Config::UpdateKeyPassphrase, &ConfigDecoder::flag>},
    {"reusekey", into<&Config::ReuseKey, &ConfigDecoder::flag>},
    {"auth", recordInto<&Config::Auth, kAuthType, kAuthKeys>},
    {"renewbefore", into<&Config::RenewBefore, &ConfigDecoder::renewBefore>},
    {"oldenckeyfile", into<&Config::OldEncKeyFile, &ConfigDecoder::text>},
    {"onchange", into<&Config::OnChange, &ConfigDecoder::argvList>},
    {"onchangetimeout", into<&Config::OnChangeTimeout, &ConfigDecoder::seconds>},
    {"owner", into<&Config::Owner, &ConfigDecoder::text>},
    {"group", into<&Config::Group, &ConfigDecoder::text>},
    {"mode", into<&Config::Mode, &ConfigDecoder::fileMode>},
    {"acme", recordInto<&Config::Acme, kAcmeType, kAcmeKeys>},
};

Result<void> ConfigDecoder::Decode(Config& config) {
  const YamlId root = doc_.Root();
  if (root != platform::kYamlNone) {
    if (doc_.Kind(root) == YamlKind::kMapping) {
      if (auto r = members<Config>(root, kTopKeys, config, ""); !r) {
        return r;
      }
    } else if (!isNull(root)) {
      typeError(root, "", "Config");
    }
  }
  if (auto r = finishSan(config); !r) {
    return r;
  }
  checkKeySize(config);
  checkBackdate(config);
  if (notes_ != nullptr) {
    std::ranges::stable_sort(notes_->warnings, {}, &ConfigWarning::line);
  }
  for (auto& [key, line] : lines_) {
    config.key_lines[key] = line;
  }
  checkAcme(config);
  if (!config.Acme.AccountKey.empty()) {
    config.Acme.AccountState = config.Acme.AccountKey + ".url";
  }
  if (errors_.empty()) {
    return {};
  }
  std::stable_sort(errors_.begin(), errors_.end(),
                   [](const YamlProblem& a, const YamlProblem& b) { return a.line < b.line; });
  std::string text = "yaml: unmarshal errors:";
  for (const YamlProblem& e : errors_) {
    text += "\n  line " + std::to_string(e.line) + ": " + e.text;
  }
  return Fail(Error::New(std::move(text)));
}

template <typename R>
std::vector<std::string_view> namesOf(std::span<const Key<R>> keys) {
  std::vector<std::string_view> names;
  names.reserve(keys.size());
  for (const Key<R>& k : keys) {
    names.push_back(k.name);
  }
  return names;
}

constexpr std::pair<KeyType, std::string_view> kKeyTypeNames[] = {
    {KeyType::kRSA, "rsa"},
    {KeyType::kECDSAP256, "ecdsa-p256"},
    {KeyType::kECDSAP384, "ecdsa-p384"},
    {KeyType::kEd25519, "ed25519"},
};

}  // namespace

std::string_view KeyTypeName(KeyType type) {
  for (const auto& [t, name] : kKeyTypeNames) {
    if (t == type) {
      return name;
    }
  }
  return "unknown";
}

std::optional<KeyType> ParseKeyType(std::string_view name) {
  for (const auto& [t, n] : kKeyTypeNames) {
    if (n == name) {
      return t;
    }
  }
  return std::nullopt;
}

Result<void> CheckKeyTypeAndSize(KeyType type, int64_t key_size) {
  if (type == KeyType::kRSA || key_size == 0) {
    return {};
  }
  return Fail(Error::New("keysize must be absent or 0 with keytype " +
                         std::string(KeyTypeName(type)) + ", not " + std::to_string(key_size)));
}

Result<void> DecodeConfig(std::string_view yaml, Config& config) {
  auto doc = platform::ParseYaml(yaml);
  if (!doc) {
    return Fail(doc.error());
  }
  return ConfigDecoder(*doc, nullptr).Decode(config);
}

Result<void> DecodeConfig(std::string_view yaml, Config& config, std::vector<UnknownKey>& unknown) {
  DecodeNotes notes;
  auto r = DecodeConfig(yaml, config, notes);
  std::ranges::move(notes.unknown, std::back_inserter(unknown));
  return r;
}

Result<void> DecodeConfig(std::string_view yaml, Config& config, DecodeNotes& notes) {
  auto doc = platform::ParseYaml(yaml);
  if (!doc) {
    return Fail(doc.error());
  }
  return ConfigDecoder(*doc, &notes).Decode(config);
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits between `a` and `b` with letter case ignored: insertions, deletions,
// substitutions and swaps of two neighbours (optimal string alignment), or
// more than `limit` once that is certain.
size_t editDistance(std::string_view a, std::string_view b, size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) {
    return limit + 1;
  }
  // Three rows suffice: a swap looks two rows back.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    prev[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[b.size()];
}

}  // namespace

std::string SuggestKey(std::string_view key, const std::vector<std::string_view>& known) {
  // Keys far longer than any known one cannot be near; skip the table work.
  if (key.empty() || key.size() > 64) {
    return {};
  }
  std::string_view best;
  size_t best_edits = SIZE_MAX;
  for (std::string_view name : known) {
    // Short keys allow fewer edits, or every two-letter key would be near "C".
    const size_t allowed = std::min<size_t>(2, name.size() - 1);
    const size_t edits = editDistance(key, name, allowed);
    if (edits <= allowed && edits < best_edits) {
      best = name;
      best_edits = edits;
    }
  }
  return std::string(best);
}

std::string DescribeUnknownKey(const UnknownKey& key, bool strict) {
  std::string text =
      "config: line " + std::to_string(key.line) + ": unknown key \"" + showValue(key.key) + "\"";
  if (!key.section.empty()) {
    text += " in " + key.section;
  }
  if (!strict) {
    text += " ignored";
  }
  if (!key.suggestion.empty()) {
    text += "; did you mean \"" + key.suggestion + "\"?";
  }
  return text;
}

std::string AtLine(const Config& config, std::string_view key) {
  const auto it = config.key_lines.find(key);
  if (it == config.key_lines.end()) {
    return {};
  }
  return "config: line " + std::to_string(it->second) + ": ";
}

std::vector<std::string_view> ConfigKeyNames(ConfigLevel level) {
  switch (level) {
    case ConfigLevel::kTop:
      return namesOf<Config>(kTopKeys);
    case ConfigLevel::kSubject:
      return namesOf<Subject>(kSubjectKeys);
    case ConfigLevel::kSigner:
      return namesOf<Signer>(kSignerKeys);
    case ConfigLevel::kAuth:
      return namesOf<Auth>(kAuthKeys);
    case ConfigLevel::kAcme:
      return namesOf<Acme>(kAcmeKeys);
  }
  return {};
}

}  // namespace orvane::config
