// The Datadog family's pieces that need no network: APM templates and query
// building, dashboard template variables, and the asset builder's services
// and dashboards.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "families/datadog/datadog_asset_manager.h"
#include "families/datadog/apm_queries.h"
#include "families/datadog/widgets.h"
#include "core/framework/source_manager.h"

namespace morvane::toolkit::datadog {
namespace datadog_logic_test {
namespace {

TEST(DatadogApmTemplates, TwentyFourOperationsWithTheirGroups) {
  const auto& templates = apm_query_templates();
  EXPECT_EQ(templates.size(), 24u);
  EXPECT_EQ(templates.at("trace.django.request").size(), 3u);
  EXPECT_EQ(templates.at("trace.bullmq.publish").size(), 2u);
  EXPECT_EQ(templates.at("trace.django.request").at(2),
            (std::vector<std::string>{"p95:trace.django.request{{env:{env},service:{service}}}",
                                      "p99:trace.django.request{{env:{env},service:{service}}}"}));
}

TEST(DatadogApmTemplates, OperationKeys) {
  struct Case {
    const char* metric;
    const char* key;
  };
  for (const auto& [metric, key] : std::vector<Case>{
           {"trace.flask.request.hits", "trace.flask.request"},
           {"trace.flask.request.errors", "trace.flask.request"},
           {"trace.celery.beat.tick.duration", "trace.celery.beat.tick"},
           {"trace.http.server.request.apdex", "trace.http.server.request"},
           {"trace.redis.command", "trace.redis.command"},
           {"trace.custom.thing.latency_bucket", "trace.custom.thing"},
           {"custom.metric", "custom"},
           {"single", ""},
       }) {
    EXPECT_EQ(operation_key(metric), key) << metric;
  }
}

// Flask request is named by two metrics but yields its three template groups once (0 to 2), the
// unknown operation yields nothing, and the BullMQ create operation yields two (3 and 4), so five
// in all; the doubled braces of the templates end as single ones once env and service are filled.
TEST(DatadogApmTemplates, EachOperationOnceWithServiceAndEnvFilled) {
  const auto groups = build_queries(
      {"trace.flask.request.hits", "trace.flask.request.errors", "trace.unknown.op.hits", "trace.bullmq.create.hits"},
      "checkout", "staging");
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_EQ(groups[0], (std::vector<std::string>{"sum:trace.flask.request.hits{env:staging,service:checkout}.as_count()"}));
  EXPECT_EQ(groups[1][0], "sum:trace.flask.request.errors{env:staging,service:checkout}.as_count()");
  EXPECT_EQ(groups[2].size(), 2u);
  EXPECT_EQ(groups[3][0], "sum:trace.bullmq.create.hits{env:staging,service:checkout}.as_count()");
  EXPECT_EQ(groups[4][1], "p99:trace.bullmq.create{env:staging,service:checkout}");
  // A name with no matching operation template gives an empty result.
  EXPECT_TRUE(build_queries({"nothing"}).empty());
}

}  // namespace
}  // namespace datadog_logic_test
}  // namespace morvane::toolkit::datadog

namespace morvane::toolkit {
namespace datadog_logic_test {
namespace {

using core::protos::SourceModelType;

// Fixtures are read from the directory named by MORVANE_DATADOG_FIXTURES.
Json fixture(std::string_view name) {
  std::ifstream in(std::string(MORVANE_DATADOG_FIXTURES) + "/" + std::string(name));
  return Json::parse(in);
}

// The dashboard defines env (prefix env, default prod), environment (default staging), host (no
// default) and a nameless variable with a prefix.
TEST(DatadogTemplateVariables, PrefixOnlyWhenTheUserGaveTheValue) {
  const Json dashboard = {{"template_variables",
                           {{{"name", "env"}, {"prefix", "env"}, {"default", "prod"}},
                            {{"name", "environment"}, {"default", "staging"}},
                            {{"name", "host"}},
                            {{"prefix", "nameless"}}}}};
  struct Case {
    const char* user;
    const char* query;
    const char* expected;
  };
  // Each row shows the prefix rule. User {"env":"prod"} fills $env as "env:prod", while the same
  // value taken from the default gives bare "prod". Empty or non-JSON user text falls back to
  // defaults, host without a default becomes empty, and $unknown and a bare $ are left as written.
  // "$environment" is not read as $env followed by text, and in "$env.value" only "$env" is
  // replaced.
  for (const auto& [user, query, expected] : std::vector<Case>{
           {R"({"env": "prod"})", "avg:cpu{$env}", "avg:cpu{env:prod}"},
           {"{}", "avg:cpu{$env}", "avg:cpu{prod}"},
           {"", "avg:cpu{$env,$environment}", "avg:cpu{prod,staging}"},
           {R"({"env": "qa"})", "avg:cpu{$environment,$env.value}", "avg:cpu{staging,env:qa.value}"},
           {"not json", "avg:cpu{$env,$host,$unknown}", "avg:cpu{prod,,$unknown}"},
           {R"({"host": "web-1"})", "avg:cpu{host:$host} by {$}", "avg:cpu{host:web-1} by {$}"},
       }) {
    const auto values = datadog::template_values(dashboard, user);
    EXPECT_EQ(datadog::fill_template_variables(query, values), expected) << user << " | " << query;
  }
}

// The fixture's widgets become four panels, and a group widget becomes one panel rather than being
// flattened into its siblings.
TEST(DatadogAssets, DashboardPanelsComeFromTopLevelWidgetsAndGroupsOpenUp) {
  const Json asset = datadog_dashboard_asset(fixture("dashboard.json"));
  EXPECT_EQ(asset["id"], "abc-def-ghi");
  EXPECT_EQ(asset["title"], "Checkout overview");
  EXPECT_EQ(asset["template_variables"][0]["prefix"], "env");
  const Json& panels = asset["panels"];
  ASSERT_EQ(panels.size(), 4u);
  // A classic "q" request is one metric query named query1.
  EXPECT_EQ(panels[0]["widgets"][0]["queries"],
            (Json::array({{{"data_source", "metrics"}, {"name", "query1"},
                           {"query", "sum:trace.http.request.hits{service:checkout}.as_count()"}}})));
  // The first widget answers as a timeseries and the second as a scalar whose formula points at
  // query1.
  EXPECT_EQ(panels[0]["widgets"][0]["response_type"], "timeseries");
  EXPECT_EQ(panels[1]["widgets"][0]["response_type"], "scalar");
  EXPECT_EQ(panels[1]["widgets"][0]["formulas"][0]["formula"], "query1");
  // The group's panel holds its inner widget.
  EXPECT_EQ(panels[2]["id"], "3333");
  EXPECT_EQ(panels[2]["title"], "Details");
  ASSERT_EQ(panels[2]["widgets"].size(), 1u);
  EXPECT_EQ(panels[2]["widgets"][0]["id"], "4444");
  // A note widget has no requests, so its query list is empty rather than missing.
  EXPECT_EQ(panels[3]["widgets"][0]["widget_type"], "note");
  EXPECT_EQ(panels[3]["widgets"][0]["queries"], Json::array());

  // A hostmap request keyed "fill" with a "q" string is also read as a metric query.
  const Json fill = datadog_dashboard_asset(
      {{"id", "d"}, {"widgets", {{{"id", 7}, {"definition", {{"type", "hostmap"}, {"requests", {{"fill", {{"q", "avg:cpu{*}"}}}}}}}}}}});
  EXPECT_EQ(fill["panels"][0]["widgets"][0]["queries"][0]["query"], "avg:cpu{*}");
  // A query_table with a logs query answers as a scalar, and its query_string is copied into
  // "query" with the name query1.
  const Json table = datadog_dashboard_asset(
      {{"id", "d"},
       {"widgets",
        {{{"id", 8},
          {"definition",
           {{"type", "query_table"},
            {"requests", {{{"query", {{"data_source", "logs"}, {"query_string", "service:web"}}}}}}}}}}}});
  EXPECT_EQ(table["panels"][0]["widgets"][0]["response_type"], "scalar");
  EXPECT_EQ(table["panels"][0]["widgets"][0]["queries"][0],
            (Json{{"data_source", "logs"}, {"name", "query1"}, {"query", "service:web"}}));
}

TEST(DatadogAssets, ServicesKeepFilteredFamiliesAndGatherEnvironments) {
  const Json raw = {{"checkout",
                     {{"prod", {{"calls", {"payments"}}}},
                      {"metrics",
                       {{{"id", "trace.http.request.hits"}, {"family", "trace"}, {"tags", {"service:checkout", "env:staging"}}},
                        {{"id", "checkout.orders"}, {"family", "checkout"}, {"tags", {"env:qa"}}}}}}},
                    {"cart", {{"metrics", Json::array()}}}};
  const DatadogAssetManager manager;
  // Options list each service with its metrics' families in order; cart has no metrics, so its
  // family list is empty.
  EXPECT_EQ(manager.get_asset_options(SourceModelType::DATADOG_SERVICE, raw),
            (Json{{"services",
                   {{{"name", "cart"}, {"metric_families", Json::array()}},
                    {{"name", "checkout"}, {"metric_families", {"trace", "checkout"}}}}}}));

  const Connector connector;
  // With no filter, every service in raw becomes an asset, here two.
  const Json all = manager.get_asset_values(connector, Json::object(), SourceModelType::DATADOG_SERVICE, raw);
  ASSERT_EQ(all["datadog"]["assets"].size(), 2u);
  // Filtering to checkout with only the trace family keeps one asset and drops checkout.orders.
  // Environments come from the service's own "prod" key and the kept metric's env:staging tag, and
  // qa is absent because its metric was filtered out.
  const Json filtered = manager.get_asset_values(
      connector, {{"datadog_service", {{"services", {{{"name", "checkout"}, {"metric_families", {"trace"}}}}}}}},
      SourceModelType::DATADOG_SERVICE, raw);
  ASSERT_EQ(filtered["datadog"]["assets"].size(), 1u);
  const Json& asset = filtered["datadog"]["assets"][0];
  EXPECT_EQ(asset["type"], "DATADOG_SERVICE");
  EXPECT_EQ(asset["datadog_service"]["environments"], (Json{"prod", "staging"}));
  EXPECT_EQ(asset["datadog_service"]["metrics"],
            (Json::array({{{"metric", "trace.http.request.hits"},
                           {"metric_family", "trace"},
                           {"tags", {"service:checkout", "env:staging"}}}})));

  // A filter keyed by a model type other than the one asked for is rejected; the inner catch
  // checks the message, then rethrows so EXPECT_THROW still sees the error.
  EXPECT_THROW(
      {
        try {
          manager.get_asset_values(connector, {{"datadog_dashboard", Json::object()}}, SourceModelType::DATADOG_SERVICE, raw);
        } catch (const ToolkitError& error) {
          EXPECT_STREQ(error.what(), "Invalid filter: datadog_dashboard");
          throw;
        }
      },
      ToolkitError);
  // The service manager has no options for monitors; FAIL() marks the test failed if no error is
  // thrown.
  try {
    manager.get_asset_options(SourceModelType::DATADOG_MONITOR, raw);
    FAIL();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Unsupported model type: DATADOG_MONITOR");
  }
}

}  // namespace
}  // namespace datadog_logic_test
}  // namespace morvane::toolkit
