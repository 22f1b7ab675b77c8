// Coralogix against the loopback vendor fake: the DataPrime query it posts
// and the JSON Lines it reads, PromQL ranges made series, the connection
// test's texts, alert definitions over HTTP, and the time texts.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/utils/proto_utils.h"
#include "core/utils/time_utils.h"
#include "families/coralogix/coralogix_api_processor.h"
#include "families/coralogix/coralogix_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace coralogix_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// Key text the connectors carry; TearDown fails any test whose captured log lines contain it, and
// the header and masking checks compare against it.
constexpr const char* kKey = "cxtp_a81f0c2be9d4471c";
// Route name as the fake vendor matches it, method then path; the logs task and the connection
// test both post their DataPrime query here, so one route scripts both.
constexpr const char* kQueryPath = "POST /api/v1/dataprime/query";

// Appends one key to the connector's repeated keys; keys keep the order of the calls.
void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// Connector aimed at the fake vendor with key, endpoint and a fixed domain; the key defaults to
// kKey, and a test passes another to see how the key text is handled.
Connector cx_connector(const std::string& endpoint, const std::string& key = kKey) {
  Connector connector;
  connector.set_type(core::protos::CORALOGIX);
  connector.mutable_name()->set_value("coralogix");
  add_key(connector, core::protos::CORALOGIX_API_KEY, key);
  add_key(connector, core::protos::CORALOGIX_ENDPOINT, endpoint);
  add_key(connector, core::protos::CORALOGIX_DOMAIN, "eu2.coralogix.com");
  return connector;
}

// From and to times are given in two forms, RFC 3339 and epoch seconds, so one task exercises both
// readings; the first logs test expects 1714561200 to be sent as 2024-05-01T11:00:00Z.
CoralogixTask logs_task(const std::string& query, uint64_t limit) {
  CoralogixTask task;
  task.set_type(CoralogixTask::FETCH_LOGS);
  task.mutable_fetch_logs()->mutable_query()->set_value(query);
  task.mutable_fetch_logs()->mutable_from_time()->set_value("2024-05-01T10:00:00Z");
  task.mutable_fetch_logs()->mutable_to_time()->set_value("1714561200");
  task.mutable_fetch_logs()->mutable_limit()->set_value(limit);
  return task;
}

// Returns "(none)" when there are no results, so a failing comparison prints a readable value
// instead of reading past an empty list.
std::string text_of(const TaskOutcome& outcome) {
  return outcome.results.empty() ? "(none)" : outcome.results[0].text().output().value();
}

//! The first result's body, its text read back as the framework does.
Json body_of(TaskOutcome outcome) {
  // Folds the outcome's bulk texts into its results first, so the body that was written as text
  // reads back as JSON under api_response.response_body.
  fold_bulk_texts(outcome);
  return proto_to_dict(&outcome.results.at(0))["api_response"]["response_body"];
}

// Each test gets its own temp directory, a capture of the toolkit's log lines, and a fake vendor
// that start() can replace.
class CoralogixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every captured line is searched for the key; a line that holds it fails the test and is
    // printed.
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  // Replaces any running fake with one serving these routes, named "v0", "v1" and so on from
  // count_ so each fake in a test has a distinct name; where a route lists several answers, the
  // tests script consecutive calls in that order.
  FakeVendor& start(const Json& routes) {
    fake_ = std::make_unique<FakeVendor>(dir_.path(), Json{{"routes", routes}}, true, "v" + std::to_string(count_++));
    return *fake_;
  }

  TempDir dir_{"morvane-coralogix"};
  morvane::testing::ToolkitLogLines log_;
  // Owns the current fake; start() and start_or_replace in the table test replace it, and the
  // reset destroys the previous one.
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

// Three JSON lines come back: a queryId line with no results, one with results under result, one
// with results at top level; count 2 is one from each of the two result lines.
TEST_F(CoralogixTest, LogsArePostedAsLuceneAndReadFromEveryJsonLine) {
  auto& fake = start({{kQueryPath,
                       {{"lines", Json::array({{{"queryId", {{"queryId", "q1"}}}},
                                               {{"result", {{"results", {{{"userData", "{\"msg\":\"a\"}"}}}}}}},
                                               {{"results", {{{"userData", "b"}}}}}})}}}});
  CoralogixSourceManager manager;
  // The endpoint ends in a slash, yet the request path below has no doubled slash, so the trailing
  // slash is dropped before the path is joined.
  const Connector connector = cx_connector(fake.url() + "/");
  const auto outcome = manager.execute_fetch_logs({}, logs_task("service:checkout AND level:error", 20), &connector);
  const Json body = body_of(outcome);
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["logs"][1]["userData"], "b");

  // Requests the fake received, in arrival order; this test makes only one.
  const Json sent = fake.requests().at(0);
  EXPECT_EQ(sent["url"], "/api/v1/dataprime/query");
  EXPECT_EQ(sent["headers"]["authorization"], std::string("Bearer ") + kKey);
  // The Lucene text is posted unchanged, the epoch to_time 1714561200 arrives as 11:00:00Z, and
  // the task's limit is copied into metadata.
  EXPECT_EQ(Json::parse(sent["body"].get<std::string>()),
            (Json{{"query", "service:checkout AND level:error"},
                  {"metadata",
                   {{"tier", "TIER_FREQUENT_SEARCH"},
                    {"syntax", "QUERY_SYNTAX_LUCENE"},
                    {"startDate", "2024-05-01T10:00:00Z"},
                    {"endDate", "2024-05-01T11:00:00Z"},
                    {"defaultSource", "logs"},
                    {"limit", 20}}}}));
}

// The results of every line are written straight as the body's text, in
// order; an answer listing more than the limit keeps the first ones and
// says how many it listed.
TEST_F(CoralogixTest, ResultsPastTheLimitAreCutAcrossLines) {
  // A result carrying labels besides userData, to show each result is kept whole rather than
  // reduced to its text.
  const Json first = {{"userData", "{\"m\":\"timeout\"}"}, {"labels", {{{"key", "app"}, {"value", "web"}}}}};
  // Three results are listed in all: one under the second line's result, none in the warning line,
  // and two at top level in the last line.
  auto& fake = start({{kQueryPath,
                       {{"lines", Json::array({{{"queryId", {{"queryId", "q1"}}}},
                                               {{"result", {{"results", {first}}}}},
                                               {{"warning", {{"message", "slow"}}}},
                                               {{"results", {{{"userData", "b"}}, {{"userData", "c"}}}}}})}}}});
  CoralogixSourceManager manager;
  const Connector connector = cx_connector(fake.url());
  // With limit 2 of 3 listed, the first result and "b" are kept, "c" is cut, and the cut is
  // reported in metadata.
  TaskOutcome outcome = manager.execute_fetch_logs({}, logs_task("*", 2), &connector);
  // The body is written as a single bulk text, not as a structured result.
  ASSERT_EQ(outcome.bulk_texts.size(), 1u);
  fold_bulk_texts(outcome);
  const Json result = proto_to_dict(&outcome.results.at(0));
  EXPECT_EQ(result["api_response"]["response_body"], (Json{{"logs", {first, {{"userData", "b"}}}}, {"count", 2}}));
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 3 logs; the first 2 are returned");

  // Within the limit nothing is cut.
  outcome = manager.execute_fetch_logs({}, logs_task("*", 3), &connector);
  fold_bulk_texts(outcome);
  const Json whole = proto_to_dict(&outcome.results.at(0));
  EXPECT_EQ(whole["api_response"]["response_body"]["count"], 3);
  // Checks metadata exists before looking for cut, so an absent metadata field passes instead of
  // failing on the lookup.
  EXPECT_FALSE(whole.contains("metadata") && whole["metadata"].contains("cut")) << whole.dump();
}

// Wherever a line's results stand among its members, they are its own
// results, or its result's when that holds them; results under a result that
// holds them in another form are none.
TEST(CoralogixLines, ResultsAreFoundWhereverTheyStandInALine) {
  const std::string body =
      "{\"queryId\": {\"queryId\": \"q1\"}}\n"
      "{\"warning\": {}, \"results\": [{\"userData\": \"a\"}, {\"userData\": \"b\"}]}\n"
      "{\"results\": [9], \"result\": {\"results\": [{\"userData\": \"c\"}]}}\n"
      "{\"result\": {\"results\": null}, \"results\": [{\"userData\": \"never\"}]}\n";
  // With limit 2, three results are listed and the first two kept; read.lines holds each line's
  // kept items.
  QueryResults read = coralogix_query_items(body, 2);
  EXPECT_EQ(read.listed, 3u);
  EXPECT_EQ(read.kept, 2u);
  Json kept = Json::array();
  // Collects the kept items in line order, so the expected a, b also proves the order.
  for (AnswerItems& line : read.lines) line.for_each([&](Json& item) { kept.push_back(item["userData"]); });
  EXPECT_EQ(kept, (Json{"a", "b"}));
  // The unlimited reader returns all three results found, in the same order.
  EXPECT_EQ(coralogix_query_results(body), (Json{{{"userData", "a"}}, {{"userData", "b"}}, {{"userData", "c"}}}));
}

// Two scripted answers served in order: a 500 with a plain body, then a 200 whose JSON Lines body
// contains an unreadable line.
TEST_F(CoralogixTest, LogFailuresFailTheTaskAndAnUnreadableLineIsOne) {
  auto& fake = start({{kQueryPath,
                       {{{"status", 500}, {"body", "backend down"}},
                        {{"lines", Json::array({{{"results", Json::array()}}})}, {"broken_json_line", true}}}}});
  CoralogixSourceManager manager;
  const Connector connector = cx_connector(fake.url());
  // The 500's status and body are wrapped first by the endpoint text and then by the task text.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_fetch_logs({}, logs_task("*", 5), &connector); }),
            "Error while executing Coralogix logs task: Direct query endpoint failed: Coralogix answered 500: backend "
            "down");
  const std::string broken =
      failure_text<ToolkitError>([&] { manager.execute_fetch_logs({}, logs_task("*", 5), &connector); });
  // rfind from position 0 returns 0 only when the text starts with this prefix; the rest carries
  // parser detail.
  EXPECT_EQ(broken.rfind("Error while executing Coralogix logs task: Direct query endpoint failed: Coralogix answered "
                         "200 with a body that is not JSON Lines: ", 0),
            0u)
      << broken;
  EXPECT_NE(broken.find("(Coralogix answered a line that is not JSON (line 2)"), std::string::npos) << broken;
  // A null connector fails with the no-source text.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_fetch_logs({}, logs_task("*", 5), nullptr); }),
            "Task execution Failed:: No Coralogix source found");
}

TEST_F(CoralogixTest, MetricsRangeBecomesSeriesInMilliseconds) {
  // Three series: one with two points, one with an empty values list, and one whose first entry is
  // not a pair.
  auto& fake = start({{"GET /metrics/api/v1/query_range",
                       {{"json",
                         {{"status", "success"},
                          {"data",
                           {{"resultType", "matrix"},
                            {"result",
                             {{{"metric", {{"__name__", "up"}, {"job", "api"}}},
                               {"values", {{1714557600, "1"}, {1714557660.5, "0.5"}}}},
                              {{"metric", {{"job", "db"}}}, {"values", Json::array()}},
                              {{"metric", {{"job", "web"}}}, {"values", {"not a point", {1714557720, "2"}}}}}}}}}}}}});
  CoralogixTask task;
  task.set_type(CoralogixTask::FETCH_METRICS);
  task.mutable_fetch_metrics()->mutable_query()->set_value("up{job=\"api\"}");
  // From is epoch seconds and to is RFC 3339; both arrive as epoch seconds in the URL, 1714557600
  // and 1714561200.
  task.mutable_fetch_metrics()->mutable_from_time()->set_value("1714557600");
  task.mutable_fetch_metrics()->mutable_to_time()->set_value("2024-05-01T11:00:00Z");
  CoralogixSourceManager manager;
  const Connector connector = cx_connector(fake.url());
  auto outcome = manager.execute_fetch_metrics({}, task, &connector);
  ASSERT_EQ(outcome.bulk_texts.size(), 1u);
  fold_bulk_texts(outcome);
  const Json result = proto_to_dict(&outcome.results.at(0));
  const Json& series = result["timeseries"]["labeled_metric_timeseries"][0];
  EXPECT_EQ(series["metric_label_values"][1], (Json{{"name", "job"}, {"value", "api"}}));
  // 1714557660.5 seconds becomes the millisecond text "1714557660500", and the string "0.5"
  // becomes the number 0.5.
  EXPECT_EQ(series["datapoints"][1]["timestamp"], "1714557660500");
  EXPECT_EQ(series["datapoints"][1]["value"], 0.5);
  // Every series in the answer's order, each with its own labels and points
  // (one without points kept, a point that is no pair left out).
  const Json& all = result["timeseries"]["labeled_metric_timeseries"];
  // All three series remain, in the answer's order, including the one without points.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["metric_label_values"], Json::parse(R"([{"name": "job", "value": "db"}])"));
  // A series with no points has no datapoints field at all, not an empty list.
  EXPECT_FALSE(all[1].contains("datapoints"));
  EXPECT_EQ(all[2]["metric_label_values"], Json::parse(R"([{"name": "job", "value": "web"}])"));
  // The non-pair entry is skipped; the pair at 1714557720 s becomes "1714557720000" ms.
  EXPECT_EQ(all[2]["datapoints"], Json::parse(R"([{"timestamp": "1714557720000", "value": 2.0}])"));
  const std::string url = fake.requests().at(0)["url"];
  // The query_range URL carries the range and a one-minute step.
  EXPECT_NE(url.find("start=1714557600&end=1714561200&step=1m"), std::string::npos) << url;
  // The PromQL text is percent-encoded, braces, equals sign and quotes included.
  EXPECT_NE(url.find("query=up%7Bjob%3D%22api%22%7D"), std::string::npos) << url;

  // The metrics address is derived from the API address: the api.eu2 host becomes ng-api-http.eu2.
  EXPECT_EQ(CoralogixApiProcessor(kKey, "https://api.eu2.coralogix.com").metrics_address(),
            "https://ng-api-http.eu2.coralogix.com");
}

TEST_F(CoralogixTest, ConnectionTestTexts) {
  // Five answers for five consecutive connection tests: success, 401, 403, 502, and a 401 HTML
  // sign-in page.
  auto& fake = start({{kQueryPath,
                       {{{"status", 200}, {"lines", Json::array({{{"queryId", {{"queryId", "q1"}}}}})}},
                        {{"status", 401}, {"body", "no"}},
                        {{"status", 403}, {"body", "read-only key"}},
                        {{"status", 502}, {"body", "gateway"}},
                        {{"status", 401},
                         {"headers", {{"Content-Type", "text/html"}}},
                         {"body", "<html><head><title>Coralogix sign in</title></head></html>"}}}}});
  CoralogixSourceManager manager;
  const Connector connector = cx_connector(fake.url());
  // A queryId line with no results is enough for the test to pass.
  EXPECT_TRUE(manager.test_connector(connector).ok);
  const std::string prefix = "Failed to test Coralogix connection: ";
  // A 401 carries its own hint, with the vendor's status and body in parentheses.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.test_connector(connector); }),
            prefix + "Authentication failed: Invalid API key (Coralogix answered 401: no)");
  // A 403 names missing permissions, then the vendor's answer after a comma.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.test_connector(connector); }),
            prefix + "Access forbidden: API key lacks required permissions, Coralogix answered 403: read-only key");
  // Any other failing status gets the generic connect text.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.test_connector(connector); }),
            prefix + "Failed to connect with Coralogix: Coralogix answered 502: gateway");
  // A sign-in page under the refusal is named as a page, with the hint.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.test_connector(connector); }),
            prefix + "Authentication failed: Invalid API key (Coralogix answered 401 with an HTML page: Coralogix sign in)");
  // The first request belongs to the successful test: a one-row DataPrime query whose metadata
  // sets no limit.
  const Json first = Json::parse(fake.requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(first["query"], "* | limit 1");
  EXPECT_FALSE(first["metadata"].contains("limit"));
  // Nothing listens on port 1 of the loopback address.
  const std::string unreachable =
      failure_text<ToolkitError>([&] { manager.test_connector(cx_connector("http://127.0.0.1:1")); });
  // The message starts with the endpoint it tried and ends with the transport's own words, checked
  // only for "could not connect".
  EXPECT_EQ(unreachable.rfind(prefix + "Connection error: Unable to reach Coralogix endpoint http://127.0.0.1:1: ", 0),
            0u)
      << unreachable;
  EXPECT_NE(unreachable.find("could not connect"), std::string::npos) << unreachable;
  // A connector whose key text is empty gets the required-key text.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.test_connector(cx_connector(fake.url(), "")); }),
            prefix + "Coralogix API key is required but not found in connector configuration.");
}

TEST_F(CoralogixTest, AlertDefinitionsOverHttpInEveryAnswerShape) {
  // A definition with nested objects and a float threshold, to show definitions are passed through
  // unchanged.
  const Json nested = {{"id", "a2"}, {"condition", {{"threshold", 12.0}, {"window", {{"minutes", 5}}}}}};
  // Five answers served in order: the documented listing with a page token, a bare list as raw
  // text with a leading space, a list under data, a single object, and a 403 with a JSON message.
  auto& fake = start({{"GET /mgmt/openapi/v3/alert-defs",
                       {{{"json", {{"alertDefs", {{{"id", "a1"}}, nested}}, {"nextPageToken", "n2"}}}},
                        {{"body", " [{\"id\": \"b1\"}, {\"id\": \"b2\", \"n\": 1.5}]"}},
                        {{"json", {{"data", {{{"id", "d1"}}}}}}},
                        {{"json", {{"id", "lone"}}}},
                        {{"status", 403}, {"json", {{"message", "denied"}}}}}}});
  CoralogixSourceManager manager;
  const Connector connector = cx_connector(fake.url());
  CoralogixTask task;
  task.set_type(CoralogixTask::FETCH_ALERT_DEFS);
  // The documented listing and a bare list are written straight as the
  // body's text; each reads back as the definitions and their count.
  TaskOutcome listed = manager.execute_fetch_alert_defs({}, task, &connector);
  // The listing is written as one bulk text.
  EXPECT_EQ(listed.bulk_texts.size(), 1u);
  // The page token does not appear in the body; only the definitions and their count do.
  EXPECT_EQ(body_of(std::move(listed)), (Json{{"alert_defs", {{{"id", "a1"}}, nested}}, {"count", 2}}));
  EXPECT_EQ(body_of(manager.execute_fetch_alert_defs({}, task, &connector)),
            (Json{{"alert_defs", {{{"id", "b1"}}, {{"id", "b2"}, {"n", 1.5}}}}, {"count", 2}}));
  EXPECT_EQ(body_of(manager.execute_fetch_alert_defs({}, task, &connector)),
            (Json{{"alert_defs", {{{"id", "d1"}}}}, {"count", 1}}));
  const Json lone = body_of(manager.execute_fetch_alert_defs({}, task, &connector));
  EXPECT_EQ(lone["alert_defs"], (Json{{{"id", "lone"}}}));
  // A single object is wrapped as a one-item list, and the answer is also kept whole as
  // raw_response.
  EXPECT_EQ(lone["raw_response"], (Json{{"id", "lone"}}));
  // A refused listing fails the task: never an empty list answered 200.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_fetch_alert_defs({}, task, &connector); }),
            "Error executing fetch alert definitions task: Failed to fetch alert definitions from Coralogix: "
            "Coralogix answered 403: denied");
  // The alert listing sends the same bearer header as the query endpoint.
  EXPECT_EQ(fake.requests().at(0)["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_fetch_alert_defs({}, task, nullptr); }),
            "Task execution Failed:: No Coralogix source found");
}

// The connection test, the logs task and the alert listing meet every
// answer that is not Coralogix's own: each fails naming the status and the
// vendor's words, in one fake switching scripts.
TEST_F(CoralogixTest, EveryAnswerButTheVendorsFailsTheTestAndTheTasks) {
  // Wraps a text in the vendor's error shape, {"message": text}, for the shared failure tables.
  const auto words = [](const std::string& text) { return Json{{"message", text}}; };
  // An empty body or a JSON line that is no query's is no "no logs".
  const auto cases = morvane::testing::vendor_shape_failure_cases(words, "JSON Lines");
  // Supplies a port with no listener, for cases whose answer sets closed_port.
  const morvane::testing::ClosedPort closed;
  CoralogixSourceManager manager;
  // Replaces the fake with one route serving this answer, points the connector at it or at the
  // closed port, and runs one operation: 0 connection test, 1 logs, 3 metrics, anything else alert
  // listing. It reports success or the thrown error's text.
  const auto call = [&](const std::string& route, const Json& answer, int which) {
    auto& fake = morvane::testing::start_or_replace(fake_, dir_.path(), Json{{"routes", {{route, answer}}}}, true,
                                                    "table");
    const Connector connector = cx_connector(
        answer.value("closed_port", false) ? "http://127.0.0.1:" + std::to_string(closed.port()) : fake.url());
    CoralogixTask alerts;
    alerts.set_type(CoralogixTask::FETCH_ALERT_DEFS);
    CoralogixTask metrics;
    metrics.set_type(CoralogixTask::FETCH_METRICS);
    metrics.mutable_fetch_metrics()->mutable_query()->set_value("up");
    const std::string text = failure_text<ToolkitError>([&] {
      if (which == 0) {
        manager.test_connector(connector);
      } else if (which == 1) {
        manager.execute_fetch_logs({}, logs_task("*", 5), &connector);
      } else if (which == 3) {
        manager.execute_fetch_metrics({}, metrics, &connector);
      } else {
        manager.execute_fetch_alert_defs({}, alerts, &connector);
      }
    });
    // failure_text returns "(no failure)" when the call throws nothing, and that becomes success.
    return text == "(no failure)" ? Json{{"success", true}} : Json{{"success", false}, {"error", text}};
  };
  // The well-formed query answer: a queryId line, then a result line with an empty results list.
  const Json query_answer = {{"lines", Json::array({{{"queryId", {{"queryId", "q1"}}}}, {{"result", {{"results", Json::array()}}}}})}};
  // The test's own words for 401 and 403 come with the vendor's.
  SCOPED_TRACE("connection test");
  morvane::testing::expect_vendor_failures_told(
      cases, [&](const Json& answer) { return call(kQueryPath, answer, 0); }, query_answer);
  SCOPED_TRACE("logs task");
  morvane::testing::expect_vendor_failures_told(
      cases, [&](const Json& answer) { return call(kQueryPath, answer, 1); }, query_answer);
  SCOPED_TRACE("alert definitions");
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_answer_failure_cases(words),
      [&](const Json& answer) { return call("GET /mgmt/openapi/v3/alert-defs", answer, 2); },
      Json{{"json", {{"alertDefs", Json::array()}}}});
  // The range query's own answer holds its series under data.result; an
  // empty list of them is the only "no metrics".
  SCOPED_TRACE("metrics task");
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_shape_failure_cases(words, "a range query result", {{"status", "success"}}),
      [&](const Json& answer) { return call("GET /metrics/api/v1/query_range", answer, 3); },
      Json{{"json", {{"status", "success"}, {"data", {{"resultType", "matrix"}, {"result", Json::array()}}}}}});
}

TEST_F(CoralogixTest, DashboardTasksNeedTheAssetServiceAndFailAtOnce) {
  // No routes: the check at the end shows no request went out.
  auto& fake = start(Json::object());
  CoralogixSourceManager manager;
  const Connector connector = cx_connector(fake.url());
  CoralogixTask task;
  task.set_type(CoralogixTask::FETCH_DASHBOARD_WIDGETS);
  // A missing dashboard id gives a text result instead of a thrown error.
  EXPECT_EQ(text_of(manager.execute_fetch_dashboard_widgets({}, task, &connector)),
            "Dashboard ID is required for fetching dashboard widgets");
  task.mutable_fetch_dashboard_widgets()->mutable_dashboard_id()->set_value("d1");
  const auto outcome = manager.execute_fetch_dashboard_widgets({}, task, &connector);
  // With an id the outcome is a list whose text names the missing token and host; the fake had
  // none to give.
  EXPECT_TRUE(outcome.is_list);
  EXPECT_EQ(text_of(outcome),
            "Error executing Coralogix fetch dashboard widgets task: API token and API host must be provided");
  // Both tasks stopped before any HTTP request.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(CoralogixTimes, TextsBecomeRfc3339OrEpochSeconds) {
  // Epoch seconds now; relative texts are compared against it.
  const int64_t now = current_milli_time() / 1000;
  // Relative texts are checked within a minute of now, as the clock moves.
  for (const auto& [text, back] : std::vector<std::pair<std::string, int64_t>>{
           {"now", 0}, {"now-15", 15 * 3600}, {"now-30m", 1800}, {"now-2d", 172800}, {"now-45s", 45}}) {
    const int64_t epoch = std::stoll(coralogix_epoch_text(text));
    // Allows 60 s of drift between this reading of the clock and the function's.
    EXPECT_LE(std::abs(epoch - (now - back)), 60) << text;
  }
  EXPECT_EQ(coralogix_rfc3339("2024-05-01T10:00:00Z"), "2024-05-01T10:00:00Z");
  // An offset is moved to UTC: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(coralogix_rfc3339("2024-05-01T12:00:00+02:00"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(coralogix_epoch_text("2024-05-01T10:00:00Z"), "1714557600");
  EXPECT_EQ(coralogix_rfc3339("1714557600"), "2024-05-01T10:00:00Z");
  // Captures log lines from here, so has() below sees the warning of the next call.
  morvane::testing::ToolkitLogLines log;
  // Text that cannot be read is returned unchanged, with a warning logged.
  EXPECT_EQ(coralogix_rfc3339("yesterday"), "yesterday");
  EXPECT_TRUE(log.has("Failed to parse time string 'yesterday', using as-is: "));
}

TEST(CoralogixKeys, ConnectionShowsTheKeyAsThePagesMaskIt) {
  // The key keeps its last four characters behind five asterisks; an 11-character key and an empty
  // one show only the asterisks.
  EXPECT_EQ(masked_key("cxtp_a81f0c2be9d4471c"), "*****471c");
  EXPECT_EQ(masked_key("abcdefghijk"), "*****");
  EXPECT_EQ(masked_key(""), "*****");
  // Trailing slashes are stripped from the endpoint, the key is masked, and the ssl_verify text is
  // kept as given.
  EXPECT_EQ(CoralogixApiProcessor(kKey, "https://api.coralogix.com///", "FALSE").connection(),
            (Json{{"endpoint", "https://api.coralogix.com"}, {"api_key", "*****471c"}, {"ssl_verify", "FALSE"}}));
}

}  // namespace
}  // namespace coralogix_toolkit_test
