// The PostHog and Metabase processors and managers against the loopback
// vendor fake: the HogQL request and the table made of its answer, the
// connection tests and their texts, and listings' encoded parameters.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "families/posthog/posthog_api_processor.h"
#include "core/framework/source_facade.h"
#include "core/framework/task_results.h"
#include "families/posthog/posthog_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace posthog_metabase_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// Checks the PostHog and Metabase processors and managers against FakeVendor, a loopback server
// started for each test from scripted routes. Each route maps "METHOD path" to its answers, which
// are given out in order, one per request, and the fake records every request it receives. The
// fixture captures log lines, and TearDown fails the test if any line contains kKey, the API key
// every connector here carries. The tests check the tables, text results and failure texts the
// managers give, and the URLs, bodies and headers the fake recorded.
constexpr const char* kKey = "phx_personal_9c1f22";

void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// The default project 42 matches the /api/projects/42/ routes.
Connector posthog_connector(const std::string& host, const std::string& project = "42") {
  Connector connector;
  connector.set_type(core::protos::POSTHOG);
  connector.mutable_name()->set_value("posthog");
  add_key(connector, core::protos::POSTHOG_API_KEY, kKey);
  add_key(connector, core::protos::POSTHOG_APP_HOST, host);
  add_key(connector, core::protos::POSTHOG_PROJECT_ID, project);
  return connector;
}

Connector metabase_connector(const std::string& url) {
  Connector connector;
  connector.set_type(core::protos::METABASE);
  connector.mutable_name()->set_value("metabase");
  add_key(connector, core::protos::METABASE_URL, url);
  add_key(connector, core::protos::METABASE_API_KEY, kKey);
  return connector;
}

PosthogTask hogql(const std::string& query) {
  PosthogTask task;
  task.set_type(PosthogTask::HOGQL_QUERY);
  task.mutable_hogql_query()->mutable_query()->set_value(query);
  return task;
}

// Gives "(none)" when there are no results, so that a missing result still compares as text.
std::string text_of(const TaskOutcome& outcome) {
  return outcome.results.empty() ? "(none)" : outcome.results[0].text().output().value();
}

class VendorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  FakeVendor& start(const Json& routes) {
    // Each start names its fake from count_ ("v0", "v1", and so on). Replacing fake_ destroys any
    // earlier fake.
    fake_ = std::make_unique<FakeVendor>(dir_.path(), Json{{"routes", routes}}, true, "v" + std::to_string(count_++));
    return *fake_;
  }

  TempDir dir_{"morvane-analytics"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<FakeVendor> fake_;
  int count_ = 0;
};

TEST_F(VendorTest, HogqlRowsFollowTheAnswersColumns) {
  auto& fake = start({{"POST /api/projects/42/query/",
                       {{"json",
                         {{"columns", {"event", "count", "props", "person"}},
                          {"results", {{"$pageview", 12, {{"path", "/a"}}, nullptr}, {"signup", 3}}}}}}}});
  const Connector connector = posthog_connector(fake.url());
  PosthogSourceManager manager;
  // The query's surrounding spaces are trimmed, as raw_query and the sent body both show.
  auto outcome = manager.execute_hogql_query({}, hogql("  SELECT event, count() FROM events  "), &connector);
  ASSERT_EQ(outcome.results.size(), 1u);
  fold_bulk_texts(outcome);
  const Json table = proto_to_dict(&outcome.results[0])["table"];
  EXPECT_EQ(table["raw_query"], "SELECT event, count() FROM events");
  EXPECT_EQ(table["total_count"], "2");
  const Json& first = table["rows"][0]["columns"];
  EXPECT_EQ(first[1]["value"], "12");
  // An object cell becomes compact JSON text.
  EXPECT_EQ(first[2]["value"], "{\"path\":\"/a\"}");
  EXPECT_EQ(first[3]["value"], "NULL");
  // A row shorter than the columns fills the rest with empty texts.
  const Json& second = table["rows"][1]["columns"];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0]["value"], "signup");
  EXPECT_EQ(second[3]["name"], "person");
  EXPECT_EQ(second[3]["value"], "");

  const auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
            (Json{{"query", {{"kind", "HogQLQuery"}, {"query", "SELECT event, count() FROM events"}}}}));
  // The key is sent as a Bearer token.
  EXPECT_EQ(sent[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
}

TEST_F(VendorTest, HogqlEmptyAnswersAreTextResultsAndFailuresFail) {
  auto& fake = start({{"POST /api/projects/42/query/",
                       {{{"status", 400}, {"body", "{\"detail\":\"bad column\"}"}},
                        {{"json", {{"columns", {"x"}}, {"results", Json::array()}}}},
                        {{"body", "not json"}},
                        {{"json", {{"columns", {"x"}}, {"error", "Unable to resolve field: nope"},
                                   {"results", Json::array()}}}},
                        {{"json", {{"columns", {"x"}}, {"rows", {{1}}}}}}}}});
  const Connector connector = posthog_connector(fake.url());
  PosthogSourceManager manager;
  // A blank query gives a text result without any request, so the 400 answer goes to the next
  // call.
  EXPECT_EQ(text_of(manager.execute_hogql_query({}, hogql("   "), &connector)),
            "No query provided for HogQL execution");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_hogql_query({}, hogql("SELECT nope"), &connector); }),
            "Error while executing PostHog HogQL query: PostHog answered 400: bad column");
  EXPECT_EQ(text_of(manager.execute_hogql_query({}, hogql("SELECT x"), &connector)),
            "No results returned from HogQL query");
  // The third answer, "not json", fails, and only the prefix is checked.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_hogql_query({}, hogql("SELECT x"), &connector); })
                .rfind("Error while executing PostHog HogQL query: ", 0),
            0u);
  // PostHog's own words for a query it could not run are the result.
  EXPECT_EQ(text_of(manager.execute_hogql_query({}, hogql("SELECT nope"), &connector)), "Unable to resolve field: nope");
  // An answer without its rows is no empty result.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_hogql_query({}, hogql("SELECT x"), &connector); })
                .rfind("Error while executing PostHog HogQL query: PostHog answered 200 with a body that is not the "
                       "query's results: ", 0),
            0u);
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_hogql_query({}, hogql("SELECT 1"), nullptr); }),
            "Task execution Failed:: No PostHog source found");
}

// What each row of the answer below costs against the bound: its row and,
// per cell, the column's name and the value's text.
constexpr std::size_t kRowOfTwoCosts = HogqlBounds::kRowCost + (HogqlBounds::kCellCost + 5 + 2) +
                                       (HogqlBounds::kCellCost + 5 + 1);

TEST_F(VendorTest, HogqlPagesPastTheBoundsKeepTheirFirstRowsAndTellTheCut) {
  Json listed = Json::array();
  for (int n = 1; n <= 3; ++n) listed.push_back(Json::array({"e" + std::to_string(n), n}));
  const Json three = {{"columns", {"event", "count"}}, {"hasMore", false}, {"results", listed}};
  struct Case {
    const char* what;
    HogqlBounds bounds;
    std::size_t kept;
  };
  // The third case is one unit below the cost of three rows, so it keeps 2. The fourth is below
  // the cost of one row, so it keeps 0.
  const std::vector<Case> cases = {
      {"within both bounds", {3, 3 * kRowOfTwoCosts}, 3},
      {"past the most rows", {2, 3 * kRowOfTwoCosts}, 2},
      {"past what the rows may cost", {3, 3 * kRowOfTwoCosts - 1}, 2},
      {"the first row alone past the cost", {3, kRowOfTwoCosts - 1}, 0},
  };
  Json answers = Json::array();
  // One identical answer for each case, since each case sends exactly one request.
  for (std::size_t i = 0; i < cases.size(); ++i) answers.push_back({{"json", three}});
  auto& fake = start({{"POST /api/projects/42/query/", answers}});
  const Connector connector = posthog_connector(fake.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bounds are given to the manager's constructor.
    auto outcome = PosthogSourceManager(c.bounds).execute_hogql_query({}, hogql("SELECT event, count"), &connector);
    ASSERT_EQ(outcome.results.size(), 1u);
    fold_bulk_texts(outcome);
    const Json result = proto_to_dict(&outcome.results[0]);
    // A cut to no row is still the table with its cut, never "no results".
    ASSERT_TRUE(result.contains("table")) << result.dump();
    const Json& table = result["table"];
    EXPECT_EQ(table["total_count"], std::to_string(c.kept));
    const Json rows = table.value("rows", Json::array());
    ASSERT_EQ(rows.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_EQ(rows[i]["columns"][0]["value"], "e" + std::to_string(i + 1));
      EXPECT_EQ(rows[i]["columns"][1]["value"], std::to_string(i + 1));
    }
    const Json metadata = result.value("metadata", Json::object());
    // "hasMore": false is PostHog's whole answer.
    EXPECT_FALSE(metadata.contains("partial_answer")) << metadata.dump();
    const Json cut = metadata.value("cut", Json());
    // With all 3 rows kept there is no cut note.
    if (c.kept == 3) {
      EXPECT_TRUE(cut.is_null()) << cut.dump();
    } else {
      EXPECT_EQ(cut, "the answer listed 3 rows; the first " + std::to_string(c.kept) + " are returned");
    }
  }
}

TEST_F(VendorTest, HogqlTellsThatPostHogHasMoreRows) {
  auto& fake = start({{"POST /api/projects/42/query/",
                       {{{"json", {{"columns", {"event"}}, {"hasMore", true}, {"limit", 3}, {"offset", 0},
                                   {"results", {{"e1"}, {"e2"}, {"e3"}}}}}}}}});
  const Connector connector = posthog_connector(fake.url());
  auto outcome =
      PosthogSourceManager(HogqlBounds{2, 1 << 20}).execute_hogql_query({}, hogql("SELECT event"), &connector);
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json metadata = proto_to_dict(&outcome.results[0])["metadata"];
  // Both cuts are told: the result's own and the one PostHog made.
  EXPECT_EQ(metadata["cut"], "the answer listed 3 rows; the first 2 are returned");
  EXPECT_EQ(metadata["partial_answer"],
            "PostHog's answer is partial: it has more rows than the 3 it returned (hasMore)");
}

TEST_F(VendorTest, HogqlErrorsStayToldWhateverTheBounds) {
  // PostHog's own words beside rows past the bound are still the result.
  auto& fake = start({{"POST /api/projects/42/query/",
                       {{{"json", {{"columns", {"x"}}, {"error", "Query exceeded the memory limit"},
                                   {"results", {{1}, {2}, {3}}}}}},
                        {{"status", 500}, {"body", "{\"detail\":\"overloaded\"}"}}}}});
  const Connector connector = posthog_connector(fake.url());
  // Bounds of 1 row and 1 unit of cost would cut every row, yet PostHog's error text is still the
  // result.
  const PosthogSourceManager manager(HogqlBounds{1, 1});
  EXPECT_EQ(text_of(manager.execute_hogql_query({}, hogql("SELECT x"), &connector)),
            "Query exceeded the memory limit");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager.execute_hogql_query({}, hogql("SELECT x"), &connector); }),
            "Error while executing PostHog HogQL query: PostHog answered 500: overloaded");
}

TEST_F(VendorTest, PosthogConnectionTestComparesTheTeamsProject) {
  // %40 is the percent-encoded "@".
  auto& fake = start({{"GET /api/users/%40me/", {{"json", {{"team", {{"project_id", 42}}}}}}}});
  PosthogSourceManager manager;
  EXPECT_TRUE(manager.test_connector_processor(posthog_connector(fake.url(), "42")));
  // The team's project is 42, so asking for 7 fails with this text.
  EXPECT_EQ(failure_text<ToolkitError>(
                [&] { manager.test_connector_processor(posthog_connector(fake.url(), "7")); }),
            "No project with id 7 found.");
}

TEST_F(VendorTest, PosthogListingsEncodeTheirParameters) {
  auto& fake = start({{"GET /api/projects/42/events/", {{"json", {{"results", {{{"id", "e1"}}}}}}}},
                      {"GET /api/projects/42/persons/a%2Fb%3Fc/", {{"json", {{"id", "p1"}}}}},
                      {"GET /api/projects/42/cohorts/", {{"status", 500}, {"body", "boom"}}}});
  PosthogApiProcessor processor(fake.url(), kKey, "42");
  // Both the event name and the property value contain & and =, and these must be encoded.
  EXPECT_EQ(processor.fetch_events("sign&up", {{"plan", "a&b=c"}}, "", 5),
            (Json::array({{{"id", "e1"}}})));
  // The person id "a/b?c" must reach the path as a%2Fb%3Fc.
  EXPECT_EQ(processor.fetch_persons("a/b?c", "", {}), (Json::array({{{"id", "p1"}}})));
  // The cohorts route answers 500, and the result is an empty array rather than a throw.
  EXPECT_EQ(processor.fetch_cohorts("", "x"), Json::array());
  const std::string events_url = fake.requests()[0]["url"];
  EXPECT_NE(events_url.find("event=sign%26up"), std::string::npos) << events_url;
  // The property becomes a one-element JSON filter with operator "exact" and is sent
  // percent-encoded.
  const std::string filter = Json::array({{{"key", "plan"}, {"value", "a&b=c"}, {"operator", "exact"}}}).dump();
  EXPECT_NE(events_url.find("properties=" + http::percent_encode(filter)), std::string::npos) << events_url;
  EXPECT_NE(events_url.find("limit=5"), std::string::npos) << events_url;
}

TEST_F(VendorTest, MetabaseConnectionTestAnswersAPairThroughTheFacade) {
  // The route answers 200 the first time and 401 the second.
  auto& fake = start({{"GET /api/user/current", {{{"json", {{"id", 1}}}}, {{"status", 401}, {"body", "Unauthenticated"}}}}});
  // The facade's test reaches Metabase's own: its text comes back with the
  // answer, success included.
  const auto test = [](const Connector& connector) {
    // Goes through the facade, not the Metabase manager directly.
    const ConnectionTestOutcome outcome = source_facade().test_source_connection(connector);
    return std::pair<bool, std::string>{outcome.ok, outcome.message.value_or("(no text)")};
  };
  // A trailing "/" on the address is dropped.
  EXPECT_EQ(test(metabase_connector(fake.url("/"))),
            (std::pair<bool, std::string>{true, "Metabase connection successful."}));
  const auto refused = test(metabase_connector(fake.url("/")));
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second.rfind("Metabase connection failed: Metabase answered 401", 0), 0u) << refused.second;
  EXPECT_EQ(fake.requests()[0]["headers"]["x-api-key"], kKey);
  // The failure is logged by Metabase's own test, not by the facade's general handler.
  EXPECT_TRUE(log_.has("Error testing Metabase connection: "));
  EXPECT_FALSE(log_.has("Error while testing source connection: "));

  // The port is kept and the fake is destroyed, so nothing listens on that port any more.
  const int closed_port = fake.port();
  fake_.reset();
  const auto unreachable = test(metabase_connector("http://127.0.0.1:" + std::to_string(closed_port)));
  EXPECT_FALSE(unreachable.first);
  EXPECT_EQ(unreachable.second.rfind("Could not connect to Metabase at 127.0.0.1:", 0), 0u) << unreachable.second;
}

}  // namespace
}  // namespace posthog_metabase_toolkit_test
