// SPDX-License-Identifier: Apache-2.0
#include "platform/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace orvane::platform {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Owns a libyaml parser for the length of one parse.
class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
  ~Parser() {
    if (ok_) {
      yaml_parser_delete(&parser_);
    }
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// Owns one parsed event.
class Event {
 public:
  Event() = default;
  ~Event() { reset(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void reset() {
    if (filled_) {
      yaml_event_delete(&event_);
      filled_ = false;
    }
  }
  // Fills the event from the parser; false on a parse error.
  bool parse(yaml_parser_t* parser) {
    reset();
    if (yaml_parser_parse(parser, &event_) == 0) {
      return false;
    }
    filled_ = true;
    return true;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

Error lineError(uint64_t line, std::string_view what) {
  return Error::New("yaml: line " + std::to_string(line) + ": " + std::string(what));
}

// 1-based line of a byte offset, for reader errors that carry no mark.
uint64_t lineOfOffset(std::string_view input, size_t offset) {
  offset = std::min(offset, input.size());
  return 1 + static_cast<uint64_t>(std::count(input.begin(), input.begin() + offset, '\n'));
}

Error parserError(yaml_parser_t* p, std::string_view input) {
  const char* problem = p->problem != nullptr ? p->problem : "unknown syntax error";
  switch (p->error) {
    case YAML_MEMORY_ERROR:
      return Error::New("yaml: out of memory");
    case YAML_READER_ERROR:
      return lineError(lineOfOffset(input, p->problem_offset), problem);
    default:
      return lineError(p->problem_mark.line + 1, problem);
  }
}

bool isDigitIn(char c, int base) {
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return c - 'A' + 10;
}

// YAML 1.1 integer forms. Sets `out` and returns true when `s` is one.
bool resolveInt(std::string_view s, YamlScalar& out) {
  const bool negative = TakeSign(s);
  if (s.empty()) {
    return false;
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    prefixed = true;
    s.remove_prefix(2);
  } else if (s[0] == '0' && s.size() > 1) {
    base = 8;
  } else if (s[0] == '_') {
    return false;
  }
  // Magnitude limit: 2^63 for negative values, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool in_range = true;
  bool any_digit = false;
  for (char c : s) {
    if (c == '_') {
      continue;
    }
    if (!isDigitIn(c, base)) {
      return false;
    }
    any_digit = true;
    const uint64_t d = static_cast<uint64_t>(digitValue(c));
    if (in_range && (value > (limit - d) / static_cast<uint64_t>(base))) {
      in_range = false;
    }
    if (in_range) {
      value = value * static_cast<uint64_t>(base) + d;
    }
  }
  // A prefix followed by nothing but underscores is not a number.
  if (!any_digit || (prefixed && s.empty())) {
    return false;
  }
  out.type = YamlType::kInt;
  out.int_in_range = in_range;
  if (in_range) {
    out.integer = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  }
  return true;
}

// The .inf forms, which take a sign, and the .nan forms, which do not.
std::optional<double> floatWord(std::string_view s, std::string_view body, bool negative) {
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return NAN;
  }
  return std::nullopt;
}

// A float's text as from_chars takes it: no sign, no underscores, a
// lowercase 'e'.
struct FloatText {
  std::string clean;
  bool dot = false;
  bool exponent = false;
};

// Digits, underscores after the first digit, and at most one dot. Returns
// where the mantissa ends, or nothing when it has no digit.
std::optional<size_t> scanMantissa(std::string_view body, FloatText& text) {
  size_t i = 0;
  bool digits = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      text.clean.push_back(c);
    } else if (c == '_' && digits) {
      continue;
    } else if (c == '.' && !text.dot) {
      text.dot = true;
      text.clean.push_back(c);
    } else {
      break;
    }
  }
  if (!digits) {
    return std::nullopt;
  }
  return i;
}

// The exponent, if one starts at `i`: 'e' or 'E', an optional sign and at
// least one digit. Returns where it ends, or nothing when its digits are missing.
std::optional<size_t> scanExponent(std::string_view body, size_t i, FloatText& text) {
  if (i >= body.size() || (body[i] != 'e' && body[i] != 'E')) {
    return i;
  }
  text.exponent = true;
  text.clean.push_back('e');
  ++i;
  if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
    text.clean.push_back(body[i]);
    ++i;
  }
  const size_t start = i;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
    text.clean.push_back(body[i]);
    ++i;
  }
  if (i == start) {
    return std::nullopt;
  }
  return i;
}

// The magnitude of a cleaned float text.
std::optional<double> floatValue(const std::string& clean) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite; too small is zero. Either way not an int64 value
    // unless it is tiny.
    value = (clean.find("e-") != std::string::npos) ? 0.0 : HUGE_VAL;
  }
  return value;
}

// Floats: [-+]? digits/underscores with a dot and/or an exponent, or the
// .inf and .nan forms.
bool resolveFloat(std::string_view s, YamlScalar& out) {
  std::string_view body = s;
  const bool negative = TakeSign(body);
  if (std::optional<double> word = floatWord(s, body, negative)) {
    out.type = YamlType::kFloat;
    out.floating = *word;
    return true;
  }
  FloatText text;
  std::optional<size_t> end = scanMantissa(body, text);
  if (end) {
    end = scanExponent(body, *end, text);
  }
  if (!end || *end != body.size() || (!text.dot && !text.exponent)) {
    return false;
  }
  std::optional<double> value = floatValue(text.clean);
  if (!value) {
    return false;
  }
  out.type = YamlType::kFloat;
  out.floating = negative ? -*value : *value;
  return true;
}

YamlScalar resolvePlain(std::string_view s) {
  YamlScalar out;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    out.type = YamlType::kNull;
    return out;
  }
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view w : kTrue) {
    if (s == w) {
      out.type = YamlType::kBool;
      out.boolean = true;
      return out;
    }
  }
  for (std::string_view w : kFalse) {
    if (s == w) {
      out.type = YamlType::kBool;
      out.boolean = false;
      return out;
    }
  }
  const char c = s[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    if (resolveInt(s, out) || resolveFloat(s, out)) {
      return out;
    }
    out = YamlScalar{};
  }
  return out;
}

}  // namespace

// Builds a YamlDocument from parser events, one event at a time, with an
// explicit stack instead of recursion.
class YamlComposer {
 public:
  explicit YamlComposer(std::string_view input) : input_(input) {}

  Result<YamlDocument> Run() {
    Parser parser;
    if (!parser.ok()) {
      return Fail(Error::New("yaml: out of memory"));
    }
    yaml_parser_set_input_string(
        parser.get(), reinterpret_cast<const unsigned char*>(input_.data()), input_.size());
    yaml_parser_set_encoding(parser.get(), YAML_ANY_ENCODING);
    // Scalar values are about as long as their source at most.
    doc_.text_.reserve(input_.size());
    Event ev;
    while (true) {
      if (!ev.parse(parser.get())) {
        return Fail(parserError(parser.get(), input_));
      }
      // Only the first document counts; nothing after it is parsed.
      if (ev->type == YAML_STREAM_END_EVENT || ev->type == YAML_DOCUMENT_END_EVENT) {
        return std::move(doc_);
      }
      if (auto r = onEvent(*ev); !r) {
        return Fail(r.error());
      }
    }
  }

 private:
  struct Frame {
    YamlId id;
    std::string anchor;
    uint64_t bytes;  // what the collection stands for so far, aliases expanded
  };
  // What an anchor names: the node, and the bytes an alias of it repeats.
  struct Anchor {
    YamlId id;
    uint64_t bytes;
  };

  // One event of the composer, short of the end of the first document.
  Result<void> onEvent(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        return onScalar(ev);
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        return onCollectionStart(ev);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return onCollectionEnd();
      case YAML_ALIAS_EVENT:
        return onAlias(ev);
      default:  // stream and document starts carry nothing we keep
        return {};
    }
  }

  // A scalar is complete at once; its text joins the document's text.
  Result<void> onScalar(const yaml_event_t& ev) {
    const auto& s = ev.data.scalar;
    const YamlId id = addNode(YamlKind::kScalar, styleOf(s.style), s.tag, ev.start_mark.line + 1);
    YamlDocument::Node& n = doc_.nodes_[id];
    n.text_off = doc_.text_.size();
    n.text_len = s.length;
    doc_.text_.append(reinterpret_cast<const char*>(s.value), s.length);
    return attach(id, s.anchor, s.length + 1);
  }

  // Opens a collection: its node now, its place under the parent at its end.
  Result<void> onCollectionStart(const yaml_event_t& ev) {
    const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
    const uint64_t line = ev.start_mark.line + 1;
    if (stack_.size() >= static_cast<size_t>(kYamlMaxDepth)) {
      return Fail(lineError(
          line, "document nested deeper than " + std::to_string(kYamlMaxDepth) + " levels"));
    }
    const yaml_char_t* tag = mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
    const yaml_char_t* anchor =
        mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
    const YamlId id =
        addNode(mapping ? YamlKind::kMapping : YamlKind::kSequence, YamlStyle::kPlain, tag, line);
    doc_.nodes_[id].children = static_cast<uint32_t>(doc_.children_.size());
    doc_.children_.emplace_back();
    stack_.push_back(Frame{
        id, anchor != nullptr ? std::string(reinterpret_cast<const char*>(anchor)) : std::string(),
        1});
    return {};
  }

  Result<void> onCollectionEnd() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // The anchor becomes usable only once its node is complete, so the
    // graph has no cycles.
    return attach(frame.id, frame.anchor, frame.bytes);
  }

  // An alias attaches the anchored node itself, charged the bytes it repeats.
  Result<void> onAlias(const yaml_event_t& ev) {
    const std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return Fail(lineError(ev.start_mark.line + 1, "unknown anchor '" + name + "' referenced"));
    }
    // Refused here, before anything could expand the repetition.
    const Anchor target = it->second;
    alias_bytes_ += target.bytes;
    if (alias_bytes_ > alias_budget_) {
      return Fail(lineError(ev.start_mark.line + 1, "aliases repeat more than " +
                                                        std::to_string(alias_budget_) + " bytes"));
    }
    return attach(target.id, std::string_view(), target.bytes);
  }

  static YamlStyle styleOf(yaml_scalar_style_t style) {
    switch (style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
        return YamlStyle::kSingleQuoted;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
        return YamlStyle::kDoubleQuoted;
      case YAML_LITERAL_SCALAR_STYLE:
        return YamlStyle::kLiteral;
      case YAML_FOLDED_SCALAR_STYLE:
        return YamlStyle::kFolded;
      default:
        return YamlStyle::kPlain;
    }
  }

  YamlId addNode(YamlKind kind, YamlStyle style, const yaml_char_t* tag, uint64_t line) {
    YamlDocument::Node n{};
    n.kind = kind;
    n.style = style;
    n.line = line;
    n.tag = tagIndex(tag);
    doc_.nodes_.push_back(n);
    return static_cast<YamlId>(doc_.nodes_.size() - 1);
  }

  uint32_t tagIndex(const yaml_char_t* tag) {
    if (tag == nullptr) {
      return 0;
    }
    std::string t(reinterpret_cast<const char*>(tag));
    auto [it, inserted] = tag_ids_.try_emplace(t, static_cast<uint32_t>(doc_.tags_.size()));
    if (inserted) {
      doc_.tags_.push_back(std::move(t));
    }
    return it->second;
  }

  // Places a completed node, which stands for `bytes` (aliases expanded),
  // under the open collection (or as the root) and registers its anchor.
  // The sums stay small: every alias's share was checked against the budget.
  Result<void> attach(YamlId id, std::string_view anchor, uint64_t bytes) {
    if (doc_.nodes_.size() >= kYamlNone) {
      return Fail(Error::New("yaml: document has too many nodes"));
    }
    if (!anchor.empty()) {
      anchors_.insert_or_assign(std::string(anchor), Anchor{id, bytes});
    }
    if (stack_.empty()) {
      doc_.root_ = id;
    } else {
      doc_.children_[doc_.nodes_[stack_.back().id].children].push_back(id);
      stack_.back().bytes += bytes;
    }
    return {};
  }

  // Scalar anchors are registered as the scalar attaches.
  Result<void> attach(YamlId id, const yaml_char_t* anchor, uint64_t bytes) {
    return attach(id,
                  anchor != nullptr ? std::string_view(reinterpret_cast<const char*>(anchor))
                                    : std::string_view(),
                  bytes);
  }

  std::string_view input_;
  YamlDocument doc_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  const uint64_t alias_budget_ = YamlAliasBudget(input_.size());
  uint64_t alias_bytes_ = 0;
  std::unordered_map<std::string, uint32_t> tag_ids_;
};

Result<YamlDocument> ParseYaml(std::string_view input) { return YamlComposer(input).Run(); }

YamlScalar ResolveYamlScalar(const YamlDocument& doc, YamlId id) {
  const std::string_view text = doc.Text(id);
  std::string_view tag = doc.Tag(id);
  if (tag.empty()) {
    if (doc.Style(id) == YamlStyle::kPlain) {
      return resolvePlain(text);
    }
    return YamlScalar{};
  }
  if (tag.starts_with(kTagPrefix)) {
    tag.remove_prefix(kTagPrefix.size());
    // Standard non-text tags resolve the text as if it were plain.
    if (tag == "null" || tag == "bool" || tag == "int" || tag == "float") {
      return resolvePlain(text);
    }
    return YamlScalar{};
  }
  // "!" and local tags: plain scalars resolve as usual, others are text.
  if (tag != "!" && doc.Style(id) == YamlStyle::kPlain) {
    return resolvePlain(text);
  }
  return YamlScalar{};
}

std::string_view YamlShortTag(const YamlDocument& doc, YamlId id) {
  switch (doc.Kind(id)) {
    case YamlKind::kSequence:
      return "!!seq";
    case YamlKind::kMapping:
      return "!!map";
    case YamlKind::kScalar:
      break;
  }
  switch (ResolveYamlScalar(doc, id).type) {
    case YamlType::kNull:
      return "!!null";
    case YamlType::kBool:
      return "!!bool";
    case YamlType::kInt:
      return "!!int";
    case YamlType::kFloat:
      return "!!float";
    case YamlType::kStr:
      break;
  }
  return "!!str";
}

Result<void> YamlMappingWalker::Charge(size_t n) {
  if (n > budget_) {
    budget_ = 0;
    return Fail(Error::New("yaml: document expands to more than " + std::to_string(limit_) +
                           " entries through aliases and merge keys"));
  }
  budget_ -= n;
  return {};
}

Result<std::vector<YamlMappingWalker::Pair>> YamlMappingWalker::Pairs(
    YamlId mapping, std::vector<YamlProblem>& problems) {
  return pairs(mapping, 0, problems);
}

bool IsYamlMergeKey(const YamlDocument& doc, YamlId key) {
  return doc.Kind(key) == YamlKind::kScalar && doc.Style(key) == YamlStyle::kPlain &&
         doc.Text(key) == "<<" &&
         (doc.Tag(key).empty() || doc.Tag(key) == "tag:yaml.org,2002:merge");
}

std::vector<YamlDuplicateKey> YamlDuplicateKeys(const YamlDocument& doc, YamlId mapping) {
  std::vector<YamlDuplicateKey> out;
  std::unordered_map<std::string_view, uint64_t> first;
  const std::span<const YamlId> items = doc.Items(mapping);
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    const YamlId key = items[i];
    if (doc.Kind(key) != YamlKind::kScalar || IsYamlMergeKey(doc, key)) {
      continue;
    }
    const auto [at, added] = first.emplace(doc.Text(key), doc.Line(key));
    if (!added) {
      out.push_back({std::string(doc.Text(key)), at->second, doc.Line(key)});
    }
  }
  return out;
}

namespace {

using Pair = YamlMappingWalker::Pair;

// A mapping's items parted into its explicit pairs and its merge values,
// each in document order.
struct MappingItems {
  std::vector<Pair> explicit_pairs;
  std::vector<YamlId> merges;
};

MappingItems partMergeKeys(const YamlDocument& doc, std::span<const YamlId> items) {
  MappingItems out;
  out.explicit_pairs.reserve(items.size() / 2);
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (IsYamlMergeKey(doc, items[i])) {
      out.merges.push_back(items[i + 1]);
    } else {
      out.explicit_pairs.emplace_back(items[i], items[i + 1]);
    }
  }
  return out;
}

// Collects merged pairs: the first to bring a scalar key keeps it, and the
// explicit keys are there before any merge.
class MergedPairs {
 public:
  MergedPairs(const YamlDocument& doc, std::span<const Pair> explicit_pairs) : doc_(doc) {
    for (const Pair& p : explicit_pairs) {
      if (doc_.Kind(p.first) == YamlKind::kScalar) {
        taken_.insert(doc_.Text(p.first));
      }
    }
  }

  // Adds one merged mapping's pairs. A key repeated within `source` stays
  // repeated: the keys it claims are taken only once it is all added.
  void Add(std::span<const Pair> source) {
    std::vector<std::string_view> claimed;
    for (const Pair& p : source) {
      if (doc_.Kind(p.first) == YamlKind::kScalar) {
        const std::string_view k = doc_.Text(p.first);
        if (taken_.contains(k)) {
          continue;
        }
        claimed.push_back(k);
      }
      result_.push_back(p);
    }
    taken_.insert(claimed.begin(), claimed.end());
  }

  // The merged pairs, then the explicit ones.
  std::vector<Pair> Finish(std::span<const Pair> explicit_pairs) && {
    result_.insert(result_.end(), explicit_pairs.begin(), explicit_pairs.end());
    return std::move(result_);
  }

 private:
  const YamlDocument& doc_;
  std::unordered_set<std::string_view> taken_;
  std::vector<Pair> result_;
};

void badMerge(const YamlDocument& doc, YamlId v, std::vector<YamlProblem>& problems) {
  problems.push_back(
      {doc.Line(v), "merge key '<<' needs a mapping or a sequence of mappings, not " +
                        std::string(YamlShortTag(doc, v))});
}

// Merges one "<<" value through `merge_one`: a mapping, or each mapping of a
// sequence, whose items are charged first. Anything else is recorded as a
// problem and skipped.
Result<void> mergeValue(const YamlDocument& doc, YamlId v, YamlMappingWalker& walker,
                        std::vector<YamlProblem>& problems, const auto& merge_one) {
  if (doc.Kind(v) == YamlKind::kMapping) {
    return merge_one(v);
  }
  if (doc.Kind(v) != YamlKind::kSequence) {
    badMerge(doc, v, problems);
    return {};
  }
  const std::span<const YamlId> sources = doc.Items(v);
  if (auto r = walker.Charge(sources.size()); !r) {
    return Fail(r.error());
  }
  for (YamlId source : sources) {
    if (doc.Kind(source) != YamlKind::kMapping) {
      badMerge(doc, source, problems);
      continue;
    }
    if (auto r = merge_one(source); !r) {
      return Fail(r.error());
    }
  }
  return {};
}

}  // namespace

Result<std::vector<YamlMappingWalker::Pair>> YamlMappingWalker::pairs(
    YamlId mapping, int depth, std::vector<YamlProblem>& problems) {
  if (depth > kYamlMaxDepth) {
    return Fail(lineError(doc_.Line(mapping), "merge keys chained deeper than " +
                                                  std::to_string(kYamlMaxDepth) + " levels"));
  }
  const std::span<const YamlId> items = doc_.Items(mapping);
  // One unit for the visit itself, so empty mappings reached through aliases
  // are not free.
  if (auto r = Charge(1 + items.size() / 2); !r) {
    return Fail(r.error());
  }
  MappingItems parted = partMergeKeys(doc_, items);
  if (parted.merges.empty()) {
    return std::move(parted.explicit_pairs);
  }
  MergedPairs merged(doc_, parted.explicit_pairs);
  auto merge_one = [&](YamlId source) -> Result<void> {
    auto sp = pairs(source, depth + 1, problems);
    if (!sp) {
      return Fail(sp.error());
    }
    if (auto r = Charge(sp->size()); !r) {
      return Fail(r.error());
    }
    merged.Add(*sp);
    return {};
  };
  for (YamlId v : parted.merges) {
    if (auto r = mergeValue(doc_, v, *this, problems, merge_one); !r) {
      return Fail(r.error());
    }
  }
  return std::move(merged).Finish(parted.explicit_pairs);
}

}  // namespace orvane::platform
