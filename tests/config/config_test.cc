// SPDX-License-Identifier: Apache-2.0
#include "config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvane::config {
namespace {

using Strings = std::vector<std::string>;

// Feeds small YAML documents to DecodeConfig and compares either the filled Config or the error
// text. Many tests pass a table of Case rows to runCases, which presets two members before each
// decode so that a row can tell a member left alone from one that was reset. Tests that need
// another starting Config, several errors at once or the list of unknown keys call DecodeConfig
// directly. The hostile documents mostly go through expectPromptly, which adds a time bound. Error
// texts are largely compared whole, so a change in wording, order or line numbering in the decoder
// shows up here.
TEST(DecodeConfigTest, DecodesEveryMember) {
  // The flags are spelled differently on purpose of coverage (yes, on, true, Y, True, ON), CN is
  // an unquoted number that has to arrive as text, and the unknown mapping at the end must not
  // fail the decode. The paths differ between the top level and signer, so a value stored in the
  // wrong member is noticed.
  const char* kYaml = R"(
enckeyfile: /keys/enc.key
isca: yes
isclient: on
cert: /out/cert.pem
key: /out/key.pem
startdate: 2024-01-02T03:04:05Z
expiry: 8760
keysize: 2048
skipkeyencryption: true
subject:
  C: GB
  O: Example
  OU: Ops
  L: Leeds
  ST: Yorkshire
  CN: 12345
san: [a.example, 10.0.0.1]
signer: {cert: /ca/ca.pem, key: /ca/ca.key, encrypted: Y}
passphrasefile: /out/pass
passphrase: [1, 2, 3]
updatekeypassphrase: True
reusekey: ON
auth: {group: client, datasetid: ds-1}
unknown: {anything: [goes]}
)";
  Config c;
  auto r = DecodeConfig(kYaml, c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(c.EncKeyFile, "/keys/enc.key");
  EXPECT_TRUE(c.IsCA);
  EXPECT_TRUE(c.IsClient);
  EXPECT_EQ(c.CertFile, "/out/cert.pem");
  EXPECT_EQ(c.KeyFile, "/out/key.pem");
  EXPECT_EQ(c.StartDate, "2024-01-02T03:04:05Z");
  EXPECT_EQ(c.Expiry, 8760);
  EXPECT_EQ(c.KeySize, 2048);
  EXPECT_TRUE(c.SkipKeyEncryption);
  EXPECT_EQ(c.Subject.Country, "GB");
  EXPECT_EQ(c.Subject.Organization, "Example");
  EXPECT_EQ(c.Subject.OrganizationalUnit, "Ops");
  EXPECT_EQ(c.Subject.Locality, "Leeds");
  EXPECT_EQ(c.Subject.Province, "Yorkshire");
  EXPECT_EQ(c.Subject.CommonName, "12345");
  EXPECT_EQ(c.SubjectAltNames, (Strings{"a.example", "10.0.0.1"}));
  EXPECT_EQ(c.Signer.CertFile, "/ca/ca.pem");
  EXPECT_EQ(c.Signer.KeyFile, "/ca/ca.key");
  EXPECT_TRUE(c.Signer.Encrypted);
  EXPECT_EQ(c.PassphraseFile, "/out/pass");
  // The list [1, 2, 3] is well formed and passes the decoder's checks, yet nothing of it is
  // stored.
  EXPECT_EQ(c.Passphrase.size(), 0u);
  EXPECT_TRUE(c.UpdateKeyPassphrase);
  EXPECT_TRUE(c.ReuseKey);
  EXPECT_EQ(c.Auth.Group, "client");
  EXPECT_EQ(c.Auth.DatasetID, "ds-1");
}

// One row of a table. A non-null error selects the failing path, and check is then not called and
// may be nullptr. With error left null, check must be callable, because runCases invokes it
// without testing it. The error pointer is only borrowed, so a std::string behind it has to live
// until runCases returns.
struct Case {
  const char* name;
  std::string yaml;
  std::function<void(const Config&)> check;  // for documents that decode
  const char* error = nullptr;               // for documents that fail
};

// Decodes each row into a fresh Config, so rows cannot affect one another. A row that succeeds
// where it should fail, or the reverse, ends the whole table, since ASSERT returns from this
// function. A wrong text or value only records a failure and the next row still runs.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    // The preset is non-zero so that a reset is visible: `keysize: ~` must turn 4096 into 0, while
    // an empty document must leave 4096. It also limits what rows can say, as a document that
    // picks an ecdsa or ed25519 keytype without setting keysize to 0 or null is refused with this
    // size in place.
    config.KeySize = 4096;  // a value set before decoding
    config.Subject.Locality = "kept";
    auto r = DecodeConfig(c.yaml, config);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      c.check(config);
    }
  }
}

TEST(DecodeConfigTest, DocumentShape) {
  // Checks both presets from runCases and two members it leaves at their defaults, so it catches a
  // decoder that resets members as well as one that fills them.
  const auto untouched = [](const Config& c) {
    EXPECT_EQ(c.KeySize, 4096);
    EXPECT_EQ(c.Subject.Locality, "kept");
    EXPECT_EQ(c.KeyFile, "");
    EXPECT_TRUE(c.SubjectAltNames.empty());
  };
  runCases({
      {"empty input", "", untouched},
      {"comments only", "# nothing\n  # here\n", untouched},
      {"null document", "~\n", untouched},
      {"bare document marker", "---\n", untouched},
      {"unknown keys ignored", "nope: 1\nKEY: x\nKeySize: 1\n", untouched},
      {"lower-case subject key ignored", "subject: {cn: x}\n",
       [](const Config& c) { EXPECT_EQ(c.Subject.CommonName, ""); }},
      {"only the first document", "key: a\n---\nkey: b\n: [ { bad\n",
       [](const Config& c) { EXPECT_EQ(c.KeyFile, "a"); }},
      {"top-level sequence", "- key: a\n", nullptr,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into Config"},
      {"top-level scalar", "just text\n", nullptr,
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into Config"},
      {"syntax error", "key: a\ncert: [b\nsan: c\n", nullptr,
       "yaml: line 3: did not find expected ',' or ']'"},
  });
}

// Only unquoted boolean words count: a quoted "true" is a string and 1 is an integer, and both are
// refused. Case matters too, as Off and ON are accepted but tRUE is plain text. The rows for off
// and null first set isca to true, so the false they expect can only come from the second line.
TEST(DecodeConfigTest, Flags) {
  runCases({
      {"yes", "isca: yes", [](const Config& c) { EXPECT_TRUE(c.IsCA); }},
      {"on", "isca: on", [](const Config& c) { EXPECT_TRUE(c.IsCA); }},
      {"off", "isca: yes\nisca: Off", [](const Config& c) { EXPECT_FALSE(c.IsCA); }},
      {"n", "isclient: n", [](const Config& c) { EXPECT_FALSE(c.IsClient); }},
      {"null is false", "isca: true\nisca:\n", [](const Config& c) { EXPECT_FALSE(c.IsCA); }},
      {"quoted true", "isca: \"true\"", nullptr,
       "yaml: unmarshal errors:\n  line 1: isca: cannot unmarshal !!str `true` into bool"},
      {"number", "isca: 1", nullptr,
       "yaml: unmarshal errors:\n  line 1: isca: cannot unmarshal !!int `1` into bool"},
      {"mixed case word", "reusekey: tRUE", nullptr,
       "yaml: unmarshal errors:\n  line 1: reusekey: cannot unmarshal !!str `tRUE` into bool"},
      {"sequence", "signer: {encrypted: [yes]}", nullptr,
       "yaml: unmarshal errors:\n  line 1: signer.encrypted: cannot unmarshal !!seq into bool"},
  });
}

// Text members take a scalar as it is written, without converting it first. Going through a number
// would turn 1.50 into 1.5 and 0x10 into 16, and going through a bool would lose the word yes. An
// unquoted null empties the member, whereas 'null' in quotes is four letters of text. The literal
// block keeps its inner line break and one final newline.
TEST(DecodeConfigTest, Texts) {
  runCases({
      {"number stays as written", "subject: {CN: 12345}",
       [](const Config& c) { EXPECT_EQ(c.Subject.CommonName, "12345"); }},
      {"float stays as written", "key: 1.50",
       [](const Config& c) { EXPECT_EQ(c.KeyFile, "1.50"); }},
      {"bool word stays text", "cert: yes", [](const Config& c) { EXPECT_EQ(c.CertFile, "yes"); }},
      {"hex stays text", "startdate: 0x10",
       [](const Config& c) { EXPECT_EQ(c.StartDate, "0x10"); }},
      {"null gives empty", "key: a\nkey: ~\n", [](const Config& c) { EXPECT_EQ(c.KeyFile, ""); }},
      {"quoted null is text", "key: 'null'", [](const Config& c) { EXPECT_EQ(c.KeyFile, "null"); }},
      {"block scalar", "key: |\n  two\n  lines\n",
       [](const Config& c) { EXPECT_EQ(c.KeyFile, "two\nlines\n"); }},
      {"sequence", "key: [a]", nullptr,
       "yaml: unmarshal errors:\n  line 1: key: cannot unmarshal !!seq into string"},
      {"mapping", "subject:\n  CN: {a: b}\n", nullptr,
       "yaml: unmarshal errors:\n  line 2: subject.CN: cannot unmarshal !!map into string"},
  });
}

// Integer members accept the YAML number forms and truncate floats toward zero, so -2.9 gives -2
// and not -3. A leading zero means octal: 010 is 8. The value 9223372036854775808 is one above
// INT64_MAX and keeps its !!int tag, but no longer fits. Key size has an upper bound of its own:
// 16384 passes and 0x4001, which is 16385, is refused with the number shown in decimal.
TEST(DecodeConfigTest, Integers) {
  // Builds the check for one expected size. The inner lambda captures want by value because it
  // runs later, inside runCases, when this call has long returned.
  const auto keysize = [](int64_t want) {
    return [want](const Config& c) { EXPECT_EQ(c.KeySize, want); };
  };
  runCases({
      {"decimal", "keysize: 2048", keysize(2048)},
      {"hex", "keysize: 0x800", keysize(2048)},
      {"leading zero octal", "keysize: 010", keysize(8)},
      {"0o octal", "keysize: 0o17", keysize(15)},
      {"binary", "keysize: 0b101", keysize(5)},
      {"underscores and sign", "keysize: -1_000", keysize(-1000)},
      {"float truncated", "keysize: 2048.7", keysize(2048)},
      {"negative float toward zero", "keysize: -2.9", keysize(-2)},
      {"min", "keysize: -9223372036854775808", keysize(INT64_MIN)},
      {"null", "keysize: ~", keysize(0)},
      {"word", "keysize: big", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!str `big` into int64"},
      {"too big", "keysize: 9223372036854775808", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!int "
       "`9223372036854775808` into int64"},
      {"float too big", "keysize: 1e19", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!float `1e19` into int64"},
      {"inf", "keysize: .inf", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!float `.inf` into int64"},
      {"nan", "keysize: .nan", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!float `.nan` into int64"},
      {"quoted number", "keysize: '2048'", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!str `2048` into int64"},
      {"bool", "keysize: yes", nullptr,
       "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!bool `yes` into int64"},
      {"largest key size", "keysize: 16384", keysize(16384)},
      {"over the largest key size", "isca: true\nkeysize: 0x4001", nullptr,
       "yaml: unmarshal errors:\n  line 2: keysize: 16385 bits is more than the largest key "
       "size, 16384 bits"},
  });
}

// Subject values, the dataset id and san entries are checked for control characters, but file
// paths are not, so a key path with a tab decodes. The doubled backslashes leave the escape for
// YAML to resolve: `\\0` in the C++ literal becomes a NUL byte only in the decoder. Messages print
// the character escaped, which keeps each error on a single line, and each bad san entry gets its
// own error with its own line.
TEST(DecodeConfigTest, NamesCarryNoControlCharacters) {
  // Accepts whatever was decoded, so its row only proves that the document is not refused. It
  // cannot be replaced by nullptr, since runCases calls check on each row that has no error.
  const auto none = [](const Config&) {};
  runCases({
      {"UTF-8 and punctuation pass", "subject: {CN: \"n\u00e9 $#\"}\nsan: ['*.a-b_c', 'sp ace']",
       [](const Config& c) {
         EXPECT_EQ(c.Subject.CommonName, "n\xc3\xa9 $#");
         EXPECT_EQ(c.SubjectAltNames, (std::vector<std::string>{"*.a-b_c", "sp ace"}));
       }},
      {"NUL in a subject value", "subject:\n  O: \"a\\0b\"", nullptr,
       "yaml: unmarshal errors:\n  line 2: subject.O: control character \\x00 in `a\\x00b`: a "
       "certificate cannot carry it"},
      {"DEL in the dataset id", "auth: {group: client, datasetid: \"d\\x7f\"}", nullptr,
       "yaml: unmarshal errors:\n  line 1: auth.datasetid: control character \\x7f in `d\\x7f`: a "
       "certificate cannot carry it"},
      {"line feed in a san entry, each entry reported", "san:\n- ok\n- \"a\\nb\"\n- \"\\e\"",
       nullptr,
       "yaml: unmarshal errors:\n  line 3: san: control character \\n in `a\\nb`: a certificate "
       "cannot carry it\n  line 4: san: control character \\x1b in `\\x1b`: a certificate cannot "
       "carry it"},
      {"paths are not names", "key: \"k\\tey\"", none},
  });
}

// The san list has two independent limits, one on the number of entries and one on the total bytes
// of names, and each is tried exactly at the limit and one step past it.
TEST(DecodeConfigTest, SanBounds) {
  std::string at_cap = "san:\n";
  for (int i = 0; i < 100000; ++i) {
    at_cap += "- n\n";
  }
  std::string over_cap = "isca: true\n" + at_cap + "- n\n";
  // One name of 1048576 bytes. Sixteen of them make 16777216 bytes, exactly 16 MiB, with no room
  // left for even a single character more.
  const std::string mib(1 << 20, 'a');
  std::string at_bytes = "san: [";
  for (int i = 0; i < 16; ++i) {
    at_bytes += mib + ", ";
  }
  // Copied before at_bytes gets its own ending, so both documents share the sixteen long names.
  // The `b` here brings the total to 16777217 bytes. The `~` added to the other is a null entry
  // that adds no bytes but still counts as an entry, hence 17 names in the accepted row.
  const std::string over_bytes = at_bytes + "b]";
  at_bytes += "~]";
  runCases({
      {"100000 entries", at_cap,
       [](const Config& c) { EXPECT_EQ(c.SubjectAltNames.size(), 100000u); }},
      {"100001 entries", over_cap, nullptr,
       "yaml: unmarshal errors:\n  line 3: san: 100001 entries, at most 100000"},
      {"16 MiB of names", at_bytes,
       [](const Config& c) { EXPECT_EQ(c.SubjectAltNames.size(), 17u); }},
      {"one byte more", over_bytes, nullptr,
       "yaml: unmarshal errors:\n  line 1: san: 16777217 bytes of names, at most 16 MiB"},
  });
}

// Expiry is stored in whole hours. A bare number is hours, and a duration is summed over its units
// and then cut toward zero: 1h30m gives 1, 59m59s gives 0 and -90m gives -1. Units can be mixed,
// as 1h3600000ms is one hour plus 3600 seconds, so 2. The largest row reaches INT64_MAX hours, a
// value that would overflow 64 bits if it were first turned into seconds.
TEST(DecodeConfigTest, Expiry) {
  const auto hours = [](int64_t want) {
    return [want](const Config& c) { EXPECT_EQ(c.Expiry, want); };
  };
  const char* kBadPrefix = "yaml: unmarshal errors:\n  line 1: expiry: cannot unmarshal ";
  const std::string bad_word =
      std::string(kBadPrefix) + "!!str `soon` into hours (an integer or a duration such as 36h)";
  const std::string bad_unit =
      std::string(kBadPrefix) + "!!str `3d` into hours (an integer or a duration such as 36h)";
  // A quoted number is a string to YAML, so it is read as a duration and fails for lack of a unit,
  // although the same digits without quotes are accepted as hours.
  const std::string no_unit =
      std::string(kBadPrefix) + "!!str `8760` into hours (an integer or a duration such as 36h)";
  const std::string too_long =
      std::string(kBadPrefix) +
      "!!str `9223372036854775808h` into hours (an integer or a duration such as 36h)";
  runCases({
      {"hours", "expiry: 8760", hours(8760)},
      {"float truncated", "expiry: 1.9", hours(1)},
      {"null", "expiry: 5\nexpiry:", hours(0)},
      {"duration hours", "expiry: 36h", hours(36)},
      {"duration compound", "expiry: 1h30m", hours(1)},
      {"duration minutes truncated", "expiry: 90m", hours(1)},
      {"duration under an hour", "expiry: 59m59s", hours(0)},
      {"duration seconds", "expiry: 7200s", hours(2)},
      {"duration fraction", "expiry: 2.5h", hours(2)},
      {"duration mixed units", "expiry: 1h3600000ms", hours(2)},
      {"duration micro sign", "expiry: 3600000000\xc2\xb5s", hours(1)},
      {"duration negative", "expiry: -90m", hours(-1)},
      {"duration quoted", "expiry: \"720h\"", hours(720)},
      {"duration largest", "expiry: 9223372036854775807h", hours(INT64_MAX)},
      {"word", "expiry: soon", nullptr, bad_word.c_str()},
      {"unknown unit", "expiry: 3d", nullptr, bad_unit.c_str()},
      {"quoted number has no unit", "expiry: '8760'", nullptr, no_unit.c_str()},
      {"too many hours", "expiry: 9223372036854775808h", nullptr, too_long.c_str()},
  });
}

// The window is either a period in seconds or a percentage, told apart by is_percent, and set
// records whether one was given at all. A null after a value clears set again. Zero hours is a
// valid period, but a share must lie strictly between 0 and 100, so both 0% and 100% are refused.
TEST(DecodeConfigTest, RenewBefore) {
  // Unlike expiry, a period keeps its minutes: 1h30m is 5400 seconds. The text member holds a form
  // with a unit, so a bare 720 is expected back as 720h. The lambda copies only the text pointer,
  // which is enough for the string literals passed here.
  const auto period = [](int64_t seconds, const char* text) {
    return [=](const Config& c) {
      EXPECT_TRUE(c.RenewBefore.set);
      EXPECT_FALSE(c.RenewBefore.is_percent);
      EXPECT_EQ(c.RenewBefore.seconds, seconds);
      EXPECT_EQ(c.RenewBefore.text, text);
    };
  };
  // The percentage is stored as written, 12.5 for 12.5%, and not as a fraction of one.
  const auto share = [](double percent, const char* text) {
    return [=](const Config& c) {
      EXPECT_TRUE(c.RenewBefore.set);
      EXPECT_TRUE(c.RenewBefore.is_percent);
      EXPECT_DOUBLE_EQ(c.RenewBefore.percent, percent);
      EXPECT_EQ(c.RenewBefore.text, text);
    };
  };
  // Builds the full error from the tag and value as the decoder shows them. The tag depends on how
  // YAML reads the scalar: -5 is an !!int, while -1h and 0% are !!str.
  const auto bad = [](const char* shown) {
    return std::string("yaml: unmarshal errors:\n  line 1: renewbefore: cannot unmarshal ") +
           shown + " into renewal window (hours, a duration such as 720h, or a share such as 33%)";
  };
  const std::string negative = bad("!!str `-1h`");
  const std::string negative_hours = bad("!!int `-5`");
  const std::string zero_share = bad("!!str `0%`");
  const std::string whole_share = bad("!!str `100%`");
  const std::string word = bad("!!str `soon`");
  const std::string flag = bad("!!bool `yes`");
  const std::string too_long = bad("!!str `2562048h`");
  const std::string quoted_hours = bad("!!str `720`");
  const std::string no_digits = bad("!!str `.%`");
  const std::string two_points = bad("!!str `1.2.3%`");
  const std::string trailing_number = bad("!!str `720h30`");
  // The longest period accepted is 2562047h, or 9223369200 seconds, and one hour more is refused.
  // That count of seconds does not fit in 32 bits, so its row multiplies with an LL constant where
  // 720 * 3600 can stay an int.
  runCases({
      {"absent", "expiry: 1", [](const Config& c) { EXPECT_FALSE(c.RenewBefore.set); }},
      {"null",
       "renewbefore: 720h\nrenewbefore:", [](const Config& c) { EXPECT_FALSE(c.RenewBefore.set); }},
      {"hours", "renewbefore: 720", period(720 * 3600, "720h")},
      {"zero hours", "renewbefore: 0", period(0, "0h")},
      {"duration", "renewbefore: 720h", period(720 * 3600, "720h")},
      {"compound keeps the minutes", "renewbefore: 1h30m", period(5400, "1h30m")},
      {"largest", "renewbefore: 2562047h", period(2562047LL * 3600, "2562047h")},
      {"share", "renewbefore: \"33%\"", share(33, "33%")},
      {"fractional share", "renewbefore: 12.5%", share(12.5, "12.5%")},
      {"negative duration", "renewbefore: -1h", nullptr, negative.c_str()},
      {"negative hours", "renewbefore: -5", nullptr, negative_hours.c_str()},
      {"share of nothing", "renewbefore: 0%", nullptr, zero_share.c_str()},
      {"share of everything", "renewbefore: 100%", nullptr, whole_share.c_str()},
      {"word", "renewbefore: soon", nullptr, word.c_str()},
      {"flag", "renewbefore: yes", nullptr, flag.c_str()},
      {"longer than any certificate", "renewbefore: 2562048h", nullptr, too_long.c_str()},
      {"quoted number has no unit", "renewbefore: '720'", nullptr, quoted_hours.c_str()},
      {"share without digits", "renewbefore: .%", nullptr, no_digits.c_str()},
      {"share with two points", "renewbefore: 1.2.3%", nullptr, two_points.c_str()},
      {"number after the last unit", "renewbefore: 720h30", nullptr, trailing_number.c_str()},
  });
}

// A duration with its unit, whole seconds from 0 to 24h; a bare number is
// refused because expiry reads one as hours.
TEST(DecodeConfigTest, Backdate) {
  // The check compares the stored seconds. An absent key, a null and 0s all end as 0, so the
  // member alone does not tell them apart.
  const auto seconds = [](int64_t want) {
    return [want](const Config& c) { EXPECT_EQ(c.Backdate, want); };
  };
  const auto bad = [](const char* shown) {
    return std::string("yaml: unmarshal errors:\n  line 1: backdate: cannot unmarshal ") + shown +
           " into backdate (a duration of whole seconds up to 24h with its unit, such as 90s, 5m "
           "or 1h)";
  };
  const std::string bare = bad("!!int `90`");
  const std::string quoted_bare = bad("!!str `90`");
  const std::string negative = bad("!!str `-5m`");
  const std::string too_long = bad("!!str `24h1s`");
  const std::string fraction = bad("!!str `1500ms`");
  const std::string word = bad("!!str `soon`");
  const std::string with_startdate =
      "yaml: unmarshal errors:\n  line 2: backdate cannot be set together with startdate";
  // What must be whole is the total, not the number in front of the unit: 1.5m is 90 seconds and
  // passes, while 1500ms is one and a half seconds and is refused. The upper bound is inclusive,
  // so 24h gives 86400 and 24h1s fails. Beside startdate a backdate of 0s is still accepted; the
  // conflict arises with a non-zero one.
  runCases({
      {"absent", "expiry: 1", seconds(0)},
      {"seconds", "backdate: 90s", seconds(90)},
      {"minutes", "backdate: 5m", seconds(300)},
      {"hour", "backdate: 1h", seconds(3600)},
      {"fraction of whole seconds", "backdate: 1.5m", seconds(90)},
      {"largest", "backdate: 24h", seconds(86400)},
      {"zero", "backdate: 0s", seconds(0)},
      {"null", "backdate: 5m\nbackdate:", seconds(0)},
      {"zero beside startdate", "startdate: Mar 7 09:30:00 2024\nbackdate: 0s", seconds(0)},
      {"bare number", "backdate: 90", nullptr, bare.c_str()},
      {"quoted bare number", "backdate: '90'", nullptr, quoted_bare.c_str()},
      {"negative", "backdate: -5m", nullptr, negative.c_str()},
      {"over a day", "backdate: 24h1s", nullptr, too_long.c_str()},
      {"part of a second", "backdate: 1500ms", nullptr, fraction.c_str()},
      {"word", "backdate: soon", nullptr, word.c_str()},
      {"with startdate", "startdate: Mar 7 09:30:00 2024\nbackdate: 5m", nullptr,
       with_startdate.c_str()},
  });
}

// The operator's keys: the old encryption-key file, the hook (a list of
// arguments, never a shell line), its deadline, and owner, group and mode.
TEST(DecodeConfigTest, OperatorKeys) {
  const auto err = [](const std::string& text) {
    return "yaml: unmarshal errors:\n  line 1: " + text;
  };
  const std::string hook_type =
      " into a list of a program and its arguments (no shell), such as [systemctl, reload, nginx]";
  const std::string shell_line =
      err("onchange: cannot unmarshal !!str `systemctl reload x`" + hook_type);
  const std::string empty_hook = err("onchange: cannot unmarshal !!seq" + hook_type);
  const std::string empty_program = empty_hook;
  const std::string nested = err("onchange: cannot unmarshal !!seq into string");
  const std::string timeout =
      err("onchangetimeout: cannot unmarshal !!int `0` into seconds (more than 0, at most 24h, "
          "such as 120 or 2m)");
  const std::string others = err(
      "mode: 0444 gives others access, and the key is among the files it applies to; use a mode "
      "such as 0440");
  const std::string decimal_digits =
      err("mode: cannot unmarshal !!str `0448` into mode (octal, "
          "such as 0440)");
  const std::string too_wide =
      err("mode: cannot unmarshal !!int `04440` into mode (octal, such as 0440)");
  runCases({
      {"defaults", "",
       [](const Config& c) {
         EXPECT_TRUE(c.OnChange.empty());
         EXPECT_EQ(c.OnChangeTimeout, 120);
         EXPECT_FALSE(c.Mode.has_value());
         EXPECT_EQ(c.Owner, "");
       }},
      {"all set",
       "oldenckeyfile: /etc/o.enc\nonchange: [systemctl, reload, 'a b']\nonchangetimeout: 3m\n"
       "owner: www-data\ngroup: \"33\"\nmode: 0440\n",
       [](const Config& c) {
         EXPECT_EQ(c.OldEncKeyFile, "/etc/o.enc");
         EXPECT_EQ(c.OnChange, (Strings{"systemctl", "reload", "a b"}));
         EXPECT_EQ(c.OnChangeTimeout, 180);
         EXPECT_EQ(c.Owner, "www-data");
         EXPECT_EQ(c.Group, "33");
         EXPECT_EQ(c.Mode, 0440u);
         EXPECT_EQ(c.key_lines.at("mode"), 6);
       }},
      {"mode as chmod writes it", "mode: 440", [](const Config& c) { EXPECT_EQ(c.Mode, 0440u); }},
      {"mode with 0o", "mode: 0o600", [](const Config& c) { EXPECT_EQ(c.Mode, 0600u); }},
      {"timeout in seconds", "onchangetimeout: 30",
       [](const Config& c) { EXPECT_EQ(c.OnChangeTimeout, 30); }},
      {"a shell line", "onchange: systemctl reload x", nullptr, shell_line.c_str()},
      {"no program", "onchange: []", nullptr, empty_hook.c_str()},
      {"an empty program", "onchange: ['', x]", nullptr, empty_program.c_str()},
      {"a nested list", "onchange: [[a]]", nullptr, nested.c_str()},
      {"no time", "onchangetimeout: 0", nullptr, timeout.c_str()},
      {"readable by others", "mode: 0444", nullptr, others.c_str()},
      {"not octal", "mode: 0448", nullptr, decimal_digits.c_str()},
      {"more than permission bits", "mode: 04440", nullptr, too_wide.c_str()},
  });
}

// A null entry is kept as an empty string, so the count and positions of the others do not shift.
// A second san key replaces the first list instead of adding to it, and a null clears it. A lone
// scalar is not promoted to a list of one; it is an error, as is a list inside the list.
TEST(DecodeConfigTest, SubjectAltNames) {
  const auto san = [](Strings want) {
    return [want](const Config& c) { EXPECT_EQ(c.SubjectAltNames, want); };
  };
  runCases({
      {"flow with null", "san: [a, ~, b]", san({"a", "", "b"})},
      {"block", "san:\n  - a\n  -\n  - 10.0.0.1\n", san({"a", "", "10.0.0.1"})},
      {"scalars as written", "san: [1, yes, 'x']", san({"1", "yes", "x"})},
      {"later wins", "san: [a]\nsan: [b, c]", san({"b", "c"})},
      {"null clears", "san: [a]\nsan:", san({})},
      {"empty", "san: []", san({})},
      {"scalar", "san: a.example", nullptr,
       "yaml: unmarshal errors:\n  line 1: san: cannot unmarshal !!str `a.example` into []string"},
      {"mapping", "san: {a: b}", nullptr,
       "yaml: unmarshal errors:\n  line 1: san: cannot unmarshal !!map into []string"},
      {"nested element", "san:\n  - a\n  - [b]\n", nullptr,
       "yaml: unmarshal errors:\n  line 3: san: cannot unmarshal !!seq into string"},
  });
}

// Nested records follow other rules than plain members. A repeated record is merged: O is
// overwritten by the second subject, CN survives from the first, and the preset Locality outlives
// both. A null record leaves its members as they were, whereas a null on a text or integer member
// resets it.
TEST(DecodeConfigTest, NestedRecords) {
  runCases({
      {"given twice merges member by member",
       "subject: {CN: a, O: first}\nkey: k\nsubject: {O: second, C: GB}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Subject.CommonName, "a");
         EXPECT_EQ(c.Subject.Organization, "second");
         EXPECT_EQ(c.Subject.Country, "GB");
         EXPECT_EQ(c.Subject.Locality, "kept");
       }},
      {"null leaves members", "subject:\nsigner: ~\n",
       [](const Config& c) {
         EXPECT_EQ(c.Subject.Locality, "kept");
         EXPECT_EQ(c.Signer.CertFile, "");
       }},
      {"unknown member ignored", "auth: {group: client, other: 1}",
       [](const Config& c) { EXPECT_EQ(c.Auth.Group, "client"); }},
      {"scalar", "subject: CN=x", nullptr,
       "yaml: unmarshal errors:\n  line 1: subject: cannot unmarshal !!str `CN=x` into Subject"},
      {"sequence", "auth:\n  - group\n", nullptr,
       "yaml: unmarshal errors:\n  line 2: auth: cannot unmarshal !!seq into Auth"},
  });
}

// A repeated key is not an error at this level; values are applied in document order, so the last
// one stays.
TEST(DecodeConfigTest, DuplicateKeysLaterWins) {
  runCases({
      {"text", "key: a\nkey: b", [](const Config& c) { EXPECT_EQ(c.KeyFile, "b"); }},
      {"integer", "keysize: 1\nkeysize: 2", [](const Config& c) { EXPECT_EQ(c.KeySize, 2); }},
  });
}

// Merged keys only fill gaps. A key written out in the mapping wins over a merged one whether it
// stands before or after `<<`, and in a list of merges the earlier mapping wins, the opposite of
// the rule for repeated keys. With [*a, *b], CN comes from a, and OU comes from b because a has
// none. The unknown key that carries an anchor is ignored itself, but its content stays available
// to aliases.
TEST(DecodeConfigTest, AnchorsAndMerges) {
  runCases({
      {"alias of a scalar", "key: &k /a/key\ncert: *k",
       [](const Config& c) { EXPECT_EQ(c.CertFile, "/a/key"); }},
      {"merge into the top level", "defaults: &d {keysize: 1024, key: d.key}\n<<: *d\nkey: k\n",
       [](const Config& c) {
         EXPECT_EQ(c.KeySize, 1024);
         EXPECT_EQ(c.KeyFile, "k");
       }},
      {"explicit key before the merge still wins", "subject:\n  CN: mine\n  <<: {CN: base, O: o}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Subject.CommonName, "mine");
         EXPECT_EQ(c.Subject.Organization, "o");
       }},
      {"sequence of merges, earlier wins",
       "a: &a {CN: from-a}\nb: &b {CN: from-b, OU: from-b}\nsubject: {<<: [*a, *b]}\n",
       [](const Config& c) {
         EXPECT_EQ(c.Subject.CommonName, "from-a");
         EXPECT_EQ(c.Subject.OrganizationalUnit, "from-b");
       }},
      {"san from an alias", "list: &l [x, y]\nsan: *l\n",
       [](const Config& c) {
         EXPECT_EQ(c.SubjectAltNames, (Strings{"x", "y"}));
       }},
      {"bad merge value", "subject:\n  <<: 5\n", nullptr,
       "yaml: unmarshal errors:\n  line 2: merge key '<<' needs a mapping or a sequence of "
       "mappings, not !!int"},
  });
}

// The value is checked as a list of integers from 0 to 255 and then dropped, so Passphrase stays
// empty even when the document is accepted. Errors give the tag but withhold the value, so no part
// of a passphrase is printed. A null is an error here, although it is allowed for the other
// members tried in these tables.
TEST(DecodeConfigTest, PassphraseKeyNeverSetsThePassphrase) {
  runCases({
      {"sequence of bytes", "passphrase: [1, 2, 3]\npassphrase: [0, 255]",
       [](const Config& c) { EXPECT_EQ(c.Passphrase.size(), 0u); }},
      {"empty sequence", "passphrase: []",
       [](const Config& c) { EXPECT_EQ(c.Passphrase.size(), 0u); }},
      {"scalar", "passphrase: abc", nullptr,
       "yaml: unmarshal errors:\n  line 1: passphrase: cannot unmarshal !!str (value withheld) "
       "into []uint8"},
      {"null", "passphrase:", nullptr,
       "yaml: unmarshal errors:\n  line 1: passphrase: cannot unmarshal !!null (value withheld) "
       "into []uint8"},
      {"out of range", "passphrase: [1, 256]", nullptr,
       "yaml: unmarshal errors:\n  line 1: passphrase: cannot unmarshal !!int (value withheld) "
       "into uint8"},
      {"negative", "passphrase: [-1]", nullptr,
       "yaml: unmarshal errors:\n  line 1: passphrase: cannot unmarshal !!int (value withheld) "
       "into uint8"},
      {"text element", "passphrase:\n  - 'a'\n", nullptr,
       "yaml: unmarshal errors:\n  line 2: passphrase: cannot unmarshal !!str (value withheld) "
       "into uint8"},
  });
}

// A type error does not stop the decode: the errors are gathered in line order and returned as one
// text. The Config is therefore partly filled when the call fails, and a caller cannot assume it
// is unchanged. The line break inside the quoted expiry is shown as an escape so that its error
// stays on one line.
TEST(DecodeConfigTest, EveryTypeErrorIsReportedAndOtherKeysStillDecode) {
  Config c;
  auto r = DecodeConfig(
      "keysize: big\n"
      "key: fine\n"
      "isca: 'yes'\n"
      "subject:\n"
      "  CN: [x]\n"
      "  O: org\n"
      "san: one\n"
      "expiry: \"line\\nbreak\"\n",
      c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "yaml: unmarshal errors:\n"
            "  line 1: keysize: cannot unmarshal !!str `big` into int64\n"
            "  line 3: isca: cannot unmarshal !!str `yes` into bool\n"
            "  line 5: subject.CN: cannot unmarshal !!seq into string\n"
            "  line 7: san: cannot unmarshal !!str `one` into []string\n"
            "  line 8: expiry: cannot unmarshal !!str `line\\nbreak` into hours (an integer or a "
            "duration such as 36h)");
  // Both values sit between failing keys, and Organization follows the bad CN in the same record,
  // so one bad member does not cost the record its others.
  EXPECT_EQ(c.KeyFile, "fine");
  EXPECT_EQ(c.Subject.Organization, "org");
}

TEST(DecodeConfigTest, KeyTypeAndChain) {
  const struct {
    const char* name;
    const char* yaml;
    KeyType type;
  } kTypes[] = {
      {"absent", "chain: out/chain.pem\n", KeyType::kRSA},
      {"null", "keytype: ~\n", KeyType::kRSA},
      {"rsa with its size", "keytype: rsa\nkeysize: 3072\n", KeyType::kRSA},
      {"ecdsa-p256", "keytype: ecdsa-p256\n", KeyType::kECDSAP256},
      {"quoted ecdsa-p384, keysize 0", "keytype: 'ecdsa-p384'\nkeysize: 0\n", KeyType::kECDSAP384},
      {"ed25519, keysize null", "keysize: ~\nkeytype: ed25519\n", KeyType::kEd25519},
  };
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.name);
    Config config;
    config.KeyType = KeyType::kEd25519;  // a decoded null or absence must not keep this
    // The document starts with a keytype of its own, so a keytype in the row is a repeat that has
    // to win, and a null there has to bring the type back to RSA. For the two ECDSA rows and
    // ed25519, a keysize that is absent, 0 or null is accepted.
    auto r = DecodeConfig(std::string("keytype: rsa\n") + c.yaml, config);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(config.KeyType, c.type);
  }
  Config config;
  ASSERT_TRUE(DecodeConfig("chain: out/chain.pem\n", config).has_value());
  EXPECT_EQ(config.ChainFile, "out/chain.pem");
  // Name and parse must be inverses for each type. The list is written by hand, so a new KeyType
  // has to be added here to be covered.
  for (KeyType t : {KeyType::kRSA, KeyType::kECDSAP256, KeyType::kECDSAP384, KeyType::kEd25519}) {
    EXPECT_EQ(ParseKeyType(KeyTypeName(t)), t);
  }
}

TEST(DecodeConfigTest, KeyTypeErrorsNameTheLine) {
  const char* kInto = " into keytype (rsa, ecdsa-p256, ecdsa-p384 or ed25519)";
  const struct {
    const char* name;
    const char* yaml;
    int64_t preset_size;  // KeySize before the decode
    std::string error;
  } kCases[] = {
      {"unknown name", "key: k\nkeytype: ecdsa-p521\n", 0,
       std::string("  line 2: keytype: cannot unmarshal !!str `ecdsa-p521`") + kInto},
      {"wrong case", "keytype: Ed25519\n", 0,
       std::string("  line 1: keytype: cannot unmarshal !!str `Ed25519`") + kInto},
      {"a number", "keytype: 256\n", 0,
       std::string("  line 1: keytype: cannot unmarshal !!int `256`") + kInto},
      {"a list", "keytype: [rsa]\n", 0,
       std::string("  line 1: keytype: cannot unmarshal !!seq") + kInto},
      {"size on the keysize line", "keytype: ecdsa-p256\nexpiry: 1\nkeysize: 2048\n", 0,
       "  line 3: keysize must be absent or 0 with keytype ecdsa-p256, not 2048"},
      {"negative size", "keysize: -1\nkeytype: ed25519\n", 0,
       "  line 1: keysize must be absent or 0 with keytype ed25519, not -1"},
      {"size from before the decode: the keytype line", "\nkeytype: ecdsa-p384\n", 4096,
       "  line 2: keysize must be absent or 0 with keytype ecdsa-p384, not 4096"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    // Set to 0 in the rows whose document carries its own size, so that only the last row tests a
    // size the document does not mention.
    config.KeySize = c.preset_size;
    auto r = DecodeConfig(c.yaml, config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "yaml: unmarshal errors:\n" + c.error);
  }
  // Values that only the caller set are not the document's error.
  Config preset;
  preset.KeyType = KeyType::kEd25519;
  preset.KeySize = 2048;
  // The same pair would be refused if the document itself said `keytype: ed25519`.
  EXPECT_TRUE(DecodeConfig("key: k\n", preset).has_value());
}

// The lists name exactly the keys the decoder reads, level by level: each
// listed key, given a nested sequence, draws a type error under its own name.
TEST(ConfigKeyNamesTest, ListExactlyTheDecodedKeys) {
  using Names = std::vector<std::string_view>;
  const struct {
    const char* name;
    ConfigLevel level;
    std::string record;  // empty: the top level
    Names keys;
  } kLevels[] = {
      {"top", ConfigLevel::kTop, "", {"enckeyfile",  "isca",
                                      "isclient",    "cert",
                                      "chain",       "key",
                                      "startdate",   "expiry",
                                      "backdate",    "keysize",
                                      "keytype",     "skipkeyencryption",
                                      "subject",     "san",
                                      "signer",      "passphrasefile",
                                      "passphrase",  "updatekeypassphrase",
                                      "reusekey",    "auth",
                                      "renewbefore", "oldenckeyfile",
                                      "onchange",    "onchangetimeout",
                                      "owner",       "group",
                                      "mode",        "acme"}},
      {"subject", ConfigLevel::kSubject, "subject", {"C", "O", "OU", "L", "ST", "CN"}},
      {"signer", ConfigLevel::kSigner, "signer", {"cert", "key", "encrypted"}},
      {"auth", ConfigLevel::kAuth, "auth", {"group", "datasetid"}},
      {"acme",
       ConfigLevel::kAcme,
       "acme",
       {"directory", "roots", "accountkey", "email", "agreetos", "eabkid", "eabhmacfile",
        "challenge", "listen", "webroot", "dnshook", "preferredchain"}},
  };
  for (const auto& level : kLevels) {
    SCOPED_TRACE(level.name);
    EXPECT_EQ(ConfigKeyNames(level.level), level.keys);
    for (std::string_view key : level.keys) {
      SCOPED_TRACE(key);
      const std::string shown =
          level.record.empty() ? std::string(key) : level.record + "." + std::string(key);
      const std::string yaml = level.record.empty()
                                   ? std::string(key) + ": [[x]]\n"
                                   : level.record + ":\n  " + std::string(key) + ": [[x]]\n";
      Config c;
      auto r = DecodeConfig(yaml, c);
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Text().find(": " + shown + ": cannot unmarshal !!seq into "),
                std::string::npos)
          << r.error().Text();
    }
  }
}

// Of 1000 characters the error shows the first 64 and then three dots, so a huge value cannot
// flood the message.
TEST(DecodeConfigTest, LongValuesAreShortenedInErrors) {
  Config c;
  auto r = DecodeConfig("keysize: " + std::string(1000, 'z') + "\n", c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "yaml: unmarshal errors:\n  line 1: keysize: cannot unmarshal !!str `" +
                std::string(64, 'z') + "...` into int64");
}

// Hostile documents must come back quickly with a result or a clear refusal;
// the bound here is only a sanity net, real timings live in the benchmark.
class HostileConfigTest : public ::testing::Test {
 protected:
  // Runs one decode and checks both its time and its outcome; a null error means it must succeed.
  // The clock is steady, so adjusting the system time does not disturb the measurement. The bound
  // is tested after the call returns, which means a slow decode is reported but not cut short.
  static void expectPromptly(const std::string& yaml, const char* error) {
    Config c;
    const auto start = std::chrono::steady_clock::now();
    auto r = DecodeConfig(yaml, c);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    if (error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), error);
    }
  }
};

// The brackets are never closed, so the text is also a syntax error. Getting the depth message
// instead shows that nesting is limited while the document is being parsed, long before the
// 200000th level.
TEST_F(HostileConfigTest, DeepNesting) {
  expectPromptly("san: " + std::string(200000, '['),
                 "yaml: line 1: document nested deeper than 64 levels");
}

TEST_F(HostileConfigTest, BillionLaughsAtSan) {
  // Refused at the alias that repeats more than the budget, before anything
  // is expanded.
  std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      laughs += (j ? ", *a" : "*a") + std::to_string(i - 1);
    }
    laughs += "]\n";
  }
  expectPromptly(laughs + "san: *a9\n", "yaml: line 6: aliases repeat more than 1048576 bytes");

  // A big list named through an alias, within the alias budget, is decoded.
  std::string repeated = "big: &big [";
  // The names and their commas come to 688890 characters, so repeating them once stays below
  // 1048576 bytes. The 100000 entries also sit exactly at the limit for san. The comma after the
  // last name adds no entry.
  for (int i = 0; i < 100000; ++i) {
    repeated += "n" + std::to_string(i) + ",";
  }
  repeated += "]\n";
  repeated += "san: *big\n";
  Config c;
  auto r = DecodeConfig(repeated, c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(c.SubjectAltNames.size(), 100000u);
  // The last name shows that the list was decoded to its end and in order.
  EXPECT_EQ(c.SubjectAltNames.back(), "n99999");
}

TEST_F(HostileConfigTest, RecordNamedByAliasTooOften) {
  std::string yaml = "s: &s {";
  for (int i = 0; i < 100000; ++i) {
    yaml += "k" + std::to_string(i) + ": v,";
  }
  yaml += "CN: x}\n";
  for (int i = 0; i < 1000; ++i) {
    yaml += "subject: *s\n";
  }
  expectPromptly(yaml, "yaml: line 3: aliases repeat more than 1048576 bytes");
}

// Which keys count as near misses: letter case, up to two edits (a swap of
// neighbours is one), fewer for the one- and two-letter subject keys, so that
// keys of other tools are not taken for ours.
TEST(SuggestKeyTest, NearMissesOnly) {
  const auto top = ConfigKeyNames(ConfigLevel::kTop);
  const auto subject = ConfigKeyNames(ConfigLevel::kSubject);
  const struct {
    const char* key;
    const std::vector<std::string_view>& known;
    const char* want;
  } kCases[] = {
      {"isCA", top, "isca"},
      {"ISCA", top, "isca"},
      {"sans", top, "san"},
      {"expiray", top, "expiry"},
      {"keyszie", top, "keysize"},
      {"passphrasfile", top, "passphrasefile"},
      {"reuse_key", top, "reusekey"},
      {"cn", subject, "CN"},
      {"c", subject, "C"},
      {"Cn", subject, "CN"},
      {"ownr", top, "owner"},
      {"vendor", top, ""},
      {"label", top, ""},  // "name" is two edits from "acme"
      {"version", top, ""},
      {"x", subject, ""},
      {"CX", subject, "CN"},
      {"XY", subject, ""},
      {"", top, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(SuggestKey(c.key, c.known), c.want);
  }
}

// Unknown keys are reported once per key node with their level and line, and
// the decode itself is unchanged.
TEST(DecodeConfigTest, ReportsUnknownKeys) {
  const std::string yaml =
      "base: &b\n  Cn: a\nsubject: *b\nsubject: *b\nsigner: {Key: k}\nisca: yes\nvendor: x\n";
  Config config;
  std::vector<UnknownKey> unknown;
  ASSERT_TRUE(DecodeConfig(yaml, config, unknown).has_value());
  EXPECT_TRUE(config.IsCA);
  ASSERT_EQ(unknown.size(), 4u);
  const struct {
    int line;
    const char* section;
    const char* key;
    const char* suggestion;
    const char* text;
  } kWant[] = {
      {1, "", "base", "", R"(config: line 1: unknown key "base" ignored)"},
      {2, "subject", "Cn", "CN",
       R"(config: line 2: unknown key "Cn" in subject ignored; did you mean "CN"?)"},
      {5, "signer", "Key", "key",
       R"(config: line 5: unknown key "Key" in signer ignored; did you mean "key"?)"},
      {7, "", "vendor", "", R"(config: line 7: unknown key "vendor" ignored)"},
  };
  for (size_t i = 0; i < unknown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(unknown[i].line, kWant[i].line);
    EXPECT_EQ(unknown[i].section, kWant[i].section);
    EXPECT_EQ(unknown[i].key, kWant[i].key);
    EXPECT_EQ(unknown[i].suggestion, kWant[i].suggestion);
    EXPECT_EQ(DescribeUnknownKey(unknown[i]), kWant[i].text);
  }
  EXPECT_EQ(DescribeUnknownKey(unknown[1], /*strict=*/true),
            R"(config: line 2: unknown key "Cn" in subject; did you mean "CN"?)");
}

// A key given twice is decoded with its later value and warned of with both
// lines and its level, once for a mapping reached through several aliases.
TEST(DecodeConfigTest, WarnsOfKeysGivenTwice) {
  const std::string yaml =
      "base: &b {CN: a, CN: b}\nsubject: *b\nauth: *b\nkey: one\nkey: two\n"
      "signer: {<<: [{cert: c, cert: e}], cert: d}\n";
  Config config;
  DecodeNotes notes;
  ASSERT_TRUE(DecodeConfig(yaml, config, notes).has_value());
  EXPECT_EQ(config.KeyFile, "two");
  EXPECT_EQ(config.Subject.CommonName, "b");
  EXPECT_EQ(config.Signer.CertFile, "d");
  std::vector<std::string> texts;
  for (const ConfigWarning& w : notes.warnings) {
    EXPECT_EQ(w.kind, ConfigWarning::Kind::kDuplicateKey);
    texts.push_back(w.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(config: line 1: key "CN" in subject given twice, on lines 1 and 1; )"
                       "the later value is used",
                       R"(config: line 5: key "key" given twice, on lines 4 and 5; )"
                       "the later value is used",
                       R"(config: line 6: key "cert" in signer given twice, on lines 6 and 6; )"
                       "the later value is used",
                   }));
  EXPECT_EQ(config.key_lines.at("key"), 5);
}

// Subject values are bounded in characters, not bytes: RFC 5280's 64 for the
// common name, organisation, unit and dataset ID, 128 for locality and
// province.
TEST(DecodeConfigTest, BoundsNameValues) {
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  for (int i = 0; i < 64; ++i) {
    accented += e_acute;
  }
  const struct {
    std::string yaml;
    bool ok;
  } kCases[] = {
      {"subject: {CN: " + std::string(64, 'c') + "}\n", true},
      {"subject: {CN: " + accented + "}\n", true},
      {"subject: {CN: " + accented + "x}\n", false},
      {"subject: {O: " + std::string(65, 'o') + "}\n", false},
      {"subject: {L: " + std::string(128, 'l') + "}\n", true},
      {"subject: {ST: " + std::string(129, 's') + "}\n", false},
      {"auth: {datasetid: " + std::string(65, 'd') + "}\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    Config config;
    auto r = DecodeConfig(c.yaml, config);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && !r) {
      EXPECT_NE(r.error().Text().find("line 1: "), std::string::npos) << r.error().Text();
      EXPECT_NE(r.error().Text().find(" characters in `"), std::string::npos) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace orvane::config
