// The conversation on its way to a model: message building, the tool-call
// clean-up, the Anthropic conversion and the merge before a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "worker/investigation_agent/conversation.h"

namespace morvane::worker::investigation_agent {
namespace provider_conversation_test {
namespace {

// Arguments are stored as a JSON-encoded string, not as an object, with "{}" when none are given.
OrderedJson call(const std::string& id, const std::string& name = "list_pods", const std::string& arguments = "{}") {
  return OrderedJson{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}
OrderedJson user(OrderedJson content) { return OrderedJson{{"role", "user"}, {"content", std::move(content)}}; }
// tool_calls is added only when calls are given, so assistant(x) has no such key at all, which
// differs from an empty list.
OrderedJson assistant(OrderedJson content, OrderedJson calls = nullptr) {
  OrderedJson message = {{"role", "assistant"}, {"content", std::move(content)}};
  if (!calls.is_null()) message["tool_calls"] = std::move(calls);
  return message;
}
// A tool result answering the call with `id`; its content is a plain string.
OrderedJson tool(const std::string& id, const std::string& content = "{\"success\": true}") {
  return OrderedJson{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

// A logger writing into a file of its own, read back as text.
class CapturedLog {
 public:
  // Members are built in declaration order, so dir_ exists before the log file is opened in it and
  // fd_ is open before logger_ receives it.
  CapturedLog() : fd_(::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), logger_(fd_) {}
  ~CapturedLog() { ::close(fd_); }
  Logger& logger() { return logger_; }
  // Reopens the file by path, so it returns whatever has reached the file up to this call.
  std::string text() const {
    std::ifstream in(dir_.path() / "log");
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  // Declared first so the directory is created before fd_ and logger_.
  morvane::testing::TempDir dir_{"morvane-convlog"};
  int fd_;
  Logger logger_;
};

TEST(BuildModelMessages, MapsEachRoleAndLeavesOutTheRest) {
  // Covers every mapping rule: the stored system message, extra fields, empty or missing content,
  // an unknown role and a non-object entry.
  const OrderedJson conversation = OrderedJson::array({
      OrderedJson{{"role", "system"}, {"content", "old prompt"}},
      OrderedJson{{"role", "user"}, {"content", "why?"}, {"metadata", {{"images", {"a.png"}}}}},
      OrderedJson{{"role", "assistant"}, {"content", ""}, {"tool_calls", OrderedJson::array()}},
      assistant(nullptr, OrderedJson::array({call("c1")})),
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{}"}, {"morvane_show_error_badge", true}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c2"}},
      OrderedJson{{"role", "user"}},
      OrderedJson{{"role", "developer"}, {"content", "x"}},
      "not a message",
      assistant("done"),
  });
  // The stored system message is replaced by the given prompt and tool texts, and metadata and the
  // badge flag are stripped. An empty tool_calls list is removed with the content turned to null,
  // missing content becomes "", and the developer message and the string are left out.
  const OrderedJson expected = OrderedJson::array({
      OrderedJson{{"role", "system"}, {"content", "PROMPT"}},
      OrderedJson{{"role", "system"}, {"content", "TOOLS"}},
      OrderedJson{{"role", "user"}, {"content", "why?"}},
      OrderedJson{{"role", "assistant"}, {"content", nullptr}},
      OrderedJson{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", OrderedJson::array({call("c1")})}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{}"}},
      OrderedJson{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", ""}},
      OrderedJson{{"role", "user"}, {"content", ""}},
      OrderedJson{{"role", "assistant"}, {"content", "done"}},
  });
  EXPECT_EQ(build_model_messages({"PROMPT", "TOOLS"}, conversation), expected);

  // Without tool text only one system message leads the output.
  const OrderedJson without_tools = build_model_messages({"PROMPT", std::nullopt}, OrderedJson::array({user("hi")}));
  EXPECT_EQ(without_tools, OrderedJson::array({OrderedJson{{"role", "system"}, {"content", "PROMPT"}}, user("hi")}));
}

TEST(ValidateAndCleanMessages, KeepsOnlyAnsweredCallsAndLogsTheOrphan) {
  const OrderedJson messages = OrderedJson::array({
      OrderedJson{{"role", "system"}, {"content", "PROMPT"}},
      user("check pods"),
      assistant("Looking.", OrderedJson::array({call("call_a"), call("call_b")})),
      tool("call_a"),
  });
  CapturedLog log;
  // call_b has no result, so it is removed from the assistant's list while answered call_a and its
  // result stay.
  const OrderedJson cleaned = validate_and_clean_messages(messages, log.logger());
  EXPECT_EQ(cleaned, OrderedJson::array({messages[0], messages[1], assistant("Looking.", OrderedJson::array({call("call_a")})),
                                  messages[3]}));
  // Orphan ids are logged as a bracketed, quoted list with a count.
  EXPECT_NE(log.text().find("WARNING: Found 1 tool_calls without corresponding results: ['call_b']"),
            std::string::npos)
      << log.text();
  // The warning names the input position of the assistant message holding the orphan, here 2.
  EXPECT_NE(log.text().find("index 2"), std::string::npos) << log.text();
}

TEST(ValidateAndCleanMessages, DropsOrphanResultsAndEmptyMessages) {
  CapturedLog log;
  const OrderedJson messages = OrderedJson::array({
      user("hello"),
      tool("gone"),                                                      // its call no longer exists
      assistant(nullptr),                                                // neither text nor calls
      assistant("  \n"),                                                 // blank text
      assistant(nullptr, OrderedJson::array({call("lost")})),                   // only an unanswered call
      assistant("", OrderedJson::array({OrderedJson{{"type", "function"}}})),          // a call without id
      assistant(nullptr, OrderedJson::array({call("ok")})),
      tool("ok"),
      OrderedJson{{"role", "tool"}, {"content", "no id"}},                      // answers no call
      user(OrderedJson::array({OrderedJson{{"type", "text"}, {"text", ""}}})),         // list content is kept
      user(""),
      42,
      assistant("final"),
  });
  // What survives: the first user message, the answered "ok" pair, the user message with list
  // content, which is kept even though its text is empty, and the final answer. Every other entry
  // is an orphan, an empty message or not an object.
  const OrderedJson cleaned = validate_and_clean_messages(messages, log.logger());
  EXPECT_EQ(cleaned, OrderedJson::array({user("hello"), assistant(nullptr, OrderedJson::array({call("ok")})), tool("ok"),
                                  user(OrderedJson::array({OrderedJson{{"type", "text"}, {"text", ""}}})), assistant("final")}));
  // A result whose call never appeared is reported separately from unanswered calls.
  EXPECT_NE(log.text().find("WARNING: Found 1 tool results without corresponding tool_calls: ['gone']"),
            std::string::npos)
      << log.text();
  // The call "lost" is dropped along with its otherwise empty message, and its id is still logged.
  EXPECT_NE(log.text().find("['lost']"), std::string::npos) << log.text();
}

TEST(ValidateAndCleanMessages, CleanConversationPassesUnchangedWithoutWarnings) {
  CapturedLog log;
  const OrderedJson messages = OrderedJson::array({user("q"), assistant("a", OrderedJson::array({call("1"), call("2")})), tool("1"),
                                     tool("2"), assistant("answer")});
  // A valid conversation passes through unchanged.
  EXPECT_EQ(validate_and_clean_messages(messages, log.logger()), messages);
  // Clean input writes nothing at all to the log.
  EXPECT_EQ(log.text(), "");
}

TEST(ValidateAndCleanMessages, EachCallIsAskedAndAnsweredOnceRightAfterItsMessage) {
  struct Case {
    const char* name;
    OrderedJson messages;
    OrderedJson expected;
  };
  // The first case drops c1 from the later message because it was already answered and merges the
  // two call messages into one. The second removes c1 because its result comes after a user
  // message, keeping the text "Looking.", and drops the repeated c2 result. The third joins
  // distinct consecutive texts with a blank line, keeps the repeated "Second." once, gives the
  // call message that text and drops the id-less result.
  const std::vector<Case> cases = {
      {"a call repeated in a later message, two assistant messages in a row",
       OrderedJson::array({user("q"), assistant(nullptr, OrderedJson::array({call("c1")})), tool("c1"),
                    assistant(nullptr, OrderedJson::array({call("c2")})),
                    assistant(nullptr, OrderedJson::array({call("c2"), call("c1")})), tool("c2")}),
       OrderedJson::array({user("q"), assistant(nullptr, OrderedJson::array({call("c1")})), tool("c1"),
                    assistant(nullptr, OrderedJson::array({call("c2")})), tool("c2")})},
      {"a result away from its call, and one given twice",
       OrderedJson::array({user("q"), assistant("Looking.", OrderedJson::array({call("c1")})), user("and?"), tool("c1"),
                    assistant(nullptr, OrderedJson::array({call("c2")})), tool("c2"), tool("c2")}),
       OrderedJson::array({user("q"), assistant("Looking."), user("and?"), assistant(nullptr, OrderedJson::array({call("c2")})),
                    tool("c2")})},
      {"text answers in a row are joined; a call's message takes the text before it",
       OrderedJson::array({user("q"), assistant("First."), assistant("Second."), assistant("Second."),
                    assistant(nullptr, OrderedJson::array({call("c1")})), tool("c1"),
                    OrderedJson{{"role", "tool"}, {"content", "no id"}}}),
       OrderedJson::array({user("q"), assistant("First.\n\nSecond.", OrderedJson::array({call("c1")})), tool("c1")})},
  };
  // Each expected output must also survive a second cleaning unchanged, so the cleaning is
  // idempotent on these cases.
  for (const auto& test : cases) {
    CapturedLog log;
    EXPECT_EQ(validate_and_clean_messages(test.messages, log.logger()), test.expected) << test.name;
    // Cleaning what is already clean changes nothing.
    EXPECT_EQ(validate_and_clean_messages(test.expected, log.logger()), test.expected) << test.name;
  }
}

TEST(DropEmptyToolCalls, RemovesEmptyOrMalformedLists) {
  OrderedJson messages = OrderedJson::array({assistant("a", OrderedJson::array()), assistant("b", "oops"),
                               assistant("c", OrderedJson::array({call("1")})), tool("1")});
  // Works in place: an empty list and a value that is not a list both lose the key, while a
  // non-empty list is kept.
  drop_empty_tool_calls(messages);
  EXPECT_FALSE(messages[0].contains("tool_calls"));
  EXPECT_FALSE(messages[1].contains("tool_calls"));
  EXPECT_EQ(messages[2]["tool_calls"].size(), 1u);
}

TEST(AnthropicConversion, ToolResultsBecomeOneUserMessageEach) {
  // Three argument forms: valid JSON, broken JSON and an empty string, plus a result with no
  // content.
  const OrderedJson messages = OrderedJson::array({
      OrderedJson{{"role", "system"}, {"content", "PROMPT"}},
      user("status?"),
      assistant("Checking three things.",
                OrderedJson::array({call("t1", "a", "{\"n\": 1}"), call("t2", "b", "{not json"), call("t3", "c", "")})),
      tool("t1", "one"),
      tool("t2", "two"),
      OrderedJson{{"role", "tool"}, {"tool_call_id", "t3"}},
  });
  const OrderedJson converted = convert_messages_for_anthropic(messages);
  // The system message is left out, since system text travels separately through
  // anthropic_system_text. Parsable arguments become the input object, unparsable or empty ones
  // become {}, and each tool result becomes its own user message with one block, with missing
  // content given as "".
  const OrderedJson expected = OrderedJson::array({
      OrderedJson{{"role", "user"}, {"content", "status?"}},
      OrderedJson{{"role", "assistant"},
           {"content", OrderedJson::array({
                           OrderedJson{{"type", "text"}, {"text", "Checking three things."}},
                           OrderedJson{{"type", "tool_use"}, {"id", "t1"}, {"name", "a"}, {"input", {{"n", 1}}}},
                           OrderedJson{{"type", "tool_use"}, {"id", "t2"}, {"name", "b"}, {"input", OrderedJson::object()}},
                           OrderedJson{{"type", "tool_use"}, {"id", "t3"}, {"name", "c"}, {"input", OrderedJson::object()}},
                       })}},
      OrderedJson{{"role", "user"},
           {"content", OrderedJson::array({OrderedJson{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "one"}}})}},
      OrderedJson{{"role", "user"},
           {"content", OrderedJson::array({OrderedJson{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "two"}}})}},
      OrderedJson{{"role", "user"},
           {"content", OrderedJson::array({OrderedJson{{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", ""}}})}},
  });
  EXPECT_EQ(converted, expected);
}

TEST(AnthropicConversion, ImagePartsBecomeImageBlocks) {
  const OrderedJson stored = user(OrderedJson::array({
      OrderedJson{{"type", "text"}, {"text", "see the graph"}},
      OrderedJson{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}},
      OrderedJson{{"type", "image_url"}, {"image_url", {{"url", "https://example.invalid/a.png"}}}},
  }));
  const OrderedJson converted = convert_messages_for_anthropic(OrderedJson::array({stored}));
  ASSERT_EQ(converted.size(), 1u);
  const OrderedJson& content = converted[0]["content"];
  EXPECT_EQ(content[0], stored["content"][0]);
  // A base64 data URL is split into its media type and the data after the comma.
  EXPECT_EQ(content[1], (OrderedJson{{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}));
  // Only data URLs are turned into image blocks, and text parts are copied unchanged.
  EXPECT_EQ(content[2], stored["content"][2]) << "a URL that is not a base64 data URL stays as it is";
}

TEST(AnthropicConversion, AssistantWithoutBlocksIsLeftOut) {
  const OrderedJson converted = convert_messages_for_anthropic(
      OrderedJson::array({user("q"), assistant(""), assistant(nullptr), assistant(nullptr, OrderedJson::array()), user("again")}));
  // The two user messages left adjacent are not merged.
  EXPECT_EQ(converted, OrderedJson::array({user("q"), user("again")}));
}

TEST(AnthropicConversion, SystemTextAndLastUserReplacement) {
  // Prompt and tool text are joined with one blank line.
  EXPECT_EQ(anthropic_system_text({"PROMPT", "TOOLS"}), "PROMPT\n\nTOOLS");
  EXPECT_EQ(anthropic_system_text({"PROMPT", std::nullopt}), "PROMPT");

  OrderedJson messages = OrderedJson::array({user("first"), assistant("a"), user("last"), assistant("b")});
  const OrderedJson vision = user(OrderedJson::array({OrderedJson{{"type", "text"}, {"text", "last"}}}));
  // Returns true when a user message was found and replaced.
  EXPECT_TRUE(replace_last_user_message(messages, vision));
  // The last user message, at index 2, is replaced, not the first.
  EXPECT_EQ(messages[2], vision);
  EXPECT_EQ(messages[0], user("first"));

  OrderedJson no_user = OrderedJson::array({assistant("a")});
  // With no user message the call returns false and leaves the list as it was.
  EXPECT_FALSE(replace_last_user_message(no_user, vision));
  EXPECT_EQ(no_user, OrderedJson::array({assistant("a")}));
}

TEST(AnthropicConversion, ToolsKeepOnlyFunctions) {
  const OrderedJson schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}};
  const OrderedJson tools = OrderedJson::array({
      OrderedJson{{"type", "function"}, {"function", {{"name", "search"}, {"description", "Search."}, {"parameters", schema}}}},
      OrderedJson{{"type", "function"}, {"function", {{"name", "bare"}}}},
      OrderedJson{{"type", "code_interpreter"}},
  });
  // Function tools become name, description and input_schema. A missing description becomes "" and
  // a missing schema becomes an empty object schema, while other tool types are left out.
  EXPECT_EQ(convert_tools_for_anthropic(tools),
            OrderedJson::array({
                OrderedJson{{"name", "search"}, {"description", "Search."}, {"input_schema", schema}},
                OrderedJson{{"name", "bare"},
                     {"description", ""},
                     {"input_schema", {{"type", "object"}, {"properties", OrderedJson::object()}}}},
            }));
}

TEST(DedupeAssistantMessages, MergesConsecutiveRepeats) {
  const OrderedJson with_a = assistant("Checking.", OrderedJson::array({call("a")}));
  // Same call id as with_a under another function name, so only the ids decide whether two call
  // lists match.
  const OrderedJson with_a_again = assistant("Checking.", OrderedJson::array({call("a", "other_name")}));
  const OrderedJson with_b = assistant("Checking.", OrderedJson::array({call("b")}));
  const OrderedJson text = assistant("Checking.");
  struct Case {
    const char* name;
    OrderedJson conversation;
    OrderedJson expected;
  };
  // Only adjacent assistant messages with equal content are merged. A message with calls wins over
  // a text-only one, equal call ids keep the later message, different ids or text-only pairs keep
  // both, and anything between them prevents merging.
  const std::vector<Case> cases = {
      {"second has calls: it replaces the first", OrderedJson::array({user("q"), text, with_a}), OrderedJson::array({user("q"), with_a})},
      {"first has calls: the second is dropped", OrderedJson::array({with_a, text}), OrderedJson::array({with_a})},
      {"same call ids: the later one wins", OrderedJson::array({with_a, with_a_again}), OrderedJson::array({with_a_again})},
      {"different call ids: both kept", OrderedJson::array({with_a, with_b}), OrderedJson::array({with_a, with_b})},
      {"identical text only: both kept", OrderedJson::array({text, text}), OrderedJson::array({text, text})},
      {"different text: both kept", OrderedJson::array({text, assistant("Other.", OrderedJson::array({call("a")}))}),
       OrderedJson::array({text, assistant("Other.", OrderedJson::array({call("a")}))})},
      {"not consecutive: both kept", OrderedJson::array({text, tool("x"), with_a}), OrderedJson::array({text, tool("x"), with_a})},
      {"null contents compare equal", OrderedJson::array({assistant(nullptr), assistant(nullptr, OrderedJson::array({call("a")}))}),
       OrderedJson::array({assistant(nullptr, OrderedJson::array({call("a")}))})},
      {"non-objects are copied", OrderedJson::array({"x", text, 3}), OrderedJson::array({"x", text, 3})},
  };
  // Each case runs independently, and the name identifies which rule failed.
  for (const auto& test : cases) EXPECT_EQ(dedupe_assistant_messages(test.conversation), test.expected) << test.name;
}

}  // namespace
}  // namespace provider_conversation_test
}  // namespace morvane::worker::investigation_agent
