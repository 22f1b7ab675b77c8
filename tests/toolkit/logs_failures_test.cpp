// Failures told as failures for the search clusters: the Elasticsearch
// connection test, Kibana's dashboard listing (and the extractor that records
// its failure), and OpenSearch's connection test, search and health, each
// over the failure table on the loopback vendor fake.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "families/elastic/elastic_search_api_processor.h"
#include "families/elastic/elastic_search_metadata_extractor.h"
#include "families/elastic/open_search_api_processor.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vendor_failure_table.h"

namespace morvane::toolkit {
namespace logs_failures_test {
namespace {

using morvane::testing::VendorFailureCase;

//! The cluster words its refusals as {"error": {"reason": ...}, "status": N}.
Json cluster_body(const std::string& words) {
  return Json{{"error", {{"type", "security_exception"}, {"reason", words}}}, {"status", 401}};
}

class SearchClusterFailures : public ::testing::Test {
 protected:
  //! The fake answering `answer` on `route`; for the closed-port row, a port
  //! where nothing listens.
  int port_for(const std::string& route, const Json& answer) {
    if (answer.value("closed_port", false)) return closed_.port();
    return morvane::testing::start_or_replace(fake_, dir_.path(), {{"routes", {{route, answer}}}}, true, "table")
        .port();
  }

  //! Runs the table over one call on `route`: `call` gets the port to use.
  void expect_table(const std::vector<VendorFailureCase>& cases, const std::string& route,
                    const std::function<void(int port)>& call, const Json& empty) {
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const Json& answer) {
          const int port = port_for(route, answer);
          return morvane::testing::outcome_of([&] { call(port); });
        },
        empty);
  }

  static ElasticSearchConnection elastic_at(int port, bool kibana = false) {
    ElasticSearchConnection connection;
    connection.protocol = "http";
    connection.host = "127.0.0.1";
    connection.port = std::to_string(port);
    connection.api_key = "key";
    if (kibana) connection.kibana_host = "http://127.0.0.1:" + std::to_string(port);
    return connection;
  }

  static OpenSearchApiProcessor open_search_at(int port) {
    return OpenSearchApiProcessor("http", "127.0.0.1", "admin", "pw", false, std::to_string(port));
  }

  morvane::testing::TempDir dir_{"logs-failures"};
  morvane::testing::ClosedPort closed_;
  std::unique_ptr<morvane::testing::FakeVendor> fake_;
};

// The connection test passes only on the cluster's own index map; an empty
// map is the Part's "No indices found", itself a failure.
TEST_F(SearchClusterFailures, ElasticsearchConnectionTestPassesOnlyOnTheClustersIndices) {
  // The JSON of another shape is a map of objects too, but no index's.
  expect_table(morvane::testing::vendor_shape_failure_cases(cluster_body, "a list of indices",
                                                            {{"version", {{"number", "8.13.0"}}}}),
               "GET /_alias", [](int port) { ElasticSearchApiProcessor(elastic_at(port)).test_connection(); },
               Json{{"json", {{"logs-app", {{"aliases", Json::object()}}}}}});
  (void)port_for("GET /_alias", {{"json", Json::object()}});
  const Json none = morvane::testing::outcome_of(
      [&] { ElasticSearchApiProcessor(elastic_at(fake_->port())).test_connection(); });
  EXPECT_EQ(none.value("error", ""), "Elasticsearch Connection Error:: No indices found in elasticsearch");
}

// Kibana's dashboards: a refused key, an outage, a sign-in page or JSON of
// another shape fails the listing, never "no dashboards"; only Kibana's own
// empty page is none.
TEST_F(SearchClusterFailures, KibanaDashboardListingTellsEveryFailure) {
  expect_table(morvane::testing::vendor_shape_failure_cases(cluster_body, "a page of saved objects"),
               "GET /api/saved_objects/_find",
               [](int port) { (void)ElasticSearchApiProcessor(elastic_at(port, true)).list_all_dashboards(); },
               Json{{"json", {{"total", 0}, {"saved_objects", Json::array()}}}});

  // The extractor records the failure with Kibana's words and stores nothing.
  const int port = port_for("GET /api/saved_objects/_find",
                            {{"status", 403}, {"json", cluster_body("action [saved_objects/find] is unauthorized")}});
  ElasticSearchSourceMetadataExtractor extractor("refresh-1", "es", "http", "127.0.0.1", std::to_string(port), "",
                                                 "key", false, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(extractor.extract_dashboards().empty());
  ASSERT_EQ(extractor.failures().size(), 1u);
  EXPECT_EQ(extractor.failures()[0].step, "extract_dashboards");
  EXPECT_NE(extractor.failures()[0].error.find("403"), std::string::npos) << extractor.failures()[0].error;
  EXPECT_NE(extractor.failures()[0].error.find("is unauthorized"), std::string::npos) << extractor.failures()[0].error;
}

// Kibana's saved objects are read page after page to the total or the
// bound: a later page that fails or answers a sign-in page, or the bound,
// keeps what was listed and says where the walk stopped.
TEST_F(SearchClusterFailures, KibanaWalksKeepTheirBoundAndWhatTheyListed) {
  const auto page = [](int first, int count, int total) {
    Json objects = Json::array();
    for (int i = first; i < first + count; ++i) {
      objects.push_back({{"id", "p" + std::to_string(i)}, {"attributes", {{"title", "logs-" + std::to_string(i)}}}});
    }
    return Json{{"json", {{"total", total}, {"saved_objects", objects}}}};
  };
  const std::string sign_in = "<html><head><title>Sign in to continue</title></head><body></body></html>";
  struct Case {
    std::string name;
    Json first_page;
    Json second_page;  // null: one page only
    size_t bound;
    size_t kept;
    std::vector<std::string> cut;
  };
  const Case cases[] = {
      {"more than the bound", page(0, 5, 5), nullptr, 3, 3, {"stopped at 3 index patterns; 2 more were not listed"}},
      {"a later page fails", page(0, 100, 150), {{"status", 500}, {"json", cluster_body("circuit breaker")}}, 5000,
       100, {"page 2 of index patterns failed after 100 were listed", "500", "circuit breaker"}},
      {"an HTML page mid-walk", page(0, 100, 150),
       {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", sign_in}}, 5000, 100,
       {"page 2 of index patterns", "HTML page", "Sign in to continue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json routes = {{"GET /api/saved_objects/_find?page=1", c.first_page}};
    if (!c.second_page.is_null()) routes["GET /api/saved_objects/_find?page=2"] = c.second_page;
    auto& fake = morvane::testing::start_or_replace(fake_, dir_.path(), {{"routes", routes}}, true, "walk");
    std::string cut;
    const Json patterns = ElasticSearchApiProcessor(elastic_at(fake.port(), true)).list_all_index_patterns(&cut, c.bound);
    EXPECT_EQ(patterns.size(), c.kept);
    for (const auto& part : c.cut) EXPECT_NE(cut.find(part), std::string::npos) << cut;
  }

  // The extractors store what was listed and record the cut: dashboards of
  // Kibana, and the cluster's indices, answered in one list.
  Json routes = {{"GET /api/saved_objects/_find?page=1", page(0, 5, 5)},
                 {"GET /api/saved_objects/_find", {{"json", {{"total", 0}, {"saved_objects", Json::array()}}}}},
                 {"GET /_cat/indices", {{"json", Json::array({{{"index", "a"}}, {{"index", "b"}}, {{"index", "c"}}})}}}};
  auto& fake = morvane::testing::start_or_replace(fake_, dir_.path(), {{"routes", routes}}, true, "walk");
  ElasticSearchSourceMetadataExtractor extractor("refresh-1", "es", "http", "127.0.0.1", std::to_string(fake.port()),
                                                 "", "key", false, fake.url());
  extractor.set_walk_bound(2);
  EXPECT_EQ(extractor.extract_index().size(), 2u);
  (void)extractor.extract_dashboards();
  std::vector<std::string> failures;
  for (const auto& failure : extractor.failures()) failures.push_back(failure.step + ": " + failure.error);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "extract_index: Error fetching elastic search indexes: stopped at 2 indices; 1 more were "
                          "not listed",
                          "extract_dashboards: Error extracting ElasticSearch dashboards: stopped at 2 dashboards; 3 "
                          "more were not listed"}));
}

// The APM service listing and the per-service metrics: a failing search is
// the failure, never "no services" or "No metrics data found".
TEST_F(SearchClusterFailures, ApmReadsTellAFailingSearch) {
  const int port = port_for("POST /traces-apm-%2A/_search", {{"status", 500}, {"json", cluster_body("shard failure")}});
  ElasticSearchApiProcessor processor(elastic_at(port));
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { (void)processor.list_all_services(); },
           [&] { (void)processor.get_time_series_metrics("web", "1h", 1, 2, "5m", {"traces-apm-*"}); }}) {
    const Json told = morvane::testing::outcome_of(call);
    EXPECT_EQ(told.value("success", true), false);
    EXPECT_NE(told.value("error", "").find("500"), std::string::npos) << told.dump();
    EXPECT_NE(told.value("error", "").find("shard failure"), std::string::npos) << told.dump();
  }
}

// A search on which every shard failed, or that timed out before every
// shard answered, is answered 200: a failure in the cluster's words for
// Elasticsearch and OpenSearch alike, never "no hits".
TEST_F(SearchClusterFailures, ASearchEveryShardFailedOrThatTimedOutIsAFailure) {
  const Json hits = {{"total", {{"value", 0}}}, {"hits", Json::array()}};
  const Json failed_shards = {
      {"took", 5}, {"timed_out", false}, {"hits", hits},
      {"_shards",
       {{"total", 2}, {"successful", 0}, {"skipped", 0}, {"failed", 2},
        {"failures", {{{"shard", 0}, {"index", "app"},
                       {"reason", {{"type", "query_shard_exception"},
                                   {"reason", "No mapping found for [@timestamp] in order to sort on"}}}}}}}}};
  const Json timed_out = {{"took", 30000}, {"timed_out", true}, {"hits", hits},
                          {"_shards", {{"total", 2}, {"successful", 1}, {"skipped", 0}, {"failed", 0}}}};
  const Json some_failed = {{"took", 5}, {"timed_out", false}, {"hits", hits},
                            {"_shards", {{"total", 2}, {"successful", 1}, {"skipped", 0}, {"failed", 1}}}};
  const Json query = {{"query", {{"match_all", Json::object()}}}};
  struct Row {
    std::string name;
    Json answer;
    std::vector<std::string> told;  // empty: an answer
  };
  const std::vector<Row> rows = {
      {"every shard failed", failed_shards, {"every shard failed", "No mapping found for [@timestamp]"}},
      {"timed out", timed_out, {"timed out before every shard answered"}},
      {"one shard of two failed", some_failed, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int port = port_for("POST /app/_search", {{"json", row.answer}});
    for (const auto& [who, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"Elasticsearch", [&] { (void)ElasticSearchApiProcessor(elastic_at(port)).query("app", query); }},
             {"OpenSearch", [&] { (void)open_search_at(port).query("app", query); }}}) {
      const Json told = morvane::testing::outcome_of(call);
      EXPECT_EQ(told.value("success", false), row.told.empty()) << who << ": " << told.dump();
      for (const auto& part : row.told) {
        EXPECT_NE(told.value("error", "").find(part), std::string::npos) << who << ": " << told.dump();
      }
    }
  }
}

// OpenSearch keeps its own wording ("status N: " and the cluster's words)
// for a refusal; a page, an empty body or JSON of another shape is named as
// what came instead.
TEST_F(SearchClusterFailures, OpenSearchTestSearchAndHealthTellEveryFailure) {
  {
    SCOPED_TRACE("connection test");
    expect_table(morvane::testing::vendor_shape_failure_cases(cluster_body, "a list of indices"), "GET /_cat/indices",
                 [](int port) { open_search_at(port).test_connection(); },
                 Json{{"json", Json::array({{{"index", "app"}, {"health", "green"}}})}});
  }
  {
    SCOPED_TRACE("search");
    expect_table(morvane::testing::vendor_shape_failure_cases(cluster_body, "a search answer",
                                                              {{"took", 3}, {"timed_out", false}}),
                 "POST /app/_search",
                 [](int port) { (void)open_search_at(port).query("app", {{"query", {{"match_all", Json::object()}}}}); },
                 Json{{"json", {{"hits", {{"total", {{"value", 0}}}, {"hits", Json::array()}}}}}});
  }
  {
    SCOPED_TRACE("cluster health");
    expect_table(morvane::testing::vendor_shape_failure_cases(cluster_body, "the cluster's health",
                                                              {{"cluster_name", "main"}}),
                 "GET /_cluster/health", [](int port) { (void)open_search_at(port).get_cluster_health(); },
                 Json{{"json", {{"status", "green"}}}});
  }
  const int port = port_for("GET /_cluster/health", {{"status", 401}, {"json", cluster_body("bad password")}});
  const Json told = morvane::testing::outcome_of([&] { (void)open_search_at(port).get_cluster_health(); });
  EXPECT_NE(told.value("error", "").find("status 401: "), std::string::npos) << told.dump();
}

}  // namespace
}  // namespace logs_failures_test
}  // namespace morvane::toolkit
