// Connection tests and tasks pass only on the vendor's own success answer,
// every other answer is a failure naming the status and the vendor's words,
// and the dashboard walk keeps its bound and what it gathered before a stop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/errors.h"
#include "core/framework/walk_bound.h"
#include "families/elastic/elastic_search_api_processor.h"
#include "families/grafana/grafana_api_processor.h"
#include "families/grafana/grafana_loki_api_processor.h"
#include "families/grafana/grafana_metadata_extractor.h"
#include "families/grafana/grafana_source_manager.h"
#include "families/metabase/metabase_api_processor.h"
#include "families/signoz/signoz_api_processor.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/local_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vendor_failure_table.h"

namespace morvane::toolkit {
namespace group_a_failures_test {
namespace {

using morvane::testing::VendorFailureCase;

Json message_body(const std::string& words) { return Json{{"message", words}}; }

class GroupAFailures : public ::testing::Test {
 protected:
  //! The fake answering `answer` on each of `routes`, or, for the closed-port
  //! row, the address of a port where nothing listens.
  std::string base_for(const std::vector<std::string>& routes, const Json& answer) {
    if (answer.value("closed_port", false)) return "http://127.0.0.1:" + std::to_string(closed_.port());
    Json script = {{"routes", Json::object()}};
    for (const auto& route : routes) script["routes"][route] = answer;
    return morvane::testing::start_or_replace(fake_, dir_.path(), script, true, "table").url();
  }

  //! Runs the table over one call: `call` gets the base address to use.
  void expect_table(const std::vector<VendorFailureCase>& cases, const std::vector<std::string>& routes,
                    const std::function<void(const std::string& base)>& call, const Json& empty) {
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const Json& answer) {
          const std::string base = base_for(routes, answer);
          return morvane::testing::outcome_of([&] { call(base); });
        },
        empty);
  }

  morvane::testing::TempDir dir_{"group-a-failures"};
  morvane::testing::ClosedPort closed_;
  std::unique_ptr<morvane::testing::FakeVendor> fake_;
};

TEST_F(GroupAFailures, ConnectionTestsPassOnlyOnTheVendorsOwnAnswer) {
  {
    SCOPED_TRACE("Grafana");
    expect_table(morvane::testing::vendor_shape_failure_cases(message_body, "a list of data sources"),
                 {"GET /api/datasources"},
                 [](const std::string& base) { GrafanaApiProcessor(base, "key").test_connection(); },
                 Json{{"json", Json::array()}});
  }
  {
    SCOPED_TRACE("Grafana Loki");
    // A probe that answers text: broken JSON is just a body that is not "ready".
    auto cases = morvane::testing::vendor_shape_failure_cases(message_body, "\"ready\"");
    for (auto& c : cases) {
      if (c.name == "malformed JSON") c.told = {"200", "not \"ready\": {\"data\""};
    }
    expect_table(cases, {"GET /ready"},
                 [](const std::string& base) {
                   const std::string host = base.substr(std::string("http://").size());
                   const auto colon = host.rfind(':');
                   GrafanaLokiApiProcessor(host.substr(0, colon), host.substr(colon + 1), "http").test_connection();
                 },
                 Json{{"body", "ready\n"}});
  }
  {
    SCOPED_TRACE("SigNoz");
    // Its own error status is JSON of another shape than "ok".
    expect_table(morvane::testing::vendor_shape_failure_cases(message_body, "a health status of ok",
                                                              {{"status", "error"}, {"error", "clickhouse unreachable"}}),
                 {"GET /api/v1/health"}, [](const std::string& base) { SignozApiProcessor(base, "t").test_connection(); },
                 Json{{"json", {{"status", "ok"}}}});
  }
  {
    SCOPED_TRACE("Metabase");
    expect_table(morvane::testing::vendor_shape_failure_cases(message_body, "the current user", {{"items", 1}}),
                 {"GET /api/user/current"},
                 [](const std::string& base) { MetabaseApiProcessor(base, "k").test_connection(); },
                 Json{{"json", {{"id", 1}, {"email", "a@example.test"}}}});
  }
}

// The alert rules and the data sources, Grafana's most used reads: a refused
// key, an outage, a sign-in page or JSON of another shape is the failure,
// never an empty list; the vendor's own empty answer is none.
TEST_F(GroupAFailures, GrafanaReadsTellEveryFailureAsAFailure) {
  const std::vector<std::string> rule_routes = {"GET /api/ruler/grafana/api/v1/rules", "GET /api/ruler/api/v1/rules",
                                                "GET /api/v1/provisioning/alert-rules"};
  {
    SCOPED_TRACE("alert rules");
    expect_table(morvane::testing::vendor_shape_failure_cases(message_body, "alert rules", {{"status", "ok"}}),
                 rule_routes,
                 [](const std::string& base) {
                   auto rules = GrafanaApiProcessor(base, "key").fetch_alert_rules();
                   if (!rules || !rules->is_array()) throw ToolkitError("no list");
                 },
                 Json{{"json", Json::object()}});
  }
  {
    SCOPED_TRACE("data sources");
    expect_table(morvane::testing::vendor_shape_failure_cases(message_body, "a list of data sources"),
                 {"GET /api/datasources"},
                 [](const std::string& base) { (void)GrafanaApiProcessor(base, "key").fetch_data_sources(); },
                 Json{{"json", Json::array()}});
  }
  // Every endpoint missing is no "no rules" either.
  const std::string base = base_for(rule_routes, {{"status", 404}, {"json", {{"message", "Not found"}}}});
  EXPECT_THROW(
      {
        try {
          (void)GrafanaApiProcessor(base, "key").fetch_alert_rules();
        } catch (const ToolkitError& error) {
          EXPECT_NE(std::string(error.what()).find("alerting may not be enabled"), std::string::npos) << error.what();
          throw;
        }
      },
      ToolkitError);
}

//! The fake's host and port of `base` ("http://127.0.0.1:PORT").
std::pair<std::string, std::string> host_and_port(const std::string& base) {
  const std::string host = base.substr(std::string("http://").size());
  const auto colon = host.rfind(':');
  return {host.substr(0, colon), host.substr(colon + 1)};
}

ElasticSearchApiProcessor elastic_at(const std::string& base) {
  ElasticSearchConnection connection;
  connection.protocol = "http";
  std::tie(connection.host, connection.port) = host_and_port(base);
  connection.api_key = "key";
  return ElasticSearchApiProcessor(connection);
}

// A search and the cluster's health, the cluster's most used reads: only a
// list of hits (empty or not) or a health with its status is the cluster's
// answer; any other answer is a failure naming what came, never "no data"
// or a health of "unknown" status.
TEST_F(GroupAFailures, ElasticsearchReadsTellEveryFailureAsAFailure) {
  // The cluster words its refusals as {"error": {"reason": ...}, "status": N}.
  const auto elastic_body = [](const std::string& words) {
    return Json{{"error", {{"type", "security_exception"}, {"reason", words}}}, {"status", 401}};
  };
  {
    SCOPED_TRACE("search");
    expect_table(morvane::testing::vendor_shape_failure_cases(elastic_body, "a search answer",
                                                              {{"took", 3}, {"timed_out", false}}),
                 {"POST /logs-app/_search"},
                 [](const std::string& base) {
                   (void)elastic_at(base).query("logs-app", {{"query", {{"match_all", Json::object()}}}});
                 },
                 Json{{"json", {{"hits", {{"total", {{"value", 0}}}, {"hits", Json::array()}}}}}});
  }
  {
    SCOPED_TRACE("cluster health");
    expect_table(morvane::testing::vendor_shape_failure_cases(elastic_body, "the cluster's health",
                                                              {{"cluster_name", "main"}, {"number_of_nodes", 3}}),
                 {"GET /_cluster/health"}, [](const std::string& base) { (void)elastic_at(base).get_cluster_health(); },
                 Json{{"json", {{"status", "green"}, {"number_of_pending_tasks", 0}}}});
  }
}

// Loki's range query: its own answer holds data.result as a list, and only
// an empty list is no data; Loki words its refusals as plain text.
TEST_F(GroupAFailures, LokiQueryTellsEveryFailureAsAFailure) {
  const auto text_body = [](const std::string& words) { return Json(words); };
  expect_table(morvane::testing::vendor_shape_failure_cases(text_body, "a query result", {{"status", "success"}}),
               {"GET /loki/api/v1/query_range"},
               [](const std::string& base) {
                 const auto [host, port] = host_and_port(base);
                 (void)GrafanaLokiApiProcessor(host, port, "http").query("{app=\"api\"}", "1", "2", 10);
               },
               Json{{"json", {{"status", "success"}, {"data", {{"resultType", "streams"}, {"result", Json::array()}}}}}});
}

// The alert rules task: a refused key is a failure the task tells (its text
// result), never a success holding an error next to an empty list.
TEST_F(GroupAFailures, AlertRulesTaskToldAsFailureNotAsNoRules) {
  const std::string base = base_for({"GET /api/ruler/grafana/api/v1/rules", "GET /api/ruler/api/v1/rules",
                                     "GET /api/v1/provisioning/alert-rules"},
                                    {{"status", 401}, {"json", {{"message", "invalid API key"}}}});
  Connector connector;
  connector.set_type(core::protos::GRAFANA);
  for (const auto& [type, value] : {std::pair{core::protos::GRAFANA_HOST, base},
                                    std::pair{core::protos::GRAFANA_API_KEY, std::string("key")}}) {
    auto* key = connector.add_keys();
    key->set_key_type(type);
    key->mutable_key()->set_value(value);
  }
  GrafanaTask task;
  task.set_type(GrafanaTask::FETCH_ALERT_RULES);
  const auto outcome = GrafanaSourceManager().execute_fetch_alert_rules({}, task, &connector);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_FALSE(outcome.results[0].has_api_response());
  EXPECT_EQ(outcome.results[0].text().output().value(),
            "Error executing fetch alert rules task: Grafana answered 401: invalid API key");
}

// A whole "." or ".." id never reaches the server, even encoded.
TEST_F(GroupAFailures, DotIdsAreRefusedBeforeAnyRequest) {
  const std::string base = base_for({"GET /api/datasources"}, {{"json", Json::array()}});
  GrafanaApiProcessor grafana(base, "key");
  for (const std::string id : {".", ".."}) {
    try {
      (void)grafana.fetch_dashboard_details(id);
      ADD_FAILURE() << id << " was not refused";
    } catch (const ToolkitError& error) {
      EXPECT_NE(std::string(error.what()).find("exactly \"" + id + "\""), std::string::npos) << error.what();
    }
  }
  EXPECT_TRUE(fake_->requests().empty());
}

// The same for the cluster's index and document ids: a search, a document
// read or a mapping of "." or ".." never reaches the cluster.
TEST_F(GroupAFailures, ElasticsearchDotIdsAreRefusedBeforeAnyRequest) {
  const std::string base = base_for({"GET /_cluster/health"}, {{"json", {{"status", "green"}}}});
  auto elastic = elastic_at(base);
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"search", [&] { (void)elastic.query(id, {{"size", 1}}); }},
        {"document of index", [&] { (void)elastic.get_document(id, "7"); }},
        {"document id", [&] { (void)elastic.get_document("logs-app", id); }},
        {"mapping", [&] { (void)elastic.get_index_pattern_mapping(id); }},
    };
    for (const auto& [name, call] : calls) {
      const Json outcome = morvane::testing::outcome_of(call);
      EXPECT_EQ(outcome.value("success", true), false) << name;
      // Refused by the index-name check ("'..'") or by the address builder.
      const std::string error = outcome.value("error", "");
      EXPECT_TRUE(error.find("exactly \"" + id + "\"") != std::string::npos ||
                  error.find("'" + id + "'") != std::string::npos)
          << name << ": " << error;
    }
  }
  EXPECT_TRUE(fake_->requests().empty());
}

// The dashboard walk: one bound across the walk, the cut told with what was
// left unread, a failed or foreign page told with the vendor's words, and
// what was listed before each stop kept.
TEST_F(GroupAFailures, DashboardWalkKeepsItsBoundAndWhatItGathered) {
  const auto hits = [](int from, int count) {
    Json list = Json::array();
    for (int i = from; i < from + count; ++i) list.push_back({{"uid", "d" + std::to_string(i)}, {"type", "dash-db"}});
    return list;
  };
  const auto details_routes = [](Json& routes, int count) {
    for (int i = 0; i < count; ++i) {
      routes["GET /api/dashboards/uid/d" + std::to_string(i)] = {
          {"json", {{"dashboard", {{"uid", "d" + std::to_string(i)}}}}}};
    }
  };
  const std::string page =
      "<!DOCTYPE html><html><head><title>Sign in to continue</title></head><body></body></html>";
  struct Case {
    std::string name;
    Json second_page;  // null: one page only
    int first_page_size;
    size_t bound;
    size_t kept;
    std::string recorded;
  };
  const int full = GrafanaApiProcessor::kDashboardPageSize;
  const Case cases[] = {
      {"more than the bound", nullptr, 5, 3, 3, "stopped at 3 dashboards; 2 more were not listed"},
      {"a failing later page", {{"status", 500}, {"json", {{"message", "database is locked"}}}}, full,
       extractors::kMaxExtractedItems, static_cast<size_t>(full),
       "page 2 of dashboards failed after 1000 were listed: Grafana answered 500: database is locked; "
       "the rest was not listed"},
      {"an HTML page mid-walk",
       {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}},
       full, extractors::kMaxExtractedItems, static_cast<size_t>(full),
       "page 2 of dashboards failed after 1000 were listed: Grafana answered 200 with an HTML page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json routes = {{"GET /api/search?page=1", {{"json", hits(0, c.first_page_size)}}}};
    if (!c.second_page.is_null()) routes["GET /api/search?page=2"] = c.second_page;
    details_routes(routes, c.first_page_size);
    auto& fake = morvane::testing::start_or_replace(fake_, dir_.path(), {{"routes", routes}}, false, "walk");
    GrafanaSourceMetadataExtractor extractor("r", "grafana", fake.url(), "key");
    extractor.set_walk_bound(c.bound);
    EXPECT_EQ(extractor.extract_dashboards().size(), c.kept);
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GRAFANA_DASHBOARD).size(), c.kept);
    ASSERT_EQ(extractor.failures().size(), 1u);
    EXPECT_EQ(extractor.failures()[0].step, "extract_dashboards");
    EXPECT_NE(extractor.failures()[0].error.find(c.recorded), std::string::npos) << extractor.failures()[0].error;
  }
}

TEST(WalkBound, CutsAndFailedPagesAreToldInOneShape) {
  EXPECT_EQ(extractors::walk_cut_text(5000, "repositories", 1000),
            "stopped at 5000 repositories; 1000 more were not listed");
  EXPECT_EQ(extractors::walk_cut_text(5000, "repositories"), "stopped at 5000 repositories; the rest was not listed");
  EXPECT_STREQ(extractors::ExtractionCut(5000).what(), "stopped at 5000 items; the rest was not listed");

  extractors::WalkBound walk("projects", 2);
  EXPECT_EQ(walk.read_page([] { return 1; }), 1);
  EXPECT_TRUE(walk.admit());
  EXPECT_TRUE(walk.admit());
  EXPECT_FALSE(walk.admit());
  EXPECT_EQ(walk.kept(), 2u);
  try {
    (void)walk.read_page([]() -> int { throw ToolkitError("Sentry answered 500: down"); });
    ADD_FAILURE() << "the failed page was not told";
  } catch (const extractors::WalkPageFailed& failed) {
    EXPECT_STREQ(failed.what(),
                 "page 2 of projects failed after 2 were listed: Sentry answered 500: down; the rest was not listed");
  }
  // A listing that keeps answering pages is stopped after as many pages as
  // the bound and a run of empty ones, saying how many it kept.
  for (size_t page = walk.pages(); page < 2 + extractors::WalkBound::kMaxEmptyPagesInARow; ++page) {
    (void)walk.read_page([] { return 1; });
  }
  try {
    (void)walk.read_page([] { return 1; });
    ADD_FAILURE() << "the walk read past its pages";
  } catch (const extractors::WalkPageFailed& stopped) {
    EXPECT_STREQ(stopped.what(), "stopped after 22 pages of projects with 2 listed; the rest was not listed");
  }
}

// A page that goes round stops the walk before its items are counted
// again: the page before repeated, a next mark given before, or a run of
// empty pages that each say more follow. An empty page is followed, and a
// new listing of the walk starts its own pages and marks.
TEST(WalkBound, APageThatGoesRoundStopsTheWalkTold) {
  const Json page_a = Json::array({"a", "b"});
  const Json page_b = Json::array({"c"});
  extractors::WalkBound walk("issues");
  const auto read = [&](const Json& items, const std::string& mark) {
    (void)walk.read_page([] { return 0; });
    walk.check_page(items, mark);
    for (size_t index = 0; index < items.size(); ++index) (void)walk.admit();
    walk.follow(mark);
  };
  walk.begin_listing();
  read(page_a, "m1");
  read(Json::array(), "m2");  // an empty page that says more follow
  read(page_b, "m3");
  EXPECT_EQ(walk.kept(), 3u);
  const auto stop = [&](const Json& items, const std::string& mark) -> std::string {
    try {
      read(items, mark);
    } catch (const extractors::WalkWentRound& round) {
      return round.what();
    }
    return "no stop";
  };
  EXPECT_EQ(stop(page_b, "m4"), "page 4 of issues repeats the page before it after 3 were listed; the rest was not listed");
  EXPECT_EQ(walk.kept(), 3u);

  walk.begin_listing();
  read(page_a, "m1");  // another listing: its marks are its own
  EXPECT_EQ(stop(Json::array({"d"}), "m1"),
            "page 2 of issues gives a next mark an earlier page gave after 6 were listed; the rest was not listed");

  walk.begin_listing();
  std::string told;
  for (int page = 0; page < 30 && told.empty(); ++page) {
    const std::string stopped = stop(Json::array(), "e" + std::to_string(page));
    if (stopped != "no stop") told = stopped;
  }
  EXPECT_EQ(told, "page 20 of issues is the last of 20 empty pages in a row that each said more follow after 6 were "
                  "listed; the rest was not listed");
}

}  // namespace
}  // namespace group_a_failures_test
}  // namespace morvane::toolkit
