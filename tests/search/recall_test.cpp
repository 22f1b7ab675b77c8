// What people and models type into the asset search, over assets of several
// kinds as the interface stores them: every query answers, and the asset it
// is after is among the first three. Names carry brackets and parentheses,
// queries carry braces and quotes, models write AND/OR and key:value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/search/assets_db.h"
#include "tests/support/temp_dir.h"
#include "worker/search/index_search.h"
#include "worker/search/index_store.h"
#include "worker/search/indexer.h"

namespace recall_test {
namespace {

namespace fs = std::filesystem;
using namespace morvane::worker::search;
using morvane::testing::TempDir;
using morvane::worker::OrderedJson;

using Asset = morvane::testing::AssetRow;
using morvane::testing::asset_row;

// The id is both the row's uid and, parsed as a number, the metadata id; its results carry doc_ids
// such as "monitor_datadog_1001" that the cases look for.
Asset monitor(std::string id, std::string name, std::string query) {
  const OrderedJson metadata = {{"id", std::stoll(id)}, {"name", std::move(name)}, {"query", std::move(query)}, {"type", "metric alert"}};
  return asset_row(12, 101, id, metadata);
}

// Panels get ids 1, 2, … in the order given, each with one target holding its expression; the case
// "panel_grafana_checkout-slo_1" looks for the first panel of "checkout-slo".
Asset grafana_dashboard(std::string uid, std::string title, std::vector<std::pair<std::string, std::string>> panels) {
  OrderedJson list = OrderedJson::array();
  int id = 1;
  for (auto& [panel_title, expr] : panels) {
    list.push_back({{"id", id++}, {"type", "timeseries"}, {"title", panel_title}, {"targets", {{{"expr", expr}}}}});
  }
  return asset_row(28, 302, uid, {{"dashboard", {{"uid", uid}, {"title", std::move(title)}, {"panels", list}}}});
}

// The uid joins namespace and name with a slash, as "prod/checkoutservice", while the metadata
// holds them apart; the case expects the doc_id
// "infra_kubernetes_deployment_prod_checkoutservice".
Asset deployment(std::string ns, std::string name) {
  return asset_row(47, 6003, ns + "/" + name, {{"metadata", {{"name", name}, {"namespace", ns}}}});
}

// The log group name is both the uid and the only metadata; the cases expect
// "/aws/lambda/order-processor" under the doc_id "aws_log_group__aws_lambda_order-processor",
// slashes turned to underscores.
Asset log_group(std::string name) { return asset_row(6, 202, name, {{"logGroupName", name}}); }

// The uid is the dotted table name, as the doc_id "asset_postgres_702_public.orders" in the cases
// shows.
Asset table(std::string name, std::string description) {
  return asset_row(31, 702, name, {{"name", name}, {"description", std::move(description)}});
}

// Twenty assets: eight monitors, four dashboards, three deployments, two log groups and three
// tables. Near pairs, such as db-primary and db-replica, or checkout in prod and cart in staging,
// make the search rank the intended asset above a close neighbour.
std::vector<Asset> estate() {
  return {
      monitor("1001", "[P1] Redis memory fragmentation", "avg(last_5m):avg:redis.mem.fragmentation_ratio{env:prod} > 1.5"),
      monitor("1002", "[P2] Redis memory usage high", "avg(last_5m):avg:redis.mem.used{env:prod} > 9000000000"),
      monitor("1003", "Disk low on db-primary", "avg(last_10m):avg:system.disk.free{host:db-primary} < 10"),
      monitor("1004", "Disk low on db-replica", "avg(last_10m):avg:system.disk.free{host:db-replica} < 10"),
      monitor("1005", "Checkout (prod) error rate",
              "sum(last_5m):sum:trace.http.request.errors{service:checkoutservice,env:prod}.as_count() > 50"),
      monitor("1006", "Cart (staging) error rate",
              "sum(last_5m):sum:trace.http.request.errors{service:cartservice,env:staging}.as_count() > 50"),
      monitor("1007", "Windows application log errors", "logs(\"source:windows path:C:\\Logs\\app\").index(\"*\") > 5"),
      monitor("1008", "Orders NOT processed", "sum(last_15m):sum:orders.pending{*} > 100"),
      grafana_dashboard("checkout-slo", "Checkout SLO",
                        {{"Request rate", "sum(rate(http_requests_total{service=\"checkout\"}[5m]))"},
                         {"Latency p99", "histogram_quantile(0.99, sum by (le) (rate(http_duration_bucket[5m])))"}}),
      grafana_dashboard("payments", "Payments overview",
                        {{"Errors", "sum(rate(http_requests_total{service=\"payments\",code=~\"5..\"}[5m]))"}}),
      grafana_dashboard("geneve", "Région Genève edge latency", {{"Edge p95", "edge_latency_p95{region=\"geneve\"}"}}),
      grafana_dashboard("jvm", "JVM heap (all services)", {{"Heap used", "jvm_memory_used_bytes{area=\"heap\"}"}}),
      deployment("prod", "checkoutservice"),
      deployment("prod", "cartservice"),
      deployment("staging", "frontend"),
      log_group("/aws/lambda/order-processor"),
      log_group("/aws/ecs/payments-api"),
      table("public.orders", "Customer orders"),
      table("public.order_items", "Lines of each order"),
      table("billing.invoices", "Invoices sent to customers"),
  };
}

// Each test writes the estate to a fresh assets.db and indexes it with the same call the worker
// makes; dir_ is declared before store_ so the directory exists when the store is built.
class Recall : public ::testing::Test {
 protected:
  void SetUp() override {
    morvane::testing::write_asset_rows(dir_.path() / "assets.db", estate());
    const OrderedJson stats = index_connector_assets(store_, dir_.path() / "assets.db", std::nullopt, true);
    // A failed index would make every case below fail for the wrong reason, so it stops the test
    // here.
    ASSERT_FALSE(stats.contains("error")) << stats.dump();
  }
  TempDir dir_{"morvane-recall"};
  IndexStore store_{dir_.path() / "search_index"};
};

TEST_F(Recall, EveryQueryAnswersWithItsAssetInTheFirstThree) {
  struct Case {
    std::string query;
    std::string expected;  //!< empty: the query answers, whatever it finds
    std::vector<std::string> doc_types = {};
  };
  // "service:checkoutservice" appears twice with different assets, so both the deployment and the
  // monitor must be among its first three hits.
  const std::vector<Case> cases = {
      // brackets and parentheses
      {"[P1] Redis memory fragmentation", "monitor_datadog_1001"},
      {"checkout (prod)", "monitor_datadog_1005"},
      {"JVM heap (all services)", "dashboard_grafana_jvm"},
      {"(unbalanced", ""},  // matches nothing: an answer without results
      // quotes, balanced or not
      {"disk low \"db-primary", "monitor_datadog_1003"},
      {"\"Checkout SLO\"", "dashboard_grafana_checkout-slo"},
      // AND/OR/NOT as models write them
      {"redis AND fragmentation", "monitor_datadog_1001"},
      {"redis NOT x", "monitor_datadog_1001"},
      {"payments OR invoices", "dashboard_grafana_payments"},
      {"orders NOT processed", "monitor_datadog_1008"},
      {"NOT", "monitor_datadog_1008"},
      // key:value, which names no field of the index
      {"service:checkoutservice", "infra_kubernetes_deployment_prod_checkoutservice"},
      {"service:checkoutservice", "monitor_datadog_1005"},
      {"host:db-primary", "monitor_datadog_1003"},
      {"name:redis", "monitor_datadog_1001"},
      // braces and selectors
      {"http_requests_total{service=\"checkout\"}", "panel_grafana_checkout-slo_1"},
      {"{env:prod} fragmentation", "monitor_datadog_1001"},
      {"redis.mem.fragmentation_ratio", "monitor_datadog_1001"},
      // a trailing or doubled fuzzy mark, wildcards, boosts, ranges
      {"redis~", "monitor_datadog_1001"},
      {"fragmentation~2", "monitor_datadog_1001"},
      {"checkout*", "dashboard_grafana_checkout-slo"},
      {"paym?nts", ""},
      {"checkout^4 slo", "dashboard_grafana_checkout-slo"},
      {"[a TO z] invoices", "asset_postgres_702_billing.invoices"},
      {"+orders -items", "asset_postgres_702_public.orders"},
      {"orders && processed || pending!", "monitor_datadog_1008"},
      // paths
      {"C:\\Logs\\app", "monitor_datadog_1007"},
      {"C:\\Logs", "monitor_datadog_1007"},
      {"/aws/lambda/order-processor", "aws_log_group__aws_lambda_order-processor"},
      {"aws/ecs/payments-api", "aws_log_group__aws_ecs_payments-api"},
      // one-edit typos, accents, dotted names
      {"chekout slo", "dashboard_grafana_checkout-slo"},
      {"fragmentaton", "monitor_datadog_1001"},
      {"region geneve", "dashboard_grafana_geneve"},
      {"Région Genève", "dashboard_grafana_geneve"},
      {"public.orders", "asset_postgres_702_public.orders"},
      {"billing.invoice", "asset_postgres_702_billing.invoices"},
      // with a filter
      {"checkout (prod)", "infra_kubernetes_deployment_prod_checkoutservice", {"infra_component"}},
      {"[P2] redis", "monitor_datadog_1002", {"monitor"}},
  };
  // Every query must come back without an error; an empty expected stops there, and any other must
  // appear among the first three doc_ids.
  for (const auto& [query, expected, doc_types] : cases) {
    SearchRequest request;
    request.query = query;
    request.doc_types = doc_types;
    const OrderedJson result = search_resources(store_, request);
    EXPECT_FALSE(result.contains("error")) << query << ": " << result.dump();
    if (expected.empty()) continue;
    std::vector<std::string> first;
    for (const auto& hit : result["results"]) {
      // Only the first three hits count; an asset ranked fourth fails the case.
      if (first.size() == 3) break;
      first.push_back(hit["doc_id"].get<std::string>());
    }
    // The failure names the query, the three doc_ids found and the one expected, so a ranking
    // change shows what took the asset's place.
    EXPECT_NE(std::find(first.begin(), first.end(), expected), first.end())
        << query << " -> " << ::testing::PrintToString(first) << ", expected " << expected;
  }
}

}  // namespace
}  // namespace recall_test
