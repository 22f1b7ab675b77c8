// New Relic against the loopback vendor fake at its fixed GraphQL host: every
// caller's value travels as a GraphQL variable (an injection table), the NRQL
// rewrites before a query runs, the replies made series and tables, paging of
// alert conditions, dashboard variables, and the connection test.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/utils/proto_utils.h"
#include "families/new_relic/new_relic_asset_manager.h"
#include "families/new_relic/new_relic_graphql_connector.h"
#include "families/new_relic/new_relic_source_manager.h"
#include "families/new_relic/nrql_text.h"
#include "tests/support/failure_text.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/toolkit_log_lines.h"

namespace new_relic_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;

// The API key put on every connector and sent as the api-key header; TearDown scans every captured
// log line for this exact text, so it must stay distinctive enough that no other logged text could
// contain it.
constexpr const char* kKey = "NRAK-7QX2B9K4M1Z8C3V6";
// The account id is stored as text on the connector, yet the first test expects it in the GraphQL
// variables as the number 3141592, so the connector must parse it into an integer before sending.
constexpr const char* kAccount = "3141592";

// Host list given to FixedHostTest as its template argument; it holds the same host that
// nr_connector stores as NEWRELIC_API_DOMAIN.
std::vector<std::string> new_relic_hosts() { return {"api.newrelic.com"}; }

// Appends one key entry of the given type to the connector; calling it twice with the same type
// adds two entries.
void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// Builds the connector most tests hand to NewRelicSourceManager: the API key, the account under
// NEWRELIC_APP_ID, and the API domain matching the fixed host.
Connector nr_connector() {
  Connector connector;
  connector.set_type(core::protos::NEW_RELIC);
  connector.mutable_name()->set_value("newrelic");
  add_key(connector, core::protos::NEWRELIC_API_KEY, kKey);
  add_key(connector, core::protos::NEWRELIC_APP_ID, kAccount);
  add_key(connector, core::protos::NEWRELIC_API_DOMAIN, "api.newrelic.com");
  return connector;
}

//! A GraphQL answer of `data`.
Json data(Json value) { return {{"json", {{"data", std::move(value)}}}}; }
// Wraps an NRQL answer at data.actor.account.nrql, the path the connector reads query results
// from; passing nullptr models an answer without its query's part.
Json nrql_reply(Json nrql) { return data({{"actor", {{"account", {{"nrql", std::move(nrql)}}}}}}); }

// A 3600-second window, with time_geq inclusive and time_lt exclusive; the NRQL rewrites show it
// in milliseconds as SINCE 1714557600000 UNTIL 1714561200000.
TimeRange hour() {
  TimeRange range;
  range.set_time_geq(1714557600);
  range.set_time_lt(1714561200);
  return range;
}

// Reads the text output of the first result; at() throws if the outcome holds no results, so
// callers must expect at least one.
std::string text_of_first(const TaskOutcome& outcome) { return outcome.results.at(0).text().output().value(); }

// The server records each request body as a raw string, so it is parsed back into JSON before its
// query and variables are compared.
Json body_of(const Json& request) { return Json::parse(request["body"].get<std::string>()); }

// Every test here runs against the server that start_fake scripts with replies per route, and
// checks what was sent through requests().
class NewRelicToolkit : public morvane::testing::FixedHostTest<new_relic_hosts> {
 protected:
  // Runs after every test body, including ones that failed an ASSERT, so a leak of the API key
  // into any log line fails the test.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  std::vector<Json> requests() const { return fake_->requests(); }

  // Captures the toolkit's log output so that tests can ask has() for a line and TearDown can scan
  // lines().
  morvane::testing::ToolkitLogLines log_;
};

// A single reply object, not an array, answers every POST, so each of the five NRQL calls below
// gets the same empty results.
TEST_F(NewRelicToolkit, CallersValuesTravelAsVariablesAndNeverChangeTheDocument) {
  start_fake({{"POST /graphql", nrql_reply({{"results", Json::array()}})}});
  NewRelicGraphQlConnector processor(kKey, kAccount);
  // Each string tries to close a quote or brace and add its own GraphQL; were the NRQL spliced
  // into the document, the query text of these requests would differ from one another.
  const std::vector<std::string> hostile = {
      "SELECT count(*) FROM Transaction WHERE name = \"a\\\"b\" TIMESERIES",
      "SELECT 1 FROM Log WHERE message LIKE '%\\\\%'",
      "SELECT 1 FROM Log\n} } } mutation { x }",
      "SELECT 1 FROM Log\") { results } } } query { actor { user { email",
  };
  // Without an account argument the connector uses the account it was built with, which is 3141592
  // here.
  for (const auto& nrql : hostile) processor.execute_nrql_query(nrql);
  processor.execute_nrql_query("SELECT 1 FROM Log", 42);
  const auto sent = requests();
  // One request per call: 4 hostile calls plus 1 call with an account give 5, so nothing is
  // retried or split.
  ASSERT_EQ(sent.size(), hostile.size() + 1);
  // The first request's query text is the reference; every later query must equal it byte for
  // byte.
  const std::string document = body_of(sent[0])["query"];
  for (size_t index = 0; index < hostile.size(); ++index) {
    const Json body = body_of(sent[index]);
    EXPECT_EQ(body["query"], document) << hostile[index];
    EXPECT_EQ(body["variables"], (Json{{"accountId", 3141592}, {"nrql", hostile[index]}})) << hostile[index];
    EXPECT_EQ(sent[index]["headers"]["api-key"], kKey);
  }
  EXPECT_EQ(body_of(sent.back())["variables"]["accountId"], 42);

  // A GUID cannot add a field: it is a variable of the one document too.
  start_fake({{"POST /graphql", data({{"actor", {{"entity", nullptr}}}})}});
  // A GUID built to break out of a quoted argument; the null entity reply makes both lookups
  // return nullopt, so only the requests show the difference.
  const std::string guid = "MXxBUE18\") { accountId } user { email } entity(guid: \"x";
  // An entity of null is treated as no account, not as a failure.
  EXPECT_EQ(processor.get_entity_account_id(guid), std::nullopt);
  EXPECT_EQ(processor.get_entity_account_id("MXxBUE18"), std::nullopt);
  const auto lookups = requests();
  ASSERT_GE(lookups.size(), 2u);
  const Json hostile_lookup = body_of(lookups[lookups.size() - 2]);
  EXPECT_EQ(hostile_lookup["query"], body_of(lookups.back())["query"]);
  EXPECT_EQ(hostile_lookup["variables"], (Json{{"guid", guid}}));
}

TEST_F(NewRelicToolkit, CustomNrqlIsMadeRunnableAndItsOffsetsShiftTheWindow) {
  // Two replies served in order: the first answers the zero offset, the second answers the
  // 3600-second offset.
  start_fake({{"POST /graphql",
               Json::array({nrql_reply({{"results",
                                         {{{"beginTimeSeconds", 1714557600}, {"endTimeSeconds", 1714557900}, {"count", 4}},
                                          {{"beginTimeSeconds", 1714557900}, {"endTimeSeconds", 1714558200}, {"count", 7}}}}}),
                            nrql_reply({{"results", {{{"beginTimeSeconds", 1714554000}, {"count", 2}}}}})})}});
  NewRelicTask task;
  task.set_type(NewRelicTask::NRQL_METRIC_EXECUTION);
  auto* custom = task.mutable_nrql_metric_execution();
  custom->mutable_metric_name()->set_value("Transactions");
  custom->mutable_unit()->set_value("count");
  custom->mutable_nrql_expression()->set_value("  SELECT count(*) FROM Transaction limit max timeseries ");
  // Offset 0 runs as the base query over the last 3600 seconds, the length of hour(); offset 3600
  // moves the window back one hour.
  custom->add_timeseries_offsets(0);
  // The 3600 offset gives 1714557600 − 3600 = 1714554000 to 1714561200 − 3600 = 1714557600, sent
  // in milliseconds as SINCE 1714554000000 UNTIL 1714557600000.
  custom->add_timeseries_offsets(3600);
  const Connector connector = nr_connector();
  TaskOutcome outcome = NewRelicSourceManager().execute_nrql_metric(hour(), task, &connector);
  fold_bulk_texts(outcome);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);  // the zero offset is the query itself
  EXPECT_EQ(body_of(sent[0])["variables"]["nrql"],
            "SELECT count(*) FROM Transaction TIMESERIES 5 MINUTE SINCE 3600 SECONDS AGO");
  EXPECT_EQ(body_of(sent[1])["variables"]["nrql"],
            "SELECT count(*) FROM Transaction TIMESERIES 5 MINUTE SINCE 1714554000000 UNTIL 1714557600000");
  // Both offsets land in a single timeseries result, one labeled series per offset.
  const Json result = proto_to_dict(&outcome.results.at(0))["timeseries"];
  EXPECT_EQ(result["metric_name"], "Transactions");
  const Json& series = result["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2u);
  // Seconds become a millisecond string: beginTimeSeconds 1714557900 gives "1714557900000", and
  // the count 7 becomes the double 7.0.
  EXPECT_EQ(series[0]["datapoints"][1], (Json{{"timestamp", "1714557900000"}, {"value", 7.0}}));
  EXPECT_EQ(series[0]["unit"], "count");
  // An offset series is labeled first by offset_seconds as a string and then by the metric name.
  EXPECT_EQ(series[1]["metric_label_values"],
            (Json{{{"name", "offset_seconds"}, {"value", "3600"}}, {{"name", "metric"}, {"value", "Transactions"}}}));
}

// An answer holds its points twice: the rows under results, and NRDB's own
// answer beside them. The series come from NRDB's facets when it lists
// them, else from the rows, grouped by facet when a row has one; the other
// copy is never read.
TEST_F(NewRelicToolkit, CustomSeriesComeFromFacetsOrRowsOfTheAnswer) {
  const Json faceted_rows = {{{"facet", "web"}, {"beginTimeSeconds", 1714557600}, {"count", 3}},
                             {{"facet", "api"}, {"beginTimeSeconds", 1714557600}, {"count", 5}},
                             {{"facet", "web"}, {"beginTimeSeconds", 1714557900}, {"count", "n/a"}}};
  const Json facets = {{{"name", "web"},
                        {"timeSeries",
                         {{{"beginTimeSeconds", 1714557600}, {"results", {{{"count", 30}}}}},
                          {{"beginTimeSeconds", 1714557900}, {"results", {{{"average", 2}, {"count", 0}}}}}}}},
                       {{"name", Json::array({"api", "eu"})},
                        {"timeSeries", {{{"beginTimeSeconds", 1714557600}, {"results", {{{"count", 50}}}}}}}},
                       "not a facet"};
  const Json contents = {{"timeSeries", {{"contents", {{{"function", "count"}}}}}}};
  // Four replies, one per run: facets with metadata, rows beside a rawResponse that has no facets,
  // plain rows holding the non-object 7, and an answer whose nrql is null.
  start_fake({{"POST /graphql",
               Json::array({nrql_reply({{"results", faceted_rows},
                                        {"rawResponse", {{"facets", facets}, {"metadata", {{"contents", contents}}}}}}),
                            nrql_reply({{"results", faceted_rows},
                                        {"rawResponse", {{"timeSeries", {{{"results", {{{"count", 99}}}}}}}}}}),
                            nrql_reply({{"results", {{{"beginTimeSeconds", 1714557600}, {"count", 4}}, 7}}}),
                            nrql_reply(nullptr)})}});
  NewRelicTask task;
  task.set_type(NewRelicTask::NRQL_METRIC_EXECUTION);
  task.mutable_nrql_metric_execution()->mutable_metric_name()->set_value("Transactions");
  task.mutable_nrql_metric_execution()->mutable_nrql_expression()->set_value("SELECT count(*) FROM T FACET appName");
  const Connector connector = nr_connector();
  NewRelicSourceManager manager;
  // Each run must leave exactly one bulk text, which is folded into the results before the series
  // are read.
  const auto series_of = [&] {
    TaskOutcome outcome = manager.execute_nrql_metric(hour(), task, &connector);
    EXPECT_EQ(outcome.bulk_texts.size(), 1u);
    fold_bulk_texts(outcome);
    return proto_to_dict(&outcome.results.at(0))["timeseries"]["labeled_metric_timeseries"];
  };
  const auto point = [](const char* time, double value) {
    return Json{{"timestamp", time}, {"value", value}};
  };
  // The facets give 30 for web at 1714557600, not the row's 3, so the rows are not read when
  // facets exist.
  const Json from_facets = series_of();
  ASSERT_EQ(from_facets.size(), 2u) << from_facets;
  EXPECT_EQ(from_facets[0]["metric_label_values"][1], (Json{{"name", "facet"}, {"value", "web"}}));
  EXPECT_EQ(from_facets[0]["datapoints"], (Json{point("1714557600000", 30), point("1714557900000", 2)}));
  EXPECT_EQ(from_facets[1]["metric_label_values"][1], (Json{{"name", "facet"}, {"value", "api | eu"}}));

  // With no facets, the rawResponse timeSeries count of 99 is ignored; rows group by facet into
  // web (3, then 0 for "n/a") and api (5).
  const Json from_rows = series_of();
  ASSERT_EQ(from_rows.size(), 2u) << from_rows;
  EXPECT_EQ(from_rows[0]["metric_label_values"][1], (Json{{"name", "facet"}, {"value", "web"}}));
  EXPECT_EQ(from_rows[0]["datapoints"], (Json{point("1714557600000", 3), point("1714557900000", 0)}));
  EXPECT_EQ(from_rows[1]["datapoints"], (Json{point("1714557600000", 5)}));

  // Plain rows make one series; one that is no object fails the task as it
  // always did, and an answer without its query's part is no data.
  const std::string failed = failure_text<ToolkitError>([&] { manager.execute_nrql_metric(hour(), task, &connector); });
  // rfind with position 0 returning 0 means the message starts with this prefix.
  EXPECT_EQ(failed.rfind("Error while executing New Relic task: ", 0), 0u) << failed;
  // The fourth reply has nrql null, which gives a text result beginning "No data returned" rather
  // than an exception.
  EXPECT_EQ(text_of_first(manager.execute_nrql_metric(hour(), task, &connector)).rfind("No data returned", 0), 0u);
}

TEST_F(NewRelicToolkit, GoldenMetricReadsItsAliasAndFailuresNameTheTask) {
  // The first reply names its column by the query's alias "Error rate"; the second has only an
  // errors list and no data.
  start_fake({{"POST /graphql",
               Json::array({nrql_reply({{"results", {{{"beginTimeSeconds", 1714557600}, {"Error rate", 0.25}}}}}),
                            {{"json", {{"errors", {{{"message", "NRQL Syntax error: unexpected FROM"}}}}}}}})}});
  NewRelicTask task;
  task.set_type(NewRelicTask::ENTITY_APPLICATION_GOLDEN_METRIC_EXECUTION);
  auto* golden = task.mutable_entity_application_golden_metric_execution();
  golden->mutable_golden_metric_name()->set_value("Error rate");
  golden->mutable_golden_metric_nrql_expression()->set_value(
      "SELECT filter(count(*), WHERE error) / count(*) AS 'Error rate' FROM Transaction TIMESERIES SINCE 1 hour ago");
  const Connector connector = nr_connector();
  NewRelicSourceManager manager;
  TaskOutcome golden_outcome = manager.execute_golden_metric(hour(), task, &connector);
  fold_bulk_texts(golden_outcome);
  const Json result = proto_to_dict(&golden_outcome.results.at(0));
  // The point value 0.25 is read from the column named by the AS alias in the expression.
  EXPECT_EQ(result["timeseries"]["labeled_metric_timeseries"][0]["datapoints"][0]["value"], 0.25);
  // A GraphQL error answer is a failure, not an empty series.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_golden_metric(hour(), task, &connector); }),
            "Error while executing New Relic task: New Relic answered errors: NRQL Syntax error: unexpected FROM");
  // The failure is also logged under the name of the connector method that ran the query.
  EXPECT_TRUE(log_.has("NewRelic execute_nrql_query error: "));
}

TEST_F(NewRelicToolkit, AlertConditionsArePagedToTheLastCursor) {
  // Builds one page of nrqlConditionsSearch holding its conditions, the cursor for the next page,
  // and the reported total.
  const auto page = [](Json conditions, Json cursor, int total) {
    return data({{"actor",
                  {{"account",
                    {{"alerts",
                      {{"nrqlConditionsSearch",
                        {{"nrqlConditions", std::move(conditions)}, {"nextCursor", std::move(cursor)},
                         {"totalCount", total}}}}}}}}}});
  };
  // Pages of 2, 1 and 1 conditions, with cursors c2, c3 and then null; the null cursor stops
  // paging after three requests.
  start_fake({{"POST /graphql", Json::array({page({{{"id", "1"}}, {{"id", "2"}}}, "c2", 9),
                                             page({{{"id", "3"}}}, "c3", 9), page({{{"id", "4"}}}, nullptr, 9)})}});
  NewRelicTask task;
  task.set_type(NewRelicTask::FETCH_ALERT_CONDITIONS);
  const Connector connector = nr_connector();
  const auto outcome = NewRelicSourceManager().execute_fetch_alert_conditions({}, task, &connector);
  const Json response = proto_to_dict(&outcome.results.at(0))["api_response"];
  EXPECT_EQ(response["response_status"], "200");
  // count is the 4 conditions collected across the pages, while total_count passes through the 9
  // that New Relic reported.
  EXPECT_EQ(response["response_body"]["count"], 4);
  EXPECT_EQ(response["response_body"]["total_count"], 9);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  // The first page is requested with a null cursor; each later request sends the previous page's
  // nextCursor, so the third sends c3.
  EXPECT_EQ(body_of(sent[0])["variables"]["cursor"], nullptr);
  EXPECT_EQ(body_of(sent[2])["variables"]["cursor"], "c3");

  // A null connector gives a 500 api_response instead of throwing.
  const Json missing = proto_to_dict(
      &NewRelicSourceManager().execute_fetch_alert_conditions({}, task, nullptr).results.at(0))["api_response"];
  EXPECT_EQ(missing["response_status"], "500");
  EXPECT_EQ(missing["response_body"]["error"], "Task execution Failed:: No New Relic source found");
}

TEST_F(NewRelicToolkit, DashboardVariablesAnswerByName) {
  // Three variables: env has one default value and no isMultiSelection; hosts is multi-select with
  // two defaults and no title; the third has no name and is dropped, leaving two.
  const Json variables = {
      {{"name", "env"}, {"title", "Environment"}, {"type", "ENUM"}, {"defaultValues", {{{"value", {{"string", "prod"}}}}}},
       {"items", {{{"title", "Production"}, {"value", "prod"}}}}},
      {{"name", "hosts"}, {"isMultiSelection", true}, {"type", "NRQL"}, {"nrqlQuery", {{"query", "SELECT uniques(host) FROM X"}}},
       {"defaultValues", {{{"value", {{"string", "a"}}}}, {{"value", {{"string", "b"}}}}}}},
      {{"title", "nameless"}}};
  const Json dashboard = {{"guid", "G1"}, {"name", "Checkout"}, {"variables", variables}};
  start_fake({{"POST /graphql", Json::array({data({{"actor", {{"entities", Json::array({dashboard})}}}}),
                                             data({{"actor", {{"entities", Json::array()}}}})})}});
  NewRelicTask task;
  task.set_type(NewRelicTask::GET_DASHBOARD_VARIABLE_VALUES);
  task.mutable_get_dashboard_variable_values()->mutable_dashboard_guid()->set_value("G1");
  const Connector connector = nr_connector();
  NewRelicSourceManager manager;
  const Json found =
      proto_to_dict(&manager.execute_dashboard_variable_values({}, task, &connector).results.at(0))["api_response"];
  EXPECT_EQ(found["response_status"], "200");
  const Json& by_name = found["response_body"]["variables"];
  EXPECT_EQ(by_name.size(), 2u);
  // A single default value comes out as a scalar, and a missing isMultiSelection comes out as
  // false.
  EXPECT_EQ(by_name["env"]["default_value"], "prod");
  EXPECT_EQ(by_name["env"]["isMultiSelection"], false);
  // A multi-select variable keeps all its defaults as a list; its missing title falls back to its
  // name, and with no items there is no items key.
  EXPECT_EQ(by_name["hosts"]["default_value"], (Json{"a", "b"}));
  EXPECT_EQ(by_name["hosts"]["title"], "hosts");
  EXPECT_EQ(by_name["hosts"]["nrql_query"], "SELECT uniques(host) FROM X");
  EXPECT_FALSE(by_name["hosts"].contains("items"));
  const Json none =
      proto_to_dict(&manager.execute_dashboard_variable_values({}, task, &connector).results.at(0))["api_response"];
  EXPECT_EQ(none["response_status"], "404");
  EXPECT_EQ(none["response_body"]["error"], "Dashboard not found or no variables found for dashboard GUID: G1");
}

TEST_F(NewRelicToolkit, TransactionSummaryRunsItsViewsAsSeriesAndTables) {
  // The first reply is the GUID lookup that yields account 777; four view replies follow, then the
  // table reply, for five results.
  std::vector<Json> answers = {data({{"actor", {{"entity", {{"accountId", 777}}}}}})};
  for (int view = 0; view < 4; ++view) {
    answers.push_back(nrql_reply({{"results", {{{"beginTimeSeconds", 1714557600}, {"facet", "web"}, {"All", 3.5}}}}}));
  }
  answers.push_back(nrql_reply({{"results", {{{"facet", {"WebTransaction", "/checkout"}}, {"Avg Response Time", 812.345}}}}}));
  start_fake({{"POST /graphql", answers}});
  NewRelicTask task;
  task.set_type(NewRelicTask::ENTITY_APPLICATION_APM_TRANSACTION_SUMMARY);
  auto* request = task.mutable_entity_application_apm_transaction_summary();
  request->mutable_application_entity_guid()->set_value("MXxBUE18O'x");
  request->mutable_sort_by()->set_value("Slowest Average Response Time");
  const Connector connector = nr_connector();
  auto outcome = NewRelicSourceManager().execute_transaction_summary(hour(), task, &connector);
  ASSERT_EQ(outcome.results.size(), 5u);
  fold_bulk_texts(outcome);
  const auto sent = requests();
  EXPECT_EQ(body_of(sent[0])["variables"], (Json{{"guid", "MXxBUE18O'x"}}));
  const Json first = body_of(sent[1])["variables"];
  // The views run against the account from the entity lookup, 777, not against the connector's
  // 3141592.
  EXPECT_EQ(first["accountId"], 777);
  // The one-hour window is sent in milliseconds with TIMESERIES 120 SECONDS, and the NRQL names
  // 'All', which the reply rows carry.
  EXPECT_EQ(first["nrql"],
            "SELECT rate(count(apm.service.transaction.duration), 1 minute) as 'All' FROM Metric WHERE (entity.guid = "
            "'MXxBUE18O\\'x') LIMIT 5 facet concat(transactionType) SINCE 1714557600000 UNTIL 1714561200000 "
            "TIMESERIES 120 SECONDS");
  const Json series = proto_to_dict(&outcome.results[0])["timeseries"];
  // Each view's metric name is followed by the sort_by choice in parentheses.
  EXPECT_EQ(series["metric_name"], "Throughput (Slowest Average Response Time)");
  const Json table = proto_to_dict(&outcome.results[4])["table"];
  EXPECT_EQ(table["raw_query"], "New Relic Database Query: Top 20 Transactions");
  EXPECT_EQ(table["rows"][0]["columns"][0]["value"], "WebTransaction | /checkout");
  EXPECT_EQ(table["rows"][0]["columns"][1], (Json{{"name", "Value"}, {"value", "812.35"}}));
  // The sixth request (index 5) is the table query, which carries no TIMESERIES clause.
  EXPECT_EQ(body_of(sent[5])["variables"]["nrql"].get<std::string>().find("TIMESERIES"), std::string::npos);
}

TEST_F(NewRelicToolkit, SummaryViewsReadFacetsOrRowsInPlaceAndFallBackToTheFirstNumber) {
  // Builds one timeSeries slice; its inspectedCount of 9 never appears in an expected point, so it
  // is not taken as a value.
  const auto slice = [](int64_t begin, Json results) {
    return Json{{"beginTimeSeconds", begin}, {"inspectedCount", 9}, {"results", Json::array({std::move(results)})}};
  };
  // The rows repeat the facets' points: read once, from the facets.
  const Json unread_rows = {{{"facet", "web"}, {"beginTimeSeconds", 1714557600}, {"result", 999}}};
  // Replies in order: GUID lookup, throughput with facets beside rows of 999, CPU whose slices
  // hold only latest.cpu, memory with totalResult null, slowest rows with a non-object entry, and
  // the table with an "n/a" row.
  std::vector<Json> answers = {
      data({{"actor", {{"entity", {{"accountId", 777}}}}}}),
      nrql_reply({{"results", unread_rows},
                  {"rawResponse", {{"facets", {{{"name", "web"}, {"timeSeries", {slice(1714557600, {{"result", 4}})}}},
                                               {{"name", {"api", "eu"}}, {"timeSeries", {slice(1714557600, {{"count", 5}})}}},
                                               "not a facet"}}}}}),
      // No slice holds a value the view reads: each slice's first number.
      nrql_reply({{"rawResponse", {{"facets", {{{"name", "db-1"},
                                                {"timeSeries", {slice(1714557600, {{"latest.cpu", 7}}),
                                                                slice(1714557720, {{"latest.cpu", 8}})}}}}}}}}),
      nrql_reply({{"totalResult", nullptr}}),
      nrql_reply({{"results", {{{"facet", "/checkout"}, {"beginTimeSeconds", 1714557600}, {"average", 2.5}},
                               "not a row",
                               {{"facet", "/cart"}, {"beginTimeSeconds", 1714557600}, {"average", 1.5}},
                               {{"facet", "/checkout"}, {"beginTimeSeconds", 1714557720}, {"average", 3.5}}}}}),
      nrql_reply({{"results", {{{"facet", "/checkout"}, {"Avg Response Time", 812.345}},
                               {{"facet", "/cart"}, {"Avg Response Time", "n/a"}}}}})};
  start_fake({{"POST /graphql", answers}});
  NewRelicTask task;
  task.set_type(NewRelicTask::ENTITY_APPLICATION_APM_TRANSACTION_SUMMARY);
  auto* request = task.mutable_entity_application_apm_transaction_summary();
  request->mutable_application_entity_guid()->set_value("MXxBUE18");
  request->mutable_sort_by()->set_value("Slowest Average Response Time");
  const Connector connector = nr_connector();
  auto outcome = NewRelicSourceManager().execute_transaction_summary(hour(), task, &connector);
  // The memory view has neither results nor facets, so it yields no result, leaving 4 out of 5.
  ASSERT_EQ(outcome.results.size(), 4u);
  ASSERT_EQ(outcome.bulk_texts.size(), 4u);
  fold_bulk_texts(outcome);
  const auto series_of = [&](std::size_t index) {
    return proto_to_dict(&outcome.results.at(index))["timeseries"]["labeled_metric_timeseries"];
  };
  const auto point = [](const char* time, double value) { return Json{{"timestamp", time}, {"value", value}}; };
  // Summary series are labeled by the APM metric name, offset_seconds "0", and a facet label only
  // when the series has one.
  const auto labels = [](const char* metric, std::optional<std::string> facet) {
    Json all = {{{"name", "apm_metric_name"}, {"value", metric}}, {{"name", "offset_seconds"}, {"value", "0"}}};
    if (facet) all.push_back({{"name", "facet"}, {"value", *facet}});
    return all;
  };
  const Json throughput = series_of(0);
  ASSERT_EQ(throughput.size(), 2u) << throughput;
  EXPECT_EQ(throughput[0]["metric_label_values"], labels("Throughput", "web"));
  // Web's point is 4 from its facet slice; the row's 999 is never read.
  EXPECT_EQ(throughput[0]["datapoints"], Json::array({point("1714557600000", 4)}));
  EXPECT_EQ(throughput[1]["metric_label_values"], labels("Throughput", "api | eu"));
  EXPECT_EQ(throughput[1]["datapoints"], Json::array({point("1714557600000", 5)}));

  const Json cpu = series_of(1);
  ASSERT_EQ(cpu.size(), 1u) << cpu;
  EXPECT_EQ(cpu[0]["metric_label_values"], labels("Per-Host CPU Usage", "db-1"));
  EXPECT_EQ(cpu[0]["datapoints"], (Json{point("1714557600000", 7), point("1714557720000", 8)}));
  EXPECT_TRUE(log_.has("No value found in a row of APM metric 'Per-Host CPU Usage'"));
  EXPECT_TRUE(log_.has("No 'results' or 'facets' found in response for APM metric 'Per-Host Memory Usage'"));

  const Json slowest = series_of(2);
  ASSERT_EQ(slowest.size(), 2u) << slowest;
  const char* metric = "Time Consumed by Top Transactions (Slowest Average Response Time)";
  EXPECT_EQ(slowest[0]["metric_label_values"], labels(metric, "/checkout"));
  // The "not a row" string is skipped; /checkout collects 2.5 and 3.5 at 1714557600 and
  // 1714557720, and /cart gets its 1.5.
  EXPECT_EQ(slowest[0]["datapoints"], (Json{point("1714557600000", 2.5), point("1714557720000", 3.5)}));
  EXPECT_EQ(slowest[1]["datapoints"], Json::array({point("1714557600000", 1.5)}));

  const Json table = proto_to_dict(&outcome.results.at(3))["table"];
  // The "/cart" row's "n/a" value drops that row, so one row remains and total_count is "1".
  EXPECT_EQ(table["total_count"], "1");
  ASSERT_EQ(table["rows"].size(), 1u) << table;
  EXPECT_EQ(table["rows"][0]["columns"][0]["value"], "/checkout");
  EXPECT_EQ(table["rows"][0]["columns"][1], (Json{{"name", "Value"}, {"value", "812.35"}}));

  // A refusal of any view fails the summary with New Relic's words.
  start_fake({{"POST /graphql", Json::array({data({{"actor", {{"entity", {{"accountId", 777}}}}}}),
                                             {{"json", {{"errors", {{{"message", "NRQL Syntax error"}}}}}}}})}});
  // The errors reply answers the first view after the lookup, and the whole summary throws with
  // New Relic's message.
  EXPECT_EQ(failure_text<ToolkitError>([&] { NewRelicSourceManager().execute_transaction_summary(hour(), task, &connector); }),
            "Error while executing New Relic APM Transaction Summary task: New Relic answered errors: NRQL Syntax error");
}

TEST_F(NewRelicToolkit, TheWebhookDestinationIsCreatedOnceWithItsTokenOnlyAsAVariable) {
  const Json created = {{"destination", {{"id", "dest-1"}, {"name", "Morvane"}}}};
  // Replies in order: a created destination, a 503 with a text body, and a reply whose destination
  // is null.
  start_fake({{"POST /graphql", Json::array({data({{"aiNotificationsCreateDestination", created}}),
                                             {{"status", 503}, {"body", "upstream unavailable"}},
                                             data({{"aiNotificationsCreateDestination", {{"destination", nullptr}}}})})}});
  NewRelicGraphQlConnector processor(kKey, kAccount);
  const std::string token = "whk-TOKEN\"} } mutation { x(token: \"y";
  // The base address ends with a slash, and the expected url joins it to connectors/... without
  // doubling the slash.
  EXPECT_EQ(processor.create_varnek_webhook_destination(token, "https://hooks.morvane.test/base/"), created);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const Json body = body_of(sent[0]);
  const std::string document = body["query"];
  // The document starts with "mutation(" because it declares its variables; the token and account
  // travel only in variables.
  EXPECT_EQ(document.rfind("mutation(", 0), 0u) << document;
  EXPECT_EQ(document.find("whk-TOKEN"), std::string::npos) << document;
  EXPECT_EQ(body["variables"]["accountId"], 3141592);
  EXPECT_EQ(body["variables"]["destination"], Json::parse(R"({
      "type": "WEBHOOK", "name": "Morvane", "auth": {"type": "TOKEN", "token": {"token": "whk-TOKEN\"} } mutation { x(token: \"y"}},
      "properties": [
        {"key": "url", "value": "https://hooks.morvane.test/base/connectors/integrations/handlers/newrelic/varnek/handle_alert",
         "displayValue": ""},
        {"key": "two_way_integration", "value": "true"}]})"));

  // A write is sent once: a 503 is not tried again, and its words are told.
  const std::string unavailable =
      failure_text<std::exception>([&] { processor.create_varnek_webhook_destination("t", "https://hooks.morvane.test"); });
  // The 503 surfaces as an exception whose message carries both the status and the body text, and
  // the count of 2 shows no second attempt.
  EXPECT_NE(unavailable.find("503"), std::string::npos) << unavailable;
  EXPECT_NE(unavailable.find("upstream unavailable"), std::string::npos) << unavailable;
  EXPECT_EQ(requests().size(), 2u);
  // A reply that created nothing is no success.
  EXPECT_EQ(failure_text<ToolkitError>(
                [&] { processor.create_varnek_webhook_destination("t", "https://hooks.morvane.test"); }),
            "New Relic created no webhook destination");
  // The null destination is logged under the method name with the same message.
  EXPECT_TRUE(log_.has("NewRelic create_varnek_webhook_destination error: New Relic created no webhook destination"));
  // Refused before any request: no token, or an address that is not https.
  for (const auto& [given_token, address] : std::vector<std::pair<std::string, std::string>>{
           {"", "https://hooks.morvane.test"}, {"t", "http://hooks.morvane.test"}, {"t", "hooks.morvane.test"}}) {
    EXPECT_THROW(processor.create_varnek_webhook_destination(given_token, address), ToolkitError) << address;
  }
  EXPECT_EQ(requests().size(), 3u);
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("whk-TOKEN"), std::string::npos) << line;
}

TEST_F(NewRelicToolkit, RelatedEntitiesAreReadForTheGuidAsAVariableAndRefusalsAreFailures) {
  const Json side = {{"entity", {{"guid", "G2"}, {"name", "checkout-db"}, {"type", "DATABASE"}}}};
  const Json entity = {{"name", "checkout"},
                       {"type", "APPLICATION"},
                       {"relatedEntities",
                        {{"results", Json::array({{{"type", "CALLS"}, {"source", side}, {"target", side}}})},
                         {"nextCursor", nullptr}}}};
  // One reply answers all four requests below.
  start_fake({{"POST /graphql", data({{"actor", {{"entity", entity}}}})}});
  NewRelicGraphQlConnector processor(kKey, kAccount);
  const std::vector<std::string> guids = {"MXxBUE18", "MXx\") { name } } mutation { x(guid: \"y"};
  // Each GUID runs both reads, so the requests go in the order details, relationships, details,
  // relationships.
  for (const auto& guid : guids) {
    EXPECT_EQ(processor.get_entity_related_entities_details(guid), entity);
    EXPECT_EQ(processor.query_newrelic_relationships(guid), (Json{{"actor", {{"entity", entity}}}}));
  }
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t index = 0; index < sent.size(); ++index) {
    const Json body = body_of(sent[index]);
    // The query of request index is compared with the first request of the same kind (index % 2),
    // and the GUID expected is guids[index / 2].
    EXPECT_EQ(body["query"], body_of(sent[index % 2])["query"]);
    EXPECT_EQ(body["variables"], (Json{{"guid", guids[index / 2]}}));
  }
  const std::string details = body_of(sent[0])["query"];
  // The details document pages relatedEntities starting from an empty cursor and asks for
  // nextCursor.
  EXPECT_NE(details.find("relatedEntities(cursor: \"\") { results { type source { entity { guid entityType "
                         "goldenMetrics"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("nextCursor"), std::string::npos) << details;

  // No such entity: nothing, not a failure. A refusal or GraphQL errors are
  // failures with the vendor's words, from both reads.
  start_fake({{"POST /graphql", data({{"actor", {{"entity", nullptr}}}})}});
  // A null entity is returned as null JSON rather than raised.
  EXPECT_TRUE(processor.get_entity_related_entities_details("MXxBUE18").is_null());
  // One refusal is a 403 carrying errors and the other a plain reply carrying errors; both reads
  // must fail on each and log under their own name.
  for (const Json& refusal : {Json{{"status", 403}, {"json", {{"errors", {{{"message", "Forbidden entity"}}}}}}},
                              Json{{"json", {{"errors", {{{"message", "Forbidden entity"}}}}}}}}) {
    start_fake({{"POST /graphql", refusal}});
    for (const char* operation : {"get_entity_related_entities_details", "query_newrelic_relationships"}) {
      const std::string failure = failure_text<std::exception>([&] {
        if (std::string_view(operation) == "query_newrelic_relationships") {
          processor.query_newrelic_relationships("MXxBUE18");
        } else {
          processor.get_entity_related_entities_details("MXxBUE18");
        }
      });
      EXPECT_NE(failure.find("Forbidden entity"), std::string::npos) << operation << ": " << failure;
      EXPECT_TRUE(log_.has(std::string("NewRelic ") + operation + " error: ")) << operation;
    }
  }
}

TEST_F(NewRelicToolkit, ConnectionTestAndTasksThatNeedStoredAssets) {
  start_fake({{"POST /graphql",
               Json::array({data({{"actor", {{"account", {{"name", "Acme"}}}}}}),
                            {{"status", 401}, {"json", {{"errors", {{{"message", "Invalid API key"}}}}}}}})}});
  NewRelicSourceManager manager;
  const Connector connector = nr_connector();
  // The first reply names the account, which passes the test; the second is a 401 whose message
  // must reach the error without the key.
  EXPECT_TRUE(manager.test_connector_processor(connector));
  const std::string refused = failure_text<ToolkitError>([&] { manager.test_connector_processor(connector); });
  EXPECT_NE(refused.find("Invalid API key"), std::string::npos) << refused;
  EXPECT_EQ(refused.find(kKey), std::string::npos);

  const size_t before = requests().size();
  NewRelicTask widgets;
  widgets.set_type(NewRelicTask::FETCH_DASHBOARD_WIDGETS);
  // The widgets task reports the missing token and host as a text result, while the APM metric
  // task below throws ToolkitError.
  EXPECT_EQ(manager.execute_fetch_dashboard_widgets({}, widgets, &connector).results.at(0).text().output().value(),
            "Error finding dashboard/widgets: API token and API host must be provided");
  NewRelicTask apm;
  apm.set_type(NewRelicTask::ENTITY_APPLICATION_APM_METRIC_EXECUTION);
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_apm_metric({}, apm, &connector); }),
            "Error while executing New Relic Fetch APM Metrics task: API token and API host must be provided");
  EXPECT_EQ(requests().size(), before);
}

TEST(NrqlRewrites, PreparationsOfEveryKind) {
  using namespace morvane::toolkit::newrelic;
  // With no TIMESERIES and no SINCE, both are added: TIMESERIES AUTO and a window of the 600
  // seconds given.
  EXPECT_EQ(prepare_metric_nrql("SELECT count(*) FROM Transaction", 600),
            "SELECT count(*) FROM Transaction TIMESERIES AUTO SINCE 600 SECONDS AGO");
  // An expression that already has SINCE and TIMESERIES is left unchanged.
  EXPECT_EQ(prepare_metric_nrql("SELECT count(*) FROM Transaction SINCE 1 day ago TIMESERIES", 600),
            "SELECT count(*) FROM Transaction SINCE 1 day ago TIMESERIES");
  // A user's own SINCE gives way to the shifted window instead of repeating the base series.
  EXPECT_EQ(offset_nrql("SELECT count(*) FROM Transaction SINCE 1 day ago UNTIL 1 hour ago TIMESERIES", 100, 200),
            "SELECT count(*) FROM Transaction TIMESERIES SINCE 100000 UNTIL 200000");
  // The widget's SINCE becomes the millisecond window, COMPARE WITH stays, and TIMESERIES AUTO
  // becomes 120 SECONDS for this 3600-second window.
  EXPECT_EQ(prepare_widget_nrql(
                "SELECT count(*) FROM Transaction SINCE 1 day ago COMPARE WITH 1 week ago TIMESERIES AUTO", 1714557600,
                1714561200),
            "SELECT count(*) FROM Transaction SINCE 1714557600000 UNTIL 1714561200000 COMPARE WITH 1 week ago "
            "TIMESERIES 120 SECONDS");
  // With false as its fourth argument, no TIMESERIES is added; only the window 100 to 3700 seconds
  // is appended in milliseconds.
  EXPECT_EQ(prepare_summary_nrql("SELECT sum(duration) FROM Span FACET name LIMIT 20", 100, 3700, false, "q"),
            "SELECT sum(duration) FROM Span FACET name LIMIT 20 SINCE 100000 UNTIL 3700000");
  // An empty window becomes the hour before now.
  const std::string empty = prepare_widget_nrql("SELECT 1 FROM X TIMESERIES", 500, 500);
  // Equal bounds of 500 and 500 do not produce a window at 500 seconds; the bucket is still 120
  // SECONDS.
  EXPECT_EQ(empty.find("SINCE 500000"), std::string::npos) << empty;
  EXPECT_NE(empty.find("TIMESERIES 120 SECONDS"), std::string::npos) << empty;

  for (const auto& [expression, alias] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT average(duration) AS 'Response time (ms)' FROM Transaction", "Response time (ms)"},
           {"SELECT count(*) as throughput FROM Transaction", "throughput"},
           {"SELECT count(*) FROM Transaction", "result"}}) {
    // A quoted AS alias is read without its quotes, a bare lower-case "as" alias is read too, and
    // no alias gives "result".
    EXPECT_EQ(result_alias(expression), alias) << expression;
  }
}

TEST(NewRelicAssets, ApplicationsAndDashboardsForTheForms) {
  // Raw dashboards keyed by GUID; page P1 has a line widget with two queries and a markdown
  // widget, and page P2 has no widgets.
  const Json raw_dashboards = {
      {"G1",
       {{"name", "Checkout"},
        {"pages",
         {{{"guid", "P1"},
           {"name", "Overview"},
           {"widgets",
            {{{"id", "w1"}, {"title", "Latency"},
              {"configuration", {{"line", {{"nrqlQueries", {{{"query", "SELECT a"}}, {{"query", "SELECT b"}}}}}}}}},
             {{"id", "w2"}, {"title", "Notes"}, {"configuration", {{"markdown", {{"text", "hi"}}}}}}}}},
          {{"guid", "P2"}, {"name", "Errors"}, {"widgets", Json::array()}}}}}}};
  NewRelicAssetManager assets;
  // Page options list every page of a dashboard, so the second entry is P2 even though it has no
  // widgets.
  EXPECT_EQ(assets.get_asset_options(core::protos::NEW_RELIC_ENTITY_DASHBOARD_V2, raw_dashboards)["dashboards"][0]
                ["page_options"][1],
            (Json{{"page_guid", "P2"}, {"page_name", "Errors"}}));
  // The filter keeps dashboard G1 and only its page P1, which leaves exactly one page.
  const Json first = assets.get_asset_values({}, {{"new_relic_entity_dashboard_model_filters",
                                                   {{"dashboards", {{{"dashboard_guid", "G1"}, {"page_guids", {"P1"}}}}}}}},
                                             core::protos::NEW_RELIC_ENTITY_DASHBOARD, raw_dashboards);
  const Json& pages = first["new_relic"]["assets"][0]["new_relic_entity_dashboard"]["pages"];
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0]["widgets"].size(), 2u);  // one entry per query; the markdown widget has none
  EXPECT_EQ(pages[0]["widgets"][1]["widget_nrql_expression"], "SELECT b");
  // With no filters, the V2 model keeps one widget per chart and lists all of that chart's queries
  // in a single field.
  const Json second = assets.get_asset_values({}, {}, core::protos::NEW_RELIC_ENTITY_DASHBOARD_V2, raw_dashboards);
  EXPECT_EQ(second["new_relic"]["assets"][0]["new_relic_entity_dashboard_v2"]["pages"][0]["widgets"][0]
                ["widget_nrql_expressions"],
            (Json{"SELECT a", "SELECT b"}));

  const Json raw_applications = {{"A1", {{"name", "checkout"}, {"goldenMetrics", {{"metrics", {{{"name", "Throughput"}, {"unit", "RPM"}, {"query", "SELECT rate(count(*), 1 minute) FROM Transaction"}}}}}}, {"apm_summary", {{{"name", "Apdex"}, {"unit", ""}, {"query", "SELECT apdex(x)"}}}}}},
                                 {"A2", {{"name", "billing"}}}};
  // The application_names filter keeps only "checkout", so billing (A2) is left out.
  const Json apps = assets.get_asset_values(
      {}, {{"new_relic_entity_application_model_filters", {{"application_names", {"checkout"}}}}},
      core::protos::NEW_RELIC_ENTITY_APPLICATION, raw_applications);
  ASSERT_EQ(apps["new_relic"]["assets"].size(), 1u);
  const Json& app = apps["new_relic"]["assets"][0]["new_relic_entity_application"];
  // Golden metrics come from goldenMetrics.metrics and APM metrics from apm_summary, each keeping
  // its unit and query.
  EXPECT_EQ(app["golden_metrics"][0]["golden_metric_unit"], "RPM");
  EXPECT_EQ(app["apm_metrics"][0]["metric_nrql_expression"], "SELECT apdex(x)");
  EXPECT_EQ(failure_text<ToolkitError>([&] {
              // An unknown filter key fails with ToolkitError naming the key.
              assets.get_asset_values({}, {{"other_filters", Json::object()}}, core::protos::NEW_RELIC_ENTITY_APPLICATION,
                                      raw_applications);
            }),
            "Invalid filter: other_filters");
  // Asking for options of a model type this manager does not handle fails with the type's name.
  EXPECT_EQ(failure_text<ToolkitError>([&] { assets.get_asset_options(core::protos::NEW_RELIC_POLICY, {}); }),
            "Unsupported model type: NEW_RELIC_POLICY");
}

}  // namespace
}  // namespace new_relic_toolkit_test
