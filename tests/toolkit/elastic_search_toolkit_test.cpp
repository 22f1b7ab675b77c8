// The search-cluster families against a loopback fake cluster: monitoring
// rates, Lens dashboards as series, traces with their summary, Kibana paging,
// OpenSearch's tasks and its refusal to delete more than one index; and the
// pure pieces: histogram intervals and index-name checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "families/elastic/elastic_search_api_processor.h"
#include "families/elastic/elastic_search_source_manager.h"
#include "families/elastic/open_search_source_manager.h"
#include "core/errors.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit {
namespace elastic_search_toolkit_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// 2024-05-01T10:00:00Z to 12:00:00Z.
constexpr uint64_t kStart = 1714557600;
// Two hours after kStart (7200 s). The widget queries below use this span, which is why they
// expect a 5m interval.
constexpr uint64_t kEnd = 1714564800;

// Builds the time range from start (inclusive) to end (exclusive) that every executor call
// receives; by default it is the two-hour window.
TimeRange window(uint64_t start = kStart, uint64_t end = kEnd) {
  TimeRange range;
  range.set_time_geq(start);
  range.set_time_lt(end);
  return range;
}

// Converts a result proto to Json so tests can address nested fields by name.
Json dict(const PlaybookTaskResult& result) { return proto_to_dict(&result); }

//! An executor's outcome with rows written as text read back into their
//! results, as the framework hands them on.
TaskOutcome folded(TaskOutcome outcome) {
  // Takes the outcome by value, so the caller's outcome stays unchanged; tests that read log rows
  // pass through this first.
  fold_bulk_texts(outcome);
  return outcome;
}

// Each pair gives the seconds at a boundary and the interval expected there: 1199 s still gives
// 30s and 1200 s gives 1m, so each threshold belongs to the larger interval; 31,536,000 s still
// gives 12h and one second more gives 1d.
TEST(ElasticSearchPieces, HistogramIntervalsFollowTheThresholds) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {1199, "30s"}, {1200, "1m"}, {1799, "1m"}, {1800, "2m"}, {3601, "5m"},
      {86401, "3h"}, {31'536'000, "12h"}, {31'536'001, "1d"},
  };
  for (const auto& [seconds, interval] : cases) EXPECT_EQ(histogram_interval(seconds), interval) << seconds;
}

TEST(ElasticSearchPieces, IndexNamesFollowTheClustersRules) {
  for (const char* good : {"logs-*", "logs-a,logs-b", ".monitoring-es-*", "app.2024"}) {
    EXPECT_NO_THROW(check_index_name(good)) << good;
  }
  // Refused names include empty, blank, path-like, _all, a leading dash, and names containing
  // slashes, backslashes, ?, #, quotes or spaces.
  for (const char* bad : {"", " ", "../_cluster", "_all", "-x", "..", "a/b", "a\\b", "a?b", "a#b", "a\"b", "a b"}) {
    EXPECT_THROW(check_index_name(bad), ToolkitError) << bad;
  }
  // check_single_index is stricter than check_index_name: wildcards and comma lists, which
  // check_index_name accepts, are refused here because they can name more than one index.
  for (const char* bad : {"*", "logs-*", "a,b", "_all"}) EXPECT_THROW(check_single_index(bad), ToolkitError) << bad;
  EXPECT_NO_THROW(check_single_index("logs-2024.05.01"));
}

// The widget query uses its own interval table, separate from histogram_interval: exactly one hour
// gives 30s, one millisecond more gives 5m, over a day gives 1h, and over a week gives 1d.
TEST(ElasticSearchPieces, WidgetIntervalsFollowTheWindow) {
  const Json widget = {{"configuration",
                        {{"xaxis", {{{"field", "@timestamp"}, {"operation", "date_histogram"}}}},
                         {"yaxis", Json::array()},
                         {"splits", Json::array()}}}};
  auto interval = [&](int64_t span_ms) {
    return ElasticSearchApiProcessor::get_elasticsearch_query_for_widget(widget, 0, span_ms)["aggs"]["per_interval"]
                                                                                               ["date_histogram"]
                                                                                               ["fixed_interval"];
  };
  // A span of 3,600,000 ms is exactly one hour, and it still gets the smallest interval.
  EXPECT_EQ(interval(3'600'000), "30s");
  EXPECT_EQ(interval(3'600'001), "5m");
  EXPECT_EQ(interval(86'400'001), "1h");
  EXPECT_EQ(interval(604'800'001), "1d");
}

class SearchClusters : public ::testing::Test {
 protected:
  // The previous fake is destroyed and its request log deleted before a new one starts, so
  // requests() and body_of count only what the new fake received.
  void start(const Json& routes) {
    fake_.reset();
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    fake_ = std::make_unique<FakeVendor>(dir_.path(), Json{{"routes", routes}, {"idle_timeout_ms", 120000}});
  }
  // With kibana set, kibana_host is the fake's own URL, so saved-object calls and searches go to
  // the same fake.
  Connector elastic(bool kibana = false) const {
    OrderedJson entry = {{"type", "ELASTIC_SEARCH"}, {"protocol", "http"}, {"host", "127.0.0.1"},
                         {"port", std::to_string(fake_->port())},     {"api_key_id", "id"},
                         {"api_key", "key"},                          {"kibana_host", kibana ? fake_->url() : ""}};
    // Builds the connector from the same credential entry a user's YAML would contain.
    return credential_yaml_to_connector_proto("es", entry).value();
  }
  //! The connection that elastic() describes, for the processor alone.
  ElasticSearchConnection connection() const {
    ElasticSearchConnection connection;
    connection.protocol = "http";
    connection.host = "127.0.0.1";
    connection.port = std::to_string(fake_->port());
    connection.api_key_id = "id";
    connection.api_key = "key";
    return connection;
  }
  // Username and password authentication; the OpenSearch test checks the resulting Basic header.
  Connector open_search() const {
    OrderedJson entry = {{"type", "OPEN_SEARCH"}, {"protocol", "http"}, {"host", "127.0.0.1"},
                         {"port", std::to_string(fake_->port())},   {"username", "admin"},
                         {"password", "pw"}};
    return credential_yaml_to_connector_proto("os", entry).value();
  }
  // Parses the body of the index-th request the fake received, in the order they arrived.
  Json body_of(size_t index) const { return Json::parse(fake_->requests().at(index)["body"].get<std::string>()); }

  TempDir dir_{"morvane-search-clusters"};
  std::unique_ptr<FakeVendor> fake_;
};

// Builds one histogram bucket from the cumulative query counters and the search rate the
// monitoring query reads.
Json monitoring_bucket(int64_t key, double query_total, double query_time, double search_rate) {
  return {{"key", key},
          {"search_rate", {{"value", search_rate}}},
          {"query_total_sum", {{"value", query_total}}},
          {"query_time_sum", {{"value", query_time}}}};
}

TEST_F(SearchClusters, MonitoringRatesDivideByTheBucketAndOneBucketIsTooFew) {
  const Json two = {{"aggregations",
                     {{"per_minute",
                       {{"buckets", {monitoring_bucket(1000, 100, 50, 0), monitoring_bucket(2000, 160, 110, 600)}}}}}}};
  // The route holds a list of answers, one per request: the first call gets two buckets and the
  // second gets only one.
  start({{"POST /.monitoring-es-%2A/_search", Json::array({{{"json", two}},
                                                          {{"json", {{"aggregations", {{"per_minute", {{"buckets",
                                                             {monitoring_bucket(1000, 1, 1, 1)}}}}}}}}}})}});
  const Connector connector = elastic();
  ElasticSearchTask task;
  task.set_type(ElasticSearchTask::MONITORING_CLUSTER_STATS);
  // The interval set on the task is sent as the date histogram's fixed_interval, and rates are
  // computed per 60 s bucket.
  task.mutable_monitoring_cluster_stats()->mutable_interval()->set_value("1m");
  const Json result = dict(ElasticSearchSourceManager().execute_monitoring_cluster_stats(window(), task, &connector)
                               .results.at(0));
  EXPECT_EQ(result["timeseries"]["metric_name"], "Elasticsearch Monitoring Metrics");
  const Json& series = result["timeseries"]["labeled_metric_timeseries"];
  // The bucket's search rate is divided by the bucket's length in seconds.
  EXPECT_EQ(series[0]["datapoints"][0]["value"], 10.0);  // 600 searches in a 60 s bucket
  EXPECT_EQ(series[1]["unit"], "ms");
  // Query time is divided by query count, each taken as the difference between the two buckets:
  // (110-50) ms over (160-100) queries.
  EXPECT_EQ(series[1]["datapoints"][0]["value"], 1.0);  // 60 ms over 60 queries
  EXPECT_EQ(body_of(0)["aggs"]["per_minute"]["date_histogram"]["fixed_interval"], "1m");

  // The second call gets a single bucket, which gives no difference to divide, so it returns a
  // text result instead of a series.
  task.mutable_monitoring_cluster_stats()->mutable_widget_name()->set_value("search latency");
  const Json one = dict(ElasticSearchSourceManager().execute_monitoring_cluster_stats(window(), task, &connector)
                            .results.at(0));
  EXPECT_EQ(one["text"]["output"], "Not enough monitoring data to plot");
}

TEST_F(SearchClusters, ALensDashboardBecomesOneSeriesPerService) {
  const Json panels = Json::array(
      {{{"panelIndex", "p1"},
        {"type", "lens"},
        {"embeddableConfig",
         {{"attributes",
           {{"title", "Latency by service"},
            {"state",
             {{"visualization", {{"layers", {{{"layerId", "L"}, {"accessors", {"y"}}, {"xAccessor", "x"},
                                               {"splitAccessor", "s"}}}}}},
              {"datasourceStates",
               {{"formBased",
                 {{"layers",
                   {{"L",
                     {{"columns",
                       {{"y", {{"label", "Median latency"}, {"sourceField", "transaction.duration.us"},
                               {"operationType", "median"}}},
                        {"x", {{"label", "time"}, {"sourceField", "@timestamp"}, {"operationType", "date_histogram"}}},
                        {"s", {{"label", "service"}, {"sourceField", "service.name"}, {"operationType", "terms"},
                               {"params", {{"size", 3}}}}}}}}}}}}}}}}}}}}}},
       {{"panelIndex", "p2"}, {"type", "visualization"}}});
  // Two dashboards whose titles differ only in case; "Checkout" must select d1, whose panels are
  // set, not d-lower.
  const Json saved = {{"saved_objects",
                       {{{"id", "d-lower"}, {"attributes", {{"title", "checkout"}, {"panelsJSON", "[]"}}}},
                        {{"id", "d1"}, {"attributes", {{"title", "Checkout"}, {"panelsJSON", panels.dump()}}}}}}};
  // The api bucket's two points use different aggregation names. Only the underscored name, which
  // the query sends, is read, so only the 14.0 point is kept.
  const Json data = {
      {"aggregations",
       {{"services",
         {{"buckets",
           {{{"key", "api"},
             {"per_interval",
              {{"buckets", {{{"key", 1000}, {"median_transaction.duration.us", {{"values", {{"50.0", 12.5}}}}}},
                            {{"key", 2000}, {"median_transaction_duration_us", {{"values", {{"50.0", 14.0}}}}}}}}}}},
            {{"key", "web"}, {"per_interval", {{"buckets", Json::array()}}}}}}}}}}};
  // The second panel is of type "visualization", and exactly one result comes back, from the lens
  // panel.
  start({{"GET /api/saved_objects/_find", {{"json", saved}}}, {"POST /_search", {{"json", data}}}});
  const Connector connector = elastic(true);
  ElasticSearchTask task;
  task.set_type(ElasticSearchTask::GET_DASHBOARD);
  task.mutable_get_dashboard()->mutable_dashboard_name()->set_value("Checkout");
  const auto outcome = ElasticSearchSourceManager().execute_get_dashboard(window(), task, &connector);
  ASSERT_EQ(outcome.results.size(), 1U);
  const Json result = dict(outcome.results[0]);
  EXPECT_EQ(result["timeseries"]["metric_name"], "Median latency");
  EXPECT_EQ(result["timeseries"]["metric_expression"], "transaction.duration.us");
  const Json& series = result["timeseries"]["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2U);
  EXPECT_EQ(series[0]["metric_label_values"][0]["value"], "api");
  EXPECT_EQ(series[0]["unit"], "ms");
  ASSERT_EQ(series[0]["datapoints"].size(), 1U);
  EXPECT_EQ(series[0]["datapoints"][0]["value"], 14.0);

  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 2U);
  // The Kibana saved-objects request carries the kbn-xsrf header.
  EXPECT_EQ(sent[0]["headers"]["kbn-xsrf"], "true");
  const Json query = body_of(1);
  // The split column's field and its size of 3 become the terms aggregation.
  EXPECT_EQ(query["aggs"]["services"]["terms"], Json::parse(R"({"field":"service.name","size":3})"));
  // 5m is the interval for the two-hour window, as in the widget interval test.
  EXPECT_EQ(query["aggs"]["services"]["aggs"]["per_interval"]["date_histogram"]["fixed_interval"], "5m");
  // A median column is sent as the 50th percentile, under the field name with its dots turned into
  // underscores.
  EXPECT_EQ(query["aggs"]["services"]["aggs"]["per_interval"]["aggs"]["median_transaction_duration_us"]["percentiles"]
                 ["percents"],
            Json::array({50}));

  // The title match is case-sensitive, so "CHECKOUT" matches neither dashboard and gives a text
  // result, not an error.
  task.mutable_get_dashboard()->mutable_dashboard_name()->set_value("CHECKOUT");
  EXPECT_EQ(dict(ElasticSearchSourceManager().execute_get_dashboard(window(), task, &connector).results.at(0))["text"]
                ["output"],
            "No data returned from Elastic Search for dashboard: CHECKOUT");

  // A widget whose search the cluster refuses is no series without points:
  // with no other widget, the task fails with the cluster's words.
  start({{"GET /api/saved_objects/_find", {{"json", saved}}},
         {"POST /_search", {{"status", 500}, {"json", {{"error", {{"reason", "too many buckets"}}}}}}}});
  // start gave the fake a new port, so the connector is built again.
  const Connector refused = elastic(true);
  task.mutable_get_dashboard()->mutable_dashboard_name()->set_value("Checkout");
  try {
    (void)ElasticSearchSourceManager().execute_get_dashboard(window(), task, &refused);
    ADD_FAILURE() << "a refused widget search was not told";
  } catch (const std::exception& error) {
    const std::string text = error.what();
    // The error names the widget by its title and carries the cluster's status.
    EXPECT_NE(text.find("Error executing widget Latency by service: "), std::string::npos) << text;
    EXPECT_NE(text.find("Elasticsearch answered 500"), std::string::npos) << text;
  }
}

TEST_F(SearchClusters, TracesForAServiceOrATransactionComeWithTheirSummary) {
  // Builds a trace hit; micros is the transaction duration in microseconds.
  auto hit = [](const char* name, const char* result, double micros, const char* service = "checkout") {
    return Json{{"_source",
                 {{"@timestamp", "2024-05-01T10:15:00.000Z"},
                  {"trace", {{"id", std::string("t-") + name}}},
                  {"service", {{"name", service}}},
                  {"transaction", {{"name", name}, {"result", result}, {"duration", {{"us", micros}}}}}}}};
  };
  const Json answer = {{"hits", {{"hits", {hit("POST /pay", "error", 2000), hit("POST /pay", "success", 4000),
                                           hit("GET /cart", "success", 1000)}}}}};
  const Json by_transaction = {{"hits", {{"hits", {hit("POST /pay", "error", 2000, "gateway"),
                                                   hit("POST /pay", "success", 4000, "checkout"),
                                                   hit("POST /pay", "error", 1000, "checkout")}}}}};
  // The two answers are served in turn: the service query gets the first and the transaction query
  // the second.
  start({{"POST /%2Aapm%2A/_search", Json::array({{{"json", answer}}, {{"json", by_transaction}}})}});
  const Connector connector = elastic();
  ElasticSearchTask task;
  task.set_type(ElasticSearchTask::GET_TRACES_FOR_SERVICE);
  auto* traces = task.mutable_get_traces_for_service();
  traces->mutable_service_name()->set_value("checkout");
  traces->mutable_error_only()->set_value(true);
  const auto outcome = ElasticSearchSourceManager().execute_get_traces_for_service(window(), task, &connector);
  // Two results come back: a markdown summary first, then a table of the traces.
  ASSERT_EQ(outcome.results.size(), 2U);
  const std::string text = dict(outcome.results[0])["text"]["output"];
  // Worked from the three hits: 1 error out of 3 gives 33.33%; (2000+4000+1000)/3 µs gives 2.33
  // ms; and with three traces the P95 is the largest, 4.0 ms.
  EXPECT_NE(text.find("- **Total Traces**: 3\n- **Error Count**: 1\n- **Success Count**: 2\n- **Error Rate**: 33.33%\n"
                      "- **Average Duration**: 2.33 ms\n- **P95 Duration**: 4.0 ms\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("### Top Transactions:\n- POST /pay: 2 traces\n- GET /cart: 1 traces\n"), std::string::npos);
  const Json table = dict(outcome.results[1])["logs"];
  EXPECT_EQ(table["rows"][0]["columns"][0]["value"], "t-POST /pay");
  EXPECT_EQ(table["rows"][1]["columns"][4]["name"], "Duration (ms)");
  // 4000 µs is shown in milliseconds with two decimals.
  EXPECT_EQ(table["rows"][1]["columns"][4]["value"], "4.00");
  const Json body = body_of(0);
  // Without a sort order set, 100 traces are asked for, newest first.
  EXPECT_EQ(body["size"], 100);
  EXPECT_EQ(body["sort"], Json::parse(R"([{"@timestamp":{"order":"desc"}}])"));
  // error_only adds the transaction.result term as the third must clause.
  EXPECT_EQ(body["query"]["bool"]["must"][2], Json::parse(R"({"term":{"transaction.result":"error"}})"));

  // For a transaction: the services breakdown closes the text, the service is the table's second column.
  ElasticSearchTask for_transaction;
  for_transaction.set_type(ElasticSearchTask::GET_TRACES_FOR_TRANSACTION);
  for_transaction.mutable_get_traces_for_transaction()->mutable_transaction_name()->set_value("POST /pay");
  for_transaction.mutable_get_traces_for_transaction()->mutable_sort_order()->set_value("asc");
  const auto traced = ElasticSearchSourceManager().execute_get_traces_for_transaction(window(), for_transaction,
                                                                                      &connector);
  ASSERT_EQ(traced.results.size(), 2U);
  const std::string summary = dict(traced.results[0])["text"]["output"];
  EXPECT_EQ(summary.rfind("## Trace Summary for Transaction: POST /pay\n\n- **Total Traces**: 3\n", 0), 0U) << summary;
  // Services are counted from the hits: checkout has 1 error in 2 traces (50.0%) and gateway 1 in
  // 1 (100.0%).
  EXPECT_NE(summary.find("### Services Breakdown:\n- checkout: 2 traces (50.0% errors)\n- gateway: 1 traces (100.0% "
                         "errors)\n"),
            std::string::npos)
      << summary;
  const Json rows = dict(traced.results[1])["logs"];
  EXPECT_EQ(rows["raw_query"], "Get traces for transaction: POST /pay");
  // The first row keeps the first hit's service, gateway, so the rows follow the answer's order.
  EXPECT_EQ(rows["rows"][0]["columns"][1], Json::parse(R"({"name":"Service Name","value":"gateway"})"));
  const Json sent = body_of(1);
  EXPECT_EQ(sent["sort"], Json::parse(R"([{"@timestamp":{"order":"asc"}}])"));
  EXPECT_EQ(sent["query"]["bool"]["must"][0], Json::parse(R"({"term":{"transaction.name":"POST /pay"}})"));
  EXPECT_EQ(sent["query"]["bool"]["must"].size(), 2U);  // no service, no error filter

  // The name each one asks about is required; a sort order is asc or desc.
  for_transaction.mutable_get_traces_for_transaction()->mutable_transaction_name()->set_value("");
  try {
    ElasticSearchSourceManager().execute_get_traces_for_transaction(window(), for_transaction, &connector);
    ADD_FAILURE() << "an empty transaction name ran";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: No transaction name provided");
  }
  // Any sort order other than asc or desc is refused, with the error wrapped in the service-named
  // message.
  traces->mutable_sort_order()->set_value("sideways");
  try {
    ElasticSearchSourceManager().execute_get_traces_for_service(window(), task, &connector);
    ADD_FAILURE() << "a sort order of sideways ran";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Error while fetching traces for service checkout: sort_order must be asc or desc");
  }
  // Only the two successful calls reached the fake, so both refusals came before sending.
  EXPECT_EQ(fake_->requests().size(), 2U);
}

TEST_F(SearchClusters, IndexPatternsArePagedUntilTheTotal) {
  // Each page ends with one pattern whose id is empty; such entries are not counted toward the
  // 150.
  auto page = [](int first, int count) {
    Json objects = Json::array();
    for (int i = first; i < first + count; ++i) {
      objects.push_back({{"id", "p" + std::to_string(i)}, {"attributes", {{"title", "logs-" + std::to_string(i)}}}});
    }
    objects.push_back({{"id", ""}, {"attributes", {{"title", "no id"}}}});
    return Json{{"json", {{"total", 150}, {"saved_objects", objects}}}};
  };
  start({{"GET /api/saved_objects/_find?page=1", page(0, 100)}, {"GET /api/saved_objects/_find?page=2", page(100, 50)}});
  ElasticSearchConnection connection;
  connection.protocol = "http";
  connection.host = "127.0.0.1";
  connection.port = std::to_string(fake_->port());
  connection.kibana_host = fake_->url();
  const Json patterns = ElasticSearchApiProcessor(connection).list_all_index_patterns();
  // 100 from page 1 plus 50 from page 2 reach the stated total of 150, and paging stops after two
  // requests.
  EXPECT_EQ(patterns.size(), 150U);
  EXPECT_EQ(fake_->requests().size(), 2U);
  connection.kibana_host.clear();
  // Without a Kibana host there is nothing to page, and the list is empty.
  EXPECT_TRUE(ElasticSearchApiProcessor(connection).list_all_index_patterns().empty());
}

TEST_F(SearchClusters, KibanaDashboardsArePagedUntilTheTotal) {
  auto page = [](int first, int count) {
    Json objects = Json::array();
    for (int i = first; i < first + count; ++i) {
      objects.push_back({{"id", "d" + std::to_string(i)}, {"attributes", {{"title", "Board " + std::to_string(i)}}}});
    }
    return Json{{"json", {{"total", 1002}, {"saved_objects", objects}}}};
  };
  // The pages hold 1000 and then 2 dashboards, together reaching the total of 1002.
  start({{"GET /api/saved_objects/_find?page=1", page(0, 1000)}, {"GET /api/saved_objects/_find?page=2", page(1000, 2)}});
  ElasticSearchConnection connection;
  connection.protocol = "http";
  connection.host = "127.0.0.1";
  connection.port = std::to_string(fake_->port());
  connection.kibana_host = fake_->url();
  const Json dashboards = ElasticSearchApiProcessor(connection).list_all_dashboards();
  ASSERT_EQ(dashboards.size(), 1002U);
  // The pages are joined in order, so the last dashboard comes from the second page.
  EXPECT_EQ(dashboards.back()["title"], "Board 1001");
  EXPECT_EQ(fake_->requests().size(), 2U);
}

TEST_F(SearchClusters, QueryLogsSortsByTheNamedFieldThenScore) {
  // Zero hits, so the result is the not-found text instead of an empty table.
  start({{"POST /app/_search", {{"json", {{"hits", {{"total", {{"value", 0}}}, {"hits", Json::array()}}}}}}}});
  const Connector connector = elastic();
  ElasticSearchTask task;
  task.set_type(ElasticSearchTask::QUERY_LOGS);
  task.mutable_query_logs()->mutable_index()->set_value("app");
  task.mutable_query_logs()->mutable_lucene_query()->set_value("*");
  task.mutable_query_logs()->mutable_sort_desc()->set_value("level");
  const Json result = dict(folded(ElasticSearchSourceManager().execute_query_logs(window(), task, &connector)).results.at(0));
  EXPECT_EQ(result["text"]["output"].get<std::string>().rfind("Index 'app' not found or no data", 0), 0U);
  const Json body = body_of(0);
  // The named field sorts descending, and _score breaks ties.
  EXPECT_EQ(body["sort"], Json::parse(R"([{"level":"desc"},{"_score":"desc"}])"));
  // With no limit set, 2000 hits are asked for.
  EXPECT_EQ(body["size"], 2000);
  // A lucene query of "*" adds no bool query.
  EXPECT_FALSE(body["query"].contains("bool"));
}

// Shards that failed leave their hits out of a search answered 200: beside
// the other shards' hits that is told with the shards' reasons, and with no
// hit at all it is the failure, never "no data"; a search every shard
// failed, answered 400, names the shards' reasons as well as "all shards
// failed". Elasticsearch and OpenSearch alike.
TEST_F(SearchClusters, FailedShardsAreToldWithTheirReasons) {
  // Builds a 200 answer in which 2 of 5 shards failed, with the given hits.
  const auto answer = [](const Json& hits) {
    return Json{{"json",
                 {{"took", 12},
                  {"timed_out", false},
                  {"_shards",
                   {{"total", 5}, {"successful", 3}, {"skipped", 0}, {"failed", 2},
                    {"failures",
                     {{{"shard", 1}, {"index", "app"}, {"node", "n1"},
                       {"reason", {{"type", "node_not_connected_exception"}, {"reason", "[n1] Node not connected"}}}},
                      {{"shard", 3}, {"index", "app"}, {"node", "n2"},
                       {"reason", {{"type", "circuit_breaking_exception"},
                                   {"reason", "[parent] Data too large, data for [<http_request>] would be larger"}}}}}}}},
                  {"hits", {{"total", {{"value", hits.size()}}}, {"hits", hits}}}}}};
  };
  const Json one_hit = Json::array({{{"_id", "1"}, {"_source", {{"msg", "hi"}}}}});
  // Fragments that each message must contain; the second reason is checked by its prefix only.
  const std::vector<std::string> reasons = {"2 of 5 shards failed", "[n1] Node not connected",
                                            "[parent] Data too large"};
  ElasticSearchTask elastic_task;
  elastic_task.set_type(ElasticSearchTask::QUERY_LOGS);
  elastic_task.mutable_query_logs()->mutable_index()->set_value("app");
  elastic_task.mutable_query_logs()->mutable_lucene_query()->set_value("*");
  OpenSearchTask open_task;
  open_task.set_type(OpenSearchTask::QUERY_LOGS);
  open_task.mutable_query_logs()->mutable_index()->set_value("app");
  open_task.mutable_query_logs()->mutable_query_dsl()->set_value(R"({"query": {"match_all": {}}})");
  const std::vector<std::pair<std::string, std::function<TaskOutcome()>>> runs = {
      {"Elasticsearch",
       [&] {
         const Connector connector = elastic();
         return ElasticSearchSourceManager().execute_query_logs(window(), elastic_task, &connector);
       }},
      {"OpenSearch",
       [&] {
         const Connector connector = open_search();
         return OpenSearchSourceManager().execute_query_logs(window(), open_task, &connector);
       }},
  };
  for (const auto& [who, run] : runs) {
    SCOPED_TRACE(who);
    // One hit survives: the row is kept, and metadata.partial_answer records the shard count and
    // each reason.
    start({{"POST /app/_search", answer(one_hit)}});
    const Json result = dict(folded(run()).results.at(0));
    EXPECT_EQ(result["logs"]["rows"].size(), 1u) << result.dump();
    const std::string partial = result["metadata"].value("partial_answer", "");
    for (const auto& part : reasons) EXPECT_NE(partial.find(part), std::string::npos) << part << " not in " << partial;

    // With no hits the failure must be raised. If nothing is thrown, failure stays empty and every
    // reason check below fails.
    start({{"POST /app/_search", answer(Json::array())}});
    std::string failure;
    try {
      (void)run();
    } catch (const ToolkitError& error) {
      failure = error.what();
    }
    for (const auto& part : reasons) EXPECT_NE(failure.find(part), std::string::npos) << part << " not in " << failure;
  }

  // Every shard failed, answered 400; the error must keep the status, the top reason and the root
  // cause's reason.
  start({{"POST /app/_search",
          {{"status", 400},
           {"json",
            {{"error",
              {{"root_cause", {{{"type", "query_shard_exception"}, {"reason", "No mapping found for [ts] to sort on"}}}},
               {"type", "search_phase_execution_exception"},
               {"reason", "all shards failed"},
               {"phase", "query"},
               {"failed_shards",
                {{{"shard", 0}, {"index", "app"},
                  {"reason", {{"type", "query_shard_exception"}, {"reason", "No mapping found for [ts] to sort on"}}}}}}}},
             {"status", 400}}}}}});
  // Calls the processor directly, without a source manager.
  std::string failure;
  try {
    (void)ElasticSearchApiProcessor(connection()).query("app", {{"query", {{"match_all", Json::object()}}}});
  } catch (const ToolkitError& error) {
    failure = error.what();
  }
  EXPECT_NE(failure.find("400"), std::string::npos) << failure;
  EXPECT_NE(failure.find("all shards failed: No mapping found for [ts] to sort on"), std::string::npos) << failure;
}

// The calls that the asset walk makes: each one's request and what it reads
// from the answer, one table row per call.
TEST_F(SearchClusters, DocumentPathAndDependencyCallsAskAndReadTheCluster) {
  // An empty type leaves destination.service.type unset. The expected output shows that the span's
  // own type, external, is used in its place.
  auto span = [](const char* service, const char* type, const char* name, const char* resource, const char* url) {
    Json source = {{"service", {{"name", service}}}, {"url", {{"original", url}}}, {"span", {{"type", "external"}}}};
    Json destination = Json::object();
    if (*type != 0) destination["type"] = type;
    destination["name"] = name;
    destination["resource"] = resource;
    source["span"]["destination"]["service"] = destination;
    return Json{{"_source", source}};
  };
  struct Case {
    const char* name;
    const char* route;
    Json answer;
    std::function<Json(ElasticSearchApiProcessor&)> call;
    Json expected;
    const char* sent_url;  // the request's path and query, as sent
    Json sent_body;        // null: not checked
  };
  // The postgres span appears twice and the expected list has two entries, so duplicates are
  // dropped.
  const Json calls_answer = {{"hits",
                              {{"hits",
                                {span("web", "db", "postgres", "postgresql", "/orders"),
                                 span("web", "", "payments", "payments:443", "https://pay/charge"),
                                 span("web", "db", "postgres", "postgresql", "/orders")}}}}};
  // Per case: the document id's slash is sent percent-encoded with preference=_primary_first; an
  // empty path bucket is dropped; trace ids are read both nested and dotted, hits without one are
  // skipped, and each id is kept once; each downstream call gets the trace id it was asked for.
  const std::vector<Case> cases = {
      {"a document by an id that holds a slash", "GET /app/_doc/a%2Fb",
       {{"_id", "a/b"}, {"_source", {{"msg", "hi"}}}},
       [](auto& p) { return p.get_document("app", "a/b"); },
       {{"_id", "a/b"}, {"_source", {{"msg", "hi"}}}},
       "/app/_doc/a%2Fb?preference=_primary_first",
       nullptr},
      {"the service's distinct URL paths", "POST /traces-apm-%2A/_search",
       {{"aggregations", {{"unique_paths", {{"buckets", {{{"key", "/orders"}}, {{"key", ""}}, {{"key", "/pay"}}}}}}}}},
       [](auto& p) { return p.get_unique_url_paths_for_service("web"); },
       Json::array({"/orders", "/pay"}),
       "/traces-apm-%2A/_search",
       Json::parse(R"({"size":0,"query":{"bool":{"must":[{"term":{"service.name":"web"}},
                      {"term":{"processor.event":"transaction"}}]}},
                      "aggs":{"unique_paths":{"terms":{"field":"url.path","size":1000}}}})")},
      {"the trace ids of a path, each once, nested or dotted", "POST /%2Aapm%2A/_search",
       {{"hits",
         {{"hits",
           {{{"_source", {{"trace", {{"id", "t1"}}}}}},
            {{"_source", {{"trace.id", "t2"}}}},
            {{"_source", {{"trace", {{"id", "t1"}}}}}},
            {{"_source", Json::object()}}}}}}},
       [](auto& p) { return p.get_trace_ids_for_service_and_path("web", "/orders", 3, "*apm*"); },
       Json::array({"t1", "t2"}),
       "/%2Aapm%2A/_search",
       Json::parse(R"({"size":3,"_source":["trace.id"],"query":{"bool":{"must":[{"term":{"service.name":"web"}},
                      {"term":{"processor.event":"transaction"}},{"term":{"url.path":"/orders"}}]}}})")},
      {"a trace's downstream calls, distinct and sorted", "POST /traces-apm-%2A/_search", calls_answer,
       [](auto& p) { return p.get_downstream_calls_for_trace("t1"); },
       Json::parse(R"([
         {"service":"web","type":"db","name":"postgres","resource":"postgresql","path":"/orders","trace_id":"t1"},
         {"service":"web","type":"external","name":"payments","resource":"payments:443",
          "path":"https://pay/charge","trace_id":"t1"}])"),
       "/traces-apm-%2A/_search",
       Json::parse(R"({"size":1000,"_source":["span","destination","service.name","url.original"],
                      "query":{"bool":{"must":[{"term":{"trace.id":"t1"}},{"term":{"processor.event":"span"}},
                      {"exists":{"field":"span.destination"}}]}}})")},
  };
  // Each case gets a fresh fake with only its own route, so exactly one request is expected.
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    start({{one.route, {{"json", one.answer}}}});
    ElasticSearchApiProcessor processor(connection());
    EXPECT_EQ(one.call(processor), one.expected);
    const auto sent = fake_->requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["url"], one.sent_url);
    EXPECT_EQ(sent[0]["headers"]["authorization"], "ApiKey aWQ6a2V5");  // base64("id:key")
    if (!one.sent_body.is_null()) {
      EXPECT_EQ(body_of(0), one.sent_body);
    }
  }
}

TEST_F(SearchClusters, DependencyCallsFailAsTheAssetWalkExpects) {
  // The 500 answer has a plain-text body, not JSON.
  start({{"POST /traces-apm-%2A/_search", {{"status", 500}, {"body", "shard failure"}}}});
  ElasticSearchApiProcessor processor(connection());
  // The path listing and the trace reads raise for the walk to record: a
  // failing search is no service without paths.
  EXPECT_THROW(processor.get_unique_url_paths_for_service("web"), ToolkitError);
  // This call relies on the default sample size.
  EXPECT_THROW(processor.get_trace_ids_for_service_and_path("web", "/orders"), ToolkitError);
  EXPECT_THROW(processor.get_downstream_calls_for_trace("t1"), ToolkitError);
  // Counted here, so the refusals below can be shown to send nothing.
  const size_t sent = fake_->requests().size();
  // Bad inputs are refused before anything is sent.
  EXPECT_THROW(processor.get_trace_ids_for_service_and_path("web", "/orders", 0), ToolkitError);
  EXPECT_THROW(processor.get_trace_ids_for_service_and_path("web", "/orders", 1001), ToolkitError);
  // A path-like index and an empty document id are refused before sending.
  EXPECT_THROW(processor.get_document("../_cluster", "1"), ToolkitError);
  EXPECT_THROW(processor.get_document("app", ""), ToolkitError);
  EXPECT_EQ(fake_->requests().size(), sent);
}

// A search that answers more hits than asked for keeps the first ones and
// tells the cut; the side members (_shards) are still checked.
TEST_F(SearchClusters, QueryLogsKeepsAtMostItsLimitAndTellsTheCut) {
  Json hits = Json::array();
  for (int n = 0; n < 4; ++n) hits.push_back({{"_id", std::to_string(n)}, {"_source", {{"msg", "m" + std::to_string(n)}}}});
  // The answer lists four hits, more than the limit of 3.
  const Json answer = {{"_shards", {{"total", 1}, {"failed", 0}}}, {"hits", {{"total", {{"value", 4}}}, {"hits", hits}}}};
  start({{"POST /app/_search", {{"json", answer}}}});
  const Connector connector = elastic();
  ElasticSearchTask task;
  task.set_type(ElasticSearchTask::QUERY_LOGS);
  task.mutable_query_logs()->mutable_index()->set_value("app");
  task.mutable_query_logs()->mutable_lucene_query()->set_value("*");
  task.mutable_query_logs()->mutable_limit()->set_value(3);
  const Json result = dict(folded(ElasticSearchSourceManager().execute_query_logs(window(), task, &connector)).results.at(0));
  ASSERT_EQ(result["logs"]["rows"].size(), 3u) << result.dump();
  // Rows keep the answer's order, so the third row is hit 2; each row starts with _id, followed by
  // the source fields.
  EXPECT_EQ(result["logs"]["rows"][2]["columns"], Json::parse(R"([{"name":"_id","value":"2"},{"name":"msg","value":"m2"}])"));
  // total_count is the number of rows kept (3), not the answer's hits.total (4).
  EXPECT_EQ(result["logs"]["total_count"], "3");
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 4 hits; the first 3 are returned");

  // Every shard failed: no rows, the cluster's words.
  Json failed = answer;
  // The hits are still in the answer, yet with every shard failed the call must throw instead of
  // returning them.
  failed["_shards"] = {{"total", 1}, {"failed", 1}, {"failures", {{{"reason", {{"reason", "no such field"}}}}}}};
  start({{"POST /app/_search", {{"json", failed}}}});
  // The new fake listens on a new port, so the connector is built again.
  const Connector restarted = elastic();
  try {
    (void)ElasticSearchSourceManager().execute_query_logs(window(), task, &restarted);
    ADD_FAILURE() << "a search whose every shard failed is no result";
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("every shard failed (1 of 1): no such field"), std::string::npos)
        << error.what();
  }
}

TEST_F(SearchClusters, OpenSearchTasks) {
  start({{"POST /app/_search",
          {{"json", {{"hits", {{"total", {{"value", 7}}}, {"hits", {{{"_id", "1"}, {"_source", {{"msg", "hi"}}}}}}}}}}}},
         {"DELETE /app-old", {{"json", {{"acknowledged", true}}}}},
         {"GET /_cat/shards", {{"json", Json::array({{{"index", "app"}, {"shard", "0"}}})}}},
         {"GET /_cluster/health", {{"json", {{"status", "green"}}}}}});
  const Connector connector = open_search();
  const OpenSearchSourceManager manager;

  OpenSearchTask query;
  query.set_type(OpenSearchTask::QUERY_LOGS);
  query.mutable_query_logs()->mutable_index()->set_value("app");
  query.mutable_query_logs()->mutable_query_dsl()->set_value(R"({"query": {"match": {"msg": "hi"}}})");
  query.mutable_query_logs()->mutable_timestamp_field()->set_value("ts");
  // The DSL's query goes into must[0] and a range on the named timestamp field into must[1]; gte
  // is the window start in milliseconds.
  const Json logs = dict(folded(manager.execute_query_logs(window(), query, &connector)).results.at(0))["logs"];
  // total_count is taken from hits.total (7), not from the one row returned.
  EXPECT_EQ(logs["total_count"], "7");
  EXPECT_EQ(logs["rows"][0]["columns"], Json::parse(R"([{"name":"msg","value":"hi"}])"));
  const Json body = body_of(0);
  EXPECT_EQ(body["query"]["bool"]["must"][0], Json::parse(R"({"match":{"msg":"hi"}})"));
  EXPECT_EQ(body["query"]["bool"]["must"][1]["range"]["ts"]["gte"], kStart * 1000);
  EXPECT_EQ(fake_->requests()[0]["headers"]["authorization"], "Basic YWRtaW46cHc=");

  OpenSearchTask remove;
  remove.set_type(OpenSearchTask::DELETE_INDEX);
  // A delete task needs approval even before an index is set.
  EXPECT_EQ(OpenSearchSourceManager::validate_delete_index(remove), "REQUIRES_APPROVAL");
  remove.mutable_delete_index()->mutable_index()->set_value("app-old");
  EXPECT_EQ(OpenSearchSourceManager::delete_index_descriptor(remove), "Delete index app-old");
  EXPECT_EQ(dict(manager.execute_delete_index(window(), remove, &connector).results.at(0))["text"]["output"],
            "Index app-old deleted successfully");
  const size_t sent = fake_->requests().size();
  // Wildcards, _all and comma lists could delete more than one index, so each is refused.
  for (const char* wide : {"*", "_all", "app-*", "a,b"}) {
    remove.mutable_delete_index()->mutable_index()->set_value(wide);
    EXPECT_THROW(manager.execute_delete_index(window(), remove, &connector), ToolkitError) << wide;
  }
  // None of the refused deletes reached the fake.
  EXPECT_EQ(fake_->requests().size(), sent);

  OpenSearchTask shards;
  shards.set_type(OpenSearchTask::GET_SHARDS);
  const Json api = dict(manager.execute_cluster_read(window(), shards, &connector).results.at(0))["api_response"];
  EXPECT_EQ(api["response_body"]["api_response"][0]["index"], "app");
  // The shards read asks the cat API for JSON, and the result records the full request URL.
  EXPECT_EQ(api["request_url"], "http://127.0.0.1:" + std::to_string(fake_->port()) + "/_cat/shards?format=json");

  // Without a connector the read throws instead of sending.
  EXPECT_THROW(manager.execute_cluster_read(window(), shards, nullptr), ToolkitError);
}

}  // namespace
}  // namespace elastic_search_toolkit_test
}  // namespace morvane::toolkit
