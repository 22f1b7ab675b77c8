// Reading JSON text without a tree: every text is accepted exactly when the
// JSON parser accepts it, and strings decode to what the parser makes of them.
#include "common/json_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace json_scan_test {
namespace {

using morvane::Json;

// Json::accept is the reference. The list's headings are only a guide: each text checks that the
// scanner and the parser agree, whatever that verdict is.
TEST(JsonScan, ValuesAreAcceptedExactlyWhenTheParserAcceptsThem) {
  // Some literals are split, as in "\"01234567\x7F" "89abcdef\"". A \x escape takes every hex
  // digit after it, so without the split the digits 89abcdef would join the escape.
  const std::vector<std::string> texts = {
      // Accepted.
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u00e9\u00E9")", R"("\ud83d\udd25")",
      "\"caf\xC3\xA9\"", "0", "-0", "12", "-3.25", "1e5", "1E+5", "2.5e-3", "true", "false", "null", "{}", "[]",
      R"({"a":1})", R"({ "a" : [ 1 , { "b" : null } ] , "c" : "d" })", "[1,\n\t2\r]", R"({"a":{"a":{"a":[]}}})",
      R"({"":""})", R"({"a\"b":1,"\u00e9":{"\n":[]}})",
      // Strings longer than a word of eight bytes, whose specials stand anywhere.
      R"("0123456789abcdefghij")", R"("012345678\"abcdefgh")", R"("0123456789abcde\\")",
      "\"0123456\xC3\xA9 caf\xC3\xA9 0123456789\"", "\"01234567\x7F" "89abcdef\"",
      // Refused.
      "", R"(")", R"("unterminated)", R"("\q")", R"("\u12")", R"("\u12G4")", R"("\ud83d")", R"("\udd25")",
      R"("\ud83d\u0041")", "\"a\x01\"", "\"a\tb\"", "01", "-", "1.", ".5", "1e", "1e+", "+1", "0x10", "tru", "nul",
      "True", "[", "[1,]", "[,1]", "[1 2]", "{", R"({"a"})", R"({"a":})", R"({"a":1,})", R"({,"a":1})", R"({a:1})",
      R"({"a" 1})", R"({'a':1})", "[1]]", "NaN", "Infinity",
      "\"0123456789abcdef\x01 tail\"", "\"01234567\n89\"", R"("0123456789abcdefghij)", R"("0123456789abcdef\x")",
  };
  for (const auto& text : texts) {
    const bool parser = Json::accept(text);
    // The scanner accepts a text only when the length it returns is the whole text. Zero means
    // refusal. For "" that length is 0 and so is the size, so !text.empty() keeps the empty text
    // from counting as accepted.
    EXPECT_EQ(morvane::json_value_length(text, morvane::kMaxJsonDepth) == text.size() && !text.empty(), parser)
        << text;
    if (parser) {
      // The length ends where the value ends, whatever follows it.
      EXPECT_EQ(morvane::json_value_length(text + " ,]", morvane::kMaxJsonDepth), text.size()) << text;
    }
  }
}

// The second argument bounds nesting. arrays(3) is "[[[]]]": at limit 3 all 6 bytes are taken, and
// one level more gives 0.
TEST(JsonScan, DepthIsBoundedLikeTheParsersBound) {
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(morvane::json_value_length(arrays(3), 3), 6u);
  EXPECT_EQ(morvane::json_value_length(arrays(4), 3), 0u);
  // Two objects deep fits limit 2 and gives all 13 bytes. The array [1] inside makes a third
  // level, so the next text is refused.
  EXPECT_EQ(morvane::json_value_length(R"({"a":{"b":1}})", 2), 13u);
  EXPECT_EQ(morvane::json_value_length(R"({"a":{"b":[1]}})", 2), 0u);
  // Deeper than the parser allows is refused without exhausting the stack.
  EXPECT_EQ(morvane::json_value_length(arrays(100000), morvane::kMaxJsonDepth), 0u);
  // Exactly kMaxJsonDepth levels are still accepted: one opener and one closer per level.
  EXPECT_EQ(morvane::json_value_length(arrays(morvane::kMaxJsonDepth), morvane::kMaxJsonDepth),
            2u * morvane::kMaxJsonDepth);
}

TEST(JsonScan, StringsDecodeAsTheParserDecodesThem) {
  for (const std::string quoted : {R"("plain")", R"("")", R"("\"\\\/\b\f\n\r\t")", R"("a\u0000b")",
                                   R"("\u00e9 \u20AC \ud83d\udd25 \uD834\uDD1E")", "\"caf\xC3\xA9 \\n\"",
                                   R"("\\u0041")", R"("end\\")"}) {
    ASSERT_EQ(morvane::json_string_length(quoted), quoted.size()) << quoted;
    std::string decoded = "kept:";
    morvane::append_json_string_value(quoted, decoded);
    EXPECT_EQ(decoded, "kept:" + Json::parse(quoted).get<std::string>()) << quoted;
  }
}

// For each member, the callback gets the key and a view that starts at the value and may run past
// it. It returns how many bytes the value takes, and that decides where the walk goes on.
TEST(JsonScan, ObjectWalkSeesEachMemberAndStopsWhenRefused) {
  const std::string text = R"({ "a" : 1, "b":{"c":[2]} ,"d":"e"} tail)";
  std::vector<std::pair<std::string, std::string>> seen;
  const size_t length = morvane::walk_json_object(text, [&](std::string_view key, std::string_view value) {
    const size_t value_length = morvane::json_value_length(value, 8);
    seen.emplace_back(key, value.substr(0, value_length));
    return value_length;
  });
  // The walk's length ends at the closing brace, so the 5 bytes of " tail" are left out.
  EXPECT_EQ(length, text.size() - 5);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", R"({"c":[2]})"}, {"d", R"("e")"}}));

  // A callback returning zero stops the walk at the first member, and the whole walk then returns
  // 0.
  int calls = 0;
  EXPECT_EQ(morvane::walk_json_object(text, [&](std::string_view, std::string_view) {
              ++calls;
              return size_t{0};
            }),
            0u);
  EXPECT_EQ(calls, 1);
  // Keys with escapes are not a known shape.
  EXPECT_EQ(morvane::walk_json_object(R"({"\u0061":1})", [](std::string_view, std::string_view value) {
              // The value scans fine here, so the refusal comes from the escaped key alone.
              return morvane::json_value_length(value, 8);
            }),
            0u);
}

}  // namespace
}  // namespace json_scan_test
