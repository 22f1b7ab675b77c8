// The Datadog tools through the tool executor with the shell's credentials
// entry, against a loopback fake of the Datadog API on its fixed host
// (HTTPS, test CA): what each tool sends and answers, its failures and echo
// fields, the log-query normalisation, and that neither key shows up in an
// answer or a log line.
#include "families/datadog/tools/datadog_tools.h"

#include <gtest/gtest.h>

#include "worker/json_encoding.h"

#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/vendor_failure_table.h"
#include "tests/toolkit/datadog_fake.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/families/time_windows.h"

namespace morvane::worker::tools {
namespace datadog_tools_test {
namespace {

using morvane::testing::datadog_fixture;
using morvane::testing::datadog_status;
using morvane::testing::DatadogFake;
using morvane::testing::kDatadogApiKey;
using morvane::testing::kDatadogAppKey;
using morvane::testing::kDatadogSite;
using morvane::testing::query_param;
using morvane::testing::TestCa;

// The clock the fixture installs; expected windows are computed from it in seconds, times 1000
// where Datadog takes milliseconds.
constexpr int64_t kNow = 1715003600;

// The normalisation is checked on its own, with no fake or executor.
TEST(DatadogLogQuery, BareWordsAreQuotedAndSearchSyntaxStays) {
  struct Case {
    const char* given;
    const char* expected;
  };
  // Commas and runs of spaces separate terms, and each bare word is quoted; field:value terms,
  // quoted phrases, parentheses with OR, AND and NOT, a leading '-' and wildcards stay as written,
  // while lowercase "or" and "and" count as words; input holding only separators normalises to an
  // empty query.
  for (const auto& [given, expected] : std::vector<Case>{
           {"timeout,gateway service:checkout", R"("timeout" "gateway" service:checkout)"},
           {"", ""},
           {"  ,  ", ""},
           {R"("payment failed"   status:error)", R"("payment failed" status:error)"},
           {"(timeout OR refused) AND NOT retry", R"((timeout OR refused) AND NOT "retry")"},
           {"-status:info -healthcheck", "-status:info -healthcheck"},
           {"pay* err?r", "pay* err?r"},
           {"or and", R"("or" "and")"},
           {R"(service:"web app",  timeout)", R"(service:"web app" "timeout")"},
       }) {
    EXPECT_EQ(normalize_datadog_log_query(given), expected) << given;
  }
}

class DatadogTools : public ::testing::Test {
 protected:
  // One test CA serves the whole suite; every fake built in these tests is given it, and it is
  // deleted once after the last test.
  static void SetUpTestSuite() { ca_ = new morvane::testing::TestCa; }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    // Without the hooks there is no clock override and no fake to reach, so every test of the
    // suite skips here.
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
    set_clock_for_testing([] { return kNow; });
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // TearDown runs even after SetUp skipped, so it returns before reading a capture that was
    // never started.
    if (!http::test_hooks_enabled()) return;
    // An empty function puts back the real clock, so the fixed time does not leak into later
    // tests.
    set_clock_for_testing({});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(kDatadogApiKey), std::string::npos) << log;
    EXPECT_EQ(log.find(kDatadogAppKey), std::string::npos) << log;
  }

  // The tool run as the agent runs it, with the entry the shell saves.
  morvane::Json call(std::string_view tool, const OrderedJson& args = OrderedJson::object()) {
    // The entry as the shell saves it: type, both keys and the site the fake answers on.
    const OrderedJson credentials = {{"datadog",
                               {{"type", "DATADOG"},
                                {"dd_api_key", kDatadogApiKey},
                                {"dd_app_key", kDatadogAppKey},
                                {"dd_api_domain", kDatadogSite}}}};
    // As the worker writes it: rows may be held as JSON text.
    const morvane::Json answer = morvane::Json::parse(morvane::worker::encode_line(execute_tool(tool, args, credentials)));
    // Both keys are searched for in the encoded answer; TearDown searches the log for them too.
    EXPECT_EQ(answer.dump().find(kDatadogApiKey), std::string::npos) << answer.dump();
    EXPECT_EQ(answer.dump().find(kDatadogAppKey), std::string::npos) << answer.dump();
    return answer;
  }

  // Shared by all fixtures of the suite, and by the DatadogVendorFailures tests, through
  // SetUpTestSuite.
  static inline TestCa* ca_ = nullptr;
};

TEST_F(DatadogTools, LogQueryAnswersRowsAsObjectsAndSendsTheNormalisedQuery) {
  // The fake answers only the log search route, with the logs fixture.
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search", datadog_fixture("logs.json")}});
  const auto answer = call("datadog_log_query", {{"query", "timeout,gateway service:checkout"}, {"duration", "15m"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  // The echo is the query as the model gave it; the normalised form appears only in the request
  // body checked below.
  EXPECT_EQ(answer["query"], "timeout,gateway service:checkout");
  EXPECT_EQ(answer["total_count"], 2);
  EXPECT_EQ(answer["data"][0]["message"], "payment gateway timeout");
  EXPECT_EQ(answer["data"][0]["service"], "checkout");
  // Tags arrive as JSON text in one string, not as an array.
  EXPECT_EQ(answer["data"][0]["tags"], R"(["env:prod","team:payments"])");
  // A log has a member for each column it has a value for, no more: the
  // second lists no host, message, tags or attributes.
  std::vector<std::string> names;
  for (const auto& [name, value] : answer["data"][1].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "service", "status", "timestamp"})) << answer["data"][1].dump();
  const auto body = morvane::Json::parse(fake.requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["filter"]["query"], R"("timeout" "gateway" service:checkout)");
  // "15m" is 900 seconds, so from is (kNow - 900) * 1000 milliseconds and to is kNow * 1000, both
  // sent as strings.
  EXPECT_EQ(body["filter"]["from"], std::to_string((kNow - 900) * 1000));
  EXPECT_EQ(body["filter"]["to"], std::to_string(kNow * 1000));
}

// A page with more logs than asked for keeps the first ones, as the same
// rows, and says how many the answer listed.
TEST_F(DatadogTools, LogQueryKeepsAtMostItsLimitAndTellsTheCut) {
  morvane::Json logs = morvane::Json::array();
  for (int n = 0; n < 5; ++n) {
    // Five logs, all for service api, each with an id and a message that tell them apart.
    logs.push_back({{"id", "log-" + std::to_string(n)}, {"attributes", {{"message", "m" + std::to_string(n)}, {"service", "api"}}}});
  }
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search", datadog_status(200, {{"data", logs}, {"meta", {{"status", "done"}}}})}});
  const auto answer = call("datadog_log_query", {{"query", "service:api"}, {"limit", 2}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  ASSERT_EQ(answer["data"].size(), 2u);
  // The kept row is log-1 unchanged: its attributes are flattened next to its id.
  EXPECT_EQ(answer["data"][1], (morvane::Json{{"id", "log-1"}, {"message", "m1"}, {"service", "api"}}));
  // total_count counts the rows returned (2), not the 5 listed; the cut message carries both
  // numbers.
  EXPECT_EQ(answer["total_count"], 2);
  EXPECT_EQ(answer["cut"], "the answer listed 5 logs; the first 2 are returned");
  // The fake's meta status is "done", so the answer is not marked partial.
  EXPECT_FALSE(answer.contains("partial_answer"));

  // With the limit equal to the number of logs, nothing is cut and no cut member appears.
  const auto whole = call("datadog_log_query", {{"query", "service:api"}, {"limit", 5}});
  EXPECT_EQ(whole["data"].size(), 5u);
  EXPECT_FALSE(whole.contains("cut"));
}

// A search Datadog cut short answers the logs it found and says so.
TEST_F(DatadogTools, LogQueryTellsAPartialAnswer) {
  const morvane::Json logs = {{{"id", "log-0"}, {"attributes", {{"message", "m0"}}}}};
  // A meta status other than "done" marks the search as cut short, while the page's logs still
  // come back.
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search",
                           datadog_status(200, {{"data", logs}, {"meta", {{"status", "timeout"}}}})}});
  const auto answer = call("datadog_log_query", {{"query", "service:api"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["data"], (morvane::Json{{{"id", "log-0"}, {"message", "m0"}}}));
  // The answer stays a success and names Datadog's status in partial_answer.
  EXPECT_EQ(answer.value("partial_answer", ""), "Datadog's answer is partial: its status is \"timeout\"");
}

TEST_F(DatadogTools, ManagerToolsAnswerTheirResultsAndFailuresWithEchoes) {
  // One fake serves every tool below; only the log search route fails, with a 500.
  DatadogFake fake(*ca_, {{"POST /api/v2/logs/events/search", datadog_status(500, {{"errors", {"internal"}}})},
                          {"POST /api/v2/spans/events/search", datadog_fixture("spans.json")},
                          {"GET /api/v1/query", datadog_fixture("v1_query.json")},
                          {"GET /api/v1/dashboard", datadog_status(200, {{"dashboards", {{{"id", "abc-def-ghi"}}}}})},
                          {"GET /api/v1/monitor", datadog_fixture("monitors.json")},
                          {"GET /api/v1/monitor/1234567", datadog_status(200, {{"id", 1234567}})}});
  const auto logs = call("datadog_log_query", {{"query", "status:error"}});
  EXPECT_EQ(logs["success"], false);
  EXPECT_EQ(logs["query"], "status:error");
  // Even this failure echoes the query, and its error carries the task prefix.
  EXPECT_NE(logs["error"].get<std::string>().find("Error while executing Datadog Log task: "), std::string::npos);

  // The cursor is passed along, and the next cursor from the fixture comes back in the first
  // item's metadata.
  const auto spans = call("datadog_span_search", {{"query", "service:checkout"}, {"cursor", "c1"}});
  ASSERT_EQ(spans["success"], true) << spans.dump(2);
  EXPECT_EQ(spans["data"][0]["metadata"]["next_cursor"], "eyJzdGFydEF0IjoiQVFBQUFZZGMz");

  const auto metric = call("datadog_generic_metric_query", {{"query", "avg:system.cpu.user{service:checkout}"}});
  ASSERT_EQ(metric["success"], true) << metric.dump(2);
  EXPECT_EQ(metric["data"]["type"], "TIMESERIES");
  // With no window given, the v1 query starts at kNow - 3600, in seconds, one hour before the
  // clock.
  EXPECT_EQ(query_param(fake.requests_to("GET", "/api/v1/query").at(0)["url"], "from"), std::to_string(kNow - 3600));

  // No arguments are needed; call then passes an empty object.
  const auto dashboards = call("datadog_fetch_dashboards");
  EXPECT_EQ(dashboards["data"]["api_response"]["response_body"]["dashboards"][0]["id"], "abc-def-ghi");

  const auto monitors = call("datadog_list_monitors", {{"monitor_tags", "team:payments"}});
  EXPECT_EQ(monitors["data"]["api_response"]["response_body"]["total"], 2);
  // monitor_tags reaches Datadog as a query parameter of the same name.
  EXPECT_EQ(query_param(fake.requests_to("GET", "/api/v1/monitor").at(0)["url"], "monitor_tags"), "team:payments");

  const auto details = call("datadog_get_monitor_details", {{"monitor_id", 1234567}});
  // A numeric monitor_id is echoed as a number and used in the path.
  EXPECT_EQ(details["monitor_id"], 1234567);
  EXPECT_EQ(details["data"]["api_response"]["response_body"]["id"], 1234567);
  // A monitor_id that is not a number fails, and the echo keeps the text exactly as given.
  const auto bad_id = call("datadog_get_monitor_details", {{"monitor_id", "12ab"}});
  EXPECT_EQ(bad_id["success"], false);
  EXPECT_EQ(bad_id["monitor_id"], "12ab");
}

TEST_F(DatadogTools, ApmQueryStopsAtTheFirstPermissionRefusal) {
  // Every v1 query is refused, so the first request decides the answer.
  DatadogFake fake(*ca_, {{"GET /api/v1/query", datadog_status(403, {{"errors", {"Forbidden"}}})}});
  const auto answer = call("datadog_apm_query", {{"service_name", "checkout"}});
  EXPECT_EQ(answer["success"], false);
  // The error names the scope the key lacks and then Datadog's status and words.
  EXPECT_EQ(answer["error"],
            "API key lacks permission for timeseries queries. Required scope: timeseries_query (Datadog answered 403: "
            "Forbidden)");
  EXPECT_EQ(answer["service_name"], "checkout");
  // One request in all: the tool stops at the first refusal instead of trying its other metrics.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(DatadogTools, ApmQueryGathersTheMetricsThatAnswer) {
  // The bare route answers an empty series; the route with the full query string answers data for
  // the hits metric in staging only.
  DatadogFake fake(*ca_, {{"GET /api/v1/query", datadog_fixture("v1_query_empty.json")},
                          {"GET /api/v1/query?query=avg:trace.flask.request.hits{service:checkout,env:staging}",
                           datadog_fixture("v1_query.json")}});
  // The environments text is split on commas and trimmed; the tool keeps querying past the one
  // metric that answers, 15 requests in all.
  const auto answer = call("datadog_apm_query", {{"service_name", "checkout"}, {"environments", " staging , prod"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(fake.requests().size(), 15u);
  EXPECT_EQ(answer["environment"], "staging");
  EXPECT_EQ(answer["metrics_found"], 1);
  EXPECT_EQ(answer["data"][0]["metric"], "trace.flask.request.hits");
  EXPECT_EQ(answer["data"][0]["pointlist"].size(), 3u);

  DatadogFake empty(*ca_, {{"GET /api/v1/query", datadog_fixture("v1_query_empty.json")}});
  // Without environments the message names 'prod'; five metrics are tried, and an answer with no
  // series is still a success with empty data.
  const auto nothing = call("datadog_apm_query", {{"service_name", "checkout"}});
  EXPECT_EQ(nothing["success"], true);
  EXPECT_EQ(nothing["data"], morvane::Json::array());
  EXPECT_EQ(nothing["metrics_tried"].size(), 5u);
  EXPECT_NE(nothing["message"].get<std::string>().find("in env 'prod'"), std::string::npos);
}

TEST_F(DatadogTools, DependenciesFallBackToSpansWithoutTheServiceItself) {
  // A 404 from the dependencies endpoint makes the tool fall back to a span aggregate.
  DatadogFake fake(*ca_, {{"GET /api/v2/services/checkout/dependencies", datadog_status(404)},
                          {"POST /api/v2/spans/events/aggregate", datadog_fixture("span_aggregate.json")}});
  const auto answer =
      call("datadog_get_upstream_downstream_services", {{"service_name", "checkout"}, {"environment", "prod"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  // The two names come from the aggregate fixture; checkout itself is left out, and no upstream
  // service is found.
  EXPECT_EQ(answer["data"]["downstream_services"], (morvane::Json{"payments-db", "redis-cart"}));
  EXPECT_EQ(answer["data"]["upstream_services"], morvane::Json::array());
  // The environment argument reaches the dependencies request as its env parameter.
  EXPECT_EQ(query_param(fake.requests().at(0)["url"], "env"), "prod");
  const auto body = morvane::Json::parse(fake.requests().at(1)["body"].get<std::string>());
  // The span filter starts one hour before kNow, in milliseconds, written as seconds with "000"
  // appended.
  EXPECT_EQ(body["data"]["attributes"]["filter"]["from"], std::to_string(kNow - 3600) + "000");
  EXPECT_EQ(body["data"]["attributes"]["filter"]["query"], "service:checkout");

  // A 403 is not a reason to fall back: the span aggregate is never asked, as the single request
  // count shows.
  DatadogFake refused(*ca_, {{"GET /api/v2/services/checkout/dependencies",
                              datadog_status(403, {{"errors", {"Forbidden"}}})}});
  const auto denied = call("datadog_get_upstream_downstream_services", {{"service_name", "checkout"}});
  EXPECT_EQ(denied["error"],
            "API key lacks permission for Service Catalog. Required scope: services_read (Datadog answered 403: "
            "Forbidden)");
  EXPECT_EQ(refused.requests().size(), 1u);
}

TEST_F(DatadogTools, WidgetQueriesSearchTopLevelWidgetsOnly) {
  DatadogFake fake(*ca_, {{"GET /api/v1/dashboard/abc-def-ghi", datadog_fixture("dashboard.json")},
                          {"GET /api/v1/dashboard/..%2Fv1%2Fmonitor",
                           datadog_status(404, {{"errors", {"Dashboard not found"}}})},
                          {"GET /api/v1/query", datadog_fixture("v1_query.json")}});
  // 4444 exists in the fixture only inside a group, and only top-level widgets are searched, so it
  // is not found.
  const auto nested = call("datadog_dashboard_widget_query", {{"dashboard_id", "abc-def-ghi"}, {"widget_id", 4444}});
  EXPECT_EQ(nested["success"], false);
  EXPECT_EQ(nested["error"], "Widget ID 4444 not found in dashboard");
  EXPECT_EQ(nested["dashboard_id"], "abc-def-ghi");

  // 2222 is top-level, so exactly one widget is queried.
  const auto one = call("datadog_dashboard_widget_query", {{"dashboard_id", "abc-def-ghi"}, {"widget_id", 2222}});
  ASSERT_EQ(one["success"], true) << one.dump(2);
  EXPECT_EQ(one["widget_count"], 1);
  EXPECT_EQ(one["data"][0]["data"][0]["query"], "sum:trace.http.request.errors{service:checkout}");
  EXPECT_EQ(one["data"][0]["data"][0]["series_count"], 1);

  // Without widget_id each of the four top-level widgets is answered, including one with no metric
  // query, which gets a note.
  const auto all = call("datadog_dashboard_widget_query", {{"dashboard_id", "abc-def-ghi"}});
  ASSERT_EQ(all["data"].size(), 4u);
  EXPECT_EQ(all["data"][3]["note"], "No metric queries found in widget");
  EXPECT_EQ(all["dashboard_title"], "Checkout overview");

  // The id is percent-encoded into one path segment, so it reaches the encoded route's 404
  // "Dashboard not found" and never /api/v1/monitor.
  const auto missing = call("datadog_dashboard_widget_query", {{"dashboard_id", "../v1/monitor"}});
  EXPECT_EQ(missing["error"], "Dashboard '../v1/monitor' not found");
  const std::string sent = fake.requests().back()["url"];
  EXPECT_EQ(sent.find("/api/v1/monitor"), std::string::npos) << "ids reach the path encoded: " << sent;

  // A 404 that is no answer of Datadog's API (a wrong site or path) is the
  // failure, never "not found".
  const auto elsewhere = call("datadog_dashboard_widget_query", {{"dashboard_id", "no-route-here"}});
  // This id matches no route of the fake, so the fake's own 404 is reported as a fetch failure.
  EXPECT_EQ(elsewhere["error"], "Failed to fetch dashboard: Datadog answered 404: no such route");

  // A query answering more series than a widget shows: the first ten are
  // read, every one counted.
  morvane::Json many = morvane::Json::array();
  // Twelve series, each with one point, each scope telling its index.
  for (int index = 0; index < 12; ++index) {
    many.push_back({{"scope", "host:web-" + std::to_string(index)}, {"pointlist", {{1.7e12, index}}}});
  }
  DatadogFake wide(*ca_, {{"GET /api/v1/dashboard/abc-def-ghi", datadog_fixture("dashboard.json")},
                          {"GET /api/v1/query", {{"json", {{"status", "ok"}, {"series", many}}}}}});
  const auto first = call("datadog_dashboard_widget_query", {{"dashboard_id", "abc-def-ghi"}, {"widget_id", 2222}});
  ASSERT_EQ(first["success"], true) << first.dump(2);
  const morvane::Json& read = first["data"][0]["data"][0];
  // series_count counts all 12 series, while series keeps the first ten, the last one being index
  // 9.
  EXPECT_EQ(read["series_count"], 12);
  ASSERT_EQ(read["series"].size(), 10u);
  EXPECT_EQ(read["series"][9]["scope"], "host:web-9");
}

// A refused key, a rate limit, a server error and the rest are failures that
// name the status and Datadog's words, never "no data"; an empty answer stays
// an answer. Two tools a test, each against a fake that answers one case.
struct DatadogTool {
  std::string name;
  OrderedJson args;
  std::string route;
  // The route answer of a successful call with nothing in it, which must stay a success.
  OrderedJson empty;
};

class DatadogVendorFailures : public DatadogTools {
 protected:
  // One fake is built on the first case and reused for every later case and tool of the test, with
  // its routes swapped by replace.
  void expect_told(const std::vector<DatadogTool>& tools) {
    // The cases are built with Datadog's error body shape: an errors array holding each case's
    // words.
    const auto cases = morvane::testing::vendor_failure_cases(
        [](const std::string& words) { return OrderedJson{{"errors", OrderedJson::array({words})}}; });
    std::unique_ptr<DatadogFake> fake;
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.name);
      morvane::testing::expect_vendor_failures_told(
          cases,
          [&](const OrderedJson& answer) {
            // Only this tool's route answers, with this case's answer.
            const OrderedJson routes = {{tool.route, answer}};
            if (fake) {
              fake->replace(routes);
            } else {
              fake = std::make_unique<DatadogFake>(*ca_, routes);
            }
            return call(tool.name, tool.args);
          },
          tool.empty);
    }
  }
};

TEST_F(DatadogVendorFailures, MetricQueries) {
  const OrderedJson no_series = datadog_fixture("v1_query_empty.json");
  // Both metric tools ask the same v1 query route and share the empty-series fixture.
  expect_told({{"datadog_generic_metric_query", {{"query", "avg:system.cpu.user{*}"}}, "GET /api/v1/query", no_series},
               {"datadog_apm_query", {{"service_name", "checkout"}}, "GET /api/v1/query", no_series}});
}

TEST_F(DatadogVendorFailures, LogAndSpanSearches) {
  expect_told({{"datadog_log_query", {{"query", "status:error"}}, "POST /api/v2/logs/events/search",
                datadog_status(200, {{"data", OrderedJson::array()}})},
               {"datadog_span_search", {{"query", "service:checkout"}}, "POST /api/v2/spans/events/search",
                datadog_status(200, {{"data", OrderedJson::array()}})}});
}

TEST_F(DatadogVendorFailures, MonitorAndDashboardLists) {
  // An empty monitor list is a bare empty array; an empty dashboard list is an object holding an
  // empty array.
  expect_told({{"datadog_list_monitors", OrderedJson::object(), "GET /api/v1/monitor", datadog_status(200, OrderedJson::array())},
               {"datadog_fetch_dashboards", OrderedJson::object(), "GET /api/v1/dashboard",
                datadog_status(200, {{"dashboards", OrderedJson::array()}})}});
}

TEST_F(DatadogVendorFailures, DependenciesAndWidgets) {
  // An empty dependencies object and a dashboard with no widgets must both stay successful
  // answers.
  expect_told({{"datadog_get_upstream_downstream_services", {{"service_name", "checkout"}},
                "GET /api/v2/services/checkout/dependencies", datadog_status(200, OrderedJson::object())},
               {"datadog_dashboard_widget_query", {{"dashboard_id", "abc-def-ghi"}}, "GET /api/v1/dashboard/abc-def-ghi",
                datadog_status(200, {{"title", "Empty"}, {"widgets", OrderedJson::array()}})}});
}

}  // namespace
}  // namespace datadog_tools_test
}  // namespace morvane::worker::tools
