// The wire encoding of protocol lines and of replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/json_encoding.h"
#include "worker/request_loop.h"
#include "worker_test_support.h"

namespace morvane::worker {
namespace encoding_test {
namespace {

using namespace std::string_literals;

TEST(EncodeLine, EscapesEverythingOutsideAscii) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},  // above U+FFFF: a surrogate pair
      {"\x7F", R"("\u007f")"},
      {std::string("\x01\x00", 2), R"("\u0001\u0000")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"line\nbreak\r\ttab\b\f", R"("line\nbreak\r\ttab\b\f")"},
      {"\xE2\x80\xA8", R"("\u2028")"},  // a line separator must not reach the wire raw
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(encode_line(OrderedJson(test_case.text)), test_case.expected) << test_case.expected;
  }
}

// Texts are escaped by the encoder itself; it must agree with the JSON
// library's own ASCII output on every text, the ill-formed ones included.
TEST(EncodeLine, TextsAreWrittenAsTheJsonLibraryWritesThem) {
  const std::vector<std::string> texts = {
      "",
      std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x22\x2f\x5c\x7e\x7f", 15),
      "\xC2\x80\xC2\xBF\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
      "\xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80 \xE4\xB8\xAD",
      "\xC0\xAF overlong",        // overlong "/"
      "\xE0\x80\xAF overlong",    // overlong three-byte "/"
      "\xED\xA0\x80 surrogate",   // a surrogate written as UTF-8
      "\xF4\x90\x80\x80 too high",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80 five", // five-byte form
      "cut at the end \xE2\x82",
      "\x80 lone continuation \xBF",
      "\xFE\xFF bytes never used",
      "mixed \xC3\xA9\xFF\xC3\xA9",
  };
  for (const auto& text : texts) {
    const OrderedJson value(text);
    EXPECT_EQ(encode_line_lossy(value), value.dump(-1, ' ', true, OrderedJson::error_handler_t::replace)) << text;
    std::string expected;
    try {
      expected = value.dump(-1, ' ', true, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::type_error&) {
      EXPECT_THROW(encode_line(value), EncodingError) << text;
      std::string out = "kept";
      EXPECT_THROW(append_json_text(out, text), EncodingError) << text;
      EXPECT_EQ(out, "kept");
      continue;
    }
    EXPECT_EQ(encode_line(value), expected) << text;
    EXPECT_EQ(encode_line(OrderedJson::object({{text, 1}})), "{" + expected + ": 1}") << text;
  }
}

TEST(EncodeLine, UsesSpacedSeparatorsAndKeepsMemberOrder) {
  OrderedJson value = OrderedJson::object();
  value["zeta"] = 1;
  value["alpha"] = OrderedJson::array({1, -2, 2.5, 3.0, nullptr, true, OrderedJson::object(), OrderedJson::array()});
  value["caf\xC3\xA9"] = OrderedJson::object({{"nested", "x"}, {"b", false}});
  value["big"] = 18446744073709551615ULL;
  EXPECT_EQ(encode_line(value),
            R"({"zeta": 1, "alpha": [1, -2, 2.5, 3.0, null, true, {}, []], "caf\u00e9": {"nested": "x", "b": false}, )"
            R"("big": 18446744073709551615})");
}

TEST(EncodeLine, RoundTripsToTheSameValue) {
  const OrderedJson value = OrderedJson::parse(R"({"id": "\u00fc-1", "list": [{"k": "\ud83d\ude00\n"}], "n": -0.125})");
  const std::string line = encode_line(value);
  for (char c : line) {
    ASSERT_GT(static_cast<unsigned char>(c), 0x1F);
    ASSERT_LT(static_cast<unsigned char>(c), 0x7F);
  }
  EXPECT_EQ(OrderedJson::parse(line), value);
}

TEST(EncodeLine, RefusesWhatJsonCannotCarry) {
  EXPECT_THROW(encode_line(OrderedJson("bad \xFF byte")), EncodingError);
  EXPECT_THROW(encode_line(OrderedJson::object({{"deep", OrderedJson::array({"\xC3"})}})), EncodingError);  // cut sequence
  EXPECT_THROW(encode_line(OrderedJson::object({{"\xFE", 1}})), EncodingError);                       // in a key
  EXPECT_THROW(encode_line(OrderedJson::binary({1, 2})), EncodingError);

  EXPECT_EQ(encode_line_lossy(OrderedJson::object({{"t", "a\xFF"}, {"b", OrderedJson::binary({1})}})),
            R"({"t": "a\ufffd", "b": null})");
}

// A JSON text value holds text in encode_line's form; every encoder writes
// it as the value that text holds, wherever it stands (indented text reads
// it event by event, so its depth and empty containers must come out as a
// tree's do).
TEST(JsonTextValue, EveryEncoderWritesTheValueItHolds) {
  const std::vector<OrderedJson> held = {
      OrderedJson::array(),
      OrderedJson::object(),
      OrderedJson::parse(R"([{"columns": [{"name": "a", "value": "x"}]}, {}, {"columns": []}])"),
      OrderedJson::parse(R"({"k\"ey": [[[]], [{}], {"in": {"deeper": [1, -2, 18446744073709551615]}}]})"),
      OrderedJson::parse(R"([2.5, 3.0, 1e-05, 1.5e+16, -0.125, 0.1, true, false, null, ""])"),
      OrderedJson::array({"caf\xC3\xA9 \xF0\x9F\x99\x82", "\"q\" \\ \n\t\x01\x7F", "\xE2\x80\xA8"}),
      OrderedJson("only a text"),
      OrderedJson(42),
  };
  for (const auto& value : held) {
    SCOPED_TRACE(encode_line(value));
    const std::string text = encode_line(value);
    const OrderedJson as_text = json_text_value<OrderedJson>({text.begin(), text.end()});
    const auto around = [](const OrderedJson& inner) {
      return OrderedJson::object({{"before", 1}, {"rows", inner}, {"list", OrderedJson::array({inner, "after"})}});
    };
    for (const auto& [with_text, with_tree] :
         {std::pair{as_text, value}, std::pair{around(as_text), around(value)}}) {
      EXPECT_EQ(encode_line(with_text), encode_line(with_tree));
      EXPECT_EQ(encode_line_lossy(with_text), encode_line_lossy(with_tree));
      EXPECT_EQ(encode_indented(with_text), encode_indented(with_tree));
      EXPECT_EQ(encode_indented_lossy(with_text), encode_indented_lossy(with_tree));
    }
  }
  // Binary data of any other kind is still refused.
  EXPECT_THROW(encode_indented(OrderedJson::binary({'[', ']'}, kJsonTextSubtype + 1)), EncodingError);
  EXPECT_EQ(encode_indented_lossy(OrderedJson::binary({'[', ']'})), "null");
}

// A value that goes as its line is written gives the pages of its large
// texts back as they are copied: the line is still the whole value's, for
// texts that end anywhere within a page or a step of the copy, and several
// of them in one value; the value is left null.
TEST(JsonTextValue, ALineWrittenFromAValueThatGoesIsTheWholeValues) {
  // A JSON list of texts of about `bytes` bytes, none of them zeros.
  const auto rows_text = [](std::size_t bytes, char mark) {
    std::string text = "[";
    for (std::size_t row = 0; text.size() + 40 < bytes; ++row) {
      if (row > 0) text += ", ";
      text += "\"" + std::string(1, mark) + " row " + std::to_string(row) + " of the answer\"";
    }
    text.append(bytes - text.size() - 5, ' ');
    text += ", \"\"]";
    return text;
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t bytes : {kMiB, kMiB + 1, kMiB + 4095, 3 * kMiB + 4096, 5 * kMiB - 17}) {
    SCOPED_TRACE(bytes);
    const std::string first = rows_text(bytes, 'a');
    const std::string second = rows_text(bytes + 333, 'b');
    const auto value = [&] {
      return OrderedJson::object({{"success", true},
                                  {"data", OrderedJson::array({json_text_value<OrderedJson>({first.begin(), first.end()}),
                                                               "between",
                                                               json_text_value<OrderedJson>({second.begin(), second.end()})})}});
    };
    OrderedJson taken = value();
    const std::string line = encode_line_lossy_taking(std::move(taken));
    EXPECT_TRUE(line == encode_line_lossy(value())) << "the line differs from the value's";
    EXPECT_TRUE(taken.is_null());
  }
}

// A result's indented text is written from its line text without the whole
// of it being held: the head and length the stream event needs, or pieces
// for the samples, come out as the whole text would (the samples' in the
// JSON library's own float notation).
TEST(IndentedText, HeadsAndPiecesAreTheWholeTextsOwn) {
  OrderedJson large = OrderedJson::array();
  for (int row = 0; row < 40000; ++row) large.push_back({{"n", row}, {"x", row + 0.5}, {"t", "ligne \u00e9 " + std::to_string(row)}});
  const std::vector<OrderedJson> values = {
      OrderedJson::object(),
      OrderedJson::parse(R"({"k\"ey": [[[]], [{}], {"in": {"deeper": [1, -2, 18446744073709551615]}}]})"),
      OrderedJson::parse(R"([2.5, 3.0, 1e-05, 1.5e+16, 1e+15, -0.125, 0.1, true, false, null, ""])"),
      OrderedJson::array({"caf\xC3\xA9 \xF0\x9F\x99\x82", "\"q\" \\ \n\t\x01\x7F", "bad \xC3"}),
      OrderedJson(42),
      large,
  };
  for (const auto& value : values) {
    const std::string line = encode_line_lossy(value);
    SCOPED_TRACE(line.substr(0, 80));
    const std::string whole = encode_indented_lossy(value);
    for (const std::size_t keep : {std::size_t{0}, std::size_t{7}, std::size_t{100'000}, whole.size() + 1}) {
      const IndentedHead head = indented_head_of_line(line, keep);
      EXPECT_EQ(head.size, whole.size());
      EXPECT_EQ(head.head, whole.substr(0, keep));
    }
    std::string pieces;
    std::size_t count = 0;
    EXPECT_TRUE(write_indented_json_text(line, [&](std::string_view piece) {
      pieces += piece;
      ++count;
    }));
    EXPECT_EQ(pieces, value.dump(2, ' ', true, OrderedJson::error_handler_t::replace));
    if (whole.size() > 2 * 1024 * 1024) {
      EXPECT_GE(count, 2u) << "written in pieces";
    }
  }
  // Text that is no JSON.
  EXPECT_EQ(indented_head_of_line("{not json", 10).head, "null");
  EXPECT_FALSE(write_indented_json_text("[1, 2", [](std::string_view) {}));
}

// Any JSON text, as a tool wrote it (blanks, escapes that need none, numbers
// the library writes otherwise), is indented exactly as the library prints
// the value it parses to; text the parser refuses is no JSON.
TEST(IndentedText, RawTextIsWrittenAsTheLibraryPrintsItsValue) {
  const std::string long_line = std::string(3 << 20, 'x') + "\\n" + std::string(100, 'y');
  const std::vector<std::string> texts = {
      " {\"a\" :\t[ 1 ,-2,0 ,  -0, 1E2, 0.1e1, 2.50, 123456789012345678, 1234567890123456789012, 1e-400, -7 ] }\r\n",
      R"(["\/path\/to", "\u00e9\u00C9 \ud83d\ude42", "a\u0000b\u001fc\u007f", "\"\\\b\f\n\r\t", "\u0041\u002f"])",
      "[\"caf\xC3\xA9 \xF0\x9F\x99\x82 \x7F\", {\"k\\u00e9y\": {}}, [[], [[]]], true, false, null]",
      R"({"nested": {"deeper": {"deepest": [{"a": "b"}, []]}}, "": ""})",
      "\"" + long_line + "\"",
      "{\"data\": \"" + long_line + "\", \"n\": 3}",
      "   \"alone\"  ",
      "42",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    std::string pieces;
    ASSERT_TRUE(write_indented_json_text(text, [&](std::string_view piece) {
      EXPECT_LE(piece.size(), 2u << 20) << "written in pieces";
      pieces += piece;
    }));
    EXPECT_EQ(pieces, OrderedJson::parse(text).dump(2, ' ', true, OrderedJson::error_handler_t::replace));
  }
  // A member named twice is written twice, as it stands.
  std::string twice;
  ASSERT_TRUE(write_indented_json_text(R"({"a": 1, "a": 2})", [&](std::string_view piece) { twice += piece; }));
  EXPECT_EQ(twice, "{\n  \"a\": 1,\n  \"a\": 2\n}");
  // The nesting bound holds; a byte-order mark is read past as the parser does.
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(write_indented_json_text(arrays(kMaxJsonDepth), [](std::string_view) {}));
  EXPECT_FALSE(write_indented_json_text(arrays(kMaxJsonDepth + 1), [](std::string_view) {}));
  std::string marked;
  EXPECT_TRUE(write_indented_json_text("\xEF\xBB\xBF[1]", [&](std::string_view piece) { marked += piece; }));
  EXPECT_EQ(marked, "[\n  1\n]");
  for (const std::string refused : {"", "  ", "[1,]", "{\"a\" 1}", "\"bad \xC3\"", "[1] x", "\"a\tb\"", "[\"\\ud83d\"]",
                                    "NaN", "[1, 2", "[1, 1e400]"}) {
    EXPECT_FALSE(write_indented_json_text(refused, [](std::string_view) {})) << refused;
  }
}

TEST(JsonTextValue, EditsReachTextsButNotKeys) {
  const OrderedJson tree = OrderedJson::parse(
      R"({"s3cret": ["a s3cret and s3cret", {"s3cret": "s3cret"}, 7, "caf\u00e9 s3cret"], "none": "plain"})");
  const std::string text = encode_line(tree);
  std::vector<std::string> names;
  std::vector<std::string> places;
  const auto edit = [&names, &places](const JsonTextPlace& place, std::string& value) {
    names.emplace_back(place.name);
    places.push_back(std::string(place.container_name) + "#" + std::to_string(place.container));
    std::size_t count = 0;
    for (std::size_t at = value.find("s3cret"); at != std::string::npos; at = value.find("s3cret", at)) {
      value.replace(at, 6, "[gone]");
      ++count;
    }
    return count;
  };
  OrderedJson as_text = json_text_value<OrderedJson>({text.begin(), text.end()});
  EXPECT_EQ(edit_json_text_strings(as_text, edit), 4u);
  EXPECT_EQ(encode_line(as_text),
            R"({"s3cret": ["a [gone] and [gone]", {"s3cret": "[gone]"}, 7, "caf\u00e9 [gone]"], "none": "plain"})");
  // Each text comes with the name of its member; an array's items with none.
  EXPECT_EQ(names, (std::vector<std::string>{"", "s3cret", "", "none", "", "s3cret", "", "none"}));
  // And with the container it is in: its order and the member it stands under.
  EXPECT_EQ(places, (std::vector<std::string>{"s3cret#2", "#3", "s3cret#2", "#1", "s3cret#2", "#3", "s3cret#2", "#1"}));

  // Nothing to edit: the same text; any other value: untouched.
  OrderedJson unchanged = json_text_value<OrderedJson>({text.begin(), text.end()});
  EXPECT_EQ(edit_json_text_strings(unchanged, [](const JsonTextPlace&, std::string&) { return std::size_t{0}; }), 0u);
  EXPECT_EQ(json_text_in(unchanged), std::optional<std::string_view>(text));
  OrderedJson plain("s3cret");
  EXPECT_EQ(edit_json_text_strings(plain, edit), 0u);
  EXPECT_EQ(plain, "s3cret");
}

class EncodeReply : public ::testing::Test {
 protected:
  testing::TestContext test;
};

// A vendor's body that is not UTF-8 (UTF-16, gzip bytes) quoted in a result
// keeps the reply whole: its outcome and cause, the bad bytes replaced.
TEST_F(EncodeReply, AResultWithTextThatIsNotUtf8KeepsItsOutcomeAndCause) {
  for (const OrderedJson& id : {OrderedJson(7), OrderedJson("req-\xC3\xA9"), OrderedJson(nullptr)}) {
    OrderedJson reply = OrderedJson::object();
    reply["id"] = id;
    reply["ok"] = true;
    reply["result"] = OrderedJson::object(
        {{"connected", false}, {"error", "Vendor answered 500: \xFF\xFE{\x00\"\x00"s}, {"gzip", "\x1F\x8B\x08ok"}});

    const OrderedJson decoded = OrderedJson::parse(encode_reply(reply, "test_connection", test.log));
    EXPECT_EQ(decoded["id"], id);
    EXPECT_EQ(decoded["ok"], true);
    EXPECT_EQ(decoded["result"]["connected"], false);
    EXPECT_EQ(decoded["result"]["error"], "Vendor answered 500: \uFFFD\uFFFD{\0\"\0"s);
    EXPECT_EQ(decoded["result"]["gzip"], "\x1F\uFFFD\x08ok");
  }
  EXPECT_NE(test.log_file.content().find("The reply to test_connection held text that is not UTF-8"),
            std::string::npos);
}

TEST_F(EncodeReply, AFailureTextThatIsNotUtf8KeepsItsText) {
  OrderedJson reply = OrderedJson::object();
  reply["id"] = 3;
  reply["ok"] = false;
  reply["error"] = "Invalid JSON: last read: '\xFF'";
  reply["trace"] = "process_request: invalid JSON";
  EXPECT_EQ(encode_reply(reply, "unknown", test.log),
            R"({"id": 3, "ok": false, "error": "Invalid JSON: last read: '\ufffd'", "trace": "process_request: invalid JSON"})");
}

TEST_F(EncodeReply, AnEncodableReplyIsWrittenAsItIs) {
  OrderedJson reply = OrderedJson::object();
  reply["id"] = "a";
  reply["ok"] = true;
  reply["result"] = OrderedJson::object({{"status", "ok"}, {"message", "pong"}});
  EXPECT_EQ(encode_reply(reply, "ping", test.log),
            R"({"id": "a", "ok": true, "result": {"status": "ok", "message": "pong"}})");
  EXPECT_EQ(test.log_file.content(), "");
}

}  // namespace
}  // namespace encoding_test
}  // namespace morvane::worker
