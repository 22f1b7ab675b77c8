// Asset rows into search documents: one row per kind with its edge cases,
// and the JSON text the index stores.
#include <gtest/gtest.h>

#include <map>

#include "worker/search/constants.h"
#include "worker/search/transforms.h"

namespace transform_test {
namespace {

using namespace morvane::worker::search;
using morvane::worker::OrderedJson;

// Keeps only the fields with text in them, sorted by key, so an expected map can name just the
// fields it checks, and a field left empty counts as absent.
std::map<std::string, std::string> fields(const EngineDocument& document) {
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : document) {
    if (!value.empty()) map[key] = value;
  }
  return map;
}

// An asset row in the shape the transform reads, always with id 1 and the metadata as a JSON value
// rather than text.
OrderedJson row(int connector, int model, std::string uid, OrderedJson metadata) {
  return OrderedJson{{"id", 1}, {"connector_type", connector}, {"model_type", model}, {"model_uid", uid}, {"metadata", metadata}};
}

TEST(Transform, EachKindGivesItsDocuments) {
  // Twenty-five widgets with one request query each; for this row only the document's id and name
  // are checked.
  OrderedJson widgets = OrderedJson::array();
  for (int i = 0; i < 25; ++i) {
    widgets.push_back({{"definition", {{"requests", {{{"q", "avg:w" + std::to_string(i) + "{service:web}"}}}}}}});
  }
  struct Case {
    const char* what;
    OrderedJson row;
    std::vector<std::map<std::string, std::string>> expected;  // the listed fields of each document
  };
  // Each case lists the expected documents in the order the transform returns them; an empty list
  // means the row yields none.
  const std::vector<Case> cases = {
      {"grafana dashboard: a row panel yields nothing; empty expr with an object query",
       row(28, 302, "u1",
           {{"dashboard",
             {{"uid", "abc"},
              {"title", "API latency"},
              {"panels",
               {{{"type", "row"}, {"id", 1}},
                {{"type", "timeseries"},
                 {"id", 2},
                 {"title", "p99"},
                 {"targets", {{{"expr", "rate(http_requests_total{job=\"api\"}[5m])"}}}}},
                {{"type", "stat"},
                 {"id", 3},
                 {"targets", {{{"expr", ""}, {"query", {{"expr", "up{app='web'}"}}}}}}}}}}}}),
       {{{"doc_id", "dashboard_grafana_abc"}, {"name", "API latency"}, {"doc_type", "dashboard"},
         {"category", "dashboards"}},
        {{"doc_id", "panel_grafana_abc_2"}, {"name", "p99"}, {"doc_type", "panel"},
         {"queries", "rate(http_requests_total{job=\"api\"}[5m])"}},
        {{"doc_id", "panel_grafana_abc_3"}, {"name", "Untitled Panel"}, {"queries", "up{app='web'}"}}}},
      {"grafana dashboard without content", row(28, 302, "u1", OrderedJson::object()), {}},
      {"datadog dashboard: 25 widgets, requests of the first 20",
       row(12, 102, "d1", {{"title", "Web"}, {"widgets", widgets}}),
       {{{"doc_id", "dashboard_datadog_d1"}, {"name", "Web"}}}},
      {"kubernetes deployment", row(47, 6003, "x", {{"metadata", {{"name", "api"}, {"namespace", "prod"}}}}),
       {{{"doc_id", "infra_kubernetes_deployment_prod_api"}, {"name", "prod/api"},
         {"description", "Kubernetes deployment: api in namespace prod"}, {"category", "infrastructure"}}}},
      {"cloudwatch log group with slashes", row(6, 202, "/aws/lambda/x", {{"logGroupName", "/aws/lambda/x"}}),
       {{{"doc_id", "aws_log_group__aws_lambda_x"}, {"name", "/aws/lambda/x"}, {"category", "logs"}}}},
      {"cloudwatch log groups in one asset", row(6, 202, "all", {{"log_groups", {{{"logGroupName", "a"}}, {{"logGroupName", "b/c"}}}}}),
       {{{"doc_id", "aws_log_group_a"}}, {{"doc_id", "aws_log_group_b_c"}}}},
      {"cloudwatch dashboard under the extractor's key", row(6, 206, "u", {{"dashboard_name", "ops"}}),
       {{{"doc_id", "aws_dashboard_ops"}}}},
      {"ecs service", row(6, 4003, "u", {{"serviceName", "web"}, {"clusterArn", "arn:aws:ecs:r:1:cluster/main"}}),
       {{{"doc_id", "aws_ecs_service_main_web"}, {"description", "ECS Service: web (Cluster: main)"}}}},
      {"signoz service is generic", row(72, 5004, "frontend", {{"description", "d"}}),
       {{{"doc_id", "asset_signoz_5004_frontend"}, {"name", "frontend"}, {"doc_type", "asset"}, {"platform", "signoz"},
         {"category", "other"}}}},
      {"grafana alert rule by the title inside it",
       row(28, 305, "b7e1c2d4",
           {{"alert_rule_id", "b7e1c2d4"},
            {"alert_rule_json", {{"uid", "b7e1c2d4"}, {"grafana_alert", {{"title", "High error rate"}}}}}}),
       {{{"doc_id", "asset_grafana_305_b7e1c2d4"}, {"name", "High error rate"}}}},
      {"unknown connector", row(999, 1, "q", OrderedJson::object()), {{{"doc_id", "asset_unknown_1_q"}, {"platform", "unknown"}}}},
      {"datadog monitor id as text", row(12, 101, "m", {{"id", 42}, {"query", "avg:x{service:pay}"}}),
       {{{"doc_id", "monitor_datadog_42"}, {"name", "42"}, {"queries", "avg:x{service:pay}"}}}},
  };
  for (const auto& [what, asset, expected] : cases) {
    // Adds the case's text to every failure inside this iteration.
    SCOPED_TRACE(what);
    const auto documents = transform_asset(asset);
    // The counts must agree before the documents are compared by position.
    ASSERT_EQ(documents.size(), expected.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      const auto actual = fields(documents[i]);
      // A field the document lacks shows as <absent>, so an expected field that was not produced
      // fails with a readable value.
      for (const auto& [key, value] : expected[i]) EXPECT_EQ(actual.count(key) ? actual.at(key) : "<absent>", value) << key;
    }
  }
}

TEST(Transform, DetailsOfDashboardsAndPanels) {
  OrderedJson widgets = OrderedJson::array();
  // The queries are m0 through m24, one per widget.
  for (int i = 0; i < 25; ++i) widgets.push_back({{"definition", {{"requests", {{{"q", "m" + std::to_string(i)}}}}}}});
  const auto datadog = fields(transform_asset(row(12, 102, "d", {{"widgets", widgets}})).at(0));
  // widget_count counts all 25 widgets, while the queries field holds only m0 to m9, joined by
  // single spaces.
  EXPECT_EQ(OrderedJson::parse(datadog.at("metadata_json"))["widget_count"], 25);
  EXPECT_EQ(datadog.at("queries"), "m0 m1 m2 m3 m4 m5 m6 m7 m8 m9");

  // This metadata has no dashboard wrapper: uid, title and panels sit at its top level. Document 0
  // is the dashboard, so at(1) is the one panel.
  const auto panel = fields(transform_asset(row(28, 302, "u",
      {{"uid", "u"}, {"title", "T"}, {"panels", {{{"id", 7}, {"type", "graph"}, {"targets",
          {{{"expr", "sum(rate(node_cpu_seconds_total{service=\"api\"}[1m])) by (instance) / on_call_total"},
            {"datasource", {{"type", "prometheus"}}}}}}}}}})).at(1));
  const OrderedJson details = OrderedJson::parse(panel.at("metadata_json"));
  // The numeric panel id is stored as text.
  EXPECT_EQ(details["panel_id"], "7");
  // The service comes from the quoted label inside the expression.
  EXPECT_EQ(details["related_services"], OrderedJson::array({"api"}));
  EXPECT_EQ(details["queries"][0]["query_language"], "promql");
  const auto metrics = details["queries"][0]["metrics"];
  // Names in the expression become metrics, the one before the label set among them, but not every
  // name: on_call_total, after the division, is left out.
  EXPECT_NE(std::find(metrics.begin(), metrics.end(), "node_cpu_seconds_total"), metrics.end());
  EXPECT_NE(std::find(metrics.begin(), metrics.end(), "sum"), metrics.end());  // before "("
  EXPECT_EQ(std::find(metrics.begin(), metrics.end(), "on_call_total"), metrics.end());
}

TEST(Transform, ServiceNamesFromUnescapedTexts) {
  // Values may be double-, single- or back-quoted or bare, the key matches in any case, and the
  // repeated api is listed once, in order of first appearance.
  EXPECT_EQ(extract_service_names("service=\"api\" job:'batch' APP=`web` namespace:prod service=api"),
            (std::vector<std::string>{"api", "batch", "web", "prod"}));
  EXPECT_TRUE(extract_service_names("").empty());
  // Spaces around the equals sign break the match, so nothing is found.
  EXPECT_TRUE(extract_service_names("service = api").empty());
}

TEST(JsonText, SeparatorsAndEscapes) {
  EXPECT_EQ(json_text(OrderedJson{{"a", OrderedJson::array({1, "b"})}, {"é", "Zürich 😀"}}),
            "{\"a\": [1, \"b\"], \"\\u00e9\": \"Z\\u00fcrich \\ud83d\\ude00\"}");
}

TEST(Constants, KindsAndPlatforms) {
  // Both checks are on exact values, and a connector the platform table does not know maps to
  // unknown, whether or not it is a connector type.
  EXPECT_TRUE(is_connector_type(77));
  EXPECT_FALSE(is_connector_type(78));  // METABASE
  EXPECT_FALSE(is_model_type(805));
  EXPECT_FALSE(is_model_type(1320));
  EXPECT_TRUE(is_model_type(9001));
  EXPECT_EQ(get_platform_for_connector(6), "aws");
  EXPECT_EQ(get_platform_for_connector(44), "gcp");
  EXPECT_EQ(get_platform_for_connector(2), "unknown");
  EXPECT_EQ(get_platform_for_connector(78), "unknown");
}

}  // namespace
}  // namespace transform_test
