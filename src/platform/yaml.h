// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace orvane::platform {

// A node of a composed YAML document, named by its index in the document.
using YamlId = uint32_t;
inline constexpr YamlId kYamlNone = UINT32_MAX;

// Collections may nest at most this deep; deeper documents are refused.
inline constexpr int kYamlMaxDepth = 64;

enum class YamlKind : uint8_t { kScalar, kSequence, kMapping };

// How a scalar was written. Only plain scalars resolve to non-text types.
enum class YamlStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// The first document of a YAML stream as a node graph. An alias is the very
// node its anchor names (the same YamlId), never a copy, so the graph stays as
// small as the text. Nodes are immutable once parsed.
class YamlDocument {
 public:
  // The top node, or kYamlNone for an empty stream (nothing but comments).
  YamlId Root() const { return root_; }

  YamlKind Kind(YamlId id) const { return nodes_[id].kind; }
  YamlStyle Style(YamlId id) const { return nodes_[id].style; }
  // 1-based line where the node starts.
  uint64_t Line(YamlId id) const { return nodes_[id].line; }
  // The explicit tag as libyaml resolved it ("tag:yaml.org,2002:str", "!"), or "".
  std::string_view Tag(YamlId id) const { return tags_[nodes_[id].tag]; }
  // A scalar's value (escapes and folding already applied); "" for collections.
  std::string_view Text(YamlId id) const {
    const Node& n = nodes_[id];
    return std::string_view(text_).substr(n.text_off, n.text_len);
  }
  // A sequence's items, or a mapping's keys and values interleaved
  // (key0, value0, key1, value1, ...). Empty for scalars.
  std::span<const YamlId> Items(YamlId id) const {
    const Node& n = nodes_[id];
    if (n.kind == YamlKind::kScalar) {
      return {};
    }
    return children_[n.children];
  }
  // Number of distinct nodes (aliases are not counted again).
  size_t NodeCount() const { return nodes_.size(); }

 private:
  friend class YamlComposer;
  struct Node {
    YamlKind kind;
    YamlStyle style;
    uint32_t tag;       // index into tags_; 0 is "no tag"
    uint32_t children;  // index into children_ for collections
    uint64_t line;
    size_t text_off;
    size_t text_len;
  };
  std::vector<Node> nodes_;
  std::vector<std::vector<YamlId>> children_;
  std::vector<std::string> tags_{std::string()};
  std::string text_;
  YamlId root_ = kYamlNone;
};

// Aliases repeat what their anchor holds, so a small text can stand for a huge
// one. Together the aliases of a document may repeat at most as many bytes as
// the document has, and at least kYamlMinAliasBytes: every alias is charged
// the scalar text under its node plus one byte per node (so that repeating
// empty values is not free).
inline constexpr size_t kYamlMinAliasBytes = size_t{1} << 20;
inline size_t YamlAliasBudget(size_t input_size) {
  return std::max(kYamlMinAliasBytes, input_size);
}

// Parses the first document of `input` through libyaml's event interface and
// composes it without recursion. Later documents are never read. Errors:
// "yaml: line N: <problem>" for syntax errors, nesting deeper than
// kYamlMaxDepth, aliases of unknown anchors, and the alias that passes
// YamlAliasBudget ("aliases repeat more than N bytes").
[[nodiscard]] Result<YamlDocument> ParseYaml(std::string_view input);

// The YAML 1.1 type a scalar resolves to.
enum class YamlType : uint8_t { kNull, kBool, kInt, kFloat, kStr };

struct YamlScalar {
  YamlType type = YamlType::kStr;
  bool boolean = false;
  int64_t integer = 0;
  bool int_in_range = true;  // false: kInt whose value does not fit int64
  double floating = 0;
};

// Takes a leading '+' or '-' off `text`, as numbers here (YAML integers and
// floats, durations) may start; true when it was '-'.
inline bool TakeSign(std::string_view& text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return negative;
}

// Resolves a scalar by YAML 1.1 rules: plain scalars may be null, bool
// (y/yes/true/on and n/no/false/off in three casings), int (decimal, 0x, 0o,
// leading-zero octal, 0b, signed, underscores ignored) or float; quoted and
// block scalars, and "!!str" or "!" tagged ones, are always text.
YamlScalar ResolveYamlScalar(const YamlDocument& doc, YamlId id);

// The short tag of a node's resolved type: "!!null", "!!bool", "!!int",
// "!!float", "!!str", "!!seq" or "!!map".
std::string_view YamlShortTag(const YamlDocument& doc, YamlId id);

// A scalar key given again in the same mapping: its text and the lines of
// its first and its later occurrence.
struct YamlDuplicateKey {
  std::string key;
  uint64_t first_line;
  uint64_t line;
};

// The scalar keys of `mapping` given more than once, each later occurrence
// against the first, in document order. The merge key "<<" may repeat: each
// one merges another mapping, and a key that overrides a merged one is no
// duplicate either.
std::vector<YamlDuplicateKey> YamlDuplicateKeys(const YamlDocument& doc, YamlId mapping);

// Whether `key` is the merge key: a plain "<<", untagged or tagged as a merge
// (a quoted one is an ordinary key).
bool IsYamlMergeKey(const YamlDocument& doc, YamlId key);

// A problem found while walking a document, at a 1-based line.
struct YamlProblem {
  uint64_t line;
  std::string text;
};

// Walks mappings with the merge key "<<" applied (a mapping or a sequence of
// mappings; explicit keys override merged ones; earlier merged mappings win
// over later ones). Every pair visited, through aliases too, is charged to one
// budget proportional to the document's own size, so walking any document is
// linear in its length and alias-multiplied documents are refused, not expanded.
class YamlMappingWalker {
 public:
  using Pair = std::pair<YamlId, YamlId>;
  // The budget is kWorkPerNode units per node of the document, at least kMinBudget.
  static constexpr size_t kWorkPerNode = 4;
  static constexpr size_t kMinBudget = size_t{1} << 20;

  explicit YamlMappingWalker(const YamlDocument& doc)
      : YamlMappingWalker(doc, std::max(kMinBudget, kWorkPerNode * doc.NodeCount())) {}
  YamlMappingWalker(const YamlDocument& doc, size_t budget)
      : doc_(doc), limit_(budget), budget_(budget) {}

  // The key/value pairs of `mapping` in decoding order: merged pairs first,
  // then the explicit ones in document order (duplicates kept, later last).
  // A merge value that is not a mapping or a sequence of mappings is skipped
  // and described in `problems`. Fails when the budget is
  // spent or merges chain deeper than kYamlMaxDepth.
  [[nodiscard]] Result<std::vector<Pair>> Pairs(YamlId mapping, std::vector<YamlProblem>& problems);

  // Charges `n` units of work; fails once the budget is spent.
  [[nodiscard]] Result<void> Charge(size_t n);

 private:
  [[nodiscard]] Result<std::vector<Pair>> pairs(YamlId mapping, int depth,
                                                std::vector<YamlProblem>& problems);
  const YamlDocument& doc_;
  size_t limit_;
  size_t budget_;
};

}  // namespace orvane::platform
