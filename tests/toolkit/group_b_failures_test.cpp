// Failures told as failures, walks that keep what they read, and waits with
// one deadline, for PostHog, Datadog, Azure, MongoDB and AWS: each connection
// test and task meets the failure table on the loopback vendor fake, each
// paging extractor a walk table (more than the bound, a later page that fails,
// an HTML page mid-walk), and the AWS test a service that never answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/framework/source_manager.h"
#include "families/aws/cloudwatch_source_manager.h"
#include "families/azure/azure_api_processor.h"
#include "families/azure/azure_metadata_extractor.h"
#include "families/datadog/datadog_metadata_extractor.h"
#include "families/datadog/datadog_source_manager.h"
#include "families/mongodb/mongodb_processor.h"
#include "families/posthog/posthog_api_processor.h"
#include "families/posthog/posthog_metadata_extractor.h"
#include "families/posthog/posthog_source_manager.h"
#include "tests/support/aws_test_connector.h"
#include "tests/support/azure_hosts.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"
#include "tests/support/walk_table.h"
#include "tests/toolkit/datadog_fake.h"

namespace morvane::toolkit {
namespace group_b_failures_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::expect_walk;
using morvane::testing::step_failure;
using morvane::testing::WalkCase;
using morvane::testing::SilentPort;
using morvane::testing::VendorFailureCase;

// Every PostHog call in this file gets this key, and TearDown looks for it in each captured log
// line, so any path that writes the key to the log fails the test that took it.
constexpr const char* kPosthogKey = "phx_groupB_NeverLogged_41";
// A sign-in page served with status 200. The walk rows expect the failure to quote its title, so
// the title text and the expected "Sign in to continue" must change together.
const std::string kPage =
    "<!DOCTYPE html>\n<html><head><title>Sign in to continue</title></head><body>Password</body></html>";

// The fake's answer for a route is a JSON object: "status", plus a "json" body, or a raw "body"
// with optional "headers". This wraps a JSON body in status 200.
Json ok(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }
// Status 200 with a text/html type. A reader that checks only the status would take this as data,
// so each row that uses it expects "HTML page" to be named.
Json html_page() { return {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", kPage}}; }

//! A call's outcome as the failure table reads it.
Json outcome_of(const std::function<void()>& call) {
  // Any std::exception becomes {"success": false, "error": what()}. An exception of another type
  // is not caught and fails the test on its own.
  try {
    call();
    return {{"success", true}};
  } catch (const std::exception& error) {
    return {{"success", false}, {"error", error.what()}};
  }
}

//! The wider table with the rows every family here adds: an empty 200 and
//! JSON of another shape.
std::vector<VendorFailureCase> answer_cases(const morvane::testing::VendorErrorBody& words,
                                            const std::vector<std::string>& other_shape_told) {
  // The base rows take their error body from `words`, so each family's refusals carry its own
  // error shape. Each row is a name, the fake's answer and the fragments the failure must contain.
  auto cases = morvane::testing::vendor_answer_failure_cases(words);
  // An empty body under 200 must be told as "200" and "empty body", not read as an empty result.
  cases.push_back({"empty 200", {{"status", 200}, {"body", ""}}, {"200", "empty body"}});
  // `other_shape_told` names what the family says it expected instead, for example "not a list
  // under value" for Azure.
  cases.push_back({"JSON of another shape", ok({{"unexpected", "shape"}}), other_shape_told});
  return cases;
}

// ---------------------------------------------------------------- PostHog

void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  // Appends a key entry. Calling it twice with one type adds a second entry rather than replacing
  // the first.
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// The project id "7" must match the "/api/projects/7/" routes the query and the property walk are
// served on.
Connector posthog_connector(const std::string& host) {
  Connector connector;
  connector.set_type(core::protos::POSTHOG);
  connector.mutable_name()->set_value("posthog");
  add_key(connector, core::protos::POSTHOG_API_KEY, kPosthogKey);
  add_key(connector, core::protos::POSTHOG_APP_HOST, host);
  add_key(connector, core::protos::POSTHOG_PROJECT_ID, "7");
  return connector;
}

// Each test is checked afterwards: no captured log line may contain the PostHog key.
class PosthogFailures : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every line is checked on its own, and the line itself is printed when it holds the key.
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kPosthogKey), std::string::npos) << line;
  }
  //! The fake answering `route` with `answer`, or the closed port's address.
  std::string host_for(const std::string& route, const Json& answer) {
    // A row marked {"closed_port": true} is not served. The caller is handed a loopback address
    // where nothing listens, so the connection is refused.
    if (answer.is_object() && answer.value("closed_port", false)) {
      return "http://127.0.0.1:" + std::to_string(closed_.port());
    }
    // The fake is started, or restarted, with only `route` configured, and its base URL becomes
    // the host the processor is built with.
    return morvane::testing::start_or_replace(fake_, dir_.path(), {{"routes", {{route, answer}}}}).url();
  }

  // Holds the fake's files for the whole test. It must outlive `fake_`, which is declared after it
  // and so destroyed before it.
  morvane::testing::TempDir dir_{"morvane-posthog-failures"};
  morvane::testing::ClosedPort closed_;
  // One fake is reused across every row of a test, so the requests read at the end of the property
  // walk come from it.
  std::unique_ptr<FakeVendor> fake_;
  morvane::testing::ToolkitLogLines log_;
};

// "No project with id 7 found" only when PostHog names another project.
TEST_F(PosthogFailures, TheConnectionTestAndTheQueryTellEveryFailure) {
  // PostHog's error body shape: {"detail": text}.
  const auto words = [](const std::string& text) { return Json{{"detail", text}}; };
  auto test_cases = answer_cases(words, {"200", "not the key's user with its team"});
  const auto test = [&](const Json& answer) {
    // "%40" is the percent-encoded "@", so this route is the "@me" user lookup the connection test
    // asks for.
    const std::string host = host_for("GET /api/users/%40me/", answer);
    // A fresh processor per row, with the same key and project "7" each time.
    return outcome_of([&] { PosthogApiProcessor(host, kPosthogKey, "7").test_connection(); });
  };
  morvane::testing::expect_vendor_failures_told(
      test_cases,
      [&](const Json& answer) {
        Json told = test(answer);
        // No failure row may be misreported as a missing project. That message is kept for the
        // case just below.
        EXPECT_EQ(told.value("error", "").find("No project with id"), std::string::npos) << told.dump();
        return told;
      },
      ok({{"team", {{"project_id", 7}}}}));
  // Project 8 is a valid answer for a different project, so the only failure left is the missing
  // project 7, with its exact wording.
  EXPECT_EQ(test(ok({{"team", {{"project_id", 8}}}}))["error"], "No project with id 7 found.");

  const auto query_call = [&](const Json& answer) {
    const std::string host = host_for("POST /api/projects/7/query/", answer);
    // A new manager and a HOGQL_QUERY task per row, with the query "SELECT 1". The connector
    // points the manager at the fake through its host key.
    PosthogSourceManager manager;
    PosthogTask task;
    task.set_type(PosthogTask::HOGQL_QUERY);
    task.mutable_hogql_query()->mutable_query()->set_value("SELECT 1");
    const Connector connector = posthog_connector(host);
    return outcome_of([&] { manager.execute_hogql_query({}, task, &connector); });
  };
  // A well-formed query answer here is one holding both "results" and "columns", even when they
  // are empty.
  morvane::testing::expect_vendor_failures_told(answer_cases(words, {"200", "not the query's results"}), query_call,
                                                ok({{"results", Json::array()}, {"columns", Json::array()}}));
}

TEST_F(PosthogFailures, PropertyDefinitionsAreReadToTheirEndOrTheBound) {
  // Builds a page of items p<first>..p<first+count-1>. "next" points at another host when there is
  // more, and is null otherwise. For example, page(0, 2, true) holds p0 and p1 and says there is
  // more.
  const auto page = [](int first, int count, bool more) {
    Json results = Json::array();
    for (int index = first; index < first + count; ++index) {
      results.push_back({{"id", "p" + std::to_string(index)}, {"name", "prop_" + std::to_string(index)}});
    }
    return ok({{"results", results}, {"next", more ? Json("https://elsewhere.test/next") : Json()}});
  };
  Json past_bound = Json::array();
  // first runs 0, 500, ..., 5000: eleven pages of 500, or 5500 items. Every page says there is
  // more, so only the 5000-item bound can end the walk.
  for (int first = 0; first <= 5000; first += 500) past_bound.push_back(page(first, 500, true));
  // The shared rows are built through this page builder. A non-empty `next` from the table turns
  // into more=true, which is what PageMarks::more_flag tells the table to expect.
  auto cases = morvane::testing::page_walk_cases(
      [&](int first, int count, const std::string& next) { return page(first, count, !next.empty()); }, "items",
      morvane::testing::PageMarks::more_flag);
  // Each added row is a name, the pages in order, the count expected back and the fragments the
  // failure must contain. The "three pages to the end" row gives 2 + 2 + 1 = 5 items.
  cases.insert(cases.end(), {
      {"three pages to the end", {page(0, 2, true), page(2, 2, true), page(4, 1, false)}, 5, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 items"}},
      {"a later page fails", {page(0, 2, true), {{"status", 500}, {"json", {{"detail", "Database down"}}}}}, 2,
       {"500", "Database down"}},
      {"an HTML page mid-walk", {page(0, 2, true), html_page()}, 2, {"HTML page", "Sign in to continue"}},
  });
  for (const auto& c : cases) {
    // The route is given the row's whole list of pages, and the fake answers them in turn.
    const std::string host = host_for("GET /api/projects/7/property_definitions/", c.pages);
    PosthogSourceMetadataExtractor extractor("refresh-1", "posthog", host, kPosthogKey, "7");
    const auto gathered = extractor.extract_property_definitions();
    // The failure text is read back from the extractor's record for that step, since the extractor
    // returns what it gathered rather than throwing.
    expect_walk(c, gathered, step_failure(extractor, "extract_property_definitions"));
  }
  // Each page asks for the items after those already read, on PostHog's own
  // host: the first row's second page starts past its first page's three.
  const auto sent = fake_->requests();
  // Guards `at(1)` below against a run that sent fewer than two requests.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent.at(1)["url"].get<std::string>().find("offset=3"), std::string::npos) << sent.at(1).dump();
}

// ---------------------------------------------------------------- Datadog

class DatadogFailures : public ::testing::Test {
 protected:
  // One test CA for the whole suite, shared by every DatadogFake. It is created here and deleted
  // in TearDownTestSuite.
  static void SetUpTestSuite() { ca_ = new morvane::testing::TestCa; }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    // Without the test hooks the Datadog fake cannot be reached, so each test is skipped rather
    // than failed.
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
  }
  // An inline static member, so it needs no definition outside the class. It is null outside the
  // suite's lifetime.
  static inline morvane::testing::TestCa* ca_ = nullptr;
  morvane::testing::ToolkitLogLines log_;
};

// A wrong site answers 404: the query fails, never "No data returned".
TEST_F(DatadogFailures, TheGenericQueryTellsA404AndJsonOfAnotherShape) {
  // Each row is the fake's answer for the query route and the fragments the thrown error must
  // contain.
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {{{"status", 404}, {"json", {{"errors", {"Not found"}}}}}, {"404", "Not found"}},
      {ok({{"status", "ok"}}), {"200", "not a list of series"}},
      {html_page(), {"200", "HTML page", "Sign in to continue"}},
  };
  for (const auto& [answer, told] : cases) {
    // A new fake per row, trusted through the suite's CA and answering only the query route.
    morvane::testing::DatadogFake fake(*ca_, {{"GET /api/v1/query", answer}});
    // The app key comes first, then the API key, then the site.
    DatadogApiProcessor processor(std::string(morvane::testing::kDatadogAppKey),
                                  std::string(morvane::testing::kDatadogApiKey),
                                  std::string(morvane::testing::kDatadogSite));
    // failure_text returns the text of the ToolkitError the call throws. The query's result is
    // discarded.
    const std::string error =
        morvane::testing::failure_text<ToolkitError>([&] { (void)processor.execute_raw_query(1, 2, "avg:cpu{*}", {}); });
    // Every fragment must appear, so a 404 must name both its status and the vendor's words.
    for (const auto& part : told) EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

TEST_F(DatadogFailures, MonitorsAreReadPageByPageToTheBound) {
  // Datadog's monitor pages are bare arrays. Ids run first..first+count-1.
  const auto page = [](int first, int count) {
    Json monitors = Json::array();
    for (int index = first; index < first + count; ++index) monitors.push_back({{"id", index}, {"name", "m"}});
    return ok(monitors);
  };
  Json past_bound = Json::array();
  // first runs 0, 1000, ..., 5000: six full pages, or 6000 monitors. Full pages keep the walk
  // going, so the 5000 bound must stop it.
  for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(page(first, 1000));
  // A full page of 1000 leads to a second request, and the 3-item page ends the walk: 1000 + 3 =
  // 1003.
  const std::vector<WalkCase> cases = {
      {"two pages to the end", {page(0, 1000), page(1000, 3)}, 1003, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 items"}},
      {"a later page fails",
       {page(0, 1000), {{"status", 403}, {"json", {{"errors", {"Forbidden for this key"}}}}}},
       1000,
       {"403", "Forbidden for this key"}},
      {"an HTML page mid-walk", {page(0, 1000), html_page()}, 1000, {"HTML page", "Sign in to continue"}},
  };
  for (const auto& c : cases) {
    morvane::testing::DatadogFake fake(*ca_, {{"GET /api/v1/monitor", c.pages}});
    DatadogSourceMetadataExtractor extractor("refresh-1", "datadog", std::string(morvane::testing::kDatadogAppKey),
                                             std::string(morvane::testing::kDatadogApiKey),
                                             std::string(morvane::testing::kDatadogSite));
    const auto gathered = extractor.extract_monitor();
    expect_walk(c, gathered, step_failure(extractor, "extract_monitor"));
    // The request check runs only for the row with exactly two pages.
    if (c.name == "two pages to the end") {
      const auto sent = fake.requests_to("GET", "/api/v1/monitor");
      ASSERT_EQ(sent.size(), 2u);
      // The second request asks for page "1", so pages are counted from 0.
      EXPECT_EQ(morvane::testing::query_param(sent[1]["url"], "page"), "1");
    }
  }
}

// ------------------------------------------------------------------ Azure

constexpr const char* kTenant = "72f988bf-tenant";
// Used as the client secret. TearDown fails the test if any log line holds it.
constexpr const char* kAzureSecret = "cl13nt~s3cret-groupB";
// The listing path. It is used for the route, the workspace ids and each nextLink, so all three
// stay in step.
const std::string kWorkspaces = "/subscriptions/sub-1/providers/Microsoft.OperationalInsights/workspaces";

class AzureFailures : public morvane::testing::FixedHostTest<morvane::testing::azure_hosts> {
 protected:
  // Every captured log line is checked for the secret after each test.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kAzureSecret), std::string::npos) << line;
  }
  //! The fake with a token and `workspaces` answering the workspace listing.
  void serve(const Json& workspaces) {
    Json routes = Json::object();
    // The token route sits under the tenant, so the tenant the processor is given must be kTenant.
    routes["POST /" + std::string(kTenant) + "/oauth2/v2.0/token"] = ok({{"access_token", "eyJ.t"}, {"expires_in", 3599}});
    routes["GET " + kWorkspaces] = workspaces;
    start_fake(routes);
  }
  morvane::testing::ToolkitLogLines log_;
};

// Workspace N gets id ".../workspaces/ws-N", name "ws-N" and customerId "c-N".
Json workspace(int index) {
  return {{"id", kWorkspaces + "/ws-" + std::to_string(index)},
          {"name", "ws-" + std::to_string(index)},
          {"properties", {{"customerId", "c-" + std::to_string(index)}}}};
}

// With `more`, nextLink carries a skiptoken equal to first+count. For example, workspace_page(0,
// 2, true) links to skiptoken=2.
Json workspace_page(int first, int count, bool more) {
  Json values = Json::array();
  for (int index = first; index < first + count; ++index) values.push_back(workspace(index));
  Json page = {{"value", values}};
  if (more) {
    page["nextLink"] = "https://management.azure.com" + kWorkspaces + "?api-version=2022-10-01&$skiptoken=" +
                       std::to_string(first + count);
  }
  return ok(page);
}

// "No Workspaces Found" only for Azure's own empty listing.
TEST_F(AzureFailures, TheConnectionTestTellsEveryFailureOfTheListing) {
  // Where the closed_port row sends both hosts, so nothing listens and the connection is refused.
  const morvane::testing::ClosedPort closed;
  const auto words = [](const std::string& text) { return Json{{"error", {{"code", "Failed"}, {"message", text}}}}; };
  const auto call = [&](const Json& answer) {
    serve(answer);
    std::optional<morvane::testing::ScopedEnv> nowhere;
    // Only that row sets MORVANE_TEST_CONNECT_TO. It leads the management and login hosts on port
    // 443 to the closed port, and the setting ends when `nowhere` goes out of scope as the lambda
    // returns.
    if (answer.value("closed_port", false)) {
      nowhere.emplace("MORVANE_TEST_CONNECT_TO", "management.azure.com:443:127.0.0.1:" + std::to_string(closed.port()) +
                                                     ",login.microsoftonline.com:443:127.0.0.1:" +
                                                     std::to_string(closed.port()));
    }
    Json told = outcome_of([] { AzureApiProcessor("sub-1", kTenant, "app-1", kAzureSecret).test_connection(); });
    // No failure row may be reported as an empty listing.
    EXPECT_EQ(told.value("error", "").find("No Workspaces Found"), std::string::npos) << told.dump();
    return told;
  };
  // The well-formed answer is one workspace with no nextLink.
  morvane::testing::expect_vendor_failures_told(answer_cases(words, {"200", "not a list under value"}), call,
                                                workspace_page(0, 1, false));
  // Only a real listing with an empty "value" array gives the exact "No Workspaces Found" message.
  serve(ok({{"value", Json::array()}}));
  EXPECT_EQ(outcome_of([] { AzureApiProcessor("sub-1", kTenant, "app-1", kAzureSecret).test_connection(); })["error"],
            "Azure Connection Error:: No Workspaces Found");
}

TEST_F(AzureFailures, WorkspacesAreReadToTheirEndOrTheBoundAndKeptOnAFailure) {
  Json past_bound = Json::array();
  // Six linked pages of 1000, or 6000 workspaces. The walk must stop at the 5000 bound.
  for (int first = 0; first <= 5000; first += 1000) past_bound.push_back(workspace_page(first, 1000, true));
  auto cases = morvane::testing::page_walk_cases(
      [](int first, int count, const std::string& next) {
        // The page is built with no link, and a link is added only when the table gives a `next`.
        // That link sits under "json", where `ok` put the body.
        Json page = workspace_page(first, count, false);
        if (!next.empty()) {
          page["json"]["nextLink"] =
              "https://management.azure.com" + kWorkspaces + "?api-version=2022-10-01&$skiptoken=" + next;
        }
        return page;
      },
      "items", morvane::testing::PageMarks::next_mark);
  cases.insert(cases.end(), {
      {"two pages to the end", {workspace_page(0, 2, true), workspace_page(2, 1, false)}, 3, {}},
      {"more than the bound", past_bound, 5000, {"stopped at 5000 items"}},
      {"a later page fails",
       {workspace_page(0, 2, true), {{"status", 500}, {"json", {{"error", {{"message", "Backend unavailable"}}}}}}},
       2,
       {"500", "Backend unavailable"}},
      {"an HTML page mid-walk", {workspace_page(0, 2, true), html_page()}, 2, {"HTML page", "Sign in to continue"}},
  });
  for (const auto& c : cases) {
    // Each row restarts the fake with its pages on the listing route and the token route beside
    // them.
    serve(c.pages);
    AzureConnectorMetadataExtractor extractor("refresh-1", "azure", "sub-1", kTenant, "app-1", kAzureSecret);
    const auto gathered = extractor.extract_workspaces();
    expect_walk(c, gathered, step_failure(extractor, "extract_workspaces"));
  }
}

// ---------------------------------------------------------------- MongoDB


TEST(MongodbFailures, ARefusedConnectionAndASilentServerAreToldApart) {
  // Nothing listens here, so connecting is refused at once.
  const morvane::testing::ClosedPort closed;
  // The port for a server that never answers, so only the time-out can end the attempt.
  const SilentPort silent;
  const auto told = [](int port) {
    // The standard MongoDB URI options bound server selection at 1500 ms and connecting at 1000
    // ms, which keeps the silent case short.
    const std::string address = "mongodb://127.0.0.1:" + std::to_string(port) +
                                "/?serverSelectionTimeoutMS=1500&connectTimeoutMS=1000";
    return morvane::testing::failure_text<ToolkitError>([&] { (void)MongoDBProcessor(address).test_connection(); });
  };
  const std::string refused = told(closed.port());
  const std::string unanswered = told(silent.port());
  // The refused and the silent server must give different phrases, each naming its own cause.
  EXPECT_NE(refused.find("the server refused the connection"), std::string::npos) << refused;
  EXPECT_NE(unanswered.find("the server did not answer in time"), std::string::npos) << unanswered;
  for (const auto& text : {refused, unanswered}) {
    // Neither may fall back to the generic fetch failure.
    EXPECT_EQ(text.find("Failed to fetch result from mongodb"), std::string::npos) << text;
  }
}

// -------------------------------------------------------------------- AWS

// Eight permission checks against a service that never answers run side by
// side under one deadline and are named as not checked.
TEST(AwsConnectionTest, ASilentServiceLeavesEveryCheckNamedAsNotChecked) {
  // Without the test hooks the stalled calls would wait their full time-out, so the test is
  // skipped.
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
  // In the scope of this test the environment caps time-outs at 3000 ms, so every stalled check
  // ends well within that.
  const morvane::testing::ScopedEnv cap("MORVANE_TEST_TIMEOUT_CAP_MS", "3000");
  morvane::testing::TempDir dir("morvane-aws-silent");
  // Both the service root and the S3 permission-test object stall, so no check gets an answer.
  FakeVendor fake(dir.path(), {{"routes",
                                {{"/", {{"stall", true}}},
                                 {"/mrv-permission-test-bucket-non-existent/permission-test-key", {{"stall", true}}}}}});
  AWSBoto3ApiProcessor::Options options;
  // Every service call goes to the fake instead of the real endpoint.
  options.endpoint = fake.url("/");
  CloudwatchSourceManager manager(options);
  const Connector connector =
      morvane::testing::aws_test_connector(core::protos::CLOUDWATCH, "AKIAGROUPBTEST", "groupBsecretNeverLogged", "eu-west-1");
  // The connector test must throw a ToolkitError, not succeed with a partial result.
  const std::string error = morvane::testing::failure_text<ToolkitError>([&] { (void)manager.test_connector(connector); });
  EXPECT_NE(error.find("not checked"), std::string::npos) << error;
  // Each of the eight checks must be named in the one error, so none is dropped by the shared
  // deadline.
  for (const char* check : {"test_ecs_list_clusters_permission", "test_logs_describe_log_groups_permission",
                            "test_cloudwatch_list_metrics_permission", "test_logs_start_query_permission",
                            "test_pi_describe_dimension_keys_permission", "test_cloudwatch_list_dashboards_permission",
                            "test_s3_get_object_permission", "test_cost_explorer_permission"}) {
    EXPECT_NE(error.find(check), std::string::npos) << check << " not named in: " << error;
  }
}

}  // namespace
}  // namespace group_b_failures_test
}  // namespace morvane::toolkit
