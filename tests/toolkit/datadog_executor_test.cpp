// The Datadog processor and manager against a loopback fake of the Datadog
// API on its fixed host (HTTPS, test CA): the site check, the key headers and
// request bodies as sent, the shaping of real-shaped answers, empty answers,
// failures and the capped rate-limit retry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/client.h"
#include "core/integrations/source_api_processors/datadog_api_processor.h"
#include "core/integrations/source_managers/datadog_source_manager.h"
#include "core/integrations/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/toolkit/datadog_fake.h"

namespace morvane::toolkit {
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

  TaskOutcome run(const DatadogTask& task, const Connector* connector, const TimeRange& range = window()) {
    return manager_.task_type_callable_map.at(task.type()).executor(range, task, connector);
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

  DatadogTask spans;
  spans.set_type(DatadogTask::SPAN_SEARCH_EXECUTION);
  EXPECT_EQ(as_json(run(spans, &connector).results.at(0))["text"]["output"],
            "No spans returned from Datadog for query: *");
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
  EXPECT_EQ(result["metadata"]["link"], "https://app.vendor.test/monitors/manage?q=tag:team:payments");

  DatadogFake short_page(*ca_, {{"GET /api/v1/monitor/search", datadog_status(200, {{"monitors", {{{"id", 1}}}}})}});
  run(task, &connector);
  EXPECT_EQ(short_page.requests().size(), 1u);

  DatadogFake refused(*ca_, {{"GET /api/v1/monitor/search", datadog_status(400, {{"errors", {"bad query"}}})}});
  const Json invalid = as_json(run(task, &connector).results.at(0));
  EXPECT_EQ(invalid["api_response"]["response_body"]["monitors"], Json::array());
  EXPECT_NE(invalid["api_response"]["response_body"]["error"].get<std::string>().find("Invalid query syntax: "),
            std::string::npos);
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

}  // namespace
}  // namespace morvane::toolkit
