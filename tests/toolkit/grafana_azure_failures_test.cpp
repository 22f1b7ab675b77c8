// Failures told as failures for Grafana's proxied reads, Mimir's query,
// Azure's listings and tasks, and MongoDB's task: the failure table over the
// Loki query through Grafana, a dashboard's variables, Mimir's query and
// Azure's two tasks, and a walk
// table for Azure's listings beyond the workspaces (one bound across a walk
// over several listings); MongoDB's task names a refused connection, a silent
// server and refused credentials apart. Servers that never answer are met
// side by side, so that they cost one short time-out together.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/errors.h"
#include "families/azure/azure_metadata_extractor.h"
#include "families/azure/azure_source_manager.h"
#include "families/grafana/grafana_api_processor.h"
#include "families/grafana/grafana_source_manager.h"
#include "families/grafana/mimir_source_manager.h"
#include "families/mongodb/mongodb_processor.h"
#include "families/mongodb/mongodb_source_manager.h"
#include "tests/support/azure_hosts.h"
#include "tests/support/fake_node_server.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

#ifndef MORVANE_GRAFANA_FIXTURES
#error "MORVANE_GRAFANA_FIXTURES must name tests/toolkit/fixtures/grafana"
#endif
#ifndef MORVANE_FAKE_MONGODB
#error "MORVANE_FAKE_MONGODB must name tests/fakes/fake_mongodb.mjs"
#endif

namespace morvane::toolkit {
namespace grafana_azure_failures_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::SilentPort;
using morvane::testing::VendorFailureCase;

// Secrets that the fixtures' TearDown checks never appear in any log line.
constexpr const char* kGrafanaKey = "glsa_failures-NeverLogged-77";
constexpr const char* kAzureSecret = "az~failures-NeverLogged-31";
// The tenant names the token route, /<tenant>/oauth2/v2.0/token.
constexpr const char* kTenant = "tenant-9";
// The log query posts to a route built from this workspace ID.
constexpr const char* kWorkspace = "4b2c1a9e-0d3f-4c55-9a61-2f7b8e0c1d23";
// The metrics task reads this VM. Its path plus the insights suffix is the metrics route.
const std::string kVm = "/subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Compute/virtualMachines/vm-1";
// A sign-in HTML page. The walk tables expect its title to show up in the recorded failure.
const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in to continue</title></head><body>Password</body></html>";

// A 200 answer with a JSON body.
Json ok(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }
// A 200 that is HTML rather than JSON.
Json html_page() { return {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", kPage}}; }
// The body shape the shared failure table fills with the vendor's words for Grafana's refusals.
Json message_body(const std::string& words) { return Json{{"message", words}}; }

// A one-hour range: the lower bound is inclusive (geq) and the upper exclusive (lt), 3600 seconds
// apart.
TimeRange hour() {
  TimeRange range;
  range.set_time_geq(1765670400);
  range.set_time_lt(1765674000);
  return range;
}

//! A task's outcome as the failure table reads it: a thrown failure, or a
//! text result naming an error (Grafana's executors answer their failures
//! so), is a failure; anything else a success.
Json task_outcome(const std::function<TaskOutcome()>& run) {
  try {
    const TaskOutcome outcome = run();
    for (const auto& result : outcome.results) {
      const std::string text = result.text().output().value();
      // The first result whose text contains Error decides, and its text is kept as the error.
      if (text.find("Error") != std::string::npos) return {{"success", false}, {"error", text}};
    }
    // Reached only when nothing was thrown and no result mentions Error.
    return {{"success", true}};
  } catch (const std::exception& error) {
    // Any std::exception counts as a failure, and its what() text is kept as the error.
    return {{"success", false}, {"error", error.what()}};
  }
}

// ---------------------------------------------------------------- Grafana

void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  // Appends one typed key to the connector.
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// A Grafana connector for host, with the API key and SSL_VERIFY set to true.
Connector grafana_connector(const std::string& host) {
  Connector connector;
  connector.set_type(core::protos::GRAFANA);
  connector.mutable_name()->set_value("grafana");
  add_key(connector, core::protos::GRAFANA_HOST, host);
  add_key(connector, core::protos::GRAFANA_API_KEY, kGrafanaKey);
  add_key(connector, core::protos::SSL_VERIFY, "true");
  return connector;
}

// A Loki log query against data source loki-main.
GrafanaTask loki_task() {
  GrafanaTask task;
  task.set_type(GrafanaTask::LOKI_DATASOURCE_LOG_QUERY);
  task.mutable_loki_datasource_log_query()->mutable_datasource_uid()->set_value("loki-main");
  task.mutable_loki_datasource_log_query()->mutable_logql_query()->set_value("{app=\"checkout\"}");
  return task;
}

// The label-values read through Grafana's data source proxy. The dashboard's variable gets its
// values here, so this is the route each row replaces.
const std::string kLabelValues = "GET /api/datasources/proxy/uid/prom-main/api/v1/label/job/values";
// Mimir's range query route, the one each Mimir row replaces.
const std::string kMimirRange = "GET /prometheus/api/v1/query_range";

//! A dashboard with one variable whose values come from the label values
//! endpoint, and the routes that answer everything but those values.
Json dashboard_routes() {
  // Its values come from label_values(up, job) on prom-main, which reads kLabelValues.
  const Json variable = {{"name", "job"},
                         {"type", "query"},
                         {"datasource", {{"type", "prometheus"}, {"uid", "prom-main"}}},
                         {"query", "label_values(up, job)"}};
  // The dashboard and its data source always answer, so only the label-values route decides each
  // row.
  return {{"GET /api/dashboards/uid/svc",
           ok({{"dashboard", {{"title", "Service"}, {"templating", {{"list", Json::array({variable})}}}}}})},
          {"GET /api/datasources/uid/prom-main", ok({{"uid", "prom-main"}, {"type", "prometheus"}})}};
}

//! A dashboard's variables as the table reads them: a variable whose values
//! could not be read is the failure, with the words kept for it.
Json variables_outcome(const std::string& base) {
  try {
    const Json answer = GrafanaApiProcessor(base, kGrafanaKey, "true").get_dashboard_variables("svc", Json::object(), hour());
    // A variable_errors entry means a value read failed; its dump is kept as the error words.
    if (answer.contains("variable_errors")) return {{"success", false}, {"error", answer["variable_errors"].dump()}};
    // With no error, the only accepted values are a single empty string, which is what
    // Prometheus's own empty list gives here.
    EXPECT_EQ(answer["variables"]["job"], Json::array({""})) << answer.dump();
    return {{"success", true}};
  } catch (const std::exception& error) {
    return {{"success", false}, {"error", error.what()}};
  }
}

// Fixture that points Grafana and Mimir at one fake, replaced for each row, or at a closed port.
class GrafanaProxiedReads : public ::testing::Test {
 protected:
  void TearDown() override {
    // No log line may hold the Grafana key, whichever rows ran.
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kGrafanaKey), std::string::npos) << line;
  }
  //! The fake answering `routes`, `answer` on `route`, or the closed port's
  //! address for that row.
  std::string base_for(Json routes, const std::string& route, const Json& answer) {
    // A row marked closed_port starts no fake and gets the closed port's address instead.
    if (answer.is_object() && answer.value("closed_port", false)) {
      return "http://127.0.0.1:" + std::to_string(closed_.port());
    }
    // routes is taken by value, so the row's answer lands on route without changing the caller's
    // routes.
    routes[route] = answer;
    // The fake is started on the first row and replaced on later ones; its URL becomes the host.
    return morvane::testing::start_or_replace(fake_, dir_.path(), {{"routes", routes}}).url();
  }

  morvane::testing::TempDir dir_{"morvane-grafana-failures"};
  // A port with no listener, for rows whose connection must be refused.
  morvane::testing::ClosedPort closed_;
  // Empty until the first row starts it.
  std::unique_ptr<FakeVendor> fake_;
  morvane::testing::ToolkitLogLines log_;
};

// "No log entries found" only for Loki's own result: its frames, none of
// them with a line. The data source's own error, reported inside a 200, is
// the task's failure with its words.
TEST_F(GrafanaProxiedReads, TheLokiQueryThroughGrafanaTellsEveryFailure) {
  // The shared shape-failure rows minus stall, which runs in the side-by-side test at the end.
  auto cases = morvane::testing::without_row(
      morvane::testing::vendor_shape_failure_cases(message_body, "a Loki query result"), "stall");
  // Grafana answers 200, but reference A reports 400 with the data source's words, and both must
  // reach the failure.
  cases.push_back({"the data source's error inside a 200",
                   ok({{"results", {{"A", {{"status", 400}, {"error", "parse error at line 1, col 7"}}}}}}),
                   {"Loki data source answered 400", "parse error at line 1, col 7"}});
  // Results hold only reference B, so the A query's frames are missing, and the task must not read
  // that as an empty result.
  cases.push_back({"another reference's frames", ok({{"results", {{"B", {{"frames", Json::array()}}}}}}),
                   {"200", "not a Loki query result"}});
  // Loki's own empty answer: reference A, status 200, no frames. The table takes it as the one
  // answer that is not a failure.
  const Json own_empty = ok({{"results", {{"A", {{"status", 200}, {"frames", Json::array()}}}}}});
  morvane::testing::expect_vendor_failures_told(
      cases,
      [&](const Json& answer) {
        // Each row builds its own connector to that row's fake or to the closed port.
        const Connector connector = grafana_connector(base_for(Json::object(), "POST /api/ds/query", answer));
        return task_outcome([&] {
          return GrafanaSourceManager().execute_loki_datasource_log_query(hour(), loki_task(), &connector);
        });
      },
      own_empty);
  // The own-empty answer runs once more to check the exact success text.
  const Connector connector = grafana_connector(base_for(Json::object(), "POST /api/ds/query", own_empty));
  const auto outcome = GrafanaSourceManager().execute_loki_datasource_log_query(hour(), loki_task(), &connector);
  EXPECT_EQ(outcome.results.at(0).text().output().value(), "No log entries found for query: {app=\"checkout\"}");
}

// A variable whose values cannot be read keeps none and says why in
// Grafana's words; Prometheus's own empty list is no failure.
TEST_F(GrafanaProxiedReads, ADashboardVariableThatCannotBeReadSaysWhy) {
  // The shared rows for a list of label values, with the stall row removed.
  const auto cases = morvane::testing::without_row(
      morvane::testing::vendor_shape_failure_cases(message_body, "a list of label values", {{"status", "success"}}),
      "stall");
  // Prometheus's empty list, status success with empty data, is the answer that must not fail.
  morvane::testing::expect_vendor_failures_told(
      cases, [&](const Json& answer) { return variables_outcome(base_for(dashboard_routes(), kLabelValues, answer)); },
      ok({{"status", "success"}, {"data", Json::array()}}));

  // A filter refused as a parse error is dropped once; the retry's refusal
  // is the variable's failure.
  const Json refusals = Json::array({{{"status", 400}, {"json", {{"error", "1:5: parse error: unexpected"}}}},
                                     {{"status", 400}, {"json", {{"error", "bad data"}}}}});
  const Json told = variables_outcome(base_for(dashboard_routes(), kLabelValues, refusals));
  // The error carries the second answer's words, so the first refusal was retried, not reported.
  EXPECT_NE(told.value("error", "").find("Grafana answered 400: bad data"), std::string::npos) << told.dump();
}

// Reads a JSON fixture from the Grafana fixture directory named at build time.
Json grafana_fixture(const std::string& name) {
  std::ifstream in(std::string(MORVANE_GRAFANA_FIXTURES) + "/" + name);
  return Json::parse(in);
}

// A data source's own error inside a 200, or an answer without the query's
// frames, fails the metric query and the dashboard run: never "No data
// found" nor the raw answer as a success.
TEST_F(GrafanaProxiedReads, ErrorsInsideA200FailTheMetricQueryAndTheDashboardRun) {
  GrafanaTask metric;
  metric.set_type(GrafanaTask::PROMETHEUS_DATASOURCE_METRIC_EXECUTION);
  metric.mutable_prometheus_datasource_metric_execution()->mutable_datasource_uid()->set_value("prom-main");
  // The expression lacks its closing parenthesis, matching the parse error the reported answer
  // carries.
  metric.mutable_prometheus_datasource_metric_execution()->mutable_promql_expression()->set_value("rate(x[5m]");
  GrafanaTask dashboard;
  dashboard.set_type(GrafanaTask::EXECUTE_ALL_DASHBOARD_PANELS);
  dashboard.mutable_execute_all_dashboard_panels()->mutable_dashboard_uid()->set_value("svc-overview");
  // The dashboard run reads the dashboard and the data source list from fixtures. Both tasks then
  // post to /api/ds/query, the route each case fills.
  const Json routes = {{"GET /api/dashboards/uid/svc-overview", ok(grafana_fixture("dashboard.json"))},
                       {"GET /api/datasources", ok(grafana_fixture("datasources.json"))}};
  // A 200 whose reference A reports status 400 and the data source's own error.
  const Json reported = ok({{"results", {{"A", {{"status", 400}, {"error", "bad_data: 1:11: parse error: unclosed"}}}}}});
  // Each answer paired with the parts its failure text must hold: the data source's words, or 200
  // and the shape that was expected.
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {reported, {"answered", "bad_data: 1:11: parse error: unclosed"}},
      {ok({{"message", "ok"}}), {"200", "not a query result"}},
  };
  for (const auto& [answer, told] : cases) {
    const Connector connector = grafana_connector(base_for(routes, "POST /api/ds/query", answer));
    // Both tasks run against the same answer and connector.
    for (const auto& [name, task] : {std::pair{"metric query", metric}, std::pair{"dashboard run", dashboard}}) {
      const Json outcome = task_outcome([&] {
        return task.type() == GrafanaTask::EXECUTE_ALL_DASHBOARD_PANELS
                   ? GrafanaSourceManager().execute_all_dashboard_panels(hour(), task, &connector)
                   : GrafanaSourceManager().execute_prometheus_datasource_metric_execution(hour(), task, &connector);
      });
      // value defaults to true, so an outcome without a success field also fails this check.
      EXPECT_EQ(outcome.value("success", true), false) << name << ": " << outcome.dump();
      for (const auto& part : told) {
        EXPECT_NE(outcome.value("error", "").find(part), std::string::npos) << name << ": " << part << " not in " << outcome;
      }
    }
  }
}

// A Mimir connector carrying the tenant under X_SCOPE_ORG_ID.
Connector mimir_connector(const std::string& host) {
  Connector connector;
  connector.set_type(core::protos::GRAFANA_MIMIR);
  add_key(connector, core::protos::MIMIR_HOST, host);
  add_key(connector, core::protos::X_SCOPE_ORG_ID, "tenant-9");
  return connector;
}

// A PromQL query for up on job api.
PromQlTask mimir_task() {
  PromQlTask task;
  task.set_type(PromQlTask::PROMQL_METRIC_EXECUTION);
  task.mutable_promql_metric_execution()->mutable_promql_expression()->set_value("up{job=\"api\"}");
  return task;
}

// "No data returned from Mimir" only for Prometheus's own empty matrix.
TEST_F(GrafanaProxiedReads, TheMimirQueryTellsEveryFailure) {
  // Prometheus's error envelope: status error, with the words under error.
  const auto words = [](const std::string& text) { return Json{{"status", "error"}, {"error", text}}; };
  auto cases = morvane::testing::without_row(
      morvane::testing::vendor_shape_failure_cases(words, "a query result", {{"status", "success"}}), "stall");
  // The baseline is Prometheus's own empty matrix, the only answer here that must not fail.
  morvane::testing::expect_vendor_failures_told(
      cases,
      [&](const Json& answer) {
        const Connector connector = mimir_connector(base_for(Json::object(), kMimirRange, answer));
        return task_outcome([&] { return MimirSourceManager().execute_promql_metric_execution(hour(), mimir_task(), &connector); });
      },
      ok({{"status", "success"}, {"data", {{"resultType", "matrix"}, {"result", Json::array()}}}}));
}

// ------------------------------------------------------------------ Azure

Connector azure_connector() {
  // An Azure connector with subscription, tenant, client ID, and the secret that must stay out of
  // the logs.
  Connector connector;
  connector.set_type(core::protos::AZURE);
  connector.mutable_name()->set_value("azure");
  add_key(connector, core::protos::AZURE_SUBSCRIPTION_ID, "sub-1");
  add_key(connector, core::protos::AZURE_TENANT_ID, kTenant);
  add_key(connector, core::protos::AZURE_CLIENT_ID, "app-1");
  add_key(connector, core::protos::AZURE_CLIENT_SECRET, kAzureSecret);
  return connector;
}

// A log query on the workspace that takes five Syslog rows.
AzureTask log_task() {
  AzureTask task;
  task.set_type(AzureTask::FILTER_LOG_EVENTS);
  task.mutable_filter_log_events()->mutable_workspace_id()->set_value(kWorkspace);
  task.mutable_filter_log_events()->mutable_filter_query()->set_value("Syslog | take 5");
  return task;
}

// Percentage CPU metrics for the VM.
AzureTask metrics_task() {
  AzureTask task;
  task.set_type(AzureTask::FETCH_METRICS);
  task.mutable_fetch_metrics()->mutable_resource_id()->set_value(kVm);
  task.mutable_fetch_metrics()->mutable_metric_names()->set_value("Percentage CPU");
  return task;
}

// The workspace query route for the log task.
const std::string kLogRoute = "POST /v1/workspaces/" + std::string(kWorkspace) + "/query";
const std::string kMetricsRoute = "GET " + kVm + "/providers/microsoft.insights/metrics";
// The SQL servers listing and the resource groups listing of sub-1.
const std::string kServers = "/subscriptions/sub-1/providers/Microsoft.Sql/servers";
const std::string kGroups = "/subscriptions/sub-1/resourcegroups";

// A server's database listing. The servers listed below use this path minus /databases as their
// IDs.
std::string databases_of(const std::string& server) {
  return "/subscriptions/sub-1/resourceGroups/rg/providers/Microsoft.Sql/servers/" + server + "/databases";
}

//! A page of `count` named items from `first`, and a nextLink to `path`
//! when more follow.
Json azure_page(const std::string& path, int first, int count, bool more) {
  // For example, azure_page(p, 0, 2, true) gives item-0 and item-1, with ids p/item-0 and p/item-1
  // and a nextLink ending $skiptoken=2.
  Json values = Json::array();
  for (int index = first; index < first + count; ++index) {
    values.push_back({{"id", path + "/item-" + std::to_string(index)}, {"name", "item-" + std::to_string(index)}});
  }
  Json page = {{"value", values}};
  // The nextLink is an absolute management.azure.com address, set only when more pages follow.
  if (more) page["nextLink"] = "https://management.azure.com" + path + "?$skiptoken=" + std::to_string(first + count);
  return ok(page);
}

//! `total` items in pages of 1,000 (the last one shorter).
Json azure_pages(const std::string& path, int total) {
  // For 1500: a page of 1000 with a nextLink, then 500 without one. For 3: one page and no
  // nextLink. For 0: no pages.
  Json pages = Json::array();
  for (int first = 0; first < total; first += 1000) {
    pages.push_back(azure_page(path, first, std::min(1000, total - first), first + 1000 < total));
  }
  return pages;
}

// Azure's error envelope, with code Failed and the given message.
Json azure_failure(int status, const std::string& words) {
  return {{"status", status}, {"json", {{"error", {{"code", "Failed"}, {"message", words}}}}}};
}

//! Every failure recorded for `step`, one per line.
std::string failures_of(const SourceMetadataExtractor& extractor, const std::string& step) {
  // Joins each failure recorded for step, one per line; an empty string means none was recorded.
  std::string all;
  for (const auto& failure : extractor.failures()) {
    if (failure.step == step) all += failure.error + "\n";
  }
  return all;
}

// Fixture on the fixed-host fake for Azure's hosts; tests serve their routes with serve or
// start_fake.
class AzureListingsAndTasks : public morvane::testing::FixedHostTest<morvane::testing::azure_hosts> {
 protected:
  void TearDown() override {
    // No log line may hold the client secret.
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kAzureSecret), std::string::npos) << line;
  }
  //! The fake with a token and `routes`.
  void serve(Json routes) {
    // Every serve adds a token answer for the tenant, so sign-in succeeds before the call under
    // test.
    routes["POST /" + std::string(kTenant) + "/oauth2/v2.0/token"] = ok({{"access_token", "eyJ.t"}, {"expires_in", 3599}});
    start_fake(routes);
  }
  morvane::testing::ToolkitLogLines log_;
};

// The log query and the metrics, Azure's two tasks: a refusal, a page, an
// empty body or JSON of another shape is the task's failure, never "No data
// returned"; Azure's own empty answer is none.
TEST_F(AzureListingsAndTasks, BothTasksTellEveryFailure) {
  // Shared by both tasks' closed-port rows.
  const morvane::testing::ClosedPort closed;
  // Azure's error envelope, the shape the failure rows fill with their words.
  const auto words = [](const std::string& text) { return Json{{"error", {{"code", "Failed"}, {"message", text}}}}; };
  // One of Azure's two tasks: its route, the shape its failure must name, how to run it, and
  // Azure's own empty answer.
  struct Task {
    std::string name, route, expected;
    std::function<TaskOutcome(const AzureSourceManager&, const Connector&)> run;
    Json empty;
  };
  // The log query's empty answer is one table without rows; the metrics' empty answer is an empty
  // value list.
  const std::vector<Task> tasks = {
      {"log query", kLogRoute, "not a query result",
       [](const AzureSourceManager& azure, const Connector& connector) {
         return azure.execute_filter_log_events(hour(), log_task(), &connector);
       },
       ok({{"tables", {{{"name", "PrimaryResult"}, {"columns", {{{"name", "Message"}}}}, {"rows", Json::array()}}}}})},
      {"metrics", kMetricsRoute, "not a list of metrics",
       [](const AzureSourceManager& azure, const Connector& connector) {
         return azure.execute_fetch_metrics(hour(), metrics_task(), &connector);
       },
       ok({{"value", Json::array()}})},
  };
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.name);
    // Azure's answer rows without stall, which the last test runs.
    auto cases = morvane::testing::without_row(morvane::testing::vendor_answer_failure_cases(words), "stall");
    // A 200 with no body at all must name the empty body.
    cases.push_back({"empty 200", {{"status", 200}, {"body", ""}}, {"200", "empty body"}});
    // JSON without the expected fields must name the shape the task wanted.
    cases.push_back({"JSON of another shape", ok({{"unexpected", "shape"}}), {"200", task.expected}});
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const Json& answer) {
          // Each row restarts the fake with the token route and this task's answer.
          serve({{task.route, answer}});
          std::optional<morvane::testing::ScopedEnv> nowhere;
          // For the closed-port row, MORVANE_TEST_CONNECT_TO maps all three hosts on port 443 onto
          // the closed port, for this row only.
          if (answer.value("closed_port", false)) {
            const std::string port = std::to_string(closed.port());
            nowhere.emplace("MORVANE_TEST_CONNECT_TO", "management.azure.com:443:127.0.0.1:" + port +
                                                           ",login.microsoftonline.com:443:127.0.0.1:" + port +
                                                           ",api.loganalytics.io:443:127.0.0.1:" + port);
          }
          const Connector connector = azure_connector();
          const AzureSourceManager azure;
          return task_outcome([&] { return task.run(azure, connector); });
        },
        task.empty);
  }
}

// A walk table for a listing beyond the workspaces, and for a walk over
// several listings (each SQL server's databases) that shares one bound.
TEST_F(AzureListingsAndTasks, ListingsAreReadToTheirEndOrOneBoundAndKeptOnAFailure) {
  // One walk row: the routes served, the count to keep and the parts the failure must hold.
  struct Case {
    std::string name;
    Json routes;
    size_t kept;
    std::vector<std::string> told;  // empty: nothing recorded
  };
  // Two servers whose IDs are their database paths less the 10-character /databases, so each
  // server leads to the database route set for it.
  const Json two_servers = ok({{"value",
                                {{{"id", databases_of("s1").substr(0, databases_of("s1").size() - 10)}, {"name", "s1"}},
                                 {{"id", databases_of("s2").substr(0, databases_of("s2").size() - 10)}, {"name", "s2"}}}}});
  // 1500 groups arrive in two pages and all are kept. When page 2 fails or is HTML, the 2 items
  // from page 1 are kept and the failure names page 2.
  const std::vector<Case> groups = {
      {"to the end", {{"GET " + kGroups, azure_pages(kGroups, 1500)}}, 1500, {}},
      {"a later page fails",
       {{"GET " + kGroups, Json::array({azure_page(kGroups, 0, 2, true), azure_failure(500, "Backend unavailable")})}},
       2,
       {"page 2 of items failed after 2 were listed", "500", "Backend unavailable"}},
      {"an HTML page mid-walk", {{"GET " + kGroups, Json::array({azure_page(kGroups, 0, 2, true), html_page()})}}, 2,
       {"page 2", "HTML page", "Sign in to continue"}},
  };
  for (const auto& c : groups) {
    SCOPED_TRACE("resource groups: " + c.name);
    serve(c.routes);
    AzureConnectorMetadataExtractor extractor("refresh-1", "azure", "sub-1", kTenant, "app-1", kAzureSecret);
    // The returned count is what was kept, including the items listed before a failure.
    EXPECT_EQ(extractor.extract_resource_groups().size(), c.kept);
    const std::string recorded = failures_of(extractor, "extract_resource_groups");
    // A row with nothing to tell requires that no failure was recorded.
    if (c.told.empty()) {
      EXPECT_EQ(recorded, "");
    }
    for (const auto& part : c.told) EXPECT_NE(recorded.find(part), std::string::npos) << part << " not in: " << recorded;
  }

  // Servers count toward the shared bound. s1's 3 plus s2's 2 give 5 kept. In the bound row, 2
  // servers plus 2500 + 2498 databases reach 5000, so s2 is cut. When s1's page 2 fails, 2 servers
  // and 2 databases were listed (the 4 in the text), and s1's 2 plus s2's 1 give 3. After s1 fails
  // whole, s2 is still walked.
  const std::vector<Case> databases = {
      {"both servers to the end",
       {{"GET " + kServers, two_servers},
        {"GET " + databases_of("s1"), azure_pages(databases_of("s1"), 3)},
        {"GET " + databases_of("s2"), azure_pages(databases_of("s2"), 2)}},
       5,
       {}},
      // Two servers and 4,998 databases make the walk's 5,000.
      {"more than the bound across servers",
       {{"GET " + kServers, two_servers},
        {"GET " + databases_of("s1"), azure_pages(databases_of("s1"), 2500)},
        {"GET " + databases_of("s2"), azure_pages(databases_of("s2"), 2600)}},
       4998,
       {"s2", "stopped at 5000 items"}},
      {"a later page of one server fails",
       {{"GET " + kServers, two_servers},
        {"GET " + databases_of("s1"),
         Json::array({azure_page(databases_of("s1"), 0, 2, true), azure_failure(503, "Throttled backend")})},
        {"GET " + databases_of("s2"), azure_pages(databases_of("s2"), 1)}},
       3,
       {"s1", "failed after 4 were listed", "503", "Throttled backend"}},
      {"one server's listing fails whole",
       {{"GET " + kServers, two_servers},
        {"GET " + databases_of("s1"), azure_failure(403, "Not allowed to read databases")},
        {"GET " + databases_of("s2"), azure_pages(databases_of("s2"), 1)}},
       1,
       {"s1", "403", "Not allowed to read databases"}},
      {"an HTML page mid-walk",
       {{"GET " + kServers, two_servers},
        {"GET " + databases_of("s1"), Json::array({azure_page(databases_of("s1"), 0, 2, true), html_page()})},
        {"GET " + databases_of("s2"), azure_pages(databases_of("s2"), 1)}},
       3,
       {"HTML page", "Sign in to continue"}},
  };
  for (const auto& c : databases) {
    SCOPED_TRACE("SQL databases: " + c.name);
    serve(c.routes);
    AzureConnectorMetadataExtractor extractor("refresh-1", "azure", "sub-1", kTenant, "app-1", kAzureSecret);
    // The count is databases kept, never servers.
    EXPECT_EQ(extractor.extract_sql_databases().size(), c.kept);
    const std::string recorded = failures_of(extractor, "extract_sql_databases");
    if (c.told.empty()) {
      EXPECT_EQ(recorded, "");
    }
    for (const auto& part : c.told) EXPECT_NE(recorded.find(part), std::string::npos) << part << " not in: " << recorded;
  }
}

// ---------------------------------------------------------------- MongoDB


Connector mongodb_connector(const std::string& uri) {
  // A MongoDB connector with only the connection string.
  Connector connector;
  connector.set_type(core::protos::MONGODB);
  connector.mutable_name()->set_value("mongodb");
  add_key(connector, core::protos::MONGODB_CONNECTION_STRING, uri);
  return connector;
}

// Finds every document (filter {}) in shop.orders, with a timeout of 5.
MongoDBTask find_task() {
  MongoDBTask task;
  task.set_type(MongoDBTask::DATA_FETCH);
  auto* fields = task.mutable_data_fetch();
  fields->mutable_database()->set_value("shop");
  fields->mutable_collection()->set_value("orders");
  fields->mutable_filters()->set_value("{}");
  fields->mutable_timeout()->set_value(5);
  return task;
}

// The task, not only the connection test, names the fault in the driver's
// words: a wrong address or a stopped server, a hung one, a wrong password.
TEST(MongodbTaskFailures, ARefusedConnectionASilentServerAndRefusedCredentialsAreToldApart) {
  // A port with no listener, and one that answers nothing.
  const morvane::testing::ClosedPort closed;
  const SilentPort silent;
  morvane::testing::TempDir dir("morvane-mongodb-failures");
  // The script gives shop.orders with no documents and makes saslStart fail, so signing in with
  // credentials is refused.
  const Json script = {{"collections", {{"shop.orders", Json::array()}}},
                       {"errors", {{"saslStart", {{"code", 18}, {"errmsg", "Authentication failed."}}}}}};
  // Runs the Node script as a MongoDB server, reading its behaviour from the script file.
  morvane::testing::FakeNodeServer server(MORVANE_FAKE_MONGODB, dir.path() / "script.json", script.dump(), "-");
  const std::string password = "m0ngo-NeverShown-5";
  // Builds a direct-connection URI with one-second selection and connect limits, so refusal and
  // silence both end quickly. Credentials also select PLAIN, which the scripted saslStart error
  // answers.
  const auto address = [](int port, const std::string& credentials = "") {
    return "mongodb://" + credentials + "127.0.0.1:" + std::to_string(port) +
           "/?directConnection=true&serverSelectionTimeoutMS=1000&connectTimeoutMS=1000" +
           (credentials.empty() ? "" : "&authMechanism=PLAIN");
  };
  // The closed port must be told as refused, naming the address. The silent port must be told as
  // no answer in time. The scripted server with a user and password must be told as refused
  // credentials, quoting the server's Authentication text.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {address(closed.port()), {"the server refused the connection", "127.0.0.1"}},
      {address(silent.port()), {"the server did not answer in time"}},
      {address(server.port(), "reader:" + password + "@"), {"the server refused the credentials", "Authentication"}},
  };
  for (const auto& [uri, told] : cases) {
    const Connector connector = mongodb_connector(uri);
    // Every case fails, so the outcome carries the error text the checks below read.
    const Json outcome = task_outcome([&] { return MongoDBSourceManager().execute_mongo_query({}, find_task(), &connector); });
    const std::string error = outcome.value("error", "");
    EXPECT_EQ(error.rfind("Error while executing MongoDB task: ", 0), 0u) << error;
    for (const auto& part : told) EXPECT_NE(error.find(part), std::string::npos) << part << " not in: " << error;
    // The password in the URI must never appear in the error.
    EXPECT_EQ(error.find(password), std::string::npos) << error;
  }
}

// -------------------------------------------------------- silent servers

// Every stall row of this file at once: Grafana's two reads, Mimir's query,
// and Azure's connection test and two tasks against a sign-in that never
// answers. The connection test names what it could not check.
TEST_F(AzureListingsAndTasks, SilentServersAreTimeOutsSideBySide) {
  morvane::testing::TempDir dir("morvane-grafana-silent");
  Json grafana_routes = dashboard_routes();
  // The three Grafana-side reads all stall on one fake: the Loki query, the label values and
  // Mimir's range query.
  grafana_routes["POST /api/ds/query"] = {{"stall", true}};
  grafana_routes[kLabelValues] = {{"stall", true}};
  grafana_routes[kMimirRange] = {{"stall", true}};
  FakeVendor grafana(dir.path(), {{"routes", grafana_routes}}, false);
  // Azure's sign-in stalls, so every Azure call hangs at the token request before reaching its own
  // route.
  start_fake({{"POST /" + std::string(kTenant) + "/oauth2/v2.0/token", {{"stall", true}}}});

  // The Grafana connector, and the Mimir one below, both point at the same stalling fake.
  const Connector grafana_at = grafana_connector(grafana.url());
  const Connector azure = azure_connector();
  // Turns a call that returns nothing into a success-or-failure outcome.
  const auto as_failure = [](const std::function<void()>& call) { return morvane::testing::outcome_of(call); };
  morvane::testing::expect_stalls_told_side_by_side({
      {"Grafana Loki query",
       [&] {
         return task_outcome(
             [&] { return GrafanaSourceManager().execute_loki_datasource_log_query(hour(), loki_task(), &grafana_at); });
       }},
      {"Grafana dashboard variables", [&] { return variables_outcome(grafana.url()); }},
      {"Mimir query",
       [&] {
         const Connector mimir = mimir_connector(grafana.url());
         return task_outcome(
             [&] { return MimirSourceManager().execute_promql_metric_execution(hour(), mimir_task(), &mimir); });
       }},
      {"Azure connection test",
       [&] {
         // The connection test cannot sign in, so it must name the workspace listing as unchecked.
         Json told = as_failure([] { AzureApiProcessor("sub-1", kTenant, "app-1", kAzureSecret).test_connection(); });
         EXPECT_NE(told.value("error", "").find("the workspace listing was not checked"), std::string::npos)
             << told.dump();
         return told;
       }},
      {"Azure log query",
       [&] { return task_outcome([&] { return AzureSourceManager().execute_filter_log_events(hour(), log_task(), &azure); }); }},
      {"Azure metrics",
       [&] { return task_outcome([&] { return AzureSourceManager().execute_fetch_metrics(hour(), metrics_task(), &azure); }); }},
  });
}

}  // namespace
}  // namespace grafana_azure_failures_test
}  // namespace morvane::toolkit
