// The direct-chat commands through the real shell core, talking to the
// loopback fake provider in the providers' real wire formats.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "shell/app/setup.h"
#include "shell/chat/chat.h"
#include "tests/agent/fake_provider_process.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"

namespace shell {
namespace chat_commands_test {
namespace {

using chat::ChatProvider;
using platform::Json;
using morvane::worker::testing::FakeProviderProcess;
using platform::CommandOutcome;
using Stream = morvane::ConsoleStream;
using WireJson = morvane::worker::OrderedJson;

const Json kSettings = {{"api_key", "sk-test-123"}, {"model", "test-model"}, {"temperature", 0.7}, {"max_tokens", 1024}};

Json settings_with(const std::string& key, const Json& value) {
  Json settings = kSettings;
  settings[key] = value;
  return settings;
}

class ChatCommands : public ::testing::Test {
 protected:
  //! Starts the fake with `responses` and a shell whose three base URLs point at it.
  void start(const Json& responses) {
    fake_ = std::make_unique<FakeProviderProcess>(dir_.path(), WireJson{{"responses", WireJson::parse(responses.dump())}});
    start_shell({{chat::kAnthropicBaseUrlVariable, fake_->url()},
                 {chat::kOpenAiBaseUrlVariable, fake_->url("/v1")},
                 {chat::kGeminiBaseUrlVariable, fake_->url("/v1beta")}});
  }
  void start_shell(std::map<std::string, std::string> env) {
    platform::AppOptions options;
    options.data_dir = dir_.path() / "data";
    options.env = [env = std::move(env)](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
  }

  CommandOutcome command(const std::string& name, const Json& args) { return testing::call(*app_, name, args); }
  std::string reply(const std::string& name, const Json& args) {
    auto outcome = command(name, args);
    EXPECT_TRUE(outcome.ok()) << name << ": " << outcome.error();
    return outcome.ok() ? outcome.value().get<std::string>() : std::string();
  }
  std::string failure(const std::string& name, const Json& args) {
    auto outcome = command(name, args);
    EXPECT_FALSE(outcome.ok()) << name << " answered " << outcome.value().dump();
    return outcome.ok() ? std::string() : outcome.error();
  }
  std::vector<WireJson> requests() const { return fake_->requests(); }

  testing::ConsoleRecord console_;
  testing::TempDir dir_;
  std::unique_ptr<FakeProviderProcess> fake_;
  std::unique_ptr<platform::App> app_;
};

TEST_F(ChatCommands, EachProviderAnswersDirectlyAndThroughChatWithLlm) {
  start(Json::array({
      {{"kind", "anthropic_message"}, {"text", "Claude says hi"}},
      {{"kind", "anthropic_message"}, {"text", "Claude again"}},
      {{"kind", "openai_chat"}, {"text", "OpenAI says hi"}},
      {{"kind", "openai_chat"}, {"text", "OpenAI again"}},
      {{"kind", "gemini_generate"}, {"text", "Gemini says hi"}},
      {{"kind", "gemini_generate"}, {"text", "Gemini again"}},
  }));
  const Json gemini_settings = settings_with("model", "gemini-pro");

  EXPECT_EQ(reply("chat_with_claude", {{"message", "hello"}, {"settings", kSettings}}), "Claude says hi");
  EXPECT_EQ(reply("chat_with_llm", {{"message", "hello"}, {"provider", "anthropic"}, {"settings", kSettings}}),
            "Claude again");
  EXPECT_EQ(reply("chat_with_openai", {{"message", "hello"}, {"settings", kSettings}}), "OpenAI says hi");
  EXPECT_EQ(reply("chat_with_llm", {{"message", "hello"}, {"provider", "openai"}, {"settings", kSettings}}),
            "OpenAI again");
  EXPECT_EQ(reply("chat_with_gemini", {{"message", "hello"}, {"settings", gemini_settings}}), "Gemini says hi");
  EXPECT_EQ(reply("chat_with_llm", {{"message", "hello"}, {"provider", "gemini"}, {"settings", gemini_settings}}),
            "Gemini again");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 6u);
  const char* paths[] = {"/v1/messages",         "/v1/messages",
                         "/v1/chat/completions", "/v1/chat/completions",
                         "/v1beta/models/gemini-pro:generateContent",
                         "/v1beta/models/gemini-pro:generateContent"};
  for (size_t index = 0; index < sent.size(); ++index) {
    EXPECT_EQ(sent[index]["method"], "POST") << index;
    EXPECT_EQ(sent[index]["path"], paths[index]) << index;
  }
  for (const char* name : {"Claude", "OpenAI", "Gemini"}) {
    EXPECT_EQ(console_.starting_with(Stream::Out, std::string("Processing message with ") + name + " API: hello").size(),
              2u)
        << name;
  }
}

TEST_F(ChatCommands, SendsTheExactBodyAndHeadersOfEachProvider) {
  start(Json::array({
      {{"kind", "anthropic_message"}, {"text", "a"}},
      {{"kind", "openai_chat"}, {"text", "b"}},
      {{"kind", "gemini_generate"}, {"text", "c"}},
  }));
  const std::string message = "why is checkout slow? \"quoted\" ünïcode";
  ASSERT_EQ(reply("chat_with_claude", {{"message", message}, {"settings", settings_with("model", "claude-sonnet-4-5")}}),
            "a");
  ASSERT_EQ(reply("chat_with_openai", {{"message", message}, {"settings", settings_with("model", "gpt-4.1")}}), "b");
  ASSERT_EQ(reply("chat_with_gemini", {{"message", message}, {"settings", settings_with("model", "tunedModels/my model")}}),
            "c");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  const std::string quoted = R"("why is checkout slow? \"quoted\" ünïcode")";

  const WireJson& claude = sent[0];
  EXPECT_EQ(claude["body"].dump(), R"({"model":"claude-sonnet-4-5","max_tokens":1024,"temperature":0.7,)"
                                   R"("messages":[{"role":"user","content":)" + quoted + "}]}");
  EXPECT_EQ(claude["headers"]["content-type"], "application/json");
  EXPECT_EQ(claude["headers"]["x-api-key"], "sk-test-123");
  EXPECT_EQ(claude["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(claude["headers"].contains("authorization"));

  const WireJson& openai = sent[1];
  EXPECT_EQ(openai["body"].dump(), R"({"model":"gpt-4.1","messages":[{"role":"user","content":)" + quoted +
                                       R"(}],"temperature":0.7,"max_tokens":1024})");
  EXPECT_EQ(openai["headers"]["content-type"], "application/json");
  EXPECT_EQ(openai["headers"]["authorization"], "Bearer sk-test-123");
  EXPECT_FALSE(openai["headers"].contains("x-api-key"));

  // The key only in its header; the model one percent-encoded path segment.
  const WireJson& gemini = sent[2];
  EXPECT_EQ(gemini["path"], "/v1beta/models/tunedModels%2Fmy%20model:generateContent");
  EXPECT_EQ(gemini["body"].dump(), R"({"contents":[{"parts":[{"text":)" + quoted +
                                       R"(}]}],"generationConfig":{"temperature":0.7,"maxOutputTokens":1024}})");
  EXPECT_EQ(gemini["headers"]["content-type"], "application/json");
  EXPECT_EQ(gemini["headers"]["x-goog-api-key"], "sk-test-123");
  EXPECT_FALSE(gemini["headers"].contains("authorization"));
  for (const auto& request : sent) {
    EXPECT_EQ(request["path"].get<std::string>().find("sk-test-123"), std::string::npos);
    EXPECT_EQ(request["path"].get<std::string>().find('?'), std::string::npos);
  }
}

TEST(ChatRequestBody, OpenAiParametersFollowTheModel) {
  struct Case {
    const char* model;
    bool completion_tokens;
  };
  const Case cases[] = {
      {"gpt-4.1", false},    {"gpt-4o-mini", false},     {"gpt-3.5-turbo", false}, {"omni-custom", false},
      {"o1", true},          {"o3-mini", true},          {"o4-mini-2025-04-16", true},
      {"gpt-5", true},       {"GPT-5-mini", true},       {"openai/o3", true},
  };
  chat::LlmSettings settings{"key", "", 0.7f, 512};
  for (const auto& c : cases) {
    settings.model = c.model;
    EXPECT_EQ(chat::openai_uses_completion_tokens(c.model), c.completion_tokens) << c.model;
    const Json body = Json::parse(chat::request_body(ChatProvider::openai, "hi", settings));
    if (c.completion_tokens) {
      EXPECT_EQ(body["max_completion_tokens"], 512) << c.model;
      EXPECT_FALSE(body.contains("max_tokens")) << c.model;
      EXPECT_FALSE(body.contains("temperature")) << c.model;
    } else {
      EXPECT_EQ(body["max_tokens"], 512) << c.model;
      EXPECT_EQ(body["temperature"], 0.7) << c.model;
      EXPECT_FALSE(body.contains("max_completion_tokens")) << c.model;
    }
  }
  // The other providers take the temperature and length whatever the model.
  settings.model = "o3";
  EXPECT_EQ(Json::parse(chat::request_body(ChatProvider::claude, "hi", settings))["temperature"], 0.7);
  EXPECT_EQ(Json::parse(chat::request_body(ChatProvider::gemini, "hi", settings))["generationConfig"]["temperature"], 0.7);
}

TEST_F(ChatCommands, AReasoningModelIsSentCompletionTokensWithoutTemperature) {
  start(Json::array({{{"kind", "openai_chat"}, {"text", "thought about it"}}}));
  EXPECT_EQ(reply("chat_with_llm",
                  {{"message", "hi"}, {"provider", "openai"}, {"settings", settings_with("model", "gpt-5-mini")}}),
            "thought about it");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"].dump(),
            R"({"model":"gpt-5-mini","messages":[{"role":"user","content":"hi"}],"max_completion_tokens":1024})");
}

TEST_F(ChatCommands, AnErrorStatusGivesStatusReasonAndTheBodyUnchanged) {
  const std::string anthropic_body = R"({"type": "error",  "error": {"type": "authentication_error", "message": "invalid x-api-key"}})";
  start(Json::array({
      {{"kind", "error"}, {"provider", "anthropic"}, {"preset", "unauthorized"}, {"body", anthropic_body}},
      {{"kind", "error"}, {"provider", "openai"}, {"preset", "rate_limited"}},
      {{"kind", "error"}, {"provider", "gemini"}, {"preset", "unauthorized"}},
      {{"kind", "error"}, {"provider", "gemini"}, {"preset", "overloaded"}},
      {{"kind", "error"}, {"provider", "anthropic"}, {"preset", "overloaded"}},
      {{"kind", "raw"}, {"status", 502}, {"body", "<html>bad gateway</html>"}},
      {{"kind", "raw"}, {"status", 404}, {"body", ""}},
  }));

  EXPECT_EQ(failure("chat_with_llm", {{"message", "hi"}, {"provider", "anthropic"}, {"settings", kSettings}}),
            "API request failed with status 401 Unauthorized: " + anthropic_body);

  struct Case {
    const char* command;
    std::string prefix;
    const char* provider_message;
  };
  const Case cases[] = {
      {"chat_with_openai", "API request failed with status 429 Too Many Requests: ", "Rate limit reached for gpt-4.1"},
      {"chat_with_gemini", "API request failed with status 400 Bad Request: ", "API key not valid."},
      {"chat_with_gemini", "API request failed with status 503 Service Unavailable: ", "The model is overloaded."},
      // A status without a standard reason is shown by its number.
      {"chat_with_claude", "API request failed with status 529: ", "Overloaded"},
  };
  for (const auto& c : cases) {
    const std::string text = failure(c.command, {{"message", "hi"}, {"settings", kSettings}});
    ASSERT_TRUE(text.starts_with(c.prefix)) << text;
    const Json body = Json::parse(text.substr(c.prefix.size()));
    EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.provider_message)) << text;
  }
  EXPECT_EQ(failure("chat_with_openai", {{"message", "hi"}, {"settings", kSettings}}),
            "API request failed with status 502 Bad Gateway: <html>bad gateway</html>");
  EXPECT_EQ(failure("chat_with_gemini", {{"message", "hi"}, {"settings", kSettings}}),
            "API request failed with status 404 Not Found: ");
}

TEST_F(ChatCommands, MalformedOrEmptyAnswers) {
  const Json tool_use = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "lookup"}, {"input", Json::object()}};
  start(Json::array({
      {{"kind", "openai_chat"}, {"choices", Json::array()}},
      {{"kind", "openai_chat"}, {"content", nullptr}},
      {{"kind", "anthropic_message"}, {"content", Json::array()}},
      {{"kind", "anthropic_message"}, {"content", Json::array({tool_use, {{"type", "text"}, {"text", "after"}}})}},
      {{"kind", "gemini_generate"}, {"candidates", Json::array()}},
      {{"kind", "gemini_generate"}, {"parts", Json::array()}},
      {{"kind", "raw"}, {"headers", {{"content-type", "application/json"}}},
       {"body", R"({"promptFeedback": {"blockReason": "SAFETY"}})"}},
      {{"kind", "raw"}, {"body", "<html>not json</html>"}},
      {{"kind", "anthropic_message"}, {"content", Json::array({{{"type", "text"}, {"text", ""}}})}},
  }));
  struct Case {
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"chat_with_openai", "No content in API response"},
      {"chat_with_openai",
       "Failed to parse API response: invalid type for `choices[0].message.content`: expected a string, found null"},
      {"chat_with_claude", "No content in API response"},
      {"chat_with_claude", "Failed to parse API response: missing field `text` in `content[0]`"},
      {"chat_with_gemini", "No content in API response"},
      {"chat_with_gemini", "No content in API response"},
      {"chat_with_gemini", "Failed to parse API response: missing field `candidates`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.command, {{"message", "hi"}, {"settings", kSettings}}), c.expected) << c.command;
  }
  const std::string not_json = failure("chat_with_openai", {{"message", "hi"}, {"settings", kSettings}});
  EXPECT_TRUE(not_json.starts_with("Failed to parse API response: parse error at line 1, column 1")) << not_json;
  // An empty text is still a reply.
  EXPECT_EQ(reply("chat_with_claude", {{"message", "hi"}, {"settings", kSettings}}), "");
}

//! A loopback port with nothing listening on it.
int closed_port() {
  morvane::UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  socklen_t length = sizeof address;
  ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST_F(ChatCommands, TransportFailuresNameMethodHostPathAndCauseButNoKey) {
  const int port = closed_port();
  ASSERT_NE(port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  start_shell({{chat::kAnthropicBaseUrlVariable, "http://" + host},
               {chat::kOpenAiBaseUrlVariable, "http://" + host + "/v1"},
               {chat::kGeminiBaseUrlVariable, "http://" + host + "/v1beta"}});
  struct Case {
    const char* command;
    std::string path;
  };
  const Case cases[] = {{"chat_with_claude", "/v1/messages"},
                        {"chat_with_openai", "/v1/chat/completions"},
                        {"chat_with_gemini", "/v1beta/models/test-model:generateContent"}};
  for (const auto& c : cases) {
    const std::string text = failure(c.command, {{"message", "hi"}, {"settings", kSettings}});
    EXPECT_TRUE(text.starts_with("Failed to make API request: POST " + host + c.path + ": could not connect: "))
        << text;
    EXPECT_TRUE(text.ends_with("Couldn't connect to server")) << text;
    EXPECT_EQ(text.find("sk-test-123"), std::string::npos) << text;
  }
}

TEST_F(ChatCommands, AnAnswerCutOffIsAFailure) {
  start(Json::array({
      // An error status whose body breaks off: the body counts as unreadable.
      {{"kind", "raw"}, {"status", 500}, {"pieces", Json::array({"{\"error\": ", "{\"message\": \"boom\"}}"})}, {"disconnect_after", 1}},
      // A success whose body breaks off never reaches the parser.
      {{"kind", "raw"}, {"pieces", Json::array({"{\"choices\": ", "[]}"})}, {"disconnect_after", 1}},
  }));
  EXPECT_EQ(failure("chat_with_openai", {{"message", "hi"}, {"settings", kSettings}}),
            "API request failed with status 500 Internal Server Error: Unknown error");
  const std::string text = failure("chat_with_openai", {{"message", "hi"}, {"settings", kSettings}});
  EXPECT_TRUE(text.starts_with("Failed to make API request: POST ")) << text;
  EXPECT_EQ(text.find("sk-test-123"), std::string::npos) << text;
}

TEST_F(ChatCommands, ABlankKeySendsNoRequest) {
  start(Json::array());
  struct Case {
    const char* command;
    const char* provider;
    const char* name;
  };
  const Case cases[] = {{"chat_with_claude", "anthropic", "Claude"},
                        {"chat_with_openai", "openai", "OpenAI"},
                        {"chat_with_gemini", "gemini", "Gemini"}};
  for (const auto& c : cases) {
    const std::string expected = std::string("API key is required. Please set your ") + c.name + " API key in Settings.";
    for (const char* key : {"   ", "", " \t\n "}) {
      EXPECT_EQ(failure(c.command, {{"message", "hi"}, {"settings", settings_with("api_key", key)}}), expected)
          << c.command;
      EXPECT_EQ(failure("chat_with_llm",
                        {{"message", "hi"}, {"provider", c.provider}, {"settings", settings_with("api_key", key)}}),
                expected)
          << c.provider;
    }
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ChatCommands, BadArgumentsAndUnknownProvidersSendNoRequest) {
  start(Json::array());
  Json without_max_tokens = kSettings;
  without_max_tokens.erase("max_tokens");
  const Json bad_settings[] = {without_max_tokens,
                               settings_with("max_tokens", 10.5),
                               settings_with("max_tokens", -1),
                               settings_with("max_tokens", 4294967296LL),
                               settings_with("api_key", nullptr),
                               settings_with("temperature", "0.7"),
                               settings_with("temperature", 1e300),
                               settings_with("model", 4)};
  for (const auto& settings : bad_settings) {
    const std::string text =
        failure("chat_with_llm", {{"message", "hi"}, {"provider", "openai"}, {"settings", settings}});
    EXPECT_TRUE(text.starts_with("invalid args `")) << settings.dump() << ": " << text;
    EXPECT_NE(text.find("chat_with_llm"), std::string::npos) << text;
  }
  EXPECT_TRUE(failure("chat_with_gemini", {{"message", "hi"}}).starts_with("invalid args `settings`"));
  EXPECT_TRUE(failure("chat_with_claude", {{"settings", kSettings}}).starts_with("invalid args `message`"));

  for (const char* provider : {"Anthropic", "", " openai", "claude"}) {
    EXPECT_EQ(failure("chat_with_llm", {{"message", "hi"}, {"provider", provider}, {"settings", kSettings}}),
              std::string("Unknown provider: ") + provider + ". Supported: anthropic, openai, gemini");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ChatCommands, AnUnusableBaseUrlIsRefusedWithoutShowingIt) {
  start_shell({{chat::kOpenAiBaseUrlVariable, "http://models.example.com/v1"},
               {chat::kAnthropicBaseUrlVariable, "https://user:secret@api.example.com"},
               {chat::kGeminiBaseUrlVariable, "https://generativelanguage.example.com/v1beta?key=abc"}});
  struct Case {
    const char* command;
    const char* expected;
  };
  const Case cases[] = {
      {"chat_with_openai", "The OpenAI base URL (MORVANE_OPENAI_BASE_URL) must be an https address, or plain http to "
                           "127.0.0.1, localhost or [::1], without user, query or fragment"},
      {"chat_with_claude", "The Claude base URL (MORVANE_ANTHROPIC_BASE_URL) must be an https address, or plain http "
                           "to 127.0.0.1, localhost or [::1], without user, query or fragment"},
      {"chat_with_gemini", "The Gemini base URL (MORVANE_GEMINI_BASE_URL) must be an https address, or plain http to "
                           "127.0.0.1, localhost or [::1], without user, query or fragment"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.command, {{"message", "hi"}, {"settings", kSettings}}), c.expected);
  }
  const morvane::EnvLookup unset = [](const char*) { return std::optional<std::string>(); };
  EXPECT_EQ(chat::base_url_for(ChatProvider::gemini, unset), "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(chat::base_url_for(ChatProvider::openai, unset), "https://api.openai.com/v1");
  EXPECT_EQ(chat::base_url_for(ChatProvider::claude, unset), "https://api.anthropic.com");
}

TEST_F(ChatCommands, SimulateAiChatAnswersOfflineAndLogsTheMessage) {
  start_shell({});
  EXPECT_EQ(app_->registry().find("simulate_ai_chat")->mode, platform::CommandMode::Sync);
  EXPECT_EQ(reply("simulate_ai_chat", {{"message", "hi"}}),
            "AI Response: I received your message about 'hi'. This is a simulated response from the local Shell "
            "backend. In a real implementation, this would connect to Claude API or other AI service.");
  EXPECT_TRUE(console_.has(Stream::Out, "Processing message (MOCK): hi"));
  EXPECT_TRUE(failure("simulate_ai_chat", Json::object()).starts_with("invalid args `message`"));
}

}  // namespace
}  // namespace chat_commands_test
}  // namespace shell
