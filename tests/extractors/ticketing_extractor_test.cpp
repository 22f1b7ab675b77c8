// Jira's extractor, built through the extractor facade, against the vendor
// fake at the site's fixed host: projects keyed by key, users by account id
// over every page of the user listing, and failures recorded, never taken
// for an empty site.
#include <gtest/gtest.h>

#include "core/framework/source_metadata_extractor.h"
#include "families/jira/jira_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/toolkit_log_lines.h"

namespace ticketing_extractor_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::answer;
using morvane::testing::keys_of;
using morvane::testing::steps_of;

constexpr const char* kToken = "ATATT3xFfGF0-extractor-token";

std::vector<std::string> site_hosts() { return {"acme.atlassian.net"}; }

class JiraExtractor : public morvane::testing::FixedHostTest<site_hosts> {
 protected:
  std::unique_ptr<SourceMetadataExtractor> extractor() const {
    const Json credentials = {{"jira_cloud_api_key", kToken}, {"jira_domain", "acme.atlassian.net"},
                              {"jira_email", "oncall@acme.test"}};
    return source_metadata_extractor_facade().get_connector_metadata_extractor_class(core::protos::JIRA_CLOUD)(
        "refresh-index-5e6f7a8b", "jira", credentials);
  }
  static JiraSourceMetadataExtractor& jira(SourceMetadataExtractor& base) {
    return dynamic_cast<JiraSourceMetadataExtractor&>(base);
  }
  static Json users(int first, int count) {
    Json page = Json::array();
    for (int index = first; index < first + count; ++index) {
      page.push_back({{"accountId", "acc-" + std::to_string(index)}, {"displayName", "User " + std::to_string(index)},
                      {"accountType", "atlassian"}});
    }
    return page;
  }
};

TEST_F(JiraExtractor, ProjectsAndEveryPageOfUsersAreStored) {
  morvane::testing::ToolkitLogLines log;
  start_fake({{"GET /rest/api/3/project",
               answer({{{"id", "10000"}, {"key", "OPS"}, {"name", "Operations"}},
                       {{"id", "10001"}, {"key", "PAY"}, {"name", "Payments"}},
                       {{"id", "10002"}, {"name", "No key"}}})},
              {"GET /rest/api/3/users/search?startAt=0&maxResults=100", answer(users(0, 100))},
              {"GET /rest/api/3/users/search?startAt=100&maxResults=100", answer(users(100, 3))},
              {"GET /rest/api/3/users/search?startAt=103&maxResults=100", answer(Json::array())}});
  auto made = extractor();
  JiraSourceMetadataExtractor& extractor = jira(*made);

  const auto projects = extractor.extract_projects();
  EXPECT_EQ(keys_of(projects), (std::vector<std::string>{"OPS", "PAY"}));
  EXPECT_EQ(projects["PAY"]["name"], "Payments");
  EXPECT_EQ(extractor.get_collected_assets(core::protos::JIRA_PROJECT), projects);

  const auto stored = extractor.extract_users();
  EXPECT_EQ(stored.size(), 103u);
  EXPECT_EQ(stored["acc-102"]["displayName"], "User 102");
  EXPECT_EQ(extractor.get_collected_assets(core::protos::JIRA_USER).size(), 103u);
  EXPECT_TRUE(extractor.failures().empty());

  const auto sent = fake_->requests();
  ASSERT_EQ(sent.size(), 4u);  // an empty page ends the listing
  for (const auto& request : sent) EXPECT_EQ(request["headers"]["authorization"].get<std::string>().rfind("Basic ", 0), 0u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(JiraExtractor, RefusedListingsAreFailuresAndALaterPageKeepsWhatWasRead) {
  start_fake({{"GET /rest/api/3/project", answer({{"errorMessages", {"Unauthorized"}}}, 401)},
              {"GET /rest/api/3/users/search?startAt=0&maxResults=100", answer(users(0, 100))},
              {"GET /rest/api/3/users/search?startAt=100&maxResults=100", answer({{"message", "busy"}}, 503)}});
  auto made = extractor();
  JiraSourceMetadataExtractor& extractor = jira(*made);
  EXPECT_TRUE(extractor.extract_projects().empty());
  EXPECT_EQ(steps_of(extractor), std::vector<std::string>{"extract_projects"});
  EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_projects", "Jira answered 401: Unauthorized"));
  // A later page's refusal keeps the users read before it and is recorded.
  EXPECT_EQ(extractor.extract_users().size(), 100u);
  EXPECT_EQ(steps_of(extractor), (std::vector<std::string>{"extract_projects", "extract_users"}));
  EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_users", "page 2 of users failed after 100 were listed"));
  EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_users", "Jira answered 503: busy"));
  EXPECT_EQ(extractor.get_collected_assets(core::protos::JIRA_USER).size(), 100u);
  EXPECT_FALSE(extractor.get_collected_assets().count(core::protos::JIRA_PROJECT));
}

// The user walk meets the page table: Jira may answer pages shorter than
// asked while more follow (only an empty page ends it; each page is asked
// from where the one before it ended), a cut is told only when a user was
// left, and a page that repeats the one before stops it.
TEST_F(JiraExtractor, TheUserWalkReadsShortPagesAndTellsOnlyRealCuts) {
  const auto route = [](size_t start_at) {
    return "GET /rest/api/3/users/search?startAt=" + std::to_string(start_at) + "&maxResults=100";
  };
  struct Row {
    std::string name;
    //! The pages answered in turn; one past them answers empty.
    std::vector<Json> pages;
    size_t kept;
    std::string told;  // empty: no failure
  };
  std::vector<Json> exactly_bound;
  for (int page = 0; page < 50; ++page) exactly_bound.push_back(users(page * 100, 100));
  std::vector<Json> past_bound = exactly_bound;
  past_bound.push_back(users(5000, 100));
  const std::vector<Row> rows = {
      {"short pages to the end", {users(0, 70), users(100, 70)}, 140, ""},
      {"exactly the bound", exactly_bound, 5000, ""},
      {"past the bound", past_bound, 5000, "stopped at 5000 users; the rest was not listed"},
      {"a page repeated", {users(0, 100), users(0, 100), users(100, 100)}, 100,
       "page 2 of users repeats the page before it after 100 were listed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json routes = Json::object();
    size_t start_at = 0;
    for (size_t page = 0; page <= row.pages.size(); ++page) {
      const Json listed = page < row.pages.size() ? row.pages[page] : Json::array();
      routes[route(start_at)] = answer(listed);
      start_at += listed.size();
    }
    start_fake(routes);
    auto made = extractor();
    JiraSourceMetadataExtractor& extractor = jira(*made);
    EXPECT_EQ(extractor.extract_users().size(), row.kept);
    EXPECT_EQ(extractor.get_collected_assets(core::protos::JIRA_USER).size(), row.kept);
    if (row.told.empty()) {
      EXPECT_TRUE(extractor.failures().empty()) << extractor.failures().front().error;
    } else {
      EXPECT_TRUE(morvane::testing::has_failure(extractor, "extract_users", row.told));
    }
  }
}

}  // namespace
}  // namespace ticketing_extractor_test
