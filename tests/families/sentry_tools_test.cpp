// The four error-tracker tools through the tool executor with the shell's
// credentials entry: success with echo fields, failures told as failures,
// required arguments, and no token in any answer or log line.
#include "families/sentry/tools/sentry_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace sentry_tools_test {
namespace {

using morvane::testing::FixedHostVendor;

constexpr std::string_view kToken = "sntrys_ToolTokenNeverLogged_44c1";

morvane::Json fixture(std::string_view name) {
  return {{"fixture", "../toolkit/fixtures/sentry/" + std::string(name)}};
}

std::vector<std::string> error_tracker_hosts() { return {"sentry.io"}; }

class SentryTools : public morvane::testing::FixedHostTest<error_tracker_hosts> {
 protected:
  void SetUp() override {
    FixedHostTest::SetUp();
    if (IsSkipped()) return;
    ::testing::internal::CaptureStderr();
    morvane::Json routes = {
        {"GET /api/0/issues/5012/", fixture("issue.json")},
        {"GET /api/0/organizations/acme/issues/5012/hashes/", fixture("hashes.json")},
        {"GET /api/0/organizations/acme/projects/", fixture("projects.json")},
        {"GET /api/0/projects/acme/checkout-api/issues/", fixture("issues_page.json")},
        {"GET /api/0/organizations/acme/issues/5012/events/", fixture("events_5012.json")},
        {"GET /api/0/organizations/acme/issues/5013/events/", morvane::Json{{"json", morvane::Json::array()}}},
        {"GET /api/0/projects/acme/checkout-api/events/9fa1c2d3e4f5/", fixture("event_detail.json")},
        {"GET /api/0/projects/acme/checkout-api/events/8e0b1c2d3e4f/", fixture("event_detail.json")},
        // A connection that closes unanswered.
        {"GET /api/0/projects/acme/broken-project/issues/", morvane::Json{{"drop", true}}},
    };
    fake_ = std::make_unique<FixedHostVendor>(*ca_, "sentry.io", dir_.path(), routes);
  }
  void TearDown() override {
    if (!http::test_hooks_enabled()) return;
    fake_.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  }
  OrderedJson call(std::string_view tool, const OrderedJson& args) {
    const OrderedJson credentials = {{"sentry", {{"api_key", kToken}, {"org_slug", "acme"}}}};
    OrderedJson answer = execute_tool(tool, args, credentials);
    EXPECT_EQ(answer.dump().find(kToken), std::string::npos) << answer.dump();
    return answer;
  }

};

TEST_F(SentryTools, TheCatalogueOffersTheFourTools) {
  std::vector<std::string> names;
  for (const auto& entry : tool_catalog().family("sentry").registry) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sentry.fetch_issue_info", "sentry.fetch_recent_events",
                                             "sentry.fetch_projects", "sentry.query_issues"}));
}

TEST_F(SentryTools, AnswersWithDataAndEchoFields) {
  OrderedJson answer = call("sentry_fetch_issue_info", {{"issue_id", "5012"}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["issue_id"], "5012");
  EXPECT_EQ(answer["data"]["api_response"]["response_body"]["project_slug"], "checkout-api");

  answer = call("sentry_fetch_projects", OrderedJson::object());
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["org_slug"], "acme");
  EXPECT_EQ(answer["data"]["table"]["rows"].size(), 2u);

  // A window long enough to reach the fixtures' day: every event is taken and
  // those with details (two of three) give one row each.
  answer = call("sentry_fetch_recent_events",
                {{"project_slug", "checkout-api"}, {"query", "is:unresolved"}, {"duration", "3650d"}, {"limit", 3}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["project_slug"], "checkout-api");
  EXPECT_EQ(answer["query"], "is:unresolved");
  EXPECT_EQ(answer["data"]["type"], "LOGS");
  EXPECT_EQ(answer["data"]["logs"]["rows"].size(), 2u);
  EXPECT_NE(answer["data"]["logs"]["raw_query"].get<std::string>().find(", Total Events: 3, Showing: 3 random"),
            std::string::npos)
      << answer["data"]["logs"]["raw_query"];

  answer = call("sentry_query_issues", {{"project_slug", "checkout-api"}, {"status", "resolved"}, {"limit", 2}});
  ASSERT_EQ(answer["success"], true) << answer.dump(2);
  EXPECT_EQ(answer["status"], "resolved");
  EXPECT_EQ(answer["data"]["api_response"]["response_body"]["issues"].size(), 2u);
}

TEST_F(SentryTools, FailuresAreToldAsFailures) {
  struct Case {
    std::string tool;
    OrderedJson args;
    std::string error_start;
    OrderedJson echo_key;
  } cases[] = {
      {"sentry_fetch_issue_info", OrderedJson::object(), "issue_id is required", "issue_id"},
      {"sentry_query_issues", {{"project_slug", "checkout-api"}, {"duration", "7 days"}},
       "Invalid duration format: 7 days", "project_slug"},
      {"sentry_fetch_recent_events", {{"query", "level:error"}}, "project_slug is required", "project_slug"},
  };
  for (const auto& c : cases) {
    const OrderedJson answer = call(c.tool, c.args);
    EXPECT_EQ(answer["success"], false) << answer.dump(2);
    EXPECT_EQ(std::string(answer.value("error", "")).rfind(c.error_start, 0), 0u) << answer.dump(2);
    EXPECT_TRUE(answer.contains(c.echo_key.get<std::string>())) << answer.dump(2);
  }
  // A connection that breaks is told as the executor's failure.
  const OrderedJson broken = call("sentry_fetch_recent_events", {{"project_slug", "broken-project"}});
  EXPECT_EQ(broken["success"], false) << broken.dump(2);
  EXPECT_EQ(broken["project_slug"], "broken-project");
  EXPECT_EQ(std::string(broken.value("error", "")).rfind("Error while executing Sentry events search task: ", 0), 0u)
      << broken.dump(2);

  // An issue that does not exist (404) is an answer, not a failure.
  const OrderedJson missing = call("sentry_fetch_issue_info", {{"issue_id", "404404"}});
  EXPECT_EQ(missing["success"], true) << missing.dump(2);
  EXPECT_EQ(missing["data"]["text"]["output"], "No issue found with ID: 404404");
}

// A revoked token, a rate limit, a server error and the rest are failures
// naming the status and the vendor's words, never "no issues"; an empty
// list stays an answer. Two tools a test.
struct SentryTool {
  std::string name;
  OrderedJson args;
  std::string route;
  OrderedJson empty;
};

class SentryVendorFailures : public SentryTools {
 protected:
  void expect_told(const std::vector<SentryTool>& tools) {
    using morvane::testing::VendorRateLimitHeaders;
    const auto cases = morvane::testing::vendor_failure_cases(
        [](const std::string& words) { return OrderedJson{{"detail", words}}; },
        VendorRateLimitHeaders{{{"X-Sentry-Rate-Limit-Remaining", "0"},
                                {"X-Sentry-Rate-Limit-Reset", morvane::testing::reset_in_an_hour()}},
                               OrderedJson::object()});
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.name);
      morvane::testing::expect_vendor_failures_told(
          cases,
          [&](const OrderedJson& answer) {
            start_fake({{tool.route, answer}, {"GET /api/0/organizations/acme/projects/", fixture("projects.json")}});
            return call(tool.name, tool.args);
          },
          tool.empty);
    }
  }
};

TEST_F(SentryVendorFailures, IssueQueryAndIssueInfo) {
  expect_told({{"sentry_query_issues", {{"project_slug", "checkout-api"}}, "GET /api/0/projects/acme/checkout-api/issues/",
                {{"json", OrderedJson::array()}}},
               // An issue that does not exist (404) is the empty answer here.
               {"sentry_fetch_issue_info", {{"issue_id", "5012"}}, "GET /api/0/issues/5012/", {{"status", 404}}}});
}

TEST_F(SentryVendorFailures, ProjectsAndRecentEvents) {
  expect_told({{"sentry_fetch_projects", OrderedJson::object(), "GET /api/0/organizations/acme/projects/",
                {{"json", OrderedJson::array()}}},
               {"sentry_fetch_recent_events", {{"project_slug", "checkout-api"}},
                "GET /api/0/projects/acme/checkout-api/issues/", {{"json", OrderedJson::array()}}}});
}

}  // namespace
}  // namespace sentry_tools_test
}  // namespace morvane::worker::tools
