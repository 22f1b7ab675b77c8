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

constexpr const char* kFolder = "com.cloudbees.hudson.plugins.folder.Folder";
constexpr const char* kFreestyle = "hudson.model.FreeStyleProject";

class DeploymentExtractors : public ::testing::Test {
 protected:
  morvane::testing::FakeVendor& start(const Json& routes) { return *(fake_ = &fakes_.start(routes)); }

  morvane::testing::ToolkitLogLines log_;
  FakeVendorSeries fakes_{"morvane-deploy-extractors"};
  morvane::testing::FakeVendor* fake_ = nullptr;
};

TEST_F(DeploymentExtractors, ArgoCDApplicationsByNameWithTheirPath) {
  start({{"GET /api/v1/applications",
          answer({{"items",
                   {{{"metadata", {{"name", "checkout"}}}, {"spec", {{"source", {{"path", "apps/checkout"}}}}}},
                    {{"metadata", {{"name", "helm-chart"}}}, {"spec", {{"source", {{"chart", "redis"}}}}}},
                    {{"metadata", Json::object()}}}}})}});
  ArgoCDSourceMetadataExtractor extractor("refresh-1", "argocd", fake_->url(), "token");
  const CollectedModels apps = extractor.extract_applications();
  EXPECT_EQ(keys_of(apps), (std::vector<std::string>{"checkout", "helm-chart"}));
  EXPECT_EQ(apps["checkout"], (OrderedJson{{"name", "checkout"}, {"path", "apps/checkout"}}));
  EXPECT_EQ(apps["helm-chart"]["path"], "");
  EXPECT_EQ(keys_of(extractor.get_collected_assets(core::protos::ARGOCD_APPS)), keys_of(apps));
  EXPECT_TRUE(extractor.failures().empty());
  EXPECT_TRUE(log_.has("Missing key metadata.name in application"));

  // The catalogue entries name each application.
  EXPECT_EQ(extract_argocd_apps("acct-1", Json(apps)),
            (Json{{"entries",
                   {{{"service_name", "checkout"}, {"tools", {"ArgoCD"}}},
                    {{"service_name", "helm-chart"}, {"tools", {"ArgoCD"}}}}}}));
  EXPECT_EQ(extract_argocd_apps("acct-1", Json::object()), (Json{{"entries", Json::array()}}));

  start({{"GET /api/v1/applications", answer({{"error", "invalid session"}}, 401)}});
  ArgoCDSourceMetadataExtractor refused("refresh-2", "argocd", fake_->url(), "token");
  EXPECT_TRUE(refused.extract_applications().empty());
  EXPECT_TRUE(has_failure(refused, "extract_applications", "ArgoCD answered 401: invalid session"));
  EXPECT_TRUE(refused.get_collected_assets().empty());
}

TEST_F(DeploymentExtractors, JenkinsJobsBelowFoldersWithParametersAndParent) {
  const Json parameters = {{{"name", "ENV"}, {"type", "StringParameterDefinition"}, {"defaultValue", "staging"}}};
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
  EXPECT_EQ(jobs["team-a/build"], (OrderedJson{{"class", kFreestyle},
                                               {"full_path", "team-a/build"},
                                               {"name", "build"},
                                               {"parameters", parameters},
                                               {"parent_folder", "team-a"}}));
  EXPECT_FALSE(jobs["nightly"].contains("parent_folder"));
  EXPECT_TRUE(log_.has("Skipping folder (not saving to DB): team-a"));
  EXPECT_TRUE(extractor.failures().empty());

  // A refused connection is a failure of the walk, and nothing is listed.
  start({{"GET /api/json", answer({{"message", "Invalid password/token for user: ops"}}, 401)}});
  JenkinsSourceMetadataExtractor refused("refresh-2", "jenkins", fake_->url(), "ops", "wrong");
  EXPECT_TRUE(refused.extract_jobs().empty());
  EXPECT_TRUE(has_failure(refused, "extract_jobs", "Jenkins answered 401: Invalid password/token for user: ops"));
  EXPECT_EQ(fake_->requests().size(), 1u);
}

}  // namespace
}  // namespace deployment_extractors_test
}  // namespace morvane::toolkit
