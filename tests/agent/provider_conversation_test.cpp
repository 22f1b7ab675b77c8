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

Json call(const std::string& id, const std::string& name = "list_pods", const std::string& arguments = "{}") {
  return Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}
Json user(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }
Json assistant(Json content, Json calls = nullptr) {
  Json message = {{"role", "assistant"}, {"content", std::move(content)}};
  if (!calls.is_null()) message["tool_calls"] = std::move(calls);
  return message;
}
Json tool(const std::string& id, const std::string& content = "{\"success\": true}") {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

// A logger writing into a file of its own, read back as text.
class CapturedLog {
 public:
  CapturedLog() : fd_(::open((dir_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), logger_(fd_) {}
  ~CapturedLog() { ::close(fd_); }
  Logger& logger() { return logger_; }
  std::string text() const {
    std::ifstream in(dir_.path() / "log");
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  morvane::testing::TempDir dir_{"morvane-convlog"};
  int fd_;
  Logger logger_;
};

TEST(BuildModelMessages, MapsEachRoleAndLeavesOutTheRest) {
  const Json conversation = Json::array({
      Json{{"role", "system"}, {"content", "old prompt"}},
      Json{{"role", "user"}, {"content", "why?"}, {"metadata", {{"images", {"a.png"}}}}},
      Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array()}},
      assistant(nullptr, Json::array({call("c1")})),
      Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{}"}, {"morvane_show_error_badge", true}},
      Json{{"role", "tool"}, {"tool_call_id", "c2"}},
      Json{{"role", "user"}},
      Json{{"role", "developer"}, {"content", "x"}},
      "not a message",
      assistant("done"),
  });
  const Json expected = Json::array({
      Json{{"role", "system"}, {"content", "PROMPT"}},
      Json{{"role", "system"}, {"content", "TOOLS"}},
      Json{{"role", "user"}, {"content", "why?"}},
      Json{{"role", "assistant"}, {"content", nullptr}},
      Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call("c1")})}},
      Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "{}"}},
      Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", ""}},
      Json{{"role", "user"}, {"content", ""}},
      Json{{"role", "assistant"}, {"content", "done"}},
  });
  EXPECT_EQ(build_model_messages({"PROMPT", "TOOLS"}, conversation), expected);

  const Json without_tools = build_model_messages({"PROMPT", std::nullopt}, Json::array({user("hi")}));
  EXPECT_EQ(without_tools, Json::array({Json{{"role", "system"}, {"content", "PROMPT"}}, user("hi")}));
}

TEST(ValidateAndCleanMessages, KeepsOnlyAnsweredCallsAndLogsTheOrphan) {
  const Json messages = Json::array({
      Json{{"role", "system"}, {"content", "PROMPT"}},
      user("check pods"),
      assistant("Looking.", Json::array({call("call_a"), call("call_b")})),
      tool("call_a"),
  });
  CapturedLog log;
  const Json cleaned = validate_and_clean_messages(messages, log.logger());
  EXPECT_EQ(cleaned, Json::array({messages[0], messages[1], assistant("Looking.", Json::array({call("call_a")})),
                                  messages[3]}));
  EXPECT_NE(log.text().find("WARNING: Found 1 tool_calls without corresponding results: ['call_b']"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("index 2"), std::string::npos) << log.text();
}

TEST(ValidateAndCleanMessages, DropsOrphanResultsAndEmptyMessages) {
  CapturedLog log;
  const Json messages = Json::array({
      user("hello"),
      tool("gone"),                                                      // its call no longer exists
      assistant(nullptr),                                                // neither text nor calls
      assistant("  \n"),                                                 // blank text
      assistant(nullptr, Json::array({call("lost")})),                   // only an unanswered call
      assistant("", Json::array({Json{{"type", "function"}}})),          // a call without id
      assistant(nullptr, Json::array({call("ok")})),
      tool("ok"),
      Json{{"role", "tool"}, {"content", "no id"}},                      // answers no call
      user(Json::array({Json{{"type", "text"}, {"text", ""}}})),         // list content is kept
      user(""),
      42,
      assistant("final"),
  });
  const Json cleaned = validate_and_clean_messages(messages, log.logger());
  EXPECT_EQ(cleaned, Json::array({user("hello"), assistant(nullptr, Json::array({call("ok")})), tool("ok"),
                                  user(Json::array({Json{{"type", "text"}, {"text", ""}}})), assistant("final")}));
  EXPECT_NE(log.text().find("WARNING: Found 1 tool results without corresponding tool_calls: ['gone']"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("['lost']"), std::string::npos) << log.text();
}

TEST(ValidateAndCleanMessages, CleanConversationPassesUnchangedWithoutWarnings) {
  CapturedLog log;
  const Json messages = Json::array({user("q"), assistant("a", Json::array({call("1"), call("2")})), tool("1"),
                                     tool("2"), assistant("answer")});
  EXPECT_EQ(validate_and_clean_messages(messages, log.logger()), messages);
  EXPECT_EQ(log.text(), "");
}

TEST(ValidateAndCleanMessages, EachCallIsAskedAndAnsweredOnceRightAfterItsMessage) {
  struct Case {
    const char* name;
    Json messages;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"a call repeated in a later message, two assistant messages in a row",
       Json::array({user("q"), assistant(nullptr, Json::array({call("c1")})), tool("c1"),
                    assistant(nullptr, Json::array({call("c2")})),
                    assistant(nullptr, Json::array({call("c2"), call("c1")})), tool("c2")}),
       Json::array({user("q"), assistant(nullptr, Json::array({call("c1")})), tool("c1"),
                    assistant(nullptr, Json::array({call("c2")})), tool("c2")})},
      {"a result away from its call, and one given twice",
       Json::array({user("q"), assistant("Looking.", Json::array({call("c1")})), user("and?"), tool("c1"),
                    assistant(nullptr, Json::array({call("c2")})), tool("c2"), tool("c2")}),
       Json::array({user("q"), assistant("Looking."), user("and?"), assistant(nullptr, Json::array({call("c2")})),
                    tool("c2")})},
      {"text answers in a row are joined; a call's message takes the text before it",
       Json::array({user("q"), assistant("First."), assistant("Second."), assistant("Second."),
                    assistant(nullptr, Json::array({call("c1")})), tool("c1"),
                    Json{{"role", "tool"}, {"content", "no id"}}}),
       Json::array({user("q"), assistant("First.\n\nSecond.", Json::array({call("c1")})), tool("c1")})},
  };
  for (const auto& test : cases) {
    CapturedLog log;
    EXPECT_EQ(validate_and_clean_messages(test.messages, log.logger()), test.expected) << test.name;
    // Cleaning what is already clean changes nothing.
    EXPECT_EQ(validate_and_clean_messages(test.expected, log.logger()), test.expected) << test.name;
  }
}

TEST(DropEmptyToolCalls, RemovesEmptyOrMalformedLists) {
  Json messages = Json::array({assistant("a", Json::array()), assistant("b", "oops"),
                               assistant("c", Json::array({call("1")})), tool("1")});
  drop_empty_tool_calls(messages);
  EXPECT_FALSE(messages[0].contains("tool_calls"));
  EXPECT_FALSE(messages[1].contains("tool_calls"));
  EXPECT_EQ(messages[2]["tool_calls"].size(), 1u);
}

TEST(AnthropicConversion, ToolResultsBecomeOneUserMessageEach) {
  const Json messages = Json::array({
      Json{{"role", "system"}, {"content", "PROMPT"}},
      user("status?"),
      assistant("Checking three things.",
                Json::array({call("t1", "a", "{\"n\": 1}"), call("t2", "b", "{not json"), call("t3", "c", "")})),
      tool("t1", "one"),
      tool("t2", "two"),
      Json{{"role", "tool"}, {"tool_call_id", "t3"}},
  });
  const Json converted = convert_messages_for_anthropic(messages);
  const Json expected = Json::array({
      Json{{"role", "user"}, {"content", "status?"}},
      Json{{"role", "assistant"},
           {"content", Json::array({
                           Json{{"type", "text"}, {"text", "Checking three things."}},
                           Json{{"type", "tool_use"}, {"id", "t1"}, {"name", "a"}, {"input", {{"n", 1}}}},
                           Json{{"type", "tool_use"}, {"id", "t2"}, {"name", "b"}, {"input", Json::object()}},
                           Json{{"type", "tool_use"}, {"id", "t3"}, {"name", "c"}, {"input", Json::object()}},
                       })}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "one"}}})}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t2"}, {"content", "two"}}})}},
      Json{{"role", "user"},
           {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "t3"}, {"content", ""}}})}},
  });
  EXPECT_EQ(converted, expected);
}

TEST(AnthropicConversion, ImagePartsBecomeImageBlocks) {
  const Json stored = user(Json::array({
      Json{{"type", "text"}, {"text", "see the graph"}},
      Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}},
      Json{{"type", "image_url"}, {"image_url", {{"url", "https://example.invalid/a.png"}}}},
  }));
  const Json converted = convert_messages_for_anthropic(Json::array({stored}));
  ASSERT_EQ(converted.size(), 1u);
  const Json& content = converted[0]["content"];
  EXPECT_EQ(content[0], stored["content"][0]);
  EXPECT_EQ(content[1], (Json{{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}));
  EXPECT_EQ(content[2], stored["content"][2]) << "a URL that is not a base64 data URL stays as it is";
}

TEST(AnthropicConversion, AssistantWithoutBlocksIsLeftOut) {
  const Json converted = convert_messages_for_anthropic(
      Json::array({user("q"), assistant(""), assistant(nullptr), assistant(nullptr, Json::array()), user("again")}));
  EXPECT_EQ(converted, Json::array({user("q"), user("again")}));
}

TEST(AnthropicConversion, SystemTextAndLastUserReplacement) {
  EXPECT_EQ(anthropic_system_text({"PROMPT", "TOOLS"}), "PROMPT\n\nTOOLS");
  EXPECT_EQ(anthropic_system_text({"PROMPT", std::nullopt}), "PROMPT");

  Json messages = Json::array({user("first"), assistant("a"), user("last"), assistant("b")});
  const Json vision = user(Json::array({Json{{"type", "text"}, {"text", "last"}}}));
  EXPECT_TRUE(replace_last_user_message(messages, vision));
  EXPECT_EQ(messages[2], vision);
  EXPECT_EQ(messages[0], user("first"));

  Json no_user = Json::array({assistant("a")});
  EXPECT_FALSE(replace_last_user_message(no_user, vision));
  EXPECT_EQ(no_user, Json::array({assistant("a")}));
}

TEST(AnthropicConversion, ToolsKeepOnlyFunctions) {
  const Json schema = {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}, {"required", {"q"}}};
  const Json tools = Json::array({
      Json{{"type", "function"}, {"function", {{"name", "search"}, {"description", "Search."}, {"parameters", schema}}}},
      Json{{"type", "function"}, {"function", {{"name", "bare"}}}},
      Json{{"type", "code_interpreter"}},
  });
  EXPECT_EQ(convert_tools_for_anthropic(tools),
            Json::array({
                Json{{"name", "search"}, {"description", "Search."}, {"input_schema", schema}},
                Json{{"name", "bare"},
                     {"description", ""},
                     {"input_schema", {{"type", "object"}, {"properties", Json::object()}}}},
            }));
}

TEST(DedupeAssistantMessages, MergesConsecutiveRepeats) {
  const Json with_a = assistant("Checking.", Json::array({call("a")}));
  const Json with_a_again = assistant("Checking.", Json::array({call("a", "other_name")}));
  const Json with_b = assistant("Checking.", Json::array({call("b")}));
  const Json text = assistant("Checking.");
  struct Case {
    const char* name;
    Json conversation;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"second has calls: it replaces the first", Json::array({user("q"), text, with_a}), Json::array({user("q"), with_a})},
      {"first has calls: the second is dropped", Json::array({with_a, text}), Json::array({with_a})},
      {"same call ids: the later one wins", Json::array({with_a, with_a_again}), Json::array({with_a_again})},
      {"different call ids: both kept", Json::array({with_a, with_b}), Json::array({with_a, with_b})},
      {"identical text only: both kept", Json::array({text, text}), Json::array({text, text})},
      {"different text: both kept", Json::array({text, assistant("Other.", Json::array({call("a")}))}),
       Json::array({text, assistant("Other.", Json::array({call("a")}))})},
      {"not consecutive: both kept", Json::array({text, tool("x"), with_a}), Json::array({text, tool("x"), with_a})},
      {"null contents compare equal", Json::array({assistant(nullptr), assistant(nullptr, Json::array({call("a")}))}),
       Json::array({assistant(nullptr, Json::array({call("a")}))})},
      {"non-objects are copied", Json::array({"x", text, 3}), Json::array({"x", text, 3})},
  };
  for (const auto& test : cases) EXPECT_EQ(dedupe_assistant_messages(test.conversation), test.expected) << test.name;
}

}  // namespace
}  // namespace provider_conversation_test
}  // namespace morvane::worker::investigation_agent
