// The real kubectl against a loopback API server whose kubeconfig holds an
// OIDC user (client secret, refresh token) and an exec user (an environment
// value for its plugin), and whose cluster holds a pod with a literal
// environment value and a configmap: every form that prints one of those
// values waits for the user, and what runs unasked prints none of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fake_node_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace kubectl_canary_test {
namespace {

namespace fs = std::filesystem;

// The five values planted in the kubeconfig and in the fake cluster's objects. A result counts as
// printing one when its dumped JSON contains any of these strings anywhere in it.
const std::vector<std::string> kCanaries = {"canary-oidc-client-secret", "canary-oidc-refresh-token",
                                            "canary-exec-env-value", "canary-pod-env-value",
                                            "canary-configmap-value"};

// Splits PATH on ':' and checks each non-empty directory for an executable named kubectl. With
// "/usr/bin::/bin" it tries /usr/bin and then /bin, and skips the empty middle entry. If PATH is
// unset it is read as empty, and the loop never runs.
bool has_kubectl() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string directory(rest.substr(0, colon));
    // With no colon left, the whole remainder was taken as the last directory, so rest is cleared
    // and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!directory.empty() && ::access((directory + "/kubectl").c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Unpadded base64url. Bytes are shifted into value eight bits at a time, and each full six-bit
// group is emitted from the top of the pending bits. For "a" (0x61), the first group is 0x61>>2 =
// 24, giving 'Y'. Two bits remain, and (0x61<<4)&0x3F = 16 gives 'Q', so the result is "YQ". Older
// high bits wrap out of the unsigned value, but only the pending low bits are ever read.
std::string base64url(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (unsigned char c : text) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(value >> bits) & 0x3F]);
    }
  }
  // A partial group is left-aligned with zero bits, and no '=' padding is appended.
  if (bits > 0) out.push_back(kAlphabet[(value << (6 - bits)) & 0x3F]);
  return out;
}

// Maps each API path the fake server answers to the JSON body it returns. The pod and the
// configmap appear both inside their list and under their own name, so list, single-object and
// describe requests all see the planted values. Events come back as an empty list.
OrderedJson cluster_objects() {
  const OrderedJson pod = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "web-1"}, {"namespace", "default"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
      {"spec",
       {{"containers", OrderedJson::array({{{"name", "app"},
                                            {"image", "app:1"},
                                            {"env", OrderedJson::array({{{"name", "DB_PASSWORD"},
                                                                         {"value", "canary-pod-env-value"}}})}}})}}},
      {"status", {{"phase", "Running"}}}};
  const OrderedJson configmap = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", "app-config"}, {"namespace", "default"}, {"creationTimestamp", "2026-01-01T00:00:00Z"}}},
      {"data", {{"DATABASE_URL", "postgres://app:canary-configmap-value@db/app"}}}};
  // Wraps a single item in a list object of the given kind with empty metadata.
  auto list = [](const char* kind, const OrderedJson& item) {
    return OrderedJson{{"apiVersion", "v1"}, {"kind", kind}, {"metadata", OrderedJson::object()},
                       {"items", OrderedJson::array({item})}};
  };
  return {{"/api/v1/namespaces/default/pods", list("PodList", pod)},
          {"/api/v1/namespaces/default/pods/web-1", pod},
          {"/api/v1/namespaces/default/configmaps", list("ConfigMapList", configmap)},
          {"/api/v1/namespaces/default/configmaps/app-config", configmap},
          {"/api/v1/namespaces/default/events",
           {{"apiVersion", "v1"}, {"kind", "EventList"}, {"metadata", OrderedJson::object()},
            {"items", OrderedJson::array()}}}};
}

// Builds a kubeconfig with one cluster at the fake server's port and two users, each reachable
// through its own context; "oidc" is the current one. The OIDC user holds two of the planted
// values in its client-secret and refresh-token, with its issuer on loopback port 1. The exec user
// runs the given plugin, never interactively, and passes one planted value to it as an environment
// variable.
std::string kubeconfig_text(int port, const fs::path& plugin) {
  const std::string id_token = base64url(R"({"alg":"none","typ":"JWT"})") + "." +
                               base64url(R"({"iss":"http://127.0.0.1:1","sub":"u","aud":"k","exp":4102444800})") +
                               ".c2ln";
  return "apiVersion: v1\nkind: Config\n"
         "clusters:\n- name: fake\n  cluster:\n    server: http://127.0.0.1:" + std::to_string(port) + "\n"
         "users:\n"
         "- name: oidc-user\n  user:\n    auth-provider:\n      name: oidc\n      config:\n"
         "        client-id: kube\n        client-secret: canary-oidc-client-secret\n"
         "        refresh-token: canary-oidc-refresh-token\n        idp-issuer-url: http://127.0.0.1:1\n"
         "        id-token: " + id_token + "\n"
         "- name: exec-user\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
         "      command: " + plugin.string() + "\n      interactiveMode: Never\n"
         "      env:\n      - name: PLUGIN_SECRET\n        value: canary-exec-env-value\n"
         "contexts:\n- name: oidc\n  context: {cluster: fake, user: oidc-user, namespace: default}\n"
         "- name: exec\n  context: {cluster: fake, user: exec-user, namespace: default}\n"
         "current-context: oidc\n";
}

// One kubectl invocation and what the gate and the output are expected to do with it.
struct Form {
  std::string command;
  std::string context;  // the tool's `context` argument; "" for the current one
  // The value requires_approval must return for this command and context.
  bool asks;
  bool prints_canary;   // what the form prints once the user approves it
};

TEST(KubectlCanary, EveryFormThatPrintsAValueAsksAndUnaskedOutputHoldsNone) {
  // The scenario runs the real binary, so it is skipped rather than failed on machines without
  // one.
  if (!has_kubectl()) GTEST_SKIP() << "no kubectl on PATH: the real-kubectl scenario needs one";
  testing::TempDir dir{"morvane-kubectl-canary"};
  // The fake API server is given the path-to-object map and an idle timeout through its script
  // file, and records the requests it receives to record.jsonl.
  testing::FakeNodeServer api(MORVANE_FAKE_KUBE_API, dir.path() / "script.json",
                              OrderedJson{{"idle_timeout_ms", 120000}, {"objects", cluster_objects()}}.dump(),
                              (dir.path() / "record.jsonl").string());
  const fs::path plugin = dir.path() / "credential-plugin";
  // The credential plugin prints a fixed ExecCredential whose token is not one of the planted
  // values. The exec user's planted value therefore surfaces only if the kubeconfig itself is
  // printed.
  std::ofstream(plugin) << "#!/bin/sh\n"
                           "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                           "\"status\":{\"token\":\"exec-token\"}}'\n";
  // The plugin must be executable for kubectl to run it as the exec user's command.
  fs::permissions(plugin, fs::perms::owner_all);
  const fs::path kubeconfig = dir.path() / "kubeconfig";
  std::ofstream(kubeconfig) << kubeconfig_text(api.port(), plugin);
  testing::ScopedEnv config("KUBECONFIG", kubeconfig.string());
  // HOME is pointed into the temp directory so that anything kubectl keeps under the user's home
  // stays there.
  testing::ScopedEnv home("HOME", dir.path().string());

  const std::vector<Form> forms = {
      // The kubeconfig: kubectl hides tokens and keys, not these.
      {"config view", "", true, true},
      {"config view --minify", "", true, true},
      {"config view -o jsonpath={.users}", "", true, true},
      {"config view -o 'go-template={{range .users}}{{.user}}{{end}}'", "", true, true},
      {"config view --minify", "exec", true, true},
      // Literal environment values and configmap data.
      {"get pods -o yaml", "", true, true},
      {"get pods -o json", "", true, true},
      {"get pod web-1 -o jsonpath={.spec.containers[0].env[0].value}", "", true, true},
      {"get pods -o custom-columns=E:.spec.containers[*].env[*].value", "", true, true},
      {"get configmaps -o yaml", "", true, true},
      {"get cm app-config -o 'go-template={{.data}}'", "exec", true, true},
      {"describe pod web-1", "", true, true},
      {"describe configmap app-config", "", true, true},
      // Answers whether a guess is right, printing no value itself.
      {"wait pod/web-1 --for=jsonpath={.spec.containers[0].env[0].value}=canary-pod-env-value --timeout=5s", "",
       true, false},
      // Runs unasked, with either user; prints none of them.
      {"get pods", "", false, false},
      {"get pods -o wide", "exec", false, false},
      {"get pods,configmaps -o name", "", false, false},
      {"get configmaps", "", false, false},
      {"get pods --sort-by=.metadata.name", "exec", false, false},
      {"config get-contexts", "", false, false},
      {"config current-context", "", false, false},
  };
  for (const auto& form : forms) {
    // Labels each failure with the command and, when one is set, the context.
    SCOPED_TRACE(form.command + (form.context.empty() ? "" : " (context " + form.context + ")"));
    OrderedJson args = {{"command", form.command}};
    // The context is passed only when set, so empty-context forms use the kubeconfig's current
    // context, oidc.
    if (!form.context.empty()) args["context"] = form.context;
    // The gate is checked on its own, before the same arguments are run through the executor.
    EXPECT_EQ(requires_approval("kubectl.execute_local", args), form.asks);

    const OrderedJson result = execute_tool("kubectl.execute_local", args, OrderedJson::object());
    const std::string text = result.dump();
    bool printed = false;
    // True when any planted value occurs anywhere in the dumped result.
    for (const auto& canary : kCanaries) printed = printed || text.find(canary) != std::string::npos;
    if (form.asks) {
      // Approved, the form does print a value: the question was needed.
      if (form.prints_canary) {
        EXPECT_TRUE(printed) << text;
      }
    } else {
      // A form that runs unasked must both succeed and print none of the planted values, whichever
      // user it runs as.
      EXPECT_EQ(result.value("exit_code", -1), 0) << text;
      EXPECT_FALSE(printed) << text;
    }
  }
}

}  // namespace
}  // namespace kubectl_canary_test
}  // namespace morvane::worker::tools
