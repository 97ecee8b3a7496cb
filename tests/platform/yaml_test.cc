// SPDX-License-Identifier: Apache-2.0
#include "platform/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace orvane::platform {
namespace {

// Parses small YAML texts and checks four things about them: the composed nodes, the types plain
// scalars resolve to, the repeated keys reported, and the pairs left once merge keys are expanded.
// A typical test parses with parseOrDie, finds a node by its key with valueOf, and hands the
// node's id, together with the document it came from, to the function under test. Tests that
// expect a parse error call ParseYaml themselves, because parseOrDie counts an error as a test
// failure. Results that outlive a document are copied into strings first. The tests share no
// state.
YamlDocument parseOrDie(std::string_view text) {
  auto doc = ParseYaml(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  // A parse error does not stop the caller: the failure is recorded and an empty document is
  // returned, so the caller's later checks may fail as well.
  return doc ? std::move(*doc) : YamlDocument();
}

// The value of `key` in the root mapping (no merges).
YamlId valueOf(const YamlDocument& doc, std::string_view key) {
  // Items of a mapping alternate key and value, hence the step of two. Writing the bound as i + 1
  // < size keeps it right for an empty mapping, where size - 1 would wrap around. The first match
  // is returned, so a repeated key yields its first value.
  auto items = doc.Items(doc.Root());
  for (size_t i = 0; i + 1 < items.size(); i += 2) {
    if (doc.Text(items[i]) == key) {
      return items[i + 1];
    }
  }
  ADD_FAILURE() << "no key " << key;
  return kYamlNone;
}

// Each row is one value placed after "v: ". The type is compared for every row; the other fields
// only matter for the type they belong to, so text and null rows leave them at their defaults.
TEST(YamlScalarTest, ResolvesYaml11Types) {
  const struct {
    const char* name;
    const char* value;  // written after "v: "
    YamlType type;
    int64_t integer = 0;
    // False means the text is an integer that does not fit in int64_t: 9223372036854775808 is
    // still a kInt, one above INT64_MAX, and its integer field is then not compared.
    bool in_range = true;
    double floating = 0;
    bool boolean = false;
  } kCases[] = {
      {"empty", "", YamlType::kNull},
      {"tilde", "~", YamlType::kNull},
      {"null", "null", YamlType::kNull},
      {"Null", "Null", YamlType::kNull},
      {"NULL", "NULL", YamlType::kNull},
      {"nUll is text", "nUll", YamlType::kStr},
      {"y", "y", YamlType::kBool, 0, true, 0, true},
      {"Yes", "Yes", YamlType::kBool, 0, true, 0, true},
      {"ON", "ON", YamlType::kBool, 0, true, 0, true},
      {"True", "True", YamlType::kBool, 0, true, 0, true},
      {"N", "N", YamlType::kBool, 0, true, 0, false},
      {"off", "off", YamlType::kBool, 0, true, 0, false},
      {"FALSE", "FALSE", YamlType::kBool, 0, true, 0, false},
      {"tRue is text", "tRue", YamlType::kStr},
      {"quoted true is text", "\"true\"", YamlType::kStr},
      {"single-quoted number is text", "'12'", YamlType::kStr},
      {"block scalar is text", "|\n  12\n", YamlType::kStr},
      {"decimal", "2048", YamlType::kInt, 2048},
      {"signed", "-1_000", YamlType::kInt, -1000},
      {"plus", "+7", YamlType::kInt, 7},
      {"sign alone is text", "+", YamlType::kStr},
      {"two signs is text", "+-7", YamlType::kStr},
      {"hex", "0x800", YamlType::kInt, 2048},
      {"hex underscores", "0xFF_FF", YamlType::kInt, 65535},
      {"octal 0o", "0o17", YamlType::kInt, 15},
      {"octal leading zero", "010", YamlType::kInt, 8},
      {"binary", "0b101", YamlType::kInt, 5},
      {"zero", "0", YamlType::kInt, 0},
      {"int64 max", "9223372036854775807", YamlType::kInt, INT64_MAX},
      {"int64 min", "-9223372036854775808", YamlType::kInt, INT64_MIN},
      {"just over max", "9223372036854775808", YamlType::kInt, 0, false},
      {"hex over max", "0x8000000000000000", YamlType::kInt, 0, false},
      {"bad octal digit is text", "08", YamlType::kStr},
      {"bare prefix is text", "0x", YamlType::kStr},
      {"prefix and underscore is text", "0b_", YamlType::kStr},
      {"float", "2048.7", YamlType::kFloat, 0, true, 2048.7},
      {"negative float", "-0.5", YamlType::kFloat, 0, true, -0.5},
      {"exponent", "1.5e3", YamlType::kFloat, 0, true, 1500},
      {"leading dot", ".5", YamlType::kFloat, 0, true, 0.5},
      {"inf", ".inf", YamlType::kFloat, 0, true, HUGE_VAL},
      {"minus Inf", "-.Inf", YamlType::kFloat, 0, true, -HUGE_VAL},
      {"nan takes no sign", "-.nan", YamlType::kStr},
      {"exponent without a dot", "1e3", YamlType::kFloat, 0, true, 1000},
      {"signed exponent", "2.5E-1", YamlType::kFloat, 0, true, 0.25},
      {"underscores in a float", "1_000.5", YamlType::kFloat, 0, true, 1000.5},
      {"exponent without digits is text", "1.5e", YamlType::kStr},
      {"exponent sign without digits is text", "1.5e+", YamlType::kStr},
      {"text after the exponent", "1.5e3x", YamlType::kStr},
      {"too large is infinite", "1e999", YamlType::kFloat, 0, true, HUGE_VAL},
      {"too small is zero", "1.0e-999", YamlType::kFloat, 0, true, 0},
      {"two dots is text", "1.2.3", YamlType::kStr},
      {"date is text", "2001-12-14", YamlType::kStr},
      {"word", "big", YamlType::kStr},
      {"str tag", "!!str 123", YamlType::kStr},
      {"int tag on quoted", "!!int \"12\"", YamlType::kInt, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // With the empty value the text is just "v: ", a key with nothing after it, which must resolve
    // to null and not to an empty string.
    const YamlDocument doc = parseOrDie(std::string("v: ") + c.value);
    const YamlScalar s = ResolveYamlScalar(doc, valueOf(doc, "v"));
    EXPECT_EQ(s.type, c.type);
    // The branches test the expected type, not the resolved one, so a wrongly typed result shows
    // its wrong payload as well as its wrong type.
    if (c.type == YamlType::kInt) {
      EXPECT_EQ(s.int_in_range, c.in_range);
      if (c.in_range) {
        EXPECT_EQ(s.integer, c.integer);
      }
    }
    if (c.type == YamlType::kFloat) {
      // Exact equality also works for the infinite rows, since an infinity equals itself. NaN does
      // not, which is why it has a test of its own.
      EXPECT_EQ(s.floating, c.floating);
    }
    if (c.type == YamlType::kBool) {
      EXPECT_EQ(s.boolean, c.boolean);
    }
  }
}

// NaN is unequal even to itself, so it cannot be a row compared with EXPECT_EQ. The signed form
// "-.nan" is in the table above, as text.
TEST(YamlScalarTest, NanResolvesAsFloat) {
  const YamlDocument doc = parseOrDie("v: .NaN");
  const YamlScalar s = ResolveYamlScalar(doc, valueOf(doc, "v"));
  EXPECT_EQ(s.type, YamlType::kFloat);
  EXPECT_TRUE(std::isnan(s.floating));
}

TEST(YamlParseTest, ComposesNodesWithLinesStylesAndText) {
  const YamlDocument doc = parseOrDie("# head\na: plain\nb: 'quoted'\nc:\n  - x\n  - {k: v}\n");
  ASSERT_EQ(doc.Kind(doc.Root()), YamlKind::kMapping);
  // Three pairs make six items, since keys and values are both counted.
  EXPECT_EQ(doc.Items(doc.Root()).size(), 6u);
  const YamlId a = valueOf(doc, "a");
  EXPECT_EQ(doc.Text(a), "plain");
  EXPECT_EQ(doc.Style(a), YamlStyle::kPlain);
  EXPECT_EQ(doc.Line(a), 2u);
  EXPECT_EQ(doc.Style(valueOf(doc, "b")), YamlStyle::kSingleQuoted);
  const YamlId c = valueOf(doc, "c");
  ASSERT_EQ(doc.Kind(c), YamlKind::kSequence);
  // Fatal on purpose: the checks below index item 1.
  ASSERT_EQ(doc.Items(c).size(), 2u);
  EXPECT_EQ(doc.Line(doc.Items(c)[1]), 6u);
  EXPECT_EQ(doc.Kind(doc.Items(c)[1]), YamlKind::kMapping);
}

// A stream without content is a success with no root, not an error: parseOrDie also checks that
// the parse itself succeeded.
TEST(YamlParseTest, EmptyAndCommentOnlyStreamsHaveNoRoot) {
  for (const char* text : {"", "# only a comment\n\n# another\n", "\n\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseOrDie(text).Root(), kYamlNone);
  }
}

// Equal ids show that an alias leads to the very node that was anchored. A small text can
// therefore stand for a huge tree, which is what the alias budget tested next keeps in check.
TEST(YamlParseTest, AliasIsTheAnchoredNodeNotACopy) {
  const YamlDocument doc = parseOrDie("a: &x [1, 2, 3]\nb: *x\nc: &s text\nd: *s\n");
  EXPECT_EQ(valueOf(doc, "a"), valueOf(doc, "b"));
  EXPECT_EQ(valueOf(doc, "c"), valueOf(doc, "d"));
}

// Aliases are charged what they repeat: scalar text plus one byte a node,
// against the larger of the document's size and 1 MiB; the alias that passes
// the budget is named by its line.
TEST(YamlParseTest, AliasesAreChargedTheBytesTheyRepeat) {
  auto repeated = [](const std::string& anchored, int aliases) {
    std::string text = "a: &a " + anchored + "\nlist:\n";
    for (int i = 0; i < aliases; ++i) {
      text += "- *a\n";
    }
    return text;
  };
  // Each level repeats the one before ten times. a0 costs 30 bytes of text and 11 nodes, 41 in
  // all; a1 then costs 411, a2 4111, a3 41111 and a4 411111. The aliases up to a4 have spent
  // 456740, and the second *a4 inside a5 passes 1048576, so the error names a5's line, 6.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 30; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    }
    laughs += "]\n";
  }
  // 100000 empty strings and their sequence cost 100001 through the per-node byte alone. Ten
  // aliases stay under 1048576 and the eleventh passes it. Without that byte these aliases would
  // cost nothing.
  std::string empties = "[";
  for (int i = 0; i < 100000; ++i) {
    empties += "'',";
  }
  empties += "]";
  // Near the size reported: a 4 MiB configuration, its one scalar aliased 100 times.
  const std::string big = repeated(std::string((4 << 20) - 600, 'x'), 100);
  const struct {
    const char* name;
    std::string text;
    // The line of the alias that passes the budget, not of the anchor it refers to.
    int error_line;  // 0: accepted
    // Appears in the error text. The last row expects the text's own size, because that is larger
    // than 1 MiB: one alias of 4193705 bytes fits within the 4194217 of the whole text, the second
    // does not.
    size_t budget;
  } kCases[] = {
      // 4 aliases of 262143 bytes of text and one node: exactly 1 MiB.
      {"at the minimum budget", repeated(std::string(262143, 'x'), 4), 0, 1 << 20},
      {"one byte past it", repeated(std::string(262144, 'x'), 4), 6, 1 << 20},
      {"empty values are not free", repeated(empties, 11), 13, 1 << 20},
      {"nested aliases", laughs, 6, 1 << 20},
      {"one large scalar repeated", big, 4, big.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYaml(c.text);
    if (c.error_line == 0) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(doc.has_value()) << doc.error().Text();
      continue;
    }
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), "yaml: line " + std::to_string(c.error_line) +
                                      ": aliases repeat more than " + std::to_string(c.budget) +
                                      " bytes");
  }
}

// What follows the first document is malformed in each case: an unclosed sequence, stray
// indicators, an unclosed quote, a tab as indentation. Reading past the end marker would turn a
// good first document into an error.
TEST(YamlParseTest, OnlyTheFirstDocumentIsRead) {
  const char* kCases[] = {
      "a: 1\n---\nb: [unclosed\n",
      "a: 1\n...\n@@@ : : :\n",
      "--- \na: 1\n--- \n\"never closed\n",
      "a: 1\n---\n\tbad: tab\n",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    const YamlDocument doc = parseOrDie(text);
    ASSERT_NE(doc.Root(), kYamlNone);
    // Two items are the single pair a: 1.
    EXPECT_EQ(doc.Items(doc.Root()).size(), 2u);
  }
}

TEST(YamlParseTest, ErrorsNameTheLine) {
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } kCases[] = {
      {"unclosed flow", "a: 1\nb: [x, y\nc: 2\n", "yaml: line 3: did not find expected ',' or ']'"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
      {"unknown anchor", "a: 1\nb: *nope\n", "yaml: line 2: unknown anchor 'nope' referenced"},
      {"self reference", "a: &x [*x]\n", "yaml: line 1: unknown anchor 'x' referenced"},
      {"invalid utf-8", "a: 1\nb: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseYaml(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), c.error);
  }
}

TEST(YamlParseTest, NestingIsLimited) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  // Exactly the limit is accepted. The next text has the same brackets inside a root mapping,
  // which adds the one level too many.
  EXPECT_TRUE(ParseYaml(nested(kYamlMaxDepth)).has_value());

  auto too_deep = ParseYaml("a: 1\nb: " + nested(kYamlMaxDepth));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Text(), "yaml: line 2: document nested deeper than 64 levels");

  // A megabyte of opening brackets is refused at once, not parsed.
  auto huge = ParseYaml(std::string(1 << 20, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(), "yaml: line 1: document nested deeper than 64 levels");

  // Line i is indented by 2 * i spaces, so each dash opens a sequence inside the one above. The
  // limit thus holds for block style as well as for brackets.
  std::string block;
  for (int i = 0; i < 100; ++i) {
    block += std::string(static_cast<size_t>(i) * 2, ' ') + "- \n";
  }
  EXPECT_FALSE(ParseYaml(block).has_value());
}

// Each repeated key as "key first_line line".
std::vector<std::string> duplicates(std::string_view text, std::string_view key) {
  const YamlDocument doc = parseOrDie(text);
  std::vector<std::string> out;
  for (const YamlDuplicateKey& d : YamlDuplicateKeys(doc, valueOf(doc, key))) {
    // Both line numbers are kept so that a case can tell which occurrence a repeat is measured
    // against.
    out.push_back(d.key + " " + std::to_string(d.first_line) + " " + std::to_string(d.line));
  }
  return out;
}

TEST(YamlDuplicateKeysTest, RepeatsAgainstTheFirstMergeKeysAside) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    const char* text;
    V want;
  } kCases[] = {
      {"none", "m: {a: 1, b: 2}\n", {}},
      {"twice and three times", "m:\n  a: 1\n  b: 2\n  a: 3\n  a: 4\n", {"a 2 4", "a 2 5"}},
      {"quoted and plain spell one key", "m: {a: 1, 'a': 2}\n", {"a 1 1"}},
      {"merge keys repeat, an override is no repeat",
       "b: &b {a: 1}\nm:\n  <<: *b\n  <<: {c: 2}\n  a: 3\n",
       {}},
      {"nested mappings are their own", "m: {a: {x: 1}, b: {x: 2}}\n", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(duplicates(c.text, "m"), c.want);
  }
}

// Keys of the pairs a walker yields, as "key=value" texts.
std::vector<std::string> walk(std::string_view text, std::string_view key,
                              std::vector<YamlProblem>* problems = nullptr) {
  const YamlDocument doc = parseOrDie(text);
  YamlMappingWalker walker(doc);
  std::vector<YamlProblem> local;
  // Problems go to the caller's list when one is given; otherwise they land in a local list and
  // are dropped, so a test that cares about them must pass its own.
  auto pairs = walker.Pairs(valueOf(doc, key), problems ? *problems : local);
  EXPECT_TRUE(pairs.has_value());
  std::vector<std::string> out;
  // A refused walk has already failed the check above; value_or then gives an empty list instead
  // of reading a value that is not there.
  for (const auto& [k, v] : pairs.value_or(std::vector<YamlMappingWalker::Pair>{})) {
    out.push_back(std::string(doc.Text(k)) + "=" + std::string(doc.Text(v)));
  }
  return out;
}

TEST(YamlMergeTest, MergedPairsComeFirstAndExplicitKeysOverride) {
  using V = std::vector<std::string>;
  // base's b=2 is dropped although m's own b comes before the merge key: an explicit key wins
  // wherever the merge key stands.
  EXPECT_EQ(walk("base: &b {a: 1, b: 2}\nm:\n  b: 3\n  <<: *b\n  c: 4\n", "m"),
            (V{"a=1", "b=3", "c=4"}));
  // Earlier mappings of a merge sequence win over later ones.
  EXPECT_EQ(walk("x: &x {a: x1}\ny: &y {a: y1, b: y2}\nm: {<<: [*x, *y], c: 5}\n", "m"),
            (V{"a=x1", "b=y2", "c=5"}));
  // Merges nest: a merged mapping brings its own merged keys.
  EXPECT_EQ(walk("x: &x {a: 1}\ny: &y {<<: *x, b: 2}\nm: {<<: *y}\n", "m"), (V{"a=1", "b=2"}));
  // A quoted "<<" is an ordinary key.
  EXPECT_EQ(walk("m: {'<<': 1}\n", "m"), (V{"<<=1"}));
  // The merge tag makes a merge key too.
  EXPECT_EQ(walk("b: &b {a: 1}\nm: {!!merge <<: *b, c: 2}\n", "m"), (V{"a=1", "c=2"}));
  // A key repeated inside one merged mapping keeps both pairs; it only
  // shuts out the mappings merged after it.
  EXPECT_EQ(walk("x: &x {a: 1, a: 2}\ny: &y {a: 3, b: 4}\nm: {<<: [*x, *y]}\n", "m"),
            (V{"a=1", "a=2", "b=4"}));
}

TEST(YamlMergeTest, BadMergeValueIsAProblemNotAFailure) {
  std::vector<YamlProblem> problems;
  // The good pair survives next to the bad merge key. The tag in the message is that of the
  // offending item, a string here, not of the sequence around it.
  EXPECT_EQ(walk("m:\n  a: 1\n  <<: [scalar]\n", "m", &problems), std::vector<std::string>{"a=1"});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 3u);
  EXPECT_EQ(problems[0].text,
            "merge key '<<' needs a mapping or a sequence of mappings, not !!str");

  // Problems come in document order, those inside a merged mapping included.
  problems.clear();
  // The first item of the merge sequence is a mapping whose own merge value, 1, is bad; the second
  // item, 2, is no mapping at all. Both are reported, and a: 1 is still merged.
  EXPECT_EQ(walk("m:\n  <<:\n    - {<<: 1, a: 1}\n    - 2\n", "m", &problems),
            std::vector<std::string>{"a=1"});
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].line, 3u);
  EXPECT_EQ(problems[0].text,
            "merge key '<<' needs a mapping or a sequence of mappings, not !!int");
  EXPECT_EQ(problems[1].line, 4u);
  EXPECT_EQ(problems[1].text,
            "merge key '<<' needs a mapping or a sequence of mappings, not !!int");
}

TEST(YamlMergeTest, ExponentialMergesAreRefused) {
  // Few enough levels that the aliases stay within their byte budget: the
  // walker's own budget must stop the doubling.
  std::string text = "m0: &m0 {a: 1, b: 2}\n";
  // Each mapping merges the one before it twice, so the work doubles per level: m11 reaches m0's
  // two pairs 2048 times, 4096 pairs in all, although only the keys a and b could remain.
  for (int i = 1; i < 12; ++i) {
    const std::string prev = "*m" + std::to_string(i - 1);
    text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [" + prev + ", " + prev +
            "]}\n";
  }
  text += "top: {<<: *m11}\n";
  const YamlDocument doc = parseOrDie(text);
  // The small limit stops the walk well before those 4096 pairs, and the error text repeats the
  // number.
  YamlMappingWalker walker(doc, 1000);
  std::vector<YamlProblem> problems;
  auto pairs = walker.Pairs(valueOf(doc, "top"), problems);
  ASSERT_FALSE(pairs.has_value());
  EXPECT_EQ(pairs.error().Text(),
            "yaml: document expands to more than 1000 entries through aliases and merge keys");
}

TEST(YamlMergeTest, MergeChainsAreLimited) {
  std::string text = "m0: &m0 {a: 1}\n";
  // Mapping i is on line i + 1 and merges just its predecessor. The text is never nested deeply,
  // so the parser accepts it and the walker has to count the chain itself.
  for (int i = 1; i <= 70; ++i) {
    text += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
            std::to_string(i - 1) + "}\n";
  }
  const YamlDocument doc = parseOrDie(text);
  YamlMappingWalker walker(doc);
  std::vector<YamlProblem> problems;
  auto pairs = walker.Pairs(valueOf(doc, "m70"), problems);
  ASSERT_FALSE(pairs.has_value());
  EXPECT_EQ(pairs.error().Text(), "yaml: line 6: merge keys chained deeper than 64 levels");
}

}  // namespace
}  // namespace orvane::platform
