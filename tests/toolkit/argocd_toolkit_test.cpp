// The GitOps family against the loopback vendor fake: each task's request
// and result, the rollback's auto-sync handling when its second step fails,
// hostile application names, web links, and failures told as failures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "families/argocd/argocd_api_processor.h"
#include "families/argocd/argocd_source_manager.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/toolkit_log_lines.h"
#include "tests/support/vendor_failure_table.h"

namespace morvane::toolkit {
namespace argocd_toolkit_test {
namespace {

using morvane::testing::FakeVendorSeries;
using morvane::testing::failure_text;
using morvane::testing::ToolkitLogLines;

// TearDown fails any test whose captured log lines contain this token, so the token must reach the
// server only in the authorization header and never appear in a log line.
constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.argocd-token-never-shown";
// 2024-05-01T00:00:00Z to 2024-05-02T00:00:00Z.
constexpr uint64_t kDayStart = 1714521600;
// day() hands this window to every task. Deployment info drops history entries outside it, which
// is why checkout's entry 1, stamped just before kDayStart, never shows up as a row.
constexpr uint64_t kDayEnd = 1714608000;

// Builds one status.history item. Repo URL and targetRevision are fixed, so apps differ only by
// path. The revision history rows read their repoURL, path and "main" columns from here.
Json history_entry(int id, const std::string& at, const std::string& path, const std::string& revision) {
  return {{"id", id},
          {"deployedAt", at},
          {"revision", revision},
          {"source", {{"repoURL", "https://git.example.com/deploy.git"}, {"path", path}, {"targetRevision", "main"}}}};
}

// Shapes an application the way both the list and the detail routes answer it: health Healthy,
// sync Synced, sourceType Kustomize. syncPolicy is an empty object unless automated is given, and
// the rollback cases depend on exactly that difference.
Json application(const std::string& name, const std::string& path, Json history, Json automated = nullptr) {
  Json app = {{"metadata", {{"name", name}}},
              {"spec", {{"source", {{"path", path}}}, {"syncPolicy", Json::object()}}},
              {"status",
               {{"history", std::move(history)},
                {"health", {{"status", "Healthy"}}},
                {"sync", {{"status", "Synced"}}},
                {"sourceType", "Kustomize"}}}};
  // With the default nullptr the automated key is left out altogether rather than set to null. The
  // "no auto-sync" rollback case relies on the key being absent.
  if (!automated.is_null()) app["spec"]["syncPolicy"]["automated"] = std::move(automated);
  return app;
}

// Turns a body into a fake route answer: a status, 200 unless given, plus a JSON body.
Json json(Json body, int status = 200) { return {{"status", status}, {"json", std::move(body)}}; }

// Each test calls start() one or more times; fake_ always points at the latest fake. connector()
// with no server and sent() follow the newest fake, while a Connector built earlier keeps the URL
// it was built with.
class ArgoCDToolkit : public ::testing::Test {
 protected:
  // Runs after every test and scans all captured log lines, so a leak anywhere in a test fails it.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  // Records the new fake as current before returning it, so later connector() and sent() calls see
  // it.
  morvane::testing::FakeVendor& start(const Json& routes) { return *(fake_ = &fakes_.start(routes)); }
  // An empty server means the current fake's URL, so start() must have been called first. value()
  // assumes the credential entry converts.
  Connector connector(const std::string& server = "") const {
    OrderedJson entry = {{"type", "ARGOCD"},
                         {"argocd_server", server.empty() ? fake_->url() : server},
                         {"argocd_token", std::string(kToken)}};
    return credential_yaml_to_connector_proto("argocd", entry).value();
  }
  // Builds the shared time window from kDayStart to kDayEnd that every task call in these tests
  // receives.
  static TimeRange day() {
    TimeRange range;
    range.set_time_geq(kDayStart);
    range.set_time_lt(kDayEnd);
    return range;
  }
  // Checks that exactly one result came back, folds bulk texts into it, then turns the first
  // result into a dict so the tests can index it like JSON.
  static Json only(TaskOutcome outcome) {
    EXPECT_EQ(outcome.results.size(), 1u);
    fold_bulk_texts(outcome);
    return proto_to_dict(&outcome.results.at(0));
  }
  // Flattens a table into rows of column values, in the order the task emits its columns; the
  // expected vectors below follow that order.
  static std::vector<std::vector<std::string>> cells(const Json& table) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : table["rows"]) {
      auto& values = rows.emplace_back();
      for (const auto& column : row["columns"]) values.push_back(column["value"]);
    }
    return rows;
  }
  // Lists "METHOD URL" for each request the current fake received, in arrival order. The rollback
  // tests use it to check both which calls were made and their order.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const auto& request : fake_->requests()) lines.push_back(std::string(request["method"]) + " " + std::string(request["url"]));
    return lines;
  }

  // Captures toolkit log output for the token check in TearDown.
  ToolkitLogLines log_;
  FakeVendorSeries fakes_{"morvane-argocd"};
  morvane::testing::FakeVendor* fake_ = nullptr;
  // One manager serves every task call within a test.
  ArgoCDSourceManager manager_;
};

TEST_F(ArgoCDToolkit, DeploymentInfoKeepsTheWindowTheApplicationsPathAndTheCount) {
  // Three checkout deployments, one before the window and two inside it.
  const Json checkout = application("checkout", "apps/checkout",
                                    {history_entry(1, "2024-04-30T23:59:59Z", "apps/checkout", "aaa"),
                                     history_entry(2, "2024-05-01T08:00:00Z", "apps/checkout", "bbb"),
                                     history_entry(3, "2024-05-01T12:00:00Z", "apps/checkout", "ccc")});
  // ledger's single deployment falls between checkout's two in-window ones, so the merged order
  // proves the rows are sorted across applications.
  const Json ledger = application("ledger", "apps/ledger", {history_entry(7, "2024-05-01T10:00:00Z", "apps/ledger", "ddd")});
  // "gone" answers the vendor's own 404 body with a "not found" message, which the task treats as
  // an application with nothing to show.
  start({{"GET /api/v1/applications", json({{"items", {checkout, ledger}}})},
         {"GET /api/v1/applications/checkout", json(checkout)},
         {"GET /api/v1/applications/gone", json({{"message", "not found"}}, 404)}});
  const Connector argocd = connector();

  ArgoCDTask task;
  task.set_type(ArgoCDTask::FETCH_DEPLOYMENT_INFO);
  // With no app name the task reads the full list and keeps in-window entries from every app. It
  // then sorts them newest first: ccc 12:00, ddd 10:00, bbb 08:00. Columns are name, path,
  // deployedAt, revision, id.
  Json result = only(manager_.execute_fetch_deployment_info(day(), task, &argocd));
  ASSERT_EQ(result["type"], "TABLE") << result.dump();
  // The count in raw_query matches the number of rows kept.
  EXPECT_EQ(result["table"]["raw_query"], "3 Deployments found");
  EXPECT_EQ(cells(result["table"]), (std::vector<std::vector<std::string>>{
                                        {"checkout", "apps/checkout", "2024-05-01T12:00:00Z", "ccc", "3"},
                                        {"ledger", "apps/ledger", "2024-05-01T10:00:00Z", "ddd", "7"},
                                        {"checkout", "apps/checkout", "2024-05-01T08:00:00Z", "bbb", "2"}}));
  // With no app name the link is the applications page of the server, without the API path.
  EXPECT_EQ(result["metadata"]["link"], fake_->url("/applications"));
  // The first request carries the token as a Bearer authorization header.
  const auto request = fake_->requests().at(0);
  EXPECT_EQ(request["headers"]["authorization"], "Bearer " + std::string(kToken));

  // One application, newest first, cut to the count.
  task.mutable_fetch_deployment_info()->mutable_app_name()->set_value("checkout");
  // With a name, only that app's history is read. It is sorted newest first and then cut to the
  // count, so of ids 3 and 2 only id 3 remains.
  task.mutable_fetch_deployment_info()->mutable_count()->set_value(1);
  result = only(manager_.execute_fetch_deployment_info(day(), task, &argocd));
  EXPECT_EQ(cells(result["table"]),
            (std::vector<std::vector<std::string>>{{"checkout", "apps/checkout", "2024-05-01T12:00:00Z", "ccc", "3"}}));
  // A single app's link places an argocd segment before the name.
  EXPECT_EQ(result["metadata"]["link"], fake_->url("/applications/argocd/checkout"));

  // An application whose details cannot be read has no deployments.
  task.mutable_fetch_deployment_info()->mutable_app_name()->set_value("gone");
  // An app answering Argo CD's 404 gives an empty table without a rows key, not a failure.
  result = only(manager_.execute_fetch_deployment_info(day(), task, &argocd));
  EXPECT_EQ(result["table"]["raw_query"], "No Deployments found");
  EXPECT_FALSE(result["table"].contains("rows"));
}

TEST_F(ArgoCDToolkit, HealthAppsAndRevisionHistory) {
  Json history = Json::array();
  // Twelve entries whose hour is id % 10: ids 1 to 9 give hours 01 to 09, id 10 gives 00 and id 12
  // gives 02. Revisions run r1 to r12.
  for (int id = 1; id <= 12; ++id) history.push_back(history_entry(id, "2024-05-01T0" + std::to_string(id % 10) + ":00:00Z", "apps/checkout", "r" + std::to_string(id)));
  // The second entry loses its id to show how a history row without one is labelled.
  history[1].erase("id");
  const Json checkout = application("checkout", "apps/checkout", history);
  // The limit queries get their own answers: limit=2 brings list metadata, limit=1 answers three
  // items to check the cut, and the plain list answers items null.
  start({{"GET /api/v1/applications/checkout", json(checkout)},
         {"GET /api/v1/applications/empty", json(application("empty", "apps/empty", Json::array()))},
         {"GET /api/v1/applications/gone", json({{"message", "not found"}}, 404)},
         {"GET /api/v1/applications/sick", json({{"metadata", {{"name", "sick"}}}})},
         {"GET /api/v1/applications?limit=2", json({{"items", {checkout, checkout}}, {"metadata", {{"resourceVersion", "9"}}}})},
         // A server that answers more than the limit asks.
         {"GET /api/v1/applications?limit=1", json({{"items", {checkout, checkout, checkout}}})},
         {"GET /api/v1/applications", json({{"items", nullptr}})}});
  const Connector argocd = connector();

  ArgoCDTask health;
  health.set_type(ArgoCDTask::GET_APPLICATION_HEALTH);
  health.mutable_get_application_health()->mutable_app_name()->set_value("checkout");
  // The health table holds health status, then sync status.
  Json result = only(manager_.execute_get_application_health(day(), health, &argocd));
  EXPECT_EQ(result["table"]["raw_query"], "Health status for application checkout");
  EXPECT_EQ(cells(result["table"]), (std::vector<std::vector<std::string>>{{"Healthy", "Synced"}}));
  // An answer without the health it asks for is no table of empty values.
  health.mutable_get_application_health()->mutable_app_name()->set_value("sick");
  // "sick" answers 200 with only metadata. That must throw a ToolkitError naming the body's shape
  // instead of producing a row of empty values.
  const std::string sick = failure_text<ToolkitError>([&] { manager_.execute_get_application_health(day(), health, &argocd); });
  EXPECT_NE(sick.find("ArgoCD answered 200 with a body that is not an application with its health"), std::string::npos)
      << sick;
  health.mutable_get_application_health()->mutable_app_name()->set_value("gone");
  // Argo CD's 404 for health gives a message table rather than an error.
  EXPECT_EQ(only(manager_.execute_get_application_health(day(), health, &argocd))["table"]["raw_query"],
            "No health information found for application gone");

  ArgoCDTask apps;
  apps.set_type(ArgoCDTask::FETCH_APPS);
  apps.mutable_fetch_apps()->mutable_count()->set_value(2);
  // With count 2 the body carries a message with the count, total_count, and the list's own
  // metadata passed through (resourceVersion 9).
  result = only(manager_.execute_fetch_apps(day(), apps, &argocd));
  const Json body = result["api_response"]["response_body"];
  EXPECT_EQ(body["message"], "Successfully fetched 2 applications");
  EXPECT_EQ(body["total_count"], 2);
  EXPECT_EQ(body["metadata"]["resourceVersion"], "9");
  apps.mutable_fetch_apps()->mutable_count()->set_value(1);
  // The server answered three items for limit 1. The result keeps the first one and records the
  // cut in metadata.cut.
  result = only(manager_.execute_fetch_apps(day(), apps, &argocd));
  EXPECT_EQ(result["api_response"]["response_body"]["items"].size(), 1u);
  EXPECT_EQ(result["api_response"]["response_body"]["message"], "Successfully fetched 1 applications");
  EXPECT_EQ(result["metadata"]["cut"], "the answer listed 3 applications; the first 1 are returned");
  apps.mutable_fetch_apps()->mutable_count()->set_value(0);
  // A count of 0 yields the empty-result body: the message, an empty items array and total_count
  // 0.
  EXPECT_EQ(only(manager_.execute_fetch_apps(day(), apps, &argocd))["api_response"]["response_body"],
            (Json{{"message", "No applications found"}, {"items", Json::array()}, {"total_count", 0}}));

  ArgoCDTask revisions;
  revisions.set_type(ArgoCDTask::FETCH_REVISION_HISTORY);
  revisions.mutable_fetch_revision_history()->mutable_app_name()->set_value("checkout");
  // No count is set, so the default of 10 applies to the 12 entries. Rows follow history order,
  // starting with id 1.
  result = only(manager_.execute_fetch_revision_history(day(), revisions, &argocd));
  const auto rows = cells(result["table"]);
  ASSERT_EQ(rows.size(), 10u);  // the default count
  // sourceType comes from the application's status, not from the history entry; the last three
  // columns come from the entry's source.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "2024-05-01T01:00:00Z", "r1", "Kustomize",
                                               "https://git.example.com/deploy.git", "apps/checkout", "main"}));
  // The entry without an id gets a generated label instead of an empty cell; here the second entry
  // becomes revision-1.
  EXPECT_EQ(rows[1][0], "revision-1");
  // The revision history link opens the tree view with the rollback panel.
  EXPECT_EQ(result["metadata"]["link"], fake_->url("/applications/argocd/checkout?view=tree&resource=&rollback=0"));
  revisions.mutable_fetch_revision_history()->mutable_app_name()->set_value("empty");
  EXPECT_EQ(only(manager_.execute_fetch_revision_history(day(), revisions, &argocd))["table"]["raw_query"],
            "No revision history available for application empty");
  revisions.mutable_fetch_revision_history()->mutable_app_name()->set_value("gone");
  // The vendor's 404 says none was found. That wording differs from the empty-history case above.
  EXPECT_EQ(only(manager_.execute_fetch_revision_history(day(), revisions, &argocd))["table"]["raw_query"],
            "No revision history found for application gone");
  // A 404 that is not Argo CD's "not found" (a wrong address, a proxy's
  // page) is a failure, never "no revision history".
  start({{"GET /api/v1/applications/gone", {{"status", 404}, {"body", "404 page not found"}}}});
  // A fresh fake answers a plain-text 404. This connector points at it, while argocd still points
  // at the first fake.
  const Connector moved = connector();
  revisions.mutable_fetch_revision_history()->mutable_app_name()->set_value("gone");
  // The error chains the task prefix, the step and "ArgoCD answered 404:" with the raw body.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_revision_history(day(), revisions, &moved); }),
            "Error while executing ArgoCD fetch_revision_history task: Error getting ArgoCD application revision "
            "history: ArgoCD answered 404: 404 page not found");
  // A name of only whitespace counts as missing and is rejected with "App name is required".
  revisions.mutable_fetch_revision_history()->mutable_app_name()->set_value(" ");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_revision_history(day(), revisions, &argocd); }),
            "Error while executing ArgoCD fetch_revision_history task: App name is required for fetching revision "
            "history");
}

TEST_F(ArgoCDToolkit, RollbackTurnsAutoSyncOffAndBackOnWhenTheRollbackFails) {
  // The restore PATCH must put back exactly this object, prune and selfHeal included.
  const Json automated = {{"prune", true}, {"selfHeal", true}};
  const Json with_sync = application("checkout", "apps/checkout", Json::array(), automated);
  // The rollback POST is refused with a 400 and a vendor message.
  const Json refused = json({{"message", "revision 41 not in history"}}, 400);
  // Each case gives the app body to GET, the answers to the rollback POST and to PATCH, the exact
  // request sequence expected, and the expected error.
  struct Case {
    std::string name;
    Json app;
    Json rollback;
    Json patch;  // the answers to PATCH, in turn
    std::vector<std::string> requests;
    std::string told;  // empty: success
  };
  const std::string app_path = "/api/v1/applications/checkout";
  // Without automated only GET and the rollback POST are sent. With it a PATCH removing auto-sync
  // comes first. A refused rollback adds a restoring PATCH, and when that is refused too, both
  // errors appear in one message.
  const Case cases[] = {
      {"no auto-sync", application("checkout", "apps/checkout", Json::array()), json(Json::object()), json(Json::object()),
       {"GET " + app_path, "POST " + app_path + "/rollback"}, ""},
      {"auto-sync off, then rolled back", with_sync, json(Json::object()), json(Json::object()),
       {"GET " + app_path, "PATCH " + app_path, "POST " + app_path + "/rollback"}, ""},
      {"rollback refused, auto-sync restored", with_sync, refused, json(Json::object()),
       {"GET " + app_path, "PATCH " + app_path, "POST " + app_path + "/rollback", "PATCH " + app_path},
       "Error while executing ArgoCD rollback_application task: Error occurred while updating target revision in "
       "ArgoCD: ArgoCD answered 400: revision 41 not in history; auto-sync was turned back on"},
      {"rollback refused, restore refused", with_sync, refused,
       Json::array({json(Json::object()), json({{"message", "permission denied"}}, 403)}),
       {"GET " + app_path, "PATCH " + app_path, "POST " + app_path + "/rollback", "PATCH " + app_path},
       "Error while executing ArgoCD rollback_application task: Error occurred while updating target revision in "
       "ArgoCD: ArgoCD answered 400: revision 41 not in history; auto-sync stays off, turning it back on failed: "
       "Error occurred while restoring auto-sync for checkout in argocd: ArgoCD answered 403: permission denied"},
  };
  ArgoCDTask task;
  task.set_type(ArgoCDTask::ROLLBACK_APPLICATION);
  auto* rollback = task.mutable_rollback_application();
  rollback->mutable_app_name()->set_value("checkout");
  rollback->mutable_revision()->set_value("ccc");
  // The deployment id is sent as the numeric rollback id, 41.
  rollback->mutable_deployment_id()->set_value("41");
  // The descriptor names only the app and the revision, not the deployment id.
  EXPECT_EQ(manager_.get_rollback_descriptor(task), "Rollback for application checkout to version ccc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own fake, so sent() counts only that case's requests.
    start({{"GET " + app_path, json(c.app)}, {"POST " + app_path + "/rollback", c.rollback}, {"PATCH " + app_path, c.patch}});
    const Connector argocd = connector();
    if (c.told.empty()) {
      const Json result = only(manager_.execute_rollback_application(day(), task, &argocd));
      EXPECT_EQ(result["api_response"]["response_body"]["response"],
                "Successfully rolled back application checkout to version ccc");
    } else {
      EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_rollback_application(day(), task, &argocd); }), c.told);
    }
    // Checks the exact order; auto-sync must be off before the rollback POST.
    EXPECT_EQ(sent(), c.requests);
    const auto requests = fake_->requests();
    for (const auto& request : requests) {
      if (request["method"] == "POST") {
        // Every rollback POST carries id as a number plus the revision.
        EXPECT_EQ(Json::parse(request["body"].get<std::string>()), (Json{{"id", 41}, {"revision", "ccc"}}));
      }
    }
    if (c.requests.size() > 2) {
      // The second request is the JSON-patch PATCH, sent as a string under "patch", that removes
      // the automated policy.
      EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>()),
                (Json{{"patch", R"([{"op": "remove", "path": "/spec/syncPolicy/automated"}])"}, {"patchType", "json"}}));
    }
    if (c.requests.size() > 3) {
      // The fourth request is the restoring PATCH. Its add op carries the original automated
      // object as its value.
      const Json restore = Json::parse(requests[3]["body"].get<std::string>());
      EXPECT_EQ(Json::parse(restore["patch"].get<std::string>()),
                Json::array({{{"op", "add"}, {"path", "/spec/syncPolicy/automated"}, {"value", automated}}}));
    }
  }

  // A missing application, or an id that is no number, changes nothing.
  start({{"GET " + app_path, json({{"message", "not found"}}, 404)}});
  const Connector argocd = connector();
  // A 404 on the first GET stops the rollback before any PATCH or POST.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_rollback_application(day(), task, &argocd); }),
            "Error while executing ArgoCD rollback_application task: Application checkout not found in ArgoCD");
  rollback->mutable_deployment_id()->set_value("41; drop");
  // An id that is not a whole number is rejected, and its text is quoted back in the error.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_rollback_application(day(), task, &argocd); }),
            "Error while executing ArgoCD rollback_application task: Deployment ID must be a whole number, not '41; "
            "drop'");
  // Only the earlier GET reached this fake, so the id check sends no request at all.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + app_path}));
}

// Each name must be percent-encoded into one path segment. '%' itself becomes %25, so
// already-encoded input is not passed through as-is.
TEST_F(ArgoCDToolkit, HostileApplicationNamesStayOneSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "/api/v1/applications/..%2Fx"},
      {"a?b", "/api/v1/applications/a%3Fb"},
      {"a#b", "/api/v1/applications/a%23b"},
      {"%2e%2e", "/api/v1/applications/%252e%252e"},
  };
  // Each path answers Argo CD's own "not found": any other path would not.
  Json routes = Json::object();
  for (const auto& [name, path] : cases) {
    // Only these exact encoded paths exist on the fake; each answers the vendor's not-found JSON
    // with code 5.
    routes["GET " + path] = json({{"error", "applications.argoproj.io \"x\" not found"}, {"code", 5}}, 404);
  }
  start(routes);
  const Connector argocd = connector();
  ArgoCDTask task;
  task.set_type(ArgoCDTask::GET_APPLICATION_HEALTH);
  for (const auto& [name, path] : cases) {
    task.mutable_get_application_health()->mutable_app_name()->set_value(name);
    (void)manager_.execute_get_application_health(day(), task, &argocd);
    // The last request shows the encoded URL that was sent for this name.
    EXPECT_EQ(fake_->requests().back()["url"], path) << name;
  }
}

TEST_F(ArgoCDToolkit, LinksLeaveOutTheApiPathAndKeepNamespacedNames) {
  // A trailing /api/v1/ and slash are dropped, and an empty name gives the applications page.
  EXPECT_EQ(ArgoCDSourceManager::web_link("https://argo.example.com/api/v1/", ""), "https://argo.example.com/applications");
  // A name containing a slash keeps both of its segments, and no argocd segment is added.
  EXPECT_EQ(ArgoCDSourceManager::web_link("https://argo.example.com/", "team/web"),
            "https://argo.example.com/applications/team/web");
  // With the third argument set, a plain name gets the argocd segment and the rollback view query,
  // and a space becomes %20.
  EXPECT_EQ(ArgoCDSourceManager::web_link("https://argo.example.com", "a b", true),
            "https://argo.example.com/applications/argocd/a%20b?view=tree&resource=&rollback=0");
}

TEST_F(ArgoCDToolkit, AnAddressTypedWithTheApiPrefixReachesTheSameApi) {
  start({{"GET /api/v1/applications/web", json(application("web", "apps/web", Json::array()))},
         {"GET /argo/api/v1/applications/web", json(application("web", "apps/web", Json::array()))}});
  // Surrounding spaces are trimmed and a trailing /api/v1/ is dropped, so each form of the address
  // reaches the same API.
  EXPECT_EQ(argocd_server_base(" https://argo.example.com/api/v1/ "), "https://argo.example.com");
  const std::pair<std::string, std::string> cases[] = {
      {fake_->url(), "/api/v1/applications/web"},
      {fake_->url("/"), "/api/v1/applications/web"},
      {fake_->url("/api/v1"), "/api/v1/applications/web"},
      {fake_->url("/api/v1/"), "/api/v1/applications/web"},
      {fake_->url("/argo/api/v1"), "/argo/api/v1/applications/web"},
  };
  ArgoCDTask task;
  task.set_type(ArgoCDTask::GET_APPLICATION_HEALTH);
  task.mutable_get_application_health()->mutable_app_name()->set_value("web");
  for (const auto& [server, path] : cases) {
    SCOPED_TRACE(server);
    const Connector argocd = connector(server);
    const Json table = only(manager_.execute_get_application_health(day(), task, &argocd))["table"];
    EXPECT_EQ(cells(table), (std::vector<std::vector<std::string>>{{"Healthy", "Synced"}}));
    EXPECT_EQ(fake_->requests().back()["url"], path);
  }
}

TEST_F(ArgoCDToolkit, FailuresAreToldAsFailures) {
  // A port with nothing listening, used to test connection failures.
  const morvane::testing::ClosedPort closed;  // where nothing listens
  // Turns a ToolkitError into a failure record with its message; any other exception still escapes
  // the test.
  const auto outcome = [](const std::function<void()>& body) {
    try {
      body();
      return Json{{"success", true}};
    } catch (const ToolkitError& error) {
      return Json{{"success", false}, {"error", error.what()}};
    }
  };
  // Answers flagged closed_port send the connector to the closed port instead of the fake.
  const auto server = [&](const Json& answer) {
    return answer.value("closed_port", false)
               ? "http://127.0.0.1:" + std::to_string(closed.port())
               : fake_->url();
  };
  // Each answer gets a fresh fake with just the list route, a new connector, and a FETCH_APPS task
  // without a count.
  const auto task_call = [&](const Json& answer) {
    start({{"GET /api/v1/applications", answer}});
    const Connector argocd = connector(server(answer));
    ArgoCDTask task;
    task.set_type(ArgoCDTask::FETCH_APPS);
    return outcome([&] { (void)manager_.execute_fetch_apps(day(), task, &argocd); });
  };
  const auto words = [](const std::string& text) { return Json{{"message", text}}; };
  // Never "No applications found" for an answer that is not Argo CD's list.
  const auto task_cases =
      morvane::testing::vendor_shape_failure_cases(words, "not a list of applications", {{"apps", Json::array()}});
  // The same cases run against the list task. The empty items list given last is a well-formed
  // answer.
  morvane::testing::expect_vendor_failures_told(task_cases, task_call, json({{"items", Json::array()}}));
  // Deployment info reads the same list: never "No Deployments found" for an
  // answer that is not Argo CD's.
  const auto deployments_call = [&](const Json& answer) {
    // Deployment info reads the same list route, so the same bad answers must fail there too.
    start({{"GET /api/v1/applications", answer}});
    const Connector argocd = connector(server(answer));
    ArgoCDTask task;
    task.set_type(ArgoCDTask::FETCH_DEPLOYMENT_INFO);
    return outcome([&] { (void)manager_.execute_fetch_deployment_info(day(), task, &argocd); });
  };
  morvane::testing::expect_vendor_failures_told(task_cases, deployments_call, json({{"items", Json::array()}}));

  // The connection test passes only on the server's own project list.
  const auto test_call = [&](const Json& answer) {
    start({{"GET /api/v1/projects", answer}});
    return outcome([&] {
      // A false return becomes a ToolkitError so that outcome() reports it as a failure.
      if (!manager_.test_connector_processor(connector(server(answer)))) throw ToolkitError("not connected");
    });
  };
  morvane::testing::expect_vendor_failures_told(
      morvane::testing::vendor_shape_failure_cases(words, "not a list of projects"), test_call,
      json({{"items", Json::array()}}));
  // An empty project list is written as null.
  start({{"GET /api/v1/projects", json({{"metadata", Json::object()}, {"items", nullptr}})}});
  // A null items list with metadata still counts as connected.
  EXPECT_TRUE(manager_.test_connector_processor(connector()));

  start({{"GET /api/v1/projects", json({{"error", "invalid session: token is expired"}, {"code", 16}}, 401)}});
  // For a 401 the connection test throws, with the vendor's error text after "Connection failed:".
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.test_connector_processor(connector()); }),
            "Connection failed: ArgoCD answered 401: invalid session: token is expired");
}

}  // namespace
}  // namespace argocd_toolkit_test
}  // namespace morvane::toolkit
