/*
 * Turns the interface's credential commands into calls on the credentials store and on the worker
 * bridge. A save or a delete resolves the file's path with get_credentials_path, changes the file,
 * then calls reload_running_worker, so the command fails when the file changed but a running
 * worker did not take the change. After a save whose reload did not fail, apply_saved_entry sets
 * up cloud programs or a Kubernetes context through blocking call_python_bridge calls. The
 * reload_credentials command instead sends through send_to_worker and answers from the reply
 * handler via judge_reload_reply.
 */
#include "shell/credentials/credentials_commands.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "common/console.h"
#include "shell/bridge/bridge_client.h"
#include "shell/credentials/connector_keys.h"
#include "shell/credentials/credentials_store.h"
#include "shell/platform/app_dirs.h"

namespace shell::credentials {
namespace {

using platform::CommandContext;
using platform::CommandOutcome;
using platform::Json;

// Arguments of the get and delete commands: only the connector id, read from `connectorType`.
struct ConnectorArgs {
  std::string connector_type;
  static ConnectorArgs read(const platform::ArgReader& r) { return {r.str("connectorType")}; }
};

// The save command's arguments: the connector id from `connectorType` and the form's object from
// `credentials`.
struct SaveArgs {
  std::string connector_type;
  Json credentials;
  static SaveArgs read(const platform::ArgReader& r) { return {r.str("connectorType"), r.object("credentials")}; }
};

//! One line on standard output, written whole. Only ids and paths go here,
//! never a credential value.
void print_line(std::string_view line) { morvane::write_line(stdout, line); }

// The order of steps matters. The entry is built before the path is resolved, so an unsupported
// type fails without touching the file. The worker is reloaded after the write. Cloud or
// Kubernetes setup runs only when that reload did not fail.
CommandOutcome save_connector_credentials(const SaveArgs& args, CommandContext& context) {
  const std::string& id = args.connector_type;
  print_line("💾 Saving credentials for connector: " + id);
  // When entry_from_form gives no entry, the command fails with the unsupported-type text and
  // writes nothing.
  auto entry = entry_from_form(id, args.credentials);
  if (!entry) return morvane::Failure{"Unsupported connector type: " + id};
  auto path = get_credentials_path(context.app);
  if (!path) return morvane::Failure{path.error()};
  auto stored = store_entry(*path, id, *entry);
  if (!stored) return morvane::Failure{stored.error()};
  print_line("✅ Credentials for " + id + " saved to " + path->string());
  // A worker that is not running counts as reloaded, so the save succeeds. A running worker that
  // rejects the reload fails the command even though the file already holds the new entry.
  if (auto stale = reload_running_worker(context.app)) {
    return morvane::Failure{"Credentials for " + id + " were saved, but the worker still uses the earlier ones: " +
                            *stale};
  }
  // The entry goes through its JSON text to become the plain Json that apply_saved_entry takes.
  // That routine's failures are only printed, so the command still answers success.
  apply_saved_entry(context.app, id, Json::parse(entry->dump()));
  return Json("Credentials for " + id + " saved successfully");
}

// Reads without the store's lock. find_entry fails only when the file cannot be read or parsed. A
// missing file or entry is an empty optional.
CommandOutcome get_connector_credentials(const ConnectorArgs& args, CommandContext& context) {
  const std::string& id = args.connector_type;
  print_line("📖 Getting credentials for connector: " + id);
  auto path = get_credentials_path(context.app);
  if (!path) return morvane::Failure{path.error()};
  auto entry = find_entry(*path, id);
  if (!entry) return morvane::Failure{entry.error()};
  // No file, no mapping or no entry for this id all answer the text "{}", not an error.
  if (!entry->has_value()) return Json("{}");
  // Json keeps its members sorted, so the text lists them alphabetically.
  return Json(morvane::to_json_text(form_from_entry(id, **entry)));
}

// A missing file answers success at once and skips the worker reload, since nothing changed. An
// existing file is rewritten and the worker reloaded even when the id had no entry.
CommandOutcome delete_connector_credentials(const ConnectorArgs& args, CommandContext& context) {
  const std::string& id = args.connector_type;
  print_line("🗑️ Deleting credentials for connector: " + id);
  auto path = get_credentials_path(context.app);
  if (!path) return morvane::Failure{path.error()};
  auto removed = remove_entry(*path, id);
  if (!removed) return morvane::Failure{removed.error()};
  if (*removed == RemoveOutcome::NoFile) {
    return Json("Credentials file does not exist. Nothing to delete for " + id);
  }
  print_line("✅ Credentials for " + id + " deleted from " + path->string());
  if (auto stale = reload_running_worker(context.app)) {
    return morvane::Failure{"Credentials for " + id + " were deleted, but the worker still holds them: " + *stale};
  }
  return Json("Credentials for " + id + " deleted successfully");
}

// Deferred: returns at once, and `done` is called from the bridge's reply handler.
// judge_reload_reply turns any bridge error into a failure; unlike reload_running_worker, no error
// is excused here.
void reload_credentials(const platform::NoArgs&, CommandContext& context, platform::Completion done) {
  bridge::send_to_worker(context.app, "reload_credentials", Json::object(),
                         [done](const morvane::Result<Json>& reply) { done(judge_reload_reply(reply)); });
}

}  // namespace

// Only the three cloud ids in the table and "kubernetes" do anything; any other id returns without
// a call.
void apply_saved_entry(platform::App& app, const std::string& id, const Json& entry) {
  // Connected only when the reply is an object whose `connected` is true. A bridge error, a
  // non-object or a missing `connected` all count as failed.
  const auto connected = [](const morvane::Result<Json>& reply) {
    return reply && reply->is_object() && reply->value("connected", false) == true;
  };
  // The bridge's error comes first, then a string `error` in the reply. Anything else, e.g.
  // {"connected": false}, gives "Connection failed".
  const auto cause = [](const morvane::Result<Json>& reply) {
    if (!reply) return reply.error();
    const auto error = reply->is_object() ? reply->find("error") : reply->end();
    return error != reply->end() && error->is_string() ? error->get<std::string>() : std::string("Connection failed");
  };
  static const std::pair<std::string_view, std::string_view> kCloudSetUp[] = {
      {"aws", "test_aws_connection"}, {"azure", "test_azure_connection"}, {"gcp", "test_gcp_connection"}};
  // Each cloud id has its own test method. The return after a match means the Kubernetes branch
  // below only sees ids outside the table.
  for (const auto& [cloud, method] : kCloudSetUp) {
    if (cloud != id) continue;
    morvane::print_line(morvane::ConsoleStream::Out, "🔧 Setting up the " + id + " command-line program with the saved credentials");
    // The call waits for the worker's reply, so the save command answers only after this setup.
    auto reply = bridge::call_python_bridge(app, std::string(method),
                                            Json{{"source", id}, {"credentials", entry}, {"persist", true}});
    if (connected(reply)) morvane::print_line(morvane::ConsoleStream::Out, "✅ The " + id + " command-line program is set up");
    else morvane::print_line(morvane::ConsoleStream::Err, "❌ Setting up " + id + " failed: " + cause(reply));
    return;
  }
  if (id != "kubernetes") return;
  const auto context = entry.find("context");
  // Without a non-empty string `context` nothing is switched; e.g. {"context": ""} and {"context":
  // 3} are both ignored.
  if (context == entry.end() || !context->is_string() || context->get_ref<const std::string&>().empty()) return;
  const std::string wanted = context->get<std::string>();
  // The current context is read first so that a failed test can switch back. When the reply has no
  // string `context`, `before` stays empty and no switch back is tried.
  auto previous = bridge::call_python_bridge(app, "get_kubernetes_context", Json::object());
  const std::string before = previous && previous->is_object() && (*previous)["context"].is_string()
                                 ? (*previous)["context"].get<std::string>()
                                 : std::string();
  auto switched = bridge::call_python_bridge(app, "switch_kubernetes_context", Json{{"context", wanted}});
  // A failed switch returns without a test or a switch back.
  if (!switched || !switched->is_object() || switched->value("success", false) != true) {
    // The bridge's error comes first, then the reply's `error`, else "Unknown error".
    const std::string why = !switched ? switched.error() : switched->value("error", std::string("Unknown error"));
    morvane::print_line(morvane::ConsoleStream::Err, "❌ Switching to Kubernetes context " + wanted + " failed: " + why);
    return;
  }
  auto tested = bridge::call_python_bridge(app, "test_kubernetes_connection", Json{{"source", id}});
  if (connected(tested)) {
    morvane::print_line(morvane::ConsoleStream::Out, "✅ Kubernetes context " + wanted + " is in use");
    return;
  }
  morvane::print_line(morvane::ConsoleStream::Err,
                      "❌ Kubernetes context " + wanted + " failed its test: " + cause(tested));
  // No switch back when the earlier context is unknown, or is the one just tested, e.g. before and
  // wanted both "dev".
  if (before.empty() || before == wanted) return;
  auto back = bridge::call_python_bridge(app, "switch_kubernetes_context", Json{{"context", before}});
  if (back && back->is_object() && back->value("success", false) == true) {
    morvane::print_line(morvane::ConsoleStream::Out, "↩️ Switched back to Kubernetes context " + before);
  } else {
    morvane::print_line(morvane::ConsoleStream::Err, "❌ Switching back to Kubernetes context " + before + " failed");
  }
}

// Uses the blocking call_python_bridge, so the calling save or delete waits for the worker. Only
// the bridge's kWorkerNotRunning error is excused. Any other bridge error, or a reply judged a
// failure, gives its text.
std::optional<std::string> reload_running_worker(platform::App& app) {
  auto reply = bridge::call_python_bridge(app, "reload_credentials", Json::object());
  if (!reply && reply.error() == bridge::kWorkerNotRunning) return std::nullopt;
  auto judged = judge_reload_reply(reply);
  // Both success answers of judge_reload_reply count as reloaded, including a reply without
  // `success`. On a true `success` that routine also prints its success line.
  if (judged) return std::nullopt;
  return judged.error();
}

CommandOutcome judge_reload_reply(const morvane::Result<Json>& reply) {
  if (!reply) return morvane::Failure{"Failed to reload credentials: " + reply.error()};
  const Json& value = *reply;
  const auto success = value.is_object() ? value.find("success") : value.end();
  // Lenient toward replies that do not say: a non-object, or an object without `success`, counts
  // as done.
  if (!value.is_object() || success == value.end()) return Json("Credentials reload completed");
  // `success` must be the boolean true. For example, {"success": "yes"} or {"success": 1} falls
  // through to the failure built from `message`.
  if (success->is_boolean() && success->get<bool>()) {
    print_line("✅ Credentials reloaded successfully");
    return Json("Credentials reloaded successfully");
  }
  // `value` is an object here, because non-objects answered above.
  const auto message = value.find("message");
  const std::string cause =
      message != value.end() && message->is_string() ? message->get<std::string>() : std::string("Unknown error");
  return morvane::Failure{"Failed to reload credentials: " + cause};
}

// add_sync serves the plain read. add_async serves the changes that block on the worker reload.
// add_deferred serves the command that answers through its completion callback.
void register_credentials_commands(platform::CommandRegistry& registry) {
  registry.add_async<SaveArgs>("save_connector_credentials", save_connector_credentials);
  registry.add_sync<ConnectorArgs>("get_connector_credentials", get_connector_credentials);
  // Waits for the worker's reload, so it runs as a task like the save.
  registry.add_async<ConnectorArgs>("delete_connector_credentials", delete_connector_credentials);
  registry.add_deferred<platform::NoArgs>("reload_credentials", reload_credentials);
}

}  // namespace shell::credentials
