// The SigNoz processor and executors against the loopback vendor fake
// speaking SigNoz's wire format: the request bodies they send (APM
// templates with their filters, v5 logs and ClickHouse bodies), the answers
// they make of v4 and v5 success and error shapes, dashboard variables and
// the API URL's handling.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "families/signoz/signoz_api_processor.h"
#include "families/signoz/dashboard_variables.h"
#include "families/signoz/signoz_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

#ifndef MORVANE_SIGNOZ_FIXTURES
#error "MORVANE_SIGNOZ_FIXTURES must name tests/toolkit/fixtures/signoz"
#endif

namespace signoz_executor_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

constexpr const char* kKey = "signoz-key-7f3a9c0e11d2";
constexpr int64_t kNow = 1765674000;

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(MORVANE_SIGNOZ_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json ok(const std::string& fixture) { return {{"status", 200}, {"body", fixture_text(fixture)}}; }
Json status(int code, std::string body) { return {{"status", code}, {"body", std::move(body)}}; }

void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

Connector signoz_connector(const std::string& url) {
  Connector connector;
  connector.set_type(core::protos::SIGNOZ);
  connector.mutable_name()->set_value("signoz");
  add_key(connector, core::protos::SIGNOZ_API_URL, url);
  add_key(connector, core::protos::SIGNOZ_API_TOKEN, kKey);
  return connector;
}

TimeRange window(int64_t from, int64_t to) {
  TimeRange range;
  range.set_time_geq(from);
  range.set_time_lt(to);
  return range;
}
const TimeRange kHour = window(kNow - 3600, kNow);

Json as_json(const PlaybookTaskResult& result) { return proto_to_dict(&result); }
//! The first result, its body written as text read back.
Json first_folded(TaskOutcome outcome) {
  fold_bulk_texts(outcome);
  return as_json(outcome.results.at(0));
}
std::string text_of(const TaskOutcome& outcome) {
  EXPECT_EQ(outcome.results.size(), 1u);
  return outcome.results.empty() ? "" : outcome.results[0].text().output().value();
}

struct Sent {
  std::string method, path;
  Json headers, body;
};

class SignozTest : public ::testing::Test {
 protected:
  void SetUp() override { set_signoz_clock_for_testing([] { return kNow; }); }
  void TearDown() override {
    set_signoz_clock_for_testing({});
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  void start(const Json& routes) {
    morvane::testing::start_or_replace(fake_, dir_.path(), Json{{"routes", routes}}, true,
                                       "vendor" + std::to_string(count_++));
  }
  std::vector<Sent> sent() const {
    std::vector<Sent> all;
    for (const auto& record : fake_->requests()) {
      const std::string url = record["url"];
      const std::string body = record["body"];
      all.push_back({record["method"], url.substr(0, url.find('?')), record["headers"],
                     body.empty() ? Json() : Json::parse(body)});
    }
    return all;
  }
  std::vector<Json> bodies_to(std::string_view path) const {
    std::vector<Json> bodies;
    for (const auto& one : sent()) {
      if (one.path == path) bodies.push_back(one.body);
    }
    return bodies;
  }
  Connector connector() const { return signoz_connector(fake_->url("/")); }

  TempDir dir_{"morvane-signoz"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

SignozTask apm_task(const std::string& service, const std::string& window_text, const std::string& metrics,
                    const std::string& operations = "") {
  SignozTask task;
  task.set_type(SignozTask::FETCH_APM_METRICS);
  auto* fields = task.mutable_fetch_apm_metrics();
  fields->mutable_service_name()->set_value(service);
  fields->mutable_window()->set_value(window_text);
  if (!metrics.empty()) fields->mutable_metrics()->set_value(metrics);
  if (!operations.empty()) fields->mutable_operation_names()->set_value(operations);
  return task;
}

// The filter items of one builder query as (key, op, value) triples.
std::vector<std::tuple<std::string, std::string, Json>> filter_items(const Json& query) {
  std::vector<std::tuple<std::string, std::string, Json>> items;
  for (const auto& item : query["filters"]["items"]) items.emplace_back(item["key"]["key"], item["op"], item["value"]);
  return items;
}

TEST(SignozProcessor, ApiUrlLosesItsTrailingSlashAndMayNotBeEmpty) {
  EXPECT_EQ(SignozApiProcessor("https://signoz.example.com/").api_url(), "https://signoz.example.com");
  EXPECT_EQ(SignozApiProcessor("https://signoz.example.com").api_url(), "https://signoz.example.com");
  for (const char* empty : {"", "/", "  "}) {
    try {
      SignozApiProcessor processor(empty);
      ADD_FAILURE() << "accepted '" << empty << "'";
    } catch (const ToolkitError& error) {
      EXPECT_STREQ(error.what(), "SignozApiProcessor: API URL cannot be empty");
    }
  }
  EXPECT_EQ(signoz_interface_base("https://signoz.example.com/api/v1/"), "https://signoz.example.com");
}

TEST_F(SignozTest, RequestsCarryTheKeyHeaderAndTheHealthCheckNamesTheStatus) {
  start({{"GET /api/v1/health", Json::array({status(200, "{\"status\":\"ok\"}"), status(503, "draining")})}});
  SignozApiProcessor processor(fake_->url("/"), kKey);
  EXPECT_TRUE(processor.test_connection());
  try {
    processor.test_connection();
    ADD_FAILURE() << "a 503 passed";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Signoz answered 503: draining");
  }
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/health");
  EXPECT_EQ(requests[0].headers["signoz-api-key"], kKey);
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
}

TEST_F(SignozTest, ApmMetricsSendEachTemplateWithItsStepAndFilters) {
  start({{"POST /api/v1/services", ok("services.json")}, {"POST /api/v4/query_range", ok("query_range_v4_graph.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  auto outcome = manager.execute_fetch_apm_metrics(
      kHour, apm_task("checkout", "5m", R"(["request_rate","error_rate","apdex","latency"])", R"(["POST /pay"])"),
      &signoz);
  fold_bulk_texts(outcome);

  const auto bodies = bodies_to("/api/v4/query_range");
  ASSERT_EQ(bodies.size(), 4u);
  for (const auto& body : bodies) {
    EXPECT_EQ(body["step"], 300);
    EXPECT_EQ(body["end"], kNow * 1000);
    EXPECT_EQ(body["start"], (kNow - 3 * 3600) * 1000) << "the default window is the last three hours";
    for (const auto& [name, query] : body["compositeQuery"]["builderQueries"].items()) {
      if (query.contains("aggregateOperator")) {
        EXPECT_EQ(query["stepInterval"], 300) << name;
      }
    }
  }
  const Json operations = Json::array({"POST /pay"});
  const Json service = Json::array({"checkout"});

  const Json& request_rate = bodies[0]["compositeQuery"];
  EXPECT_EQ(request_rate["fillGaps"], false);
  EXPECT_EQ(filter_items(request_rate["builderQueries"]["A"]),
            (std::vector<std::tuple<std::string, std::string, Json>>{{"service_name", "IN", service},
                                                                     {"operation", "IN", operations}}));

  const Json& error_rate = bodies[1]["compositeQuery"];
  EXPECT_EQ(error_rate["fillGaps"], true);
  EXPECT_EQ(filter_items(error_rate["builderQueries"]["A"]),
            (std::vector<std::tuple<std::string, std::string, Json>>{
                {"service_name", "IN", service}, {"operation", "IN", operations},
                {"status_code", "IN", Json::array({"STATUS_CODE_ERROR"})}}));
  EXPECT_EQ(filter_items(error_rate["builderQueries"]["B"]),
            (std::vector<std::tuple<std::string, std::string, Json>>{{"service_name", "IN", service},
                                                                     {"operation", "IN", operations}}));
  EXPECT_EQ(error_rate["builderQueries"]["F1"]["expression"], "A*100/B");
  EXPECT_EQ(error_rate["builderQueries"]["A"]["temporality"], "Delta");

  const Json& apdex = bodies[2]["compositeQuery"]["builderQueries"];
  EXPECT_EQ(filter_items(apdex["A"]), (std::vector<std::tuple<std::string, std::string, Json>>{
                                          {"service_name", "=", "checkout"}, {"operation", "IN", operations}}));
  for (const auto& [name, le] : {std::pair{"B", "500"}, std::pair{"C", "2000"}}) {
    EXPECT_EQ(filter_items(apdex[name]),
              (std::vector<std::tuple<std::string, std::string, Json>>{{"service_name", "=", "checkout"},
                                                                       {"operation", "IN", operations},
                                                                       {"status_code", "!=", "STATUS_CODE_ERROR"},
                                                                       {"le", "=", le}}))
        << name;
  }
  EXPECT_EQ(apdex["F1"]["expression"], "((B + C)/2)/A");

  const Json& latency = bodies[3]["compositeQuery"]["builderQueries"];
  for (const auto& [name, percentile] : {std::pair{"A", "p50"}, std::pair{"B", "p90"}, std::pair{"C", "p99"}}) {
    EXPECT_EQ(latency[name]["dataSource"], "traces");
    EXPECT_EQ(latency[name]["aggregateOperator"], percentile);
    EXPECT_EQ(latency[name]["queryName"], name);
    EXPECT_EQ(filter_items(latency[name]), (std::vector<std::tuple<std::string, std::string, Json>>{
                                               {"serviceName", "=", "checkout"}, {"name", "in", operations}}));
  }

  // Four series results; the unreadable point is skipped.
  ASSERT_EQ(outcome.results.size(), 4u);
  const Json latency_result = as_json(outcome.results[3]);
  EXPECT_EQ(latency_result["timeseries"]["metric_name"], "Latency (ms) - checkout");
  EXPECT_EQ(latency_result["timeseries"]["metric_expression"], "Latency (ms) for service: checkout");
  const Json& series = latency_result["timeseries"]["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0]["datapoints"].size(), 2u);
  EXPECT_EQ(series[0]["datapoints"][1]["value"], 14.0);
  Json labels = Json::object();
  for (const auto& label : series[0]["metric_label_values"]) labels[label["name"].get<std::string>()] = label["value"];
  EXPECT_EQ(labels, (Json{{"operation", "POST /pay"}, {"service_name", "checkout"}, {"query_name", "P50"},
                          {"metric_type", "latency"}}));
  EXPECT_EQ(as_json(outcome.results[1])["metadata"]["signoz_url"], fake_->url("/services/checkout"));
}

TEST_F(SignozTest, ApmMetricsForAnUnknownServiceStillRunAfterNamingSimilarOnes) {
  start({{"POST /api/v1/services", ok("services.json")}, {"POST /api/v4/query_range", ok("query_range_v4_graph.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  auto outcome = manager.execute_fetch_apm_metrics(kHour, apm_task("Checkout-W", "1m", R"(["request_rate"])"), &signoz);
  EXPECT_TRUE(log_.has("Service 'Checkout-W' not found. Similar services: [checkout, checkout-worker]"));
  ASSERT_EQ(bodies_to("/api/v4/query_range").size(), 1u);
  EXPECT_EQ(bodies_to("/api/v4/query_range")[0]["step"], 60);
  EXPECT_EQ(outcome.results.size(), 1u);

  // A v4 error on every metric is that failure, not "nothing to convert".
  start({{"POST /api/v1/services", ok("services.json")},
         {"POST /api/v4/query_range", status(400, fixture_text("query_range_v4_error.json"))}});
  const Connector failing = connector();
  try {
    (void)manager.execute_fetch_apm_metrics(kHour, apm_task("checkout", "1m", ""), &failing);
    ADD_FAILURE() << "every metric refused, yet an answer";
  } catch (const ToolkitError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Error executing APM metrics task: APM metric ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("SigNoz answered 400: query builder: invalid aggregate operator"),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(bodies_to("/api/v4/query_range").size(), 4u) << "the four default metrics";
}

SignozTask logs_task(const std::string& filter) {
  SignozTask task;
  task.set_type(SignozTask::FETCH_LOGS);
  auto* fields = task.mutable_fetch_logs();
  if (!filter.empty()) fields->mutable_filter_expression()->set_value(filter);
  fields->mutable_duration()->set_value("30m");
  fields->mutable_limit()->set_value(25);
  return task;
}

TEST_F(SignozTest, LogsSendAFilterOnlyWhenOneIsGiven) {
  start({{"POST /api/v5/query_range", ok("query_range_v5_raw.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  const Json unfiltered = first_folded(manager.execute_fetch_logs(kHour, logs_task(""), &signoz));
  const Json filtered = first_folded(manager.execute_fetch_logs(kHour, logs_task("severity_text = 'ERROR'"), &signoz));

  const auto bodies = bodies_to("/api/v5/query_range");
  ASSERT_EQ(bodies.size(), 2u);
  const Json expected_spec = {
      {"name", "A"},
      {"signal", "logs"},
      {"order", Json::array({Json{{"key", {{"name", "timestamp"}}}, {"direction", "desc"}},
                             Json{{"key", {{"name", "id"}}}, {"direction", "desc"}}})},
      {"offset", 0},
      {"limit", 25}};
  EXPECT_EQ(bodies[0], (Json{{"start", (kNow - 1800) * 1000},
                             {"end", kNow * 1000},
                             {"requestType", "raw"},
                             {"variables", Json::object()},
                             {"compositeQuery",
                              {{"queries", Json::array({Json{{"type", "builder_query"}, {"spec", expected_spec}}})}}}}));
  Json with_filter = expected_spec;
  with_filter["filter"] = {{"expression", "severity_text = 'ERROR'"}};
  EXPECT_EQ(bodies[1]["compositeQuery"]["queries"][0]["spec"], with_filter);

  const Json& answer = filtered;
  EXPECT_EQ(answer["type"], "API_RESPONSE");
  const Json& body = answer["api_response"]["response_body"];
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["message"], "Fetched logs with filter: severity_text = 'ERROR'");
  EXPECT_EQ(body["data"]["data"]["data"]["results"][0]["rows"][0]["data"]["body"], "payment declined");
  EXPECT_EQ(unfiltered["api_response"]["response_body"]["message"], "Fetched logs with filter: ");
}

TEST_F(SignozTest, FailedQueryRangeAnswersBecomePlainFailureTexts) {
  struct Case {
    std::string name;
    Json answer;
    std::string logs_text;
  };
  const std::vector<Case> cases = {
      {"v5 error body", status(400, fixture_text("query_range_v5_error.json")),
       "Failed to fetch logs with filter: SigNoz answered 400: failed to parse filter expression: unexpected token"},
      {"not JSON", status(200, "<html>gateway</html>"),
       "Failed to fetch logs with filter: SigNoz answered 200 with an HTML page, not JSON: gateway"},
      {"error inside a 200", ok("query_range_v5_error.json"),
       "Failed to fetch logs with filter: failed to parse filter expression: unexpected token"},
  };
  SignozSourceManager manager;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"POST /api/v5/query_range", c.answer}});
    const Connector signoz = connector();
    const std::string text = text_of(manager.execute_fetch_logs(kHour, logs_task("x"), &signoz));
    EXPECT_EQ(text.rfind(c.logs_text, 0), 0u) << text;
    EXPECT_EQ(text.find('"'), std::string::npos) << text;
  }

  // v4: the logs of one trace.
  start({{"POST /api/v4/query_range", status(500, fixture_text("query_range_v4_error.json"))}});
  const Connector signoz = connector();
  SignozTask task;
  task.set_type(SignozTask::FETCH_LOGS_FOR_TRACE);
  task.mutable_fetch_logs_for_trace()->mutable_trace_id()->set_value("4bf92f35");
  EXPECT_EQ(text_of(manager.execute_fetch_logs_for_trace(kHour, task, &signoz)),
            "Failed to fetch logs for trace: SigNoz answered 500: query builder: invalid aggregate operator");
}

TEST_F(SignozTest, LogsOfATraceAskForItsIdOverTheLastDay) {
  start({{"POST /api/v4/query_range", ok("query_range_v4_logs_list.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  SignozTask task;
  task.set_type(SignozTask::FETCH_LOGS_FOR_TRACE);
  task.mutable_fetch_logs_for_trace()->mutable_trace_id()->set_value("4bf92f3577b34da6a3ce929d0e0e4736");
  const Json answer = first_folded(manager.execute_fetch_logs_for_trace(kHour, task, &signoz));
  EXPECT_EQ(answer["api_response"]["response_body"]["message"],
            "Fetched logs for trace ID: 4bf92f3577b34da6a3ce929d0e0e4736");
  const Json body = bodies_to("/api/v4/query_range").at(0);
  EXPECT_EQ(body["start"], (kNow - 86400) * 1000);
  EXPECT_EQ(body["compositeQuery"]["panelType"], "list");
  const Json& query = body["compositeQuery"]["builderQueries"]["A"];
  EXPECT_EQ(query["pageSize"], 10);
  EXPECT_EQ(query["filters"]["items"][0]["value"], "4bf92f3577b34da6a3ce929d0e0e4736");

  SignozTask empty;
  empty.set_type(SignozTask::FETCH_LOGS_FOR_TRACE);
  EXPECT_THROW(
      {
        try {
          manager.execute_fetch_logs_for_trace(kHour, empty, &signoz);
        } catch (const ToolkitError& error) {
          EXPECT_STREQ(error.what(), "Trace ID is required for fetch logs for trace task");
          throw;
        }
      },
      ToolkitError);
}

TEST_F(SignozTest, TraceFilterFollowsTheTwoTimeConditionsVerbatim) {
  start({{"POST /api/v5/query_range", ok("query_range_v5_raw.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  SignozTask task;
  task.set_type(SignozTask::FETCH_TRACES);
  auto* fields = task.mutable_fetch_traces();
  fields->mutable_filter_expression()->set_value("serviceName = 'checkout' AND durationNano >= 5000000");
  fields->mutable_start_time()->set_value("now-2h");
  fields->mutable_end_time()->set_value("now");
  fields->mutable_limit()->set_value(5);
  const Json answer = first_folded(manager.execute_fetch_traces(kHour, task, &signoz));
  const std::string expected_sql =
      "SELECT traceID, spanID, serviceName, name, durationNano, statusCode, timestamp, httpMethod, httpUrl FROM "
      "signoz_traces.distributed_signoz_index_v3 WHERE timestamp >= toDateTime64(" + std::to_string(kNow - 7200) +
      ", 9) AND timestamp < toDateTime64(" + std::to_string(kNow) +
      ", 9) AND serviceName = 'checkout' AND durationNano >= 5000000 ORDER BY traceID, timestamp LIMIT 5";
  EXPECT_EQ(answer["api_response"]["response_body"]["query"], expected_sql);
  const Json body = bodies_to("/api/v5/query_range").at(0);
  EXPECT_EQ(body["requestType"], "trace");
  EXPECT_EQ(body["compositeQuery"]["queries"][0],
            (Json{{"type", "clickhouse_sql"}, {"spec", {{"name", "A"}, {"query", expected_sql}}}}));
}

TEST_F(SignozTest, ClickhouseRequestTypeOtherThanLogsOrTracesBecomesTraces) {
  start({{"POST /api/v5/query_range", ok("query_range_v5_raw.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  for (const auto& [given, sent_type] : std::vector<std::pair<std::string, std::string>>{
           {"metrics", "trace"}, {"logs", "raw"}, {"", "trace"}}) {
    SignozTask task;
    task.set_type(SignozTask::CLICKHOUSE_QUERY);
    task.mutable_clickhouse_query()->mutable_query()->set_value("SELECT 1");
    if (!given.empty()) task.mutable_clickhouse_query()->mutable_request_type()->set_value(given);
    const Json answer = as_json(manager.execute_clickhouse_query(kHour, task, &signoz).results[0]);
    EXPECT_EQ(answer["type"], "API_RESPONSE") << given;
    EXPECT_EQ(bodies_to("/api/v5/query_range").back()["requestType"], sent_type) << given;
    EXPECT_EQ(bodies_to("/api/v5/query_range").back()["start"], (kNow - 3600) * 1000);
  }
  EXPECT_TRUE(log_.has("Invalid request_type 'metrics'"));
}

TEST_F(SignozTest, DashboardDetailsResolveVariablesWithQuotedValues) {
  start({{"GET /api/v1/dashboards/0b6e1f1c-checkout", ok("dashboard_details.json")},
         {"POST /api/v5/query_range", ok("query_range_v5_variable.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  SignozTask task;
  task.set_type(SignozTask::FETCH_DASHBOARD_DETAILS);
  task.mutable_fetch_dashboard_details()->mutable_dashboard_id()->set_value("0b6e1f1c-checkout");
  const Json answer = as_json(manager.execute_fetch_dashboard_details(kHour, task, &signoz).results[0]);
  const Json& variables = answer["api_response"]["response_body"]["variables_extracted"];
  EXPECT_EQ(variables["service"]["values"], Json::array({"checkout", "o'brien\\svc"}));
  EXPECT_EQ(variables["env"]["values"], Json::array({"prod", "staging"}));
  EXPECT_EQ(variables["env"]["selected"], "prod");

  const auto queries = bodies_to("/api/v5/query_range");
  ASSERT_EQ(queries.size(), 2u);
  // The operation query takes the selected service as one quoted literal.
  EXPECT_EQ(queries[1]["compositeQuery"]["queries"][0]["spec"]["query"],
            "SELECT DISTINCT name FROM signoz_traces.distributed_signoz_index_v3 WHERE serviceName = "
            "'o''brien\\\\svc'");
  EXPECT_EQ(answer["metadata"]["signoz_url"].get<std::string>().rfind(fake_->url("/dashboard/0b6e1f1c-checkout?"), 0),
            0u);

  for (const auto& [values, expected] : std::vector<std::pair<Json, std::string>>{
           {{{"v", 42}}, "x = 42"}, {{{"v", true}}, "x = true"}, {{{"v", {"a'b", "c"}}}, "x = 'a''b'"},
           {{{"w", "z"}}, "x = {{.v}}"}}) {
    EXPECT_EQ(signoz::substitute_variables("x = {{ .v }}", values).substr(0, 4), "x = ");
    EXPECT_EQ(signoz::substitute_variables("x = {{.v}}", values), expected) << values.dump();
  }
}

SignozTask dashboard_data_task(const std::string& name, const std::string& variables_json, int step = 0) {
  SignozTask task;
  task.set_type(SignozTask::DASHBOARD_DATA);
  auto* fields = task.mutable_dashboard_data();
  fields->mutable_dashboard_name()->set_value(name);
  if (!variables_json.empty()) fields->mutable_variables_json()->set_value(variables_json);
  if (step > 0) fields->mutable_step()->set_value(step);
  return task;
}

TEST_F(SignozTest, DashboardDataSendsOnePanelRequestWithTheVariablesFilledIn) {
  // The list leaves the widgets out, so the dashboard's details are read.
  start({{"GET /api/v1/dashboards", ok("dashboards.json")},
         {"GET /api/v1/dashboards/0b6e1f1c-checkout", ok("dashboard_with_panels.json")},
         {"POST /api/v4/query_range", ok("query_range_v4_graph.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  TaskOutcome outcome =
      manager.execute_dashboard_data(kHour, dashboard_data_task("Checkout overview", R"({"service": "payments"})", 120),
                                     &signoz);
  fold_bulk_texts(outcome);

  // Only the two builder panels ask: the SQL panel and the row are skipped.
  const auto bodies = bodies_to("/api/v4/query_range");
  ASSERT_EQ(bodies.size(), 2u);
  const Json& graph = bodies[0];
  EXPECT_EQ(graph["start"], (kNow - 3600) * 1000);
  EXPECT_EQ(graph["step"], 120);
  EXPECT_EQ(graph["compositeQuery"]["panelType"], "graph");
  const Json& queries = graph["compositeQuery"]["builderQueries"];
  std::vector<std::string> names;
  for (const auto& [name, query] : queries.items()) {
    names.push_back(name);
    EXPECT_EQ(query["stepInterval"], 120) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "F1"}));
  EXPECT_EQ(queries["A"]["queryName"], "A");
  EXPECT_EQ(queries["A"]["expression"], "A");
  EXPECT_EQ(queries["F1"]["expression"], "A/B");
  // The override wins over the selected service; a list variable fills a list.
  EXPECT_EQ(filter_items(queries["A"]),
            (std::vector<std::tuple<std::string, std::string, Json>>{
                {"serviceName", "=", "payments"}, {"deployment.environment", "in", Json::array({"prod", "staging"})}}));
  EXPECT_EQ(bodies[1]["compositeQuery"]["panelType"], "value");
  EXPECT_EQ(std::get<2>(filter_items(bodies[1]["compositeQuery"]["builderQueries"]["A"])[0]), "payments");

  ASSERT_EQ(outcome.results.size(), 2u);
  const Json first = as_json(outcome.results[0]);
  EXPECT_EQ(first["type"], "TIMESERIES");
  EXPECT_EQ(first["timeseries"]["metric_name"], "Checkout p99");
  EXPECT_EQ(first["timeseries"]["labeled_metric_timeseries"][0]["datapoints"].size(), 2u);
  // A value panel keeps each series' latest point.
  const Json value = as_json(outcome.results[1]);
  const Json& points = value["timeseries"]["labeled_metric_timeseries"][0]["datapoints"];
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["timestamp"], "1765670520000");
  EXPECT_EQ(value["metadata"]["signoz_url"].get<std::string>().rfind(fake_->url("/dashboard/0b6e1f1c-checkout?"), 0),
            0u);
}

TEST_F(SignozTest, DashboardDataTellsAMissingDashboardAndPanelsWithoutData) {
  start({{"GET /api/v1/dashboards", ok("dashboards.json")},
         {"GET /api/v1/dashboards/0b6e1f1c-checkout", ok("dashboard_with_panels.json")},
         {"POST /api/v4/query_range", ok("query_range_v4_error.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  EXPECT_EQ(text_of(manager.execute_dashboard_data(kHour, dashboard_data_task("Nope", ""), &signoz)),
            "Dashboard 'Nope' not found");
  EXPECT_EQ(text_of(manager.execute_dashboard_data(kHour, dashboard_data_task("Checkout overview", ""), &signoz)),
            "No timeseries data could be extracted from dashboard: Checkout overview");
  // Without a step the bucket size of the hour's window steps every query.
  EXPECT_EQ(bodies_to("/api/v4/query_range").at(0)["step"], 120);
  EXPECT_EQ(bodies_to("/api/v4/query_range").at(0)["variables"]["service"], "checkout");

  for (const auto& [variables, cause] : std::vector<std::pair<std::string, std::string>>{
           {"[1, 2]", "variables_json must be a JSON object"}, {"{oops", "variables_json must be a JSON object"}}) {
    try {
      manager.execute_dashboard_data(kHour, dashboard_data_task("Checkout overview", variables), &signoz);
      ADD_FAILURE() << variables;
    } catch (const ToolkitError& error) {
      EXPECT_EQ(std::string(error.what()), "Error while executing Signoz dashboard data task: " + cause);
    }
  }
}

TEST_F(SignozTest, ServicesDashboardsAndRulesAnswerTheirBodies) {
  start({{"POST /api/v1/services", ok("services.json")},
         {"GET /api/v1/dashboards", ok("dashboards.json")},
         {"GET /api/v1/rules", ok("rules.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  SignozTask task;
  // The services are written straight as the body's text, under data.
  TaskOutcome listed = manager.execute_fetch_services(kHour, task, &signoz);
  EXPECT_EQ(listed.bulk_texts.size(), 1u);
  fold_bulk_texts(listed);
  const Json services = as_json(listed.results[0]);
  EXPECT_EQ(services["api_response"]["response_body"]["data"][0]["serviceName"], "checkout");
  EXPECT_EQ(services["api_response"]["response_body"]["data"][0]["avgDuration"], 120450000.5);
  EXPECT_EQ(services["api_response"]["response_body"]["data"].size(), 2u);
  const Json services_body = bodies_to("/api/v1/services").at(0);
  EXPECT_EQ(services_body, (Json{{"start", std::to_string(kNow - 86400) + "000000000"},
                                 {"end", std::to_string(kNow) + "000000000"},
                                 {"tags", Json::array()}}));

  const Json dashboards = first_folded(manager.execute_fetch_dashboards(kHour, task, &signoz));
  EXPECT_EQ(dashboards["api_response"]["response_body"]["data"][0]["uuid"], "0b6e1f1c-checkout");

  // The rules are given once, under alert_rules; the answer around them
  // stays beside them.
  const Json rules = first_folded(manager.execute_fetch_alert_rules(kHour, task, &signoz));
  EXPECT_EQ(rules["api_response"]["response_body"]["count"], 2);
  EXPECT_EQ(rules["api_response"]["response_body"]["alert_rules"][0]["alert"], "Checkout error rate");
  EXPECT_EQ(rules["api_response"]["response_body"]["raw_response"],
            (Json{{"status", "success"}, {"data", Json::object()}}));

  // An envelope keeps its members around the list; one that says the read
  // failed is told, as is a refused read.
  start({{"POST /api/v1/services",
          Json::array({{{"json", {{"status", "success"}, {"data", {{{"serviceName", "cart"}}}}}}},
                       {{"json", {{"status", "error"}, {"error", "clickhouse is down"}, {"data", Json::array()}}}},
                       {{"json", {{"status", "success"}, {"data", nullptr}}}}})}});
  const Connector envelope = connector();
  listed = manager.execute_fetch_services(kHour, task, &envelope);
  fold_bulk_texts(listed);
  EXPECT_EQ(as_json(listed.results[0])["api_response"]["response_body"],
            (Json{{"status", "success"}, {"data", {{{"serviceName", "cart"}}}}}));
  EXPECT_EQ(text_of(manager.execute_fetch_services(kHour, task, &envelope)),
            "Failed to fetch services: clickhouse is down");
  EXPECT_EQ(as_json(manager.execute_fetch_services(kHour, task, &envelope).results[0])["api_response"]["response_body"],
            (Json{{"status", "success"}, {"data", nullptr}}));

  // A failing server: texts naming what failed.
  start({{"POST /api/v1/services", status(502, "bad gateway")}, {"GET /api/v1/dashboards", status(500, "x")}});
  const Connector failing = connector();
  EXPECT_EQ(text_of(manager.execute_fetch_services(kHour, task, &failing)),
            "Failed to fetch services: SigNoz answered 502: bad gateway");
  // A refused read is thrown with the status and SigNoz's words, never an empty list.
  try {
    manager.execute_fetch_dashboards(kHour, task, &failing);
    ADD_FAILURE() << "a failed dashboards read answered";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Error executing fetch dashboards task: SigNoz answered 500: x");
  }

  try {
    manager.execute_fetch_services(kHour, task, nullptr);
    ADD_FAILURE() << "no connector passed";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: No Signoz source found");
  }
}

// A page of logs or spans is written straight as the body's text, one row
// at a time; one listing more rows than were asked for keeps the first ones
// and says so. Bare lists of dashboards and rules read as before.
TEST_F(SignozTest, RowsPastTheLimitAreCutAndListingsReadInEveryShape) {
  Json page = Json::parse(fixture_text("query_range_v5_raw.json"));
  Json& rows = page["data"]["data"]["results"][0]["rows"];
  for (int n = 1; n < 4; ++n) rows.push_back({{"timestamp", "2025-12-14T00:05:0" + std::to_string(n) + "Z"}, {"data", {{"n", n}}}});
  page["data"]["data"]["results"].push_back({{"queryName", "B"}, {"rows", Json::array({{{"n", 9}}})}});
  start({{"POST /api/v5/query_range", {{"json", page}}},
         {"GET /api/v1/dashboards", {{"json", Json::array({{{"uuid", "d1"}, {"data", {{"title", "Pay"}}}}})}}},
         {"GET /api/v1/rules", {{"json", Json::array({{{"alert", "r1"}}, {{"alert", "r2"}}})}}}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  TaskOutcome logs = manager.execute_fetch_logs(kHour, logs_task("x"), &signoz);  // limit 25: all four
  EXPECT_EQ(logs.bulk_texts.size(), 1u);
  Json expected = page;
  EXPECT_EQ(first_folded(std::move(logs))["api_response"]["response_body"]["data"], expected);

  SignozTask traces;
  traces.set_type(SignozTask::FETCH_TRACES);
  traces.mutable_fetch_traces()->mutable_limit()->set_value(2);
  const Json cut = first_folded(manager.execute_fetch_traces(kHour, traces, &signoz));
  expected["data"]["data"]["results"][0]["rows"] = Json::array({rows[0], rows[1]});
  EXPECT_EQ(cut["api_response"]["response_body"]["data"], expected);
  EXPECT_EQ(cut["metadata"]["cut"], "the answer listed 4 spans; the first 2 are returned");
  EXPECT_EQ(cut["metadata"]["signoz_url"].get<std::string>().rfind("http", 0), 0u) << cut["metadata"];

  SignozTask task;
  EXPECT_EQ(first_folded(manager.execute_fetch_dashboards(kHour, task, &signoz))["api_response"]["response_body"],
            (Json{{"dashboards", {{{"uuid", "d1"}, {"data", {{"title", "Pay"}}}}}}}));
  const Json rules = first_folded(manager.execute_fetch_alert_rules(kHour, task, &signoz));
  EXPECT_EQ(rules["api_response"]["response_body"],
            (Json{{"alert_rules", {{{"alert", "r1"}}, {{"alert", "r2"}}}}, {"count", 2}, {"raw_response", Json::array()}}));
}

// The series of a v4 answer read as it is parsed are those of its whole
// tree, in every shape the tree reads: members named twice (the last
// counts), series and points that are no objects, values that are not a
// list, labels of every kind, results out of place.
TEST(SignozSeriesAnswer, ReadAsParsedAsTheWholeTreeReadsIt) {
  const auto text = [](const std::string& results) {
    return R"({"status":"success","data":{"resultType":"","result":)" + results + "}}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"the fixture", fixture_text("query_range_v4_graph.json")},
      {"series named twice",
       text(R"([{"queryName":"A","series":[{"values":[{"timestamp":1,"value":"1"}]}],)"
            R"("series":[{"labels":{"a":"b"},"values":[{"timestamp":2,"value":2}]}]}])")},
      {"values named twice",
       text(R"([{"queryName":"A","series":[{"values":[{"timestamp":1,"value":"1"}],"labels":{"x":1},)"
            R"("values":[{"timestamp":3,"value":"3.5"},{"timestamp":"4","value":4}]}]}])")},
      {"values that are no list",
       text(R"([{"series":[{"values":null},{"values":{"timestamp":1,"value":1}},{"labels":{"k":[1,{"a":null}]}}]}])")},
      {"series and points of every kind",
       text(R"([{"queryName":"B","series":[null,[1,2],{"labels":{"n":2.5,"t":true,"o":{"p":"q"}},)"
            R"("values":[1,null,[{"timestamp":1,"value":1}],{"timestamp":5},{"value":"6"},)"
            R"({"timestamp":[7],"value":"7"},{"timestamp":8,"value":"eight"},{"timestamp":9,"value":"9","x":[[[]]]}]},)"
            R"("last"]},"no object",{"series":null},{"queryName":7,"series":[{"values":[{"timestamp":1,"value":"1"}]}]}])")},
      {"data named twice",
       R"({"data":{"result":[{"series":[{"values":[{"timestamp":1,"value":"1"}]}]}]},)"
       R"("data":{"result":[{},{"series":[{"values":[{"timestamp":2,"value":"2"}]}]}]}})"},
      {"results out of place",
       R"({"result":[{"series":[{"values":[{"timestamp":1,"value":"1"}]}]}],"data":[{"result":[]}]})"},
      {"a list", R"([{"data":{"result":[]}}])"},
  };
  const auto series_text = [](const signoz::SeriesAnswer& answer) {
    Json all = Json::array();
    for (const auto& result : answer.series) {
      Json one = Json::array();
      for (const auto& series : result) {
        Json points = Json::array();
        for (const auto& [timestamp, value] : series.datapoints) points.push_back({timestamp, value});
        one.push_back({{"labels", series.labels}, {"points", points}});
      }
      all.push_back(one);
    }
    // Results past the last that holds series read as none.
    while (!all.empty() && all.back().empty()) all.erase(all.size() - 1);
    return all;
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    auto read = signoz::read_series_answer(answer);
    ASSERT_TRUE(read.has_value());
    signoz::SeriesAnswer whole = signoz::series_answer_of_tree(Json::parse(answer));
    EXPECT_EQ(read->rest, whole.rest);
    EXPECT_EQ(series_text(*read), series_text(whole));
    auto read_series = signoz::answer_series(*read);
    auto whole_series = signoz::answer_series(whole);
    ASSERT_EQ(read_series.size(), whole_series.size());
    for (std::size_t index = 0; index < read_series.size(); ++index) {
      EXPECT_EQ(read_series[index].labels, whole_series[index].labels);
      EXPECT_EQ(read_series[index].datapoints, whole_series[index].datapoints);
    }
  }
  // The fixture's series, each with its readable points.
  auto fixture = signoz::read_series_answer(fixture_text("query_range_v4_graph.json"));
  const auto series = signoz::answer_series(*fixture);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].datapoints, (std::vector<std::pair<int64_t, double>>{{1765670400000, 12.5}, {1765670520000, 14}}));

  // Depth: as deep as the parser goes and no deeper, inside a point too
  // (seven levels lead to a point).
  for (const int inside : {504, 505, 506}) {
    const std::string deep = text(R"([{"series":[{"values":[)" + std::string(inside, '[') + std::string(inside, ']') +
                                  "]}]}]");
    EXPECT_EQ(signoz::read_series_answer(deep).has_value(), !parse_json_or_discarded(deep).is_discarded()) << inside;
  }
  EXPECT_FALSE(signoz::read_series_answer(text(R"([{"series":[{"values":[{"timestamp":1,)")).has_value());
}

// A builder query's series are read as the answer is parsed and written
// straight as the result's text: a graph's series, a table's rows; another
// panel's answer (a list panel's rows) is the body as it came. An error
// answer inside a 200 is still told.
TEST_F(SignozTest, BuilderQueriesAnswerTheirSeriesRowsAndListsAsBefore) {
  const auto builder = [](const std::string& panel_type) {
    SignozTask task;
    task.set_type(SignozTask::BUILDER_QUERY);
    auto* fields = task.mutable_builder_query();
    fields->mutable_builder_queries()->set_value(R"({"A": {"queryName": "A", "legend": "p99"}})");
    fields->mutable_panel_type()->set_value(panel_type);
    return task;
  };
  start({{"POST /api/v4/query_range", ok("query_range_v4_graph.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  const Json graph = first_folded(manager.execute_builder_query(kHour, builder("graph"), &signoz));
  const Json& series = graph["timeseries"]["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0]["datapoints"].size(), 2u);
  EXPECT_EQ(series[0]["datapoints"][0], (Json{{"timestamp", "1765670400000"}, {"value", 12.5}}));
  Json labels = Json::object();
  for (const auto& label : series[0]["metric_label_values"]) labels[label["name"].get<std::string>()] = label["value"];
  EXPECT_EQ(labels, (Json{{"operation", "POST /pay"}, {"query_name", "A"}, {"panel_title", "A"}, {"legend", "p99"}}));
  EXPECT_EQ(graph["timeseries"]["metric_name"], "A");

  const Json table = first_folded(manager.execute_builder_query(kHour, builder("table"), &signoz));
  const Json& rows = table["table"]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(table["table"]["total_count"], "3");
  EXPECT_EQ(rows[1]["columns"][0], (Json{{"name", "timestamp_ms"}, {"value", "1765670520000"}}));
  EXPECT_EQ(rows[1]["columns"][1], (Json{{"name", "value"}, {"value", "14.0"}}));
  EXPECT_EQ(rows[2]["columns"][1], (Json{{"name", "value"}, {"value", "0.97"}}));

  start({{"POST /api/v4/query_range", ok("query_range_v4_logs_list.json")}});
  const Connector lists = connector();
  TaskOutcome list = manager.execute_builder_query(kHour, builder("list"), &lists);
  EXPECT_EQ(list.bulk_texts.size(), 1u);
  EXPECT_EQ(first_folded(std::move(list))["api_response"]["response_body"],
            Json::parse(fixture_text("query_range_v4_logs_list.json")));

  start({{"POST /api/v4/query_range", ok("query_range_v4_error.json")}});
  const Connector failing = connector();
  for (const char* panel : {"graph", "table", "list"}) {
    EXPECT_EQ(text_of(manager.execute_builder_query(kHour, builder(panel), &failing)),
              "Failed to execute builder query: query builder: invalid aggregate operator")
        << panel;
  }
}

// The logs of a trace are read one row at a time: a page listing more rows
// than were asked for keeps the first ones and says so; an error inside a
// 200 is told. A ClickHouse query's rows are its body as it came.
TEST_F(SignozTest, TraceLogsPastTheLimitAreCutAndClickhouseRowsKeepTheirAnswer) {
  Json page = Json::parse(fixture_text("query_range_v4_logs_list.json"));
  Json& list = page["data"]["result"][0]["list"];
  for (int n = 1; n < 12; ++n) list.push_back({{"timestamp", "2025-12-14T00:05:02Z"}, {"data", {{"n", n}}}});
  start({{"POST /api/v4/query_range", {{"json", page}}}, {"POST /api/v5/query_range", ok("query_range_v5_raw.json")}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  SignozTask task;
  task.set_type(SignozTask::FETCH_LOGS_FOR_TRACE);
  task.mutable_fetch_logs_for_trace()->mutable_trace_id()->set_value("4bf92f35");
  const Json cut = first_folded(manager.execute_fetch_logs_for_trace(kHour, task, &signoz));  // limit 10
  Json expected = page;
  while (expected["data"]["result"][0]["list"].size() > 10) expected["data"]["result"][0]["list"].erase(10);
  const Json& body = cut["api_response"]["response_body"];
  EXPECT_EQ(body["data"], expected);
  EXPECT_EQ(body["status"], "success");
  EXPECT_EQ(body["query"], "builder_query");
  EXPECT_EQ(cut["metadata"]["cut"], "the answer listed 12 logs; the first 10 are returned");

  SignozTask query;
  query.set_type(SignozTask::CLICKHOUSE_QUERY);
  query.mutable_clickhouse_query()->mutable_query()->set_value("SELECT serviceName FROM t");
  TaskOutcome rows = manager.execute_clickhouse_query(kHour, query, &signoz);
  EXPECT_EQ(rows.bulk_texts.size(), 1u);
  EXPECT_EQ(first_folded(std::move(rows))["api_response"]["response_body"],
            Json::parse(fixture_text("query_range_v5_raw.json")));

  start({{"POST /api/v4/query_range", ok("query_range_v4_error.json")},
         {"POST /api/v5/query_range", ok("query_range_v5_error.json")}});
  const Connector failing = connector();
  EXPECT_EQ(text_of(manager.execute_fetch_logs_for_trace(kHour, task, &failing)),
            "Failed to fetch logs for trace: query builder: invalid aggregate operator");
  EXPECT_EQ(text_of(manager.execute_clickhouse_query(kHour, query, &failing)).rfind("Failed to execute Clickhouse query", 0),
            0u);
}

// One dashboard's details are read whole, and so held far below the bound
// of a listing: a larger answer is refused and told, never parsed.
TEST_F(SignozTest, DashboardDetailsPastTheirBoundAreRefusedAndTold) {
  std::string huge = R"({"status":"success","data":{"title":"Big","widgets":[)";
  for (int n = 0; n < 300'000; ++n) huge += std::string(n ? "," : "") + R"({"id":"w)" + std::to_string(n) + R"(","title":"panel"})";
  huge += "]}}";
  ASSERT_GT(huge.size(), 8u * 1024 * 1024);
  start({{"GET /api/v1/dashboards/big", status(200, huge)}});
  SignozSourceManager manager;
  const Connector signoz = connector();
  SignozTask task;
  task.set_type(SignozTask::FETCH_DASHBOARD_DETAILS);
  task.mutable_fetch_dashboard_details()->mutable_dashboard_id()->set_value("big");
  try {
    (void)manager.execute_fetch_dashboard_details(kHour, task, &signoz);
    ADD_FAILURE() << "a dashboard past the bound was read";
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("larger than 8 MiB"), std::string::npos) << error.what();
  }
}

// A table panel writes one row a point, each naming its columns again: past
// the table's bounds it keeps its first rows and tells how many the answer
// listed, never an empty success.
TEST_F(SignozTest, BuilderTablesPastTheBoundsKeepTheirFirstRowsAndTellTheCut) {
  SignozTask task;
  task.set_type(SignozTask::BUILDER_QUERY);
  task.mutable_builder_query()->mutable_builder_queries()->set_value(R"({"A": {"queryName": "A"}})");
  // The first of the three points of query A in the fixture.
  const Row first = {{"timestamp_ms", "1765670400000", std::nullopt},
                     {"value", "12.5", std::nullopt},
                     {"operation", "POST /pay", std::nullopt},
                     {"query_name", "A", std::nullopt}};
  struct Case {
    const char* what;
    TableBounds bounds;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"past the most rows", {2, 1 << 20}, 2},
      {"the first row alone past the cost", {4, table_row_cost(first) - 1}, 0},
  };
  Json answers = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) answers.push_back(ok("query_range_v4_graph.json"));
  start({{"POST /api/v4/query_range", answers}});
  const Connector signoz = connector();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json table = first_folded(SignozSourceManager(c.bounds).execute_builder_query(kHour, task, &signoz));
    ASSERT_TRUE(table.contains("table")) << table.dump();
    EXPECT_EQ(table["table"]["total_count"], std::to_string(c.kept));
    EXPECT_EQ(table["table"].value("rows", Json::array()).size(), c.kept);
    EXPECT_EQ(table["metadata"]["cut"], "the answer listed 3 rows; the first " + std::to_string(c.kept) + " are returned");
    EXPECT_TRUE(table["metadata"].contains("signoz_url"));
  }
}

}  // namespace
}  // namespace signoz_executor_test
