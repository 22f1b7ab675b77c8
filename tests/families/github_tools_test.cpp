// The code host's two tools through the tool executor with the shell's
// credentials entry: the organisation as owner, the default seven-day window,
// failures with hints for the model, and no token in any answer or log line.
#include "families/github/tools/github_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/vendor_failure_table.h"
#include "tests/support/temp_dir.h"
#include "worker/json_encoding.h"
#include "worker/tools/families/time_windows.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace github_tools_test {
namespace {

using morvane::testing::FixedHostVendor;

constexpr std::string_view kToken = "ghp_ToolTokenNeverLogged_0d7e";
constexpr int64_t kNow = 1714564800;  // 2024-05-01T12:00:00Z
const std::string kRepo = "/repos/acme/payments-gateway";

std::vector<std::string> code_host_hosts() { return {"api.github.com"}; }

class GithubTools : public morvane::testing::FixedHostTest<code_host_hosts> {
 protected:
  void SetUp() override {
    FixedHostTest::SetUp();
    if (IsSkipped()) return;
    set_clock_for_testing([] { return kNow; });
    ::testing::internal::CaptureStderr();
    const morvane::Json commits = morvane::Json::array({{{"sha", "9f1c2ab"}, {"commit", {{"message", "Retry"}}}}});
    morvane::Json routes = {
        {"GET " + kRepo + "/commits", {{"json", commits}}},
        {"GET " + kRepo + "/commits?sha=quiet", {{"json", morvane::Json::array()}}},
        {"GET " + kRepo + "/pulls", {{"json", morvane::Json::array({{{"number", 7}, {"merged_at", "2024-05-01T09:00:00Z"}}})}}},
        {"GET " + kRepo + "/pulls?base=gone", {{"status", 404}, {"json", {{"message", "Not Found"}}}}},
    };
    fake_ = std::make_unique<FixedHostVendor>(*ca_, "api.github.com", dir_.path(), routes);
  }
  void TearDown() override {
    if (!http::test_hooks_enabled()) return;
    set_clock_for_testing({});
    fake_.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  }
  OrderedJson call(std::string_view tool, const OrderedJson& args, OrderedJson entry = {{"token", kToken}, {"org", "acme"}}) {
    // As the worker writes it: a body may be held as JSON text.
    OrderedJson answer = OrderedJson::parse(
        morvane::worker::encode_line(execute_tool(tool, args, OrderedJson{{"github", std::move(entry)}})));
    EXPECT_EQ(answer.dump().find(kToken), std::string::npos) << answer.dump();
    return answer;
  }

};

TEST_F(GithubTools, TheCatalogueOffersTheTwoTools) {
  std::vector<std::string> names;
  for (const auto& entry : tool_catalog().family("github").registry) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"github.fetch_recent_commits", "github.fetch_recent_merges"}));
  // Defined for the model but never registered: an unrecognised tool.
  const OrderedJson unlisted = call("github_list_pull_requests", {{"owner", "acme"}, {"repo", "payments-gateway"}});
  EXPECT_EQ(unlisted["success"], false);
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(GithubTools, RecentCommitsUseTheOrganisationAndASevenDayWindow) {
  const OrderedJson answer = call("github_fetch_recent_commits", {{"repo", "payments-gateway"}, {"owner", " "}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["owner"], "acme");
  EXPECT_EQ(answer["repo"], "payments-gateway");
  EXPECT_EQ(answer["branch"], "default");
  EXPECT_EQ(answer["data"]["api_response"]["response_body"]["recent_commits"][0]["sha"], "9f1c2ab");
  EXPECT_EQ(fake_->requests().back()["url"],
            kRepo + "/commits?per_page=100&since=2024-04-24T12%3A00%3A00Z&until=2024-05-01T12%3A00%3A00Z");

  const OrderedJson merges = call("github.fetch_recent_merges", {{"repo", "payments-gateway"}, {"branch", "main"}});
  ASSERT_EQ(merges["success"], true) << merges.dump(2);
  EXPECT_EQ(merges["branch"], "main");
  EXPECT_EQ(merges["data"]["api_response"]["response_body"]["recent_merges"][0]["number"], 7);
}

TEST_F(GithubTools, FailuresCarryHintsForTheModel) {
  struct Case {
    std::string tool;
    OrderedJson args;
    OrderedJson entry;
    std::string error_start;
    OrderedJson suggestions;
  } cases[] = {
      {"github_fetch_recent_merges", {{"repo", "payments-gateway"}, {"branch", "gone"}},
       {{"token", kToken}, {"org", "acme"}}, "Failed to fetch merges from Github for repo: payments-gateway",
       // GitHub's own words of its 404 ride along.
       {"Repository or branch not found. Verify 'acme/payments-gateway' exists."}},
      {"github_fetch_recent_commits", {{"repo", "acme/payments-gateway"}}, {{"token", kToken}, {"org", "acme"}},
       "Error while executing Github fetch_recent_commits task: Invalid GitHub repository name",
       {"Check if the repository name is correct.", "Verify GitHub credentials are valid."}},
      {"github_fetch_recent_commits", {{"owner", "acme"}}, {{"token", kToken}, {"org", "acme"}}, "repo is required",
       {"Pass the repository name as repo."}},
      {"github_fetch_recent_commits", {{"repo", "payments-gateway"}}, {{"token", kToken}},
       "Missing GitHub organization (org field in credentials.yaml)", nullptr},
  };
  for (const auto& c : cases) {
    const OrderedJson answer = call(c.tool, c.args, c.entry);
    EXPECT_EQ(answer["success"], false) << answer.dump(2);
    EXPECT_EQ(answer.value("error", "").rfind(c.error_start, 0), 0u) << answer.dump(2);
    if (!c.suggestions.is_null()) {
      EXPECT_EQ(answer["suggestions"], c.suggestions) << answer.dump(2);
    }
  }
  // An empty history is an answer, not a failure.
  const OrderedJson quiet = call("github_fetch_recent_commits", {{"repo", "payments-gateway"}, {"branch", "quiet"}});
  EXPECT_EQ(quiet["success"], true) << quiet.dump(2);
  EXPECT_EQ(quiet["data"]["text"]["output"].get<std::string>().rfind("No commits found for repo: payments-gateway", 0),
            0u);
}

// A rate limit, a refused token, a server error and the rest are failures
// naming the status and GitHub's words, never "the repository may not
// exist"; an empty history stays an answer.
TEST_F(GithubTools, VendorFailuresAreFailuresNotMissingRepositories) {
  const auto cases = morvane::testing::vendor_failure_cases(
      [](const std::string& words) { return OrderedJson{{"message", words}}; },
      {{{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", morvane::testing::reset_in_an_hour()}}});
  for (const auto& [tool, route] : {std::pair<std::string, std::string>{"github_fetch_recent_commits", "/commits"},
                                    {"github_fetch_recent_merges", "/pulls"}}) {
    SCOPED_TRACE(tool);
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const OrderedJson& answer) {
          start_fake({{"GET " + kRepo + route, answer}});
          const OrderedJson told = call(tool, {{"repo", "payments-gateway"}});
          EXPECT_EQ(told.value("error", "").find("may not exist"), std::string::npos) << told.dump(2);
          return told;
        },
        {{"json", OrderedJson::array()}});
  }

  // The rate limit names when it resets; an unset branch reads as the default one.
  start_fake({{"GET " + kRepo + "/commits",
               {{"status", 403},
                {"headers", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1714568400"}}},
                {"json", {{"message", "API rate limit exceeded for installation ID 1."}}}}}});
  const OrderedJson limited = call("github_fetch_recent_commits", {{"repo", "payments-gateway"}});
  EXPECT_EQ(limited["error"],
            "Error while executing Github fetch_recent_commits task: GitHub answered 403: the rate limit was reached; "
            "it resets at 2024-05-01T13:00:00Z (API rate limit exceeded for installation ID 1.)");
  start_fake({{"GET " + kRepo + "/commits", {{"status", 404}, {"json", {{"message", "Not Found"}}}}}});
  const OrderedJson missing = call("github_fetch_recent_commits", {{"repo", "payments-gateway"}});
  EXPECT_EQ(missing.value("error", "").rfind("Failed to fetch commits from Github for repo: payments-gateway, default "
                                             "branch. The repository may not exist",
                                             0),
            0u)
      << missing.dump(2);
}

// A rate limit that resets within the client's longest retry wait is waited
// out once: the call answers what the second request got. Each fake answers
// the limit first, then the commits; the call returns once the second
// request has been answered.
TEST_F(GithubTools, ARateLimitThatResetsSoonIsWaitedOutOnce) {
  using namespace std::chrono;
  const std::string in_a_second =
      std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 1);
  const OrderedJson commits = OrderedJson::array({{{"sha", "9f1c2ab"}, {"commit", {{"message", "Retry"}}}}});
  const OrderedJson limits[] = {
      {{"status", 403},
       {"headers", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", in_a_second}}},
       {"json", {{"message", "API rate limit exceeded"}}}},
      {{"status", 429}, {"headers", {{"Retry-After", "1"}}}, {"json", {{"message", "secondary rate limit"}}}},
  };
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.dump());
    // The fakes of one test write their requests to one record.
    const size_t before = fake_->requests().size();
    start_fake({{"GET " + kRepo + "/commits", OrderedJson::array({limit, {{"json", commits}}})}});
    const OrderedJson answer = call("github_fetch_recent_commits", {{"repo", "payments-gateway"}});
    ASSERT_EQ(answer["success"], true) << answer.dump(2);
    EXPECT_EQ(answer["data"]["api_response"]["response_body"]["recent_commits"][0]["sha"], "9f1c2ab");
    EXPECT_EQ(fake_->requests().size() - before, 2u);
  }
}

}  // namespace
}  // namespace github_tools_test
}  // namespace morvane::worker::tools
