// The extractors of the log services (VictoriaLogs, Coralogix) and of New
// Relic against the loopback vendor fake: the models they store (uid ->
// metadata), what they leave out, and how they page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "families/coralogix/coralogix_metadata_extractor.h"
#include "families/new_relic/new_relic_metadata_extractor.h"
#include "families/victoria_logs/victoria_logs_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace log_service_extractors_test {
namespace {

using morvane::testing::keys_of;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// Each test starts its fakes through start(); fake_ holds the latest one and count_ numbers them.
class LogServiceExtractors : public ::testing::Test {
 protected:
  // make_unique builds the new fake before the assignment destroys the previous one, so for a
  // moment both exist in the same temp dir; the names "v0", "v1", and so on keep them apart.
  FakeVendor& start(const Json& routes) {
    fake_ = std::make_unique<FakeVendor>(dir_.path(), Json{{"routes", routes}}, true, "v" + std::to_string(count_++));
    return *fake_;
  }
  // This reads fake_'s port, so start() must have been called first.
  Json victoria_settings() const {
    return {{"VICTORIA_LOGS_HOST", "127.0.0.1"}, {"VICTORIA_LOGS_PORT", std::to_string(fake_->port())}};
  }

  TempDir dir_{"morvane-log-extractors"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

TEST_F(LogServiceExtractors, VictoriaLogsFieldNamesAreStoredOnceSortedAndOnlyWhenThereAreSome) {
  // The route holds two answers, used in turn: the first extractor gets the lines below and the
  // second (at 272) gets the empty list. Each line names a field through "field", "name" or
  // "value", and the line with only "hits" names none.
  auto& fake = start({{"POST /select/logsql/query",
                       {{{"lines", Json::array({{{"field", "service"}, {"hits", 9}},
                                                {{"name", "_msg"}},
                                                {{"field", "service"}, {"hits", 2}},
                                                {{"hits", 1}},
                                                {{"value", "level"}}})}},
                        {{"lines", Json::array()}}}}});
  VictoriaLogsSourceMetadataExtractor extractor("refresh-1", "logs", victoria_settings());
  const CollectedModels payload = extractor.extract_log_fields();
  // Duplicates are dropped and the names sorted: service, _msg, service, level give _msg, level,
  // service.
  EXPECT_EQ(payload, (Json{{"fields", {"_msg", "level", "service"}}}));
  const CollectedModels stored = extractor.get_collected_assets(core::protos::VICTORIA_LOGS_FIELD);
  // There is one asset under a fixed key, and it holds the same payload the call returned.
  EXPECT_EQ(keys_of(stored), std::vector<std::string>{"victoria_logs_field_names"});
  EXPECT_EQ(stored["victoria_logs_field_names"], payload);
  // The body is form-encoded; it carries the field_names query over _time:1d with a limit of 1000.
  EXPECT_NE(fake.requests().at(0)["body"].get<std::string>().find("_time%3A1d+%7C+field_names+%7C+limit+1000"),
            std::string::npos);

  // With no field names the payload is still returned, but nothing is stored, not even an empty
  // asset.
  VictoriaLogsSourceMetadataExtractor empty("refresh-2", "logs", victoria_settings());
  EXPECT_EQ(empty.extract_log_fields(), (Json{{"fields", Json::array()}}));
  EXPECT_TRUE(empty.get_collected_assets().empty());
}

TEST_F(LogServiceExtractors, VictoriaLogsSettingsAndFailures) {
  // A port that is not a number falls back to 9428 instead of failing.
  EXPECT_EQ(victoria_logs_extractor_settings({{"VICTORIA_LOGS_HOST", "h"}, {"VICTORIA_LOGS_PORT", "abc"}})
                ["VICTORIA_LOGS_PORT"],
            9428);
  // "No" as SSL_VERIFY gives false.
  EXPECT_EQ(victoria_logs_extractor_settings({{"SSL_VERIFY", "No"}})["SSL_VERIFY"], false);
  // No guard of its own: a refused query reaches the caller, nothing stored.
  start({{"POST /select/logsql/query", {{"status", 500}, {"body", "down"}}}});
  VictoriaLogsSourceMetadataExtractor extractor("refresh-3", "logs", victoria_settings());
  // The 500 surfaces as a thrown ToolkitError, not as an entry in failures().
  EXPECT_THROW(extractor.extract_log_fields(), ToolkitError);
  EXPECT_TRUE(extractor.get_collected_assets().empty());
}

TEST_F(LogServiceExtractors, CoralogixDashboardsCarryTheirWidgetsAndQueries) {
  // Widgets sit at layout.sections[].rows[].widgets[]; the list mixes an id given as {"value":
  // ...}, a plain string id, a string that is not an object, and an object with no id.
  const Json layout = {
      {"title", "Checkout"},
      {"layout",
       {{"sections",
         {{{"rows",
            {{{"widgets",
               {{{"id", {{"value", "w1"}}}, {"type", "DataPrime"}, {"config", {{"query", ""}}}},
                {{"id", "w2"}, {"type", "lineChart"}, {"title", "Latency"}, {"query", "p99"}},
                {{"id", "w3"}, {"type", "metrics"}, {"config", {{"query", "rate(x[5m])"}}}},
                "not a widget",
                {{"title", "no id"}}}}}}}}}}}}};
  // The catalog items are keyed by "id", by "dashboard_id", by nothing, and one is not an object;
  // only d1 and d2 are fetched, and d2 is refused.
  start({{"GET /mgmt/openapi/v1/dashboards/catalog",
          {{"json", {{"items", {{{"id", "d1"}}, {{"dashboard_id", "d2"}}, {{"name", "no id"}}, "x"}}}}}},
         {"GET /mgmt/openapi/v1/dashboards/dashboards/d1", {{"json", layout}}},
         {"GET /mgmt/openapi/v1/dashboards/dashboards/d2", {{"status", 500}, {"body", "down"}}}});
  CoralogixSourceMetadataExtractor extractor("refresh-4", "coralogix", "cxtp_key", fake_->url());
  const CollectedModels dashboards = extractor.extract_dashboards();
  // d2 is left out because of its 500; the item without an id and "x" are skipped without any
  // fetch.
  EXPECT_EQ(keys_of(dashboards), std::vector<std::string>{"d1"});
  const Json& d1 = dashboards["d1"];
  EXPECT_EQ(d1["dashboard_title"], "Checkout");
  EXPECT_EQ(d1["dashboard_json"], layout);
  // The bare string and the id-less object are not widgets, which leaves w1, w2 and w3.
  ASSERT_EQ(d1["widgets"].size(), 3u);
  EXPECT_EQ(d1["widgets"][0]["widget_id"], "w1");
  // w1 has no title, so one is made from its id.
  EXPECT_EQ(d1["widgets"][0]["widget_title"], "Widget w1");
  EXPECT_EQ(d1["widgets"][0]["widget_query"], nullptr);  // a DataPrime widget with an empty query has none
  EXPECT_EQ(d1["widgets"][0]["widget_config"], (Json{{"query", ""}}));
  // w2 carries its query at the top level rather than in config, and having no config it gets an
  // empty object.
  EXPECT_EQ(d1["widgets"][1]["widget_query"], "p99");
  EXPECT_EQ(d1["widgets"][1]["widget_config"], Json::object());
  EXPECT_EQ(d1["widgets"][2]["widget_query"], "rate(x[5m])");
  // The walk is stored even though d2 failed, and the stored value equals what the call returned.
  EXPECT_EQ(extractor.get_collected_assets(core::protos::CORALOGIX_DASHBOARD), dashboards);
  // The refused dashboard is recorded with the vendor's words, never skipped unsaid.
  EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_dashboards",
                                            "Error extracting Coralogix dashboard d2: Coralogix answered 500: down"));
}

// The catalog answers every dashboard in one list: the walk's bound holds
// over it and the cut names how many were left; a sign-in page is a failure.
TEST_F(LogServiceExtractors, CoralogixDashboardWalkKeepsItsBound) {
  // One details answer is shared by d1, d2 and d3, each with no widgets.
  const Json details = {{"json", {{"title", "Board"}, {"widgets", Json::array()}}}};
  struct Case {
    std::string name;
    Json catalog;
    size_t bound;
    std::vector<std::string> kept;
    std::string told;
  };
  // In the first case three items have ids (d1, d2, d3); a bound of 2 keeps d1 and d2 and leaves 3
  // − 2 = 1 more, while the item without an id is neither kept nor counted. In the second case a
  // 200 carrying an HTML page is a failure, not an empty catalog.
  const Case cases[] = {
      {"more than the bound",
       {{"json", {{"items", {{{"id", "d1"}}, {{"name", "no id"}}, {{"id", "d2"}}, {{"id", "d3"}}}}}}},
       2,
       {"d1", "d2"},
       "Error fetching Coralogix dashboards: stopped at 2 dashboards; 1 more were not listed"},
      {"an HTML catalog",
       {{"status", 200},
        {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<html><head><title>Sign in</title></head></html>"}},
       5000,
       {},
       "Error fetching Coralogix dashboards: Coralogix answered 200 with an HTML page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, named by count_, with the same detail routes.
    start({{"GET /mgmt/openapi/v1/dashboards/catalog", c.catalog},
           {"GET /mgmt/openapi/v1/dashboards/dashboards/d1", details},
           {"GET /mgmt/openapi/v1/dashboards/dashboards/d2", details},
           {"GET /mgmt/openapi/v1/dashboards/dashboards/d3", details}});
    CoralogixSourceMetadataExtractor extractor("refresh-6", "coralogix", "cxtp_key", fake_->url());
    // The bound must be set before the walk it limits.
    extractor.set_walk_bound(c.bound);
    EXPECT_EQ(keys_of(extractor.extract_dashboards()), c.kept);
    EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_dashboards", c.told));
  }
}

TEST_F(LogServiceExtractors, CoralogixIndexMappingsAndARefusedListing) {
  // "%2A" is the escaped "*" of "logs-*" in the request path; the answer's "odd" entry is a
  // string, not a mapping, and is left out.
  start({{"GET /data/os-api/logs-%2A/_mapping",
          {{"json", {{"logs-2024.05", {{"mappings", {{"properties", Json::object()}}}}}, {"odd", "text"}}}}},
         {"GET /mgmt/openapi/v1/dashboards/catalog", {{"status", 401}, {"body", "bad key"}}}});
  CoralogixSourceMetadataExtractor extractor("refresh-5", "coralogix", "cxtp_key", fake_->url());
  const CollectedModels mappings = extractor.extract_index_mappings("logs-*");
  EXPECT_EQ(keys_of(mappings), std::vector<std::string>{"logs-2024.05"});
  // Each mapping carries the pattern it was asked with, a fixed mapping type, and a description
  // built from the index name.
  EXPECT_EQ(mappings["logs-2024.05"]["index_pattern"], "logs-*");
  EXPECT_EQ(mappings["logs-2024.05"]["mapping_type"], "elasticsearch");
  EXPECT_EQ(mappings["logs-2024.05"]["description"], "Index mapping for logs-2024.05");
  // The dashboards 401 is its own step's failure; the index mappings already returned are
  // unaffected.
  EXPECT_TRUE(extractor.extract_dashboards().empty());
  EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_dashboards",
                                            "Error fetching Coralogix dashboards: Coralogix answered 401: bad key"));
  // No route matches "other-*", so the fake answers 404, which is recorded as a failure and not
  // read as "no indices".
  EXPECT_TRUE(extractor.extract_index_mappings("other-*").empty());
  EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_index_mappings",
                                            "Error fetching Coralogix index mappings: Coralogix answered 404"));
}

// The one host the New Relic client is pinned to here; FixedHostTest takes this function as its
// parameter.
std::vector<std::string> new_relic_hosts() { return {"api.eu.newrelic.com"}; }

class NewRelicExtractor : public morvane::testing::FixedHostTest<new_relic_hosts> {
 protected:
  // A GraphQL answer: the payload under "data", inside the route's "json".
  static Json data(Json value) { return {{"json", {{"data", std::move(value)}}}}; }
  // One page of an entity search, at actor.entitySearch.results; the walk continues while
  // nextCursor names another page.
  static Json entity_page(Json entities, Json cursor) {
    Json search = Json::object();
    search["results"] = {{"entities", std::move(entities)}, {"nextCursor", std::move(cursor)}};
    Json actor = Json::object();
    actor["entitySearch"] = std::move(search);
    return data({{"actor", std::move(actor)}});
  }
  // Request bodies are recorded as text and are parsed here to read the GraphQL variables.
  static Json body_of(const Json& request) { return Json::parse(request["body"].get<std::string>()); }
  // A fresh extractor on each call; the host given matches new_relic_hosts.
  NewrelicSourceMetadataExtractor extractor() const {
    return NewrelicSourceMetadataExtractor("refresh-6", "newrelic", "NRAK-EXTRACT", "99", "api.eu.newrelic.com");
  }
};

TEST_F(NewRelicExtractor, SixtyDashboardsAreAskedInSlicesOfTwentyFive) {
  Json first = Json::array();
  Json second = Json::array();
  // 40 entities go on the first search page and 20 on the second.
  for (int index = 0; index < 60; ++index) {
    (index < 40 ? first : second).push_back({{"guid", "D" + std::to_string(index)}, {"type", "DASHBOARD"}});
  }
  // One details answer naming the guids from `from` to `to` − 1, in the order the slices ask for
  // them.
  const auto details = [](int from, int to) {
    Json list = Json::array();
    for (int index = from; index < to; ++index) list.push_back({{"guid", "D" + std::to_string(index)}, {"name", "n"}});
    return data({{"actor", {{"entities", list}}}});
  };
  // The five answers are used in order: two search pages, then three detail calls.
  start_fake({{"POST /graphql", Json::array({entity_page(first, "page2"), entity_page(second, nullptr), details(0, 25),
                                             details(25, 50), details(50, 60)})}});
  auto walk = extractor();
  const CollectedModels dashboards = walk.extract_dashboard_entity();
  // 40 + 20 found, and 25 + 25 + 10 detailed, give 60.
  EXPECT_EQ(dashboards.size(), 60u);
  EXPECT_EQ(walk.get_collected_assets(core::protos::NEW_RELIC_ENTITY_DASHBOARD).size(), 60u);
  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 5u);
  // The first page is asked with a null cursor, and the second with the cursor the first page
  // returned.
  EXPECT_EQ(body_of(sent[0])["variables"], (Json{{"cursor", nullptr}, {"search", "type = 'DASHBOARD'"}}));
  EXPECT_EQ(body_of(sent[1])["variables"]["cursor"], "page2");
  std::vector<size_t> slices;
  for (size_t index = 2; index < sent.size(); ++index) slices.push_back(body_of(sent[index])["variables"]["guids"].size());
  // 60 guids are split in groups of 25: 25, 25 and 10; the third group begins at D50, the 51st
  // guid.
  EXPECT_EQ(slices, (std::vector<size_t>{25, 25, 10}));
  EXPECT_EQ(body_of(sent[4])["variables"]["guids"][0], "D50");
}

TEST_F(NewRelicExtractor, PoliciesConditionsAndApplicationsAreKeyed) {
  // One page of alert policies, at actor.account.alerts.policiesSearch.
  const auto policies = [](Json list, Json cursor) {
    Json alerts = Json::object();
    alerts["policiesSearch"] = {{"policies", std::move(list)}, {"nextCursor", std::move(cursor)}};
    Json account = Json::object();
    account["alerts"] = std::move(alerts);
    return data({{"actor", {{"account", std::move(account)}}}});
  };
  // The answers go in order to two policy pages, one application search page, the conditions call
  // and the failing entity call. The string "null" ends the policy walk and "" ends the
  // application search, so each later answer reaches the step it is meant for.
  start_fake({{"POST /graphql",
               Json::array({policies({{{"id", "11"}, {"name", "Golden signals"}}}, "p2"),
                            policies({{{"id", 12}, {"name", "Infra"}}}, "null"),
                            entity_page({{{"guid", "APP1"}, {"name", "checkout"}, {"type", "APPLICATION"}}}, ""),
                            data({{"actor", {{"account", {{"alerts", {{"nrqlConditionsSearch", nullptr}}}}}}}}),
                            {{"status", 500}, {"body", "down"}}})}});
  auto walk = extractor();
  // The id "11" given as a string and 12 given as a number both become string keys.
  EXPECT_EQ(keys_of(walk.extract_policy()), (std::vector<std::string>{"11", "12"}));
  const CollectedModels applications = walk.extract_application_entity();
  // apm_summary is composed without a request of its own, since the five answers are already
  // spoken for; its query names the application's guid.
  const Json& summary = applications["APP1"]["apm_summary"];
  ASSERT_FALSE(summary.empty());
  EXPECT_EQ(summary[0]["unit"], "");
  EXPECT_NE(summary[0]["query"].get<std::string>().find("'APP1'"), std::string::npos);
  // A first page without its items is no assets; a failing call is the
  // step's recorded failure, and nothing is stored.
  EXPECT_TRUE(walk.extract_condition().empty());
  // extract_condition sees a null nrqlConditionsSearch and gives nothing; extract_entity then
  // meets the 500.
  EXPECT_TRUE(walk.extract_entity().empty());
  EXPECT_TRUE(walk.get_collected_assets(core::protos::NEW_RELIC_ENTITY).empty());
  ASSERT_FALSE(walk.failures().empty());
  EXPECT_EQ(walk.failures().back().step, "extract_entity");
  EXPECT_NE(walk.failures().back().error.find("500"), std::string::npos) << walk.failures().back().error;
  // The user key is sent in the api-key header.
  EXPECT_EQ(fake_->requests().at(0)["headers"]["api-key"], "NRAK-EXTRACT");
}

}  // namespace
}  // namespace log_service_extractors_test
}  // namespace morvane::toolkit
