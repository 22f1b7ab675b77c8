// The kubectl runner with the real kubectl of this machine against the
// loopback vendor fake standing in for a Kubernetes API server over HTTPS
// with the test CA. A wrapper first on PATH logs the argv it is given and
// then execs the real kubectl, so a test sees exactly what kubectl received.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/storage/base64.h"
#include "common/command/kubectl_trace.h"
#include "core/errors.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_cli.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/kubernetes_walk_table.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit {
namespace kubernetes_real_kubectl_test {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr const char* kToken = "secret-kube-token";

Json kube_object(Json body) { return {{"json", std::move(body)}}; }

Json pod(const std::string& name) {
  return {{"metadata", {{"name", name}, {"namespace", "default"}, {"creationTimestamp", "2024-01-01T00:00:00Z"}}},
          {"status", {{"phase", "Running"}}}};
}

// What an API server answers for version, discovery and the pods of
// `default`, valid for old and new kubectl alike; the pods of `stall` never
// come.
Json kube_api_routes() {
  return {
      {"/version", kube_object({{"major", "1"},
                                {"minor", "28"},
                                {"gitVersion", "v1.28.4"},
                                {"gitCommit", "0000000000000000000000000000000000000000"},
                                {"gitTreeState", "clean"},
                                {"buildDate", "2024-01-01T00:00:00Z"},
                                {"goVersion", "go1.21.4"},
                                {"compiler", "gc"},
                                {"platform", "linux/amd64"}})},
      {"/api", kube_object({{"kind", "APIVersions"},
                            {"versions", Json::array({"v1"})},
                            {"serverAddressByClientCIDRs",
                             Json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}})}})},
      {"/apis", kube_object({{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", Json::array()}})},
      {"/api/v1", kube_object({{"kind", "APIResourceList"},
                               {"groupVersion", "v1"},
                               {"resources", Json::array({{{"name", "pods"},
                                                           {"singularName", "pod"},
                                                           {"namespaced", true},
                                                           {"kind", "Pod"},
                                                           {"verbs", Json::array({"get", "list"})},
                                                           {"shortNames", Json::array({"po"})}}})}})},
      {"GET /api/v1/namespaces/default/pods",
       kube_object({{"kind", "PodList"},
                    {"apiVersion", "v1"},
                    {"metadata", {{"resourceVersion", "1"}}},
                    {"items", Json::array({pod("web-1"), pod("api-2"), pod("web-3")})}})},
      {"/api/v1/namespaces/stall/pods", {{"stall", true}}},
  };
}

class RealKubectl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kubectl_.empty()) GTEST_FAIL() << "no kubectl on PATH: scripts/install-deps installs one";
    fs::create_directories(home_);
    fs::create_directories(temp_);
    cli_.add_program("kubectl", "printf '%s\\n' \"$@\" >>\"$MORVANE_FAKE_CLI_LOG\"\n"
                                "echo $$ >\"$MORVANE_FAKE_CLI_PIDFILE\"\n"
                                "exec " + kubectl_ + " \"$@\"");
    // The native mode's kubeconfig: the user's, as kubectl finds it.
    std::ofstream(kubeconfig_) << "apiVersion: v1\nkind: Config\nclusters:\n- name: fake\n  cluster:\n    server: "
                               << api_.url("", "https") << "\n    certificate-authority: " << ca_.ca_file().string()
                               << "\nusers:\n- name: fake\n  user:\n    token: " << kToken
                               << "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
                               << "current-context: fake\n";
  }

  //! The requests that reached the fake, as "METHOD url".
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    for (const auto& request : api_.requests()) {
      seen.push_back(request["method"].get<std::string>() + " " + request["url"].get<std::string>());
    }
    return seen;
  }
  bool requested(const std::string& path) const {
    for (const auto& request : requests()) {
      if (request.find(" " + path) != std::string::npos) return true;
    }
    return false;
  }

  std::string ca_base64() const {
    std::ifstream in(ca_.ca_file());
    std::stringstream pem;
    pem << in.rdbuf();
    return base64_encode(pem.str());
  }

  //! The runner's private directories still in TMPDIR.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("morvane-kube-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  KubectlApiProcessor token_mode(std::string ca = {}, std::string ca_path = {}) const {
    return KubectlApiProcessor({api_.url("", "https"), kToken, std::move(ca), std::move(ca_path)}, false);
  }

  const std::string kubectl_ = testing::program_on_path("kubectl");
  testing::TempDir dir_{"morvane-real-kubectl"};
  testing::TestCa ca_;
  testing::FakeVendor api_{dir_.path(), Json{{"tls", ca_.tls()}, {"routes", kube_api_routes()}}};
  const fs::path home_ = dir_.path() / "home";
  const fs::path temp_ = dir_.path() / "tmp";
  const fs::path kubeconfig_ = dir_.path() / "kubeconfig";
  testing::FakeCliPath cli_{dir_.path(), ""};
  // kubectl keeps its discovery cache under HOME; the runner's private
  // directories go under TMPDIR.
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv temp_env_{"TMPDIR", temp_.string()};
  ScopedEnv kubeconfig_env_{"KUBECONFIG", kubeconfig_.string()};
};

TEST_F(RealKubectl, NativeModeReadsVersionDiscoveryAndPodsWithTheUsersKubeconfig) {
  KubectlApiProcessor native({}, true);
  EXPECT_TRUE(native.test_connection());
  EXPECT_EQ(cli_.logged_argv(), (std::vector<std::string>{std::string(morvane::command::kKubectlRequestTrace), "version", "--output=json"}));

  const std::string listed = native.execute_command("kubectl get pods");
  EXPECT_NE(listed.find("web-1"), std::string::npos) << listed;
  EXPECT_NE(listed.find("api-2"), std::string::npos) << listed;
  EXPECT_TRUE(requested("/version"));
  EXPECT_TRUE(requested("/api/v1/namespaces/default/pods"));
  for (const auto& request : api_.requests()) {
    EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + kToken) << request.dump();
  }

  // Only the fixed text filters may follow, and they see kubectl's output.
  const std::string web = native.execute_command("get pods | grep web");
  EXPECT_NE(web.find("web-1"), std::string::npos) << web;
  EXPECT_NE(web.find("web-3"), std::string::npos) << web;
  EXPECT_EQ(web.find("api-2"), std::string::npos) << web;
}

TEST_F(RealKubectl, QuotedWordsReachTheServerWholeAndShellSyntaxNeverRuns) {
  KubectlApiProcessor native({}, true);
  EXPECT_EQ(native.execute_command("get pods -o 'jsonpath={range .items[*]}{.metadata.name} {end}'"),
            "web-1 api-2 web-3 ");
  (void)native.execute_command("get pods -l 'app in (web, api)'");
  const auto seen = requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("labelSelector=app+in+%28web%2C+api%29"), std::string::npos) << seen.back();

  cli_.clear_log();
  const size_t before = requests().size();
  for (const std::string command : {"get pods; id", "get pods $(id)", "get pods -l $(id)", "get pods | sh"}) {
    EXPECT_THROW((void)native.execute_command(command), ToolkitError) << command;
  }
  EXPECT_TRUE(cli_.logged_argv().empty());
  EXPECT_EQ(requests().size(), before);
}

// The token reaches kubectl only inside the private kubeconfig, and that
// kubeconfig is gone after the run, whether kubectl succeeded or not.
TEST_F(RealKubectl, TokenModeKeepsTheTokenOffArgvAndLeavesNoKubeconfig) {
  ScopedEnv no_kubeconfig("KUBECONFIG", nullptr);
  struct Case {
    KubectlApiProcessor runner;
    std::string what;
  };
  std::vector<Case> cases;
  cases.push_back({token_mode(ca_base64()), "the CA as data"});
  cases.push_back({token_mode({}, ca_.ca_file().string()), "the CA as a path"});
  for (auto& c : cases) {
    cli_.clear_log();
    EXPECT_TRUE(c.runner.test_connection()) << c.what;
    const std::string listed = c.runner.execute_command("get pods -o name");
    EXPECT_NE(listed.find("pod/web-1"), std::string::npos) << c.what << ": " << listed;
    const std::string missing = c.runner.execute_command("get pods -n nowhere-ns -o name");
    EXPECT_EQ(missing.find("pod/"), std::string::npos) << c.what << ": " << missing;

    const auto argv = cli_.logged_argv();
    ASSERT_FALSE(argv.empty()) << c.what;
    size_t kubeconfigs = 0;
    for (const auto& word : argv) {
      EXPECT_EQ(word.find(kToken), std::string::npos) << c.what << ": " << word;
      EXPECT_EQ(word.find("insecure"), std::string::npos) << c.what << ": " << word;
      if (word.rfind("--kubeconfig=", 0) == 0) {
        ++kubeconfigs;
        const fs::path config = word.substr(13);
        EXPECT_EQ(config.parent_path().parent_path(), temp_) << word;
        EXPECT_FALSE(fs::exists(config.parent_path())) << word;
      }
    }
    EXPECT_EQ(kubeconfigs, 3u) << c.what;
    EXPECT_TRUE(left_behind().empty()) << c.what;
  }
  for (const auto& request : api_.requests()) {
    EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + kToken) << request.dump();
  }
}

// kubectl follows a redirect wherever it leads, the cluster's token and
// client certificate with it, and offers no way to refuse one: its proxy lets
// it connect nowhere but the cluster's server, so a redirect to another host,
// another port or plain http reaches nothing, and the run is told as a
// redirect that was not followed. A command may not take the trace away
// with its own --vmodule.
TEST_F(RealKubectl, ARedirectElsewhereNeverConnectsAndIsToldSo) {
  const Json taken = kube_object(
      {{"kind", "PodList"}, {"apiVersion", "v1"}, {"metadata", Json::object()}, {"items", Json::array({pod("from-elsewhere")})}});
  const testing::FakeVendor plain_elsewhere(dir_.path(), Json{{"routes", {{"/taken/pods", taken}}}}, true, "plain");
  const testing::FakeVendor tls_elsewhere(dir_.path(), Json{{"tls", ca_.tls()}, {"routes", {{"/taken/pods", taken}}}},
                                          true, "tls");
  const std::string api_port = api_.url().substr(api_.url().rfind(':') + 1);
  struct Case {
    std::string name;
    int status;
    std::string location;
    std::string told;  // where the text says kubectl was sent
  };
  const std::vector<Case> cases = {
      {"another-port", 302, plain_elsewhere.url("/taken/pods?sig=s3cr3t"), plain_elsewhere.url("/taken/pods")},
      {"another-port-tls", 307, tls_elsewhere.url("/taken/pods", "https"), tls_elsewhere.url("/taken/pods", "https")},
      {"another-host", 302, "https://localhost:" + api_port + "/taken/pods", "https://localhost:" + api_port},
      {"plain-http", 307, "http://127.0.0.1:" + api_port + "/taken/pods", "http://127.0.0.1:" + api_port},
  };
  Json routes = kube_api_routes();
  for (const auto& c : cases) {
    routes["GET /api/v1/namespaces/" + c.name + "/pods"] = {{"redirect", c.location}, {"status", c.status}};
  }
  routes["/taken/pods"] = taken;
  routes["GET /api/v1/namespaces/near/pods"] = {{"redirect", api_.url("/api/v1/namespaces/near/pods-moved", "https")}};
  Json near_pod = pod("near-1");
  near_pod["metadata"]["namespace"] = "near";
  routes["GET /api/v1/namespaces/near/pods-moved"] = kube_object(
      {{"kind", "PodList"}, {"apiVersion", "v1"}, {"metadata", Json::object()}, {"items", Json::array({near_pod})}});
  api_.replace(Json{{"tls", ca_.tls()}, {"routes", routes}});

  KubectlApiProcessor native({}, true);
  for (auto runner : {token_mode({}, ca_.ca_file().string()), native}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string told =
          testing::failure_text<ToolkitError>([&] { runner.execute_command("get pods -n " + c.name); });
      EXPECT_NE(told.find("redirected kubectl to another host"), std::string::npos) << told;
      EXPECT_NE(told.find("the worker did not let kubectl connect there"), std::string::npos) << told;
      EXPECT_NE(told.find(c.told), std::string::npos) << told;
      EXPECT_EQ(told.find("from-elsewhere"), std::string::npos) << told;
      EXPECT_EQ(told.find("s3cr3t"), std::string::npos) << told;
    }
  }
  // Nothing reached another host, nor the cluster's own port by another name
  // or scheme: no token, no client certificate, no request at all.
  EXPECT_TRUE(plain_elsewhere.requests().empty());
  EXPECT_TRUE(tls_elsewhere.requests().empty());
  EXPECT_FALSE(requested("/taken/pods"));

  // A redirect within the cluster's own server is no failure, and the trace
  // leaves nothing behind in what kubectl says.
  auto runner = token_mode({}, ca_.ca_file().string());
  const std::string near = runner.execute_command("get pods -n near -o name");
  EXPECT_NE(near.find("pod/near-1"), std::string::npos) << near;
  const std::string missing = runner.execute_command("get pods -n nowhere-ns -o name");
  EXPECT_EQ(missing.find("round_trippers"), std::string::npos) << missing;

  const std::string refused =
      testing::failure_text<ToolkitError>([&] { runner.execute_command("get pods --vmodule=round_trippers=0"); });
  EXPECT_NE(refused.find("--vmodule"), std::string::npos) << refused;
}

// A hostile answer that inflates without end (a 1 MiB gzip body of a
// gigabyte-long pod list) stops kubectl at its memory bound, told as such;
// the listing is never shown.
TEST_F(RealKubectl, AGzipBombStopsKubectlAtItsMemoryBound) {
  // kubectl alone reserves about 1.3 GiB of address space as it starts.
  ScopedEnv bound("MORVANE_TEST_HELPER_MEMORY_MIB", "1700");
  Json routes = kube_api_routes();
  routes["GET /api/v1/namespaces/default/pods"] = {
      {"gzip_bomb",
       {{"head", R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[)"},
        {"unit", R"({"metadata":{"name":"bomb","namespace":"default"}},)"},
        {"times", 20'000'000},
        {"tail", R"({"metadata":{"name":"last","namespace":"default"}}]})"}}}};
  api_.replace(Json{{"tls", ca_.tls()}, {"routes", routes}});
  KubectlApiProcessor native({}, true);
  EXPECT_EQ(testing::failure_text<ToolkitError>([&] { (void)native.execute_command("get pods -o name"); }),
            "kubectl used more than 1700 MiB and was stopped.");
  EXPECT_TRUE(requested("/api/v1/namespaces/default/pods"));
}

// A server whose certificate the given CA (or, with none, the system's
// store) does not vouch for gets no request at all.
TEST_F(RealKubectl, AServerTheCaDoesNotVouchForIsRefused) {
  ScopedEnv no_kubeconfig("KUBECONFIG", nullptr);
  const testing::TestCa other;
  struct Case {
    KubectlApiProcessor runner;
    std::string what;
  };
  std::vector<Case> cases;
  cases.push_back({token_mode({}, other.ca_file().string()), "another CA"});
  cases.push_back({token_mode(), "no CA: the system store"});
  for (auto& c : cases) {
    const std::string answer = c.runner.execute_command("get pods");
    EXPECT_NE(answer.find("x509"), std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("web-1"), std::string::npos) << c.what << ": " << answer;
    EXPECT_THROW((void)c.runner.test_connection(), ToolkitError) << c.what;
    EXPECT_TRUE(left_behind().empty()) << c.what;
  }
  EXPECT_TRUE(api_.requests().empty());
}

// A busy cluster's 503 with an hour's Retry-After, which kubectl would sleep
// out, fails the test at once naming the status, the cluster's words and the
// wait, in either mode; kubectl never asks.
TEST_F(RealKubectl, ABusyClusterIsToldAtOnceWithItsWordsAndItsWait) {
  Json routes = kube_api_routes();
  routes["/version"] = testing::kubernetes_busy_answer("the control plane is being upgraded");
  api_.replace(Json{{"tls", ca_.tls()}, {"routes", routes}});
  struct Case {
    KubectlApiProcessor runner;
    std::string what;
  };
  std::vector<Case> cases;
  cases.push_back({KubectlApiProcessor({}, true), "native"});
  cases.push_back({token_mode(ca_base64()), "token"});
  size_t asked = 0;
  for (auto& c : cases) {
    const std::string text = testing::failure_text<ToolkitError>([&] { (void)c.runner.test_connection(); });
    EXPECT_NE(text.find("the cluster answered 503: the control plane is being upgraded; it asked to wait 3600 s "
                        "before trying again"),
              std::string::npos)
        << c.what << ": " << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << c.what << ": " << text;
    EXPECT_EQ(api_.requests().size(), ++asked) << c.what << ": only the probe asked";
    // A command is told the same way, within its own deadline, and kubectl
    // never runs.
    cli_.clear_log();
    const std::string command = testing::failure_text<ToolkitError>([&] { (void)c.runner.execute_command("get pods"); });
    EXPECT_NE(command.find("The cluster answered 503: the control plane is being upgraded; it asked to wait 3600 s"),
              std::string::npos)
        << c.what << ": " << command;
    EXPECT_NE(command.find("so kubectl was not run"), std::string::npos) << c.what << ": " << command;
    EXPECT_TRUE(cli_.logged_argv().empty()) << c.what;
    EXPECT_EQ(api_.requests().size(), ++asked) << c.what << ": only the probe asked";
  }
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(RealKubectl, AStalledServerIsStoppedAtTheTimeOut) {
  KubectlApiProcessor native({}, true);
  native.set_timeout(std::chrono::seconds{5});
  EXPECT_EQ(testing::failure_text<ToolkitError>(
                [&] { (void)native.execute_command("get --raw /api/v1/namespaces/stall/pods"); }),
            "The kubectl command did not finish within 5 seconds and was stopped.");
  EXPECT_TRUE(requested("/api/v1/namespaces/stall/pods"));
  pid_t kubectl = 0;
  std::ifstream(cli_.pid_path()) >> kubectl;
  ASSERT_GT(kubectl, 0);
  EXPECT_EQ(::kill(kubectl, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kubernetes_real_kubectl_test
}  // namespace morvane::toolkit
