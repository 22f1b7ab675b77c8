// The GitOps and CI extractors against the loopback vendor fake: what each
// stores under which uid, what it leaves out, and that a refused listing is a
// recorded failure rather than an empty server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/framework/source_metadata_extractor.h"
#include "families/argocd/argocd_metadata_extractor.h"
#include "families/jenkins/jenkins_metadata_extractor.h"
#include "tests/extractors/extractor_checks.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace deployment_extractors_test {
namespace {

using morvane::testing::answer;
using morvane::testing::FakeVendorSeries;
using morvane::testing::has_failure;
using morvane::testing::keys_of;
using morvane::testing::steps_of;

constexpr const char* kFolder = "com.cloudbees.hudson.plugins.folder.Folder";
constexpr const char* kFreestyle = "hudson.model.FreeStyleProject";

class DeploymentExtractors : public ::testing::Test {
 protected:
  // Each call starts a new fake through `fakes_` and points `fake_` at it, so an extractor built
  // after a second `start` talks to the newest fake. `fake_` stays null until the first call.
  morvane::testing::FakeVendor& start(const Json& routes) { return *(fake_ = &fakes_.start(routes)); }

  // Built with the fixture, before the test body runs, so it catches what the extractors log
  // during the test; the tests query it with `has`.
  morvane::testing::ToolkitLogLines log_;
  FakeVendorSeries fakes_{"morvane-deploy-extractors"};
  morvane::testing::FakeVendor* fake_ = nullptr;
};

// Applications are keyed by `metadata.name`; an item without a name is logged and left out, not
// stored under an empty key.
TEST_F(DeploymentExtractors, ArgoCDApplicationsByNameWithTheirPath) {
  start({{"GET /api/v1/applications",
          answer({{"items",
                   {{{"metadata", {{"name", "checkout"}}}, {"spec", {{"source", {{"path", "apps/checkout"}}}}}},
                    {{"metadata", {{"name", "helm-chart"}}}, {"spec", {{"source", {{"chart", "redis"}}}}}},
                    {{"metadata", Json::object()}}}}})}});
  ArgoCDSourceMetadataExtractor extractor("refresh-1", "argocd", fake_->url(), "token");
  // Three items go in and two come out: `checkout` and `helm-chart` are kept, and the nameless
  // third item is skipped.
  const CollectedModels apps = extractor.extract_applications();
  EXPECT_EQ(keys_of(apps), (std::vector<std::string>{"checkout", "helm-chart"}));
  EXPECT_EQ(apps["checkout"], (OrderedJson{{"name", "checkout"}, {"path", "apps/checkout"}}));
  // `helm-chart` names a chart, not a path, so it is kept with an empty path rather than dropped.
  EXPECT_EQ(apps["helm-chart"]["path"], "");
  // Extraction also stores what it returns: the ARGOCD_APPS assets hold the same uids in the same
  // order.
  EXPECT_EQ(keys_of(extractor.get_collected_assets(core::protos::ARGOCD_APPS)), keys_of(apps));
  EXPECT_TRUE(extractor.failures().empty());
  EXPECT_TRUE(log_.has("Missing key metadata.name in application"));

  // The catalogue entries name each application.
  EXPECT_EQ(extract_argocd_apps("acct-1", Json(apps)),
            (Json{{"entries",
                   {{{"service_name", "checkout"}, {"tools", {"ArgoCD"}}},
                    {{"service_name", "helm-chart"}, {"tools", {"ArgoCD"}}}}}}));
  // An empty collection still gives an `entries` key, holding an empty array.
  EXPECT_EQ(extract_argocd_apps("acct-1", Json::object()), (Json{{"entries", Json::array()}}));

  // A 401 must surface as a recorded failure whose text joins the status with the vendor's `error`
  // field, not as an empty server.
  start({{"GET /api/v1/applications", answer({{"error", "invalid session"}}, 401)}});
  ArgoCDSourceMetadataExtractor refused("refresh-2", "argocd", fake_->url(), "token");
  EXPECT_TRUE(refused.extract_applications().empty());
  EXPECT_TRUE(has_failure(refused, "extract_applications", "ArgoCD answered 401: invalid session"));
  // Called without a kind, this covers every kind, so the refused walk stored nothing anywhere.
  EXPECT_TRUE(refused.get_collected_assets().empty());
}

TEST_F(DeploymentExtractors, JenkinsJobsBelowFoldersWithParametersAndParent) {
  const Json parameters = {{{"name", "ENV"}, {"type", "StringParameterDefinition"}, {"defaultValue", "staging"}}};
  // The walk asks the root `/api/json` before listing anything; the refused case below shows a
  // failed root request ends the walk.
  start({{"GET /api/json", answer({{"_class", "hudson.model.Hudson"}})},
         {"GET /api/json?tree=jobs[name,url,_class]",
          answer({{"jobs", {{{"name", "team-a"}, {"_class", kFolder}}, {{"name", "nightly"}, {"_class", kFreestyle}}}}})},
         {"GET /job/team-a/api/json?tree=jobs[name,url,_class]",
          answer({{"jobs", {{{"name", "build"}, {"_class", kFreestyle}}}}})},
         {"GET /job/team-a/job/build/api/json",
          answer({{"property", {{{"_class", "x"}}, {{"parameterDefinitions", parameters}}}}})},
         {"GET /job/nightly/api/json", answer({{"property", Json::array()}})}});
  JenkinsSourceMetadataExtractor extractor("refresh-1", "jenkins", fake_->url(), "ops", "token");
  const CollectedModels jobs = extractor.extract_jobs();
  // Depth order: the root's job before the folder's.
  EXPECT_EQ(keys_of(jobs), (std::vector<std::string>{"nightly", "team-a/build"}));
  // A job's uid is its full path below the root, and a job inside a folder names that folder as
  // `parent_folder`.
  EXPECT_EQ(jobs["team-a/build"], (OrderedJson{{"class", kFreestyle},
                                               {"full_path", "team-a/build"},
                                               {"name", "build"},
                                               {"parameters", parameters},
                                               {"parent_folder", "team-a"}}));
  // Jobs at the top level have no parent, so the key is left out rather than set empty.
  EXPECT_FALSE(jobs["nightly"].contains("parent_folder"));
  EXPECT_TRUE(log_.has("Skipping folder (not saving to DB): team-a"));
  EXPECT_TRUE(extractor.failures().empty());

  // A refused connection is a failure of the walk, and nothing is listed.
  start({{"GET /api/json", answer({{"message", "Invalid password/token for user: ops"}}, 401)}});
  JenkinsSourceMetadataExtractor refused("refresh-2", "jenkins", fake_->url(), "ops", "wrong");
  EXPECT_TRUE(refused.extract_jobs().empty());
  EXPECT_TRUE(has_failure(refused, "extract_jobs", "Jenkins answered 401: Invalid password/token for user: ops"));
  // Only the root request was made: after the 401 no listing or job route was asked.
  EXPECT_EQ(fake_->requests().size(), 1u);
}

// Argo CD answers every application in one list: the walk's bound holds
// over it, the cut names how many were left, and a refused or foreign answer
// is a recorded failure that stores nothing.
TEST_F(DeploymentExtractors, ArgoCDApplicationWalkKeepsItsBound) {
  // Builds a listing of `count` applications named app-0, app-1 and so on, all with names, so only
  // the bound can cut them.
  const auto apps = [](int count) {
    Json items = Json::array();
    for (int i = 0; i < count; ++i) items.push_back({{"metadata", {{"name", "app-" + std::to_string(i)}}}});
    return answer({{"items", items}});
  };
  struct Case {
    std::string name;
    Json listing;
    size_t kept;
    std::string told;  // empty: no failure
  };
  const Case cases[] = {
      {"within the bound", apps(3), 3, ""},
      {"more than the bound", apps(5), 3, "stopped at 3 applications; 2 more were not listed"},
      {"a refused listing", answer({{"message", "permission denied"}}, 403), 0,
       "ArgoCD answered 403: permission denied"},
      {"an HTML page",
       {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}},
        {"body", "<html><head><title>Argo CD</title></head><body></body></html>"}},
       0, "ArgoCD answered 200 with an HTML page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"GET /api/v1/applications", c.listing}});
    ArgoCDSourceMetadataExtractor extractor("refresh-1", "argocd", fake_->url(), "token");
    // Set before extracting, so the bound of 3 holds for the whole walk in every case.
    extractor.set_walk_bound(3);
    EXPECT_EQ(extractor.extract_applications().size(), c.kept);
    EXPECT_EQ(extractor.get_collected_assets(core::protos::ARGOCD_APPS).size(), c.kept);
    if (c.told.empty()) {
      EXPECT_TRUE(extractor.failures().empty());
    } else {
      EXPECT_TRUE(has_failure(extractor, "extract_applications", c.told));
    }
  }
}

//! The listing route of a folder ("" for the top level) and the route of a
//! job's configuration, as the walk asks them.
std::string listing_route(const std::string& folder) {
  // Both routes are built with the processor's own `job_path`, so they match the paths the walk
  // requests for nested folders.
  return "GET " + JenkinsAPIProcessor::job_path(folder) + "/api/json?tree=jobs[name,url,_class]";
}
std::string job_route(const std::string& job) { return "GET " + JenkinsAPIProcessor::job_path(job) + "/api/json"; }
Json jobs_answer(const Json& jobs) { return answer({{"jobs", jobs}}); }

TEST_F(DeploymentExtractors, JenkinsWalkKeepsItsBoundsAndRecordsEveryCutAndFailure) {
  // A tree deeper than the walk descends, with a folder that fails, one that
  // answers a sign-in page and a job whose configuration is refused.
  const Json no_parameters = answer({{"property", Json::array()}});
  // The top level holds three folders that go different ways, plus two jobs whose configurations
  // answer differently.
  Json routes = {{"GET /api/json", answer({{"_class", "hudson.model.Hudson"}})},
                 {listing_route(""), jobs_answer({{{"name", "d1"}, {"_class", kFolder}},
                                                  {{"name", "broken"}, {"_class", kFolder}},
                                                  {{"name", "portal"}, {"_class", kFolder}},
                                                  {{"name", "guarded"}, {"_class", kFreestyle}},
                                                  {{"name", "nightly"}, {"_class", kFreestyle}}})},
                 {listing_route("broken"), answer({{"message", "Internal failure"}}, 500)},
                 {listing_route("portal"),
                  {{"status", 200}, {"headers", {{"Content-Type", "text/html"}}},
                   {"body", "<html><head><title>Sign in</title></head><body></body></html>"}}},
                 {job_route("guarded"), answer({{"message", "ops is missing the Job/ExtendedRead permission"}}, 403)},
                 {job_route("nightly"), no_parameters}};
  std::string folder;
  // Builds a chain of 15 nested folders. Level 1 gives "d1", and level 2 gives "d1/d2". Each
  // folder holds a `build` job and the next folder, so the chain runs deeper than the walk
  // descends. The innermost listing names a d16 that has no route.
  for (int level = 1; level <= 15; ++level) {
    const std::string below = folder.empty() ? "d1" : folder + "/d" + std::to_string(level);
    routes[listing_route(below)] =
        jobs_answer({{{"name", "build"}, {"_class", kFreestyle}}, {{"name", "d" + std::to_string(level + 1)}, {"_class", kFolder}}});
    routes[job_route(below + "/build")] = no_parameters;
    folder = below;
  }
  start(routes);
  JenkinsSourceMetadataExtractor deep("refresh-1", "jenkins", fake_->url(), "ops", "token");
  const CollectedModels jobs = deep.extract_jobs();
  // Folders are listed 10 levels below the top: d1 to d1/.../d10 each give
  // their build job.
  std::vector<std::string> expected = {"guarded", "nightly"};
  // Rebuilds the path only to d1/…/d10, the deepest folder the walk lists, so `folder` ends as the
  // base of the cut message's "d11".
  folder.clear();
  for (int level = 1; level <= 10; ++level) {
    folder = folder.empty() ? "d1" : folder + "/d" + std::to_string(level);
    expected.push_back(folder + "/build");
  }
  EXPECT_EQ(keys_of(jobs), expected);
  // An empty property list gives an empty `parameters` array: the job is known to have none.
  EXPECT_EQ(jobs["nightly"]["parameters"], OrderedJson::array());
  // Refused parameters are unknown, not none.
  EXPECT_FALSE(jobs["guarded"].contains("parameters"));
  EXPECT_EQ(deep.get_collected_assets(core::protos::JENKINS_JOBS), jobs);
  const std::vector<std::string> told = {
      "Jobs below folder " + folder + "/d11 were not listed: folders are descended at most 10 levels deep",
      "Could not list the jobs of folder broken: Jenkins answered 500: Internal failure",
      "Could not list the jobs of folder portal: Jenkins answered 200 with an HTML page, not a list of jobs: Sign in",
      "Error reading the parameters of Jenkins job guarded: Jenkins answered 403: ops is missing the Job/ExtendedRead "
      "permission",
  };
  // Exactly four failures are expected: the depth cut, the two unlisted folders and the one
  // refused configuration. No other step fails, and `broken` and `portal` add no jobs.
  EXPECT_EQ(deep.failures().size(), told.size());
  for (const auto& text : told) EXPECT_TRUE(has_failure(deep, "extract_jobs", text)) << text;

  // A top level wider than the bound: 6 folders of 1,000 jobs. The walk
  // stops at 5,000 items (folders included), keeps what it listed and
  // records the cut; the last folder is never asked.
  constexpr int kFolders = 6;
  // These 6 × 1,000 jobs plus 6 folders make 6,006 items, past the 5,000 bound.
  constexpr int kJobsPerFolder = 1000;
  Json wide = {{"GET /api/json", answer({{"_class", "hudson.model.Hudson"}})}};
  Json top = Json::array();
  for (int f = 0; f < kFolders; ++f) {
    const std::string name = "f" + std::to_string(f);
    top.push_back({{"name", name}, {"_class", kFolder}});
    Json inside = Json::array();
    for (int j = 0; j < kJobsPerFolder; ++j) {
      const std::string job = "j" + std::to_string(j);
      inside.push_back({{"name", job}, {"_class", kFreestyle}});
      // Each job's configuration answers with no parameters, so every listed job is kept and only
      // the bound cuts.
      wide[job_route(name + "/" + job)] = no_parameters;
    }
    wide[listing_route(name)] = jobs_answer(inside);
  }
  wide[listing_route("")] = jobs_answer(top);
  start(wide);
  JenkinsSourceMetadataExtractor broad("refresh-2", "jenkins", fake_->url(), "ops", "token");
  const CollectedModels many = broad.extract_jobs();
  // 5,000 items: folders f0 to f4 and 4,995 jobs.
  EXPECT_EQ(many.size(), 4995u);
  // In f4, j0 to j994 are the 995 jobs listed; j995 is the first one cut.
  EXPECT_TRUE(many.contains("f4/j994"));
  EXPECT_FALSE(many.contains("f4/j995"));
  // The cut is recorded once, under `extract_jobs`; the listed jobs produce no failures of their
  // own.
  EXPECT_EQ(steps_of(broad), std::vector<std::string>{"extract_jobs"});
  EXPECT_TRUE(has_failure(broad, "extract_jobs", "Error extracting Jenkins jobs: stopped at 5000 jobs and folders; the rest was not listed"));
  // No request path starts with `/job/f5`: neither f5's listing nor any of its jobs was asked.
  for (const auto& request : fake_->requests()) EXPECT_FALSE(std::string(request["url"]).starts_with("/job/f5")) << request["url"];
}

}  // namespace
}  // namespace deployment_extractors_test
}  // namespace morvane::toolkit
