// The method dispatcher: the method table, the worker's own methods and the
// failure texts of everything else.
#include <gtest/gtest.h>

#include <set>

#include "worker/dispatcher.h"
#include "worker_test_support.h"

namespace morvane::worker {
namespace dispatcher_test {
namespace {

// The dispatcher's 43 names in the exact order `method_names()` must yield; the six retired ones
// below appear here too.
const std::vector<std::string> kExpectedMethods = {
    "ping", "sdk_status", "reload_credentials", "get_sources", "test_connection", "test_connection_working",
    "test_all_connections", "list_tasks", "execute_task", "grafana_query", "sentry_get_issues",
    "test_sentry_connection", "test_datadog_connection", "test_signoz_connection", "test_grafana_connection",
    "get_kubernetes_context", "get_all_kubernetes_contexts", "switch_kubernetes_context",
    "test_kubernetes_connection", "test_github_connection", "test_elasticsearch_connection",
    "test_postgres_connection", "test_aws_connection", "test_azure_connection", "test_gcp_connection",
    "kubernetes_execute", "cloudwatch_query", "refresh_connector_index", "refresh_individual_connector_index",
    "index_connector_assets", "get_index_stats", "create_investigation", "get_investigation",
    "get_investigation_conversation", "get_investigation_history", "save_investigation_conversation",
    "update_investigation_metadata", "delete_investigation", "approve_tool_call", "reject_tool_call",
    "get_approval_status", "investigation_agent_stream", "get_tool_output"};

// Methods still in the table whose call always fails with a `MethodFailure` carrying exactly this
// text.
const std::vector<std::pair<std::string, std::string>> kRetired = {
    {"list_tasks", "Task listing not available with direct source manager approach"},
    {"execute_task", "Task execution not available with direct source manager approach"},
    {"grafana_query", "Grafana queries not available with direct source manager approach"},
    {"sentry_get_issues", "Sentry issue queries not available with direct source manager approach"},
    {"kubernetes_execute", "Kubernetes execution not available with direct source manager approach"},
    {"cloudwatch_query", "CloudWatch queries not available with direct source manager approach"},
};

// Each test gets a fresh `TestContext` and a `Dispatcher` bound to that context, so credentials
// and log content never leak between tests.
class DispatcherTest : public ::testing::Test {
 protected:
  // Answers the reply value itself; a thrown failure propagates and fails the test through gtest.
  OrderedJson call(const OrderedJson& msg) { return dispatcher.handle_message(msg); }
  //! The failure text of `msg`; fails the test when it succeeds.
  std::string failure_of(const OrderedJson& msg) {
    // Only `MethodFailure` is caught here; any other exception type escapes and fails the test as
    // an error.
    try {
      dispatcher.handle_message(msg);
    } catch (const MethodFailure& failure) {
      return failure.what();
    }
    // Records the failure but lets the test go on, answering an empty text that will then mismatch
    // the expected one.
    ADD_FAILURE() << "no failure for " << msg.dump();
    return {};
  }
  // Every request carries id 1; params default to an empty object so callers only pass them when
  // they matter.
  static OrderedJson request(std::string_view method, OrderedJson params = OrderedJson::object()) {
    OrderedJson msg = OrderedJson::object();
    msg["id"] = 1;
    msg["method"] = method;
    msg["params"] = std::move(params);
    return msg;
  }

  testing::TestContext test;
  // Declared after `test` because members are built in declaration order: `test.context` must
  // exist before the dispatcher takes it.
  Dispatcher dispatcher{test.context};
};

TEST_F(DispatcherTest, KnowsTheFortyThreeMethodsInTableOrder) {
  const auto names = method_names();
  // Comparing vectors checks order as well as content; the set size below additionally proves no
  // name is listed twice.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), kExpectedMethods);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 43u);
}

TEST_F(DispatcherTest, PingAnswersWhateverTheStateAndParams) {
  // Object, array, null and text params all give the same reply, so ping never inspects them.
  for (const OrderedJson& params : {OrderedJson::object(), OrderedJson::array({1, 2}), OrderedJson(nullptr), OrderedJson("text")}) {
    EXPECT_EQ(encode_line(call(request("ping", params))), R"({"status": "ok", "message": "pong"})");
  }
  // No id and no params at all still reaches the ping handler.
  OrderedJson without_params = OrderedJson::object({{"method", "ping"}});
  EXPECT_EQ(call(without_params)["message"], "pong");
}

TEST_F(DispatcherTest, SdkStatusReportsTheLoadedCredentials) {
  struct Case {
    const char* label;
    std::shared_ptr<const OrderedJson> credentials;
    std::string expected;
  };
  // Members are inserted grafana first, then datadog; `configured_sources` must keep that
  // insertion order, not sort it.
  auto two_entries = std::make_shared<OrderedJson>(OrderedJson::object());
  (*two_entries)["grafana"] = OrderedJson::object({{"url", "http://127.0.0.1:1"}});
  (*two_entries)["datadog"] = OrderedJson::object({{"api_key", "k"}});
  // Null credentials mean nothing was loaded; an empty mapping still counts as loaded, with
  // `supported_sources` only filled once something is configured.
  const std::vector<Case> cases = {
      {"none", nullptr,
       R"({"sdk_available": false, "credentials_loaded": false, "supported_sources": [], "configured_sources": []})"},
      {"empty mapping", std::make_shared<OrderedJson>(OrderedJson::object()),
       R"({"sdk_available": true, "credentials_loaded": true, "supported_sources": [], "configured_sources": []})"},
      {"two entries in file order", two_entries,
       R"({"sdk_available": true, "credentials_loaded": true, "supported_sources": ["sentry", "datadog", "grafana", )"
       R"("signoz", "kubernetes", "github", "elasticsearch", "postgres", "aws", "azure", "gcp"], )"
       R"("configured_sources": ["grafana", "datadog"]})"},
  };
  for (const auto& test_case : cases) {
    // The credentials are swapped on the shared context before each call, so the dispatcher must
    // read them at call time.
    test.context.credentials.set(test_case.credentials);
    EXPECT_EQ(encode_line(call(request("sdk_status"))), test_case.expected) << test_case.label;
  }
}

TEST_F(DispatcherTest, RetiredMethodsFailWithTheirFixedTexts) {
  for (const auto& [method, text] : kRetired) {
    // An extra member in params must not change the fixed text.
    EXPECT_EQ(failure_of(request(method, OrderedJson::object({{"anything", 1}}))), text);
  }
}

TEST_F(DispatcherTest, UnknownMethodsNameWhatWasSent) {
  struct Case {
    OrderedJson msg;
    std::string expected;
  };
  // Method names match exactly (case and a trailing blank matter); a missing or null method prints
  // as None, other values as their JSON dump.
  const std::vector<Case> cases = {
      {OrderedJson::object({{"method", "Ping"}}), "Unknown method: Ping"},
      {OrderedJson::object({{"method", "ping "}}), "Unknown method: ping "},
      {OrderedJson::object({{"method", ""}}), "Unknown method: "},
      {OrderedJson::object({{"id", 4}}), "Unknown method: None"},
      {OrderedJson::object({{"method", nullptr}}), "Unknown method: None"},
      {OrderedJson::object({{"method", 5}}), "Unknown method: 5"},
      {OrderedJson::object({{"method", OrderedJson::array({"ping"})}}), R"(Unknown method: ["ping"])"},
  };
  for (const auto& test_case : cases) EXPECT_EQ(failure_of(test_case.msg), test_case.expected);
}

// Object params are logged as their key names, each quoted as the log's format does: "it's" takes
// double quotes because it holds a single quote.
TEST_F(DispatcherTest, LogsTheMethodAndDescribesItsParams) {
  OrderedJson params = OrderedJson::object();
  params["zeta"] = 1;
  params["it's"] = 2;
  call(request("ping", params));
  call(request("ping", OrderedJson::array({1, 2, 3})));
  // The log line is written even when the method then fails; missing params appear as an empty
  // list.
  failure_of(OrderedJson::object({{"id", 1}}));

  // Read once after all three calls, since each search only needs its line to appear somewhere.
  const std::string log = test.log_file.content();
  EXPECT_NE(log.find("] INFO: 📨 Received method: ping with params: ['zeta', \"it's\"]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] INFO: 📨 Received method: ping with params: list of 3 items\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] INFO: 📨 Received method: None with params: []\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace dispatcher_test
}  // namespace morvane::worker
