// The Grafana tools against a loopback fake Grafana (tests/fakes/fake_vendor.mjs
// with the payloads of tests/fakes/grafana/): what each tool sends, what it
// answers, its failures and their suggestions, and that the API key shows up
// in no answer and no log line.
#include "families/grafana/tools/grafana_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "worker/json_encoding.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace grafana_tools_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;
//! A Grafana tool function.
using Tool = OrderedJson (*)(const toolkit::FamilyConnection&, const OrderedJson&);

// A key text distinct enough that a plain substring search finds it. Every answer and the captured
// stderr of each test are searched for it, so any leak fails the test where it happens.
constexpr std::string_view kApiKey = "glsa_Zq81kTestKeyNeverLogged_5d2e";

// Compared by equality, not as a prefix. Any change to this wording in the PromQL tool must be
// made here too.
const char* const kPromqlNoUid =
    "datasource_uid is REQUIRED. First call grafana.fetch_datasources to find Prometheus datasources "
    "(type='prometheus'), then use the 'uid' field.";
// The same text as the PromQL one except for the datasource type it asks the model to look for.
const char* const kLokiNoUid =
    "datasource_uid is REQUIRED. First call grafana.fetch_datasources to find Loki datasources (type='loki'), then "
    "use the 'uid' field.";

// A route answer that makes the fake reply with the payload file of that name under the grafana/
// folder.
morvane::Json fixture(std::string_view name) { return {{"fixture", "grafana/" + std::string(name)}}; }

// A route answer with the given HTTP status and JSON body, used for refusals, rate limits and
// server errors.
morvane::Json status(int code, morvane::Json body) { return {{"status", code}, {"json", std::move(body)}}; }

// The routes every test shares; `extra` adds or replaces some.
morvane::Json grafana_script(const morvane::Json& extra = morvane::Json::object()) {
  // Keys are "METHOD path" and values are the fake's answer for that route. These five cover every
  // request the happy-path tests make.
  morvane::Json routes = {
      {"GET /api/datasources", fixture("datasources.json")},
      {"GET /api/search", fixture("search.json")},
      {"GET /api/dashboards/uid/checkout-overview", fixture("dashboard_checkout.json")},
      {"POST /api/ds/query", fixture("ds_query_prometheus.json")},
      {"GET /api/ruler/grafana/api/v1/rules", fixture("ruler.json")},
  };
  // update replaces the routes that `extra` also names and adds the rest. For example, passing the
  // Loki payload for "POST /api/ds/query" swaps only that answer and keeps the other four.
  routes.update(extra);
  // The fake's whole script: the merged routes plus the idle_timeout_ms setting.
  return {{"routes", routes}, {"idle_timeout_ms", 120000}};
}

// Each test starts its own fake through start(). Every tool call goes through call(), which checks
// its answer for the key, and TearDown checks the whole captured log.
class GrafanaTools : public ::testing::Test {
 protected:
  // Capture has to begin before any tool runs, so that everything written to stderr during the
  // test reaches the check in TearDown.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    const std::string log = ::testing::internal::GetCapturedStderr();
    // GetCapturedStderr ends the capture begun in SetUp. Each SetUp must be paired with this call,
    // or later tests would read a capture left open.
    EXPECT_EQ(log.find(kApiKey), std::string::npos) << "the API key reached the log:\n" << log;
  }

  // A fake with a fresh script and its own empty record of requests.
  void start(const morvane::Json& extra = morvane::Json::object()) {
    // Without this the new fake's record would still hold the previous fake's requests. Tests that
    // count requests, such as the exact count of one in the catalogue test, rely on that record
    // starting empty.
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    // Calling start again in the same test replaces the running fake, as the dashboard test does
    // before each part.
    morvane::testing::start_or_replace(fake_, dir_.path(), grafana_script(extra));
  }

  // The Connector the tool executor builds from the stored entry.
  toolkit::FamilyConnection connection() const {
    // The entry uses the same two keys the shell's credentials entry uses, with the host pointing
    // at the loopback fake.
    const OrderedJson entry = {{"grafana_host", fake_->url()}, {"grafana_api_key", kApiKey}};
    // EntryUse::tool asks for the connection a tool call would get. If building it fails, the test
    // records the error and hands the tool a default connection, so the call still runs and its
    // answer is still checked.
    auto built = toolkit::to_connector("grafana", entry, toolkit::EntryUse::tool);
    EXPECT_TRUE(built.ok()) << built.error();
    return built.ok() ? std::move(*built) : toolkit::FamilyConnection{};
  }

  // Calls the tool function directly, bypassing the executor. `own` stands for the model's
  // arguments, and the key check runs on every answer, failures included.
  OrderedJson call(Tool tool, const OrderedJson& own = OrderedJson::object()) {
    OrderedJson answer = tool(connection(), own);
    EXPECT_EQ(answer.dump().find(kApiKey), std::string::npos) << answer.dump();
    return answer;
  }

  // The query string is cut before comparing paths. For example, "/api/search?query=x" compares as
  // "/api/search"; when there is no '?', find gives npos and substr keeps the whole URL.
  std::vector<morvane::Json> requests_to(std::string_view method, std::string_view path) const {
    std::vector<morvane::Json> matching;
    for (auto& request : fake_->requests()) {
      const std::string url = request["url"];
      if (request["method"] == method && url.substr(0, url.find('?')) == path) matching.push_back(request);
    }
    return matching;
  }

  // Expects exactly one ds/query POST since the last start(). If none was sent, it returns an
  // empty object after the size check has already failed.
  morvane::Json only_ds_query() const {
    auto sent = requests_to("POST", "/api/ds/query");
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return morvane::Json::object();
    const auto& body = sent.front()["body"];
    // The fake may record the body either as a JSON text or as parsed JSON. A text body is parsed
    // so callers can always index into it.
    return body.is_string() ? morvane::Json::parse(body.get<std::string>()) : body;
  }

  // Holds the fake's files and its request record; start() clears that record before each new
  // fake.
  TempDir dir_{"morvane-grafana-tools"};
  std::unique_ptr<FakeVendor> fake_;
};

TEST_F(GrafanaTools, RequiredArgumentsFailBeforeAnyRequest) {
  start();
  // `echo` lists the fields a failure must repeat back, with null for an argument that was absent
  // or given as an empty string.
  struct Case {
    Tool tool;
    OrderedJson own;
    std::string error;
    OrderedJson echo;
  };
  // The second case shows that an empty datasource_uid counts as missing: it gives the same error
  // and is echoed as null.
  const std::vector<Case> cases = {
      {execute_grafana_promql_query, {{"query", "up"}}, kPromqlNoUid, {{"query", "up"}, {"datasource_uid", nullptr}}},
      {execute_grafana_promql_query,
       {{"query", "up"}, {"datasource_uid", ""}},
       kPromqlNoUid,
       {{"query", "up"}, {"datasource_uid", nullptr}}},
      {execute_grafana_loki_query,
       {{"query", "{app=\"checkout\"}"}},
       kLokiNoUid,
       {{"query", "{app=\"checkout\"}"}, {"datasource_uid", nullptr}}},
      {execute_grafana_promql_query,
       {{"datasource_uid", "prom-main"}},
       "query is REQUIRED: the PromQL expression to run.",
       {{"query", nullptr}, {"datasource_uid", "prom-main"}}},
      {execute_grafana_loki_query,
       {{"datasource_uid", "loki-main"}},
       "query is REQUIRED: the LogQL query to run.",
       {{"query", nullptr}, {"datasource_uid", "loki-main"}}},
      {execute_grafana_dashboard_query,
       {{"panel_titles", {"Request Rate"}}},
       "dashboard_uid is REQUIRED. First call grafana.fetch_dashboards to find the dashboard, then use its 'uid' "
       "field.",
       {{"dashboard_uid", nullptr}, {"panel_id", nullptr}, {"panel_titles", {"Request Rate"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own.dump());
    OrderedJson answer = call(c.tool, c.own);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], c.error);
    for (auto field = c.echo.begin(); field != c.echo.end(); ++field) {
      EXPECT_EQ(answer[field.key()], field.value()) << field.key();
    }
    // Every failure here must carry a list of suggestions, except the two missing-query errors.
    // The condition exempts those by their error text starting with "query".
    EXPECT_TRUE(answer["suggestions"].is_array() || c.error.starts_with("query"));
  }
  // Pins the full three-step suggestion list for a missing Prometheus uid. For Loki only the
  // second step differs, checked on the next call.
  EXPECT_EQ(call(execute_grafana_promql_query, {{"query", "up"}})["suggestions"],
            (OrderedJson{"Call grafana_fetch_datasources to list available datasources",
                  "Find a datasource with type='prometheus'", "Use its 'uid' value as datasource_uid in this call"}));
  EXPECT_EQ(call(execute_grafana_loki_query, {{"query", "{a=\"b\"}"}})["suggestions"][1],
            "Find a datasource with type='loki'");
  // None of the eight failing calls above, including the two extra ones, may reach the fake.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(GrafanaTools, PromqlQueryAnswersTheSeriesOfGrafanasQueryEndpoint) {
  start();
  const std::string expr = "sum by (pod) (rate(http_requests_total[5m]))";
  // start_time and end_time are one hour apart. That hour reappears below as the from/to
  // difference of 3600000 ms.
  OrderedJson answer = call(execute_grafana_promql_query, {{"query", expr},
                                                    {"datasource_uid", "prom-main"},
                                                    {"start_time", "2026-01-15T10:00:00Z"},
                                                    {"end_time", "2026-01-15T11:00:00Z"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["query"], expr);
  // A successful answer leaves datasource_uid out, while the failures in the test above echo it.
  EXPECT_FALSE(answer.contains("datasource_uid"));
  const OrderedJson& data = answer["data"];
  EXPECT_EQ(data["type"], "TIMESERIES");
  std::vector<double> values;
  // Collects every datapoint value across all series, so the two fixture values are found
  // regardless of series order.
  for (const auto& series : data["timeseries"]["labeled_metric_timeseries"]) {
    for (const auto& point : series["datapoints"]) values.push_back(point["value"].get<double>());
  }
  EXPECT_NE(std::find(values.begin(), values.end(), 31.75), values.end()) << data.dump(2);
  EXPECT_NE(std::find(values.begin(), values.end(), 28.5), values.end()) << data.dump(2);

  auto sent = requests_to("POST", "/api/ds/query");
  ASSERT_EQ(sent.size(), 1u);
  // The key travels only as a Bearer token in the authorization header.
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + std::string(kApiKey));
  const morvane::Json body = only_ds_query();
  // from and to are epoch milliseconds sent as strings. 1768474800000 − 1768471200000 = 3600000,
  // exactly the one hour between start_time and end_time.
  EXPECT_EQ(body["from"], "1768471200000");
  EXPECT_EQ(body["to"], "1768474800000");
  ASSERT_EQ(body["queries"].size(), 1u);
  const auto& query = body["queries"][0];
  EXPECT_EQ(query["expr"], expr);
  // refId "A" is also the key under results that the empty-frames answers in this file reply with.
  EXPECT_EQ(query["refId"], "A");
  EXPECT_EQ(query["datasource"]["uid"], "prom-main");
  // Pins the point count and step the tool sends for this one-hour range.
  EXPECT_EQ(query["maxDataPoints"], 70);
  EXPECT_EQ(query["intervalMs"], 60000);
}

TEST_F(GrafanaTools, LokiQueryAnswersTheLogRows) {
  // Only the ds/query route changes; the Loki payload replaces the Prometheus one.
  start({{"POST /api/ds/query", fixture("ds_query_loki.json")}});
  const std::string logql = "{app=\"checkout\"} |= \"timeout\"";
  OrderedJson answer =
      call(execute_grafana_loki_query, {{"query", logql}, {"datasource_uid", "loki-main"}, {"limit", "50"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["query"], logql);
  // As the worker writes it (the rows are held as JSON text).
  const std::string data = encode_line(answer["data"]);
  EXPECT_NE(data.find("upstream timeout talking to payments-gateway"), std::string::npos) << data;
  EXPECT_NE(data.find("retry budget spent for payments-gateway"), std::string::npos) << data;

  const auto query = only_ds_query()["queries"][0];
  // Unlike the PromQL check, which looks only at the uid, the Loki datasource must carry both its
  // type and its uid.
  EXPECT_EQ(query["datasource"], (morvane::Json{{"type", "loki"}, {"uid", "loki-main"}}));
  EXPECT_EQ(query["maxLines"], 50);
  EXPECT_EQ(query["queryType"], "range");
  EXPECT_EQ(query["intervalMs"], 2000);

  // A limit that is no whole number fails the call before any request.
  const std::size_t before = fake_->requests().size();
  OrderedJson bad = call(execute_grafana_loki_query, {{"query", logql}, {"datasource_uid", "loki-main"}, {"limit", "lots"}});
  EXPECT_EQ(bad["success"], false);
  // The bad value is quoted as JSON text, so the string lots appears with its double quotes.
  EXPECT_EQ(bad["error"], "limit must be a whole number, got: \"lots\"");
  // Like the required-argument failures, this failure echoes the datasource the call named.
  EXPECT_EQ(bad["datasource_uid"], "loki-main");
  EXPECT_EQ(fake_->requests().size(), before);
}

// A TEXT result whose output holds "error" in any case fails the tool, also
// when the word only comes from the query ("error rate"); a TEXT without it
// is a success.
TEST_F(GrafanaTools, TextResultsNamingAnErrorFailTheTool) {
  struct Case {
    const char* name;
    Tool tool;
    morvane::Json ds_query;
    OrderedJson own;
    std::string error_start;  // empty: the call succeeds with a TEXT
  };
  // A result for refId A with status 200 and no frames: a reply with nothing in it, rather than a
  // failure.
  const morvane::Json no_frames = {{"json", {{"results", {{"A", {{"status", 200}, {"frames", morvane::Json::array()}}}}}}}};
  const std::vector<Case> cases = {
      {"server error", execute_grafana_promql_query, status(500, {{"message", "upstream down"}}),
       {{"query", "up"}, {"datasource_uid", "prom-main"}}, "Error while executing Grafana task: "},
      // A rate limit is a failure whatever the query says, never "no data".
      {"rate limited, error rate query", execute_grafana_promql_query, status(429, {{"message", "slow down"}}),
       {{"query", "sum(rate(http_error_rate[5m]))"}, {"datasource_uid", "prom-main"}},
       "Error while executing Grafana task: Grafana answered 429: the rate limit was reached"},
      {"no log lines for an error filter", execute_grafana_loki_query, no_frames,
       {{"query", "{app=\"checkout\"} |= \"error\""}, {"datasource_uid", "loki-main"}},
       "No log entries found for query: "},
      {"rate limited, plain query", execute_grafana_promql_query, status(429, {{"message", "slow down"}}),
       {{"query", "up"}, {"datasource_uid", "prom-main"}},
       "Error while executing Grafana task: Grafana answered 429: the rate limit was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, with only the ds/query answer swapped for that case's answer.
    start({{"POST /api/ds/query", c.ds_query}});
    OrderedJson answer = call(c.tool, c.own);
    if (c.error_start.empty()) {
      EXPECT_EQ(answer["success"], true) << answer.dump(2);
      EXPECT_EQ(answer["data"]["type"], "TEXT");
      continue;
    }
    EXPECT_EQ(answer["success"], false) << answer.dump(2);
    // Only the prefix is pinned. This lets the server-error case accept any wording after the
    // common opening.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_start)) << answer["error"];
    // A failure repeats the model's query and uid and must carry no data field at all.
    EXPECT_EQ(answer["query"], c.own["query"]);
    EXPECT_EQ(answer["datasource_uid"], c.own["datasource_uid"]);
    EXPECT_FALSE(answer.contains("data"));
  }
}

TEST_F(GrafanaTools, DashboardPanelsAreChosenByTitleInAnyCaseOrById) {
  start();
  // Padding and letter case differ from the panel's title, yet the panel must still be chosen.
  OrderedJson by_title = call(execute_grafana_dashboard_query, {{"dashboard_uid", "checkout-overview"},
                                                         {"panel_titles", {"  request RATE "}},
                                                         {"variables", {{"namespace", "staging"}}}});
  ASSERT_EQ(by_title["success"], true) << by_title.dump(2);
  EXPECT_EQ(by_title["dashboard_uid"], "checkout-overview");
  // When a panel is chosen by title, its id is answered as the text "2". When chosen by id, the
  // number given is echoed as is, as the 3 below shows.
  EXPECT_EQ(by_title["panel_id"], "2");
  auto queries = only_ds_query()["queries"];
  ASSERT_EQ(queries.size(), 1u) << queries.dump(2);
  const std::string expr = queries[0]["expr"];
  EXPECT_NE(expr.find("http_requests_total{namespace=\"staging\"}"), std::string::npos) << expr;
  // The dashboard itself must have been fetched to find the panel.
  EXPECT_EQ(requests_to("GET", "/api/dashboards/uid/checkout-overview").empty(), false);

  // panel_id alone still picks one panel.
  start();
  OrderedJson by_id = call(execute_grafana_dashboard_query, {{"dashboard_uid", "checkout-overview"}, {"panel_id", 3}});
  ASSERT_EQ(by_id["success"], true) << by_id.dump(2);
  EXPECT_EQ(by_id["panel_id"], 3);
  queries = only_ds_query()["queries"];
  ASSERT_EQ(queries.size(), 1u) << queries.dump(2);
  EXPECT_NE(queries[0]["expr"].get<std::string>().find("code=~\"5..\""), std::string::npos);

  // An id that is no whole number fails before the dashboard is read.
  for (const OrderedJson& bad : {OrderedJson(3.5), OrderedJson(1e20), OrderedJson(true)}) {
    const OrderedJson refused = call(execute_grafana_dashboard_query, {{"dashboard_uid", "checkout-overview"}, {"panel_id", bad}});
    EXPECT_EQ(refused["success"], false) << bad.dump();
    EXPECT_EQ(refused["error"], "panel_id must be a panel's id, got: " + bad.dump());
  }

  // Neither: every panel with queries runs.
  start();
  OrderedJson all = call(execute_grafana_dashboard_query, {{"dashboard_uid", "checkout-overview"}});
  ASSERT_EQ(all["success"], true) << all.dump(2);
  // dump() escapes the quotes inside strings, which is why the searches below look for
  // backslash-quote sequences.
  const std::string sent = only_ds_query()["queries"].dump();
  EXPECT_NE(sent.find("rate(http_requests_total{namespace=\\\"shop\\\"}"), std::string::npos) << sent;
  EXPECT_NE(sent.find("code=~\\\"5..\\\""), std::string::npos) << sent;
}

TEST_F(GrafanaTools, APanelTitleThatNamesNoPanelRunsNothing) {
  start();
  // The first list mixes a known title with an unknown one. The error names only the unknown one,
  // and the whole call still runs nothing.
  for (const auto& titles : {OrderedJson{"Request Rate", "Latency p99"}, OrderedJson{"Traffic"}}) {
    SCOPED_TRACE(titles.dump());
    OrderedJson answer =
        call(execute_grafana_dashboard_query, {{"dashboard_uid", "checkout-overview"}, {"panel_titles", titles}});
    EXPECT_EQ(answer["success"], false);
    const std::string missing = titles.size() == 2 ? "'Latency p99'" : "'Traffic'";
    // The error quotes every title the dashboard does have, so the model can retry with one of
    // them.
    EXPECT_EQ(answer["error"], "No panel titled " + missing +
                                   " in dashboard 'checkout-overview'. Available panel titles: 'Request Rate', "
                                   "'Error Ratio', 'Legacy Latency'");
    EXPECT_EQ(answer["dashboard_uid"], "checkout-overview");
    EXPECT_EQ(answer["panel_titles"], titles);
    EXPECT_TRUE(answer["suggestions"].is_array());
  }
  // None of the calls above, including the one with a known title, may have sent a query.
  EXPECT_TRUE(requests_to("POST", "/api/ds/query").empty());

  // A dashboard Grafana does not know: nothing runs either.
  OrderedJson unknown = call(execute_grafana_dashboard_query, {{"dashboard_uid", "gone"}, {"panel_titles", {"Request Rate"}}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_EQ(unknown["error"], "Failed to fetch dashboard details for UID: gone");
  EXPECT_TRUE(requests_to("POST", "/api/ds/query").empty());

  // Titles that are no texts are refused.
  OrderedJson wrong = call(execute_grafana_dashboard_query, {{"dashboard_uid", "checkout-overview"}, {"panel_titles", {2}}});
  // A list holding a number is refused with this fixed text.
  EXPECT_EQ(wrong["error"], "panel_titles must be a list of panel titles");
}

TEST_F(GrafanaTools, ListToolsAnswerWhatGrafanaLists) {
  start();
  OrderedJson listed = call(execute_grafana_fetch_datasources);
  ASSERT_EQ(listed["success"], true) << listed.dump(2);
  // The datasources fixture lists two entries, the Prometheus one first.
  ASSERT_EQ(listed["data"].size(), 2u);
  EXPECT_EQ(listed["data"][0]["type"], "prometheus");
  EXPECT_EQ(listed["data"][1]["uid"], "loki-main");

  struct Case {
    OrderedJson own;
    std::vector<std::string> uids;
  };
  // Each case pins both the uids and their order. folder_id is accepted as the number 7 or the
  // text "5", the query matches regardless of case, and a query that matches nothing is still a
  // success with an empty list.
  const std::vector<Case> cases = {
      {OrderedJson::object(), {"shop-folder", "checkout-overview", "payments-latency", "checkout-slo"}},
      {{{"folder_id", 7}}, {"payments-latency", "checkout-slo"}},
      {{{"folder_id", "5"}}, {"checkout-overview"}},
      {{{"query", "CHECKOUT"}}, {"checkout-overview", "checkout-slo"}},
      {{{"folder_id", 7}, {"query", "checkout"}}, {"checkout-slo"}},
      {{{"query", "nothing like it"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own.dump());
    OrderedJson answer = call(execute_grafana_fetch_dashboards, c.own);
    ASSERT_EQ(answer["success"], true) << answer.dump(2);
    std::vector<std::string> uids;
    // Collects the uids in the order the answer lists them.
    for (const auto& hit : answer["data"]) uids.push_back(hit["uid"]);
    EXPECT_EQ(uids, c.uids);
  }

  // Alert rules: the ruler's namespaces and groups flattened; a rule whose
  // fields say "Error" is no failure, only TEXT results are read that way.
  // As the worker writes it: the rules' body is held as JSON text.
  OrderedJson rules = OrderedJson::parse(encode_line(call(execute_grafana_fetch_alert_rules)));
  ASSERT_EQ(rules["success"], true) << rules.dump(2);
  const OrderedJson& body = rules["data"]["api_response"]["response_body"];
  // The ruler's namespaces and groups are flattened into one list, and count gives its length.
  EXPECT_EQ(body["count"], 1);
  EXPECT_EQ(body["alert_rules"][0]["namespace"], "Shop");
  EXPECT_EQ(body["alert_rules"][0]["group"], "checkout");
  EXPECT_EQ(body["alert_rules"][0]["grafana_alert"]["uid"], "ck-latency");
}

TEST_F(GrafanaTools, AGrafanaThatRefusesTheKeyFailsTheListsWithoutTheKey) {
  const morvane::Json refused = status(401, {{"message", "invalid API key"}});
  // The three list and rule routes all answer the same 401, so each tool meets the refusal on its
  // first request.
  start({{"GET /api/datasources", refused}, {"GET /api/search", refused},
         {"GET /api/ruler/grafana/api/v1/rules", refused}});
  // Refused lists and rule reads are failures in Grafana's words, not empty lists.
  for (auto* tool : {execute_grafana_fetch_datasources, execute_grafana_fetch_dashboards,
                     execute_grafana_fetch_alert_rules}) {
    OrderedJson answer = call(tool);
    EXPECT_EQ(answer["success"], false) << answer.dump(2);
    // The error must quote Grafana's status and its own message.
    EXPECT_NE(answer.value("error", "").find("Grafana answered 401: invalid API key"), std::string::npos)
        << answer.dump(2);
  }

  // Every request carried the key, and only in its header.
  for (const auto& request : fake_->requests()) {
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + std::string(kApiKey));
    EXPECT_EQ(request["url"].get<std::string>().find(kApiKey), std::string::npos);
  }
}

TEST_F(GrafanaTools, TheCatalogueRunsTheToolsWithTheStoredConnection) {
  start();
  std::vector<std::string> names;
  for (const auto& entry : tool_catalog().family("grafana").registry) names.push_back(entry.name);
  // Registry names use a dot, yet the executor call below uses the underscore spelling and still
  // reaches the tool.
  EXPECT_EQ(names, (std::vector<std::string>{"grafana.promql_query", "grafana.loki_datasource_query",
                                             "grafana.query_dashboard_panels_with_variables",
                                             "grafana.fetch_dashboards", "grafana.fetch_alert_rules",
                                             "grafana.fetch_datasources"}));

  // The credentials entry as the shell saves it; a host in the model's
  // arguments does not win over it.
  const OrderedJson credentials = {{"grafana", {{"grafana_host", fake_->url()}, {"grafana_api_key", kApiKey}}}};
  // The host in the model's arguments is a loopback port with no fake behind it. A success with
  // exactly one request recorded by the fake shows the stored host was used instead.
  OrderedJson answer = execute_tool("grafana_fetch_datasources", {{"grafana_host", "http://127.0.0.1:9"}}, credentials);
  EXPECT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["data"].size(), 2u);
  EXPECT_EQ(fake_->requests().size(), 1u);
}

// A refused key, a rate limit, a server error and the rest are failures
// naming the status and Grafana's words, never an empty list or "no data";
// an empty answer stays an answer. One route of a tool answers each case,
// the others as usual.
struct GrafanaTool {
  // `name` is the executor's tool name and `route` is the one route swapped per case. `empty` is
  // that route's empty reply, which must stay a success.
  std::string name;
  OrderedJson args;
  std::string route;
  OrderedJson empty;
};

class GrafanaVendorFailures : public GrafanaTools {
 protected:
  void expect_told(const std::vector<GrafanaTool>& tools) {
    // Skips when the HTTP client's test hooks are off, as the message explains.
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
    // Grafana puts its error words under "message", so each failure case body is built in that
    // shape.
    const auto cases = morvane::testing::vendor_failure_cases(
        [](const std::string& words) { return OrderedJson{{"message", words}}; });
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.name + " " + tool.route);
      morvane::testing::expect_vendor_failures_told(
          cases,
          [&](const OrderedJson& answer) {
            // Only this route is replaced, so the tool's other requests get their usual fixture
            // answers.
            start({{tool.route, answer}});
            const OrderedJson credentials = {{"grafana", {{"grafana_host", fake_->url()}, {"grafana_api_key", kApiKey}}}};
            // Goes through the executor with the stored credentials, as a model's call would.
            const OrderedJson told = execute_tool(tool.name, tool.args, credentials);
            EXPECT_EQ(told.dump().find(kApiKey), std::string::npos) << told.dump();
            return told;
          },
          tool.empty);
    }
  }
};

// An empty reply to a query: result A with status 200 and no frames.
const morvane::Json kNoFrames = {{"json", {{"results", {{"A", {{"status", 200}, {"frames", morvane::Json::array()}}}}}}}};

TEST_F(GrafanaVendorFailures, PromqlAndLokiQueries) {
  expect_told({{"grafana_promql_query", {{"query", "up"}, {"datasource_uid", "prom-main"}}, "POST /api/ds/query",
                kNoFrames},
               {"grafana_loki_datasource_query", {{"query", "{app=\"checkout\"}"}, {"datasource_uid", "loki-main"}},
                "POST /api/ds/query", kNoFrames}});
}

TEST_F(GrafanaVendorFailures, DashboardPanels) {
  const OrderedJson args = {{"dashboard_uid", "checkout-overview"}};
  // A dashboard with no panels is the empty reply for the dashboard read. The second case leaves
  // the dashboard as usual and empties the query reply instead.
  expect_told({{"grafana_query_dashboard_panels_with_variables", args, "GET /api/dashboards/uid/checkout-overview",
                {{"json", {{"dashboard", {{"title", "Empty"}, {"panels", OrderedJson::array()}}}}}}},
               {"grafana_query_dashboard_panels_with_variables", args, "POST /api/ds/query", kNoFrames}});
}

TEST_F(GrafanaVendorFailures, DatasourceAndDashboardLists) {
  expect_told({{"grafana_fetch_datasources", OrderedJson::object(), "GET /api/datasources", {{"json", OrderedJson::array()}}},
               {"grafana_fetch_dashboards", OrderedJson::object(), "GET /api/search", {{"json", OrderedJson::array()}}}});
}

TEST_F(GrafanaVendorFailures, AlertRules) {
  // The other rule endpoints answer 404 (alerting not set up there), so the
  // first one's failure is the answer.
  expect_told({{"grafana_fetch_alert_rules", OrderedJson::object(), "GET /api/ruler/grafana/api/v1/rules",
                {{"json", OrderedJson::object()}}}});
}

TEST(GrafanaTaskAnswer, AnEmptyListIsASuccessWithNoData) {
  // Compared without regard to member order.
  EXPECT_EQ(morvane::Json(grafana_task_answer(toolkit::TaskOutcome::list({}), {{"query", "up"}},
                                              {{"datasource_uid", "p"}})),
            (morvane::Json{{"success", true}, {"data", morvane::Json::array()}, {"query", "up"}}));
}

// Rows written straight as text answer, to the letter, what the same rows
// held in the result answer: text with quotes, line breaks and characters
// outside ASCII, text that is not UTF-8, a typed column and an empty row; and
// read back into a result they make the same table.
TEST(GrafanaTaskAnswer, RowsWrittenAsTextAnswerWhatRowsInTheResultDo) {
  using toolkit::Column;
  // Three rows: one with quotes, line breaks and text outside ASCII; one empty; and one with text
  // that is not UTF-8, a typed column and an empty column.
  const std::vector<toolkit::Row> rows = {
      {Column{"timestamp", "2026-01-15 10:01:00 UTC", std::nullopt},
       Column{"log", "payment \"declined\"\n\tretry \\ caf\xC3\xA9 \xF0\x9F\x99\x82", std::nullopt},
       Column{"app", "checkout", std::nullopt}},
      {},
      {Column{"bad \xC3", "cut \xE2\x82", std::string("string")}, Column{"", "", std::nullopt}},
  };
  // Both result kinds, the table result and the logs result, must give the same match.
  for (const bool logs : {false, true}) {
    toolkit::TableSpec whole;
    whole.raw_query = "Execute ```{app=\"checkout\"}```";
    // total_count is 3 and is set before the copy, so head keeps the count and the query but none
    // of the rows.
    whole.total_count = rows.size();
    toolkit::TableSpec head = whole;
    whole.rows = rows;
    const auto make = [logs](const toolkit::TableSpec& table) {
      return logs ? toolkit::logs_result(toolkit::protos::GRAFANA, table)
                  : toolkit::table_result(toolkit::protos::GRAFANA, table);
    };
    // Writes each row as text as it goes; the count includes the empty row.
    toolkit::TableRowsText text;
    for (const auto& row : rows) text.add(row);
    EXPECT_EQ(text.count(), rows.size());
    toolkit::JsonTextBytes written = text.take();
    const OrderedJson echo = {{"query", "q"}};
    // The answer built from head plus the written text must encode to exactly the same line as the
    // answer built from the result holding all three rows.
    EXPECT_EQ(encode_line(grafana_task_answer(toolkit::TaskOutcome::one(make(head), written), echo, echo)),
              encode_line(grafana_task_answer(toolkit::TaskOutcome::one(make(whole)), echo, echo)));

    toolkit::PlaybookTaskResult read = make(head);
    // Reading the written text back into head must rebuild the same table as the result that held
    // the rows all along.
    toolkit::add_rows_from_text(read, written);
    const toolkit::PlaybookTaskResult held = make(whole);
    EXPECT_EQ(toolkit::proto_to_dict(&read), toolkit::proto_to_dict(&held));
  }
}

}  // namespace
}  // namespace grafana_tools_test
}  // namespace morvane::worker::tools
