// The error tracker and the code host tell every failure as a failure: their
// connection tests and their most used tasks pass only on the vendor's own
// answer, anything else names the status and the vendor's words (or what
// came instead), a silent server is a time-out and a closed port a refused
// connection; and their walks keep their bound and what they gathered before
// a stop, recorded in the one shape.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/framework/walk_bound.h"
#include "core/utils/credential_utils.h"
#include "core/utils/http_utils.h"
#include "families/github/github_api_processor.h"
#include "families/github/github_metadata_extractor.h"
#include "families/github/github_source_manager.h"
#include "families/sentry/sentry_api_processor.h"
#include "families/sentry/sentry_metadata_extractor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"
#include "tests/support/walk_table.h"
#include "worker/connections/github_test.h"
#include "worker/tools/tool_executor.h"

namespace morvane::toolkit::sentry_github_failures_test {
namespace {

using morvane::testing::VendorFailureCase;

constexpr const char* kGithubToken = "ghp_FailureTableNeverLogged_8c1";
constexpr const char* kSentryToken = "sntrys_FailureTableNeverLogged_2f9";
const std::string kRepo = "/repos/acme/payments-gateway";
const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in to continue</title></head><body>Password</body></html>";

std::vector<std::string> vendor_hosts() { return {"api.github.com", "sentry.io"}; }

Json ok(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }
Json html_page() { return {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", kPage}}; }
Json github_words(const std::string& words) { return {{"message", words}}; }
Json sentry_words(const std::string& words) { return {{"detail", words}}; }

//! A tool's or a task's answer as the failure table reads it.
Json as_outcome(const OrderedJson& answer) { return Json::parse(answer.dump()); }

//! One call the table runs: the routes it reads with `answer` in place of
//! the vendor's own on `route`.
struct TableCall {
  std::string name;
  std::string route;
  Json routes;  // the other routes the call reads, answered well
  std::function<Json()> call;
  std::vector<VendorFailureCase> cases;
  Json empty;  // the vendor's own empty (or "no such thing") answer
};

class SentryGithubFailures : public morvane::testing::FixedHostTest<vendor_hosts> {
 protected:
  void TearDown() override {
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kGithubToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kSentryToken), std::string::npos) << line;
    }
  }

  //! The fake answering `routes`; for the closed-port row, both hosts sent
  //! to a port where nothing listens.
  void serve(const Json& routes, const Json& answer) {
    nowhere_.reset();
    start_fake(routes);
    if (answer.value("closed_port", false)) {
      const std::string port = std::to_string(closed_.port());
      nowhere_.emplace("MORVANE_TEST_CONNECT_TO",
                       "api.github.com:443:127.0.0.1:" + port + ",sentry.io:443:127.0.0.1:" + port);
    }
  }

  //! Every row of each call's table but the silent server's, which
  //! SilentServersAreTimeOutsSideBySide runs for all calls at once.
  void expect_tables(const std::vector<TableCall>& calls) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      std::vector<VendorFailureCase> rows;
      for (const auto& row : c.cases) {
        if (!row.answer.value("stall", false)) rows.push_back(row);
      }
      morvane::testing::expect_vendor_failures_told(
          rows,
          [&](const Json& answer) {
            Json routes = c.routes;
            routes[c.route] = answer;
            serve(routes, answer);
            const Json told = c.call();
            // A refusal or an outage is never told as an empty answer.
            if (answer != c.empty) {
              EXPECT_EQ(told.dump().find("No commits found"), std::string::npos) << told.dump();
              EXPECT_EQ(told.dump().find("No issues found"), std::string::npos) << told.dump();
            }
            return told;
          },
          c.empty);
      nowhere_.reset();
    }
  }

  static Connector github_connector() {
    OrderedJson entry = {{"type", "GITHUB"}, {"token", kGithubToken}, {"org", "acme"}};
    return credential_yaml_to_connector_proto("github", entry).value();
  }
  static OrderedJson tool(std::string_view name, const OrderedJson& args) {
    const OrderedJson credentials = {{"github", {{"token", kGithubToken}, {"org", "acme"}}},
                                     {"sentry", {{"api_key", kSentryToken}, {"org_slug", "acme"}}}};
    return worker::tools::execute_tool(name, args, credentials);
  }

  //! The calls of the tables: the two connection tests (the code host's in
  //! its two steps) and two tasks of each family.
  std::vector<TableCall> calls() const {
    const auto github_cases = [](const std::string& expected) {
      return morvane::testing::vendor_shape_failure_cases(github_words, expected);
    };
    const auto sentry_cases = [](const std::string& expected) {
      return morvane::testing::vendor_shape_failure_cases(sentry_words, expected);
    };
    const auto desktop_test = [] {
      const OrderedJson reply = worker::connections::test_github_with_org(kGithubToken, "acme");
      return reply.value("connected", false) ? Json{{"success", true}}
                                             : Json{{"success", false}, {"error", reply.value("error", "")}};
    };
    const Json repos_listed = {{"GET /orgs/acme/repos?page=1", ok(Json::array({{{"name", "payments-gateway"},
                                                                                 {"full_name", "acme/payments-gateway"}}}))},
                               {"GET /orgs/acme/repos", ok(Json::array())}};
    const Json issue_hashes = {{"GET /api/0/organizations/acme/issues/5012/hashes/", ok(Json::array())}};

    // The issue read's own 404 is "No issue found", its empty answer; a
    // page in front of it answered 404 is no such answer.
    auto issue_cases = sentry_cases("an issue");
    for (auto& row : issue_cases) {
      if (row.name == "404") {
        row = {"404 page in front of the vendor",
               {{"status", 404}, {"headers", {{"Content-Type", "text/html"}}}, {"body", kPage}},
               {"404", "Sign in to continue"}};
      }
    }
    return {
        {"GitHub connection test, the token's user", "GET /user", {{"GET /orgs/acme", ok({{"login", "acme"}})}},
         desktop_test, github_cases("the token's user"), ok({{"login", "octo"}})},
        {"GitHub connection test, the organization", "GET /orgs/acme", {{"GET /user", ok({{"login", "octo"}})}},
         desktop_test, github_cases("the organization"), ok({{"login", "acme"}})},
        {"Sentry connection test", "GET /api/0/organizations/acme/projects/", Json::object(),
         [] {
           return morvane::testing::outcome_of([] { SentryApiProcessor(kSentryToken, "acme").test_connection(); });
         },
         sentry_cases("a list of projects"), ok(Json::array())},
        {"GitHub fetch file", "GET " + kRepo + "/contents/src/app.py", repos_listed,
         [] {
           GithubTask task;
           task.set_type(GithubTask::FETCH_FILE);
           task.mutable_fetch_file()->mutable_repo()->set_value("payments-gateway");
           task.mutable_fetch_file()->mutable_file_path()->set_value("src/app.py");
           const Connector connector = github_connector();
           return morvane::testing::outcome_of(
               [&] { (void)GithubSourceManager().execute_fetch_file({}, task, &connector); });
         },
         github_cases("a file's contents"), ok({{"type", "file"}, {"name", "app.py"}, {"content", "cHJpbnQ="}})},
        {"GitHub recent commits", "GET " + kRepo + "/commits", Json::object(),
         [] { return as_outcome(tool("github_fetch_recent_commits", {{"repo", "payments-gateway"}})); },
         github_cases("a list of commits"), ok(Json::array())},
        {"Sentry issue info", "GET /api/0/issues/5012/", issue_hashes,
         [] { return as_outcome(tool("sentry_fetch_issue_info", {{"issue_id", "5012"}})); }, issue_cases,
         {{"status", 404}, {"json", {{"detail", "The requested resource does not exist"}}}}},
        {"Sentry issue query", "GET /api/0/projects/acme/checkout-api/issues/", Json::object(),
         [] { return as_outcome(tool("sentry_query_issues", {{"project_slug", "checkout-api"}})); },
         sentry_cases("a list of issues"), ok(Json::array())},
    };
  }

  morvane::testing::ToolkitLogLines log_;
  morvane::testing::ClosedPort closed_;
  std::optional<morvane::testing::ScopedEnv> nowhere_;
};

TEST_F(SentryGithubFailures, ConnectionTestsPassOnlyOnTheVendorsOwnAnswer) {
  auto all = calls();
  all.resize(3);
  expect_tables(all);
}

TEST_F(SentryGithubFailures, TasksTellEveryFailureAsAFailure) {
  auto all = calls();
  expect_tables({all.begin() + 3, all.end()});

  // The vendors' own "no such thing" keeps the vendor's words.
  serve({{"GET " + kRepo + "/commits", {{"status", 404}, {"json", {{"message", "Not Found"}}}}}}, Json::object());
  const OrderedJson missing = tool("github_fetch_recent_commits", {{"repo", "payments-gateway"}});
  EXPECT_NE(missing.value("error", "").find("The repository may not exist, the branch may not exist, or there may be "
                                            "an authentication issue. (GitHub answered 404: Not Found)"),
            std::string::npos)
      << missing.dump(2);
  serve({{"GET /api/0/issues/5012/", {{"status", 404}, {"json", {{"detail", "The requested resource does not exist"}}}}}},
        Json::object());
  const OrderedJson no_issue = tool("sentry_fetch_issue_info", {{"issue_id", "5012"}});
  EXPECT_EQ(no_issue["data"]["text"]["output"], "No issue found with ID: 5012") << no_issue.dump(2);

  // An issue whose latest event comes in another shape is a failure, never
  // an issue printed with empty fields.
  serve({{"GET /api/0/issues/5012/", ok({{"id", "5012"}, {"title", "KeyError"}})},
         {"GET /api/0/organizations/acme/issues/5012/hashes/", ok({{"status", "ok"}})}},
        Json::object());
  const OrderedJson odd_event = tool("sentry_fetch_issue_info", {{"issue_id", "5012"}});
  EXPECT_EQ(odd_event["success"], false) << odd_event.dump(2);
  EXPECT_NE(odd_event.value("error", "").find("not a list of hashes"), std::string::npos) << odd_event.dump(2);
}

// A server that never answers costs each call its own (cut) time-out, all
// calls side by side, and is told as a time-out, not as a refused connection.
TEST_F(SentryGithubFailures, SilentServersAreTimeOutsSideBySide) {
  const auto all = calls();
  Json routes = Json::object();
  for (const auto& c : all) routes.update(c.routes);
  // The code host's connection test stalls on its first step.
  for (const auto& c : all) {
    if (c.name != "GitHub connection test, the organization") routes[c.route] = {{"stall", true}};
  }
  serve(routes, Json::object());
  const morvane::testing::ScopedEnv cap("MORVANE_TEST_TIMEOUT_CAP_MS", "3000");
  std::vector<Json> told(all.size());
  std::vector<std::thread> threads;
  for (size_t index = 0; index < all.size(); ++index) {
    if (all[index].name == "GitHub connection test, the organization") continue;
    threads.emplace_back([&, index] { told[index] = all[index].call(); });
  }
  for (auto& thread : threads) thread.join();
  for (size_t index = 0; index < all.size(); ++index) {
    if (told[index].is_null()) continue;
    SCOPED_TRACE(all[index].name);
    EXPECT_EQ(told[index].value("success", true), false) << told[index].dump(2);
    EXPECT_NE(told[index].value("error", "").find("time-out"), std::string::npos) << told[index].dump(2);
  }
  // The connection test's second step, left undone, is named.
  EXPECT_NE(told[0].value("error", "").find("(organization 'acme' not checked)"), std::string::npos)
      << told[0].dump(2);
}

// GET /octocat answers a drawing in plain text: the code host's processor
// tests (the token's and the Actions') pass on it and on nothing else.
TEST_F(SentryGithubFailures, OctocatTestsPassOnlyOnTheDrawing) {
  // UTF-16 (little-endian) of ASCII text.
  const auto utf16 = [](const std::string& text) {
    std::string bytes;
    for (const char c : text) bytes += std::string{c, '\0'};
    return bytes;
  };
  const std::string drawing =
      "\n               MMM.           .MMM\n               MMMMMMMMMMMMMMMMMMM\n"
      "               MMMMMMMMMMMMMMMMMMM      ___________________________________\n"
      "              MMMMMMMMMMMMMMMMMMMMM    |                                   |\n"
      "             MMMMMMMMMMMMMMMMMMMMMMM   | Keep it logically awesome.        |\n";
  struct Case {
    std::string name;
    Json answer;
    std::vector<std::string> told;  // empty: the test passes
  } cases[] = {
      {"the drawing", {{"headers", {{"Content-Type", "application/octocat-stream"}}}, {"body", drawing}}, {}},
      {"401", {{"status", 401}, {"json", {{"message", "Bad credentials"}}}}, {"401", "Bad credentials"}},
      {"JSON", ok({{"login", "octo"}}), {"200", "not the octocat drawing"}},
      {"a sign-in page", html_page(), {"200", "HTML page", "Sign in to continue"}},
      {"an empty body", {{"status", 200}, {"body", ""}}, {"200", "empty body"}},
      {"a proxy's OK", {{"headers", {{"Content-Type", "text/plain"}}}, {"body", "OK"}}, {"200", "not the octocat drawing"}},
      {"broken JSON", {{"status", 200}, {"body", "{\"login\": "}}, {"200", "not the octocat drawing"}},
      {"JSON too deep to read", {{"status", 200}, {"json_depth", 100000}}, {"200", "not the octocat drawing"}},
      {"the drawing as UTF-16", {{"status", 200}, {"body", utf16(drawing)}}, {"200", "not the octocat drawing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve({{"GET /octocat", c.answer}}, Json::object());
    for (const auto& [who, test] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"token", [] { GithubApiProcessor(kGithubToken, "acme").test_connection(); }},
             {"Actions", [] { GithubActionsApiProcessor(kGithubToken).test_connection(); }}}) {
      const Json outcome = morvane::testing::outcome_of(test);
      EXPECT_EQ(outcome["success"], c.told.empty()) << who << ": " << outcome.dump();
      for (const auto& part : c.told) {
        EXPECT_NE(outcome.value("error", "").find(part), std::string::npos) << who << ": " << outcome.dump();
      }
    }
  }
}

// A rate limit that resets after what is left of the connection test's
// deadline is told at once, not waited for.
TEST_F(SentryGithubFailures, ASentryRateLimitPastTheDeadlineIsToldAtOnce) {
  std::vector<std::chrono::seconds> waits;
  set_retry_sleep([&](std::chrono::seconds wait) { waits.push_back(wait); });
  serve({{"GET /api/0/organizations/acme/projects/",
          {{"status", 429},
           {"headers", {{"X-Sentry-Rate-Limit-Reset", morvane::testing::reset_in_an_hour()}}},
           {"json", {{"detail", "Too many requests"}}}}}},
        Json::object());
  const Json outcome =
      morvane::testing::outcome_of([] { SentryApiProcessor(kSentryToken, "acme").test_connection(); });
  set_retry_sleep({});
  EXPECT_EQ(outcome["success"], false);
  EXPECT_NE(outcome.value("error", "").find("Sentry answered 429: the rate limit was reached"), std::string::npos)
      << outcome.dump();
  // The wait is named as asked (an hour, give or take the test's own
  // seconds), with the deadline it would pass.
  EXPECT_NE(outcome.value("error", "").find("it asked to wait 3"), std::string::npos) << outcome.dump();
  EXPECT_NE(outcome.value("error", "").find("left of the call's deadline of 60 s; it was not waited for"),
            std::string::npos)
      << outcome.dump();
  EXPECT_TRUE(waits.empty()) << waits.size() << " waits";
  EXPECT_EQ(fake_->requests().size(), 1u);
}

//! A walk's row: the pages the fake answers, the bound, how many are kept,
//! and what the recorded failure says.
struct WalkCase {
  std::string name;
  Json routes;
  size_t bound;
  size_t kept;
  std::string recorded;
};

//! `answer` with a Link header of `link`.
Json with_link(Json answer, const std::string& link) {
  answer["headers"] = {{"Link", link}};
  return answer;
}

Json repos(int from, int count) {
  Json list = Json::array();
  for (int i = from; i < from + count; ++i) list.push_back({{"name", "repo-" + std::to_string(i)}});
  return list;
}

// The repository walk: one bound across its pages, a cut told as such, a
// failed or foreign later page told with GitHub's words, and what was listed
// before each stop kept.
TEST_F(SentryGithubFailures, RepositoryWalkKeepsItsBoundAndWhatItGathered) {
  const std::vector<WalkCase> cases = {
      {"more than the bound",
       {{"GET /orgs/acme/repos?page=1", ok(repos(0, 3))}, {"GET /orgs/acme/repos?page=2", ok(repos(3, 2))}},
       4,
       4,
       "stopped at 4 repositories; the rest was not listed"},
      {"a failing later page",
       {{"GET /orgs/acme/repos?page=1", ok(repos(0, 2))},
        {"GET /orgs/acme/repos?page=2", {{"status", 500}, {"json", {{"message", "Server Error"}}}}}},
       extractors::kMaxExtractedItems,
       2,
       "page 2 of repositories failed after 2 were listed: GitHub answered 500: Server Error; the rest was not listed"},
      {"an HTML page mid-walk",
       {{"GET /orgs/acme/repos?page=1", ok(repos(0, 2))}, {"GET /orgs/acme/repos?page=2", html_page()}},
       extractors::kMaxExtractedItems,
       2,
       "page 2 of repositories failed after 2 were listed: GitHub answered 200 with an HTML page"},
      // A next-page link of a megabyte is told as the header too long it
      // is, never as the client's "Out of memory".
      {"a next-page link too long",
       {{"GET /orgs/acme/repos?page=1", ok(repos(0, 2))},
        {"GET /orgs/acme/repos?page=2",
         with_link(ok(repos(2, 2)), "<https://api.github.com/organizations/1/repos?page=3&q=" +
                                        std::string(1024 * 1024, 'q') + ">; rel=\"next\"")}},
       extractors::kMaxExtractedItems,
       2,
       "a header of the answer is longer than the 100 KiB a header may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.routes, Json::object());
    GithubSourceMetadataExtractor extractor("refresh-1", "github", kGithubToken, "acme");
    extractor.set_walk_bound(c.bound);
    EXPECT_EQ(extractor.extract_repos().size(), c.kept);
    EXPECT_EQ(extractor.get_collected_assets(core::protos::GITHUB_REPOSITORY).size(), c.kept);
    ASSERT_EQ(extractor.failures().size(), 1u);
    EXPECT_EQ(extractor.failures()[0].step, "extract_repos");
    EXPECT_NE(extractor.failures()[0].error.find(c.recorded), std::string::npos) << extractor.failures()[0].error;
  }
}

// The repository walk meets the page rows: GitHub pages by number, so an
// empty page is the end, a short one is not, and a page that repeats the one
// before stops the walk, told, with no repository counted twice and no
// README fetched again.
TEST_F(SentryGithubFailures, RepositoryWalkReadsShortPagesAndStopsAtARepeatedOne) {
  const auto rows = morvane::testing::page_walk_cases(
      [](int first, int count, const std::string&) { return ok(repos(first, count)); }, "repositories",
      morvane::testing::PageMarks::none);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json routes = Json::object();
    for (size_t page = 0; page <= row.pages.size(); ++page) {
      routes["GET /orgs/acme/repos?page=" + std::to_string(page + 1)] =
          page < row.pages.size() ? row.pages[page] : ok(Json::array());
    }
    serve(routes, Json::object());
    const size_t before = fake_->requests().size();
    GithubSourceMetadataExtractor extractor("refresh-1", "github", kGithubToken, "acme");
    const auto kept = extractor.extract_repos();
    morvane::testing::expect_walk(row, kept, morvane::testing::step_failure(extractor, "extract_repos"));
    // Each repository's README is asked for once, under its first name.
    const auto sent = fake_->requests();
    size_t readmes = 0;
    for (size_t index = before; index < sent.size(); ++index) {
      if (sent[index]["url"].get<std::string>().find("/README.md") != std::string::npos) ++readmes;
    }
    EXPECT_EQ(readmes, row.kept);
  }
}

Json projects(int from, int count, bool more) {
  Json list = Json::array();
  for (int i = from; i < from + count; ++i) {
    list.push_back({{"id", std::to_string(i)}, {"slug", "p" + std::to_string(i)}, {"name", "p" + std::to_string(i)}});
  }
  Json page = ok(std::move(list));
  if (more) {
    page["headers"] = {{"Link", "<https://sentry.io/api/0/organizations/acme/projects/?cursor=c1>; rel=\"next\"; "
                                "results=\"true\"; cursor=\"c1\""}};
  }
  return page;
}

// The project walk, the same way, with Sentry's cursors.
TEST_F(SentryGithubFailures, ProjectWalkKeepsItsBoundAndWhatItGathered) {
  const std::string route = "GET /api/0/organizations/acme/projects/";
  const std::vector<WalkCase> cases = {
      {"more than the bound", {{route, projects(0, 2, true)}, {route + "?cursor=c1", projects(2, 3, false)}}, 3, 3,
       "stopped at 3 projects; 2 more were not listed"},
      {"a failing later page",
       {{route, projects(0, 2, true)}, {route + "?cursor=c1", {{"status", 500}, {"json", {{"detail", "Internal Error"}}}}}},
       extractors::kMaxExtractedItems,
       2,
       "page 2 of projects failed after 2 were listed: Sentry answered 500: Internal Error; the rest was not listed"},
      {"an HTML page mid-walk",
       {{route, projects(0, 2, true)}, {route + "?cursor=c1", html_page()}},
       extractors::kMaxExtractedItems,
       2,
       "page 2 of projects failed after 2 were listed: Sentry answered 200 with an HTML page"},
      {"a next-page cursor too long",
       {{route, projects(0, 2, true)},
        {route + "?cursor=c1",
         with_link(projects(2, 2, false), "<https://sentry.io/api/0/organizations/acme/projects/?cursor=" +
                                              std::string(1024 * 1024, 'c') + ">; rel=\"next\"; results=\"true\"")}},
       extractors::kMaxExtractedItems,
       2,
       "a header of the answer is longer than the 100 KiB a header may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.routes, Json::object());
    SentrySourceMetadataExtractor extractor("refresh-1", "sentry", kSentryToken, "acme");
    extractor.set_walk_bound(c.bound);
    EXPECT_EQ(extractor.extract_projects().size(), c.kept);
    EXPECT_EQ(extractor.get_collected_assets(core::protos::SENTRY_PROJECT).size(), c.kept);
    ASSERT_EQ(extractor.failures().size(), 1u);
    EXPECT_EQ(extractor.failures()[0].step, "extract_projects");
    EXPECT_NE(extractor.failures()[0].error.find(c.recorded), std::string::npos) << extractor.failures()[0].error;
  }
}

}  // namespace
}  // namespace morvane::toolkit::sentry_github_failures_test
