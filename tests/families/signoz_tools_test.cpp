// The ten SigNoz tools through the tool executor, with the SigNoz entry as
// the worker reads it from the credentials file, against a loopback fake
// SigNoz (tests/fakes/fake_vendor.mjs with the fixtures of
// tests/toolkit/fixtures/signoz/): what each tool sends, its answer and echo
// fields, its failures, and that the API key shows up in no answer and no
// output.
#include "families/signoz/tools/signoz_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace signoz_tools_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

constexpr std::string_view kApiKey = "signoz-tool-key-Qm41NeverLogged";

morvane::Json fixture(std::string_view name) {
  return {{"fixture", "../toolkit/fixtures/signoz/" + std::string(name)}};
}
morvane::Json status(int code, std::string body) { return {{"status", code}, {"body", std::move(body)}}; }

morvane::Json signoz_routes() {
  return {
      {"POST /api/v1/services", fixture("services.json")},
      {"POST /api/v4/query_range", fixture("query_range_v4_graph.json")},
      {"POST /api/v5/query_range", fixture("query_range_v5_raw.json")},
      {"GET /api/v1/dashboards", fixture("dashboards.json")},
      {"GET /api/v1/dashboards/0b6e1f1c-checkout", fixture("dashboard_details.json")},
      {"GET /api/v1/rules", fixture("rules.json")},
  };
}

class SignozTools : public ::testing::Test {
 protected:
  // The toolkit writes its log and its downstream-request lines to the
  // standard error; the standard output carries the worker's protocol.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Playbook Task Downstream Request: Type -> Signoz"), std::string::npos) << log;
    EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the API key reached the log:\n" << log;
  }

  void start(const morvane::Json& routes = signoz_routes()) {
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    morvane::testing::start_or_replace(fake_, dir_.path(), OrderedJson{{"routes", routes}, {"idle_timeout_ms", 120000}});
  }

  // The SigNoz entry as the worker reads it from the credentials file.
  OrderedJson credentials() const {
    return {{"signoz", {{"signoz_api_url", fake_->url("/")}, {"signoz_api_token", std::string(kApiKey)}}}};
  }

  OrderedJson call(std::string_view tool, OrderedJson own = OrderedJson::object()) {
    OrderedJson answer = execute_tool(tool, own, credentials());
    EXPECT_EQ(answer.dump().find(kApiKey), std::string::npos) << answer.dump();
    return answer;
  }

  std::vector<morvane::Json> sent_to(std::string_view path) const {
    std::vector<morvane::Json> bodies;
    for (auto& request : fake_->requests()) {
      const std::string url = request["url"];
      if (url.substr(0, url.find('?')) != path) continue;
      EXPECT_EQ(request["headers"]["signoz-api-key"], kApiKey);
      const std::string body = request["body"];
      bodies.push_back(body.empty() ? OrderedJson() : OrderedJson::parse(body));
    }
    return bodies;
  }

  TempDir dir_{"morvane-signoz-tools"};
  std::unique_ptr<FakeVendor> fake_;
};

TEST_F(SignozTools, EachToolAnswersItsDataWithItsEchoFields) {
  start();
  struct Case {
    std::string tool;
    OrderedJson own;
    std::string path;
    OrderedJson echo;
  };
  const std::vector<Case> cases = {
      {"signoz_fetch_services", OrderedJson::object(), "/api/v1/services", OrderedJson::object()},
      {"signoz_fetch_apm_metrics",
       {{"service_name", "checkout"}, {"duration", "30m"}},
       "/api/v4/query_range",
       {{"service_name", "checkout"}}},
      {"signoz_fetch_logs", {{"query", "severity_text = 'ERROR'"}}, "/api/v5/query_range",
       {{"query", "severity_text = 'ERROR'"}}},
      {"signoz_fetch_traces",
       {{"service_name", "checkout"}, {"operation_name", "POST /pay"}},
       "/api/v5/query_range",
       {{"service_name", "checkout"}, {"operation_name", "POST /pay"}}},
      {"signoz_fetch_logs_for_trace", {{"trace_id", "4bf92f35"}}, "/api/v4/query_range", {{"trace_id", "4bf92f35"}}},
      {"signoz_fetch_dashboards", OrderedJson::object(), "/api/v1/dashboards", OrderedJson::object()},
      {"signoz_fetch_dashboard_details", {{"dashboard_id", "0b6e1f1c-checkout"}}, "/api/v1/dashboards/0b6e1f1c-checkout",
       {{"dashboard_id", "0b6e1f1c-checkout"}}},
      {"signoz_fetch_alert_rules", OrderedJson::object(), "/api/v1/rules", OrderedJson::object()},
      {"signoz_builder_query",
       {{"query_data", {{"A", {{"queryName", "A"}, {"dataSource", "metrics"}}}}}, {"duration", "1h"}},
       "/api/v4/query_range",
       {{"query_data", {{"A", {{"queryName", "A"}, {"dataSource", "metrics"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const size_t before = sent_to(c.path).size();
    const OrderedJson answer = call(c.tool, c.own);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    EXPECT_TRUE(answer.contains("data"));
    for (auto field = c.echo.begin(); field != c.echo.end(); ++field) {
      EXPECT_EQ(morvane::Json(answer[field.key()]), morvane::Json(field.value())) << field.key();
    }
    EXPECT_GT(sent_to(c.path).size(), before) << "nothing sent to " << c.path;
  }

  // The APM tool's metrics come back as a list of series results.
  const OrderedJson apm = call("signoz_fetch_apm_metrics", {{"service_name", "checkout"}});
  ASSERT_TRUE(apm["data"].is_array());
  EXPECT_EQ(apm["data"].size(), 4u);
  EXPECT_EQ(apm["data"][0]["type"], "TIMESERIES");
  // The builder query's table of series values.
  const OrderedJson table = call("signoz_builder_query", {{"query_data", {{"A", {{"queryName", "A"}}}}}, {"duration", "1h"}});
  EXPECT_EQ(table["data"]["type"], "TABLE");
}

TEST_F(SignozTools, TraceArgumentsBecomeOneQuotedFilter) {
  start();
  const std::string hostile = "x' OR 1=1 --\\";
  const OrderedJson answer = call("signoz_fetch_traces", {{"service_name", hostile},
                                                   {"operation_name", "GET /a'b"},
                                                   {"min_duration_ms", 5},
                                                   {"max_duration_ms", "250"},
                                                   {"limit", 20}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const std::string sql = sent_to("/api/v5/query_range").at(0)["compositeQuery"]["queries"][0]["spec"]["query"];
  EXPECT_NE(sql.find(" AND serviceName = 'x\\' OR 1=1 --\\\\' AND name = 'GET /a\\'b' AND durationNano >= 5000000 "
                     "AND durationNano <= 250000000 ORDER BY traceID, timestamp LIMIT 20"),
            std::string::npos)
      << sql;

  for (const OrderedJson& bad : {OrderedJson(2.5), OrderedJson("-1"), OrderedJson("ten")}) {
    const OrderedJson refused = call("signoz_fetch_traces", {{"service_name", "checkout"}, {"min_duration_ms", bad}});
    EXPECT_EQ(refused["success"], false) << bad.dump();
    EXPECT_EQ(refused["service_name"], "checkout");
  }
  EXPECT_EQ(sent_to("/api/v5/query_range").size(), 1u) << "a bad duration sends nothing";
}

TEST_F(SignozTools, FailuresAnswerSuccessFalseWithTheirText) {
  start({{"POST /api/v1/services", status(502, "bad gateway")},
         {"POST /api/v5/query_range", status(400, "{\"status\":\"error\",\"error\":{\"message\":\"bad filter\"}}")},
         {"GET /api/v1/dashboards", status(500, "down")},
         {"GET /api/v1/rules", status(401, "{\"status\":\"error\",\"error\":\"invalid token\"}")}});
  struct Case {
    std::string tool;
    OrderedJson own;
    std::string error;
    OrderedJson echo;
  };
  const std::vector<Case> cases = {
      {"signoz_fetch_services", OrderedJson::object(), "Failed to fetch services: SigNoz answered 502: bad gateway",
       OrderedJson::object()},
      {"signoz_fetch_logs", {{"query", "x"}}, "Failed to fetch logs with filter: SigNoz answered 400: bad filter",
       {{"query", "x"}}},
      {"signoz_fetch_dashboards", OrderedJson::object(), "Error executing fetch dashboards task: SigNoz answered 500: down",
       OrderedJson::object()},
      // A refused rules read is no empty list of rules.
      {"signoz_fetch_alert_rules", OrderedJson::object(),
       "Error executing fetch alert rules task: SigNoz answered 401: invalid token", OrderedJson::object()},
      {"signoz_fetch_logs", {{"duration", "5x"}}, "Invalid duration format: 5x", {{"query", nullptr}}},
      {"signoz_fetch_logs_for_trace", OrderedJson::object(), "trace_id is required", {{"trace_id", nullptr}}},
      {"signoz_fetch_apm_metrics", OrderedJson::object(), "service_name is required", {{"service_name", nullptr}}},
      {"signoz_fetch_dashboard_details", OrderedJson::object(), "dashboard_id is required", {{"dashboard_id", nullptr}}},
      {"signoz_builder_query", {{"query_data", {{"A", OrderedJson::object()}}}},
       "A builder query needs a window: give duration, or both start_time and end_time",
       {{"query_data", {{"A", OrderedJson::object()}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.own.dump());
    const OrderedJson answer = call(c.tool, c.own);
    EXPECT_EQ(answer["success"], false) << answer.dump();
    EXPECT_EQ(answer["error"], c.error);
    for (auto field = c.echo.begin(); field != c.echo.end(); ++field) {
      EXPECT_EQ(morvane::Json(answer[field.key()]), morvane::Json(field.value())) << field.key();
    }
  }

  const OrderedJson dependencies = call("signoz_upstream_downstream_services", {{"service_name", "checkout"}});
  EXPECT_EQ(dependencies["success"], false);
  EXPECT_EQ(dependencies["service_name"], "checkout");
  EXPECT_NE(dependencies["error"].get<std::string>().find("signoz_fetch_traces"), std::string::npos);

  // Without an entry the executor answers for the tool.
  EXPECT_EQ(execute_tool("signoz_fetch_services", OrderedJson::object(), OrderedJson::object())["success"], false);
}

// A refused key, a rate limit, a server error and the rest are failures
// naming the status and SigNoz's words, never an empty list; an empty answer
// stays an answer. One route of a tool answers each case, the others as usual.
struct SignozTool {
  std::string name;
  OrderedJson args;
  std::string route;
  OrderedJson empty;
};

class SignozVendorFailures : public SignozTools {
 protected:
  void expect_told(const std::vector<SignozTool>& tools) {
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
    // SigNoz words an error as {"status": "error", "error": TEXT}.
    const auto cases = morvane::testing::vendor_failure_cases(
        [](const std::string& words) { return OrderedJson{{"status", "error"}, {"error", words}}; });
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.name);
      morvane::testing::expect_vendor_failures_told(
          cases,
          [&](const OrderedJson& answer) {
            OrderedJson routes = signoz_routes();
            routes[tool.route] = answer;
            start(routes);
            return call(tool.name, tool.args);
          },
          tool.empty);
    }
  }
};

morvane::Json success_with(morvane::Json data) { return {{"json", {{"status", "success"}, {"data", std::move(data)}}}}; }

TEST_F(SignozVendorFailures, DashboardsAndAlertRules) {
  expect_told({{"signoz_fetch_dashboards", OrderedJson::object(), "GET /api/v1/dashboards", success_with(OrderedJson::array())},
               {"signoz_fetch_dashboard_details", {{"dashboard_id", "0b6e1f1c-checkout"}},
                "GET /api/v1/dashboards/0b6e1f1c-checkout", success_with(OrderedJson::object())},
               {"signoz_fetch_alert_rules", OrderedJson::object(), "GET /api/v1/rules",
                success_with({{"rules", OrderedJson::array()}})}});
}

TEST_F(SignozVendorFailures, ServicesAndApmMetrics) {
  expect_told({{"signoz_fetch_services", OrderedJson::object(), "POST /api/v1/services", {{"json", OrderedJson::array()}}},
               {"signoz_fetch_apm_metrics", {{"service_name", "checkout"}}, "POST /api/v4/query_range",
                success_with({{"result", OrderedJson::array()}})}});
}

TEST_F(SignozVendorFailures, LogAndTraceSearches) {
  const OrderedJson no_rows = success_with({{"type", "raw"}, {"data", {{"results", OrderedJson::array()}}}});
  expect_told({{"signoz_fetch_logs", {{"query", "severity_text = 'ERROR'"}}, "POST /api/v5/query_range", no_rows},
               {"signoz_fetch_traces", {{"service_name", "checkout"}}, "POST /api/v5/query_range", no_rows},
               {"signoz_fetch_logs_for_trace", {{"trace_id", "4bf92f35"}}, "POST /api/v4/query_range",
                success_with({{"result", OrderedJson::array()}})}});
}

TEST_F(SignozVendorFailures, BuilderQuery) {
  expect_told({{"signoz_builder_query",
                {{"query_data", {{"A", {{"queryName", "A"}, {"dataSource", "metrics"}}}}}, {"duration", "1h"}},
                "POST /api/v4/query_range", success_with({{"result", OrderedJson::array()}})}});
}

}  // namespace
}  // namespace signoz_tools_test
}  // namespace morvane::worker::tools
