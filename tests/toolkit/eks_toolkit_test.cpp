// EKS: DescribeCluster signed for "eks" against a loopback endpoint that
// checks the signature, then kubectl (a script of the test's own, first on
// PATH) run by the kubectl runner with the presigned token in its private
// kubeconfig.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/command/kubectl_trace.h"
#include "core/errors.h"
#include "families/aws/eks_source_manager.h"
#include "core/utils/auth/signing.h"
#include "tests/support/aws_test_connector.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit {
namespace eks_toolkit_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::FakeVendor;
using morvane::testing::TempDir;

// The fake vendor checks SigV4 signatures with this same key pair, and eks_connector signs with
// it, so the two must stay equal for DescribeCluster to be accepted.
constexpr const char* kAccessKey = "AKIDEKS";
constexpr const char* kSecretKey = "eks/secret+key";
// Certificate authority data the fake cluster description returns; the first test expects it to
// appear unchanged in the kubeconfig handed to kubectl.
const std::string kCa = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUIKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo=";

// Returns a file's whole contents as one string; the tests use it to read what the kubectl script
// wrote into the temp directory.
std::string read(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The region eu-west-1 set here is what the first test later finds in the credential scope and in
// the host of the presigned STS URL.
Connector eks_connector() {
  return morvane::testing::aws_test_connector(core::protos::EKS, kAccessKey, kSecretKey, "eu-west-1");
}

// Puts a kubectl shell script first on PATH for each test, so the kubectl runner executes it and
// the test can inspect its argv and kubeconfig afterwards.
class EksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH is saved, falling back to a default when unset, so TearDown can restore it and later
    // tests do not find this script.
    saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    fs::create_directory(dir_.path() / "bin");
    const fs::path kubectl = dir_.path() / "bin" / "kubectl";
    // Records argv and the kubeconfig it was given, then answers per command.
    std::ofstream(kubectl) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >>" << (dir_.path() / "argv").string() << "\n"
                           << "for a in \"$@\"; do case \"$a\" in --kubeconfig=*) c=${a#--kubeconfig=};"
                           << " echo \"$c\" >" << (dir_.path() / "config.path").string() << "; cat \"$c\" >"
                           << (dir_.path() / "config").string() << ";; esac; done\n"
                           << "echo \"ran $*\" | sed 's/ --kubeconfig=[^ ]*//'\n";
    // The script is created without execute permission; owner_all makes it runnable, and without
    // it the runner could not start kubectl.
    fs::permissions(kubectl, fs::perms::owner_all);
    ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  // Restoring PATH here undoes the setenv in SetUp even when a test assertion fails.
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // Holds bin/kubectl plus the argv, config and config.path files that the script writes.
  TempDir dir_{"morvane-eks"};
  std::string saved_path_;
};

TEST_F(EksTest, KubectlRunsOnTheClusterWithAPresignedTokenThatNeverReachesArgv) {
  // The fake checks the SigV4 signature and answers only GET /clusters/prod, with the endpoint and
  // CA that the kubeconfig must carry.
  FakeVendor eks(dir_.path(), {{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
                               {"routes", {{"GET /clusters/prod",
                                            {{"json", {{"cluster", {{"endpoint", "https://127.0.0.1:6443"},
                                                                    {"certificateAuthority", {{"data", kCa}}}}}}}}}}}});
  EksSourceManager manager({eks.url("/"), {}});
  EksTask task;
  task.set_type(EksTask::KUBECTL_COMMAND);
  task.mutable_kubectl_command()->mutable_cluster()->set_value("prod");
  // Two commands separated by a blank line; the second keeps a leading "kubectl", which the
  // expected outputs show is dropped, and the blank line produces no command.
  task.mutable_kubectl_command()->mutable_command()->set_value("get pods -n web\n\nkubectl get nodes\n");
  const Connector connector = eks_connector();
  const auto outcome = manager.execute_kubectl_command({}, task, &connector);

  const auto& outputs = outcome.results.at(0).bash_command_output().command_outputs();
  ASSERT_EQ(outputs.size(), 2);
  EXPECT_EQ(outputs[0].command().value(), "get pods -n web");
  // The script prints "ran" and its arguments with --kubeconfig removed, so kKubectlRequestTrace
  // is the word the runner places before the user's command.
  EXPECT_EQ(outputs[0].output().value(), "ran " + std::string(morvane::command::kKubectlRequestTrace) + " get pods -n web\n");
  EXPECT_EQ(outputs[1].output().value(), "ran " + std::string(morvane::command::kKubectlRequestTrace) + " get nodes\n");
  // Only one signed request is made, so the cluster is described once and both commands run
  // against that result.
  ASSERT_EQ(eks.requests().size(), 1u);
  EXPECT_NE(eks.requests()[0]["headers"]["authorization"].get<std::string>().find("/eu-west-1/eks/aws4_request"),
            std::string::npos);

  // The script copied the kubeconfig here before the runner removed its own copy.
  const std::string config = read(dir_.path() / "config");
  const std::string marker = "\"token\":\"k8s-aws-v1.";
  const size_t at = config.find(marker);
  ASSERT_NE(at, std::string::npos) << config;
  // Cuts out the token between the marker and the next quote, so the "k8s-aws-v1." prefix is left
  // off before decoding.
  const std::string token = config.substr(at + marker.size(), config.find('"', at + marker.size()) - at - marker.size());
  // After base64url decoding, the token must be a presigned STS GetCallerIdentity URL for the
  // connector's region that also signs the x-k8s-aws-id header.
  const auto presigned = auth::base64url_decode(token);
  ASSERT_TRUE(presigned);
  EXPECT_EQ(presigned->rfind("https://sts.eu-west-1.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15&", 0), 0u);
  EXPECT_NE(presigned->find("X-Amz-SignedHeaders=host%3Bx-k8s-aws-id"), std::string::npos);
  EXPECT_NE(config.find("\"server\":\"https://127.0.0.1:6443\""), std::string::npos);
  EXPECT_NE(config.find(kCa), std::string::npos);
  // The token appears only in the kubeconfig; the argv log must never contain it.
  EXPECT_EQ(read(dir_.path() / "argv").find("k8s-aws-v1"), std::string::npos);
  std::string path = read(dir_.path() / "config.path");
  // The echo in the script ends the path with a newline, which pop_back removes before the path is
  // used.
  path.pop_back();
  // The directory that held the private kubeconfig must be gone once the task returns.
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path())) << path;
}

TEST_F(EksTest, EveryLineIsCheckedBeforeTheFirstRunsAndARepeatedLineRunsOnce) {
  FakeVendor eks(dir_.path(), {{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
                               {"routes", {{"GET /clusters/prod",
                                            {{"json", {{"cluster", {{"endpoint", "https://127.0.0.1:6443"},
                                                                    {"certificateAuthority", {{"data", kCa}}}}}}}}}}}});
  EksSourceManager manager({eks.url("/"), {}});
  const Connector connector = eks_connector();
  const auto run = [&](const std::string& command) {
    EksTask task;
    task.set_type(EksTask::KUBECTL_COMMAND);
    task.mutable_kubectl_command()->mutable_cluster()->set_value("prod");
    task.mutable_kubectl_command()->mutable_command()->set_value(command);
    return manager.execute_kubectl_command({}, task, &connector);
  };

  try {
    // The second line adds shell syntax; it must be refused before the first, harmless line runs.
    run("get pods\nget pods; rm -rf /");
    ADD_FAILURE() << "a shell line was run";
  } catch (const ToolkitError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Error while executing EKS kubectl task: ", 0), 0u) << error.what();
  }
  // The script creates argv on its first run, so if that file is missing, kubectl never started.
  EXPECT_FALSE(fs::exists(dir_.path() / "argv")) << "kubectl ran before the refused line was seen";

  // The third line is "get pods" with surrounding spaces; after trimming it duplicates the first
  // line, so only two commands remain.
  const auto outcome = run("get pods\nget nodes\n  get pods  ");
  const auto& outputs = outcome.results.at(0).bash_command_output().command_outputs();
  ASSERT_EQ(outputs.size(), 2);
  EXPECT_EQ(outputs[0].command().value(), "get pods");
  EXPECT_EQ(outputs[1].command().value(), "get nodes");
  std::istringstream argv(read(dir_.path() / "argv"));
  int runs = 0;
  // printf writes each argument on its own line, so counting the lines equal to "pods" counts how
  // many times get pods ran.
  for (std::string word; std::getline(argv, word);) runs += word == "pods";
  EXPECT_EQ(runs, 1) << read(dir_.path() / "argv");
}

// Each case must throw with exactly its message: a missing key or secret gives the required
// message, and any assumed role is refused, even when a full key pair is given.
TEST(EKSApiProcessor, NeedsAKeyPairAndRefusesAnAssumedRole) {
  struct Case {
    const char* access;
    const char* secret;
    const char* assumed;
    const char* failure;
  } cases[] = {
      {"", "", "", "AWS access key, secret key or assumed role arn is required"},
      {"AKID", "", "", "AWS access key, secret key or assumed role arn is required"},
      {"", "", "arn:aws:iam::1:role/r", "Assumed role is not implemented"},
      {"AKID", "secret", "arn:aws:iam::1:role/r", "Assumed role is not implemented"},
  };
  for (const auto& c : cases) {
    try {
      EKSApiProcessor processor("us-east-1", "", c.access, c.secret, c.assumed);
      ADD_FAILURE() << "accepted " << c.access << "/" << c.assumed;
    } catch (const ToolkitError& error) {
      EXPECT_EQ(std::string(error.what()), c.failure);
    }
  }
  // A key pair with no assumed role is the only combination accepted.
  EXPECT_NO_THROW(EKSApiProcessor("us-east-1", "", "AKID", "secret"));
}

}  // namespace
}  // namespace eks_toolkit_test
}  // namespace morvane::toolkit
