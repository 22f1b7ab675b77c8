// The YAML adapter: scalar typing by the core schema, member order, what the
// safe reader refuses, and text that survives a write and a read unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/storage/yaml_json.h"

namespace morvane::storage {
namespace credentials_yaml_test {
namespace {

// Records a failure showing the input text and returns a null value, so one bad case does not stop
// the rest of the table.
OrderedJson parsed(const std::string& text) {
  auto result = parse_yaml(text);
  EXPECT_TRUE(result.ok()) << text << ": " << result.error();
  return result.ok() ? result.value() : OrderedJson();
}

// Like `parsed`: a failure is recorded and an empty string returned. Default options sort keys.
std::string emitted(const OrderedJson& value, YamlWriteOptions options = {}) {
  auto result = emit_yaml(value, options);
  EXPECT_TRUE(result.ok()) << result.error();
  return result.ok() ? result.value() : std::string();
}

// Booleans are only true/false in any of the shown casings; "yes" and "on" stay text. Numbers
// parse by base: "0o17" is 15, "0x1F" is 31, and "007" is decimal 7. "1e400" overflows to infinity
// and "-1e-400" underflows to negative zero. Malformed forms such as "1_000", "0x" and "-0x1" stay
// text. Quoting or a !!str tag keeps text, while !!int and !!float convert.
TEST(YamlRead, ScalarsAreTypedByTheCoreSchema) {
  struct Case {
    std::string yaml;
    OrderedJson expected;
  };
  const std::vector<Case> cases = {
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      {"true", true},
      {"False", false},
      {"TRUE", true},
      {"yes", "yes"},  // a boolean only in YAML 1.1
      {"on", "on"},
      {"42", 42},
      {"-17", -17},
      {"+5", 5},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"1.5", 1.5},
      {".5", 0.5},
      {"-2.", -2.0},
      {"1e3", 1000.0},
      {"6.02E+23", 6.02e23},
      {"-.inf", -HUGE_VAL},
      {"1e400", HUGE_VAL},
      {"-1e-400", -0.0},
      {".Inf", HUGE_VAL},
      {"1_000", "1_000"},
      {"0.1.2", "0.1.2"},
      {"1:20", "1:20"},
      {"0x", "0x"},
      {"-0x1", "-0x1"},
      {"1e", "1e"},
      {".", "."},
      {"'9200'", "9200"},
      {"\"true\"", "true"},
      {"'~'", "~"},
      {"\"\"", ""},
      {"!!str 5", "5"},
      {"!!int \"12\"", 12},
      {"!!float 3", 3.0},
      {"|\n  line one\n  line two\n", "line one\nline two\n"},
      {"plain text here", "plain text here"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.yaml);
    // Each scalar is read as the value of a one-member mapping, so the empty case is a key with no
    // value, which reads as null.
    OrderedJson value = parsed("value: " + test_case.yaml + "\n")["value"];
    EXPECT_EQ(value, test_case.expected) << value.dump();
    // Numeric equality ignores integer versus float, so the type is checked on its own. For
    // example, "!!float 3" must be the float 3.0, not the integer 3.
    EXPECT_EQ(value.type(), test_case.expected.type()) << value.dump();
  }
  // Checked with isnan because NaN never equals itself.
  EXPECT_TRUE(std::isnan(parsed("value: .nan\n")["value"].get<double>()));
  // Too large for 64 bits: a float, as the nearest a double holds.
  EXPECT_EQ(parsed("value: 99999999999999999999\n")["value"], 1e20);
}

TEST(YamlRead, MembersKeepTheFileOrderAndARepeatedKeyItsFirstPlace) {
  // "zeta" takes its last value, 2, but keeps its first position. The integer key 7 becomes the
  // text "7".
  OrderedJson tree = parsed("zeta: 1\nalpha:\n  b: [1, two, {c: null}]\n  a: x\nzeta: 2\n7: seven\n");
  EXPECT_EQ(tree.dump(), R"({"zeta":2,"alpha":{"b":[1,"two",{"c":null}],"a":"x"},"7":"seven"})");
}

// The reader accepts any top level. An empty or comment-only text is null, so rejecting
// non-mappings is left to the credentials loader.
TEST(YamlRead, TheTopLevelMayBeAnything) {
  EXPECT_EQ(parsed(""), nullptr);
  EXPECT_EQ(parsed("# only a comment\n"), nullptr);
  EXPECT_EQ(parsed("- a\n- b\n"), OrderedJson::array({"a", "b"}));
  EXPECT_EQ(parsed("just text"), "just text");
  EXPECT_EQ(parsed("{}"), OrderedJson::object());
}

TEST(YamlRead, RefusesWhatIsNotPlainData) {
  struct Case {
    std::string yaml;
    std::string expected_in_error;
  };
  // Ten levels, b through k, each listing eight aliases of the level before, on top of ten scalars
  // in "a". Fully expanded, k alone would hold 10 × 8^10 = 10,737,418,240 scalars. The reader must
  // stop on a count limit instead of expanding.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'k'; ++level) {
    std::string previous(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [*" + previous + ", *" + previous + ", *" + previous +
              ", *" + previous + ", *" + previous + ", *" + previous + ", *" + previous + ", *" + previous + "]\n";
  }
  const std::vector<Case> cases = {
      {"a: [1, 2\n", "line"},
      {"a: b: c\n", "line"},
      {"a: 1\n---\nb: 2\n", "single document"},
      {"run: !!python/object/apply:os.system [\"true\"]\n", "unsupported tag"},
      {"x: !custom value\n", "unsupported tag"},
      {"x: !custom {a: 1}\n", "unsupported tag"},
      {"x: !!binary aGVsbG8=\n", "unsupported tag"},
      {"x: !!int twelve\n", "does not match its tag"},
      {"? [a, b]\n: value\n", "key must be a scalar"},
      {"&a [*a]\n", "nested too deeply"},
      {laughs, "too many values"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.yaml.substr(0, 60));
    auto result = parse_yaml(test_case.yaml);
    // On an unexpected success, prints at most 200 characters of what was read.
    ASSERT_FALSE(result.ok()) << result.value().dump().substr(0, 200);
    EXPECT_NE(result.error().find(test_case.expected_in_error), std::string::npos) << result.error();
  }
}

// Texts that would read as numbers, booleans, null, comments, indicators or multi-line blocks are
// all double-quoted and read back unchanged. The keys k100 onward all have three digits, so
// sorting keeps them in insertion order and the read-back tree matches `entry`.
TEST(YamlWrite, EveryTextIsDoubleQuotedAndReadsBackAsText) {
  OrderedJson entry = OrderedJson::object();
  const std::vector<std::string> awkward = {
      "9200",   "true", "null", "~",       "",       "-1",        "1e3",  ".inf", "yes",
      "- item", "# not a comment", "a: b", "  padded  ", "line\nbreak\n", "tab\there", "quote \" and \\ back",
      "{\"type\": \"service_account\",\n \"private_key\": \"-----BEGIN KEY-----\\nabc\\n\"}", "ünïcödé ✓ 🚀",
      "bell\x07 and del\x7f", "'single'", "@at", "`tick", "%percent", "*star", "&amp", "!bang", "|pipe", ">fold"};
  for (size_t idx = 0; idx < awkward.size(); ++idx) entry["k" + std::to_string(100 + idx)] = awkward[idx];

  const std::string text = emitted(entry);
  EXPECT_NE(text.find("k100: \"9200\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("k101: \"true\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("k104: \"\"\n"), std::string::npos) << text;
  EXPECT_EQ(parsed(text), entry) << text;
}

// Keys sort bytewise, so "" < "9200" < "No" < "aws" < "sentry" < "true" < "with space"; uppercase
// sorts before lowercase. Sorting applies to nested keys too, but list items keep their order.
// Keys whose plain form would read differently, or not at all, are quoted.
TEST(YamlWrite, KeysAreSortedAtEveryDepthAndQuotedWhenAPlainKeyWouldChange) {
  OrderedJson tree = OrderedJson::parse(
      R"({"sentry": {"org_slug": "o", "api_key": "k", "type": "SENTRY"},
          "aws": {"tags": ["z", "a"], "region": "r"},
          "true": 1, "9200": 2, "with space": 3, "": 4, "No": 5})");
  const std::string text = emitted(tree);
  EXPECT_EQ(text,
            "\"\": 4\n"
            "\"9200\": 2\n"
            "\"No\": 5\n"
            "aws:\n"
            "  region: \"r\"\n"
            "  tags:\n"
            "    - \"z\"\n"
            "    - \"a\"\n"
            "sentry:\n"
            "  api_key: \"k\"\n"
            "  org_slug: \"o\"\n"
            "  type: \"SENTRY\"\n"
            "\"true\": 1\n"
            "\"with space\": 3\n");
  // Every key reads back as the same text.
  OrderedJson back = parsed(text);
  // Converted to Json so the comparison ignores member order and checks only each key's value.
  for (const auto& [key, value] : tree.items()) EXPECT_EQ(Json(back.at(key)), Json(value)) << key;

  // Unsorted, the tree's own order is kept.
  EXPECT_EQ(emitted(OrderedJson::parse(R"({"b": 1, "a": 2})"), {.sort_keys = false}), "b: 1\na: 2\n");
}

TEST(YamlWrite, NumbersBooleansAndNullKeepTheirTypes) {
  OrderedJson tree = OrderedJson::object();
  tree["a_int"] = 5433;
  tree["b_negative"] = -1;
  tree["c_unsigned"] = UINT64_MAX;
  tree["d_tenth"] = 0.1;
  tree["e_whole_float"] = 3.0;
  tree["f_large"] = 1e300;
  tree["g_infinite"] = -HUGE_VAL;
  tree["h_true"] = true;
  tree["i_null"] = nullptr;
  tree["j_empty_map"] = OrderedJson::object();
  tree["k_empty_list"] = OrderedJson::array();
  const std::string text = emitted(tree);
  EXPECT_NE(text.find("a_int: 5433\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_tenth: 0.1\n"), std::string::npos) << text;
  // A whole float is written with ".0", so 3.0 reads back as a float rather than the integer 3.
  EXPECT_NE(text.find("e_whole_float: 3.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("f_large: 1e+300\n"), std::string::npos) << text;
  OrderedJson back = parsed(text);
  EXPECT_EQ(back, tree) << text;
  // Types are compared key by key, because the equality above would accept 3 for 3.0.
  for (const auto& [key, value] : tree.items()) EXPECT_EQ(back.at(key).type(), value.type()) << key;

  // An empty top-level mapping is written in flow form as "{}".
  EXPECT_EQ(emitted(OrderedJson::object()), "{}\n");
  EXPECT_EQ(parsed(emitted(OrderedJson::object())), OrderedJson::object());
}

// Each malformed text is refused both as a value and as a key. A valid four-byte and three-byte
// sequence still pass.
TEST(YamlWrite, TextThatIsNotUtf8IsRefused) {
  const std::vector<std::string> malformed = {"bad \xff bytes", "cut \xe2\x82", "overlong \xc0\xaf",
                                              "surrogate \xed\xa0\x80", "beyond \xf4\x90\x80\x80"};
  for (const auto& text : malformed) {
    auto as_value = emit_yaml(OrderedJson{{"key", text}});
    ASSERT_FALSE(as_value.ok()) << as_value.value();
    EXPECT_EQ(as_value.error(), "a text is not valid UTF-8");
    EXPECT_FALSE(emit_yaml(OrderedJson{{text, 1}}).ok());
  }
  EXPECT_TRUE(emit_yaml(OrderedJson{{"key", "ok \xf0\x9f\x9a\x80 \xe2\x9c\x93"}}).ok());
}

}  // namespace
}  // namespace credentials_yaml_test
}  // namespace morvane::storage
