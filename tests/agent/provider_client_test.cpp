// Both providers' streaming clients against the loopback fake provider: what
// is sent, how the stream is gathered, and every way a call can fail.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/agent/fake_provider_process.h"
#include "tests/support/temp_dir.h"
#include "worker/investigation_agent/conversation.h"
#include "worker/investigation_agent/provider_client.h"
#include "worker/investigation_agent/provider_streams.h"
#include "worker/investigation_agent/sse_parser.h"

namespace morvane::worker::investigation_agent {
namespace provider_client_test {
namespace {

using worker::testing::FakeProviderProcess;

constexpr const char* kApiKey = "sk-test-secret-4242";

const OrderedJson kTools = OrderedJson::array({OrderedJson{
    {"type", "function"},
    {"function",
     {{"name", "list_pods"},
      {"description", "List pods."},
      {"parameters", {{"type", "object"}, {"properties", {{"namespace", {{"type", "string"}}}}}}}}}}});

struct Streamed {
  OrderedJson message;
  std::vector<std::string> fragments;
};

class ProviderClientTest : public ::testing::Test {
 protected:
  FakeProviderProcess& start(OrderedJson responses) {
    fake_.emplace(dir_.path(), OrderedJson{{"responses", std::move(responses)}});
    return *fake_;
  }

  ProviderClient client(Provider provider) {
    auto created = ProviderClient::create(provider, kApiKey, fake_->url(provider == Provider::openai ? "/v1" : ""));
    if (!created) throw std::runtime_error(created.error());
    return std::move(*created);
  }

  static ModelCall openai_call(OrderedJson tools = OrderedJson::array()) {
    return ModelCall{"gpt-4.1",
                     OrderedJson::array({OrderedJson{{"role", "system"}, {"content", "PROMPT"}},
                                  OrderedJson{{"role", "user"}, {"content", "why is checkout slow?"}}}),
                     std::move(tools), ""};
  }
  static ModelCall anthropic_call(OrderedJson tools = OrderedJson::array()) {
    return ModelCall{"claude-sonnet-4-5-20250929",
                     OrderedJson::array({OrderedJson{{"role", "user"}, {"content", "why is checkout slow?"}}}),
                     convert_tools_for_anthropic(tools), "PROMPT\n\nTOOLS"};
  }

  static Streamed stream(const ProviderClient& client, const ModelCall& call, std::stop_token stop = {}) {
    Streamed streamed;
    streamed.message = client.stream(
        call, {[&streamed](std::string_view fragment) { streamed.fragments.emplace_back(fragment); }, stop});
    return streamed;
  }

  morvane::testing::TempDir dir_{"morvane-provider"};
  std::optional<FakeProviderProcess> fake_;
};

OrderedJson tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return OrderedJson{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

TEST_F(ProviderClientTest, OpenAiStreamsTextAndGathersInterleavedToolCalls) {
  auto& fake = start(OrderedJson::array({OrderedJson{
      {"kind", "openai_stream"},
      {"fragment_bytes", 16},
      {"text", {"Let me ", "check the ", "pods ", "\xF0\x9F\x94\x8D"}},
      {"tool_calls",
       {OrderedJson{{"id", "call_1"}, {"name", "list_pods"}, {"arguments", {"{\"names", "pace\": ", "\"prod\"}"}}},
        OrderedJson{{"id", "call_2"}, {"name", "get_logs"}, {"arguments", {"{\"pod\"", ": \"api-1\"", ", \"tail\": 50}"}}},
        OrderedJson{{"id", "call_3"}, {"name", "no_args"}, {"arguments", OrderedJson::array()}}}}}}));
  const auto streamed = stream(client(Provider::openai), openai_call(kTools));

  EXPECT_EQ(streamed.fragments, (std::vector<std::string>{"Let me ", "check the ", "pods ", "\xF0\x9F\x94\x8D"}));
  EXPECT_EQ(streamed.message,
            (OrderedJson{{"role", "assistant"},
                  {"content", "Let me check the pods \xF0\x9F\x94\x8D"},
                  {"tool_calls",
                   {tool_call("call_1", "list_pods", "{\"namespace\": \"prod\"}"),
                    tool_call("call_2", "get_logs", "{\"pod\": \"api-1\", \"tail\": 50}"),
                    tool_call("call_3", "no_args", "")}}}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["authorization"], std::string("Bearer ") + kApiKey);
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(requests[0]["headers"].contains("x-api-key"));
  const ModelCall call = openai_call(kTools);
  EXPECT_EQ(requests[0]["body"], (OrderedJson{{"model", "gpt-4.1"},
                                       {"messages", call.messages},
                                       {"tools", kTools},
                                       {"tool_choice", "auto"},
                                       {"stream", true}}));
}

TEST_F(ProviderClientTest, OpenAiWithoutToolsSendsNoToolMembers) {
  auto& fake = start(OrderedJson::array({OrderedJson{{"kind", "openai_stream"},
                                       {"line_ending", "\r\n"},
                                       {"finish_reason", "length"},
                                       {"text", {"It is ", "the database."}}}}));
  const auto streamed = stream(client(Provider::openai), openai_call());
  EXPECT_EQ(streamed.message, (OrderedJson{{"role", "assistant"}, {"content", "It is the database."}}));
  const OrderedJson body = fake.requests().at(0)["body"];
  EXPECT_EQ(body, (OrderedJson{{"model", "gpt-4.1"}, {"messages", openai_call().messages}, {"stream", true}}));
}

TEST_F(ProviderClientTest, OpenAiEmptyAnswerHasEmptyText) {
  start(OrderedJson::array({OrderedJson{{"kind", "openai_stream"}, {"usage", false}}}));
  const auto streamed = stream(client(Provider::openai), openai_call());
  EXPECT_TRUE(streamed.fragments.empty());
  EXPECT_EQ(streamed.message, (OrderedJson{{"role", "assistant"}, {"content", ""}}));
}

TEST_F(ProviderClientTest, AnthropicStreamsTextAndGathersToolUses) {
  auto& fake = start(OrderedJson::array({OrderedJson{
      {"kind", "anthropic_stream"},
      {"fragment_bytes", 16},
      {"text", {"Checking", " both ", "services."}},
      {"tool_calls",
       {OrderedJson{{"id", "toolu_01"}, {"name", "list_pods"}, {"arguments", {"{\"namesp", "ace\": \"pr", "od\"}"}}},
        OrderedJson{{"id", "toolu_02"}, {"name", "get_logs"}, {"arguments", OrderedJson::array()}}}}}}));
  const auto streamed = stream(client(Provider::anthropic), anthropic_call(kTools));

  EXPECT_EQ(streamed.fragments, (std::vector<std::string>{"Checking", " both ", "services."}));
  EXPECT_EQ(streamed.message, (OrderedJson{{"role", "assistant"},
                                    {"content", "Checking both services."},
                                    {"tool_calls",
                                     {tool_call("toolu_01", "list_pods", "{\"namespace\": \"prod\"}"),
                                      tool_call("toolu_02", "get_logs", "")}}}));

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/messages");
  EXPECT_EQ(requests[0]["headers"]["x-api-key"], kApiKey);
  EXPECT_EQ(requests[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  const ModelCall call = anthropic_call(kTools);
  EXPECT_EQ(requests[0]["body"], (OrderedJson{{"model", "claude-sonnet-4-5-20250929"},
                                       {"max_tokens", 16384},
                                       {"system", "PROMPT\n\nTOOLS"},
                                       {"messages", call.messages},
                                       {"tools", call.tools},
                                       {"stream", true}}));
}

TEST_F(ProviderClientTest, AnthropicToolUseOnlyAndNoToolsSent) {
  auto& fake = start(OrderedJson::array({OrderedJson{
      {"kind", "anthropic_stream"},
      {"line_ending", "\r"},
      {"tool_calls", {OrderedJson{{"id", "toolu_9"}, {"name", "search"}, {"arguments", {"{}"}}}}}}}));
  const auto streamed = stream(client(Provider::anthropic), anthropic_call());
  EXPECT_TRUE(streamed.fragments.empty());
  EXPECT_EQ(streamed.message,
            (OrderedJson{{"role", "assistant"}, {"content", ""}, {"tool_calls", {tool_call("toolu_9", "search", "{}")}}}));
  EXPECT_FALSE(fake.requests().at(0)["body"].contains("tools"));
}

struct HttpErrorCase {
  OrderedJson response;
  long status;
  std::string text;
  bool context_length_exceeded;
  std::optional<std::string> retry_after;
};

void expect_http_errors(const ProviderClient& client, const ModelCall& call, const std::vector<HttpErrorCase>& cases) {
  for (const auto& test : cases) {
    try {
      client.stream(call, {});
      ADD_FAILURE() << "no error for " << test.response.dump();
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.kind(), ProviderErrorKind::api);
      EXPECT_EQ(error.what(), test.text);
      EXPECT_EQ(error.status(), test.status);
      EXPECT_EQ(error.context_length_exceeded(), test.context_length_exceeded) << test.text;
      EXPECT_EQ(error.rate_limited(), test.status == 429) << test.text;
      EXPECT_EQ(error.details().retry_after, test.retry_after) << test.text;
      EXPECT_EQ(std::string(error.what()).find(kApiKey), std::string::npos);
    }
  }
}

TEST_F(ProviderClientTest, OpenAiHttpErrors) {
  const std::vector<HttpErrorCase> cases = {
      {{{"kind", "error"}, {"provider", "openai"}, {"preset", "unauthorized"}},
       401,
       "OpenAI API error 401 (invalid_api_key): Incorrect API key provided: sk-fake***7890. You can find your API "
       "key at https://platform.openai.com/account/api-keys.",
       false,
       std::nullopt},
      {{{"kind", "error"}, {"provider", "openai"}, {"preset", "rate_limited"}},
       429,
       "OpenAI API error 429 (rate_limit_exceeded): Rate limit reached for gpt-4.1 in organization org-fake on "
       "tokens per min (TPM): Limit 30000, Used 29000, Requested 2000. Please try again in 2s.",
       false,
       "20"},
      {{{"kind", "error"}, {"provider", "openai"}, {"preset", "context_length"}},
       400,
       "OpenAI API error 400 (context_length_exceeded): This model's maximum context length is 128000 tokens. "
       "However, your messages resulted in 130532 tokens. Please reduce the length of the messages.",
       true,
       std::nullopt},
      {{{"kind", "error"}, {"provider", "openai"}, {"preset", "server_error"}},
       500,
       "OpenAI API error 500 (server_error): The server had an error while processing your request. Sorry about "
       "that!",
       false,
       std::nullopt},
      {{{"kind", "raw"}, {"status", 502}, {"body", "<html><body>Bad gateway</body></html>\n"}},
       502,
       "OpenAI API error 502: <html><body>Bad gateway</body></html>",
       false,
       std::nullopt},
  };
  OrderedJson responses = OrderedJson::array();
  for (const auto& test : cases) responses.push_back(test.response);
  start(responses);
  expect_http_errors(client(Provider::openai), openai_call(), cases);
}

TEST_F(ProviderClientTest, AnthropicHttpErrors) {
  const std::vector<HttpErrorCase> cases = {
      {{{"kind", "error"}, {"provider", "anthropic"}, {"preset", "unauthorized"}},
       401,
       "Anthropic API error 401 (authentication_error): invalid x-api-key",
       false,
       std::nullopt},
      {{{"kind", "error"}, {"provider", "anthropic"}, {"preset", "rate_limited"}},
       429,
       "Anthropic API error 429 (rate_limit_error): This request would exceed the rate limit for your organization "
       "of 50 requests per minute.",
       false,
       "30"},
      {{{"kind", "error"}, {"provider", "anthropic"}, {"preset", "context_length"}},
       400,
       "Anthropic API error 400 (invalid_request_error): prompt is too long: 208310 tokens > 200000 maximum",
       true,
       std::nullopt},
      {{{"kind", "error"}, {"provider", "anthropic"}, {"preset", "overloaded"}},
       529,
       "Anthropic API error 529 (overloaded_error): Overloaded",
       false,
       std::nullopt},
  };
  OrderedJson responses = OrderedJson::array();
  for (const auto& test : cases) responses.push_back(test.response);
  start(responses);
  expect_http_errors(client(Provider::anthropic), anthropic_call(), cases);
}

// Every scenario relies on the fake refusing what the real APIs refuse.
TEST_F(ProviderClientTest, FakeProviderRefusesConversationsTheApisRefuse) {
  start(OrderedJson::array({OrderedJson{{"kind", "openai_stream"}, {"text", {"ok"}}}, OrderedJson{{"kind", "anthropic_stream"}, {"text", {"ok"}}}}));
  const OrderedJson user = {{"role", "user"}, {"content", "q"}};
  const auto asks = [](const std::string& id) {
    return OrderedJson{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {tool_call(id, "list_pods", "{}")}}};
  };
  const auto answers = [](const std::string& id) {
    return OrderedJson{{"role", "tool"}, {"tool_call_id", id}, {"content", "{}"}};
  };
  const auto uses = [](const std::string& id) {
    return OrderedJson{{"role", "assistant"},
                {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "list_pods"}, {"input", OrderedJson::object()}}}}};
  };
  const auto results = [](const std::string& id) {
    return OrderedJson{{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "{}"}}}}};
  };
  struct Case {
    Provider provider;
    OrderedJson messages;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Provider::openai, OrderedJson::array({user, asks("c1"), answers("c1"), asks("c2"), asks("c2"), answers("c2")}),
       "OpenAI API error 400 (invalid_request_error): An assistant message with 'tool_calls' must be followed by "
       "tool messages responding to each 'tool_call_id'. The following tool_call_ids did not have response "
       "messages: c2"},
      {Provider::openai, OrderedJson::array({user, answers("c1")}),
       "OpenAI API error 400 (invalid_request_error): Invalid parameter: messages with role 'tool' must be a "
       "response to a preceeding message with 'tool_calls'."},
      {Provider::anthropic, OrderedJson::array({user, uses("t1"), results("t1"), OrderedJson{{"role", "assistant"}, {"content", "a"}},
                                         OrderedJson{{"role", "assistant"}, {"content", "b"}}}),
       "Anthropic API error 400 (invalid_request_error): messages: roles must alternate between \"user\" and "
       "\"assistant\", but found multiple \"assistant\" roles in a row"},
      {Provider::anthropic, OrderedJson::array({user, uses("t1"), user}),
       "Anthropic API error 400 (invalid_request_error): messages.1: `tool_use` ids were found without "
       "`tool_result` blocks immediately after: t1. Each `tool_use` block must have a corresponding `tool_result` "
       "block in the next message."},
      {Provider::anthropic, OrderedJson::array({user, results("t9")}),
       "Anthropic API error 400 (invalid_request_error): messages.1.content.0: unexpected `tool_use_id` found in "
       "`tool_result` blocks: t9. Each `tool_result` block must have a corresponding `tool_use` block in the "
       "previous message."},
  };
  for (const auto& test : cases) {
    ModelCall call = test.provider == Provider::openai ? openai_call() : anthropic_call();
    call.messages = test.messages;
    try {
      client(test.provider).stream(call, {});
      ADD_FAILURE() << "accepted: " << test.messages.dump();
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.status(), 400);
      EXPECT_EQ(error.what(), test.text);
    }
  }
  // Refused requests use up no scripted answer; consecutive tool results
  // count as one user turn, as the Messages API merges them.
  EXPECT_EQ(stream(client(Provider::openai), openai_call()).message["content"], "ok");
  ModelCall call = anthropic_call();
  OrderedJson two_uses = uses("t1");
  two_uses["content"].push_back(uses("t2")["content"][0]);
  call.messages = OrderedJson::array({user, two_uses, results("t1"), results("t2"), user});
  EXPECT_EQ(stream(client(Provider::anthropic), call).message["content"], "ok");
}

TEST_F(ProviderClientTest, ErrorsInsideTheStream) {
  start(OrderedJson::array({
      OrderedJson{{"kind", "anthropic_stream"},
           {"text", {"Half an ", "answer"}},
           {"error_event", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}},
      OrderedJson{{"kind", "openai_stream"},
           {"text", {"Partial"}},
           {"stream_error", {{"message", "The server had an error processing your request."}, {"type", "server_error"}}}},
  }));
  std::vector<std::string> fragments;
  const auto on_text = [&fragments](std::string_view fragment) { fragments.emplace_back(fragment); };
  try {
    client(Provider::anthropic).stream(anthropic_call(), {on_text, {}});
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.kind(), ProviderErrorKind::api);
    EXPECT_EQ(error.status(), 0);
    EXPECT_STREQ(error.what(), "Anthropic API error (overloaded_error): Overloaded");
  }
  EXPECT_EQ(fragments, (std::vector<std::string>{"Half an ", "answer"})) << "text before the error was forwarded";

  try {
    client(Provider::openai).stream(openai_call(), {on_text, {}});
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_STREQ(error.what(), "OpenAI API error (server_error): The server had an error processing your request.");
  }
}

TEST_F(ProviderClientTest, StreamsCutBeforeTheirEnd) {
  // Destroyed connections, and clean ends that never sent the end marker.
  start(OrderedJson::array({
      OrderedJson{{"kind", "openai_stream"}, {"text", {"a", "b", "c"}}, {"disconnect_after", 2}},
      OrderedJson{{"kind", "anthropic_stream"}, {"text", {"a", "b", "c"}}, {"disconnect_after", 4}},
      OrderedJson{{"kind", "openai_stream"}, {"text", {"a", "b"}}, {"usage", false}, {"end_after", 4}},
      OrderedJson{{"kind", "anthropic_stream"}, {"text", {"a"}}, {"end_after", 6}},
  }));
  const std::string lost = "Connection to the model provider was lost before the answer was complete";
  for (const Provider provider : {Provider::openai, Provider::anthropic, Provider::openai, Provider::anthropic}) {
    const ModelCall call = provider == Provider::openai ? openai_call() : anthropic_call();
    try {
      (void)stream(client(provider), call);
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.kind(), ProviderErrorKind::incomplete) << error.what();
      EXPECT_EQ(std::string(error.what()).rfind(lost, 0), 0u) << error.what();
    }
  }
}

// Hostile streams end with a clear error instead of holding the run: one
// that drips bytes without ever finishing an event, and one whose answer
// grows past the bound on one answer's text.
TEST_F(ProviderClientTest, DrippingAndEndlessStreamsAreStopped) {
  OrderedJson endless = OrderedJson::array();
  for (int index = 0; index < 400; ++index) endless.push_back(std::string(1024, 'x'));
  start(OrderedJson::array({
      OrderedJson{{"kind", "openai_stream"}, {"text", {"never finished"}}, {"fragment_bytes", 1}, {"delay_ms", 20}},
      OrderedJson{{"kind", "anthropic_stream"}, {"text", endless}},
      OrderedJson{{"kind", "openai_stream"},
           {"tool_calls", OrderedJson::array({OrderedJson{{"id", "c1"}, {"name", "list_pods"}, {"arguments", endless}}})}},
  }));
  ProviderStreamLimits limits;
  limits.event_gap = std::chrono::milliseconds(500);
  limits.max_content_bytes = 100 * 1024;

  ProviderClient dripping = client(Provider::openai);
  dripping.set_limits(limits);
  try {
    (void)stream(dripping, openai_call());
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    // Bytes keep coming but no event completes; on a machine that stalls
    // the fake for a whole second the wait for any byte ends it first.
    EXPECT_EQ(error.kind(), ProviderErrorKind::incomplete);
    const std::string text = error.what();
    EXPECT_TRUE(text == "Connection to the model provider was lost before the answer was complete (no complete "
                        "stream event for 500 ms)" ||
                text == "Connection to the model provider was lost before the answer was complete (no data for 1 s)")
        << text;
  }
  for (const Provider provider : {Provider::anthropic, Provider::openai}) {
    ProviderClient growing = client(provider);
    growing.set_limits(limits);
    const ModelCall call = provider == Provider::openai ? openai_call(kTools) : anthropic_call();
    try {
      (void)stream(growing, call);
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& error) {
      EXPECT_EQ(error.kind(), ProviderErrorKind::invalid_response);
      EXPECT_EQ(std::string(error.what()),
                std::string("The ") + (provider == Provider::openai ? "OpenAI" : "Anthropic") +
                    " answer passed 102400 bytes of text and was stopped");
    }
  }
}

// A byte that is not UTF-8 inside an event is repaired, not taken for an
// event that is no JSON object.
TEST(ProviderStreams, InvalidUtf8InAnEventIsRepaired) {
  auto stream = make_stream_accumulator(Provider::openai);
  std::vector<std::string> fragments;
  const auto on_text = [&fragments](std::string_view fragment) { fragments.emplace_back(fragment); };
  stream->on_event(SseEvent{"message", "{\"choices\": [{\"delta\": {\"content\": \"a\xFF\xC3" "b\"}}]}"}, on_text);
  stream->on_event(SseEvent{"message", "[DONE]"}, on_text);
  EXPECT_EQ(fragments, (std::vector<std::string>{"a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}));
  EXPECT_TRUE(stream->finished());
  EXPECT_EQ(stream->content_bytes(), 8u);
}

// Chat Completions chunks in every form a provider may write them: the
// common form is read without a tree, anything else as a tree, and both
// must tell the same text and the same failures.
TEST(ProviderStreams, OpenAiChunksReadAlikeWhateverTheirForm) {
  const std::string unreadable = "OpenAI API sent a stream event that is not a JSON object";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> fragments;
    std::string error;  // what() of the ProviderError, empty for none
    size_t tool_calls = 0;
  };
  const std::vector<Case> cases = {
      {"common form",
       R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
       {"Hi"}, ""},
      {"escapes", R"({"choices":[{"delta":{"content":"q\" b\\ s\/ \b\f\n\r\t \u00e9 \ud83d\udd25 \u0000."}}]})",
       {std::string("q\" b\\ s/ \b\f\n\r\t \xC3\xA9 \xF0\x9F\x94\xA5 ") + '\0' + "."}, ""},
      {"raw UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE6\x97\xA5\"}}]}", {"caf\xC3\xA9 \xE6\x97\xA5"}, ""},
      {"members in another order, blanks between tokens",
       "\t{ \"choices\" :\n[ { \"delta\" : { \"role\" : \"assistant\" , \"content\" : \"x\" } , \"index\" : 0 } ] ,"
       " \"id\" : \"y\" }\r\n",
       {"x"}, ""},
      {"other members of every kind",
       R"({"usage":{"a":[1,-2.5e-3,0,1E+2,true,false,null,{},[]]},"choices":[{"logprobs":null,"delta":{"reasoning":"r","content":"t"}}],"system_fingerprint":"fp"})",
       {"t"}, ""},
      {"null, empty and absent content", R"({"choices":[{"delta":{"content":null}}]})", {}, ""},
      {"empty content", R"({"choices":[{"delta":{"content":""}}]})", {}, ""},
      {"no delta", R"({"choices":[{"index":0,"finish_reason":"stop"}]})", {}, ""},
      {"empty choices", R"({"choices":[],"usage":{"total_tokens":3}})", {}, ""},
      {"empty object", "{}", {}, ""},
      {"content of another type", R"({"choices":[{"delta":{"content":12}}]})", {}, ""},
      {"only the first choice", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", {"a"}, ""},
      {"a repeated content keeps the last", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", {"b"}, ""},
      {"a repeated delta keeps the last", R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})",
       {"b"}, ""},
      {"text and a tool call",
       R"({"choices":[{"delta":{"content":"c","tool_calls":[{"index":0,"id":"t","function":{"name":"n","arguments":"{}"}}]}}]})",
       {"c"}, "", 1},
      {"error chunk", R"({"error":{"message":"boom","type":"server_error"},"choices":[{"delta":{"content":"no"}}]})",
       {}, "OpenAI API error (server_error): boom"},
      {"text after the object", R"({"choices":[{"delta":{"content":"no"}}]} x)", {}, unreadable},
      {"unknown escape", R"({"choices":[{"delta":{"content":"a\qb"}}]})", {}, unreadable},
      {"lone surrogate", R"({"choices":[{"delta":{"content":"a\ud83d b"}}]})", {}, unreadable},
      {"raw control character", "{\"choices\":[{\"delta\":{\"content\":\"a\x01" "b\"}}]}", {}, unreadable},
      {"number with a leading zero", R"({"created":01,"choices":[{"delta":{"content":"no"}}]})", {}, unreadable},
      {"unclosed choices", R"({"choices":[{"delta":{"content":"no"}})", {}, unreadable},
      {"trailing comma", R"({"choices":[{"delta":{"content":"no"}},]})", {}, unreadable},
      {"not an object", R"([{"choices":[]}])", {}, unreadable},
      {"nested too deeply",
       R"({"choices":[{"delta":{"content":"no"}}],"x":)" + std::string(600, '[') + std::string(600, ']') + "}", {},
       "OpenAI API sent a stream event with JSON nested more than 512 levels deep"},
      {"nested deeply but within the bound",
       R"({"choices":[{"delta":{"content":"ok"}}],"x":)" + std::string(500, '[') + std::string(500, ']') + "}",
       {"ok"}, ""},
  };
  for (const auto& test : cases) {
    auto stream = make_stream_accumulator(Provider::openai);
    std::vector<std::string> fragments;
    std::string error;
    try {
      stream->on_event(SseEvent{"message", test.data},
                       [&fragments](std::string_view fragment) { fragments.emplace_back(fragment); });
    } catch (const ProviderError& failure) {
      error = failure.what();
    }
    EXPECT_EQ(fragments, test.fragments) << test.name;
    EXPECT_EQ(error, test.error) << test.name;
    if (!error.empty()) continue;
    std::string text;
    for (const auto& fragment : test.fragments) text += fragment;
    const OrderedJson message = stream->message();
    EXPECT_EQ(message["content"], text) << test.name;
    EXPECT_EQ(message.contains("tool_calls") ? message["tool_calls"].size() : 0u, test.tool_calls) << test.name;
  }
}


// An answer with more tool calls than may run: both formats keep every
// call's id and name, in order, but the arguments of the first
// kMaxToolCallsPerAnswer only; the rest is not held. An OpenAI index is a
// name for a call, not a place in a list: a far one costs nothing.
TEST(ProviderStreams, PastTheCallLimitOnlyIdsAndNamesAreKept) {
  constexpr size_t kCalls = kMaxToolCallsPerAnswer + 72;
  const std::string arguments = R"({"command": "get pods", "pad": ")" + std::string(1000, 'x') + "\"}";
  const auto ignore_text = [](std::string_view) {};
  for (const Provider provider : {Provider::openai, Provider::anthropic}) {
    SCOPED_TRACE(provider == Provider::openai ? "openai" : "anthropic");
    auto stream = make_stream_accumulator(provider);
    for (size_t index = 0; index < kCalls; ++index) {
      // OpenAI indexes need not start at 0 nor be dense.
      const size_t openai_index = index * 1'000'003 + 7;
      const std::string id = "call_" + std::to_string(index);
      if (provider == Provider::openai) {
        const auto chunk = [](OrderedJson call) {
          OrderedJson delta = OrderedJson::object();
          delta["tool_calls"] = OrderedJson::array({std::move(call)});
          OrderedJson choice = OrderedJson::object();
          choice["delta"] = std::move(delta);
          OrderedJson data = OrderedJson::object();
          data["choices"] = OrderedJson::array({std::move(choice)});
          return data.dump();
        };
        OrderedJson start = OrderedJson::object();
        start["index"] = openai_index;
        start["id"] = id;
        start["type"] = "function";
        start["function"] = OrderedJson{{"name", "kubectl_execute_local"}, {"arguments", ""}};
        stream->on_event(SseEvent{"message", chunk(start)}, ignore_text);
        for (size_t at = 0; at < arguments.size(); at += 300) {
          OrderedJson part = OrderedJson::object();
          part["index"] = openai_index;
          part["function"] = OrderedJson{{"arguments", arguments.substr(at, 300)}};
          stream->on_event(SseEvent{"message", chunk(part)}, ignore_text);
        }
      } else {
        const OrderedJson start = {{"type", "content_block_start"}, {"index", index},
                                   {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", "kubectl_execute_local"},
                                                      {"input", OrderedJson::object()}}}};
        stream->on_event(SseEvent{"content_block_start", start.dump()}, ignore_text);
        for (size_t at = 0; at < arguments.size(); at += 300) {
          const OrderedJson part = {{"type", "content_block_delta"}, {"index", index},
                                    {"delta", {{"type", "input_json_delta"}, {"partial_json", arguments.substr(at, 300)}}}};
          stream->on_event(SseEvent{"content_block_delta", part.dump()}, ignore_text);
        }
      }
    }
    const OrderedJson message = stream->message();
    ASSERT_EQ(message["tool_calls"].size(), kCalls);
    for (size_t index = 0; index < kCalls; ++index) {
      const OrderedJson& call = message["tool_calls"][index];
      EXPECT_EQ(call["id"], "call_" + std::to_string(index));
      EXPECT_EQ(call["function"]["name"], "kubectl_execute_local");
      EXPECT_EQ(call["function"]["arguments"], index < kMaxToolCallsPerAnswer ? arguments : "") << index;
    }
    // What is held: the kept arguments, and a small record per call.
    EXPECT_LT(stream->content_bytes(), kMaxToolCallsPerAnswer * arguments.size() + kCalls * 128);
    EXPECT_GT(stream->content_bytes(), kMaxToolCallsPerAnswer * arguments.size());
  }

  auto stream = make_stream_accumulator(Provider::openai);
  EXPECT_THROW(stream->on_event(SseEvent{"message", R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"},
                                ignore_text),
               ProviderError);

  // Past kMaxToolCallsInAnswer calls the answer is refused as unreadable.
  for (const Provider provider : {Provider::openai, Provider::anthropic}) {
    auto flood = make_stream_accumulator(provider);
    const auto call_event = [provider](size_t index) {
      const std::string id = "\"call_" + std::to_string(index) + "\"";
      return provider == Provider::openai
                 ? SseEvent{"message", R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) +
                                           R"(,"id":)" + id + R"(,"function":{"name":"x","arguments":""}}]}}]})"}
                 : SseEvent{"content_block_start", R"({"type":"content_block_start","content_block":{"type":"tool_use","id":)" +
                                                       id + R"(,"name":"x"}})"};
    };
    for (size_t index = 0; index < kMaxToolCallsInAnswer; ++index) flood->on_event(call_event(index), ignore_text);
    EXPECT_THROW(flood->on_event(call_event(kMaxToolCallsInAnswer), ignore_text), ProviderError);
  }
}

// The same for the Messages API's text deltas.
TEST(ProviderStreams, AnthropicTextDeltasReadAlikeWhateverTheirForm) {
  struct Case {
    const char* name;
    std::string event;
    std::string data;
    std::vector<std::string> fragments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"common form", "content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", {"Hi"}, ""},
      {"escapes", "content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\n\"\u00e9\ud83d\udd25"}})",
       {"a\n\"\xC3\xA9\xF0\x9F\x94\xA5"}, ""},
      {"members in another order", "content_block_delta",
       R"({ "delta" : { "text" : "x" , "type" : "text_delta" } , "index" : 0 , "type" : "content_block_delta" })",
       {"x"}, ""},
      {"an escaped type", "content_block_delta",
       R"({"type":"content_block\u005fdelta","delta":{"type":"text_delta","text":"e"}})", {"e"}, ""},
      {"the event's name when the type is missing", "content_block_delta",
       R"({"delta":{"type":"text_delta","text":"n"}})", {"n"}, ""},
      {"a repeated text keeps the last", "content_block_delta",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})", {"b"}, ""},
      {"empty text", "content_block_delta", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
       {}, ""},
      {"tool input is no text", "content_block_delta",
       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", {}, ""},
      {"error event", "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", {},
       "Anthropic API error (overloaded_error): Overloaded"},
      {"text after the object", "content_block_delta",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no"}}])", {},
       "Anthropic API sent a stream event that is not a JSON object"},
  };
  for (const auto& test : cases) {
    auto stream = make_stream_accumulator(Provider::anthropic);
    std::vector<std::string> fragments;
    std::string error;
    try {
      stream->on_event(SseEvent{test.event, test.data},
                       [&fragments](std::string_view fragment) { fragments.emplace_back(fragment); });
    } catch (const ProviderError& failure) {
      error = failure.what();
    }
    EXPECT_EQ(fragments, test.fragments) << test.name;
    EXPECT_EQ(error, test.error) << test.name;
  }
}

// The text of one read of the stream is told once that read has been handed
// over, also when the read ends inside the next event: the fake sends the
// rest of that event only after the test saw the end of the read.
TEST_F(ProviderClientTest, EachReadEndsOnceTheFragmentsItCompletedWereTold) {
  const auto gate = dir_.path() / "go-on";
  // Pieces: the role chunk, "one", "two" (cut inside its event), the end.
  start(OrderedJson::array({OrderedJson{{"kind", "openai_stream"},
                                        {"text", {"one", "two"}},
                                        {"pause_at", {{"piece", 2}, {"byte", 20}, {"until_file", gate.string()}}}}}));
  ProviderClient provider = client(Provider::openai);
  ProviderStreamLimits limits;
  limits.event_gap = std::chrono::seconds(30);  // only a missing read end waits this long
  provider.set_limits(limits);

  std::vector<std::string> fragments;
  std::optional<std::vector<std::string>> told_at_read_end;
  StreamCallbacks callbacks;
  callbacks.on_text = [&fragments](std::string_view fragment) { fragments.emplace_back(fragment); };
  callbacks.on_read_end = [&] {
    if (fragments.empty() || told_at_read_end) return;
    told_at_read_end = fragments;
    std::ofstream(gate) << "go\n";
  };
  OrderedJson message;
  try {
    message = provider.stream(openai_call(), callbacks);
  } catch (const ProviderError& error) {
    FAIL() << error.what();
  }
  EXPECT_EQ(told_at_read_end, std::optional(std::vector<std::string>{"one"}));
  EXPECT_EQ(fragments, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(message["content"], "onetwo");
}

TEST_F(ProviderClientTest, UnreachableProviderIsANetworkError) {
  // A bound socket that does not listen refuses connections.
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";

  auto client = ProviderClient::create(Provider::openai, kApiKey, base);
  ASSERT_TRUE(client) << client.error();
  try {
    (void)stream(*client, openai_call());
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.kind(), ProviderErrorKind::network);
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(std::string(error.what()).rfind("Could not reach the OpenAI API: ", 0), 0u) << error.what();
    EXPECT_EQ(std::string(error.what()).find(kApiKey), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find("/chat/completions"), std::string::npos) << error.what();
  }
}

TEST_F(ProviderClientTest, CancelledWhileStreaming) {
  OrderedJson fragments = OrderedJson::array();
  for (int index = 0; index < 40; ++index) fragments.push_back("part " + std::to_string(index) + " ");
  auto& fake = start(OrderedJson::array({OrderedJson{{"kind", "openai_stream"}, {"delay_ms", 50}, {"text", fragments}}}));
  std::stop_source stop;
  std::vector<std::string> seen;
  try {
    client(Provider::openai).stream(openai_call(), {[&](std::string_view fragment) {
                                                      seen.emplace_back(fragment);
                                                      stop.request_stop();
                                                    },
                                                    stop.get_token()});
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.kind(), ProviderErrorKind::cancelled) << error.what();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"part 0 "}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ProviderClientTest, CancelledBeforeSendingSendsNothing) {
  auto& fake = start(OrderedJson::array({OrderedJson{{"kind", "openai_stream"}, {"text", {"x"}}}}));
  std::stop_source stop;
  stop.request_stop();
  try {
    client(Provider::openai).stream(openai_call(), {nullptr, stop.get_token()});
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    EXPECT_EQ(error.kind(), ProviderErrorKind::cancelled);
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ProviderClientTest, CallbackExceptionEndsTheCallAndPropagates) {
  start(OrderedJson::array({OrderedJson{{"kind", "anthropic_stream"}, {"text", {"a", "b"}}}}));
  EXPECT_THROW(client(Provider::anthropic)
                   .stream(anthropic_call(), {[](std::string_view) { throw std::logic_error("sink failed"); }, {}}),
               std::logic_error);
}

TEST(ProviderClientCreate, BaseUrlRules) {
  struct Case {
    const char* base_url;
    bool accepted;
    const char* endpoint;
  };
  const std::vector<Case> cases = {
      {"https://api.openai.com/v1", true, "https://api.openai.com/v1/chat/completions"},
      {"https://gateway.example/openai/v1/", true, "https://gateway.example/openai/v1/chat/completions"},
      {"http://127.0.0.1:8080/v1", true, "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://localhost:8080", true, "http://localhost:8080/chat/completions"},
      {"http://[::1]:8080/v1", true, "http://[::1]:8080/v1/chat/completions"},
      {"http://api.openai.com/v1", false, ""},
      {"http://127.0.0.1.example.com/v1", false, ""},
      {"http://10.0.0.1/v1", false, ""},
      {"ftp://127.0.0.1/v1", false, ""},
      {"https://user:pass@api.openai.com/v1", false, ""},
      {"https://api.openai.com/v1?key=x", false, ""},
      {"not a url", false, ""},
  };
  for (const auto& test : cases) {
    auto client = ProviderClient::create(Provider::openai, kApiKey, test.base_url);
    EXPECT_EQ(client.ok(), test.accepted) << test.base_url;
    if (client) {
      EXPECT_EQ(client->endpoint(), test.endpoint);
    } else {
      EXPECT_NE(client.error().find("MORVANE_OPENAI_BASE_URL"), std::string::npos) << client.error();
      EXPECT_EQ(client.error().find("pass"), std::string::npos) << client.error();
    }
  }
  auto anthropic = ProviderClient::create(Provider::anthropic, kApiKey, "https://api.anthropic.com");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->endpoint(), "https://api.anthropic.com/v1/messages");

  auto bad_key = ProviderClient::create(Provider::openai, "sk-abc\r\nX-Injected: 1", "https://api.openai.com/v1");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().find("sk-abc"), std::string::npos);
}

TEST(ProviderClientCreate, BaseUrlFromTheEnvironment) {
  ::unsetenv(kOpenAiBaseUrlVariable);
  ::setenv(kAnthropicBaseUrlVariable, "http://127.0.0.1:9/", 1);
  auto openai = ProviderClient::create(Provider::openai, kApiKey);
  auto anthropic = ProviderClient::create(Provider::anthropic, kApiKey);
  ::setenv(kOpenAiBaseUrlVariable, "http://example.com/v1", 1);
  auto refused = ProviderClient::create(Provider::openai, kApiKey);
  ::unsetenv(kOpenAiBaseUrlVariable);
  ::unsetenv(kAnthropicBaseUrlVariable);

  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->endpoint(), "https://api.openai.com/v1/chat/completions");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->endpoint(), "http://127.0.0.1:9/v1/messages");
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace provider_client_test
}  // namespace morvane::worker::investigation_agent
