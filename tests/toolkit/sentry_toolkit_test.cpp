// The error-tracker processor and executors against a loopback fake of the
// vendor's API at its fixed host: Link-header pagination, rate-limit waits,
// and the shapes of the executors' results.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "families/sentry/sentry_api_processor.h"
#include "families/sentry/sentry_source_manager.h"
#include "core/utils/credential_utils.h"
#include "core/utils/http_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace sentry_toolkit_test {
namespace {

using morvane::testing::ToolkitLogLines;

// TearDown scans every captured log line for this exact string, so any path that logs the
// connector's api_key fails the test.
constexpr std::string_view kToken = "sntrys_TestTokenNeverLogged_81f2";
// 2024-05-01T10:00:00Z to 12:00:00Z.
constexpr uint64_t kWindowStart = 1714557600;
// Two hours after kWindowStart. time_lt makes this end exclusive.
constexpr uint64_t kWindowEnd = 1714564800;

// A route answer naming a fixture file for the fake to serve, by a path relative to the fixtures
// directory.
Json fixture(std::string_view name) { return {{"fixture", "../toolkit/fixtures/sentry/" + std::string(name)}}; }
// A route answer with a status, a JSON body and optional response headers. Headers default to an
// empty object.
Json answer(int status, Json body, Json headers = Json::object()) {
  return {{"status", status}, {"json", std::move(body)}, {"headers", std::move(headers)}};
}
// Builds count issues with consecutive string ids from first_id, all last seen inside the window.
// For example, issues(2, 1) gives ids "1" and "2", and issues(1, 3) gives "3".
Json issues(int count, int first_id) {
  Json page = Json::array();
  for (int i = 0; i < count; ++i) page.push_back({{"id", std::to_string(first_id + i)}, {"lastSeen", "2024-05-01T11:00:00Z"}});
  return page;
}
// Builds a Link header whose first part is rel="previous" with results="false", followed by the
// rel="next" part with the given cursor and results. The parser must therefore take the next part
// and not be misled by the previous part's results.
std::string next_link(std::string_view cursor, std::string_view results) {
  return "<https://sentry.io/api/0/projects/acme/checkout-api/issues/?cursor=0:100:1>; rel=\"previous\"; "
         "results=\"false\"; cursor=\"0:100:1\", <https://sentry.io/api/0/projects/acme/checkout-api/issues/?cursor=" +
         std::string(cursor) + ">; rel=\"next\"; results=\"" + std::string(results) + "\"; cursor=\"" +
         std::string(cursor) + "\"";
}

std::vector<std::string> error_tracker_hosts() { return {"sentry.io"}; }

// Runs each test against the fake bound to the fixed host. Retry sleeps are recorded instead of
// taken, and event sampling uses a fixed seed.
class SentryToolkit : public morvane::testing::FixedHostTest<error_tracker_hosts> {
 protected:
  void SetUp() override {
    FixedHostTest::SetUp();
    // A skipped test installs no hooks.
    if (IsSkipped()) return;
    // Waits are recorded in whole seconds instead of slept, so rate-limit tests finish at once and
    // can compare the exact waits. The mutex guards waits_ against calls from other threads.
    set_retry_sleep([this](std::chrono::seconds wait) {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait.count());
    });
    // A fixed seed makes the random choice of events the same on every run, which the
    // recent-events test relies on.
    SentrySourceManager::set_sample_seed_for_testing(7);
  }
  // Clears both hooks first so later tests sleep and sample normally. It then stops the fake
  // before checking that no log line contains the token.
  void TearDown() override {
    set_retry_sleep({});
    SentrySourceManager::set_sample_seed_for_testing(std::nullopt);
    fake_.reset();
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  // Removes the request log left in dir_ by an earlier start, then starts the fake with the
  // routes. A route maps "METHOD path" to one answer or to an array of answers; the tests below
  // use arrays for successive pages.
  void start(const Json& routes) {
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    start_fake(routes);
  }
  std::vector<Json> requests() const { return fake_->requests(); }
  // Converts a credential entry of the YAML shape into a Connector. value() expects the conversion
  // to succeed.
  static Connector connector() {
    OrderedJson entry = {{"type", "SENTRY"}, {"api_key", std::string(kToken)}, {"org_slug", "acme"}};
    return credential_yaml_to_connector_proto("sentry", entry).value();
  }
  // A TimeRange from kWindowStart, inclusive, to kWindowEnd, exclusive.
  static TimeRange window() {
    TimeRange range;
    range.set_time_geq(kWindowStart);
    range.set_time_lt(kWindowEnd);
    return range;
  }
  // Expects exactly one result and returns it as a dict. at() throws if there is none, so the test
  // fails instead of reading past the end.
  static Json only(const TaskOutcome& outcome) {
    EXPECT_EQ(outcome.results.size(), 1u);
    return proto_to_dict(&outcome.results.at(0));
  }

  ToolkitLogLines log_;
  std::mutex mutex_;
  std::vector<int64_t> waits_;
};

// The cases cover the next part found after a previous part, results="false" on the next part,
// single-quoted values, a next URL without a cursor (has_next with an empty cursor), only a
// previous part, and an empty header.
TEST(SentryLinkHeader, ReadsTheNextPartOnly) {
  struct Case {
    std::string link;
    bool has_next;
    bool results_false;
    std::string cursor;
  } cases[] = {
      {next_link("1714:0:0", "true"), true, false, "1714:0:0"},
      {next_link("1714:0:0", "false"), true, true, "1714:0:0"},
      {"<https://sentry.io/x/?cursor=abc&per_page=5>; rel='next'; results='true'", true, false, "abc"},
      {"<https://sentry.io/x/?page=2>; rel=\"next\"; results=\"true\"", true, false, ""},
      {"<https://sentry.io/x/?cursor=p>; rel=\"previous\"; results=\"true\"", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    const auto next = parse_sentry_link_header(c.link);
    EXPECT_EQ(next.has_next, c.has_next) << c.link;
    EXPECT_EQ(next.results_false, c.results_false) << c.link;
    EXPECT_EQ(next.cursor, c.cursor) << c.link;
  }
}

TEST_F(SentryToolkit, IssueSearchFollowsCursorsAndStopsWhereItShould) {
  const std::string path = "GET /api/0/projects/acme/checkout-api/issues/";
  // Two pages through a cursor, then results="false" although a cursor is there.
  start({{path, Json::array({answer(200, issues(2, 1), {{"Link", next_link("c1", "true")}}),
                             answer(200, issues(1, 3), {{"Link", next_link("c2", "false")}})})}});
  SentryApiProcessor processor(std::string(kToken), "acme");
  // The first page links to c1. The second page's next part says results="false", so the search
  // ends there with 2 + 1 = 3 issues from two requests, even though a cursor c2 is given.
  auto found = processor.fetch_issues_with_query("checkout-api", "is:unresolved", "", "", "24h");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 3u);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // The query's colon is percent-encoded as %3A. The cursor is appended after the other parameters
  // only from the second request on.
  EXPECT_EQ(sent[0]["url"], "/api/0/projects/acme/checkout-api/issues/?query=is%3Aunresolved&statsPeriod=24h");
  EXPECT_EQ(sent[1]["url"], "/api/0/projects/acme/checkout-api/issues/?query=is%3Aunresolved&statsPeriod=24h&cursor=c1");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + std::string(kToken));

  // A limit of 5 on a page of 20 reads no second page.
  start({{path, answer(200, issues(20, 1), {{"Link", next_link("c1", "true")}})}});
  // The sixth argument is the limit. Only 5 of the page's 20 issues are kept, and the c1 link is
  // never followed.
  found = processor.fetch_issues_with_query("checkout-api", "", "", "", "", 5);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 5u);
  EXPECT_EQ(requests().size(), 1u);

  // A page that comes round again ends the search, its issues counted once.
  start({{path, answer(200, issues(1, 1), {{"Link", next_link("same", "true")}})}});
  found = processor.fetch_issues_with_query("checkout-api", "", "", "", "");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  // The first request gets the cursor "same" and the second is sent with it, but gets "same"
  // again. That repeat stops the search, and issue "1", read on both pages, is counted once.
  EXPECT_EQ(requests().size(), 2u);
  // So does a cursor given before, with new issues on its page.
  start({{path, Json::array({answer(200, issues(1, 1), {{"Link", next_link("c1", "true")}}),
                             answer(200, issues(1, 2), {{"Link", next_link("c1", "true")}})})}});
  found = processor.fetch_issues_with_query("checkout-api", "", "", "", "");
  ASSERT_TRUE(found);
  // The second page, fetched with c1, points at c1 again. The search stops after two requests yet
  // keeps issues 1 and 2.
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(requests().size(), 2u);
}

// An organisation of more projects than one page holds: the listing follows
// the cursor and stops where the vendor says there are no more results.
TEST_F(SentryToolkit, ProjectListingFollowsCursorsToTheLastPage) {
  const std::string path = "GET /api/0/organizations/acme/projects/";
  const Json first = Json::array({{{"id", "4504"}, {"slug", "checkout-api"}}, {{"id", "4505"}, {"slug", "web"}}});
  const Json second = Json::array({{{"id", "4506"}, {"slug", "ledger"}}});
  start({{path, Json::array({answer(200, first, {{"Link", next_link("p1", "true")}}),
                             answer(200, second, {{"Link", next_link("p2", "false")}})})}});
  SentryApiProcessor processor(std::string(kToken), "acme");
  // Returns the projects of both pages as one JSON array: 2 + 1 = 3. The second request carries
  // cursor p1.
  const Json projects = processor.fetch_projects();
  ASSERT_EQ(projects.size(), 3u) << projects.dump();
  EXPECT_EQ(projects[2]["slug"], "ledger");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["url"], "/api/0/organizations/acme/projects/?cursor=p1");

  // The table of the projects task holds the projects of every page.
  SentryTask task;
  task.set_type(SentryTask::FETCH_PROJECTS);
  const Connector sentry = connector();
  // The task's table takes any objects on the pages, so issue-shaped rows serve here. 2 + 2 rows
  // across the two pages give 4.
  start({{path, Json::array({answer(200, issues(2, 1), {{"Link", next_link("p1", "true")}}),
                             answer(200, issues(2, 3), {{"Link", next_link("p2", "false")}})})}});
  const Json result = only(SentrySourceManager().execute_fetch_projects(window(), task, &sentry));
  ASSERT_EQ(result["type"], "TABLE") << result.dump();
  EXPECT_EQ(result["table"]["rows"].size(), 4u);

  // A page that comes round again ends the listing with what was read,
  // each project once.
  start({{path, answer(200, second, {{"Link", next_link("same", "true")}})}});
  // The one project on the repeated page is kept once, and the listing stops after the second
  // request.
  EXPECT_EQ(processor.fetch_projects().size(), 1u);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(SentryToolkit, RateLimitsWaitUntilTheResetAndGiveUpAtTheCap) {
  const std::string path = "GET /api/0/organizations/acme/projects/";
  // A reset already past repeats at once.
  start({{path, Json::array({answer(429, {{"detail", "slow down"}}, {{"X-Sentry-Rate-Limit-Reset", "1000"}}),
                             fixture("projects.json")})}});
  SentryApiProcessor processor(std::string(kToken), "acme");
  const Json projects = processor.fetch_projects();
  EXPECT_EQ(projects.size(), 2u);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(waits_, std::vector<int64_t>{0});

  // A 403 without a reset time is a missing permission: no second try.
  waits_.clear();
  start({{path, answer(403, {{"detail", "You do not have permission"}})}});
  try {
    (void)processor.fetch_projects();
    ADD_FAILURE() << "a refused listing is no answer";
  } catch (const ToolkitError& error) {
    // The error carries the status and Sentry's detail text.
    EXPECT_STREQ(error.what(), "Sentry answered 403: You do not have permission");
  }
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(waits_.empty());

  // A 403 with a far reset keeps answering: three sends, each wait capped.
  const auto far = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  start({{path, answer(403, {{"detail", "limited"}}, {{"X-Sentry-Rate-Limit-Reset", std::to_string(far)}})}});
  try {
    (void)processor.fetch_projects();
    ADD_FAILURE() << "a listing still rate limited is no answer";
  } catch (const ToolkitError& error) {
    // rfind with position 0 tests for a prefix, because the message ends with a reset time that
    // changes on every run.
    EXPECT_EQ(std::string(error.what()).rfind("Sentry answered 403: the rate limit was reached; it resets at ", 0), 0u)
        << error.what();
  }
  EXPECT_EQ(requests().size(), 3u);
  // Three sends with two capped waits between them, then the error.
  EXPECT_EQ(waits_, (std::vector<int64_t>{60, 60}));
  EXPECT_TRUE(log_.has("Error occurred while fetching sentry projects with status_code: 403"));
}

TEST_F(SentryToolkit, IssueInfoWithAndWithoutEvents) {
  // Three issues share one issue fixture: 5012 has the hashes fixture, 6000 has an empty list of
  // hashes, and 7000 has an object instead of a list.
  start({{"GET /api/0/issues/5012/", fixture("issue.json")},
         {"GET /api/0/organizations/acme/issues/5012/hashes/", fixture("hashes.json")},
         {"GET /api/0/issues/6000/", fixture("issue.json")},
         {"GET /api/0/organizations/acme/issues/6000/hashes/", answer(200, Json::array())},
         {"GET /api/0/issues/7000/", fixture("issue.json")},
         {"GET /api/0/organizations/acme/issues/7000/hashes/", answer(200, {{"detail", "not a list"}})}});
  SentrySourceManager manager;
  const Connector sentry = connector();
  SentryTask task;
  task.set_type(SentryTask::FETCH_ISSUE_INFO_BY_ID);
  task.mutable_fetch_issue_info_by_id()->mutable_issue_id()->set_value("5012");
  Json result = only(manager.execute_fetch_issue_info_by_id(window(), task, &sentry));
  ASSERT_EQ(result["type"], "API_RESPONSE") << result.dump();
  const Json body = result["api_response"]["response_body"];
  EXPECT_EQ(body["users_impacted"], 2);
  EXPECT_EQ(body["exception_counts"], 2);
  EXPECT_EQ(body["count_exception_entries"], 1);
  EXPECT_EQ(body["url"], "https://shop.example.com/api/orders");
  EXPECT_EQ(body["additional_data"]["http_request"]["method"], "POST");
  EXPECT_EQ(body["additional_data"]["sdk"]["name"], "sentry.python");
  EXPECT_EQ(body["project_slug"], "checkout-api");
  // The link is built from the connector's org_slug and the issue id.
  EXPECT_EQ(result["metadata"]["link"], "https://acme.sentry.io/issues/5012/");

  task.mutable_fetch_issue_info_by_id()->mutable_issue_id()->set_value("6000");
  result = only(manager.execute_fetch_issue_info_by_id(window(), task, &sentry));
  const Json empty = result["api_response"]["response_body"];
  // With no events the body still has 13 keys. url is null, and the count comes from the issue as
  // a string.
  EXPECT_EQ(empty.size(), 13u) << empty.dump();
  EXPECT_EQ(empty["message"], "No events found for the specified issue, but issue details are available.");
  EXPECT_EQ(empty["additional_data"]["count"], "42");
  EXPECT_TRUE(empty["url"].is_null());

  // Hashes that are no list are the task's failure, never an issue without events.
  task.mutable_fetch_issue_info_by_id()->mutable_issue_id()->set_value("7000");
  result = only(manager.execute_fetch_issue_info_by_id(window(), task, &sentry));
  // The failure comes back as a text result with this prefix, not as a thrown error.
  EXPECT_EQ(result["text"]["output"].get<std::string>().rfind("Error while executing Sentry task: Sentry answered 200", 0),
            0u)
      << result.dump();

  // An id with path segments gets a not-found text. No request sent since this start may contain
  // "/../".
  task.mutable_fetch_issue_info_by_id()->mutable_issue_id()->set_value("../../organizations");
  result = only(manager.execute_fetch_issue_info_by_id(window(), task, &sentry));
  EXPECT_EQ(result["text"]["output"], "No issue found with ID: ../../organizations");
  for (const auto& request : requests()) {
    EXPECT_EQ(std::string(request["url"]).find("/../"), std::string::npos) << request.dump();
  }
  // A null connector throws instead of giving a result.
  EXPECT_THROW(manager.execute_fetch_issue_info_by_id(window(), task, nullptr), ToolkitError);
}

TEST_F(SentryToolkit, IssueQueryDropsAnInvalidStatsPeriodForTheWindow) {
  start({{"GET /api/0/projects/acme/checkout-api/issues/", answer(200, Json::array())}});
  SentryTask task;
  task.set_type(SentryTask::QUERY_ISSUES);
  task.mutable_query_issues()->mutable_project_slug()->set_value("checkout-api");
  task.mutable_query_issues()->mutable_stats_period()->set_value("7d");
  const Connector sentry = connector();
  // "7d" is not one of '', '24h' and '14d', so it is dropped and logged. The request instead
  // carries the window's start and end as ISO times with encoded colons. An empty list comes back
  // as status "404", naming the query "all" since none was set.
  const Json result = only(SentrySourceManager().execute_query_issues(window(), task, &sentry));
  EXPECT_EQ(result["api_response"]["response_status"], "404");
  EXPECT_EQ(result["api_response"]["response_body"]["error"], "No issues found with query: all");
  EXPECT_TRUE(log_.has("Invalid stats_period '7d'. Valid values are: '', '24h', '14d'. Using start_time/end_time instead."));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["url"],
            "/api/0/projects/acme/checkout-api/issues/?start=2024-05-01T10%3A00%3A00Z&end=2024-05-01T12%3A00%3A00Z");
}

// A page longer than the limit is read in place: the first issues are kept,
// the rest counted and the cut told; a page that is no list still fails in
// Sentry's words.
TEST_F(SentryToolkit, IssueQueryKeepsTheLimitOfALongPageAndTellsTheCut) {
  Json issues = Json::array();
  for (int id = 1; id <= 5; ++id) issues.push_back({{"id", std::to_string(id)}, {"title", "Timeout " + std::to_string(id)}});
  start({{"GET /api/0/projects/acme/checkout-api/issues/", answer(200, issues)},
         {"GET /api/0/projects/acme/billing/issues/", answer(200, {{"detail", "not a list"}})}});
  SentryTask task;
  task.set_type(SentryTask::QUERY_ISSUES);
  task.mutable_query_issues()->mutable_project_slug()->set_value("checkout-api");
  task.mutable_query_issues()->mutable_limit()->set_value(2);
  const Connector sentry = connector();
  // Limit 2 on a page of 5 keeps ids "1" and "2". The other 5 - 2 = 3 are counted in metadata.cut.
  const Json result = only(SentrySourceManager().execute_query_issues(window(), task, &sentry));
  const Json kept = result["api_response"]["response_body"]["issues"];
  ASSERT_EQ(kept.size(), 2u) << result.dump();
  EXPECT_EQ(kept[1]["id"], "2");
  EXPECT_EQ(result["metadata"]["cut"], "stopped at 2 issues; 3 more were not listed");

  task.mutable_query_issues()->mutable_limit()->set_value(5);
  // A limit equal to the page's length cuts nothing, so there is no cut key.
  EXPECT_FALSE(only(SentrySourceManager().execute_query_issues(window(), task, &sentry))["metadata"].contains("cut"));

  task.mutable_query_issues()->mutable_project_slug()->set_value("billing");
  try {
    (void)SentrySourceManager().execute_query_issues(window(), task, &sentry);
    ADD_FAILURE() << "a page that is no list was taken";
  } catch (const ToolkitError& error) {
    // A body that is no list makes execute_query_issues throw, with Sentry's status kept in the
    // message.
    EXPECT_EQ(std::string(error.what()).rfind("Task execution Failed:: Sentry answered 200", 0), 0u) << error.what();
  }
}

TEST_F(SentryToolkit, RecentEventsKeepTheWindowSampleAndReadStackTraces) {
  start({{"GET /api/0/organizations/acme/projects/", fixture("projects.json")},
         {"GET /api/0/projects/acme/checkout-api/issues/", fixture("issues_page.json")},
         {"GET /api/0/organizations/acme/issues/5012/events/", fixture("events_5012.json")},
         {"GET /api/0/organizations/acme/issues/5013/events/", answer(500, {{"detail", "boom"}})},
         {"GET /api/0/projects/acme/checkout-api/events/9fa1c2d3e4f5/", fixture("event_detail.json")},
         {"GET /api/0/projects/acme/checkout-api/events/8e0b1c2d3e4f/", fixture("event_detail.json")}});
  SentryTask task;
  task.set_type(SentryTask::FETCH_LIST_OF_RECENT_EVENTS_WITH_SEARCH_QUERY);
  auto* search = task.mutable_fetch_list_of_recent_events_with_search_query();
  search->mutable_project_slug()->set_value("checkout-api");
  search->mutable_query()->set_value("is:unresolved");
  // Only one event is analysed. raw_query still reports the total of 2, and the seed set in SetUp
  // fixes which event is shown.
  search->mutable_max_events_to_analyse()->set_value(1);
  const Connector sentry = connector();
  const Json result =
      only(SentrySourceManager().execute_fetch_list_of_recent_events_with_search_query(window(), task, &sentry));
  ASSERT_EQ(result["type"], "LOGS") << result.dump();
  EXPECT_EQ(result["logs"]["raw_query"],
            "Project: checkout-api, Query: is:unresolved, Total Events: 2, Showing: 1 random events since "
            "2024-05-01T10:00:00Z");
  ASSERT_EQ(result["logs"]["rows"].size(), 1u);
  std::map<std::string, std::string> columns;
  // Gathers the row's columns by name, so the checks do not depend on the column order.
  for (const auto& column : result["logs"]["rows"][0]["columns"]) columns[column["name"]] = column["value"];
  EXPECT_EQ(columns["issue_id"], "5012");
  EXPECT_EQ(columns["issue_count"], "2");
  // Stack frames are joined by newlines, each written as file:line in function.
  EXPECT_EQ(columns["stack_trace"], "checkout/views.py:88 in submit_order\nUnknown:? in dispatch");
  const std::string link = result["metadata"]["link"];
  // The link carries the project's id, the encoded query and the window's start and end.
  EXPECT_EQ(link,
            "https://acme.sentry.io/issues/?project=4504&query=is%3Aunresolved&referrer=issue-list&sort=date&start="
            "2024-05-01T10%3A00%3A00Z&end=2024-05-01T12%3A00%3A00Z&utc=true");
  // The old issue is never read; the failing one is logged.
  for (const auto& request : requests()) {
    EXPECT_EQ(std::string(request["url"]).find("/issues/4001/"), std::string::npos);
  }
  // The 500 for issue 5013 is only logged: the task still returns its LOGS result.
  EXPECT_TRUE(log_.has("Error occurred while fetching sentry events for issue_id: 5013 with status_code: 500"));
}

TEST_F(SentryToolkit, ProjectsBecomeATableWithFixedColumns) {
  start({{"GET /api/0/organizations/acme/projects/", fixture("projects.json")}});
  SentryTask task;
  task.set_type(SentryTask::FETCH_PROJECTS);
  const Connector sentry = connector();
  const Json result = only(SentrySourceManager().execute_fetch_projects(window(), task, &sentry));
  ASSERT_EQ(result["type"], "TABLE") << result.dump();
  // Row 1 is the project "web", and its columns come out in a fixed order.
  const Json web = result["table"]["rows"][1]["columns"];
  std::vector<std::string> names, values;
  for (const auto& column : web) {
    names.push_back(column["name"]);
    values.push_back(column["value"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "Name", "Slug", "Platform", "Datecreated", "Status"}));
  // The Status value comes out as an empty string in this row.
  EXPECT_EQ(values, (std::vector<std::string>{"4505", "web", "web", "javascript-react", "2023-03-11T12:30:00.000000Z", ""}));
  EXPECT_EQ(result["metadata"]["link"], "https://acme.sentry.io/projects/");
}

}  // namespace
}  // namespace sentry_toolkit_test
}  // namespace morvane::toolkit
