// The Grafana, Grafana Loki and Mimir processors and executors against the
// loopback vendor fake speaking their wire formats: recorded requests,
// results, failure texts, certificate checks and what the logs carry.
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "families/grafana/grafana_api_processor.h"
#include "families/grafana/grafana_loki_api_processor.h"
#include "families/grafana/mimir_api_processor.h"
#include "families/grafana/grafana_loki_source_manager.h"
#include "families/grafana/grafana_source_manager.h"
#include "families/grafana/mimir_source_manager.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

#ifndef MORVANE_GRAFANA_FIXTURES
#error "MORVANE_GRAFANA_FIXTURES must name tests/toolkit/fixtures/grafana"
#endif

namespace grafana_executor_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// The API key every connector and processor here is given; the last certificate test scans each
// log line, HTTP log line and error text to check that this exact value appears in none of them.
constexpr const char* kKey = "glsa_secret-key-0123456789";

// Reads the named fixture file from the fixtures directory and returns its whole text as one
// string.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(MORVANE_GRAFANA_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// Parses the fixture text as JSON, so a fixture that is not valid JSON makes the calling test fail
// at this point.
Json fixture(const std::string& name) { return Json::parse(fixture_text(name)); }

// Builds one route answer for the fake: a status code plus a body held as text. `ok` serialises
// its JSON body so the fake can serve it verbatim.
Json ok(const Json& body) { return {{"status", 200}, {"body", body.dump()}}; }
Json status(int code, std::string body) { return {{"status", code}, {"body", std::move(body)}}; }

//! Every toolkit log line while it lives.
using LogCapture = morvane::testing::ToolkitLogLines;

//! A recorded request's path and decoded query parameters.
struct Sent {
  // The request's method and its URL up to the first '?'.
  std::string method, path;
  // Query pairs in the order they were sent, with repeated keys kept as separate pairs.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers as the fake recorded them. The body is parsed JSON, or null when the request sent no
  // body.
  Json headers, body;

  // Returns the first value recorded for the key. An absent key gives nullopt, and a key sent
  // without '=' gives an empty string.
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [key, value] : query) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Reverses form encoding: "%XX" becomes the byte with that hex value and '+' becomes a space. For
// example "a%7Cb+c" decodes to "a|b c". A '%' too close to the end for two hex digits is copied as
// it stands.
std::string decode(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16)));
      at += 2;
    } else {
      out.push_back(text[at] == '+' ? ' ' : text[at]);
    }
  }
  return out;
}

// Turns the fake's request log into Sent records in arrival order, so `.back()` is always the
// latest request and indexes follow call order.
std::vector<Sent> sent(const FakeVendor& fake) {
  std::vector<Sent> all;
  for (const auto& record : fake.requests()) {
    Sent one;
    one.method = record["method"];
    const std::string url = record["url"];
    // Only the first '?' splits path from query, and a URL without one has an empty query.
    const size_t mark = url.find('?');
    one.path = url.substr(0, mark);
    if (mark != std::string::npos) {
      std::stringstream parts(url.substr(mark + 1));
      for (std::string part; std::getline(parts, part, '&');) {
        // Each part is split at its first '=', so a value may itself contain '=' after decoding.
        const size_t equals = part.find('=');
        one.query.emplace_back(decode(part.substr(0, equals)),
                               equals == std::string::npos ? "" : decode(part.substr(equals + 1)));
      }
    }
    one.headers = record["headers"];
    const std::string body = record["body"];
    // A request with no body, such as a GET, gets a null Json instead of failing the parse.
    one.body = body.empty() ? Json() : Json::parse(body);
    all.push_back(std::move(one));
  }
  return all;
}

// Appends one key of the given type to the connector; several keys can be added to the same
// connector.
void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// A Grafana connector with host, API key and SSL_VERIFY. Passing "true" as the default means
// certificate checks are on unless a test asks otherwise.
Connector grafana_connector(const std::string& host, const std::string& ssl_verify = "true") {
  Connector connector;
  connector.set_type(core::protos::GRAFANA);
  connector.mutable_name()->set_value("grafana");
  add_key(connector, core::protos::GRAFANA_HOST, host);
  add_key(connector, core::protos::GRAFANA_API_KEY, kKey);
  add_key(connector, core::protos::SSL_VERIFY, ssl_verify);
  return connector;
}

// Builds the task window in epoch seconds: `time_geq` is the inclusive start and `time_lt` the
// exclusive end.
TimeRange window(uint64_t from, uint64_t to) {
  TimeRange range;
  range.set_time_geq(from);
  range.set_time_lt(to);
  return range;
}
// A 3600-second window. Requests carry it in milliseconds, so the ds query body expects
// "1765670400000" and "1765674000000".
const TimeRange kHour = window(1765670400, 1765674000);

// Converts a result proto into JSON so fields can be checked by their proto names.
Json as_json(const PlaybookTaskResult& result) { return proto_to_dict(&result); }

// The first result of an outcome with what it hands on as text read back
// into it, as the framework does.
Json first_folded(TaskOutcome outcome) {
  // The outcome is taken by value, so folding its bulk texts back into the results never changes
  // the caller's copy.
  fold_bulk_texts(outcome);
  return as_json(outcome.results.at(0));
}
std::string text_of(const TaskOutcome& outcome) {
  // Records a failure unless there is exactly one result. An empty outcome yields "" so the test
  // goes on checking instead of indexing past the end.
  EXPECT_EQ(outcome.results.size(), 1u);
  return outcome.results.empty() ? "" : outcome.results[0].text().output().value();
}

class GrafanaTest : public ::testing::Test {
 protected:
  // Each fake gets its own name ("vendor0", "vendor1", …) in the shared temp directory, so one
  // test can run several fakes side by side.
  FakeVendor start(const Json& routes) { return FakeVendor(dir_.path(), Json{{"routes", routes}}, true, next_name()); }
  std::string next_name() { return "vendor" + std::to_string(count_++); }

  // A temporary directory that every fake in the test works in.
  TempDir dir_{"morvane-grafana"};
  // Catches toolkit log lines for the whole test, so checks can run after the calls that logged
  // them.
  LogCapture log_;
  // The counter behind `next_name`; it only ever grows within one test.
  int count_ = 0;
};

// Leaves the interval field unset when none is given, so tests can tell an unset interval apart
// from an explicit 0.
GrafanaTask metric_task(const std::string& uid, const std::string& expression, std::optional<uint64_t> interval) {
  GrafanaTask task;
  task.set_type(GrafanaTask::PROMETHEUS_DATASOURCE_METRIC_EXECUTION);
  auto* metric = task.mutable_prometheus_datasource_metric_execution();
  metric->mutable_datasource_uid()->set_value(uid);
  metric->mutable_promql_expression()->set_value(expression);
  if (interval) metric->mutable_interval()->set_value(*interval);
  return task;
}

// Runs the same query with the interval unset, set to 0 and set to 30. The first two both send
// intervalMs 60000, and 30 sends 30000, which is the interval in seconds times 1000.
TEST_F(GrafanaTest, MetricQuerySendsOneQueryAndReturnsItsSeries) {
  auto fake = start({{"/api/ds/query", ok(fixture("ds_query_prometheus.json"))}});
  GrafanaSourceManager manager;
  // A host without scheme is https: this one speaks http, so give it.
  const Connector plain = grafana_connector(fake.url("/#/dashboards"));
  for (const auto& [interval, expected_ms] : std::vector<std::pair<std::optional<uint64_t>, int>>{
           {std::nullopt, 60000}, {0, 60000}, {30, 30000}}) {
    auto outcome =
        manager.execute_prometheus_datasource_metric_execution(kHour, metric_task("prom-main", "rate(x[5m])", interval), &plain);
    ASSERT_EQ(outcome.results.size(), 1u);
    const Json result = as_json(outcome.results[0]);
    EXPECT_EQ(result["type"], "TIMESERIES");
    EXPECT_EQ(result["timeseries"]["labeled_metric_timeseries"].size(), 2u);
    // The result links to Grafana's explore view built on the connector's host, compared by prefix
    // only.
    EXPECT_EQ(result["metadata"]["link"].get<std::string>().rfind(fake.url("/explore?schemaVersion=1&panes="), 0), 0u);
    // Each loop pass sends one request, so the last recorded request belongs to the current pass.
    const Sent request = sent(fake).back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/ds/query");
    EXPECT_EQ(request.headers["authorization"], std::string("Bearer ") + kKey);
    EXPECT_EQ(request.headers["content-type"], "application/json");
    // From and to go out as millisecond strings: 1765670400 × 1000.
    EXPECT_EQ(request.body["from"], "1765670400000");
    EXPECT_EQ(request.body["to"], "1765674000000");
    // Exactly one query goes out: refId "A", the datasource by uid, 70 data points and the
    // interval derived above.
    EXPECT_EQ(request.body["queries"],
              (Json::array({{{"expr", "rate(x[5m])"}, {"refId", "A"}, {"datasource", {{"uid", "prom-main"}}},
                             {"maxDataPoints", 70}, {"intervalMs", expected_ms}}})));
  }
  // The downstream log line names the datasource, the PromQL text and an offset of 0.
  EXPECT_TRUE(log_.has(
      "Playbook Task Downstream Request: Type -> Grafana, Datasource_Uid -> prom-main, Promql_Metric_Query -> "
      "rate(x[5m]), Offset -> 0"));
}

TEST_F(GrafanaTest, MetricQueryFailuresAreTextsWithTheirLink) {
  // The fake hands out these answers one per call, in order: 429, then 500, then frames with no
  // series.
  auto fake = start({{"/api/ds/query",
                      Json::array({status(429, "slow down"), status(500, "{\"message\":\"boom\"}"),
                                   ok(Json{{"results", {{"A", {{"frames", Json::array()}}}}}})})}});
  const Connector connector = grafana_connector(fake.url());
  GrafanaSourceManager manager;
  const auto task = metric_task("prom-main", "up", std::nullopt);

  // A rate limit is a failure, not "no data".
  auto limited = manager.execute_prometheus_datasource_metric_execution(kHour, task, &connector);
  // A 429 is reported as a rate-limit failure, with the body text in parentheses, and never as an
  // empty result.
  EXPECT_EQ(text_of(limited), "Error while executing Grafana task: Grafana answered 429: the rate limit was reached (slow down)");
  // The explore link stays in the metadata even when the query failed.
  EXPECT_TRUE(as_json(limited.results[0])["metadata"].contains("link"));
  // The rate-limit log line starts with this text, and the response headers follow it.
  EXPECT_TRUE(log_.has("Grafana query API responded with 429 (rate limited). Headers: "));

  auto failed = manager.execute_prometheus_datasource_metric_execution(kHour, task, &connector);
  // Only the prefix is fixed for a 500; the rest of the text is left free.
  EXPECT_EQ(text_of(failed).rfind("Error while executing Grafana task: ", 0), 0u) << text_of(failed);

  // Frames without series: the raw answer comes back.
  auto empty = manager.execute_prometheus_datasource_metric_execution(kHour, task, &connector);
  // Frames without any series fall back to an API_RESPONSE result holding the raw body.
  const Json raw = as_json(empty.results[0]);
  EXPECT_EQ(raw["type"], "API_RESPONSE");
  EXPECT_TRUE(raw["api_response"]["response_body"].contains("results"));

  // A null connector fails before any request is made, which is why only three requests reach the
  // fake.
  EXPECT_EQ(text_of(manager.execute_prometheus_datasource_metric_execution(kHour, task, nullptr)),
            "Task execution Failed:: No Grafana source found");
  EXPECT_EQ(sent(fake).size(), 3u);
}

// Empty panel IDs or template variables leave those fields unset, so the dashboard's own values
// apply.
GrafanaTask dashboard_task(const std::string& uid, const std::string& panel_ids = "",
                           const std::string& template_variables = "") {
  GrafanaTask task;
  task.set_type(GrafanaTask::EXECUTE_ALL_DASHBOARD_PANELS);
  auto* run = task.mutable_execute_all_dashboard_panels();
  run->mutable_dashboard_uid()->set_value(uid);
  if (!panel_ids.empty()) run->mutable_panel_ids()->set_value(panel_ids);
  if (!template_variables.empty()) run->mutable_template_variables()->set_value(template_variables);
  return task;
}

TEST_F(GrafanaTest, DashboardRunResolvesVariablesAndDataSourcesAndReadsEachPanelType) {
  // The dashboard run fetches the dashboard, then the datasource list, then posts one ds query
  // carrying every panel's targets.
  auto fake = start({{"/api/dashboards/uid/svc-overview", ok(fixture("dashboard.json"))},
                     {"/api/datasources", ok(fixture("datasources.json"))},
                     {"/api/ds/query", ok(fixture("ds_query_dashboard.json"))}});
  const Connector connector = grafana_connector(fake.url());
  GrafanaSourceManager manager;

  auto outcome = manager.execute_all_dashboard_panels(kHour, dashboard_task("svc-overview"), &connector);
  // A dashboard run gives a list with one result per panel that returned data.
  ASSERT_TRUE(outcome.is_list);
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_EQ(as_json(outcome.results[0])["type"], "TIMESERIES");
  EXPECT_EQ(as_json(outcome.results[1])["type"], "TABLE");
  const Json stat = as_json(outcome.results[2]);
  // A stat panel is read as a table, and its value sits in the second column of the first row.
  EXPECT_EQ(stat["table"]["rows"][0]["columns"][1]["value"], "12.5");
  // The dashboard link carries the window in milliseconds, timezone utc and one var- parameter per
  // variable value. Multi-valued namespace repeats its parameter once per value, in order.
  EXPECT_EQ(stat["metadata"]["link"],
            fake.url("/d/svc-overview?from=1765670400000&to=1765674000000&timezone=utc&var-datasource=prom-main"
                     "&var-job=api&var-namespace=a&var-namespace=b"));

  // Every panel's queries go out in a single POST, so the last request holds all of them.
  const Json queries = sent(fake).back().body["queries"];
  ASSERT_EQ(queries.size(), 3u);
  // A multi-valued variable is substituted as a regex alternation, here a|b.
  EXPECT_EQ(queries[0]["expr"], "sum(rate(http_requests_total{namespace=~\"a|b\"}[2m])) by (pod)");
  EXPECT_EQ(queries[0]["datasource"], (Json{{"uid", "prom-main"}}));
  // The legacy data source written as a name resolves through the name map.
  EXPECT_EQ(queries[1]["expr"], "topk(5, errors_total{job=~\"api\"})");
  EXPECT_EQ(queries[1]["datasource"], (Json{{"uid", "prom-main"}}));
  EXPECT_EQ(queries[2]["refId"], "C");
  // Every query, whatever its panel, asks for 70 data points.
  for (const auto& query : queries) EXPECT_EQ(query["maxDataPoints"], 70);
  // Panel 4's target points at a uid the datasource list lacks, so it is skipped and logged. That
  // leaves the 3 queries counted in the next log line.
  EXPECT_TRUE(log_.has("Skipping query for panel 4 due to invalid datasource UID: missing-uid"));
  EXPECT_TRUE(log_.has("Dashboard UID -> svc-overview, Executing 3 queries across all panels."));

  // Overrides: a literal whose text value holds commas becomes a list; a
  // panel filter keeps panel 1 alone.
  manager.execute_all_dashboard_panels(kHour, dashboard_task("svc-overview", " 1 ,", "{'namespace': 'x, y'}"),
                                       &connector);
  const Json filtered = sent(fake).back().body["queries"];
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["expr"], "sum(rate(http_requests_total{namespace=~\"x|y\"}[2m])) by (pod)");

  // A list is not a dict, so the override is rejected and logged, and the run goes on with the
  // dashboard's own values.
  manager.execute_all_dashboard_panels(kHour, dashboard_task("svc-overview", "", "[1, 2]"), &connector);
  EXPECT_TRUE(log_.has("Template variables from task is not a valid dict or JSON object: [1, 2]"));
  // A value that is not a plain literal fails to parse, and the error is appended after the logged
  // text.
  manager.execute_all_dashboard_panels(kHour, dashboard_task("svc-overview", "", "{'a': open('x')}"), &connector);
  EXPECT_TRUE(log_.has("Failed to process template_variables: {'a': open('x')}, error: "));

  // A filter matching no panel ends the run with this text instead of sending an empty query list.
  EXPECT_EQ(text_of(manager.execute_all_dashboard_panels(kHour, dashboard_task("svc-overview", "99"), &connector)),
            "No valid metric queries could be found for dashboard UID: svc-overview matching filter IDs: 99");
}

TEST_F(GrafanaTest, DashboardRunSendsAtMost36Queries) {
  // Four panels of ten targets each make 40 candidate queries, every one with refId "A" and a
  // distinct expression number of panel × 100 + target.
  Json panels = Json::array();
  for (int panel = 1; panel <= 4; ++panel) {
    Json targets = Json::array();
    for (int target = 0; target < 10; ++target) {
      targets.push_back({{"refId", "A"}, {"expr", "up{p=\"" + std::to_string(panel * 100 + target) + "\"}"}});
    }
    panels.push_back({{"id", panel}, {"type", "timeseries"}, {"title", "P"}, {"datasource", {{"uid", "prom-main"}}},
                      {"targets", targets}});
  }
  auto fake = start({{"/api/dashboards/uid/big", ok(Json{{"dashboard", {{"uid", "big"}, {"panels", panels}}}})},
                     {"/api/datasources", ok(fixture("datasources.json"))},
                     {"/api/ds/query", ok(Json{{"results", Json::object()}})}});
  const Connector connector = grafana_connector(fake.url());
  GrafanaSourceManager manager;
  // An empty results object becomes the no-data text.
  EXPECT_EQ(text_of(manager.execute_all_dashboard_panels(kHour, dashboard_task("big"), &connector)),
            "No data found for the given query");
  const Json queries = sent(fake).back().body["queries"];
  // Only 36 of the 40 go out. Panels 1 to 3 give 30, and targets 0 to 5 of panel 4 give the last
  // 6.
  ASSERT_EQ(queries.size(), 36u);
  std::string ids;
  for (const auto& query : queries) ids += query["refId"].get<std::string>();
  // RefIds are reassigned in send order, A to Z and then 0 to 9, ignoring the targets' own "A".
  EXPECT_EQ(ids, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  // The 36th query is panel 4's target 5: 4 × 100 + 5 = 405.
  EXPECT_EQ(queries[35]["expr"], "up{p=\"405\"}");
  EXPECT_TRUE(log_.has("Reached maximum query limit (36). Skipping remaining targets for dashboard."));
}

TEST_F(GrafanaTest, DashboardRunFailuresNameTheDashboard) {
  auto fake = start({{"/api/dashboards/uid/svc-overview", ok(fixture("dashboard.json"))},
                     {"/api/dashboards/uid/gone", status(404, "{\"message\":\"Dashboard not found\"}")},
                     {"/api/datasources", ok(fixture("datasources.json"))},
                     {"/api/ds/query", Json::array({status(400, "{\"message\":\"bad query\"}"),
                                                    status(404, "nothing here"), status(429, "")})}});
  const Connector connector = grafana_connector(fake.url());
  GrafanaSourceManager manager;
  // Only a 400 is worded as a Grafana API error. Other statuses and a failed dashboard fetch are
  // worded as task execution errors, and each text names the dashboard.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"svc-overview", "Grafana API error for dashboard svc-overview: Grafana answered 400: bad query"},
      {"svc-overview", "Error executing Grafana task for dashboard svc-overview: Grafana answered 404: nothing here"},
      {"svc-overview",
       "Error executing Grafana task for dashboard svc-overview: Grafana answered 429: the rate limit was reached"},
      {"gone", "Error executing Grafana task for dashboard gone: Failed to fetch dashboard details for UID: gone, None"},
  };
  for (const auto& [uid, text] : cases) {
    auto outcome = manager.execute_all_dashboard_panels(kHour, dashboard_task(uid), &connector);
    EXPECT_EQ(text_of(outcome), text);
    // Every failure still carries a link to the dashboard by its uid.
    EXPECT_EQ(as_json(outcome.results[0])["metadata"]["link"].get<std::string>().rfind(fake.url("/d/" + uid), 0), 0u);
  }
  // The datasource uid is logged once per query, and all three queries use prom-main.
  EXPECT_TRUE(log_.has("data sources used: prom-main, prom-main, prom-main"));
}

TEST_F(GrafanaTest, LokiThroughGrafanaCleansTheQueryAndTabulatesLines) {
  // The first Loki query gets two log lines; the second gets frames with no rows.
  auto fake = start({{"/api/ds/query", Json::array({ok(fixture("ds_query_loki.json")),
                                                    ok(Json{{"results", {{"A", {{"frames", Json::array()}}}}}})})}});
  const Connector connector = grafana_connector(fake.url());
  GrafanaSourceManager manager;
  GrafanaTask task;
  task.set_type(GrafanaTask::LOKI_DATASOURCE_LOG_QUERY);
  task.mutable_loki_datasource_log_query()->mutable_datasource_uid()->set_value("loki-main");
  // The LogQL is written with a backtick-quoted label, a newline and runs of spaces, so the
  // cleaning step has something to change.
  task.mutable_loki_datasource_log_query()->mutable_logql_query()->set_value("{app=`checkout`}\n   |=  \"card  declined\"");

  // The rows come as text beside the result and read back into its table.
  auto outcome = manager.execute_loki_datasource_log_query(kHour, task, &connector);
  // The rows travel as one bulk text beside the result, and the table has no rows until that text
  // is read back.
  ASSERT_EQ(outcome.bulk_texts.size(), 1u);
  EXPECT_EQ(as_json(outcome.results[0])["table"].count("rows"), 0u);
  add_rows_from_text(outcome.results[0], outcome.bulk_texts[0]);
  const Json result = as_json(outcome.results[0]);
  // The cleaned query: backticks become double quotes and the newline plus its spaces collapse to
  // one space. The double space inside the quoted filter is kept.
  const std::string cleaned = "{app=\"checkout\"} |= \"card  declined\"";
  EXPECT_EQ(result["type"], "TABLE");
  EXPECT_EQ(result["table"]["raw_query"], "Execute ```" + cleaned + "```");
  EXPECT_EQ(result["table"]["total_count"], "2");
  const Json columns = result["table"]["rows"][0]["columns"];
  // Each row starts with a UTC timestamp column, then the log line, then one column per stream
  // label.
  EXPECT_EQ(columns[0], (Json{{"name", "timestamp"}, {"value", "2025-12-14 00:00:00 UTC"}}));
  EXPECT_EQ(columns[1]["value"], "payment failed: card declined");
  EXPECT_EQ(columns[2], (Json{{"name", "app"}, {"value", "checkout"}}));

  const Json query = sent(fake).back().body["queries"][0];
  // The Loki query names the datasource type, asks for at most 1000 lines newest first, and uses a
  // 2000 ms interval with 70 data points.
  EXPECT_EQ(query, (Json{{"refId", "A"}, {"expr", cleaned}, {"queryType", "range"},
                         {"datasource", {{"type", "loki"}, {"uid", "loki-main"}}}, {"editorMode", "code"},
                         {"direction", "backward"}, {"maxLines", 1000}, {"step", ""}, {"legendFormat", ""},
                         {"maxDataPoints", 70}, {"intervalMs", 2000}}));
  EXPECT_TRUE(log_.has("Type -> Grafana Loki, Datasource_Uid -> loki-main, LogQL_Query -> " + cleaned +
                       ", Max_Lines -> 1000, Direction -> backward"));

  // An answer with no rows yields a text that repeats the cleaned query.
  EXPECT_EQ(text_of(manager.execute_loki_datasource_log_query(kHour, task, &connector)),
            "No log entries found for query: " + cleaned);
}

TEST_F(GrafanaTest, AlertRulesFallThroughEndpointsAndFlattenTheRuler) {
  // Both ruler endpoints answer 404 here, so the provisioning endpoint is tried third.
  auto fallthrough = start({{"/api/ruler/grafana/api/v1/rules", status(404, "not found")},
                            {"/api/ruler/api/v1/rules", status(404, "not found")},
                            {"/api/v1/provisioning/alert-rules", ok(fixture("provisioning.json"))}});
  // A fake whose first ruler endpoint answers, so no fallback is needed.
  auto ruler = start({{"/api/ruler/grafana/api/v1/rules", ok(fixture("ruler.json"))}});
  // An empty ruler object, a 500 and an empty provisioning list together must end in an empty rule
  // list.
  auto nothing = start({{"/api/ruler/grafana/api/v1/rules", ok(Json::object())},
                        {"/api/ruler/api/v1/rules", status(500, "")},
                        {"/api/v1/provisioning/alert-rules", ok(Json::array())}});
  GrafanaSourceManager manager;
  GrafanaTask task;
  task.set_type(GrafanaTask::FETCH_ALERT_RULES);

  const Connector first = grafana_connector(fallthrough.url());
  const Json provisioned = first_folded(manager.execute_fetch_alert_rules(kHour, task, &first));
  // The provisioning answer is wrapped with a count and the list of rules.
  EXPECT_EQ(provisioned["api_response"]["response_body"]["count"], 1);
  EXPECT_EQ(provisioned["api_response"]["response_body"]["alert_rules"][0]["uid"], "p1");
  // The alert-rules result links to the alerting list on the host.
  EXPECT_EQ(provisioned["metadata"]["link"], fallthrough.url("/alerting/list"));
  // All three endpoints were called, in order, before the provisioning answer was used.
  EXPECT_EQ(sent(fallthrough).size(), 3u);

  const Connector second = grafana_connector(ruler.url());
  const Json flat = first_folded(manager.execute_fetch_alert_rules(kHour, task, &second));
  const Json rules = flat["api_response"]["response_body"]["alert_rules"];
  // The ruler answer's groups are flattened into one list of rules.
  ASSERT_EQ(rules.size(), 3u);
  // Each flattened rule carries its namespace and group name beside its own fields.
  EXPECT_EQ(rules[0]["namespace"], "payments");
  EXPECT_EQ(rules[0]["group"], "latency");
  EXPECT_EQ(rules[2]["namespace"], "platform");
  EXPECT_EQ(rules[2]["grafana_alert"]["title"], "Node down");

  const Connector third = grafana_connector(nothing.url());
  const Json none = first_folded(manager.execute_fetch_alert_rules(kHour, task, &third));
  // With no rules anywhere the body is still well formed: an empty list and a count of 0.
  EXPECT_EQ(none["api_response"]["response_body"], (Json{{"alert_rules", Json::array()}, {"count", 0}}));
  // The fall-through failure is logged, not turned into an error result.
  EXPECT_TRUE(log_.has("All alert rule API endpoints returned 404 or failed"));
  EXPECT_TRUE(log_.has("Playbook Task Downstream Request: Type -> Grafana FETCH_ALERT_RULES"));
}

// The ruler's answer is read in place, rule by rule; an answer the in-place
// reading does not take (a key written with escapes) is read whole. Both
// flatten alike: groups without rules and rules that are no objects are
// left out, the namespaces in order of their names, every number as the
// result's body holds it.
TEST_F(GrafanaTest, AlertRulesReadInPlaceFlattenAsTheWholeAnswerDoes) {
  // Namespace "ops" holds one rule. The other namespace holds group "g" with one rule object and
  // the number 5, a group "empty" with no rules, and the string "junk", so everything the
  // flattening must drop appears once.
  const auto answer = [](const std::string& space) {
    return R"({"ops": [{"rules": [{"for": "1m"}], "name": "h"}], ")" + space +
           R"(": [{"name": "g", "interval": "1m", "rules": [{"grafana_alert": {"uid": "x",)" +
           R"( "data": [{"relativeTimeRange": {"from": 600.0, "to": 0}}]}}, 5]}, {"name": "empty"}, "junk"]})";
  };
  // Only the two rule objects survive. The tested namespace sorts before "ops" in both cases, so
  // its rule comes first.
  const auto expected = [](const std::string& space) {
    return Json::parse(R"([{"grafana_alert": {"uid": "x", "data": [{"relativeTimeRange": {"from": 600, "to": 0}}]},)"
                       R"( "namespace": ")" + space + R"(", "group": "g"}, {"for": "1m", "namespace": "ops", "group": "h"}])");
  };
  struct Case {
    std::string written;  // the namespace's key as the answer writes it
    std::string name;
  } cases[] = {{"checkout", "checkout"}, {"R\\u0026D", "R&D"}};
  for (const auto& c : cases) {
    // The body is served as raw text, not via ok(), so the escape reaches the reader exactly as
    // written.
    auto fake = start({{"/api/ruler/grafana/api/v1/rules", {{"status", 200}, {"body", answer(c.written)}}}});
    const Connector connector = grafana_connector(fake.url());
    GrafanaTask task;
    task.set_type(GrafanaTask::FETCH_ALERT_RULES);
    // A fresh manager per case, so nothing carries over from the first case.
    TaskOutcome outcome = GrafanaSourceManager().execute_fetch_alert_rules(kHour, task, &connector);
    // The flattened rules come back as one bulk text that has to be folded into the result.
    ASSERT_EQ(outcome.bulk_texts.size(), 1u) << c.name;
    const Json body = first_folded(std::move(outcome))["api_response"]["response_body"];
    EXPECT_EQ(body["count"], 2) << c.name;
    EXPECT_EQ(body["alert_rules"], expected(c.name)) << c.name;
    // The processor's own call returns the same flattened list, whichever reading path took the
    // answer.
    EXPECT_EQ(GrafanaApiProcessor(fake.url(), "key").fetch_alert_rules(), expected(c.name)) << c.name;
  }
}

TEST_F(GrafanaTest, ProcessorCallsReadTheirAnswersAndEncodePaths) {
  // Label value lookups go through the datasource proxy; the label name is part of the path.
  const std::string values_path = "/api/datasources/proxy/uid/prom-main/api/v1/label/job/values";
  // Routes are matched on encoded paths: uid "a/b c" must arrive as a%2Fb%20c.
  auto fake = start({{"/api/datasources", ok(fixture("datasources.json"))},
                     {"/api/search", ok(fixture("search.json"))},
                     {"/api/health", ok(Json{{"database", "ok"}, {"version", "11.3.0"}})},
                     {"/api/dashboards/uid/a%2Fb%20c", ok(Json{{"dashboard", {{"uid", "a/b c"}}}})},
                     {"/api/datasources/proxy/uid/loki-main/loki/api/v1/labels",
                      ok(Json{{"status", "success"}, {"data", {"app", "level"}}})},
                     {values_path, Json::array({status(400, "{\"error\":\"1:5: parse error: unexpected \\\"=\\\"\"}"),
                                                ok(Json{{"status", "success"}, {"data", {"api", "web"}}}),
                                                status(400, "bad data")})}});
  GrafanaApiProcessor processor(fake.url(), kKey, "true");
  EXPECT_TRUE(processor.test_connection());
  EXPECT_EQ((*processor.check_api_health())["version"], "11.3.0");
  EXPECT_EQ(processor.fetch_data_sources()->size(), 3u);
  EXPECT_EQ((*processor.fetch_dashboards())[1]["uid"], "k8s-pods");
  EXPECT_EQ((*processor.fetch_dashboard_details("a/b c"))["dashboard"]["uid"], "a/b c");
  // The default prometheus datasource is chosen by type from the datasource list.
  EXPECT_EQ((*processor.get_default_datasource_by_type("prometheus"))["uid"], "prom-main");
  // Asking for a type with no default yields an empty result, not an error.
  EXPECT_FALSE(processor.get_default_datasource_by_type("loki"));
  EXPECT_EQ(*processor.fetch_loki_labels("loki-main"), (Json{"app", "level"}));

  // A filter refused as a parse error is dropped once; other refusals are
  // failures in Grafana's words.
  const auto range = window(100, 200);
  // The first request is refused as a parse error, so it is retried once without the match filter.
  // The retry gets the values.
  EXPECT_EQ(processor.fetch_dashboard_variable_label_values("prom-main", "job", "up{ns=~\"a|b\"}", range),
            (Json{"api", "web"}));
  // The "up" call takes the plain 400, which is thrown with Grafana's text rather than retried.
  try {
    (void)processor.fetch_dashboard_variable_label_values("prom-main", "job", "up");
    ADD_FAILURE() << "a refusal gave values";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Grafana answered 400: bad data");
  }
  std::vector<Sent> label_calls;
  for (auto& request : sent(fake)) {
    if (request.path == values_path) label_calls.push_back(request);
  }
  ASSERT_EQ(label_calls.size(), 3u);
  // The first request carried the filter and the window as epoch seconds.
  EXPECT_EQ(label_calls[0].param("match[]"), "up{ns=~\"a|b\"}");
  EXPECT_EQ(label_calls[0].param("start"), "100");
  EXPECT_EQ(label_calls[0].param("end"), "200");
  // The retry drops match[] but keeps the window.
  EXPECT_FALSE(label_calls[1].param("match[]"));
  EXPECT_EQ(label_calls[1].param("start"), "100");
  // The call without a window still sends its filter.
  EXPECT_EQ(label_calls[2].param("match[]"), "up");

  // An empty query list is rejected with a ToolkitError.
  EXPECT_THROW(processor.panel_query_datasource_api(range, Json::array(), 1000), ToolkitError);
  // Every request recorded in this test carried the bearer key.
  for (const auto& request : sent(fake)) EXPECT_EQ(request.headers["authorization"], std::string("Bearer ") + kKey);
}

TEST_F(GrafanaTest, DashboardVariablesResolveInOrderWithTheirDependencies) {
  // The datasource is fetched by uid on top of the list, and the job label values come back with a
  // duplicate.
  auto fake = start({{"/api/dashboards/uid/svc-overview", ok(fixture("dashboard.json"))},
                     {"/api/datasources", ok(fixture("datasources.json"))},
                     {"/api/datasources/uid/prom-main", ok(fixture("datasources.json")[0])},
                     {"/api/datasources/proxy/uid/prom-main/api/v1/label/job/values",
                      ok(Json{{"status", "success"}, {"data", {"worker", "api", "api"}}})}});
  const Connector connector = grafana_connector(fake.url());
  GrafanaSourceManager manager;
  GrafanaTask task;
  task.set_type(GrafanaTask::FETCH_DASHBOARD_VARIABLES);
  task.mutable_fetch_dashboard_variables()->mutable_dashboard_uid()->set_value("svc-overview");

  const Json result = as_json(manager.execute_fetch_dashboard_variables(kHour, task, &connector).results[0]);
  ASSERT_EQ(result["type"], "API_RESPONSE") << result;
  const Json body = result["api_response"]["response_body"];
  EXPECT_EQ(body["dashboard_title"], "Service Overview");
  // Variables resolve in dependency order. The job values are deduplicated and sorted: worker,
  // api, api become api, worker.
  EXPECT_EQ(body["variables"], (Json{{"datasource", {"prom-main", "prom-edge"}},
                                     {"namespace", {"a", "b"}},
                                     {"job", {"api", "worker"}}}));
  // Each variable lists the variables its query refers to; here only job depends on namespace.
  EXPECT_EQ(body["variable_dependencies"],
            (Json{{"datasource", Json::array()}, {"namespace", Json::array()}, {"job", {"namespace"}}}));
  EXPECT_NE(result["metadata"]["link"].get<std::string>().find("editview=variables"), std::string::npos);
  // The job lookup substitutes the resolved namespace values as the regex alternation a|b.
  EXPECT_EQ(sent(fake).back().param("match[]"), "up{namespace=~\"a|b\"}");

  // Fixed variables win; an unreadable text is logged and ignored.
  task.mutable_fetch_dashboard_variables()->mutable_fixed_variables()->set_value("{'namespace': 'prod.eu'}");
  const Json fixed = as_json(manager.execute_fetch_dashboard_variables(kHour, task, &connector).results[0]);
  EXPECT_EQ(fixed["api_response"]["response_body"]["variables"]["namespace"], (Json{"prod.eu"}));
  // A fixed value is regex-escaped before substitution, so the dot in prod.eu is matched
  // literally.
  EXPECT_EQ(sent(fake).back().param("match[]"), "up{namespace=~\"prod\\.eu\"}");
  // A truncated dict cannot be parsed; the run still goes ahead and the failure is logged.
  task.mutable_fetch_dashboard_variables()->mutable_fixed_variables()->set_value("{'namespace': ");
  manager.execute_fetch_dashboard_variables(kHour, task, &connector);
  EXPECT_TRUE(log_.has("Failed to parse fixed_variables '{'namespace': ': "));

  task.mutable_fetch_dashboard_variables()->mutable_dashboard_uid()->set_value("nope");
  // An unknown dashboard gives this text, which says what the caller should send instead.
  EXPECT_EQ(text_of(manager.execute_fetch_dashboard_variables(kHour, task, &connector)),
            "No variables found for dashboard: nope. Send an empty dictionary for template variables");
}

TEST_F(GrafanaTest, CertificateChecksFollowSslVerifyAndNoKeyReachesALogOrError) {
  morvane::testing::TestCa ca;
  // A TLS fake serving a self-signed certificate. The datasource list answers and the search fails
  // with 500.
  FakeVendor fake(dir_.path(), Json{{"tls", ca.tls("self-signed")},
                                    {"routes", {{"/api/datasources", ok(fixture("datasources.json"))},
                                                {"/api/search", status(500, "internal failure")}}}},
                  true, "tls");
  std::vector<std::string> http_lines;
  std::mutex http_mutex;
  // Collects HTTP-layer log lines. Each append and each read take the same mutex.
  http::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(http_mutex);
    http_lines.emplace_back(line);
  });
  const std::string host = "https://127.0.0.1:" + std::to_string(fake.port());
  std::vector<std::string> texts;

  // Any casing of "false" turns verification off, so this processor accepts the self-signed
  // certificate.
  GrafanaApiProcessor unchecked(host, kKey, "FALSE");
  EXPECT_TRUE(unchecked.test_connection());
  // A failing search is its failure, not an empty list.
  try {
    (void)unchecked.fetch_dashboards();
    ADD_FAILURE() << "a failing search answered";
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Grafana answered 500: internal failure");
    texts.emplace_back(error.what());
  }
  {
    std::lock_guard lock(http_mutex);
    bool warned = false;
    // Turning verification off must itself be logged at the HTTP layer.
    for (const auto& line : http_lines) warned = warned || line.find("TLS verification is off") != std::string::npos;
    EXPECT_TRUE(warned);
  }

  // With verification on, the self-signed certificate makes the connection test throw.
  GrafanaApiProcessor checked(host, kKey, "true");
  try {
    checked.test_connection();
    ADD_FAILURE() << "a self-signed certificate passed";
  } catch (const ToolkitError& error) {
    texts.emplace_back(error.what());
  }
  GrafanaSourceManager manager;
  const Connector connector = grafana_connector(host, "true");
  // The manager reports the same certificate failure as a task text instead of throwing.
  texts.push_back(text_of(manager.execute_prometheus_datasource_metric_execution(
      kHour, metric_task("prom-main", "up", std::nullopt), &connector)));
  EXPECT_EQ(texts.back().rfind("Error while executing Grafana task: ", 0), 0u);
  // The sink is cleared before the captured vector and mutex go out of scope, so later HTTP
  // logging cannot reach them.
  http::set_log_sink({});

  for (const auto& line : log_.lines()) texts.push_back(line);
  for (const auto& line : http_lines) texts.push_back(line);
  // More than the three texts collected so far, so log lines really are part of the scan.
  EXPECT_GT(texts.size(), 3u);
  for (const auto& text : texts) EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  // Only the unchecked processor's two requests reached the fake; the checked connections failed
  // before any request was recorded.
  EXPECT_EQ(sent(fake).size(), 2u);
}

TEST_F(GrafanaTest, StandaloneLokiQueriesItsServerDirectly) {
  // Two streams holding three entries, with nanosecond timestamps given as strings.
  const Json streams = {{"status", "success"},
                        {"data", {{"resultType", "streams"},
                                  {"result", {{{"stream", {{"app", "api"}}},
                                               {"values", Json::array({Json::array({"1765670400000000000", "started"}),
                                                                   Json::array({"1765670401000000000", "ready"})})}},
                                              {{"stream", {{"app", "db"}}}, {"values", Json::array({Json::array({"1765670402000000000", "slow query"})})}}}}}}};
  // Loki's warnings: with no stream they are the failure, beside streams
  // they are told.
  const Json warnings = Json::array({"query timed out reading chunks of the ingesters; results may be incomplete"});
  Json warned_streams = streams;
  warned_streams["warnings"] = warnings;
  const Json warned_empty = {{"status", "success"},
                             {"data", {{"resultType", "streams"}, {"result", Json::array()}}},
                             {"warnings", warnings}};
  // The query_range answers are used in turn: streams, an empty result, warnings with no streams,
  // then warnings beside streams.
  auto fake = start({{"/loki/api/v1/query_range",
                      Json::array({ok(streams), ok(Json{{"data", {{"result", Json::array()}}}}), ok(warned_empty),
                                   ok(warned_streams)})},
                     {"/ready", status(503, "Ingester not ready")}});
  Connector connector;
  connector.set_type(core::protos::GRAFANA_LOKI);
  // Standalone Loki is reached through a separate host, port and protocol, not through a URL.
  add_key(connector, core::protos::GRAFANA_LOKI_HOST, "127.0.0.1");
  add_key(connector, core::protos::GRAFANA_LOKI_PORT, std::to_string(fake.port()));
  add_key(connector, core::protos::GRAFANA_LOKI_PROTOCOL, "http");
  // Sent as the X-Scope-OrgID tenant header on each Loki request.
  add_key(connector, core::protos::X_SCOPE_ORG_ID, "tenant-1");
  GrafanaLokiSourceManager manager;
  GrafanaLokiTask task;
  task.set_type(GrafanaLokiTask::QUERY_LOGS);
  task.mutable_query_logs()->mutable_query()->set_value("{app=~\"api|db\"}");
  // The task's start time replaces the window's start, while the window's end stays.
  task.mutable_query_logs()->mutable_start_time()->set_value(1765670000);

  const Json result = as_json(manager.execute_query_logs(kHour, task, &connector).results[0]);
  ASSERT_EQ(result["type"], "LOGS") << result;
  // total_count counts streams (2), while rows count entries (2 + 1 = 3).
  EXPECT_EQ(result["logs"]["total_count"], "2");
  EXPECT_EQ(result["logs"]["raw_query"], "Execute ```{app=~\"api|db\"}```");
  ASSERT_EQ(result["logs"]["rows"].size(), 3u);
  // A row lists its labels first, then the timestamp as sent in nanoseconds, then the log text.
  EXPECT_EQ(result["logs"]["rows"][2]["columns"],
            (Json::array({{{"name", "app"}, {"value", "db"}}, {{"name", "timestamp"}, {"value", "1765670402000000000"}},
                          {{"name", "log"}, {"value", "slow query"}}})));
  const Sent request = sent(fake).back();
  EXPECT_EQ(request.headers["x-scope-orgid"], "tenant-1");
  // Start is the task's 1765670000 and end the window's end, both sent as RFC 3339 UTC.
  EXPECT_EQ(request.param("start"), "2025-12-13T23:53:20Z");
  EXPECT_EQ(request.param("end"), "2025-12-14T01:00:00Z");
  // Standalone queries ask for up to 2000 entries.
  EXPECT_EQ(request.param("limit"), "2000");

  // A result with no streams is a no-data text that repeats the query.
  EXPECT_EQ(text_of(manager.execute_query_logs(kHour, task, &connector)),
            "No data returned from Grafana Loki for query: {app=~\"api|db\"}");
  // Warnings with no streams are thrown as a partial answer quoting the warnings.
  try {
    manager.execute_query_logs(kHour, task, &connector);
    ADD_FAILURE();
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("Grafana Loki's answer is partial: warnings: query timed out reading"),
              std::string::npos)
        << error.what();
  }
  // Warnings beside streams keep every row and record the warning in the metadata as
  // partial_answer.
  const Json warned = as_json(manager.execute_query_logs(kHour, task, &connector).results[0]);
  EXPECT_EQ(warned["logs"]["rows"].size(), 3u);
  EXPECT_NE(warned["metadata"].value("partial_answer", "").find("results may be incomplete"), std::string::npos)
      << warned;
  try {
    // Unlike the Grafana manager, a null connector here is thrown, not returned as a text.
    manager.execute_query_logs(kHour, task, nullptr);
    ADD_FAILURE();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Task execution Failed:: No Grafana Loki source found");
  }
  try {
    // The connection test reads /ready, and a 503 is thrown with the server's text.
    manager.test_connector_processor(connector);
    ADD_FAILURE();
  } catch (const ToolkitError& error) {
    EXPECT_STREQ(error.what(), "Grafana Loki answered 503: Ingester not ready");
  }
}

TEST_F(GrafanaTest, MimirQueriesEachOffsetAndLabelsItsSeries) {
  // Builds one series whose first point is at a fractional second and whose second value is NaN.
  auto matrix = [](double value) {
    return Json{{"status", "success"},
                {"data", {{"resultType", "matrix"},
                          {"result", {{{"metric", {{"__name__", "up"}, {"job", "api"}}},
                                       {"values", {{1765670400.5, std::to_string(value)}, {1765670700, "NaN"}}}}}}}}};
  };
  // Query answers in turn: the main query gets value 1, the 3600 offset gets 2, and the 86400
  // offset and a later call get empty results.
  auto fake = start({{"/prometheus/api/v1/query_range",
                      Json::array({ok(matrix(1)), ok(matrix(2)), ok(Json{{"data", {{"result", Json::array()}}}}),
                                   ok(Json{{"data", {{"result", Json::array()}}}})})},
                     {"/config", ok(Json::object())}});
  Connector connector;
  connector.set_type(core::protos::GRAFANA_MIMIR);
  // The account id shows in the downstream log line as "Account -> 7".
  connector.mutable_account_id()->set_value(7);
  add_key(connector, core::protos::MIMIR_HOST, fake.url());
  add_key(connector, core::protos::X_SCOPE_ORG_ID, "tenant-9");
  MimirSourceManager manager;
  // The connection test makes the first recorded request, so query requests start at index 1.
  EXPECT_TRUE(manager.test_connector_processor(connector));
  PromQlTask task;
  task.set_type(PromQlTask::PROMQL_METRIC_EXECUTION);
  task.mutable_promql_metric_execution()->mutable_promql_expression()->set_value("up{job=\"api\"}");
  task.mutable_promql_metric_execution()->add_timeseries_offsets(3600);
  task.mutable_promql_metric_execution()->add_timeseries_offsets(86400);

  const Json result = as_json(manager.execute_promql_metric_execution(kHour, task, &connector).results[0]);
  const Json series = result["timeseries"]["labeled_metric_timeseries"];
  // The main series plus the 3600-second offset series. The 86400 offset returned nothing and is
  // only logged.
  ASSERT_EQ(series.size(), 2u);
  // Timestamps are read as seconds and written in milliseconds: 1765670400.5 × 1000 =
  // 1765670400500.
  EXPECT_EQ(series[0]["datapoints"][0]["timestamp"], "1765670400500");
  EXPECT_EQ(series[0]["datapoints"][0]["value"], 1.0);
  // An offset series is told apart by an extra offset_seconds label, added last.
  const Json last_label = series[1]["metric_label_values"].back();
  EXPECT_EQ(last_label, (Json{{"name", "offset_seconds"}, {"value", "3600"}}));
  EXPECT_TRUE(log_.has("No data returned from Mimir for offset 86400 seconds"));
  // A one-hour window is queried with a 300-second period.
  EXPECT_TRUE(log_.has("Type -> Mimir, Account -> 7, Promql_Metric_Query -> up{job=\"api\"}, Start_Time -> "
                       "2025-12-14T00:00:00Z, End_Time -> 2025-12-14T01:00:00Z, Period -> 300s"));
  const auto requests = sent(fake);
  EXPECT_EQ(requests[1].headers["x-scope-orgid"], "tenant-9");
  // The step sent is that same 300s period.
  EXPECT_EQ(requests[1].param("step"), "300s");
  // The 3600 offset shifts the window back by 3600 s, so start is the window's start minus one
  // hour.
  EXPECT_EQ(requests[2].param("start"), "2025-12-13T23:00:00Z");
  // The 86400 offset shifts the end back by 86400 s.
  EXPECT_EQ(requests[3].param("end"), "2025-12-13T01:00:00Z");

  // The main query now gets an empty answer; only the first 46 characters, the fixed prefix before
  // the query text, are compared.
  EXPECT_EQ(text_of(manager.execute_promql_metric_execution(kHour, PromQlTask(task), &connector)).substr(0, 46),
            "No data returned from Mimir for metric query: ");
}

}  // namespace
}  // namespace grafana_executor_test
