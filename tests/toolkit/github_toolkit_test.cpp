// The code host's processors and executors against a loopback fake of its
// API at the fixed API host: paging, the README fallback, file search, the
// pull-request flow, merges, encoded addresses, the app's installation token
// (its JWT checked with the public key) and workflow-run failures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "families/github/github_api_processor.h"
#include "families/github/github_source_manager.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/task_results.h"
#include "core/settings.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/rsa_test_key.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace github_toolkit_test {
namespace {

using morvane::testing::FixedHostVendor;
using morvane::testing::RsaTestKey;
using morvane::testing::ToolkitLogLines;

// A token value that TearDown requires never to appear in any captured log line, so each test also
// checks that the token stays out of logs while it is sent in the authorization header.
constexpr std::string_view kToken = "ghp_TestTokenNeverLogged_5be1";
// Path prefix shared by every per-repository route; with the org "acme" used throughout, it names
// the repository that tests pass to the processor as just "payments-gateway".
const std::string kRepo = "/repos/acme/payments-gateway";

// Route answer helpers: ok gives a body with the default status, status sets the code as well, and
// fixture points the fake at a canned file instead of an inline body.
Json ok(Json body) { return {{"json", std::move(body)}}; }
Json status(int code, Json body = Json::object()) { return {{"status", code}, {"json", std::move(body)}}; }
Json fixture(std::string_view name) { return {{"fixture", "../toolkit/fixtures/github/" + std::string(name)}}; }
// Builds count listing entries numbered from first, so named(2, 100) gives repo-100 and repo-101;
// tests use the numbers to see which entries survived a cut.
Json named(int count, int first) {
  Json page = Json::array();
  for (int i = 0; i < count; ++i) {
    page.push_back({{"name", "repo-" + std::to_string(first + i)},
                    {"full_name", "acme/repo-" + std::to_string(first + i)}});
  }
  return page;
}

std::vector<std::string> code_host_hosts() { return {"api.github.com"}; }

// Every test runs against a fake bound to the one host this list names, so any request to another
// host has no place to go.
class GithubToolkit : public morvane::testing::FixedHostTest<code_host_hosts> {
 protected:
  // Settings are reset first because one test installs an app private key, and later tests rely on
  // the default of no key. The log scan then checks that neither the token nor any PEM private key
  // text was logged.
  void TearDown() override {
    set_toolkit_settings({});
    fake_.reset();
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
  }

  // Routes map "METHOD path?query" to an answer; a route may also hold an array of answers, which
  // the app test uses to hand out a different token on each call.
  void start(const Json& routes) {
    fake_ = std::make_unique<FixedHostVendor>(*ca_, "api.github.com", dir_.path(), routes);
  }
  // Recorded requests as "METHOD url" in the order they were sent, with the full query string as
  // the client built it.
  std::vector<std::string> urls() const {
    std::vector<std::string> sent;
    for (const auto& request : fake_->requests()) sent.push_back(request["method"].get<std::string>() + " " +
                                                                 request["url"].get<std::string>());
    return sent;
  }
  // A connector built from the same credential entry shape the toolkit reads, carrying the secret
  // token and the org "acme".
  static Connector connector() {
    OrderedJson entry = {{"type", "GITHUB"}, {"token", std::string(kToken)}, {"org", "acme"}};
    return credential_yaml_to_connector_proto("github", entry).value();
  }
  static TimeRange window(uint64_t start, uint64_t end) {
    TimeRange range;
    range.set_time_geq(start);
    range.set_time_lt(end);
    return range;
  }
  // Bulk texts are folded before counting, and exactly one result is expected. at(0) keeps an
  // empty outcome as a thrown failure instead of a read past the end.
  static Json only(TaskOutcome outcome) {
    fold_bulk_texts(outcome);
    EXPECT_EQ(outcome.results.size(), 1u);
    return proto_to_dict(&outcome.results.at(0));
  }

  ToolkitLogLines log_;
  // Processor used directly by the tests that do not go through a source manager; it uses the same
  // token and org as connector().
  GithubApiProcessor processor_{std::string(kToken), "acme"};
};

TEST_F(GithubToolkit, ListingsReadPagesOfAHundredUntilTheRightPage) {
  // Route keys give only the page number, while the recorded URLs below also carry per_page=100.
  // The repos listing goes on past the short second page and stops only at the empty third one,
  // whereas members meets a 500 on its second page.
  start({{"GET /orgs/acme/repos?page=1", ok(named(100, 0))},
         {"GET /orgs/acme/repos?page=2", ok(named(2, 100))},
         {"GET /orgs/acme/repos?page=3", ok(Json::array())},
         {"GET /orgs/acme/members?page=1", ok(named(3, 0))},
         {"GET /orgs/acme/members?page=2", status(500, {{"message", "boom"}})},
         {"GET " + kRepo + "/releases?page=1", ok(named(7, 0))}});
  // 100 from the first page plus 2 from the second; the empty third page adds nothing and ends the
  // walk.
  EXPECT_EQ(processor_.list_all_repos().size(), 102u);
  // A failed later page fails the listing: part of it is no answer.
  try {
    (void)processor_.list_all_members();
    ADD_FAILURE() << "a failed page answered a listing";
  } catch (const std::exception& error) {
    // The message gives the failing page, how many items came before it, and the host's status and
    // message text.
    EXPECT_STREQ(error.what(), "page 2 of items failed after 3 were listed: GitHub answered 500: boom; the rest was not listed");
  }
  // Releases stop on a short page.
  EXPECT_EQ(processor_.list_releases("payments-gateway").size(), 7u);
  // Releases are asked for once: seven entries is under the hundred per page, so no second page is
  // requested.
  EXPECT_EQ(urls(), (std::vector<std::string>{
                        "GET /orgs/acme/repos?per_page=100&page=1", "GET /orgs/acme/repos?per_page=100&page=2",
                        "GET /orgs/acme/repos?per_page=100&page=3", "GET /orgs/acme/members?per_page=100&page=1",
                        "GET /orgs/acme/members?per_page=100&page=2",
                        "GET " + kRepo + "/releases?per_page=100&page=1"}));
  // The plain token goes out as a Bearer credential on every call, which is why the log scan in
  // TearDown matters.
  EXPECT_EQ(fake_->requests().at(0)["headers"]["authorization"], "Bearer " + std::string(kToken));
  EXPECT_TRUE(log_.has("GithubAPIProcessor.list_all_members:: Error occurred"));
}

// A page listing more than the walk's bound keeps what fits and the walk is
// cut there, told; no page past it is asked for.
TEST_F(GithubToolkit, AWalkPastItsBoundKeepsWhatFitsAndTellsTheCut) {
  // One page holding three more entries than the bound tests the cut inside a single page, not
  // just across pages.
  const size_t bound = extractors::kMaxExtractedItems;
  start({{"GET /orgs/acme/repos?page=1", ok(named(static_cast<int>(bound) + 3, 0))}});
  const Json repos = processor_.list_all_repos();
  ASSERT_EQ(repos.size(), bound);
  // Names start at repo-0, so the last kept entry is repo-(bound-1), showing that the first bound
  // entries are kept in order.
  EXPECT_EQ(repos.back()["name"], "repo-" + std::to_string(bound - 1));
  EXPECT_TRUE(log_.has("GithubAPIProcessor.list_all_repos:: stopped at " + std::to_string(bound) + " items"));
  EXPECT_EQ(urls(), (std::vector<std::string>{"GET /orgs/acme/repos?per_page=100&page=1"}));
}

TEST_F(GithubToolkit, ReadmeFallsBackThroughItsNamesAndSkipsUndecodableContent) {
  // The names are tried in turn. README.md is missing, and README answers with content that is not
  // base64, so it is logged and skipped instead of being returned. The content of README.txt is
  // expected to decode to the heading checked below.
  start({{"GET " + kRepo + "/contents/README.md", status(404)},
         {"GET " + kRepo + "/contents/README", ok({{"content", "not base64!"}})},
         {"GET " + kRepo + "/contents/README.txt", ok({{"content", "IyBQYXlt\nZW50cwo=\n"}})}});
  EXPECT_EQ(processor_.fetch_readme_content("payments-gateway"), "# Payments\n");
  EXPECT_TRUE(log_.has("Could not decode README"));
}

TEST_F(GithubToolkit, FileSearchDropsTheLeadingCodeFolderAndNarrowsByParentFolders) {
  // Newest commit's changed files. Two share the file name handler.py, so only the parent folder
  // "b" from the asked path can tell them apart.
  const Json newest = {{"files", {{{"filename", "services/a/handler.py"}},
                                  {{"filename", "services/b/handler.py"}},
                                  {{"filename", "README.md"}}}}};
  // The direct contents lookup fails with 404, which sends the search on to the newest commit on
  // master and its file list.
  start({{"GET " + kRepo + "/contents/services/b/handler.py", status(404)},
         {"GET " + kRepo + "/commits?sha=master", ok(Json::array({{{"sha", "c1"}}}))},
         {"GET " + kRepo + "/commits/c1", ok(newest)}});
  // The leading "/code/" is dropped before any lookup, so the asked path
  // "/code/services/b/handler.py" is matched as "services/b/handler.py".
  EXPECT_EQ(processor_.search_file("payments-gateway", "/code/services/b/handler.py"),
            (Json{{"status", "success"}, {"file_path", "services/b/handler.py"}}));
  // The cut path is tried directly first, before any commit listing is read.
  EXPECT_EQ(urls().at(0), "GET " + kRepo + "/contents/services/b/handler.py");
  // A name matching nothing comes back as an error value, not an exception, and the message gives
  // the full name "acme/payments-gateway".
  EXPECT_EQ(processor_.search_file("payments-gateway", "missing.go"),
            (Json{{"status", "error"},
                  {"message", "File missing.go not found in repository acme/payments-gateway"}}));
}

TEST_F(GithubToolkit, PullRequestFlowCreatesTheBranchCommitsComparesAndOpens) {
  // The branch name's slash is sent encoded as %2F in path segments. The 404 on the branch means
  // it must be created from the base branch's head.
  start({{"GET " + kRepo + "/branches/fix%2Fretry", status(404)},
         {"GET " + kRepo + "/git/refs/heads/main", ok({{"object", {{"sha", "base-sha"}}}})},
         {"POST " + kRepo + "/git/refs", status(201, {{"ref", "refs/heads/fix/retry"}})},
         {"GET " + kRepo + "/contents/src/pay.py", ok({{"sha", "old-sha"}})},
         {"GET " + kRepo + "/contents/NEW.md", status(404)},
         {"PUT " + kRepo + "/contents/src/pay.py", ok({{"commit", {{"sha", "n1"}}}})},
         {"PUT " + kRepo + "/contents/NEW.md", status(201, {{"commit", {{"sha", "n2"}}}})},
         {"GET " + kRepo + "/compare/main...fix%2Fretry", ok({{"status", "ahead"}})},
         {"POST " + kRepo + "/pulls", status(201, {{"number", 42}, {"html_url", "https://github.com/acme/pr/42"}})},
         {"GET " + kRepo, ok({{"default_branch", "main"}})}});
  // An empty base makes the processor read the repository's default branch first, which is why
  // "GET repo" heads the sequence below. The non-ASCII character checks the content encoding.
  const Json pr = processor_.create_pull_request("payments-gateway", "Retry", "Body", "fix/retry", "",
                                                 {{"src/pay.py", "print('é')"}, {"NEW.md", "new"}}, "Retry once",
                                                 "Bot", "bot@acme.example");
  ASSERT_EQ(pr.value("number", 0), 42) << pr.dump();
  const auto sent = fake_->requests();
  // For each file, the content is read at the new branch and then written; the compare is checked
  // before the pull request is opened.
  EXPECT_EQ(urls(), (std::vector<std::string>{
                        "GET " + kRepo, "GET " + kRepo + "/branches/fix%2Fretry",
                        "GET " + kRepo + "/git/refs/heads/main", "POST " + kRepo + "/git/refs",
                        "GET " + kRepo + "/contents/src/pay.py?ref=fix%2Fretry", "PUT " + kRepo + "/contents/src/pay.py",
                        "GET " + kRepo + "/contents/NEW.md?ref=fix%2Fretry", "PUT " + kRepo + "/contents/NEW.md",
                        "GET " + kRepo + "/compare/main...fix%2Fretry", "POST " + kRepo + "/pulls"}));
  // sent[3] is the ref creation, which points the new branch at the base branch's head sha.
  EXPECT_EQ(Json::parse(sent[3]["body"].get<std::string>()),
            (Json{{"ref", "refs/heads/fix/retry"}, {"sha", "base-sha"}}));
  // sent[5] updates the existing file, so it must carry the sha read at sent[4]. Its content must
  // decode back to the exact UTF-8 text.
  const Json first_put = Json::parse(sent[5]["body"].get<std::string>());
  EXPECT_EQ(first_put["sha"], "old-sha");
  EXPECT_EQ(base64_decode(first_put["content"].get<std::string>()).value(), "print('é')");
  // sent[7] creates NEW.md, whose lookup returned 404, so no sha is sent.
  EXPECT_FALSE(Json::parse(sent[7]["body"].get<std::string>()).contains("sha"));
  // sent[9] opens the pull request against the default branch found at the start.
  EXPECT_EQ(Json::parse(sent[9]["body"].get<std::string>())["base"], "main");
}

TEST_F(GithubToolkit, PullRequestFailuresComeBackAsErrors) {
  // The "fix" branch already exists, so no ref is created. a.txt is new and is written with a 201.
  start({{"GET " + kRepo + "/branches/fix", ok({{"name", "fix"}})},
         {"GET " + kRepo + "/contents/a.txt", status(404)},
         {"PUT " + kRepo + "/contents/a.txt", status(201)},
         {"GET " + kRepo + "/compare/main...fix", ok({{"status", "identical"}})}});
  struct Case {
    std::string head;
    std::vector<GithubFileUpdate> files;
    std::string error;
  } cases[] = {
      {"fix", {{"a.txt", "x"}}, "No changes between fix and main. PR not needed."},
      {"main", {{"a.txt", "x"}}, "No changes were committed, PR cannot be created."},
      {"fix", {}, "No changes were committed, PR cannot be created."},
  };
  for (const auto& c : cases) {
    const Json answer =
        processor_.create_pull_request("payments-gateway", "t", "b", c.head, "main", c.files, "m", "n", "e");
    EXPECT_EQ(answer, (Json{{"error", c.error}}));
  }
  // Only the compare failure is checked in the log; the message names the repository and both
  // branches.
  EXPECT_TRUE(log_.has("Error in create_pull_request for payments-gateway: No changes between fix and main"));
}

TEST_F(GithubToolkit, RecentCommitsAndMergesThroughTheExecutors) {
  // A page longer than the hundred asked for keeps the first hundred and says so.
  Json busy_page = Json::array();
  // 150 commits against a per-page ask of 100, which tests the cut in the executor.
  for (int i = 0; i < 150; ++i) busy_page.push_back({{"sha", "c" + std::to_string(i)}, {"commit", {{"message", "m"}}}});
  Json busy_pulls = Json::array();
  // 120 merged pulls test the same cut for merges.
  for (int i = 0; i < 120; ++i) busy_pulls.push_back({{"number", i}, {"merged_at", "2024-05-01T09:00:00Z"}});
  start({{"GET " + kRepo + "/commits", fixture("commits.json")},
         {"GET " + kRepo + "/commits?sha=empty", ok(Json::array())},
         {"GET " + kRepo + "/commits?sha=gone", status(404, {{"message", "Not Found"}})},
         {"GET " + kRepo + "/commits?sha=busy", ok(busy_page)},
         {"GET " + kRepo + "/pulls?base=busy", ok(busy_pulls)},
         {"GET " + kRepo + "/pulls",
          ok(Json::array({{{"number", 1}, {"merged_at", "2024-05-01T09:00:00Z"}},
                          {{"number", 2}, {"merged_at", nullptr}},
                          {{"number", 3}, {"merged_at", "2024-05-01T11:00:00Z"}}}))}});
  const Connector github = connector();
  GithubSourceManager manager;
  // A task builder; an empty author leaves the field unset, so no author parameter is sent.
  auto commits_task = [](std::string branch, std::string author) {
    GithubTask task;
    task.set_type(GithubTask::FETCH_RECENT_COMMITS);
    task.mutable_fetch_recent_commits()->mutable_repo()->set_value("payments-gateway");
    task.mutable_fetch_recent_commits()->mutable_branch()->set_value(branch);
    if (!author.empty()) task.mutable_fetch_recent_commits()->mutable_author()->set_value(author);
    return task;
  };
  // Branch and author reach the address as values: "&" stays inside one.
  Json result = only(manager.execute_fetch_recent_commits(window(1714557600, 1714564800),
                                                          commits_task("feature/a&b", "Jane Doe"), &github));
  EXPECT_EQ(result["api_response"]["response_body"]["recent_commits"].size(), 2u);
  EXPECT_EQ(urls().back(),
            "GET " + kRepo +
                "/commits?sha=feature%2Fa%26b&per_page=100&since=2024-05-01T10%3A00%3A00Z"
                "&until=2024-05-01T12%3A00%3A00Z&author=Jane%20Doe");

  // An empty list is answered as text with a hint, not as an empty response body.
  result = only(manager.execute_fetch_recent_commits(window(1714557600, 1714564800), commits_task("empty", ""),
                                                     &github));
  EXPECT_EQ(result["text"]["output"],
            "No commits found for repo: payments-gateway, branch: empty within the specified time range. Try "
            "removing time filters or checking if the branch has any commits.");
  // A zero window, as used for all later calls; the merges URL below shows it adds no since or
  // until parameter.
  result = only(manager.execute_fetch_recent_commits(window(0, 0), commits_task("busy", ""), &github));
  const Json& kept = result["api_response"]["response_body"]["recent_commits"];
  // The first 100 entries in their listed order are kept, c0 through c99, and metadata.cut reports
  // the original count of 150.
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept[0]["sha"], "c0");
  EXPECT_EQ(kept[99]["sha"], "c99");
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 150 commits; the first 100 are returned");
  // A 404 is answered as failure text naming repo and branch, not thrown; only the start of the
  // message is fixed.
  result = only(manager.execute_fetch_recent_commits(window(0, 0), commits_task("gone", ""), &github));
  EXPECT_EQ(result["text"]["output"].get<std::string>().rfind("Failed to fetch commits from Github for repo: "
                                                              "payments-gateway, branch: gone.", 0),
            0u);

  GithubTask merges;
  merges.set_type(GithubTask::FETCH_RECENT_MERGES);
  merges.mutable_fetch_recent_merges()->mutable_repo()->set_value("payments-gateway");
  merges.mutable_fetch_recent_merges()->mutable_branch()->set_value("main");
  // Closed pulls are asked for, newest updated first. Number 2 has a null merged_at, so it was
  // closed unmerged and is dropped. Number 3 merged later than number 1 and comes first.
  result = only(manager.execute_fetch_recent_merges(window(0, 0), merges, &github));
  const Json& merged = result["api_response"]["response_body"]["recent_merges"];
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["number"], 3);
  EXPECT_EQ(merged[1]["number"], 1);
  EXPECT_EQ(urls().back(), "GET " + kRepo + "/pulls?base=main&per_page=100&sort=updated&direction=desc&state=closed");
  // No cut happened, so the result carries no metadata at all.
  EXPECT_FALSE(result.contains("metadata"));
  merges.mutable_fetch_recent_merges()->mutable_branch()->set_value("busy");
  result = only(manager.execute_fetch_recent_merges(window(0, 0), merges, &github));
  // 120 merged pulls are cut to 100, with the same cut wording as commits.
  EXPECT_EQ(result["api_response"]["response_body"]["recent_merges"].size(), 100u);
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 120 pull requests; the first 100 are returned");
}

// A file's commits past the hundred asked for are cut and the cut told; only
// the kept ones are looked up, and those whose patch names the function
// become the answer.
TEST_F(GithubToolkit, RelatedCommitsLookUpTheKeptPageOnlyAndTellTheCut) {
  Json page = Json::array();
  Json routes = Json::object();
  // Only every fiftieth commit's patch names the function: c0, c50 and c100. The detail routes
  // exist for all 150 commits, so only the cut can stop c100 from matching.
  for (int i = 0; i < 150; ++i) {
    const std::string sha = "c" + std::to_string(i);
    page.push_back({{"sha", sha}, {"commit", {{"message", "m"}}}});
    routes["GET " + kRepo + "/commits/" + sha] =
        ok({{"sha", sha},
            {"html_url", "https://github.com/acme/payments-gateway/commit/" + sha},
            {"commit", {{"author", {{"name", "Jane"}, {"email", "jane@example.com"}, {"date", "2024-05-01T10:00:00Z"}}}}},
            {"files", Json::array({{{"filename", "pay.py"}, {"patch", i % 50 == 0 ? "+def charge():" : "+pass"}}})}});
  }
  routes["GET " + kRepo + "/commits"] = ok(page);
  routes["GET " + kRepo + "/commits?path=broken.py"] = ok({{"message", "not a list"}});
  start(routes);
  const Connector github = connector();
  GithubTask task;
  task.set_type(GithubTask::FETCH_RELATED_COMMITS);
  task.mutable_fetch_related_commits()->mutable_repo()->set_value("payments-gateway");
  task.mutable_fetch_related_commits()->mutable_file_path()->set_value("pay.py");
  task.mutable_fetch_related_commits()->mutable_function_name()->set_value("charge");
  // Of the kept first hundred, c0 and c50 match. c100 lies past the cut and must not even be
  // fetched, which the URL loop below checks.
  Json result = only(GithubSourceManager().execute_fetch_related_commits(window(0, 0), task, &github));
  const Json& found = result["api_response"]["response_body"]["all_commits"];
  ASSERT_EQ(found.size(), 2u) << result.dump();
  EXPECT_EQ(found[0]["commit_sha"], "c0");
  EXPECT_EQ(found[1]["commit_sha"], "c50");
  EXPECT_EQ(found[1]["author_email"], "jane@example.com");
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 150 commits; the first 100 are returned");
  for (const auto& url : urls()) EXPECT_EQ(url.find("/commits/c100"), std::string::npos) << url;

  // A listing that is no list is the task's failure, in GitHub's words.
  task.mutable_fetch_related_commits()->mutable_file_path()->set_value("broken.py");
  try {
    (void)GithubSourceManager().execute_fetch_related_commits(window(0, 0), task, &github);
    ADD_FAILURE() << "an answer that is no list was taken";
  } catch (const ToolkitError& error) {
    EXPECT_NE(std::string(error.what()).find("GitHub answered 200"), std::string::npos) << error.what();
  }
}

TEST_F(GithubToolkit, NamesOutsideTheirAlphabetNeverReachTheHost) {
  // The fake has no routes, and the empty request log at the end shows that every name was
  // rejected before any request.
  start(Json::object());
  const Connector github = connector();
  // A path climb, an embedded slash, a query character, and the empty name all count as outside
  // the allowed characters.
  for (const std::string repo : {"../../orgs/other", "a/b", "x?y", ""}) {
    GithubTask task;
    task.set_type(GithubTask::FETCH_RECENT_MERGES);
    task.mutable_fetch_recent_merges()->mutable_repo()->set_value(repo);
    try {
      (void)GithubSourceManager().execute_fetch_recent_merges(window(0, 0), task, &github);
      ADD_FAILURE() << "accepted " << repo;
    } catch (const ToolkitError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("Error while executing Github fetch_recent_merges task: Invalid "
                                                "GitHub repository name", 0),
                0u)
          << error.what();
    }
  }
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(GithubToolkit, FetchFileWarnsOnAnUnlistedRepositoryAndRefusesADirectory) {
  // The listed entry's short name is "other" but its full name ends in "/payments"; this checks
  // that matching uses the full name's tail.
  start({{"GET /orgs/acme/repos?page=1", ok(Json::array({{{"name", "other"}, {"full_name", "acme/payments"}}}))},
         {"GET /orgs/acme/repos?page=2", ok(Json::array())},
         {"GET /repos/acme/payments/contents/src", ok(Json::array({{{"name", "a.py"}}, {{"type", "dir"}}}))},
         {"GET /repos/acme/payments/contents/src/a.py", ok({{"name", "a.py"}, {"content", "eA=="}})}});
  const Connector github = connector();
  auto fetch = [&](std::string path) {
    GithubTask task;
    task.set_type(GithubTask::FETCH_FILE);
    task.mutable_fetch_file()->mutable_repo()->set_value("payments");
    task.mutable_fetch_file()->mutable_file_path()->set_value(path);
    return GithubSourceManager().execute_fetch_file(window(0, 0), task, &github);
  };
  EXPECT_EQ(only(fetch("src/a.py"))["api_response"]["response_body"]["name"], "a.py");
  // "payments" is the end of the full name "acme/payments": no warning.
  EXPECT_FALSE(log_.has("not found in accessible repos list"));
  try {
    (void)fetch("src");
    ADD_FAILURE() << "a directory was answered";
  } catch (const ToolkitError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Error while executing Github fetch_file task: Path 'src' is a directory, not a file. Please provide a "
              "specific file path. Directory contains: a.py, unknown");
  }
}

TEST_F(GithubToolkit, AppSignsAVerifiableJwtAndReusesItsTokenUntilFiveMinutesBeforeExpiry) {
  const RsaTestKey key;
  // Injected clock, starting at 1714557600; the token expiry stamps in the routes are read against
  // it.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
  start({{"POST /app/installations/77/access_tokens",
          Json::array({status(201, {{"token", "ghs_first"}, {"expires_at", "2024-05-01T11:00:00Z"}}),
                       status(201, {{"token", "ghs_second"}, {"expires_at", "2024-05-01T12:00:00Z"}})})},
         {"GET /installation/repositories", ok({{"repositories", named(2, 0)}})}});
  // The last argument replaces the system clock, so the test can move time by hand between calls.
  GithubAppApiProcessor app("12345", key.private_pem(), "77", "acme", [&] { return now; });
  EXPECT_EQ(app.list_all_repos().size(), 2u);
  // The first token expires an hour after the start, so 54m59s later is one second short of the
  // five-minute margin and the cached token is reused.
  now += std::chrono::minutes(54) + std::chrono::seconds(59);
  EXPECT_EQ(app.list_all_repos().size(), 2u);
  // One more second reaches the margin, and a new token is asked for before the next listing.
  now += std::chrono::seconds(1);
  EXPECT_EQ(app.list_all_repos().size(), 2u);

  const auto sent = fake_->requests();
  // Only two token requests for three listings: the first token served two listings.
  ASSERT_EQ(urls(), (std::vector<std::string>{"POST /app/installations/77/access_tokens",
                                              "GET /installation/repositories?per_page=100&page=1",
                                              "GET /installation/repositories?per_page=100&page=1",
                                              "POST /app/installations/77/access_tokens",
                                              "GET /installation/repositories?per_page=100&page=1"}));
  const std::string bearer = sent[0]["headers"]["authorization"];
  ASSERT_EQ(bearer.rfind("Bearer ", 0), 0u);
  // The JWT sent to the token endpoint must verify against the test key's public half.
  auto verified = key.verify(bearer.substr(7));
  ASSERT_TRUE(verified) << verified.error();
  // The claims are issued 60 seconds before the clock and expire 600 seconds after it, with the
  // app id as issuer.
  EXPECT_EQ(verified->claims, (Json{{"iat", 1714557600 - 60}, {"exp", 1714557600 + 600}, {"iss", "12345"}}));
  EXPECT_EQ(sent[0]["headers"]["accept"], "application/vnd.github+json");
  EXPECT_EQ(sent[0]["headers"]["x-github-api-version"], "2022-11-28");
  // The token endpoint gets the JWT, while the listings get the installation token: ghs_first
  // twice, then ghs_second after the refresh.
  EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer ghs_first");
  EXPECT_EQ(sent[2]["headers"]["authorization"], "Bearer ghs_first");
  EXPECT_EQ(sent[4]["headers"]["authorization"], "Bearer ghs_second");
}

TEST_F(GithubToolkit, AppFallsBackToTheOrganisationAndNeedsTheKeySetting) {
  const RsaTestKey key;
  // The token answer has no expiry, and only the listing fallback is under test here.
  start({{"POST /app/installations/77/access_tokens", status(201, {{"token", "ghs_x"}})},
         {"GET /installation/repositories", status(404)},
         {"GET /orgs/acme/repos", ok(named(3, 0))}});
  GithubAppApiProcessor app("12345", key.private_pem(), "77", "acme");
  EXPECT_EQ(app.list_all_repos().size(), 3u);
  // A 404 from the installation listing falls back to the org listing of three, and the switch is
  // logged.
  EXPECT_TRUE(log_.has("GithubAppAPIProcessor.list_all_repos:: Installation repos endpoint returned 404, trying "
                       "org/user endpoint"));

  // The token is a placeholder here; the app id and installation id keys are meant to select the
  // app processor.
  OrderedJson app_entry = {{"type", "GITHUB"}, {"token", "unused"}, {"org", "acme"}};
  Connector with_app = credential_yaml_to_connector_proto("github", app_entry).value();
  auto* app_id = with_app.add_keys();
  app_id->set_key_type(protos::GITHUB_APP_ID);
  app_id->mutable_key()->set_value("12345");
  auto* installation = with_app.add_keys();
  installation->set_key_type(protos::GITHUB_APP_INSTALLATION_ID);
  installation->mutable_key()->set_value("77");
  GithubSourceManager manager;
  // No key in the settings (the default): no app processor, whatever the connector says.
  EXPECT_THROW((void)manager.get_connector_processor(with_app), ToolkitError);
  ToolkitSettings settings;
  settings.github_app_private_key = key.private_pem();
  set_toolkit_settings(settings);
  // Once the key is set, the same connector yields an app processor and validates. TearDown's
  // settings reset keeps this from reaching later tests.
  auto processor = manager.get_connector_processor(with_app);
  EXPECT_NE(dynamic_cast<GithubAppApiProcessor*>(processor.get()), nullptr);
  EXPECT_TRUE(manager.validate_connector(with_app));
}

TEST_F(GithubToolkit, ActionsRunFailuresListTheFailedSteps) {
  // Run 901 failed, so its jobs are read from the fixture. Run 902 succeeded, and no jobs route
  // exists for it.
  start({{"GET /repos/octo-org/ci-demo/actions/runs/901",
          ok({{"status", "completed"}, {"conclusion", "failure"}, {"html_url", "https://github.com/run/901"}})},
         {"GET /repos/octo-org/ci-demo/actions/runs/901/jobs", fixture("run_jobs.json")},
         {"GET /repos/octo-org/ci-demo/actions/runs/902", ok({{"status", "completed"}, {"conclusion", "success"}})}});
  OrderedJson entry = {{"type", "GITHUB_ACTIONS"}, {"token", std::string(kToken)}};
  const Connector actions = credential_yaml_to_connector_proto("github_actions", entry).value();
  auto run = [&](std::string id) {
    GithubActionsTask task;
    task.set_type(GithubActionsTask::FETCH_ACTION_RUN_INFO);
    task.mutable_fetch_action_run_info()->mutable_owner()->set_value("octo-org");
    task.mutable_fetch_action_run_info()->mutable_repo()->set_value("ci-demo");
    task.mutable_fetch_action_run_info()->mutable_workflow_id()->set_value(id);
    return only(GithubActionsSourceManager().execute_fetch_action_run_info(window(0, 0), task, &actions));
  };
  // The expected failure entry names the step, its number and the run attempt, taken from the jobs
  // fixture; the run's web address and id are passed through.
  EXPECT_EQ(run("901")["api_response"]["response_body"],
            (Json{{"url", "https://github.com/run/901"},
                  {"workflow_id", "901"},
                  {"failures", {{{"failed_step_name", "Run unit tests"}, {"failed_step_number", 4}, {"run_attempt", 2}}}}}));
  // A successful run gives a fixed sentence in place of a failure list.
  EXPECT_EQ(run("902")["api_response"]["response_body"]["failures"], "No failures found in the run");
}

}  // namespace
}  // namespace github_toolkit_test
}  // namespace morvane::toolkit
