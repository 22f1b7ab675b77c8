// The events an investigation run streams: their frames byte for byte, the
// tool-output chunk rule, the indented JSON text of tool output and
// arguments, and the recognition of context-length failures.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "worker/investigation_agent/agent_method.h"
#include "worker/investigation_agent/stream_events.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {
namespace events_frames_test {
namespace {

// What a consumer of the stream does: split at line feeds, parse every line
// that begins with "data: ".
std::vector<OrderedJson> read_stream(const std::string& stream) {
  // A final line without a line feed is still read. The blank line ending each frame is skipped
  // because it lacks the prefix.
  std::vector<OrderedJson> events;
  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t end = stream.find('\n', start);
    if (end == std::string::npos) end = stream.size();
    const std::string line = stream.substr(start, end - start);
    // rfind with position 0 is a prefix test, and substr(6) drops the six-character "data: "
    // prefix.
    if (line.rfind("data: ", 0) == 0) events.push_back(OrderedJson::parse(line.substr(6)));
    start = end + 1;
  }
  return events;
}

// The expected text fixes the key order, the ", " and ": " separators and the escaping for every
// builder, so any change to a builder's members or their order shows up here.
TEST(StreamFrames, EveryEventTypeIsFramedByteForByte) {
  struct Case {
    const char* what;
    OrderedJson event;
    std::string expected;
  };
  // The arguments are already indented JSON text. In the frame they appear as one escaped string,
  // with \n for each line break.
  const std::string indented_args = "{\n  \"command\": \"get pods -A\"\n}";
  // Used two ways in the table: tool_output_added embeds it as a JSON value under "output", while
  // tool_output_done gets its encode_line text and carries it as the string "tool_result".
  const OrderedJson timed_out = OrderedJson::array(
      {{{"error", "Tool execution timed out waiting for user approval"}, {"morvane_show_error_badge", "timeout"}}});
  const std::vector<Case> cases = {
      {"started", investigation_started("inv-1"),
       R"(data: {"type": "investigation.started", "investigation_id": "inv-1"})"},
      {"text item", text_item_added(),
       R"(data: {"type": "response.output_item.added", "response_id": "openai_stream", "output_index": 0, )"
       R"("item": {"type": "text", "id": "text_main", "text": ""}})"},
      {"text delta", text_delta("Checking **logs**"),
       R"(data: {"type": "response.text.delta", "delta": "Checking **logs**"})"},
      {"tool call", tool_call_added("fc_kubectl.execute_local_1", 1, "call_a1", "kubectl.execute_local"),
       R"(data: {"type": "response.output_item.added", "response_id": "openai_stream", "output_index": 1, )"
       R"("item": {"type": "function_call", "id": "fc_kubectl.execute_local_1", "call_id": "call_a1", )"
       R"("name": "kubectl.execute_local", "arguments": ""}})"},
      {"arguments delta", arguments_delta("fc_kubectl.execute_local_1", 1, indented_args),
       R"(data: {"type": "response.function_call_arguments.delta", "response_id": "openai_stream", )"
       R"("item_id": "fc_kubectl.execute_local_1", "output_index": 1, )"
       R"("delta": "{\n  \"command\": \"get pods -A\"\n}"})"},
      {"arguments done", arguments_done("fc_kubectl.execute_local_1", 1, indented_args),
       R"(data: {"type": "response.function_call_arguments.done", "response_id": "openai_stream", )"
       R"("item_id": "fc_kubectl.execute_local_1", "output_index": 1, )"
       R"("arguments": "{\n  \"command\": \"get pods -A\"\n}"})"},
      {"output added", tool_output_added("call_a1", "kubectl.execute_local"),
       R"(data: {"type": "response.tool_output.added", "response_id": "openai_stream", "tool_call_id": "call_a1", )"
       R"("tool_name": "kubectl.execute_local"})"},
      {"output added on replay", tool_output_added("call_t0", "grafana_promql_query", timed_out),
       R"(data: {"type": "response.tool_output.added", "response_id": "openai_stream", "tool_call_id": "call_t0", )"
       R"("tool_name": "grafana_promql_query", "output": [{"error": "Tool execution timed out waiting for user )"
       R"(approval", "morvane_show_error_badge": "timeout"}]})"},
      {"output chunk", tool_output_chunk("call_a1", "kubectl.execute_local", {{"success", true}, {"exit_code", 0}}),
       R"(data: {"type": "response.tool_output.chunk", "response_id": "openai_stream", "tool_call_id": "call_a1", )"
       R"("tool_name": "kubectl.execute_local", "chunk": "{\n  \"success\": true,\n  \"exit_code\": 0\n}"})"},
      {"output done", tool_output_done("call_a1", "kubectl.execute_local"),
       R"(data: {"type": "response.tool_output.done", "response_id": "openai_stream", "tool_call_id": "call_a1", )"
       R"("tool_name": "kubectl.execute_local"})"},
      {"output done on replay", tool_output_done("call_t0", "grafana_promql_query", encode_line(timed_out)),
       R"(data: {"type": "response.tool_output.done", "response_id": "openai_stream", "tool_call_id": "call_t0", )"
       R"("tool_name": "grafana_promql_query", "tool_result": "[{\"error\": \"Tool execution timed out waiting )"
       R"(for user approval\", \"morvane_show_error_badge\": \"timeout\"}]"})"},
      {"approval", approval_required("appr-1", "kubectl.execute_local", R"({"command": "delete pod x"})", "call_b2"),
       R"(data: {"type": "approval_required", "approval_id": "appr-1", "tool_name": "kubectl.execute_local", )"
       R"("tool_args": "{\"command\": \"delete pod x\"}", "tool_call_id": "call_b2", )"
       R"("message": "Approval required to execute tool: kubectl.execute_local"})"},
      {"done", response_done("inv-1"), R"(data: {"type": "response.done", "investigation_id": "inv-1"})"},
      {"set-up error", setup_error("API key required for openai"),
       R"(data: {"type": "error", "error": "Failed to initialize LLM client: API key required for openai"})"},
      {"approval record error", approval_record_error("kubectl_execute_local", "database is locked"),
       R"(data: {"type": "error", "message": "Failed to create approval event for kubectl_execute_local: )"
       R"(database is locked"})"},
      {"context too long", context_too_long_error("Too long", "openai", "inv-1"),
       R"(data: {"type": "error", "error": "Too long\n\n\ud83d\udca1 **Context limit exceeded!** Your )"
       R"(conversation is too long for the current model. Consider:\n\u2022 Switch to **GPT-4.1** (1M context) in )"
       R"(Settings - it has the highest context window\n\u2022 Or start a new investigation to clear the )"
       R"(conversation history\n\u2022 Current model context limits: GPT-4.1 (1M), GPT-5.2/GPT-5 (400K), )"
       R"json(GPT-4o (128K)", "error_code": "context_length_exceeded", "investigation_id": "inv-1"})json"},
      {"general error", general_error("Tool loop failed", "inv-1"),
       R"(data: {"type": "error", "error": "Tool loop failed", "investigation_id": "inv-1"})"},
  };
  // make_frame output is the "data: " line itself followed by "\n\n", a line feed plus one blank
  // line.
  for (const auto& test_case : cases) {
    EXPECT_EQ(make_frame(test_case.event), test_case.expected + "\n\n") << test_case.what;
  }
}

TEST(StreamFrames, NonAsciiTextIsEscapedAndDecodesToTheSameText) {
  const std::string text = "caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC\n\"quoted\"\t\x01";
  const std::string frame = make_frame(text_delta(text));
  EXPECT_EQ(frame, R"(data: {"type": "response.text.delta", "delta": "caf\u00e9 \u2615 \ud83d\ude00 \u65e5\u672c)"
                   R"(\n\"quoted\"\t\u0001"})"
                   "\n\n");
  EXPECT_EQ(read_stream(frame).at(0).at("delta"), text);
}

TEST(StreamFrames, AStreamOfFramesSplitsBackIntoItsEvents) {
  // Text and tool output full of line breaks and non-ASCII must not break the
  // line-based reading: each frame is one line plus a blank one.
  const std::vector<OrderedJson> events = {
      investigation_started("inv-\xC3\xBC"),
      text_item_added(),
      text_delta("first line\nsecond line\r\n\xE2\x80\xA8 third \xF0\x9F\x94\xA5"),
      tool_call_added("fc_bash.execute_command_1", 1, "call_1", "bash.execute_command"),
      arguments_delta("fc_bash.execute_command_1", 1, encode_indented(OrderedJson{{"command", "ls -la\n/var/log"}})),
      tool_output_chunk("call_1", "bash.execute_command",
                        {{"success", true}, {"stdout", "a\nb\n\xE2\x9C\x93"}, {"lines", OrderedJson::array({1, 2})}}),
      context_too_long_error("max tokens exceeded", "anthropic", "inv-1"),
  };
  // Each frame must end in "\n\n", and everything before that must be printable ASCII (0x20 to
  // 0x7E). No raw line break or other control byte can then split a frame early.
  std::string stream;
  for (const auto& event : events) {
    const std::string frame = make_frame(event);
    ASSERT_EQ(frame.substr(frame.size() - 2), "\n\n");
    for (char c : frame.substr(0, frame.size() - 2)) {
      ASSERT_GE(static_cast<unsigned char>(c), 0x20) << frame;
      ASSERT_LT(static_cast<unsigned char>(c), 0x7F) << frame;
    }
    stream += frame;
  }
  // Parsing the concatenated stream back returns exactly the events put in, so the escaping loses
  // nothing.
  EXPECT_EQ(read_stream(stream), events);
}

TEST(StreamFrames, TextThatIsNotUtf8StillMakesAFrame) {
  EXPECT_EQ(make_frame(text_delta("ok \xFF\xC3")),
            R"(data: {"type": "response.text.delta", "delta": "ok \ufffd\ufffd"})"
            "\n\n");
}

// Fragments of model text are framed and sent without building an event or
// a notification object; the line must be the one the objects gave.
TEST(StreamFrames, TextFragmentNotificationsMatchTheObjectsTheyStandFor) {
  // The NUL case is built by appending a char, because a literal would end at the NUL. The last
  // entries hold malformed UTF-8, so the fast path must replace bad bytes exactly as the object
  // path does.
  const std::vector<std::string> texts = {
      "",
      "plain text",
      R"(say "hi" \ then \\ twice and a \u0041 written out)",
      std::string("controls \x01\x02\x1f\x7f and a NUL ") + '\0' + " end",
      "\b\f\n\r\t",
      "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "line\xE2\x80\xA8separator\xE2\x80\xA9paragraph",
      "data: {\"type\": \"error\"}\n\n",  // text that looks like a frame
      "\xEF\xBB\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",        // BOM, U+FFFF, U+10FFFF
      "cut \xE2\x82 and stray \xFF and overlong \xC0\xAF and surrogate \xED\xA0\x80",
  };
  // The id is passed to chunk_notification already encoded with encode_line. It covers null, a
  // plain id, and one with non-ASCII and quotes that need escaping.
  for (const OrderedJson& id : {OrderedJson(nullptr), OrderedJson("inv-1"), OrderedJson("caf\xC3\xA9-\"7\"")}) {
    for (const auto& text : texts) {
      // The direct framing of a text fragment must produce exactly the bytes of the event built
      // and framed as an object.
      const std::string frame = text_delta_frame(text);
      EXPECT_EQ(frame, make_frame(text_delta(text))) << text;

      OrderedJson params = OrderedJson::object();
      params["chunk"] = make_frame(text_delta(text));
      params["investigation_id"] = id;
      OrderedJson notification = OrderedJson::object();
      notification["method"] = "investigation_chunk";
      notification["params"] = std::move(params);
      // The hand-built line must equal encode_line of the object with "method" before "params" and
      // "chunk" before "investigation_id". It must also parse back to that object and hold no CR
      // or LF, so it stays one line.
      const std::string line = chunk_notification(frame, encode_line(id));
      EXPECT_EQ(line, encode_line(notification)) << text;
      EXPECT_EQ(OrderedJson::parse(line), notification) << text;
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    }
  }
}

// Only a "success" member equal to the boolean true shows the whole result, indented. Anything
// else yields a one-line {"error": ...} object. The error is taken from a non-null "error" member,
// kept whole even when structured. Otherwise it is the stderr text without its trailing line feed,
// when not blank. Failing that, it is "Command exited with code N" from exit_code, and in every
// other case "Unknown error".
TEST(ToolOutputChunk, ShowsTheWholeResultOnlyWhenSuccessIsTrue) {
  struct Case {
    const char* what;
    OrderedJson result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"success", {{"success", true}, {"data", {{"rows", OrderedJson::array()}}}, {"query", "up"}},
       "{\n  \"success\": true,\n  \"data\": {\n    \"rows\": []\n  },\n  \"query\": \"up\"\n}"},
      {"failure keeps only the error",
       {{"success", false}, {"error", "Missing Grafana host or API key"}, {"suggestions", {"retry"}}},
       R"({"error": "Missing Grafana host or API key"})"},
      {"failure without error", {{"success", false}, {"data", 1}}, R"({"error": "Unknown error"})"},
      {"null error", {{"success", false}, {"error", nullptr}}, R"({"error": "Unknown error"})"},
      {"no success member", {{"data", {1, 2}}, {"error", "partial"}}, R"({"error": "partial"})"},
      {"success that is not the boolean true", {{"success", "true"}, {"error", "odd"}}, R"({"error": "odd"})"},
      {"success as a number", {{"success", 1}}, R"({"error": "Unknown error"})"},
      {"structured error kept whole", {{"success", false}, {"error", {{"code", 403}}}},
       R"({"error": {"code": 403}})"},
      {"non-ASCII error", {{"success", false}, {"error", "\xC3\xA9" "chec \xF0\x9F\x92\xA5"}},
       R"({"error": "\u00e9chec \ud83d\udca5"})"},
      {"not an object",
       OrderedJson::array({{{"error", "Tool execution was rejected by user"}, {"morvane_show_error_badge", "rejected"}}}),
       R"({"error": "Unknown error"})"},
      {"a failed command shows its own error output",
       {{"success", false}, {"exit_code", 1}, {"stdout", "partial\n"},
        {"stderr", "Error from server (NotFound): pods \"api\" not found\n"}, {"command", "kubectl get pod api"}},
       R"({"error": "Error from server (NotFound): pods \"api\" not found"})"},
      {"a failed command without error output shows its exit code",
       {{"success", false}, {"exit_code", 2}, {"stdout", ""}, {"stderr", " \n"}, {"command", "grep x f"}},
       R"({"error": "Command exited with code 2"})"},
      {"an error member wins over the error output",
       {{"success", false}, {"error", "Command timed out after 30 seconds"}, {"stderr", "late"}},
       R"({"error": "Command timed out after 30 seconds"})"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(tool_output_chunk_text(test_case.result), test_case.expected) << test_case.what;
    // tool_output_chunk carries the same text under "chunk".
    EXPECT_EQ(tool_output_chunk("c", "t", test_case.result).at("chunk"), test_case.expected) << test_case.what;
  }
}

TEST(ContextLengthError, AdviceDependsOnTheProvider) {
  // The "openai" version and the version for every other provider differ only in their two model
  // suggestion lines.
  const std::string openai = context_length_advice("openai");
  EXPECT_EQ(openai,
            "\xF0\x9F\x92\xA1 **Context limit exceeded!** Your conversation is too long for the current model. "
            "Consider:\n"
            "\xE2\x80\xA2 Switch to **GPT-4.1** (1M context) in Settings - it has the highest context window\n"
            "\xE2\x80\xA2 Or start a new investigation to clear the conversation history\n"
            "\xE2\x80\xA2 Current model context limits: GPT-4.1 (1M), GPT-5.2/GPT-5 (400K), GPT-4o (128K)");
  const std::string other =
      "\xF0\x9F\x92\xA1 **Context limit exceeded!** Your conversation is too long for the current model. "
      "Consider:\n"
      "\xE2\x80\xA2 Switch to **OpenAI GPT-4.1** (1M context) in Settings for much larger context\n"
      "\xE2\x80\xA2 Or start a new investigation to clear the conversation history\n"
      "\xE2\x80\xA2 Anthropic models have 200K context, OpenAI GPT-4.1 has 1M context";
  EXPECT_EQ(context_length_advice("anthropic"), other);
  // The comparison is case-sensitive, so "OpenAI" falls through to the advice for other providers.
  EXPECT_EQ(context_length_advice("OpenAI"), other);  // only the exact provider name picks the OpenAI advice
  // The message is joined to the advice by a blank line, "\n\n".
  EXPECT_EQ(context_too_long_error("prompt is too long", "anthropic", "inv-9").at("error"),
            "prompt is too long\n\n" + other);
}

TEST(RateLimitError, TellsTheWaitTheProviderAskedFor) {
  const std::string lead = "\xE2\x8F\xB3 **Rate limit reached.** ";
  // An all-digit value is read as seconds, with "second" singular for 1; a date string is echoed
  // after "Try again after". A missing or empty value, a number too large, a 65-character string
  // or one holding a control byte all fall back to the generic wait.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"20", "Try again in 20 seconds."},
      {"1", "Try again in 1 second."},
      {"Wed, 21 Oct 2026 07:28:00 GMT", "Try again after Wed, 21 Oct 2026 07:28:00 GMT."},
      {std::nullopt, "Wait a moment before trying again."},
      {"", "Wait a moment before trying again."},
      {"9999999999999", "Wait a moment before trying again."},  // no sensible number of seconds
      {std::string(65, 'x'), "Wait a moment before trying again."},
      {"1\x1b[2J", "Wait a moment before trying again."},
  };
  for (const auto& [retry_after, expected] : cases) {
    EXPECT_EQ(rate_limit_advice(retry_after), lead + expected) << retry_after.value_or("(none)");
  }
  const OrderedJson event = rate_limit_error("OpenAI API error 429 (rate_limit_exceeded): slow down", "2", "inv-1");
  EXPECT_EQ(make_frame(event),
            "data: {\"type\": \"error\", \"error\": \"OpenAI API error 429 (rate_limit_exceeded): slow down\\n\\n"
            "\\u23f3 **Rate limit reached.** Try again in 2 seconds.\", \"error_code\": \"rate_limit_exceeded\", "
            "\"investigation_id\": \"inv-1\"}\n\n");
}

// The snake_case code matches only as written, so its upper-case form is not recognised. The
// phrase-based matches work in any letter case, as the mixed-case entries show.
TEST(ContextLengthError, RecognisesTheProvidersWordings) {
  struct Case {
    const char* text;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Error code: 400 - {'error': {'code': 'context_length_exceeded'}}", true},
      {"This model's maximum context length of 128000 tokens was exceeded", true},
      {"Input TOKENS EXCEED the model limit", true},
      {"max_tokens: 300000 Exceeds the limit", true},
      {"CONTEXT_LENGTH_EXCEEDED", false},  // the code itself is matched as written
      {"prompt is too long: 210000 tokens > 200000 maximum", false},
      {"Rate limit exceeded", false},
      {"too many tokens", false},
      {"", false},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(is_context_length_error(test_case.text), test_case.expected) << test_case.text;
  }
}

}  // namespace
}  // namespace events_frames_test
}  // namespace morvane::worker::investigation_agent

namespace morvane::worker {
namespace events_frames_test {
namespace {

// Keys keep insertion order ("zeta" before "alpha"), not sorted order. Each level indents by two
// spaces, with ": " after keys and "," at line ends, and empty containers stay inline as [] and
// {}.
TEST(EncodeIndented, LaysOutNestedValuesTwoBlanksPerLevel) {
  OrderedJson value = OrderedJson::object();
  value["zeta"] = OrderedJson::array();
  value["alpha"] = OrderedJson::object();
  value["list"] = OrderedJson::array({1, OrderedJson::object({{"name", "caf\xC3\xA9"}, {"ok", true}}), nullptr});
  value["deep"] = OrderedJson::object({{"inner", OrderedJson::array({OrderedJson::array(), OrderedJson::array({-2})})}});
  EXPECT_EQ(encode_indented(value),
            "{\n"
            "  \"zeta\": [],\n"
            "  \"alpha\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"name\": \"caf\\u00e9\",\n"
            "      \"ok\": true\n"
            "    },\n"
            "    null\n"
            "  ],\n"
            "  \"deep\": {\n"
            "    \"inner\": [\n"
            "      [],\n"
            "      [\n"
            "        -2\n"
            "      ]\n"
            "    ]\n"
            "  }\n"
            "}");
  // The indented text parses back to the same value.
  EXPECT_EQ(OrderedJson::parse(encode_indented(value)), value);

  EXPECT_EQ(encode_indented(OrderedJson::array()), "[]");
  EXPECT_EQ(encode_indented(OrderedJson::object()), "{}");
  EXPECT_EQ(encode_indented(OrderedJson("text")), "\"text\"");
  // An empty object inside an array is still written inline, on its own indented line.
  EXPECT_EQ(encode_indented(OrderedJson::array({OrderedJson::object()})), "[\n  {}\n]");
}

TEST(EncodeIndented, EscapesControlAndNonAsciiCharacters) {
  const OrderedJson value = {{"k\xC3\xA9y", "\xF0\x9F\x98\x80\n\t\x01\x7F\"\\/\xE2\x80\xA8"}};
  EXPECT_EQ(encode_indented(value), "{\n  \"k\\u00e9y\": \"\\ud83d\\ude00\\n\\t\\u0001\\u007f\\\"\\\\/\\u2028\"\n}");
}

// Integers are written in full across the 64-bit range. Doubles use the shortest digits that read
// back to the same value, and whole doubles keep ".0". Exponent form, with a sign and at least two
// exponent digits, is used below 1e-4 and from 1e16 up, so 1e15 + 0.5 stays fixed. Infinity and
// NaN become null.
TEST(EncodeIndented, WritesNumbersInTheirShortestForm) {
  struct Case {
    OrderedJson number;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {OrderedJson(0), "0"},
      {OrderedJson(-7), "-7"},
      {OrderedJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {OrderedJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {OrderedJson(2.5), "2.5"},
      {OrderedJson(3.0), "3.0"},
      {OrderedJson(0.0), "0.0"},
      {OrderedJson(-0.0), "-0.0"},
      {OrderedJson(0.1), "0.1"},
      {OrderedJson(1.0 / 3.0), "0.3333333333333333"},
      {OrderedJson(0.0001), "0.0001"},
      {OrderedJson(0.00001), "1e-05"},
      {OrderedJson(-1.5e-7), "-1.5e-07"},
      {OrderedJson(1700000000000.0), "1700000000000.0"},
      {OrderedJson(1e15), "1000000000000000.0"},
      {OrderedJson(1e15 + 0.5), "1000000000000000.5"},
      {OrderedJson(1234567890123456.0), "1234567890123456.0"},
      {OrderedJson(1e16), "1e+16"},
      {OrderedJson(-8.48162069870304e+18), "-8.48162069870304e+18"},  // shortest digits, not 17 of them
      {OrderedJson(1.5e300), "1.5e+300"},
      {OrderedJson(5e-324), "5e-324"},
      {OrderedJson(1.7976931348623157e308), "1.7976931348623157e+308"},
      {OrderedJson(std::numeric_limits<double>::infinity()), "null"},
      {OrderedJson(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(encode_indented(test_case.number), test_case.expected) << test_case.expected;
  }
}

TEST(EncodeIndented, RefusesOrReplacesWhatJsonCannotCarry) {
  EXPECT_THROW(encode_indented(OrderedJson::object({{"a", OrderedJson::array({"bad \xFF"})}})), EncodingError);
  EXPECT_THROW(encode_indented(OrderedJson::object({{"\xC3", 1}})), EncodingError);
  EXPECT_THROW(encode_indented(OrderedJson::binary({1})), EncodingError);
  EXPECT_EQ(encode_indented_lossy(OrderedJson::object({{"t", "a\xFF"}, {"b", OrderedJson::binary({1})}})),
            "{\n  \"t\": \"a\\ufffd\",\n  \"b\": null\n}");
}

}  // namespace
}  // namespace events_frames_test
}  // namespace morvane::worker
