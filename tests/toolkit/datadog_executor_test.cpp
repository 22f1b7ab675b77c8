// The Datadog processor and manager against a loopback fake of the Datadog
// API on its fixed host (HTTPS, test CA): the site check, the key headers and
// request bodies as sent, the shaping of real-shaped answers, empty answers,
// failures and the capped rate-limit retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/datadog/datadog_api_processor.h"
#include "families/datadog/datadog_asset_manager.h"
#include "core/framework/source_facade.h"
#include "families/datadog/widgets.h"
#include "families/datadog/datadog_source_manager.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/toolkit/datadog_fake.h"

namespace morvane::toolkit {
namespace datadog_executor_test {
namespace {

using morvane::testing::datadog_fixture;
using morvane::testing::datadog_status;
using morvane::testing::DatadogFake;
using morvane::testing::kDatadogApiKey;
using morvane::testing::kDatadogAppKey;
using morvane::testing::kDatadogSite;
using morvane::testing::query_param;
using morvane::testing::TestCa;

Connector datadog_connector(std::string_view site = kDatadogSite) {
  OrderedJson mapping = {{"type", "DATADOG"},
                         {"dd_api_key", kDatadogApiKey},
                         {"dd_app_key", kDatadogAppKey},
                         {"dd_api_domain", site}};
  auto connector = credential_yaml_to_connector_proto("datadog", mapping);
  if (!connector) throw std::runtime_error(connector.error());
  return *connector;
}

TimeRange window(int64_t start = 1715000000, int64_t end = 1715003600) {
  TimeRange range;
  range.set_time_geq(start);
  range.set_time_lt(end);
  return range;
}

DatadogApiProcessor test_processor() {
  return DatadogApiProcessor(std::string(kDatadogAppKey), std::string(kDatadogApiKey), std::string(kDatadogSite));
}

Json as_json(const PlaybookTaskResult& result) { return proto_to_dict(&result); }

class DatadogExecutors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new TestCa; }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  }
  void TearDown() override {
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kDatadogApiKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kDatadogAppKey), std::string::npos) << line;
    }
  }

  //! The executor's outcome, rows written as text read back into their
  //! results, as the framework hands them on.
  TaskOutcome run(const DatadogTask& task, const Connector* connector, const TimeRange& range = window()) {
    TaskOutcome outcome = manager_.task_type_callable_map.at(task.type()).executor(range, task, connector);
    morvane::toolkit::fold_bulk_texts(outcome);
    return outcome;
  }

  static inline TestCa* ca_ = nullptr;
  morvane::testing::ToolkitLogLines log_;
  DatadogSourceManager manager_;
};

TEST(DatadogSite, OnlyBareHostNamesPass) {
  struct Case {
    std::string given, expected;
  };
  for (const auto& [given, expected] : std::vector<Case>{{"", "datadoghq.com"},
                                                          {"datadoghq.eu", "datadoghq.eu"},
                                                          {"https://us5.datadoghq.com/", "us5.datadoghq.com"},
                                                          {" US3.DATADOGHQ.COM ", "us3.datadoghq.com"}}) {
    EXPECT_EQ(clean_datadog_site(given), expected) << given;
  }
  for (const char* refused : {"evil.example/steal", "evil.example:8443", "user@evil.example", "http://datadoghq.com",
                              "datadoghq.com?x=1", "data dog.com", ".datadoghq.com", "a..b"}) {
    EXPECT_THROW(clean_datadog_site(refused), ToolkitError) << refused;
  }
}

TEST(DatadogSite, WebLinksDoNotDoubleTheAppPrefix) {
  EXPECT_EQ(DatadogApiProcessor("a", "b", "app.datadoghq.eu").web_base(), "https://app.datadoghq.eu");
  EXPECT_EQ(DatadogApiProcessor("a", "b", "").web_base(), "https://app.datadoghq.com");
}

TEST_F(DatadogExecutors, ServiceMetricSendsKeysMillisecondsAndDefaultInterval) {
  DatadogFake fake(*ca_, {{"POST /api/v2/query/timeseries", datadog_fixture("timeseries.json")}});
  DatadogTask task;
  task.set_type(DatadogTask::SERVICE_METRIC_EXECUTION);
  auto* metric = task.mutable_service_metric_execution();
  metric->mutable_service_name()->set_value("checkout");
  metric->mutable_environment_name()->set_value("prod");
  metric->mutable_metric()->set_value("trace.http.request.duration");
  metric->mutable_interval()->set_value(0);
  const auto connector = datadog_connector();
  const Json result = as_json(run(task, &connector).results.at(0));

  const auto sent = fake.requests_to("POST", "/api/v2/query/timeseries");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["dd-api-key"], kDatadogApiKey);
  EXPECT_EQ(sent[0]["headers"]["dd-application-key"], kDatadogAppKey);
  const Json body = Json::parse(sent[0]["body"].get<std::string>());
  const Json& attributes = body["data"]["attributes"];
  EXPECT_EQ(body["data"]["type"], "timeseries_request");
  EXPECT_EQ(attributes["from"], 1715000000000);
  EXPECT_EQ(attributes["to"], 1715003600000);
  EXPECT_EQ(attributes["interval"], 300000);
  EXPECT_EQ(attributes["queries"][0]["query"], "avg:trace.http.request.duration{service:checkout,env:prod}");

  EXPECT_EQ(result["type"], "TIMESERIES");
  EXPECT_EQ(result["metadata"]["link"], "https://app.vendor.test/apm/services/checkout?env=prod");
  const Json& series = result["timeseries"]["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0]["metric_label_values"][0]["value"], "resource_name:get_/cart");
  EXPECT_EQ(series[0]["unit"], "second");
  EXPECT_EQ(series[0]["datapoints"].size(), 3u);
  EXPECT_EQ(series[1]["datapoints"].size(), 2u) << "a null value is no datapoint";
}

TEST_F(DatadogExecutors, LogRowsCarryTheirColumnsInOrder) {
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search", datadog_fixture("logs.json")}});
  DatadogTask task;
  task.set_type(DatadogTask::LOG_QUERY_EXECUTION);
  task.mutable_log_query_execution()->mutable_query()->set_value("service:checkout status:error");
  const auto connector = datadog_connector();
  const Json result = as_json(run(task, &connector).results.at(0));

  const Json body = Json::parse(fake.requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["filter"]["from"], "1715000000000");
  EXPECT_EQ(body["page"]["limit"], 100);
  EXPECT_EQ(body["sort"], "-timestamp");
  ASSERT_EQ(result["type"], "LOGS");
  EXPECT_EQ(result["logs"]["raw_query"], "Execute ```service:checkout status:error```");
  const Json& first = result["logs"]["rows"][0]["columns"];
  std::vector<std::string> names;
  for (const auto& column : first) names.push_back(column["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "timestamp", "service", "host", "status", "message", "tags",
                                             "attributes"}));
  EXPECT_EQ(first[1]["value"], "1715000000");
  EXPECT_EQ(first[6]["value"], R"(["env:prod","team:payments"])");
  const Json& second = result["logs"]["rows"][1]["columns"];
  EXPECT_EQ(second[3]["value"], "");
  EXPECT_EQ(second[6]["value"], "[]");
  EXPECT_EQ(second[7]["value"], "{}");
}

TEST_F(DatadogExecutors, EmptyAnswersAreTextsAndMissingThingsAre404s) {
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search", datadog_status(200, {{"data", Json::array()}})},
                          {"GET /api/v1/query", datadog_fixture("v1_query_empty.json")},
                          {"GET /api/v1/monitor/42", datadog_status(404, {{"errors", {"Monitor not found"}}})},
                          {"POST /api/v2/spans/events/search", datadog_status(400, {{"errors", {"bad"}}})}});
  const auto connector = datadog_connector();
  DatadogTask logs;
  logs.set_type(DatadogTask::LOG_QUERY_EXECUTION);
  logs.mutable_log_query_execution()->mutable_query()->set_value("nothing");
  EXPECT_EQ(as_json(run(logs, &connector).results.at(0))["text"]["output"],
            "No logs returned from Datadog for query: nothing");

  DatadogTask generic;
  generic.set_type(DatadogTask::GENERIC_QUERY);
  generic.mutable_generic_query()->mutable_query()->set_value("avg:nothing{*}");
  EXPECT_EQ(as_json(run(generic, &connector).results.at(0))["text"]["output"],
            "No data points found for query: avg:nothing{*}");

  DatadogTask monitor;
  monitor.set_type(DatadogTask::GET_MONITOR_DETAILS);
  monitor.mutable_get_monitor_details()->mutable_monitor_id()->set_value(42);
  const Json missing = as_json(run(monitor, &connector).results.at(0));
  EXPECT_EQ(missing["api_response"]["response_status"], "404");
  EXPECT_EQ(missing["api_response"]["response_body"]["error"], "Monitor 42 not found");

  // A refused span search is a failure naming the status and Datadog's words.
  DatadogTask spans;
  spans.set_type(DatadogTask::SPAN_SEARCH_EXECUTION);
  try {
    (void)run(spans, &connector);
    ADD_FAILURE() << "a refused span search is no answer";
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("Datadog span search answered 400: bad"), std::string::npos) << error.what();
  }
}

TEST_F(DatadogExecutors, GenericQuerySkipsNullPointsAndReadsTheUnit) {
  DatadogFake fake(*ca_, {{"GET /api/v1/query", datadog_fixture("v1_query.json")}});
  DatadogTask task;
  task.set_type(DatadogTask::GENERIC_QUERY);
  task.mutable_generic_query()->mutable_query()->set_value("avg:system.cpu.user{service:checkout}");
  const auto connector = datadog_connector();
  const Json result = as_json(run(task, &connector).results.at(0));
  const std::string url = fake.requests().at(0)["url"];
  EXPECT_EQ(query_param(url, "from"), "1715000000");
  EXPECT_EQ(query_param(url, "to"), "1715003600");
  EXPECT_EQ(query_param(url, "interval"), "300");
  const Json& series = result["timeseries"]["labeled_metric_timeseries"][0];
  EXPECT_EQ(series["datapoints"].size(), 2u);
  EXPECT_EQ(series["unit"], "%");
  EXPECT_EQ(result["metadata"]["link"], "https://app.vendor.test/metric/explorer");
}

TEST_F(DatadogExecutors, SpanSearchPassesTheCursorOnAndBack) {
  DatadogFake fake(*ca_, {{"POST /api/v2/spans/events/search", datadog_fixture("spans.json")}});
  DatadogTask task;
  task.set_type(DatadogTask::SPAN_SEARCH_EXECUTION);
  task.mutable_span_search_execution()->mutable_query()->set_value("service:checkout");
  task.mutable_span_search_execution()->mutable_cursor()->set_value("previous-cursor");
  const auto connector = datadog_connector();
  const Json result = as_json(run(task, &connector).results.at(0));
  const Json body = Json::parse(fake.requests().at(0)["body"].get<std::string>());
  const Json& attributes = body["data"]["attributes"];
  EXPECT_EQ(attributes["page"]["cursor"], "previous-cursor");
  EXPECT_EQ(attributes["page"]["limit"], 100);
  EXPECT_EQ(attributes["filter"]["from"], "2024-05-06T12:53:20Z");
  EXPECT_EQ(attributes["filter"]["to"], "2024-05-06T13:53:20Z");
  EXPECT_EQ(result["metadata"]["next_cursor"], "eyJzdGFydEF0IjoiQVFBQUFZZGMz");
  EXPECT_EQ(result["api_response"]["response_body"]["data"][0]["attributes"]["service"], "checkout");
}

TEST_F(DatadogExecutors, ListMonitorsFiltersByTags) {
  DatadogFake fake(*ca_, {{"GET /api/v1/monitor", datadog_fixture("monitors.json")}});
  DatadogTask task;
  task.set_type(DatadogTask::LIST_MONITORS);
  task.mutable_list_monitors()->mutable_monitor_tags()->set_value("team:payments,env:prod");
  const auto connector = datadog_connector();
  const Json result = as_json(run(task, &connector).results.at(0));
  EXPECT_EQ(query_param(fake.requests().at(0)["url"], "monitor_tags"), "team:payments,env:prod");
  EXPECT_EQ(result["api_response"]["response_body"]["total"], 2);
  EXPECT_EQ(result["api_response"]["response_body"]["monitors"][0]["id"], 1234567);
}

// Monitors are read in place and the body handed on as text: read back, it
// is the body the answer's tree would have given, for the listing and for a
// search without a query.
TEST_F(DatadogExecutors, MonitorListingsHandTheirBodyOnAsText) {
  const Json monitors = Json::parse(R"([
    {"id": 1234567, "name": "Checkout \u00e9 \"errors\"", "tags": ["team:payments"], "priority": null,
     "options": {"thresholds": {"critical": 10.5, "warning": 2}, "notify_no_data": false}},
    {"id": 1234568, "name": "Latency", "options": {}}])");
  DatadogFake fake(*ca_, {{"GET /api/v1/monitor", datadog_status(200, monitors)}});
  const auto connector = datadog_connector();
  DatadogTask list;
  list.set_type(DatadogTask::LIST_MONITORS);
  list.mutable_list_monitors();
  DatadogTask search;
  search.set_type(DatadogTask::QUERY_MONITORS);
  search.mutable_query_monitors();
  const std::pair<DatadogTask, Json> cases[] = {
      {list, {{"monitors", monitors}, {"total", 2}}},
      {search, {{"monitors", monitors}, {"counts", {{"total", 2}}}}}};
  for (const auto& [task, body] : cases) {
    TaskOutcome outcome = manager_.task_type_callable_map.at(task.type()).executor(window(), task, &connector);
    ASSERT_EQ(outcome.bulk_texts.size(), 1u);
    EXPECT_FALSE(outcome.results.at(0).api_response().has_response_body());
    fold_bulk_texts(outcome);
    ApiResponseSpec whole;
    whole.response_body = body;
    EXPECT_EQ(as_json(outcome.results.at(0))["api_response"]["response_body"],
              as_json(api_response_result(Source::DATADOG, whole))["api_response"]["response_body"]);
  }
}

TEST_F(DatadogExecutors, RateLimitRetriesStopAtTheCap) {
  DatadogFake fake(*ca_, {{"POST /api/v2/query/timeseries",
                           {{"status", 429}, {"headers", {{"x-ratelimit-reset", "0"}}}, {"json", Json::object()}}}});
  DatadogTask task;
  task.set_type(DatadogTask::SERVICE_METRIC_EXECUTION);
  task.mutable_service_metric_execution()->mutable_metric()->set_value("m");
  const auto connector = datadog_connector();
  try {
    run(task, &connector);
    FAIL() << "a lasting 429 must fail";
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("Error while executing Datadog task: "), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("429"), std::string::npos) << error.what();
  }
  EXPECT_EQ(fake.requests().size(), 1u + http::kMaxRetries);
}

TEST_F(DatadogExecutors, FailsBeforeAnyRequestWithoutConnectorOrWithAForeignSite) {
  DatadogFake fake(*ca_, Json::object());
  DatadogTask task;
  task.set_type(DatadogTask::FETCH_DASHBOARDS);
  task.mutable_fetch_dashboards();
  try {
    run(task, nullptr);
    FAIL();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: No Datadog source found");
  }
  const auto foreign = datadog_connector("collector.example/api?x=");
  EXPECT_THROW(run(task, &foreign), ToolkitError);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DatadogExecutors, HostedAssetTasksFailAtOnce) {
  DatadogFake fake(*ca_, Json::object());
  const auto connector = datadog_connector();
  DatadogTask apm;
  apm.set_type(DatadogTask::APM_QUERY);
  apm.mutable_apm_query()->mutable_service_name()->set_value("checkout");
  DatadogTask widgets;
  widgets.set_type(DatadogTask::DASHBOARD_MULTIPLE_WIDGETS);
  widgets.mutable_dashboard_multiple_widgets()->mutable_dashboard_name()->set_value("Checkout");
  for (const auto* task : {&apm, &widgets}) {
    try {
      run(*task, &connector);
      FAIL();
    } catch (const ToolkitError& error) {
      EXPECT_STREQ(error.what(), "Error while executing Datadog task: API token and API host must be provided");
    }
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(DatadogExecutors, MonitorSearchPagesUntilAShortPage) {
  Json full = Json::array();
  for (int i = 0; i < 100; ++i) full.push_back({{"id", i}, {"name", "m" + std::to_string(i)}});
  DatadogFake fake(*ca_, {{"GET /api/v1/monitor/search?page=0", datadog_status(200, {{"monitors", full}, {"metadata", {{"total_count", 101}}}})},
                          {"GET /api/v1/monitor/search?page=1", datadog_status(200, {{"monitors", {{{"id", 100}}}}, {"metadata", {{"total_count", 101}}}})}});
  DatadogTask task;
  task.set_type(DatadogTask::QUERY_MONITORS);
  task.mutable_query_monitors()->mutable_query()->set_value("tag:team:payments");
  const auto connector = datadog_connector();
  const Json result = as_json(run(task, &connector).results.at(0));
  EXPECT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(query_param(fake.requests().at(0)["url"], "per_page"), "100");
  EXPECT_EQ(result["api_response"]["response_body"]["counts"]["total"], 101);
  EXPECT_EQ(result["metadata"]["link"], "https://app.vendor.test/monitors/manage?q=tag%3Ateam%3Apayments");

  DatadogFake short_page(*ca_, {{"GET /api/v1/monitor/search", datadog_status(200, {{"monitors", {{{"id", 1}}}}})}});
  run(task, &connector);
  EXPECT_EQ(short_page.requests().size(), 1u);

  // A query Datadog cannot parse fails in Datadog's words; it is no search that found nothing.
  DatadogFake refused(*ca_, {{"GET /api/v1/monitor/search", datadog_status(400, {{"errors", {"bad query near tag:"}}})}});
  try {
    run(task, &connector);
    FAIL() << "a refused query must fail";
  } catch (const ToolkitError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("400"), std::string::npos) << text;
    EXPECT_NE(text.find("bad query near tag:"), std::string::npos) << text;
  }
}

TEST_F(DatadogExecutors, MonitorDefinitionsCarryOnlyWhatIsSet) {
  DatadogFake fake(*ca_, {{"POST /api/v1/monitor", datadog_status(200, {{"id", 9}})},
                          {"PUT /api/v1/monitor/9", datadog_status(200, {{"id", 9}})}});
  const auto connector = datadog_connector();
  DatadogTask create;
  create.set_type(DatadogTask::CREATE_MONITOR);
  auto* fields = create.mutable_create_monitor();
  fields->mutable_name()->set_value("Checkout errors");
  fields->mutable_type()->set_value("query alert");
  try {
    run(create, &connector);
    FAIL();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: Monitor query is required");
  }
  fields->mutable_query()->set_value("avg(last_5m):sum:errors{*} > 5");
  fields->add_tags("team:payments");
  fields->mutable_critical_threshold()->set_value(5);
  const Json created = as_json(run(create, &connector).results.at(0));
  EXPECT_EQ(created["api_response"]["response_status"], "201");
  const Json body = Json::parse(fake.requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body, (Json{{"name", "Checkout errors"},
                        {"type", "query alert"},
                        {"query", "avg(last_5m):sum:errors{*} > 5"},
                        {"tags", {"team:payments"}},
                        {"options", {{"thresholds", {{"critical", 5.0}}}}}}));

  DatadogTask update;
  update.set_type(DatadogTask::UPDATE_MONITOR);
  update.mutable_update_monitor()->mutable_monitor_id()->set_value(9);
  try {
    run(update, &connector);
    FAIL();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: At least one field to update is required");
  }
  update.mutable_update_monitor()->mutable_message()->set_value("@pager");
  run(update, &connector);
  EXPECT_EQ(Json::parse(fake.requests().back()["body"].get<std::string>()), (Json{{"message", "@pager"}}));
}

TEST_F(DatadogExecutors, FieldExtractionStopsOnARepeatedCursor) {
  Json page = Json::parse(R"({"data": [{"id": "a"}, {"id": "b"}], "meta": {"page": {"after": "same"}}})");
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search", datadog_status(200, page)}});
  DatadogApiProcessor processor = test_processor();
  const Json logs = processor.fetch_logs_for_field_extraction(1715000000, 1715003600, 10);
  EXPECT_EQ(logs.size(), 4u);
  ASSERT_EQ(fake.requests().size(), 2u);
  const Json second = Json::parse(fake.requests().at(1)["body"].get<std::string>());
  EXPECT_EQ(second["page"]["cursor"], "same");
  EXPECT_EQ(second["page"]["limit"], 8);
}

TEST_F(DatadogExecutors, QueryResultsStopAtTheFirstRateLimit) {
  DatadogFake fake(*ca_, {{"GET /api/v1/query?query=q1", datadog_fixture("v1_query.json")},
                          {"GET /api/v1/query?query=q2", datadog_fixture("v1_query_empty.json")},
                          {"GET /api/v1/query?query=q3", {{"status", 429}, {"headers", {{"x-ratelimit-reset", "30"}}}, {"json", Json::object()}}}});
  DatadogApiProcessor processor = test_processor();
  const Json results = processor.fetch_query_results(1, 2, {{"q1"}, {"q2", "q3", "q4"}, {"q5"}}, 300000);
  EXPECT_EQ(fake.requests().size(), 3u);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]["q1"].contains("series"));
  EXPECT_EQ(results[1]["q2"]["message"], "No data available");
  EXPECT_FALSE(results[1].contains("q3"));
  EXPECT_TRUE(log_.has("Rate limit will reset in 30 seconds"));
}

TEST_F(DatadogExecutors, ServiceMapEntriesMergeTheProductionEnvironments) {
  DatadogFake fake(*ca_, {{"GET /api/v1/service_dependencies?env=prod",
                           datadog_status(200, {{"checkout", {{"calls", {"payments", "redis-cart"}}}},
                                                {"payments", {{"calls", Json::array()}}}})},
                          {"GET /api/v1/service_dependencies?env=production",
                           datadog_status(200, {{"checkout", {{"calls", {"payments", "inventory"}}}}})},
                          {"GET /api/v1/service_dependencies", datadog_status(404)}});
  DatadogApiProcessor processor = test_processor();
  const Json entries = extract_services_and_downstream(processor);
  EXPECT_EQ(fake.requests().size(), 7u);
  EXPECT_EQ(entries, (Json{{"entries",
                            {{{"service_name", "checkout"}, {"downstream_services", {"payments", "redis-cart", "inventory"}}},
                             {{"service_name", "payments"}, {"downstream_services", Json::array()}}}}}));
}

// A dashboard asset as the asset builder makes it from the fixture, with a
// template variable in one query and a log-stream widget added.
Json widget_dashboard() {
  Json definition = Json::parse(R"({
    "id": "abc-def-ghi", "title": "Checkout overview",
    "template_variables": [{"name": "env", "prefix": "env", "default": "prod"}],
    "widgets": [
      {"id": 1111, "definition": {"type": "timeseries", "title": "Requests",
        "requests": [{"queries": [{"data_source": "metrics", "name": "query1", "query": "sum:hits{$env}"}],
                      "formulas": [{"formula": "query1"}], "response_format": "timeseries"}]}},
      {"id": 2222, "definition": {"type": "query_value", "title": "Errors",
        "requests": [{"queries": [{"data_source": "metrics", "name": "query1", "query": "sum:errors{*}"}],
                      "formulas": [{"formula": "query1"}], "response_format": "scalar"}]}},
      {"id": 3333, "definition": {"type": "group", "title": "Details", "widgets": [
        {"id": 4444, "definition": {"type": "log_stream", "title": "Errors stream",
          "requests": [{"query": {"data_source": "logs", "query_string": "status:error $env"}, "response_format": "event_list"}]}}]}},
      {"id": 5555, "definition": {"type": "note", "content": "Runbook"}}
    ]})");
  return datadog_dashboard_asset(definition);
}

TEST_F(DatadogExecutors, WidgetsAreShapedByTheirResponseKind) {
  DatadogFake fake(*ca_, {{"POST /api/v2/query/timeseries", datadog_fixture("timeseries.json")},
                          {"POST /api/v2/query/scalar", datadog_fixture("scalar.json")},
                          {"POST /api/v2/logs/events/search", datadog_fixture("logs.json")}});
  DatadogApiProcessor processor = test_processor();
  const Json dashboard = widget_dashboard();
  const auto results = datadog::run_dashboard_widgets(processor, window(), dashboard, "ms", 300, R"({"env": "qa"})");
  ASSERT_EQ(results.size(), 3u) << "the note is no widget run";

  const Json series = as_json(results[0]);
  ASSERT_EQ(series["type"], "TIMESERIES");
  EXPECT_EQ(series["timeseries"]["metric_name"], "Requests");
  EXPECT_EQ(series["metadata"]["widget_id"], "1111");
  EXPECT_EQ(series["metadata"]["link"], "https://app.vendor.test/dashboard/abc-def-ghi");
  const Json& first = series["timeseries"]["labeled_metric_timeseries"][0];
  EXPECT_EQ(first["metric_label_values"],
            (Json::array({{{"name", "widget_name"}, {"value", "Requests"}},
                          {{"name", "offset_seconds"}, {"value", "0"}},
                          {{"name", "tag"}, {"value", "resource_name:get_/cart"}}})));
  EXPECT_EQ(first["unit"], "ms");
  EXPECT_EQ(series["timeseries"]["labeled_metric_timeseries"][1]["metric_label_values"][2]["value"], "default");
  EXPECT_EQ(series["timeseries"]["labeled_metric_timeseries"][1]["datapoints"].size(), 2u);

  const auto sent = fake.requests_to("POST", "/api/v2/query/timeseries");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["data"]["attributes"]["queries"][0]["query"], "sum:hits{env:qa}");
  EXPECT_FALSE(body["data"]["attributes"].contains("interval")) << "the default interval is not sent";
  EXPECT_EQ(body["data"]["attributes"]["from"], 1715000000000);

  const Json scalar = as_json(results[1]);
  ASSERT_EQ(scalar["type"], "LOGS");
  EXPECT_EQ(scalar["logs"]["raw_query"], "Dashboard: Checkout overview, Widget: Errors");
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : scalar["logs"]["rows"]) rows.emplace_back(row["columns"][0]["value"], row["columns"][1]["value"]);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"service", "checkout"}, {"service", "cart"}, {"query1", "12.5 ms"}}));
  EXPECT_EQ(Json::parse(fake.requests_to("POST", "/api/v2/query/scalar").at(0)["body"].get<std::string>())["data"]["type"],
            "scalar_request");

  const Json stream = as_json(results[2]);
  ASSERT_EQ(stream["type"], "LOGS");
  EXPECT_EQ(stream["metadata"]["widget_id"], "4444") << "a widget inside a group is run by the task";
  EXPECT_EQ(stream["logs"]["rows"][0]["columns"][4]["value"], "payment gateway timeout");
  const Json logs = Json::parse(fake.requests_to("POST", "/api/v2/logs/events/search").at(0)["body"].get<std::string>());
  EXPECT_EQ(logs["filter"]["query"], "status:error env:qa");
  EXPECT_EQ(logs["filter"]["from"], "2024-05-06T12:53:20Z");
  EXPECT_EQ(logs["page"]["limit"], 1000);
}

TEST_F(DatadogExecutors, WidgetRunsReportMissingWidgetsAndRefusedQueries) {
  DatadogFake fake(*ca_, {{"POST /api/v2/query/timeseries",
                           {{"status", 429}, {"headers", {{"x-ratelimit-reset", "0"}}}, {"json", Json::object()}}}});
  DatadogApiProcessor processor = test_processor();
  const Json dashboard = widget_dashboard();
  const Json missing = as_json(datadog::run_dashboard_widget(processor, window(), dashboard, "9999", "", 300, "{}"));
  EXPECT_EQ(missing["text"]["output"], "Widget with ID '9999' not found in dashboard 'Checkout overview'");
  EXPECT_TRUE(fake.requests().empty());

  const Json limited = as_json(datadog::run_dashboard_widget(processor, window(), dashboard, "1111", "", 60, "{}"));
  EXPECT_EQ(limited["text"]["output"],
            "Failed to fetch data from Datadog for widget ID '1111' in dashboard 'Checkout overview': Datadog widget "
            "query answered 429: the rate limit was reached");
  ASSERT_EQ(fake.requests().size(), 1u) << "a rate-limited widget query is not retried";
  EXPECT_EQ(Json::parse(fake.requests().at(0)["body"].get<std::string>())["data"]["attributes"]["interval"], 60000);
}

// The two kinds, one implementation: the OAuth kind offers the metric by
// service as the API key kind does, less its interval field, and a custom
// metric query of its own; it has no credential form.
TEST(DatadogKinds, ShareTheirTasksAndDifferOnlyWhereTheKindDoes) {
  const DatadogSourceManager keys;
  const DatadogOauthSourceManager oauth;
  auto types = [](const SourceManager& manager) {
    std::vector<int> found;
    for (const auto& [type, entry] : manager.task_type_callable_map) found.push_back(type);
    return found;
  };
  EXPECT_EQ(types(oauth), (std::vector<int>{DatadogTask::SERVICE_METRIC_EXECUTION, DatadogTask::QUERY_METRIC_EXECUTION}));
  std::vector<int> key_types{
      DatadogTask::SERVICE_METRIC_EXECUTION, DatadogTask::LOG_QUERY_EXECUTION, DatadogTask::DASHBOARD_MULTIPLE_WIDGETS,
      DatadogTask::APM_QUERY, DatadogTask::SPAN_SEARCH_EXECUTION, DatadogTask::GENERIC_QUERY,
      DatadogTask::GET_DASHBOARD_CONFIG_DETAILS, DatadogTask::GET_DASHBOARD_VARIABLE_VALUES,
      DatadogTask::FETCH_DASHBOARDS, DatadogTask::QUERY_MONITORS, DatadogTask::LIST_MONITORS,
      DatadogTask::GET_MONITOR_DETAILS, DatadogTask::CREATE_MONITOR, DatadogTask::UPDATE_MONITOR};
  std::sort(key_types.begin(), key_types.end());
  EXPECT_EQ(types(keys), key_types);

  const auto& shared = keys.task_type_callable_map.at(DatadogTask::SERVICE_METRIC_EXECUTION);
  const auto& reduced = oauth.task_type_callable_map.at(DatadogTask::SERVICE_METRIC_EXECUTION);
  EXPECT_EQ(reduced.display_name, shared.display_name);
  EXPECT_EQ(reduced.category, shared.category);
  EXPECT_EQ(reduced.result_type, shared.result_type);
  ASSERT_TRUE(shared.form_fields && reduced.form_fields);
  ASSERT_EQ(shared.form_fields->size(), reduced.form_fields->size() + 1);
  for (size_t i = 0; i < reduced.form_fields->size(); ++i) {
    EXPECT_EQ((*reduced.form_fields)[i].SerializeAsString(), (*shared.form_fields)[i].SerializeAsString()) << i;
  }
  EXPECT_EQ(shared.form_fields->back().key_name().value(), "interval");

  const auto& custom = oauth.task_type_callable_map.at(DatadogTask::QUERY_METRIC_EXECUTION);
  EXPECT_EQ(custom.display_name, "Fetch a Datadog custom metric");
  ASSERT_TRUE(custom.form_fields);
  ASSERT_EQ(custom.form_fields->size(), 2u);
  EXPECT_EQ((*custom.form_fields)[0].key_name().value(), "queries");
  EXPECT_TRUE((*custom.form_fields)[1].is_optional());

  EXPECT_EQ(keys.source, Source::DATADOG);
  EXPECT_EQ(oauth.source, Source::DATADOG_OAUTH);
  EXPECT_EQ(keys.connector_type_details.display_name, "DATADOG");
  EXPECT_EQ(oauth.connector_type_details.display_name, "DATADOG_OAUTH");
  EXPECT_EQ(oauth.connector_type_details.category, keys.connector_type_details.category);
  EXPECT_TRUE(oauth.connector_form_configs.empty());
  ASSERT_EQ(keys.connector_form_configs.size(), 1u);
  EXPECT_EQ(keys.get_connector_masked_keys(), (std::vector<std::string>{"DATADOG_API_KEY", "DATADOG_APP_KEY"}));
}

// The credentials file has no OAuth entry, so the connector is built as the
// connector store holds it.
Connector oauth_connector() {
  Connector connector;
  connector.set_type(Source::DATADOG_OAUTH);
  auto add = [&](core::protos::SourceKeyType type, std::string_view value) {
    auto* key = connector.add_keys();
    key->set_key_type(type);
    key->mutable_key()->set_value(std::string(value));
  };
  add(core::protos::DATADOG_API_KEY, kDatadogApiKey);
  add(core::protos::DATADOG_AUTH_TOKEN, "oauth-token-NeverLogged");
  add(core::protos::DATADOG_API_DOMAIN, kDatadogSite);
  return connector;
}

TEST_F(DatadogExecutors, OauthConnectorsQueryWithTheirBearerToken) {
  DatadogFake fake(*ca_, {{"POST /api/v2/query/timeseries", datadog_fixture("timeseries.json")}});
  const DatadogOauthSourceManager oauth;
  EXPECT_EQ(oauth.task_type_callable_map.size(), 2u);
  EXPECT_EQ(source_facade().get_source_manager(Source::DATADOG_OAUTH).source, Source::DATADOG_OAUTH);
  const auto connector = oauth_connector();
  DatadogTask task;
  task.set_type(DatadogTask::QUERY_METRIC_EXECUTION);
  task.mutable_query_metric_execution()->add_queries("sum:errors{*}");
  task.mutable_query_metric_execution()->add_queries("sum:hits{*}");
  task.mutable_query_metric_execution()->mutable_formula()->set_value("a / b");
  task.mutable_query_metric_execution()->add_timeseries_offsets(3600);
  const Json result = as_json(oauth.task_type_callable_map.at(task.type()).executor(window(), task, &connector).results.at(0));

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer oauth-token-NeverLogged");
  EXPECT_EQ(sent[0]["headers"]["dd-api-key"], kDatadogApiKey);
  EXPECT_FALSE(sent[0]["headers"].contains("dd-application-key"));
  const Json body = Json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["data"]["attributes"]["queries"][0]["name"], "a");
  EXPECT_EQ(body["data"]["attributes"]["queries"][1]["name"], "b");
  EXPECT_EQ(body["data"]["attributes"]["formulas"][0]["formula"], "a / b");
  EXPECT_EQ(body["data"]["attributes"]["interval"], 300000);
  EXPECT_EQ(Json::parse(sent[1]["body"].get<std::string>())["data"]["attributes"]["from"], (1715000000 - 3600) * 1000LL);
  EXPECT_EQ(result["timeseries"]["metric_name"], "sum:errors{*},sum:hits{*}");
  EXPECT_EQ(result["timeseries"]["labeled_metric_timeseries"].size(), 4u);
  EXPECT_FALSE(result.contains("metadata"));

  DatadogFake empty(*ca_, {{"POST /api/v2/query/timeseries", datadog_status(200, {{"data", {{"attributes", {{"series", Json::array()}}}}}})}});
  try {
    oauth.task_type_callable_map.at(task.type()).executor(window(), task, &connector);
    FAIL();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Error while executing Datadog task: No data returned from Datadog for current time range");
  }
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("oauth-token-NeverLogged"), std::string::npos) << line;
}

TEST_F(DatadogExecutors, MetricTagsAndIntegrationListingsReachTheirPaths) {
  DatadogFake fake(*ca_, {{"GET /api/v2/metrics/trace.http.request.hits/all-tags",
                           {{"status", 429}, {"headers", {{"x-ratelimit-reset", "0"}}}, {"json", Json::object()}}},
                          {"GET /api/v1/integration/aws", datadog_status(200, {{"accounts", Json::array()}})},
                          {"GET /api/v1/integration/aws/logs", datadog_status(200, Json::array())},
                          {"GET /api/v1/integration/azure", datadog_status(200, Json::array())},
                          {"GET /api/v1/integration/gcp", datadog_status(200, Json::array())},
                          {"GET /api/v2/integrations/cloudflare/accounts", datadog_status(200, {{"data", Json::array()}})},
                          {"GET /api/v2/integrations/confluent-cloud/accounts", datadog_status(200, {{"data", Json::array()}})},
                          {"GET /api/v2/integrations/fastly/accounts", datadog_status(200, {{"data", Json::array()}})}});
  DatadogApiProcessor processor = test_processor();
  EXPECT_THROW(processor.fetch_metric_tags("trace.http.request.hits"), ToolkitError);
  EXPECT_EQ(fake.requests().size(), 1u + http::kMaxRetries) << "a lasting 429 on tags gives up at the cap";

  for (const char* provider : {"aws", "aws_logs", "azure", "gcp", "cloudflare", "confluent", "fastly"}) {
    EXPECT_NO_THROW(processor.fetch_integrations(provider)) << provider;
  }
  EXPECT_EQ(fake.requests().size(), 1u + http::kMaxRetries + 7u);
  EXPECT_THROW(processor.fetch_integrations("../v1/monitor"), ToolkitError);
}

}  // namespace
}  // namespace datadog_executor_test
}  // namespace morvane::toolkit
