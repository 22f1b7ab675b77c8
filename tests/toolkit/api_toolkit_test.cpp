// The HTTP task against the loopback vendor fake (what each method sends, the
// merged headers and cookies, the answer's shapes, refused addresses and
// certificates), the Documentation tasks, the agent-proxy relay, one Chat
// Completions call against the loopback provider fake, and the refused
// user-supplied function.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/http/url.h"
#include "common/http/provider_address.h"
#include "core/errors.h"
#include "families/aws/lambda_function_processor.h"
#include "families/api/open_ai_api_processor.h"
#include "families/grafana/vpc_api_processor.h"
#include "core/framework/source_facade.h"
#include "families/api/api_source_manager.h"
#include "families/documentation/documentation_source_manager.h"
#include "core/protos/playbooks/playbook.pb.h"
#include "core/utils/proto_utils.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_node_server.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

#ifndef MORVANE_FAKE_PROVIDER
#error "MORVANE_FAKE_PROVIDER must name tests/fakes/fake_provider.mjs"
#endif

namespace api_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;
using Method = ApiTask::HttpRequest;  // Method::GET and the others

constexpr const char* kKey = "sk-test-5d1e77";

//! One task's request, built by naming only what it sets.
struct Call {
  ApiTask::HttpRequest::Method method_ = ApiTask::HttpRequest::GET;
  std::string url_, headers_, payload_, cookies_;
  Json headers_json_, payload_json_;
  std::optional<bool> ssl_verify_;

  Call& method(ApiTask::HttpRequest::Method value) { return method_ = value, *this; }
  Call& url(std::string value) { return url_ = std::move(value), *this; }
  Call& headers(std::string value) { return headers_ = std::move(value), *this; }
  Call& headers_json(Json value) { return headers_json_ = std::move(value), *this; }
  Call& payload(std::string value) { return payload_ = std::move(value), *this; }
  Call& payload_json(Json value) { return payload_json_ = std::move(value), *this; }
  Call& cookies(std::string value) { return cookies_ = std::move(value), *this; }
  Call& ssl_verify(std::optional<bool> value) { return ssl_verify_ = value, *this; }
};

ApiTask http_task(const Call& call) {
  ApiTask task;
  task.set_type(ApiTask::HTTP_REQUEST);
  auto* request = task.mutable_http_request();
  request->set_method(call.method_);
  request->mutable_url()->set_value(call.url_);
  if (!call.headers_.empty()) request->mutable_headers()->set_value(call.headers_);
  if (call.headers_json_.is_object()) *request->mutable_headers_json() = json_to_struct(call.headers_json_);
  if (!call.payload_.empty()) request->mutable_payload()->set_value(call.payload_);
  if (call.payload_json_.is_object()) *request->mutable_payload_json() = json_to_struct(call.payload_json_);
  if (!call.cookies_.empty()) request->mutable_cookies()->set_value(call.cookies_);
  if (call.ssl_verify_) request->mutable_ssl_verify()->set_value(*call.ssl_verify_);
  return task;
}

//! The API_RESPONSE of one task, as JSON.
Json run(const Call& call) {
  ApiSourceManager manager;
  const auto outcome = manager.execute_http_request({}, http_task(call), nullptr);
  EXPECT_EQ(outcome.results.size(), 1u);
  return proto_to_dict(&outcome.results.at(0))["api_response"];
}

std::string run_failure(const Call& call) {
  return failure_text<ToolkitError>([&] { run(call); });
}

class ApiTaskTest : public ::testing::Test {
 protected:
  FakeVendor& start(const Json& routes, const Json& tls = nullptr) { return fakes_.start(routes, tls); }

  morvane::testing::FakeVendorSeries fakes_{"morvane-api-task"};
  morvane::testing::ToolkitLogLines log_;
};

TEST_F(ApiTaskTest, EachMethodSendsThePayloadWhereItBelongs) {
  auto& fake = start({{"/items", {{"json", {{"ok", true}}}}}});
  struct Case {
    Call call;
    std::string method, query, body;
  };
  const Case cases[] = {
      // GET: the payload's members become query values, lists one per item,
      // null members none; the payload structure is merged in first.
      {Call()
           .url(fake.url("/items"))
           .payload(R"({"q": "x y&z", "n": 2, "tags": ["a", "b"], "gone": null})")
           .payload_json(Json{{"extra", "1"}}),
       "GET", "q=x%20y%26z&n=2&tags=a&tags=b&extra=1", ""},
      // A query already in the address is kept.
      {Call().url(fake.url("/items?page=3")).payload(R"({"q": "x"})"), "GET", "page=3&q=x", ""},
      {Call().url(fake.url("/items")), "GET", "", ""},
      // DELETE sends its payload as query values too, never as a body.
      {Call().method(Method::DELETE).url(fake.url("/items")).payload(R"({"id": "7"})"), "DELETE", "id=7", ""},
      // POST: the payload with the structure's fields, as JSON text.
      {Call()
           .method(Method::POST)
           .url(fake.url("/items"))
           .payload(R"({"name": "web", "replicas": 1})")
           .payload_json(Json{{"replicas", 3}}),
       "POST", "", R"({"name":"web","replicas":3})"},
      // A payload that is not JSON goes as it was written.
      {Call().method(Method::PUT).url(fake.url("/items")).payload("plain words"), "PUT", "", "plain words"},
      {Call().method(Method::PATCH).url(fake.url("/items")).payload_json(Json{{"on", false}}), "PATCH", "",
       R"({"on":false})"},
  };
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query + c.body);
    const Json answer = run(c.call);
    EXPECT_EQ(answer["request_method"], c.method);
    // As the log line shows it: host, port and path.
    EXPECT_EQ(answer["request_url"], "127.0.0.1:" + std::to_string(fake.port()) + "/items");
    EXPECT_EQ(answer["response_status"], "200");
    const auto sent = fake.requests();
    ASSERT_EQ(sent.size(), ++index);
    const Json& request = sent.back();
    EXPECT_EQ(request["method"], c.method);
    const std::string url = request["url"];
    const size_t mark = url.find('?');
    EXPECT_EQ(mark == std::string::npos ? "" : url.substr(mark + 1), c.query);
    EXPECT_EQ(request["body"], c.body);
  }
}

// The result, like the log, leaves out the address's user-info and query
// values, which may carry keys.
TEST_F(ApiTaskTest, TheResultShowsTheAddressWithoutUserInfoOrQuery) {
  auto& fake = start({{"/items", {{"json", {{"ok", true}}}}}});
  const std::string address =
      "http://reader:pass-in-url@127.0.0.1:" + std::to_string(fake.port()) + "/items?api_key=key-in-query";
  const Json answer = run(Call().url(address));
  EXPECT_EQ(answer["request_url"], "127.0.0.1:" + std::to_string(fake.port()) + "/items");
  EXPECT_EQ(answer.dump().find("key-in-query"), std::string::npos) << answer.dump();
  EXPECT_EQ(answer.dump().find("pass-in-url"), std::string::npos) << answer.dump();
  ASSERT_EQ(fake.requests().size(), 1u);
}

TEST_F(ApiTaskTest, HeadersMergeAndCookiesTravelInOneHeader) {
  auto& fake = start({{"/h", {{"json", {{"ok", true}}}}}});
  run(Call()
          .url(fake.url("/h"))
          .headers(R"({"X-Team": "sre", "X-Trace": "1"})")
          .headers_json(Json{{"X-Trace", "2"}})
          .cookies(R"({"session": "abc", "n": 1})"));
  // A content type of the task's own, in any case, is kept.
  run(Call().method(Method::POST).url(fake.url("/h")).headers(R"({"content-type": "text/plain"})").payload("hello"));
  // Cookies that are not a JSON object are none.
  run(Call().url(fake.url("/h")).cookies("not json"));

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["headers"]["x-team"], "sre");
  EXPECT_EQ(sent[0]["headers"]["x-trace"], "2");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["headers"]["cookie"], "session=abc; n=1");
  EXPECT_EQ(sent[1]["headers"]["content-type"], "text/plain");
  EXPECT_FALSE(sent[2]["headers"].contains("cookie"));
}

TEST_F(ApiTaskTest, TheAnswersBodyTakesItsShapeFromTheContentType) {
  auto& fake = start({
      {"/object", {{"json", {{"status", "up"}, {"nested", {{"n", 1}}}}}}},
      {"/list", {{"json", {1, 2}}}},
      {"/text", {{"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", "<p>hi</p>"}}},
      {"/raw", {{"headers", {{"Content-Type", "application/octet-stream"}}}, {"body", "\x01\x02"}}},
      {"/missing", {{"status", 404}, {"json", {{"error", "nope"}}}}},
  });
  struct Case {
    std::string path;
    Json body;
    std::string status;
  };
  const Case cases[] = {
      {"/object", {{"status", "up"}, {"nested", {{"n", 1}}}}, "200"},
      {"/list", {{"data", {1, 2}}}, "200"},
      {"/text", {{"response_text", "<p>hi</p>"}}, "200"},
      {"/raw", {{"raw_response", "\x01\x02"}}, "200"},
      // Any answered status is a result, not a failure.
      {"/missing", {{"error", "nope"}}, "404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Json answer = run(Call().url(fake.url(c.path)));
    EXPECT_EQ(answer["response_body"], c.body);
    EXPECT_EQ(answer["response_status"], c.status);
    EXPECT_TRUE(answer["response_headers"].contains("content-type") ||
                answer["response_headers"].contains("Content-Type"))
        << answer["response_headers"].dump();
  }
}

TEST_F(ApiTaskTest, RequestsThatCannotBeMadeFailWithTheTasksText) {
  auto& fake = start({{"/bad-json", {{"headers", {{"Content-Type", "application/json"}}}, {"body", "{not json"}}},
                      {"/ok", {{"body", "ok"}}}});
  const std::string prefix = "Error while executing API call task: ";
  const std::string bad_address = prefix + "the address must be an http or https URL with a host and no fragment";
  struct Case {
    Call call;
    std::string text;
  };
  const Case cases[] = {
      {Call().url(fake.url("/bad-json")), prefix + "Error: Response content is not valid JSON"},
      // Other schemes are refused before any request is made.
      {Call().url("ftp://127.0.0.1:" + std::to_string(fake.port()) + "/ok"), bad_address},
      {Call().url("file:///etc/passwd"), bad_address},
      {Call().url(""), bad_address},
      {Call().method(Method::UNKNOWN).url(fake.url("/ok")), prefix + "Unsupported api method: UNKNOWN"},
      {Call().url(fake.url("/ok")).headers("{broken"), ""},
      {Call().url(fake.url("/ok")).headers(R"(["X-A"])"), prefix + "The headers must be a JSON object"},
      {Call().url(fake.url("/ok")).payload("[1, 2]"),
       prefix + "The payload of a GET or DELETE request must be a JSON object"},
      {Call().url(fake.url("/ok")).cookies(R"({"a": "1; admin=true"})"), ""},
      {Call().url(fake.url("/ok")).headers(R"({"X-A": "1\r\nX-B: 2"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.url_ + " " + c.call.headers_ + c.call.payload_ + c.call.cookies_);
    const std::string text = run_failure(c.call);
    if (c.text.empty()) {
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  // Only the first case reached the server.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ApiTaskTest, ASelfSignedServerIsRefusedUnlessTheTaskTurnsVerificationOff) {
  morvane::testing::TestCa ca;
  auto& fake = start({{"/secure", {{"json", {{"ok", true}}}}}}, ca.tls("self-signed"));
  const std::string url = fake.url("/secure", "https");
  for (const std::optional<bool> verify : {std::optional<bool>(), std::optional<bool>(true)}) {
    const std::string text = run_failure(Call().url(url).ssl_verify(verify));
    EXPECT_EQ(text.rfind("Error while executing API call task: ", 0), 0u) << text;
  }
  EXPECT_TRUE(fake.requests().empty());
  const Json answer = run(Call().url(url).ssl_verify(false));
  EXPECT_EQ(answer["response_body"], (Json{{"ok", true}}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ApiTaskTest, TasksRunThroughTheFacadeWithTheirVariablesResolved) {
  auto& fake = start({{"/svc/checkout", {{"json", {{"healthy", true}}}}}});
  auto task_of = [](const Json& member) {
    auto task = dict_to_proto_as<PlaybookTask>(member);
    task.set_source(member.contains("api") ? protos::API : protos::DOCUMENTATION);
    return task;
  };
  const Json variables = {{"$service", "checkout"}};
  const auto api = source_facade().execute_task(
      {}, variables,
      task_of(
          {{"api",
            {{"type", "HTTP_REQUEST"}, {"http_request", {{"method", "GET"}, {"url", fake.url("/svc/$service")}}}}}}));
  ASSERT_EQ(api.results.size(), 1u);
  const Json api_result = proto_to_dict(&api.results[0]);
  EXPECT_FALSE(api_result.contains("error")) << api_result.dump();
  EXPECT_EQ(api_result["api_response"]["response_body"], (Json{{"healthy", true}}));
  EXPECT_EQ(fake.requests().at(0)["url"], "/svc/checkout");

  const auto markdown = source_facade().execute_task(
      {}, variables,
      task_of({{"documentation", {{"type", "MARKDOWN"}, {"markdown", {{"content", "# Runbook for $service"}}}}}}));
  EXPECT_EQ(proto_to_dict(&markdown.results.at(0))["text"]["output"], "# Runbook for checkout");
  const auto iframe = source_facade().execute_task(
      {}, Json::object(),
      task_of({{"documentation", {{"type", "IFRAME"}, {"iframe", {{"iframe_url", "https://status.example/x"}}}}}}));
  EXPECT_EQ(proto_to_dict(&iframe.results.at(0))["text"]["output"], "URL: https://status.example/x");
}

class RelayTest : public ApiTaskTest {};

TEST_F(RelayTest, TheConnectionTestAsksTheProxyForGrafanasDataSources) {
  auto& fake = start({{"POST /proxy/v1/api/grafana",
                       {{{"json", Json::array({{{"uid", "prom"}}})}}, {{"status", 502}, {"body", "upstream down"}}}}});
  VpcApiProcessor relay(kKey, fake.url(), protos::GRAFANA_VPC);
  EXPECT_TRUE(relay.test_connection());
  EXPECT_EQ(failure_text<ToolkitError>([&] { relay.test_connection(); }),
            "Grafana answered 502: upstream down");
  EXPECT_TRUE(
      log_.has("Exception occurred while fetching GRAFANA_VPC data "
               "source with error: Grafana answered 502"));
  EXPECT_EQ(failure_text<ToolkitError>([&] { relay.v1_api_grafana("api/search"); }),
            "Grafana answered 502: upstream down");

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0]["body"], "method=GET&path=api%2Fdatasources");
  EXPECT_EQ(sent[2]["body"], "method=GET&path=api%2Fsearch");
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(RelayTest, OnlyGrafanaIsRelayedAndTheHostIsRequired) {
  auto& fake = start({{"POST /proxy/v1/api/grafana", {{"json", {{"dashboards", 2}}}}}});
  EXPECT_EQ(VpcApiProcessor(kKey, fake.url(), protos::GRAFANA_VPC).v1_api_grafana("api/search"),
            (Json{{"dashboards", 2}}));
  EXPECT_EQ(failure_text<ToolkitError>([&] { VpcApiProcessor(kKey, fake.url(), protos::GRAFANA).test_connection(); }),
            "Parent source GRAFANA not supported");
  EXPECT_EQ(failure_text<ToolkitError>([&] { VpcApiProcessor(kKey, "  ", protos::GRAFANA_VPC).test_connection(); }),
            "The agent proxy host is required");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(OpenAiProcessorTest, OneChatCompletionAgainstTheLoopbackProvider) {
  TempDir dir("morvane-openai");
  morvane::testing::ToolkitLogLines log;
  const Json script = {{"responses",
                        {{{"kind", "openai_chat"}, {"text", "{\"verdict\": \"disk full\"}"}},
                         {{"kind", "error"}, {"provider", "openai"}, {"preset", "unauthorized"}}}}};
  const auto record = dir.path() / "requests.jsonl";
  morvane::testing::FakeNodeServer fake(MORVANE_FAKE_PROVIDER, dir.path() / "script.json", script.dump(),
                                        record.string());
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1";
  const Json messages = Json::array({{{"role", "user"}, {"content", "Why did the pod die?"}}});
  const Json format = {{"type", "json_object"}};

  // The base address is the shared setting.
  ::setenv(kOpenAiBaseUrlVariable, base.c_str(), 1);
  const auto answer = OpenAiApiProcessor(kKey).chat_completions_create("gpt-4.1", format, messages);
  ::unsetenv(kOpenAiBaseUrlVariable);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["object"], "chat.completion");
  EXPECT_EQ((*answer)["choices"][0]["message"]["content"], "{\"verdict\": \"disk full\"}");

  // An error answer gives nothing, with the system's log line and no key.
  EXPECT_FALSE(OpenAiApiProcessor(kKey, base).chat_completions_create("gpt-4.1", nullptr, messages).has_value());
  EXPECT_TRUE(
      log.has("Exception occurred while exceuting open ai creating "
              "chat completions with error: "));
  // A key never travels in the clear to a host that is not this machine.
  EXPECT_FALSE(
      OpenAiApiProcessor(kKey, "http://api.example.com/v1").chat_completions_create("gpt-4.1", nullptr, messages));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;

  const auto lines = morvane::testing::FakeNodeServer::record_lines(record);
  ASSERT_EQ(lines.size(), 2u);
  const Json first = Json::parse(lines[0]);
  EXPECT_EQ(first["path"], "/v1/chat/completions");
  EXPECT_EQ(first["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(first["body"], (Json{{"model", "gpt-4.1"}, {"response_format", format}, {"messages", messages}}));
  EXPECT_FALSE(Json::parse(lines[1])["body"].contains("response_format"));
}

TEST(LambdaFunctionProcessorTest, SuppliedFunctionsAreNeverRun) {
  morvane::testing::ToolkitLogLines log;
  TempDir dir("morvane-lambda");
  const auto marker = dir.path() / "ran";
  LambdaFunctionProcessor processor({"requests"}, "def handler(x):\n    open('" + marker.string() + "', 'w')\n");
  EXPECT_EQ(failure_text<ToolkitError>([&] { processor.execute(Json::array({1})); }),
            std::string(LambdaFunctionProcessor::kNotSupported));
  EXPECT_TRUE(log.has("Exception occurred while exceuting lambda function with error: "));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace api_toolkit_test
