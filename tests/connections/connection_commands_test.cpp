// The shell's connection and context commands against the real worker that
// the shell carries, in a temporary HOME: the texts the interface shows, the
// printed lines (key names, never values), and what a save sets up.
#include "shell/connections/connection_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "shell/app/setup.h"
#include "tests/shell/bridge_test_support.h"
#include "tests/shell/test_support.h"
#include "tests/support/fake_cli.h"
#include "tests/support/fake_vendor.h"

namespace shell {
namespace connection_commands_test {
namespace {

namespace fs = std::filesystem;
using platform::CommandOutcome;
using testing::Json;
using Stream = morvane::ConsoleStream;

// The forms below carry this value, and TearDown fails the test if any out or err line holds it.
constexpr std::string_view kSecret = "form-secret-never-printed";

//! What the interface reads of an outcome: the value's text or the error.
std::string shown(const CommandOutcome& outcome) {
  // Errors get an "error: " prefix. A string value is shown bare, and any other value as its JSON
  // dump.
  if (!outcome.ok()) return "error: " + outcome.error();
  return outcome.value().is_string() ? outcome.value().get<std::string>() : outcome.value().dump();
}

TEST(ConnectionTestTexts, EachReplyBecomesTheTextTheInterfaceShows) {
  struct Case {
    std::string type;
    Json reply;
    std::string text;
  };
  // The cases show that "connected" must be the boolean true; the string "true" counts as a
  // failure. A kubernetes success names its context ("default" when none is given) and adds the
  // server only when the reply has one. A kubernetes failure checks kubeconfig_exists first, then
  // kubectl_installed.
  const Case cases[] = {
      {"grafana", {{"connected", true}, {"source", "grafana"}}, "✅ grafana connection successful for 'Main'"},
      {"grafana", {{"connected", false}, {"error", "401 Unauthorized"}}, "error: ❌ grafana connection failed: 401 Unauthorized"},
      {"grafana", {{"connected", false}}, "error: ❌ grafana connection failed: Connection failed"},
      {"kubernetes", {{"connected", true}, {"context", "kind-dev"}, {"server_version", "v1.32.4"}},
       "✅ kubernetes connection successful for 'Main' (context: kind-dev, server: v1.32.4)"},
      {"kubernetes", {{"connected", true}, {"context", "kind-dev"}},
       "✅ kubernetes connection successful for 'Main' (context: kind-dev)"},
      {"kubernetes", {{"connected", true}}, "✅ kubernetes connection successful for 'Main' (context: default)"},
      {"kubernetes", {{"connected", false}, {"error", "no file"}, {"kubeconfig_exists", false}},
       "error: ❌ Kubeconfig not found: no file"},
      {"kubernetes", {{"connected", false}, {"error", "no kubectl"}, {"kubeconfig_exists", true}, {"kubectl_installed", false}},
       "error: ❌ kubectl not installed: no kubectl"},
      {"kubernetes", {{"connected", false}, {"error", "refused"}, {"kubeconfig_exists", true}, {"kubectl_installed", true}},
       "error: ❌ kubernetes connection failed: refused"},
      {"aws", {{"connected", true}, {"account", "1"}}, "✅ aws connection successful for 'Main'"},
      // A failed request reaches the shell as {"error": ...}: a failure,
      // whatever words its text holds.
      {"github", {{"error", "Credentials not loaded"}}, "error: ❌ github connection failed: {\"error\":\"Credentials not loaded\"}"},
      {"sentry", {{"error", "test was unsuccessful"}},
       "error: ❌ sentry connection failed: {\"error\":\"test was unsuccessful\"}"},
      {"datadog", {{"connected", "true"}}, "error: ❌ datadog connection failed: Connection failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    EXPECT_EQ(shown(connections::judge_test_reply(c.type, "Main", c.reply)), c.text);
  }
  // Some types map to a worker method of their own, and others to the shared test_connection.
  EXPECT_EQ(connections::test_method_for("sentry"), "test_connection_working");
  EXPECT_EQ(connections::test_method_for("gcp"), "test_gcp_connection");
  EXPECT_EQ(connections::test_method_for("loki"), "test_connection");
}

class ConnectionCommands : public testing::ShellWithWorker {
 protected:
  // After the base TearDown, every captured line of both streams is searched for kSecret; an empty
  // prefix matches every line.
  void TearDown() override {
    ShellWithWorker::TearDown();
    for (const auto stream : {Stream::Out, Stream::Err}) {
      for (const auto& line : console_.starting_with(stream, "")) {
        EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      }
    }
  }
  // One cluster and one context per pair, each context named after its cluster, all sharing a
  // single token user. The file is written to HOME/.kube/config.
  void write_kubeconfig(const std::vector<std::pair<std::string, std::string>>& contexts, const std::string& current) {
    std::string text = "apiVersion: v1\nkind: Config\nclusters:\n";
    for (const auto& [name, server] : contexts) text += "- name: " + name + "\n  cluster:\n    server: " + server + "\n";
    text += "contexts:\n";
    for (const auto& [name, server] : contexts) {
      text += "- name: " + name + "\n  context:\n    cluster: " + name + "\n    user: u\n";
    }
    text += "current-context: " + current + "\nusers:\n- name: u\n  user:\n    token: t\n";
    fs::create_directories(home_.path() / ".kube");
    std::ofstream(home_.path() / ".kube" / "config") << text;
  }
  std::string current_context() {
    auto reply = command("get_kubernetes_context");
    // Gives "" when the command fails or its reply has no string context.
    return reply.ok() && reply.value()["context"].is_string() ? reply.value()["context"].get<std::string>() : "";
  }

  // The worker starts with these: a HOME of its own and the test's
  // programs first on PATH.
  testing::TempDir home_;
  // With HOME set here and KUBECONFIG given no value, the worker reads HOME/.kube/config under the
  // temporary folder.
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv kubeconfig_env_{"KUBECONFIG", nullptr};
  testing::TempDir bin_;
  morvane::testing::FakeCliPath path_{bin_.path(), ""};
};

TEST_F(ConnectionCommands, TestsThroughTheWorkerWithTheConvertedForm) {
  testing::TempDir fakes;
  // The fake vendor answers under /ok with an empty datasource list and a version, and refuses /no
  // with 401.
  morvane::testing::FakeVendor grafana(
      fakes.path(), Json{{"routes",
                          {{"GET /ok/api/datasources", {{"json", Json::array()}}},
                           {"GET /ok/version", {{"json", {{"gitVersion", "v1.32.4"}}}}},
                           {"GET /no/api/datasources", {{"status", 401}, {"json", {{"message", "invalid API key"}}}}}}}});
  // While the bridge is stopped, the shell answers with its bridge error; the bridge is then
  // started again for the remaining calls.
  ASSERT_TRUE(command("stop_python_bridge").ok());
  EXPECT_EQ(shown(command("test_connector_connection",
                          {{"connectorType", "grafana"}, {"connectorName", "Main"}, {"credentials", Json::object()}})),
            "error: Worker bridge not available: Worker bridge is not running. Call start_python_bridge first.. "
            "Please ensure the Worker worker is running.");
  ASSERT_TRUE(command("start_python_bridge").ok());
  const auto test = [&](const std::string& type, const Json& form) {
    return shown(command("test_connector_connection",
                         {{"connectorType", type}, {"connectorName", "Main"}, {"credentials", form}}));
  };
  EXPECT_EQ(test("grafana", {{"host", grafana.url("/ok")}, {"apiKey", kSecret}}),
            "✅ grafana connection successful for 'Main'");
  const std::string failed = test("grafana", {{"host", grafana.url("/no")}, {"apiKey", kSecret}});
  EXPECT_TRUE(failed.starts_with("error: ❌ grafana connection failed: ")) << failed;
  // The shell converts accessKey and secretKey into the worker's entry, and the worker refuses the
  // empty secret.
  EXPECT_EQ(test("aws", {{"accessKey", "AKIA"}, {"secretKey", ""}}),
            "error: ❌ aws connection failed: AWS Access Key and Secret Key are required");
  // The temporary HOME has no kubeconfig yet.
  EXPECT_EQ(test("kubernetes", Json::object()),
            "error: ❌ Kubeconfig not found: Kubeconfig file not found at ~/.kube/config. Please configure kubectl first.");
  // The context's server is the fake's /ok prefix, whose /version route supplies the server
  // version in the text.
  write_kubeconfig({{"up", grafana.url("/ok")}}, "up");
  EXPECT_EQ(test("kubernetes", {{"context", "up"}}),
            "✅ kubernetes connection successful for 'Main' (context: up, server: v1.32.4)");
  // An unknown type fails while the shell converts the form, before the worker is asked.
  EXPECT_EQ(shown(command("test_connector_connection",
                          {{"connectorType", "nothing-known"}, {"connectorName", "Main"}, {"credentials", Json::object()}})),
            "error: Failed to convert credentials: Unsupported connector type: nothing-known");
  // The console names the form's keys but never prints their values.
  EXPECT_TRUE(console_.has(Stream::Out, "📥 Received credentials from frontend: keys [apiKey, host]"));
  EXPECT_FALSE(console_.starting_with(Stream::Out, "📤 Sending credentials to Worker bridge: keys [").empty());

  // The bridge check reports the bridge status and a ping, plus a connection test that fails
  // because nothing has been loaded through it.
  auto via = command("test_connector_via_bridge", {{"connectorType", "grafana"}, {"connectorName", "Main"}});
  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_EQ(via.value()["bridge_status"], "active");
  EXPECT_EQ(via.value()["ping"], (Json{{"status", "ok"}, {"message", "pong"}}));
  EXPECT_EQ(via.value()["connection_test"], (Json{{"error", "Credentials not loaded"}}));
}

TEST_F(ConnectionCommands, ContextCommandsAndTheKubernetesSave) {
  testing::TempDir fakes;
  morvane::testing::FakeVendor api(fakes.path(), Json{{"routes", {{"GET /up/version", {{"json", {{"gitVersion", "v1.32.4"}}}}}}}});
  // "broken" points at a prefix that has no route on the fake.
  write_kubeconfig({{"first", api.url("/up")}, {"second", api.url("/up")}, {"broken", api.url("/gone")}}, "first");
  auto all = command("get_all_kubernetes_contexts");
  ASSERT_TRUE(all.ok()) << all.error();
  // Contexts come back here in name order, with "first" as the current one.
  EXPECT_EQ(all.value()["contexts"], (Json{"broken", "first", "second"}));
  EXPECT_EQ(all.value()["current_context"], "first");
  // A context name starting with '-' is refused, and the current context stays as it was.
  EXPECT_EQ(command("switch_kubernetes_context", {{"context", "-x"}}).value()["success"], false);
  EXPECT_EQ(current_context(), "first");

  // A save switches to the saved context, and back when that context fails.
  const auto save = [&](const std::string& context) {
    return shown(command("save_connector_credentials",
                         {{"connectorType", "kubernetes"}, {"credentials", {{"context", context}}}}));
  };
  EXPECT_EQ(save("second"), "Credentials for kubernetes saved successfully");
  EXPECT_EQ(current_context(), "second");
  // Saving "broken" still reports success, but the worker switches back to "second" and prints
  // that it did.
  EXPECT_EQ(save("broken"), "Credentials for kubernetes saved successfully");
  EXPECT_EQ(current_context(), "second");
  EXPECT_TRUE(console_.has(Stream::Out, "↩️ Switched back to Kubernetes context second"));
}

TEST_F(ConnectionCommands, ACloudSaveSetsTheUsersProfileAndATestDoesNot) {
  // This fake prints the same identity on every run, whatever its arguments.
  path_.add_program("aws", "echo '{\"Account\":\"1\",\"Arn\":\"arn:aws:iam::1:user/ci\",\"UserId\":\"U\"}'");
  const Json form{{"accessKey", "AKIAEXAMPLE"}, {"secretKey", kSecret}, {"region", "eu-west-1"}};
  EXPECT_EQ(shown(command("test_connector_connection",
                          {{"connectorType", "aws"}, {"connectorName", "Main"}, {"credentials", form}})),
            "✅ aws connection successful for 'Main'");
  // The test call leaves HOME without a .aws folder; only the save writes the user's credentials
  // file.
  EXPECT_FALSE(fs::exists(home_.path() / ".aws"));
  EXPECT_EQ(shown(command("save_connector_credentials", {{"connectorType", "aws"}, {"credentials", form}})),
            "Credentials for aws saved successfully");
  std::ifstream in(home_.path() / ".aws" / "credentials");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(text.find("aws_secret_access_key = " + std::string(kSecret)), std::string::npos) << text;
}

}  // namespace
}  // namespace connection_commands_test
}  // namespace shell
