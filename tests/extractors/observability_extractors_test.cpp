// The Datadog, Grafana, SigNoz and error-tracker extractors against the
// loopback vendor fake with real-shaped answers: what each stores under which
// uid, what it leaves out, and that a failing call is recorded in failures()
// while the rest of the walk is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/grafana/grafana_api_processor.h"
#include "families/datadog/datadog_metadata_extractor.h"
#include "families/grafana/grafana_metadata_extractor.h"
#include "families/sentry/sentry_metadata_extractor.h"
#include "families/signoz/signoz_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/toolkit/datadog_fake.h"

namespace morvane::toolkit {
namespace observability_extractors_test {
namespace {

using morvane::testing::DatadogFake;
using morvane::testing::answer;
using morvane::testing::keys_of;
using morvane::testing::steps_of;
using morvane::testing::has_failure;
using morvane::testing::FakeVendor;
using morvane::testing::FixedHostVendor;
using morvane::testing::TempDir;
using morvane::testing::ToolkitLogLines;

// A route answered from a stored fixture file instead of an inline body.
Json fixture(const std::string& path) { return {{"fixture", "../toolkit/fixtures/" + path}}; }

// Keeps the path part of each recorded URL; a URL without '?' is kept whole, since find gives npos
// and substr(0, npos) takes everything.
std::vector<std::string> paths_of(const std::vector<Json>& requests) {
  std::vector<std::string> paths;
  for (const auto& request : requests) {
    const std::string url = request["url"];
    paths.push_back(url.substr(0, url.find('?')));
  }
  return paths;
}

// The host FixedHostTest pins for the error tracker; Datadog is reached through DatadogFake.
std::vector<std::string> error_tracker_hosts() { return {"sentry.io"}; }

// Vendors at fixed hosts (Datadog's site, the error tracker) are reached
// through the client's test hooks, which exist in development builds only.
class FixedHostExtractors : public morvane::testing::FixedHostTest<error_tracker_hosts> {
 protected:
  // The app key comes before the API key in the argument order; all three values are the ones
  // DatadogFake is built around.
  static DatadogSourceMetadataExtractor datadog() {
    return DatadogSourceMetadataExtractor("refresh-index-1a2b3c4d", "datadog-connector",
                                          std::string(morvane::testing::kDatadogAppKey),
                                          std::string(morvane::testing::kDatadogApiKey),
                                          std::string(morvane::testing::kDatadogSite));
  }
};

TEST_F(FixedHostExtractors, DatadogServicesKeepEachProductionEnvironmentAndTheMetricsTaggedWithThem) {
  // Dependency routes exist for env=prod, env=production and no env; two metrics are listed, and
  // the second one's tags answer 500.
  DatadogFake fake(*ca_, {
      {"GET /api/v1/service_dependencies?env=prod",
       answer({{"checkout", {{"calls", {"payments"}}}}, {"payments", {{"calls", Json::array()}}}})},
      {"GET /api/v1/service_dependencies?env=production", answer({{"checkout", {{"calls", {"ledger"}}}}})},
      {"GET /api/v1/service_dependencies", answer(Json::object())},
      {"GET /api/v2/metrics",
       answer({{"data", {{{"id", "trace.http.request.hits"}, {"type", "metrics"}},
                         {{"id", "system.cpu.user"}, {"type", "metrics"}}}}})},
      {"GET /api/v2/metrics/trace.http.request.hits/all-tags",
       answer({{"data", {{"attributes", {{"tags", {"service:checkout", "host:web-1", "env:prod", "service:search"}}}}}}})},
      {"GET /api/v2/metrics/system.cpu.user/all-tags", answer({{"errors", {"Internal error"}}}, 500)},
  });
  auto extractor = datadog();
  // Dependency maps per environment are merged with the metrics whose tags name a service.
  const auto services = extractor.extract_services();

  // Both environments of checkout under their own tags; a service named only
  // by a metric's tag still gets its metrics.
  EXPECT_EQ(keys_of(services), (std::vector<std::string>{"checkout", "payments", "search"}));
  // "search" is named only by a metric tag, yet it gets a key. Checkout keeps each environment's
  // map under that environment's name, so production does not overwrite prod.
  EXPECT_EQ(services["checkout"]["prod"], OrderedJson({{"calls", {"payments"}}}));
  EXPECT_EQ(services["checkout"]["production"], OrderedJson({{"calls", {"ledger"}}}));
  // The stored metric keeps only the service: and env: tags (host:web-1 is dropped), and its
  // family is the id up to the first dot, "trace".
  const OrderedJson metric = {{"id", "trace.http.request.hits"},
                              {"type", "metrics"},
                              {"family", "trace"},
                              {"tags", {"service:checkout", "env:prod", "service:search"}}};
  // The same metric object appears under every service its tags name.
  EXPECT_EQ(services["checkout"]["metrics"], OrderedJson::array({metric}));
  EXPECT_EQ(services["search"]["metrics"], OrderedJson::array({metric}));
  // A service that no metric names gets no "metrics" key at all, rather than an empty list.
  EXPECT_FALSE(services["payments"].contains("metrics"));
  EXPECT_EQ(extractor.get_collected_assets(core::protos::DATADOG_SERVICE), services);

  // The metric whose tags failed is told and costs only its own tags.
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_services"});
  // extract_services is the only step with a failure; the error prefix ends in " - " before the
  // vendor's own words, which this check does not pin.
  EXPECT_TRUE(has_failure(extractor, "extract_services",
                          "Error fetching datadog metric tags for metric: system.cpu.user - "));
  // Every production environment was asked for, in order.
  std::vector<std::string> envs;
  // Requests are filtered by method and path, whatever their query.
  for (const auto& request : fake.requests_to("GET", "/api/v1/service_dependencies")) {
    envs.push_back(morvane::testing::query_param(request["url"], "env"));
  }
  // Seven environment names are tried in this fixed order, including those with no route of their
  // own.
  EXPECT_EQ(envs, (std::vector<std::string>{"prod", "production", "prd", "prod_env", "production_env",
                                            "production_environment", "prod_environment"}));
}

TEST_F(FixedHostExtractors, DatadogFailingCallsAreRecordedAndTheOtherAssetsKept) {
  // Monitors are refused with 403. The dashboard list holds three entries, one without an id, and
  // def-456's details fail. The AWS rules mix true and false, one Azure entry has no client_id,
  // and the GCP id is a number.
  DatadogFake fake(*ca_, {
      {"GET /api/v1/monitor", answer({{"errors", {"Forbidden"}}}, 403)},
      {"GET /api/v1/dashboard", answer({{"dashboards", {{{"id", "abc-123"}}, {{"id", "def-456"}}, {{"title", "no id"}}}}})},
      {"GET /api/v1/dashboard/abc-123", answer({{"id", "abc-123"}, {"title", "Checkout"}, {"widgets", Json::array()}})},
      {"GET /api/v1/dashboard/def-456", answer({{"errors", {"boom"}}}, 500)},
      {"GET /api/v1/integration/aws",
       answer({{"accounts", {{{"account_id", "123456789012"},
                              {"account_specific_namespace_rules", {{"ec2", true}, {"s3", false}, {"rds", true}}}}}}})},
      {"GET /api/v1/integration/azure",
       answer({{"value", {{{"client_id", "c-1"}, {"tenant_name", "t"}}, {{"tenant_name", "no client"}}}}})},
      {"GET /api/v1/integration/gcp", answer({{"data", {{{"id", 42}, {"project_id", "shop"}}}}})},
  });
  auto extractor = datadog();

  // The refused monitor listing gives an empty result and a recorded failure, not an exception.
  EXPECT_TRUE(extractor.extract_monitor().empty());
  // def-456 is dropped because its details failed, and the entry without an id is never fetched.
  EXPECT_EQ(keys_of(extractor.extract_dashboard()), std::vector<std::string>{"abc-123"});
  const auto aws = extractor.extract_active_aws_integrations();
  // Only the namespaces set to true are kept, so s3 is removed.
  EXPECT_EQ(aws["123456789012"]["account_specific_namespace_rules"], OrderedJson({{"ec2", true}, {"rds", true}}));
  // Entries are keyed by client_id, and the entry without one is skipped.
  EXPECT_EQ(keys_of(extractor.extract_active_azure_integrations()), std::vector<std::string>{"c-1"});
  // The numeric id 42 becomes the key "42".
  EXPECT_EQ(keys_of(extractor.extract_active_gcp_integrations()), std::vector<std::string>{"42"});

  // The integrations record nothing; the failing steps appear in call order.
  EXPECT_EQ(steps_of(extractor), (std::vector<std::string>{"extract_monitor", "extract_dashboard"}));
  EXPECT_TRUE(has_failure(extractor, "extract_monitor", "Error extracting datadog monitors: "));
  EXPECT_TRUE(has_failure(extractor, "extract_dashboard",
                          "Error fetching datadog dashboard details for dashboard_id: def-456 - "));
  // Nothing stored for the failed kind; the others are there.
  const auto& collected = extractor.get_collected_assets();
  // The failed kind leaves no entry at all, while dashboards are stored even though one detail
  // call failed.
  EXPECT_EQ(collected.count(core::protos::DATADOG_MONITOR), 0u);
  EXPECT_EQ(collected.count(core::protos::DATADOG_DASHBOARD), 1u);
  EXPECT_EQ(collected.count(core::protos::DATADOG_LIVE_INTEGRATION_AWS), 1u);
  // No key reached a failure text.
  for (const auto& failure : extractor.failures()) {
    // The API key sent to the fake must not appear in any failure text.
    EXPECT_EQ(failure.error.find(morvane::testing::kDatadogApiKey), std::string::npos) << failure.error;
  }
}

TEST_F(FixedHostExtractors, SentryProjectsAreKeyedBySlugSoThatNamesAlikeBothStay) {
  ToolkitLogLines log;
  // Two projects share the name "web" but differ in slug; the third has a slug but no name.
  FixedHostVendor fake(*ca_, "sentry.io", dir_.path(),
                       {{"GET /api/0/organizations/acme/projects/",
                         answer(Json::array({{{"id", "1"}, {"slug", "web"}, {"name", "web"}},
                                             {{"id", "2"}, {"slug", "web-eu"}, {"name", "web"}},
                                             {{"id", "3"}, {"slug", "nameless"}}}))}});
  SentrySourceMetadataExtractor extractor("refresh-index-00000000", "sentry-connector", "sntrys_token", "acme");
  const auto projects = extractor.extract_projects();

  // Projects are keyed by slug, so both "web" names stay; the nameless project is skipped even
  // though it has a slug.
  EXPECT_EQ(keys_of(projects), (std::vector<std::string>{"web", "web-eu"}));
  EXPECT_EQ(projects["web-eu"]["id"], "2");
  EXPECT_EQ(extractor.get_collected_assets(core::protos::SENTRY_PROJECT), projects);
  EXPECT_TRUE(extractor.failures().empty());
  // The count is logged before skipping: 3 found and 2 kept.
  EXPECT_TRUE(log.has("Found 3 Sentry projects"));
  EXPECT_TRUE(log.has("Project missing name field, skipping"));
}

TEST_F(FixedHostExtractors, SentryRefusedListingIsAFailureNotAnEmptyOrganisation) {
  FixedHostVendor fake(*ca_, "sentry.io", dir_.path(),
                       {{"GET /api/0/organizations/acme/projects/", answer({{"detail", "Invalid token"}}, 401)}});
  SentrySourceMetadataExtractor extractor("refresh-index-00000000", "sentry-connector", "sntrys_token", "acme");
  // An empty result plus a recorded step keeps a refused listing apart from an organisation with
  // no projects.
  EXPECT_TRUE(extractor.extract_projects().empty());
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_projects"});
  EXPECT_TRUE(extractor.get_collected_assets().empty());
}

TEST_F(FixedHostExtractors, SentryProjectsPastTheBoundAreCutWithTheCutRecorded) {
  // 51 pages of 100 projects, each page naming the next: the walk keeps the
  // first 5,000, asks for no page past them, and records that it stopped.
  Json pages = Json::array();
  // Page n holds p(100n) to p(100n + 99) and a Link header whose next cursor is c(n + 1), so every
  // page announces another.
  for (int page = 0; page < 51; ++page) {
    Json projects = Json::array();
    for (int i = 0; i < 100; ++i) {
      const std::string slug = "p" + std::to_string(page * 100 + i);
      projects.push_back({{"slug", slug}, {"name", slug}});
    }
    Json entry = answer(std::move(projects));
    const std::string cursor = "c" + std::to_string(page + 1);
    entry["headers"] = {{"Link", "<https://sentry.io/api/0/organizations/acme/projects/?cursor=" + cursor +
                                     ">; rel=\"next\"; results=\"true\"; cursor=\"" + cursor + "\""}};
    pages.push_back(std::move(entry));
  }
  // The array route hands out the pages in turn.
  FixedHostVendor fake(*ca_, "sentry.io", dir_.path(), {{"GET /api/0/organizations/acme/projects/", pages}});
  SentrySourceMetadataExtractor extractor("refresh-index-00000000", "sentry-connector", "sntrys_token", "acme");
  const auto projects = extractor.extract_projects();
  // 50 pages × 100 = 5000, which is the bound; p4999 is the last project of the 50th page.
  EXPECT_EQ(projects.size(), 5000u);
  EXPECT_TRUE(projects.contains("p4999"));
  EXPECT_EQ(extractor.get_collected_assets(core::protos::SENTRY_PROJECT).size(), 5000u);
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_projects"});
  EXPECT_TRUE(has_failure(extractor, "extract_projects",
                          "Error extracting Sentry projects: stopped at 5000 projects; the rest was not listed"));
  // Only 50 requests are made: the 51st page, though announced by the 50th page's Link header, is
  // never fetched.
  EXPECT_EQ(fake.requests().size(), 50u);
}

// These fakes listen on loopback, and their URL is passed to the extractors directly.
class LoopbackExtractors : public ::testing::Test {
 protected:
  TempDir dir_{"morvane-extractors"};
};

TEST_F(LoopbackExtractors, GrafanaFetchesDashboardsOnlyAndSortsDataSourcesByType) {
  // The search answers a folder, a dashboard answered from a fixture, and a dashboard that answers
  // 404. There are three data sources (prometheus, influxdb, loki), Loki labels come through the
  // data-source proxy, and the ruler answers a fixture.
  FakeVendor fake(dir_.path(), {{"routes", {
      {"GET /api/search",
       answer(Json::array({{{"uid", "ops"}, {"title", "Ops"}, {"type", "dash-folder"}},
                           {{"uid", "svc-overview"}, {"title", "Service Overview"}, {"type", "dash-db"}},
                           {{"uid", "gone"}, {"title", "Gone"}, {"type", "dash-db"}}}))},
      {"GET /api/dashboards/uid/svc-overview", fixture("grafana/dashboard.json")},
      {"GET /api/dashboards/uid/gone", answer({{"message", "Dashboard not found"}}, 404)},
      {"GET /api/datasources",
       answer(Json::array({{{"uid", "prom-main"}, {"type", "prometheus"}},
                           {{"uid", "influx"}, {"type", "influxdb"}},
                           {{"uid", "loki-main"}, {"type", "loki"}}}))},
      {"GET /api/datasources/proxy/uid/loki-main/loki/api/v1/labels",
       answer({{"status", "success"}, {"data", {"app", "namespace"}}})},
      {"GET /api/ruler/grafana/api/v1/rules", fixture("grafana/ruler.json")},
  }}});
  GrafanaSourceMetadataExtractor extractor("refresh-index-00000000", "grafana-connector", fake.url(), "glsa_key");

  const auto dashboards = extractor.extract_dashboards();
  // "gone" answers 404 and is left out, yet no failure is recorded for it, as the last check of
  // this test shows.
  EXPECT_EQ(keys_of(dashboards), std::vector<std::string>{"svc-overview"});
  EXPECT_TRUE(dashboards["svc-overview"].contains("dashboard"));
  // The folder is never fetched.
  const auto paths = paths_of(fake.requests());
  // Hits of type dash-folder are not fetched.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/dashboards/uid/ops"), 0);

  EXPECT_EQ(keys_of(extractor.extract_data_source()), (std::vector<std::string>{"prom-main", "influx", "loki-main"}));
  // The Prometheus listing includes the influxdb data source beside the prometheus one and leaves
  // out loki.
  EXPECT_EQ(keys_of(extractor.extract_prometheus_data_source()), (std::vector<std::string>{"prom-main", "influx"}));
  const auto loki = extractor.extract_loki_data_source();
  // The Loki labels, fetched through the proxy for that data source, are stored as
  // available_labels.
  EXPECT_EQ(loki["loki-main"]["available_labels"], OrderedJson({"app", "namespace"}));

  // Ruler rules carry their uid inside grafana_alert.
  const auto rules = extractor.extract_alert_rules();
  // Each rule keeps its uid as alert_rule_id and the whole rule as alert_rule_json.
  EXPECT_EQ(keys_of(rules), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(rules["r1"]["alert_rule_id"], "r1");
  EXPECT_EQ(rules["r1"]["alert_rule_json"]["grafana_alert"]["title"], "High latency");
  EXPECT_TRUE(extractor.failures().empty());
}

// Grafana's search answers 1,000 hits when no limit is given: a Grafana of
// more dashboards than that is listed page by page.
TEST_F(LoopbackExtractors, GrafanaDashboardsPastTheFirstPageAreFetched) {
  Json hits = Json::array();
  Json routes = Json::object();
  // There are 1003 hits, with folders at 500 and 1001, which leaves 1001 dashboards; each
  // dashboard gets its own details route.
  for (int i = 0; i < 1003; ++i) {
    const std::string uid = "d" + std::to_string(i);
    const bool folder = i == 500 || i == 1001;
    hits.push_back({{"uid", uid}, {"title", "Board " + uid}, {"type", folder ? "dash-folder" : "dash-db"}});
    if (!folder) routes["GET /api/dashboards/uid/" + uid] = answer({{"dashboard", {{"uid", uid}, {"title", uid}}}});
  }
  // The paged route serves items by page and limit (default 1000, at most 5000) and filters them
  // by the query's type against each item's "type".
  routes["GET /api/search"] = {{"paged", {{"items", hits}, {"default_limit", 1000}, {"max_limit", 5000},
                                          {"match", {{"type", "type"}}}}}};
  FakeVendor fake(dir_.path(), {{"routes", routes}});
  GrafanaSourceMetadataExtractor extractor("refresh-index-00000000", "grafana-connector", fake.url(), "glsa_key");

  const auto dashboards = extractor.extract_dashboards();
  // 1003 − 2 folders = 1001 dashboards; d1002 is the only dashboard on page 2, and d1001 is a
  // folder.
  EXPECT_EQ(dashboards.size(), 1001u);
  EXPECT_TRUE(dashboards.contains("d1002"));
  EXPECT_FALSE(dashboards.contains("d1001"));
  EXPECT_TRUE(extractor.failures().empty());
  std::vector<std::string> searches;
  for (const auto& request : fake.requests()) {
    const std::string url = request["url"];
    if (url.starts_with("/api/search")) searches.push_back(url);
  }
  // Type and limit are given explicitly. Page 1 is full at 1000 and page 2 holds 1, fewer than the
  // limit, so no page 3 is asked for.
  EXPECT_EQ(searches, (std::vector<std::string>{"/api/search?type=dash-db&limit=1000&page=1",
                                                "/api/search?type=dash-db&limit=1000&page=2"}));
}

// A page that fails fails the listing: no part of the dashboards is stored
// as if it were all of them. A server that ignores the page number ends the
// walk instead of looping.
TEST_F(LoopbackExtractors, GrafanaDashboardPagesThatFailOrRepeat) {
  Json first_page = Json::array();
  for (int i = 0; i < 1000; ++i) first_page.push_back({{"uid", "d" + std::to_string(i)}, {"type", "dash-db"}});
  // Page 1 is full, so page 2 is asked for, and that page is refused.
  FakeVendor failing(dir_.path(), {{"routes", {{"GET /api/search?page=1", answer(first_page)},
                                               {"GET /api/search?page=2", answer({{"message", "boom"}}, 500)}}}},
                     true, "failing");
  // The processor is used directly so that the listing's throw is seen, rather than a failure
  // recorded by an extractor.
  GrafanaApiProcessor processor(failing.url(), "glsa_key");
  try {
    (void)processor.fetch_dashboards();
    ADD_FAILURE() << "a failed page answered a listing";
  } catch (const ToolkitError& error) {
    // The whole listing fails with the vendor's status and body; the 1000 dashboards of page 1 are
    // not returned.
    EXPECT_STREQ(error.what(), "Grafana answered 500: boom");
  }

  // This route ignores the page number, so page 2 repeats page 1.
  FakeVendor repeating(dir_.path(), {{"routes", {{"GET /api/search", answer(first_page)}}}}, true, "repeating");
  GrafanaApiProcessor ignoring(repeating.url(), "glsa_key");
  const auto listed = ignoring.fetch_dashboards();
  ASSERT_TRUE(listed);
  // The result is 1000, not 2000: the repeated page adds nothing, and the walk ends after the
  // second request.
  EXPECT_EQ(listed->size(), 1000u);
  EXPECT_EQ(repeating.requests().size(), 2u);
}

TEST_F(LoopbackExtractors, GrafanaRefusedListingsAreRecordedAndNothingStored) {
  // Routes without a method answer any method.
  FakeVendor fake(dir_.path(), {{"routes", {{"/api/search", answer({{"message", "Unauthorized"}}, 401)},
                                            {"/api/datasources", answer({{"message", "Unauthorized"}}, 401)}}}});
  GrafanaSourceMetadataExtractor extractor("refresh-index-00000000", "grafana-connector", fake.url(), "glsa_key");
  EXPECT_TRUE(extractor.extract_dashboards().empty());
  EXPECT_TRUE(extractor.extract_data_source().empty());
  // The rule endpoints have no route, so the fake answers 404 to each of them.
  EXPECT_TRUE(extractor.extract_alert_rules().empty());
  // No alert rule API at all (every endpoint 404) is told, not read as no rules.
  EXPECT_EQ(steps_of(extractor),
            (std::vector<std::string>{"extract_dashboards", "extract_data_source", "extract_alert_rules"}));
  // Dashboards and data sources are refused with 401, and each step records its own failure.
  EXPECT_TRUE(has_failure(extractor, "extract_dashboards", "Error fetching grafana dashboards: "));
  EXPECT_TRUE(has_failure(extractor, "extract_alert_rules", "Error fetching Grafana alert rules: "));
  // Nothing is stored for any kind.
  EXPECT_TRUE(extractor.get_collected_assets().empty());
}

TEST_F(LoopbackExtractors, SignozDashboardsAreListedByUuidAndStoredUnderTheDetailsId) {
  // Dashboard 7 has a uuid, 9 has none, and 11's uuid "broken" answers 500.
  FakeVendor fake(dir_.path(), {{"routes", {
      {"GET /api/v1/dashboards",
       answer({{"status", "success"},
               {"data", {{{"id", 7}, {"uuid", "0b6e-checkout"}}, {{"id", 9}}, {{"id", 11}, {"uuid", "broken"}}}}})},
      {"GET /api/v1/dashboards/0b6e-checkout",
       answer({{"status", "success"}, {"data", {{"id", 7}, {"uuid", "0b6e-checkout"}, {"data", {{"title", "Checkout"}}}}}})},
      {"GET /api/v1/dashboards/9", answer({{"status", "success"}, {"data", {{"id", 9}, {"data", {{"title", "Old"}}}}}})},
      {"GET /api/v1/dashboards/broken", answer({{"status", "error"}}, 500)},
      {"POST /api/v1/services", fixture("signoz/services.json")},
  }}});
  SignozSourceMetadataExtractor extractor("refresh-index-00000000", "signoz-connector", fake.url(), "token");

  const auto dashboards = extractor.extract_dashboards();
  // Dashboards are keyed by the details' id: 7 was fetched by its uuid and 9 by its id, while 11
  // is absent because its details failed.
  EXPECT_EQ(keys_of(dashboards), (std::vector<std::string>{"7", "9"}));
  EXPECT_EQ(dashboards["7"]["data"]["title"], "Checkout");
  const auto paths = paths_of(fake.requests());
  // When the listing gives a uuid, the details are fetched by that uuid.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/api/v1/dashboards/0b6e-checkout"), paths.end());
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_dashboards"});
  // The failure names the uuid used in the request.
  EXPECT_TRUE(has_failure(extractor, "extract_dashboards",
                          "Error fetching signoz dashboard details for dashboard_id: broken"));

  // These service names come from the services fixture.
  EXPECT_EQ(keys_of(extractor.extract_services()), (std::vector<std::string>{"checkout", "checkout-worker"}));
}

TEST_F(LoopbackExtractors, SignozServicesErrorAnswerIsRecorded) {
  // A 401 with an error body.
  FakeVendor fake(dir_.path(), {{"routes", {{"POST /api/v1/services", answer({{"error", "unauthorized"}}, 401)}}}});
  SignozSourceMetadataExtractor extractor("refresh-index-00000000", "signoz-connector", fake.url(), "token");
  EXPECT_TRUE(extractor.extract_services().empty());
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_services"});
  EXPECT_TRUE(has_failure(extractor, "extract_services", "Error response when fetching signoz services: "));
}

// The attribute asset needs a row with key, type and source all filled.
TEST_F(LoopbackExtractors, SignozLogAttributesStoreOneAssetOnlyFromCompleteRows) {
  // One result row as the query_range answer carries it, under "data".
  const auto row = [](const char* key, const char* type, const char* source) {
    return Json{{"data", {{"attr_key", key}, {"attr_type", type}, {"source", source}}}};
  };
  struct Case {
    const char* name;
    Json answer;
    size_t attributes;  // 0: nothing stored
    bool failed;
  };
  // The answers come in a table shape (data.result[].table.rows), a raw shape
  // (data.data.results[].rows), with rows lacking a type or a source, and as an answer carrying
  // "error"; in the first case the row with an empty attr_key is dropped, so 3 rows give 2.
  const std::vector<Case> cases = {
      {"table rows",
       {{"status", "success"},
        {"data", {{"result", {{{"table", {{"rows", {row("http.method", "string", "attribute"),
                                                    row("", "string", "attribute"),
                                                    row("service.name", "string", "resource")}}}}}}}}}},
       2, false},
      {"raw rows",
       {{"status", "success"},
        {"data", {{"data", {{"results", {{{"rows", {row("duration", "number", "attribute")}}}}}}}}}},
       1, false},
      {"no complete row",
       {{"status", "success"},
        {"data", {{"result", {{{"table", {{"rows", {row("k", "", "attribute"), Json{{"data", {{"attr_key", "x"}}}}}}}}}}}}}},
       0, false},
      {"error answer", {{"error", "HTTP 400"}, {"raw_response", "bad query"}}, 0, true},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    ToolkitLogLines log;
    FakeVendor fake(dir_.path(), {{"routes", {{"POST /api/v5/query_range", answer(test_case.answer)}}}}, true,
                    std::string("signoz-") + std::to_string(&test_case - cases.data()));
    SignozSourceMetadataExtractor extractor("refresh-index-00000000", "signoz-connector", fake.url(), "token");
    const auto found = extractor.extract_log_attributes();
    // With no complete row, nothing is returned or stored, whether or not the case failed.
    if (test_case.attributes == 0) {
      EXPECT_TRUE(found.empty());
      EXPECT_TRUE(extractor.get_collected_assets().empty());
    } else {
      // One asset under a fixed key holds the count, the list and the 30-day range.
      const auto& asset = found["signoz_log_attributes_all"];
      EXPECT_EQ(asset["total_count"], test_case.attributes);
      EXPECT_EQ(asset["attributes"].size(), test_case.attributes);
      EXPECT_EQ(asset["time_range_days"], 30);
      EXPECT_EQ(extractor.get_collected_assets(core::protos::SIGNOZ_LOG_ATTRIBUTES), found);
    }
    // Only the error answer records a failure; incomplete rows do not.
    EXPECT_EQ(extractor.failures().empty(), !test_case.failed);
    // The raw answer goes to the toolkit log.
    EXPECT_TRUE(log.has("SIGNOZ LOG ATTRIBUTES"));
  }
}

}  // namespace
}  // namespace observability_extractors_test
}  // namespace morvane::toolkit
