/*
 * Fills a Config from YAML text, reporting as many type mistakes as possible in one error.
 * DecodeConfig parses the text, and configDecoder walks the root mapping, handing each known key
 * to a setter that writes straight into the caller's Config or records a problem in errors_ and
 * goes on. A failed Result from the mapping walker, by contrast, ends decoding at once. `san`
 * nodes are only collected on the way and are turned into the list after the walk. Because values
 * are written as they are met, a failed decode can leave the Config partly filled.
 */
#include "generator/config.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "platform/yaml.h"

namespace orvane::generator {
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
  // The limit is tested before a byte is added and an escape adds up to four, so the text can
  // reach 67 bytes before the "...".
  for (; taken < v.size() && out.size() < kMaxShownValue; ++taken) {
    const unsigned char c = static_cast<unsigned char>(v[taken]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // One hex digit per half byte: 0x1b comes out as \x1b.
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
    // The loop removed only continuation bytes, so the lead byte goes too. A two-byte character
    // ending exactly at byte 64 is dropped whole, leaving 62 bytes.
    if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80) != 0) {
      out.pop_back();
    }
    out += "...";
  }
  return out;
}

// The limit built from this is about 3.3e31 nanoseconds: too large for 64 bits, yet far enough
// below the __int128 maximum of about 1.7e38 to leave room for the steps below.
constexpr __int128 kNanosPerHour = static_cast<__int128>(3600) * 1000 * 1000 * 1000;
// Largest duration whose hours still fit int64.
constexpr __int128 kMaxDurationNanos = static_cast<__int128>(INT64_MAX) * kNanosPerHour;

// A duration text ("90m", "36h", "1h30m", "1.5h", "-2h", units ns us µs ms s
// m h) as whole hours, truncated toward zero. Fails on anything else and on
// durations whose hours do not fit int64.
bool parseDurationHours(std::string_view s, int64_t& hours) {
  // One sign covers the whole duration: "-1h30m" is minus 90 minutes, not minus one hour plus 30
  // minutes.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Empty text or a lone sign must fail here, since the loop would not run and the result would be
  // 0.
  if (s.empty()) {
    return false;
  }
  // Each pass adds one number with its unit: "1h30m" adds 3.6e12 and 1.8e12, and 5.4e12 / 3.6e12
  // gives 1 hour.
  __int128 total = 0;
  while (!s.empty()) {
    // Whole part, then an optional fraction.
    __int128 whole = 0;
    bool whole_digits = false;
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      whole = whole * 10 + (s[0] - '0');
      whole_digits = true;
      // Pinning the value just past the limit keeps the next multiplication by ten within __int128
      // however many digits follow; the flag remembers the overflow.
      if (whole > kMaxDurationNanos) {
        overflow = true;
        whole = kMaxDurationNanos + 1;
      }
      s.remove_prefix(1);
    }
    __int128 frac = 0;
    __int128 frac_scale = 1;
    bool frac_digits = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Digits beyond nanosecond-of-hour precision cannot change the hours.
        if (frac_scale < static_cast<__int128>(1000000000000000000)) {
          frac = frac * 10 + (s[0] - '0');
          frac_scale *= 10;
        }
        frac_digits = true;
        s.remove_prefix(1);
      }
    }
    // Digits on one side of the point are enough: ".5h" and "1.h" pass, while "h" and ".h" fail.
    if (!whole_digits && !frac_digits) {
      return false;
    }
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
    int64_t unit = 0;
    for (const auto& [name, nanos] : kUnits) {
      // "ms" must win over "m"; the table lists it first.
      if (s.starts_with(name)) {
        unit = nanos;
        s.remove_prefix(name.size());
        break;
      }
    }
    // whole * unit must stay within range: it may not overflow even __int128.
    if (unit == 0 || overflow || whole > kMaxDurationNanos / unit) {
      return false;
    }
    // "1.5h" has whole 1, frac 5 and scale 10: 3.6e12 + 5 * 3.6e12 / 10 = 5.4e12. Multiplying
    // before dividing keeps the fraction; what is below a nanosecond is cut off.
    total += whole * unit + frac * unit / frac_scale;
    if (total > kMaxDurationNanos) {
      return false;
    }
  }
  // The total is never negative, so dividing first and negating afterwards truncates toward zero:
  // "-90m" gives -1. The limit on the total makes the cast fit.
  const __int128 h = total / kNanosPerHour;
  hours = static_cast<int64_t>(negative ? -h : h);
  return true;
}

// Decodes one document into a Config, collecting every type error.
class configDecoder {
 public:
  explicit configDecoder(const YamlDocument& doc) : doc_(doc), walker_(doc) {}

  Result<void> Decode(Config& config) {
    const YamlId root = doc_.Root();
    // A document without a root, or with a null one, is accepted and leaves the Config as the
    // caller passed it.
    if (root != platform::kYamlNone) {
      if (doc_.Kind(root) == YamlKind::kMapping) {
        if (auto r = top(root, config); !r) {
          return r;
        }
      } else if (!isNull(root)) {
        typeError(root, "", "Config");
      }
    }
    // Must run before errors_ is tested, because it adds the problems of the `san` values.
    if (auto r = finishSan(config); !r) {
      return r;
    }
    if (errors_.empty()) {
      return {};
    }
    // Problems are not recorded in line order, `san` ones coming last. A stable sort keeps those
    // of one line in the order they were found.
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const YamlProblem& a, const YamlProblem& b) { return a.line < b.line; });
    std::string text = "yaml: unmarshal errors:";
    for (const YamlProblem& e : errors_) {
      text += "\n  line " + std::to_string(e.line) + ": " + e.text;
    }
    return Fail(Error::New(std::move(text)));
  }

 private:
  bool isNull(YamlId v) const {
    return doc_.Kind(v) == YamlKind::kScalar &&
           platform::ResolveYamlScalar(doc_, v).type == YamlType::kNull;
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
      // A mapping or sequence is reported by its tag alone; only a scalar has text to quote or
      // withhold.
      text += show_value ? " `" + showValue(doc_.Text(v)) + "`" : " (value withheld)";
    }
    text += " into ";
    text += into;
    errors_.push_back({doc_.Line(v), std::move(text)});
  }

  // The pairs of a mapping with merges applied; merge problems join the errors.
  Result<std::vector<platform::YamlMappingWalker::Pair>> pairs(YamlId mapping) {
    // Two kinds of failure: entries in `problems` let decoding go on, while a failed result makes
    // the caller stop.
    std::vector<YamlProblem> problems;
    auto p = walker_.Pairs(mapping, problems);
    for (YamlProblem& pr : problems) {
      errors_.push_back(std::move(pr));
    }
    return p;
  }

  // A key that is itself a mapping or sequence becomes the empty name, which matches no known key.
  static std::string_view keyOf(const YamlDocument& doc, YamlId k) {
    return doc.Kind(k) == YamlKind::kScalar ? doc.Text(k) : std::string_view();
  }

  Result<void> top(YamlId root, Config& c) {
    auto ps = pairs(root);
    if (!ps) {
      return Fail(ps.error());
    }
    // Names are matched exactly, case included, and an unknown key is skipped without an error.
    // Should a key come up twice, the later pair overwrites the earlier.
    for (const auto& [k, v] : *ps) {
      const std::string_view key = keyOf(doc_, k);
      // Starts as success; only the nested sections can turn it into a failure, since the plain
      // setters report through errors_.
      Result<void> r;
      if (key == "enckeyfile") {
        text(v, key, c.EncKeyFile);
      } else if (key == "isca") {
        flag(v, key, c.IsCA);
      } else if (key == "isclient") {
        flag(v, key, c.IsClient);
      } else if (key == "cert") {
        text(v, key, c.CertFile);
      } else if (key == "key") {
        text(v, key, c.KeyFile);
      } else if (key == "startdate") {
        text(v, key, c.StartDate);
      } else if (key == "expiry") {
        expiry(v, key, c.Expiry);
      } else if (key == "keysize") {
        integer(v, key, c.KeySize);
      } else if (key == "skipkeyencryption") {
        flag(v, key, c.SkipKeyEncryption);
      } else if (key == "subject") {
        r = record(v, key, "Subject", [&](std::string_view k2, YamlId v2) {
          Subject& s = c.Subject;
          // Picks the target field by name; an unknown subject key gives nullptr and its value is
          // not even type-checked.
          std::string* m = k2 == "C"    ? &s.Country
                           : k2 == "O"  ? &s.Organization
                           : k2 == "OU" ? &s.OrganizationalUnit
                           : k2 == "L"  ? &s.Locality
                           : k2 == "ST" ? &s.Province
                           : k2 == "CN" ? &s.CommonName
                                        : nullptr;
          if (m != nullptr) {
            text(v2, "subject." + std::string(k2), *m);
          }
        });
      } else if (key == "san") {
        san_values_.push_back(v);
      } else if (key == "signer") {
        r = record(v, key, "Signer", [&](std::string_view k2, YamlId v2) {
          if (k2 == "cert") {
            text(v2, "signer.cert", c.Signer.CertFile);
          } else if (k2 == "key") {
            text(v2, "signer.key", c.Signer.KeyFile);
          } else if (k2 == "encrypted") {
            flag(v2, "signer.encrypted", c.Signer.Encrypted);
          }
        });
      } else if (key == "passphrasefile") {
        text(v, key, c.PassphraseFile);
      } else if (key == "passphrase") {
        passphrase(v);
      } else if (key == "updatekeypassphrase") {
        flag(v, key, c.UpdateKeyPassphrase);
      } else if (key == "reusekey") {
        flag(v, key, c.ReuseKey);
      } else if (key == "auth") {
        r = record(v, key, "Auth", [&](std::string_view k2, YamlId v2) {
          if (k2 == "group") {
            text(v2, "auth.group", c.Auth.Group);
          } else if (k2 == "datasetid") {
            text(v2, "auth.datasetid", c.Auth.DatasetID);
          }
        });
      }
      if (!r) {
        return r;
      }
    }
    return {};
  }

  void text(YamlId v, std::string_view key, std::string& out) {
    if (doc_.Kind(v) != YamlKind::kScalar) {
      typeError(v, key, "string");
      return;
    }
    // An explicit null clears the field, whereas an absent key leaves it as it was.
    if (isNull(v)) {
      out.clear();
      return;
    }
    // The scalar's text is taken whatever type it resolves to, so a common name of 42 or true is
    // stored as those characters.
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
        // The range test comes before the cast, which is undefined for a value int64 cannot hold;
        // 2^63 is already too large. Within range, 2.9 gives 2 and -2.9 gives -2.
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

  void integer(YamlId v, std::string_view key, int64_t& out) {
    // toInt64 writes `out` only when it succeeds, so a rejected value leaves the field unchanged.
    if (doc_.Kind(v) == YamlKind::kScalar && toInt64(platform::ResolveYamlScalar(doc_, v), out)) {
      return;
    }
    typeError(v, key, "int64");
  }

  // Hours: a number as for integers, or a duration text such as 36h or 90m.
  void expiry(YamlId v, std::string_view key, int64_t& out) {
    if (doc_.Kind(v) == YamlKind::kScalar) {
      const YamlScalar s = platform::ResolveYamlScalar(doc_, v);
      // Numbers come first, so 36 and 36.9 both mean 36 hours; only a string is then tried as a
      // duration, where "90m" gives 1.
      if (toInt64(s, out)) {
        return;
      }
      if (s.type == YamlType::kStr && parseDurationHours(doc_.Text(v), out)) {
        return;
      }
    }
    typeError(v, key, "hours (an integer or a duration such as 36h)");
  }

  template <typename Fn>
  Result<void> record(YamlId v, std::string_view key, std::string_view type, Fn&& member) {
    if (doc_.Kind(v) != YamlKind::kMapping) {
      // A null section is no error and keeps its fields, unlike a null scalar, which resets its
      // field.
      if (!isNull(v)) {
        typeError(v, key, type);
      }
      return {};
    }
    auto ps = pairs(v);
    if (!ps) {
      return Fail(ps.error());
    }
    for (const auto& [k, v2] : *ps) {
      member(keyOf(doc_, k), v2);
    }
    return {};
  }

  // Accepted only as a sequence of integers 0..255 and then dropped. The
  // values are never echoed: someone may have put a real passphrase there.
  void passphrase(YamlId v) {
    // Null is refused here too, unlike for the other keys.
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
      // The loop goes on after a bad item, so each one is reported at its own line.
      typeError(item, "passphrase", "uint8", /*show_value=*/false);
    }
  }

  // Every `san` value is checked once per distinct node (aliases repeat a
  // node, never its work); the last one becomes the list.
  Result<void> finishSan(Config& c) {
    // Without a `san` key the list the caller passed in stays; a null `san` gets past this point
    // and empties it.
    if (san_values_.empty()) {
      return {};
    }
    std::unordered_set<YamlId> checked;
    for (YamlId v : san_values_) {
      if (!checked.insert(v).second) {
        continue;
      }
      if (doc_.Kind(v) == YamlKind::kSequence) {
        // The length is charged to the walker before the items are visited, and a refusal ends
        // decoding.
        if (auto r = walker_.Charge(doc_.Items(v).size()); !r) {
          return r;
        }
        for (YamlId item : doc_.Items(v)) {
          if (doc_.Kind(item) != YamlKind::kScalar) {
            typeError(item, "san", "string");
          }
        }
      } else if (!isNull(v)) {
        typeError(v, "san", "[]string");
      }
    }
    // Earlier values were checked for errors but add no entries; lists are not joined.
    const YamlId last = san_values_.back();
    c.SubjectAltNames.clear();
    if (doc_.Kind(last) == YamlKind::kSequence) {
      c.SubjectAltNames.reserve(doc_.Items(last).size());
      for (YamlId item : doc_.Items(last)) {
        if (doc_.Kind(item) == YamlKind::kScalar && !isNull(item)) {
          c.SubjectAltNames.emplace_back(doc_.Text(item));
        } else {
          // A null item stays as an empty entry, which classifyAltNames later skips. A nested item
          // also lands here, but its recorded error already makes Decode fail.
          c.SubjectAltNames.emplace_back();
        }
      }
    }
    return {};
  }

  // Held by reference: the document must outlive the decoder.
  const YamlDocument& doc_;
  platform::YamlMappingWalker walker_;
  std::vector<YamlProblem> errors_;
  // The `san` nodes in the order met, repeats included; finishSan relies on that order to find the
  // last.
  std::vector<YamlId> san_values_;
};

}  // namespace

Result<void> DecodeConfig(std::string_view yaml, Config& config) {
  auto doc = platform::ParseYaml(yaml);
  // Text that does not parse fails before any field of `config` is touched.
  if (!doc) {
    return Fail(doc.error());
  }
  return configDecoder(*doc).Decode(config);
}

}  // namespace orvane::generator
