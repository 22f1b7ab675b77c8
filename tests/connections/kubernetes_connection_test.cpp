// The Kubernetes connection test and the context methods through the
// worker's dispatcher, with the real kubectl against a loopback API server
// and the kubeconfig in a temporary HOME; kubectl's error texts through a
// fake kubectl.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/fake_cli.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/kubernetes_walk_table.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/worker/worker_test_support.h"
#include "worker/connections/local_programs.h"
#include "worker/dispatcher.h"
#include "worker/tools/command_tools.h"

namespace morvane::worker {
namespace kubernetes_connection_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::FakeCliPath;
using morvane::testing::FakeVendor;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

//! A loopback port bound but not listening: a connection there is refused
//! for as long as this lives.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

//! A kubeconfig of named contexts, each a cluster at its own server address.
std::string kubeconfig(const std::vector<std::pair<std::string, std::string>>& contexts, const std::string& current) {
  std::string clusters, context_list, users = "users:\n- name: tester\n  user:\n    token: kube-token-never-shown\n";
  for (const auto& [name, server] : contexts) {
    clusters += "- name: " + name + "\n  cluster:\n    server: " + server + "\n";
    context_list += "- name: " + name + "\n  context:\n    cluster: " + name + "\n    user: tester\n";
  }
  return "apiVersion: v1\nkind: Config\nclusters:" + (clusters.empty() ? " []\n" : "\n" + clusters) +
         "contexts:" + (context_list.empty() ? " []\n" : "\n" + context_list) + "current-context: \"" + current + "\"\n" +
         users;
}

class KubernetesConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    connections::ConnectionSettings settings;
    settings.kubectl_version_timeout = std::chrono::seconds(1);
    connections::set_connection_settings(settings);
  }
  void TearDown() override { connections::set_connection_settings({}); }

  void write_kubeconfig(const std::string& text) {
    fs::create_directories(home_.path() / ".kube");
    std::ofstream(home_.path() / ".kube" / "config") << text;
  }
  std::string read_kubeconfig() const {
    std::ifstream in(home_.path() / ".kube" / "config");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  OrderedJson call(std::string_view method, OrderedJson params = OrderedJson::object()) {
    return dispatcher_.handle_message(OrderedJson{{"id", 1}, {"method", method}, {"params", std::move(params)}});
  }

  TempDir home_{"morvane-kube-home"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv kubeconfig_env_{"KUBECONFIG", nullptr};
  worker::testing::TestContext test_;
  Dispatcher dispatcher_{test_.context};
};

TEST_F(KubernetesConnection, RealKubectlReportsEachClusterOfTheCurrentContext) {
  TempDir fake_dir("morvane-kube-api");
  // A cluster that sends kubectl elsewhere: the other server gets nothing.
  FakeVendor elsewhere(fake_dir.path(), OrderedJson{{"routes", {{"/version", {{"json", {{"major", "9"}}}}}}}}, true,
                       "elsewhere");
  FakeVendor api(fake_dir.path(),
                 OrderedJson{{"routes",
                       {{"GET /up/version", {{"json", {{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.4"}}}}},
                        {"GET /moved/version", {{"status", 307}, {"redirect", elsewhere.url("/version")}}},
                        {"GET /denied/version",
                         {{"status", 401},
                          {"json", {{"kind", "Status"}, {"status", "Failure"}, {"reason", "Unauthorized"}, {"code", 401}}}}},
                        {"GET /stalled/version", {{"stall", true}}},
                        // kubectl would sleep the hour out; the test tells it at once.
                        {"GET /busy/version",
                         morvane::testing::kubernetes_busy_answer("the control plane is being upgraded")}}}});
  RefusingPort refusing;
  write_kubeconfig(kubeconfig({{"up", api.url("/up")},
                               {"moved", api.url("/moved")},
                               {"denied", api.url("/denied")},
                               {"stalled", api.url("/stalled")},
                               {"busy", api.url("/busy")},
                               {"down", "http://127.0.0.1:" + std::to_string(refusing.port())}},
                              "up"));
  struct Case {
    std::string context;
    bool connected;
    std::string error;
  };
  const Case cases[] = {
      {"up", true, ""},
      {"denied", false, "Authentication failed. Check your kubeconfig credentials. (context: denied)"},
      {"down", false, "Connection refused. Is your Kubernetes cluster running? (context: down)"},
      {"stalled", false, "Connection timed out. Cluster may be unreachable or slow. (context: stalled)"},
      {"moved", false,
       "The cluster's API server redirected kubectl to another host (" + api.url() + " sent kubectl to " +
           elsewhere.url("/version") +
           "); the worker did not let kubectl connect there, so none of the cluster's credentials reached that host, "
           "and the command has no answer from the cluster. (context: moved)"},
      {"busy", false,
       "Cluster not ready: the cluster answered 503: the control plane is being upgraded; it asked to wait 3600 s "
       "before trying again (context: busy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    ASSERT_EQ(call("switch_kubernetes_context", {{"context", c.context}}),
              (OrderedJson{{"success", true}, {"context", c.context}, {"error", nullptr}}));
    const OrderedJson reply = call("test_kubernetes_connection", {{"credentials", {{"context", c.context}}}});
    EXPECT_EQ(reply["connected"], c.connected);
    EXPECT_EQ(reply["source"], "kubernetes");
    EXPECT_EQ(reply["context"], c.context);
    EXPECT_EQ(reply["kubeconfig_exists"], true);
    EXPECT_EQ(reply["kubectl_installed"], true);
    if (c.connected) {
      EXPECT_EQ(reply["server_version"], "v1.32.4");
      EXPECT_FALSE(reply.contains("error"));
    } else {
      EXPECT_EQ(reply["error"], c.error);
    }
  }
  EXPECT_EQ(test_.log_file.content().find("kube-token-never-shown"), std::string::npos);
  // kubectl itself never reached it. (A kubectl dispatcher asks the server
  // for its version before a config command, directly for a loopback server
  // such as this one; over plain http it sends no credential.)
  for (const auto& request : elsewhere.requests()) {
    EXPECT_NE(request["headers"].value("user-agent", "").rfind("kubectl/", 0), 0u) << request.dump();
    EXPECT_FALSE(request["headers"].contains("authorization")) << request.dump();
  }
}

// The agent's kubectl tool asks the cluster first too: a busy one asking for
// a wait past the call's time-out ends the call at once with its status and
// words, and kubectl (which would sleep the wait out) never runs.
TEST_F(KubernetesConnection, AKubectlCallToABusyClusterEndsAtOnceWithItsWords) {
  TempDir fake_dir("morvane-kube-api");
  FakeVendor api(fake_dir.path(),
                 OrderedJson{{"routes", {{"GET /busy/version", morvane::testing::kubernetes_busy_answer("upgrading")}}}});
  write_kubeconfig(kubeconfig({{"busy", api.url("/busy")}}, "busy"));
  const OrderedJson result = tools::execute_kubectl_local({{"command", "get pods"}, {"timeout", 60}});
  EXPECT_EQ(result, (OrderedJson{{"success", false},
                                 {"error",
                                  "The cluster answered 503: upgrading; it asked to wait 3600 s before trying again; "
                                  "that is past what is left of the command's 60 s, so kubectl was not run."},
                                 {"command", "kubectl get pods"}}));
  EXPECT_EQ(api.requests().size(), 1u);
}

// The context chosen in the form is the one tested; the user's current
// context stays as it was.
TEST_F(KubernetesConnection, TheChosenContextIsTestedWithoutSwitchingTheCurrentOne) {
  TempDir fake_dir("morvane-kube-api");
  FakeVendor api(fake_dir.path(),
                 OrderedJson{{"routes",
                       {{"GET /up/version", {{"json", {{"major", "1"}, {"minor", "32"}, {"gitVersion", "v1.32.4"}}}}},
                        {"GET /denied/version", {{"status", 401}, {"json", {{"kind", "Status"}, {"code", 401}}}}}}}});
  write_kubeconfig(kubeconfig({{"up", api.url("/up")}, {"denied", api.url("/denied")}}, "up"));
  const OrderedJson denied = call("test_kubernetes_connection", {{"credentials", {{"context", "denied"}}}});
  EXPECT_EQ(denied["connected"], false);
  EXPECT_EQ(denied["context"], "denied");
  const OrderedJson up = call("test_kubernetes_connection", {{"credentials", {{"context", "up"}}}});
  EXPECT_EQ(up["connected"], true);
  EXPECT_EQ(up["context"], "up");
  EXPECT_EQ(call("get_kubernetes_context"), (OrderedJson{{"success", true}, {"context", "up"}}));
  // A name kubectl could read as an option runs nothing.
  const OrderedJson refused = call("test_kubernetes_connection", {{"credentials", {{"context", "--kubeconfig=/etc/x"}}}});
  EXPECT_EQ(refused["connected"], false);
  EXPECT_EQ(refused["context"], "--kubeconfig=/etc/x");
}

TEST_F(KubernetesConnection, ListsAndSwitchesContextsAndRefusesOptionLikeNames) {
  write_kubeconfig(kubeconfig({{"alpha", "http://127.0.0.1:1"}, {"beta", "http://127.0.0.1:1"},
                               {"gke_proj_zone_gamma", "http://127.0.0.1:1"}},
                              "alpha"));
  EXPECT_EQ(call("get_all_kubernetes_contexts"),
            (OrderedJson{{"success", true},
                  {"contexts", {"alpha", "beta", "gke_proj_zone_gamma"}},
                  {"current_context", "alpha"},
                  {"error", nullptr}}));
  EXPECT_EQ(call("switch_kubernetes_context", {{"context", "beta"}})["success"], true);
  EXPECT_EQ(call("get_kubernetes_context"), (OrderedJson{{"success", true}, {"context", "beta"}}));

  const std::string before = read_kubeconfig();
  for (const OrderedJson& name : {OrderedJson("-x"), OrderedJson("--kubeconfig=/etc/passwd"), OrderedJson("bad\nname")}) {
    SCOPED_TRACE(name.dump());
    const OrderedJson reply = call("switch_kubernetes_context", {{"context", name}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_TRUE(reply["context"].is_null());
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Context name ")) << reply.dump();
  }
  for (const OrderedJson& params : {OrderedJson::object(), OrderedJson{{"context", ""}}, OrderedJson{{"context", nullptr}}}) {
    EXPECT_EQ(call("switch_kubernetes_context", params),
              (OrderedJson{{"success", false}, {"context", nullptr}, {"error", "No context specified"}}));
  }
  const OrderedJson unknown = call("switch_kubernetes_context", {{"context", "nowhere"}});
  EXPECT_EQ(unknown["success"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("nowhere"), std::string::npos) << unknown.dump();
  EXPECT_EQ(read_kubeconfig(), before);
}

TEST_F(KubernetesConnection, AKubeconfigWithoutContextsAndNoneAtAll) {
  write_kubeconfig(kubeconfig({}, ""));
  EXPECT_EQ(call("get_all_kubernetes_contexts"),
            (OrderedJson{{"success", true}, {"contexts", OrderedJson::array()}, {"current_context", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(call("get_kubernetes_context"),
            (OrderedJson{{"success", false}, {"context", nullptr}, {"error", "No current context found. Is kubectl configured?"}}));

  fs::remove_all(home_.path() / ".kube");
  EXPECT_EQ(call("get_all_kubernetes_contexts"),
            (OrderedJson{{"success", false},
                  {"contexts", OrderedJson::array()},
                  {"current_context", nullptr},
                  {"error", "Kubeconfig file not found at ~/.kube/config"}}));
  EXPECT_EQ(call("test_kubernetes_connection"),
            (OrderedJson{{"connected", false},
                  {"source", "kubernetes"},
                  {"context", "none"},
                  {"error", "Kubeconfig file not found at ~/.kube/config. Please configure kubectl first."},
                  {"kubeconfig_exists", false}}));
}

TEST_F(KubernetesConnection, KubectlErrorTextsBecomeTheirAdvice) {
  write_kubeconfig(kubeconfig({{"ctx", "http://127.0.0.1:1"}}, "ctx"));
  TempDir bin_dir("morvane-kube-fake");
  FakeCliPath path(bin_dir.path(), "");
  const std::string long_text(300, 'z');
  struct Case {
    std::string stderr_text;
    std::string error;
  };
  const Case cases[] = {
      {"x509: certificate signed by unknown authority", "Certificate error. Your kubeconfig may have invalid certificates. (context: ctx)"},
      {"Error from server (Forbidden): version is forbidden", "Authentication failed. Check your kubeconfig credentials. (context: ctx)"},
      {"error: You must be logged in to the server", "Authentication failed. Check your kubeconfig credentials. (context: ctx)"},
      {"The connection to the server 127.0.0.1:1 was refused", "Connection refused. Is your Kubernetes cluster running? (context: ctx)"},
      {"dial tcp: lookup cluster.invalid: no such host", "Cannot resolve cluster hostname. Check your network connection. (context: ctx)"},
      {long_text, "Connection failed: " + std::string(150, 'z')},
      {"", "Connection failed: Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    path.add_program("kubectl",
                     "if [ \"$2\" = current-context ]; then echo ctx; exit 0; fi\nprintf '%s' '" + c.stderr_text +
                         "' >&2\nexit 1");
    const OrderedJson reply = call("test_kubernetes_connection");
    EXPECT_EQ(reply["connected"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  path.add_program("kubectl", "if [ \"$2\" = current-context ]; then echo ctx; exit 0; fi\necho '{\"clientVersion\":{}}'");
  EXPECT_EQ(call("test_kubernetes_connection")["error"],
            "Cluster unreachable. Check if your cluster is running and kubeconfig context 'ctx' is valid.");
}

}  // namespace
}  // namespace kubernetes_connection_test
}  // namespace morvane::worker
