/*
 * Registers five commands that the worker answers: two connector tests and three Kubernetes
 * context commands. test_connector_connection converts the form's credentials into
 * credentials-file keys with entry_from_form, pings the worker bridge, logs the SDK status, calls
 * the connector's test method with the converted credentials inline, and passes the reply to
 * judge_test_reply. test_connector_via_bridge runs ping, sdk_status and test_connection in order,
 * stops at the first failure, and answers all three replies together. The context commands share
 * add_context_command, which registers a deferred command that sends its own name to the worker
 * and completes when the reply arrives. Credential log lines show key names only.
 */
#include "shell/connections/connection_commands.h"

#include <string_view>
#include <vector>

#include "common/console.h"
#include "shell/bridge/bridge_client.h"
#include "shell/credentials/connector_keys.h"

namespace shell::connections {
namespace {

using morvane::ConsoleStream;
using morvane::Json;
using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;

// Every line goes to standard output through print_line.
void print(std::string_view line) { morvane::print_line(ConsoleStream::Out, line); }

struct TestArgs {
  std::string connector_type;
  std::string connector_name;
  Json credentials;
  // Missing, null or non-object credentials become {}, so key_names and entry_from_form always
  // receive an object.
  static TestArgs read(const ArgReader& r) {
    Json credentials = r.opt_any("credentials");
    return {r.str("connectorType"), r.str("connectorName"), credentials.is_object() ? credentials : Json::object()};
  }
};

struct SwitchArgs {
  Json params;
  // The chosen context is wrapped into `params`, which add_context_command forwards to the worker
  // as it is.
  static SwitchArgs read(const ArgReader& r) { return {Json{{"context", r.str("context")}}}; }
};

//! An object's key names as the printed lines show them: [a, b]. Never a value.
std::string key_names(const Json& object) {
  // For example, {"apiKey": ..., "url": ...} gives "[apiKey, url]" in the object's iteration
  // order. A non-object gives "[]".
  std::string text = "[";
  if (object.is_object()) {
    bool first = true;
    for (const auto& [key, value] : object.items()) {
      text += (first ? "" : ", ") + key;
      first = false;
    }
  }
  return text + "]";
}

// Returns `fallback` when `reply` is not an object, lacks `key`, or holds a non-string there.
std::string text_member(const Json& reply, const char* key, std::string fallback) {
  const auto found = reply.is_object() ? reply.find(key) : reply.end();
  return found != reply.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// True only for an explicit boolean false; a missing or non-boolean member gives false. Callers
// reach it only after judge_test_reply has found `connected`, so `reply` is then an object.
bool false_member(const Json& reply, const char* key) {
  const auto found = reply.find(key);
  return found != reply.end() && found->is_boolean() && !found->get<bool>();
}

CommandOutcome test_connector_connection(const TestArgs& args, CommandContext& context) {
  const std::string& type = args.connector_type;
  print("🔗 Testing connection for " + type + ": " + args.connector_name + " via Worker worker");
  print("📥 Received credentials from frontend: keys " + key_names(args.credentials));
  const auto entry = credentials::entry_from_form(type, args.credentials);
  // An id the table does not know stops the test before any bridge call.
  if (!entry) return morvane::Failure{"Failed to convert credentials: Unsupported connector type: " + type};
  // The ordered entry is turned into a plain Json through its JSON text, so key order afterwards
  // follows Json rather than insertion order.
  const Json converted = Json::parse(entry->dump());
  print("📤 Sending credentials to Worker bridge: keys " + key_names(converted));

  // A failed ping ends the test.
  auto ping = bridge::call_python_bridge(context.app, "ping", Json::object());
  if (!ping) {
    return morvane::Failure{"Worker bridge not available: " + ping.error() +
                            ". Please ensure the Worker worker is running."};
  }
  print("✅ Worker bridge is responsive");
  // A failed status call does not end the test; it only logs {"sdk_available": false} instead of
  // the reply.
  auto status = bridge::call_python_bridge(context.app, "sdk_status", Json::object());
  print("📊 SDK status: " + (status ? status->dump() : Json{{"sdk_available", false}}.dump()));

  // For example, "aws" gives "test_aws_connection", and an unlisted type such as "grafana" gives
  // "test_connection".
  const std::string method = test_method_for(type);
  print("🧪 Testing " + type + " connection using method: " + method + " (with inline credentials)");
  auto reply = bridge::call_python_bridge(context.app, method, Json{{"source", type}, {"credentials", converted}});
  if (!reply) {
    print("❌ Connection test failed: " + reply.error());
    return morvane::Failure{"❌ " + type + " connection failed: " + reply.error()};
  }
  print("✅ Connection test completed: " + reply->dump());
  // Even a reply that arrived can still fail here, depending on its `connected` member.
  return judge_test_reply(type, args.connector_name, *reply);
}

// Unlike test_connector_connection, it sends no credentials. Each failed step returns the bridge
// error text alone.
CommandOutcome test_connector_via_bridge(const TestArgs& args, CommandContext& context) {
  print("🔗 Testing " + args.connector_type + " connector '" + args.connector_name + "' via Worker bridge");
  auto ping = bridge::call_python_bridge(context.app, "ping", Json::object());
  if (!ping) return morvane::Failure{ping.error()};
  print("📡 Worker bridge ping response: " + ping->dump());
  auto status = bridge::call_python_bridge(context.app, "sdk_status", Json::object());
  if (!status) return morvane::Failure{status.error()};
  print("📊 SDK status: " + status->dump());
  auto test = bridge::call_python_bridge(context.app, "test_connection", Json{{"source", args.connector_type}});
  if (!test) return morvane::Failure{test.error()};
  print("🧪 Connection test result: " + test->dump());
  // On success, the answer holds all three worker replies unchanged, beside the connector's type
  // and name.
  return Json{{"connector_type", args.connector_type},
              {"connector_name", args.connector_name},
              {"bridge_status", "active"},
              {"ping", *ping},
              {"sdk_status", *status},
              {"connection_test", *test}};
}

//! A context command: prints `announce`, asks the worker, prints and answers
//! its reply; a failed bridge call answers `failure` followed by the cause.
template <class Args>
void add_context_command(platform::CommandRegistry& registry, const std::string& name,
                         std::string (*announce)(const Args&), std::string result_label, std::string failure) {
  // Everything is captured by value because the handler runs later, on each call. `name` doubles
  // as the worker method.
  registry.add_deferred<Args>(name, [name, announce, result_label, failure](
                                        const Args& args, CommandContext& context, platform::Completion done) {
    print(announce(args));
    Json params = Json::object();
    // Only argument types with a `params` member send one. platform::NoArgs sends {}.
    if constexpr (requires { args.params; }) params = args.params;
    bridge::send_to_worker(context.app, name, params,
                           [done = std::move(done), result_label, failure](morvane::Result<Json> reply) {
                             if (!reply) {
                               print("❌ " + failure + reply.error());
                               done(morvane::Failure{failure + reply.error()});
                               return;
                             }
                             print(result_label + reply->dump());
                             done(std::move(*reply));
                           });
  });
}

}  // namespace

std::string test_method_for(const std::string& connector_type) {
  // Lookup is an exact, case-sensitive match against this list.
  static const std::pair<std::string_view, std::string_view> kMethods[] = {
      {"aws", "test_aws_connection"},
      {"gcp", "test_gcp_connection"},
      {"azure", "test_azure_connection"},
      {"github", "test_github_connection"},
      {"kubernetes", "test_kubernetes_connection"},
      {"elasticsearch", "test_elasticsearch_connection"},
      {"sentry", "test_connection_working"},
  };
  for (const auto& [type, method] : kMethods) {
    if (type == connector_type) return std::string(method);
  }
  return "test_connection";
}

CommandOutcome judge_test_reply(const std::string& type, const std::string& name, const Json& reply) {
  const std::string general = "❌ " + type + " connection failed: ";
  // A non-object reply, or one without `connected`, fails with the whole reply quoted as JSON.
  const auto connected = reply.is_object() ? reply.find("connected") : reply.end();
  if (connected == reply.end()) return morvane::Failure{general + reply.dump()};
  // Only a boolean true succeeds. A string "true" or the number 1 falls through to the error
  // branch.
  if (connected->is_boolean() && connected->get<bool>()) {
    const std::string success = "✅ " + type + " connection successful for '" + name + "'";
    if (type != "kubernetes") return Json(success);
    // For example, a context of "minikube" with an empty server version gives "✅ kubernetes
    // connection successful for 'x' (context: minikube)".
    const std::string context = text_member(reply, "context", "default");
    const std::string server = text_member(reply, "server_version", "");
    return Json(success + " (context: " + context + (server.empty() ? "" : ", server: " + server) + ")");
  }
  const std::string error = text_member(reply, "error", "Connection failed");
  // The missing-kubeconfig message takes precedence over the kubectl one when both flags are
  // false.
  if (type == "kubernetes") {
    if (false_member(reply, "kubeconfig_exists")) return morvane::Failure{"❌ Kubeconfig not found: " + error};
    if (false_member(reply, "kubectl_installed")) return morvane::Failure{"❌ kubectl not installed: " + error};
  }
  return morvane::Failure{general + error};
}

// Each name is added once here. add_context_command supplies the deferred mode for the last three.
void register_connection_commands(platform::CommandRegistry& registry) {
  registry.add_async<TestArgs>("test_connector_connection", test_connector_connection);
  registry.add_async<TestArgs>("test_connector_via_bridge", test_connector_via_bridge);
  add_context_command<platform::NoArgs>(
      registry, "get_kubernetes_context",
      [](const platform::NoArgs&) { return std::string("🔍 Getting current Kubernetes context"); },
      "✅ Kubernetes context result: ", "Failed to get Kubernetes context: ");
  add_context_command<platform::NoArgs>(
      registry, "get_all_kubernetes_contexts",
      [](const platform::NoArgs&) { return std::string("🔍 Getting all Kubernetes contexts"); },
      "✅ Kubernetes contexts result: ", "Failed to get Kubernetes contexts: ");
  add_context_command<SwitchArgs>(
      registry, "switch_kubernetes_context",
      [](const SwitchArgs& args) {
        return "🔄 Switching to Kubernetes context: " + args.params["context"].get<std::string>();
      },
      "✅ Switch context result: ", "Failed to switch Kubernetes context: ");
}

}  // namespace shell::connections
