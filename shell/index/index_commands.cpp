/*
 * Registers four deferred index commands that relay a request to the worker and answer with its
 * reply. forward prints a labelled, indented copy of each successful reply, optionally trimmed by
 * refresh_summary, and passes the reply itself on unchanged, errors included. The individual
 * refresh first asks the worker to reload credentials and goes on whether or not that works.
 * WorkerCall lets refresh_individual and forward use any sender; bridge_call binds one to the
 * app's send_to_worker.
 */
#include "shell/index/index_commands.h"

#include <optional>
#include <string_view>
#include <utility>

#include "common/console.h"

namespace shell::index {
namespace {

using platform::ArgReader;
using platform::CommandContext;
using platform::Completion;

void print(std::string_view line) { morvane::print_line(morvane::ConsoleStream::Out, line); }

//! A reply as the printed lines show it: indented JSON.
std::string shown(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

struct SourceArgs {
  std::string source;
  static SourceArgs read(const ArgReader& r) { return {r.str("source")}; }
};

struct ConnectorTypeArgs {
  std::string connector_type;
  static ConnectorTypeArgs read(const ArgReader& r) { return {r.str("connectorType")}; }
};

struct IndexArgs {
  //! As received: absent (or null) or a boolean. The interface's
  //! `clear_existing` is not read.
  std::optional<bool> clear_existing;
  static IndexArgs read(const ArgReader& r) { return {r.opt_boolean("clearExisting")}; }
  //! What the worker gets: a rebuild from an empty index unless the caller
  //! said false.
  bool sent() const { return clear_existing.value_or(true); }
};

WorkerCall bridge_call(platform::App& app) {
  // Captures the App by reference, so the App must outlive every call made through the returned
  // WorkerCall.
  return [&app](const std::string& method, const Json& params, bridge::ReplyHandler done) {
    bridge::send_to_worker(app, method, params, std::move(done));
  };
}

//! Sends `method` and answers `done` with its outcome, printing
//! `result_label` and `printed(value)` on success.
void forward(const WorkerCall& call, const std::string& method, const Json& params, std::string result_label,
             Json (*printed)(const Json&), std::function<void(platform::CommandOutcome)> done) {
  // The label and `done` are moved into the handler, which may run after forward returns, so
  // nothing is borrowed from the caller.
  call(method, params, [result_label = std::move(result_label), printed, done = std::move(done)](
                           morvane::Result<Json> reply) {
    // Errors are not printed here. The trimmed summary only affects the printout; `done` gets the
    // whole reply.
    if (reply) print(result_label + shown(printed ? printed(*reply) : *reply));
    done(std::move(reply));
  });
}

}  // namespace

// For example, {"success": true, "total_count": 3, "assets": []} prints as {"success": true,
// "total_count": 3}. An `error` key hides all other keys, a non-object prints its type name such
// as "array", and null stays null.
Json refresh_summary(const Json& result) {
  if (!result.is_object()) return result.is_null() ? Json(nullptr) : Json(result.type_name());
  if (const auto error = result.find("error"); error != result.end()) return Json{{"error", *error}};
  Json summary = Json::object();
  for (const char* key : {"success", "total_count", "assets_summary"}) {
    if (const auto found = result.find(key); found != result.end()) summary[key] = *found;
  }
  return summary;
}

void refresh_individual(const std::string& connector_type, const WorkerCall& call,
                        std::function<void(platform::CommandOutcome)> done) {
  print("🔄 Refreshing individual connector: " + connector_type);
  call("reload_credentials", Json::object(),
       [call, connector_type, done = std::move(done)](morvane::Result<Json> reload) mutable {
         if (reload) {
           print("🔄 Credentials reload result: " + shown(*reload));
         } else {
           // The refresh reads the credentials as the worker has them.
           print("⚠️  Warning: Failed to reload credentials: " + reload.error());
         }
         // Sent from inside the reload's reply handler, so the refresh starts only after the
         // reload answers.
         forward(call, "refresh_individual_connector_index", Json{{"connector_type", connector_type}},
                 "✅ Individual refresh result: ", refresh_summary, std::move(done));
       });
}

void register_index_commands(platform::CommandRegistry& registry) {
  registry.add_deferred<SourceArgs>(
      "refresh_connector_index", [](const SourceArgs& args, CommandContext& context, Completion done) {
        print("🔄 Refreshing connector index for source: " + args.source);
        forward(bridge_call(context.app), "refresh_connector_index", Json{{"source", args.source}},
                "✅ Refresh index result: ", refresh_summary, std::move(done));
      });
  registry.add_deferred<ConnectorTypeArgs>(
      "refresh_individual_connector_index",
      [](const ConnectorTypeArgs& args, CommandContext& context, Completion done) {
        refresh_individual(args.connector_type, bridge_call(context.app), std::move(done));
      });
  registry.add_deferred<IndexArgs>(
      "index_connector_assets", [](const IndexArgs& args, CommandContext& context, Completion done) {
        // Only for the printed line; the worker gets the value of sent().
        const std::string received =
            args.clear_existing ? (*args.clear_existing ? "true" : "false") : std::string("absent");
        print("📚 Indexing connector assets: clearExisting " + received + ", sending clear_existing " +
              (args.sent() ? "true" : "false"));
        // With no trimming function, the whole reply is printed.
        forward(bridge_call(context.app), "index_connector_assets", Json{{"clear_existing", args.sent()}},
                "✅ Index connector assets result: ", nullptr, std::move(done));
      });
  registry.add_deferred<platform::NoArgs>(
      "get_index_stats", [](const platform::NoArgs&, CommandContext& context, Completion done) {
        print("📊 Getting index stats...");
        forward(bridge_call(context.app), "get_index_stats", Json::object(), "📊 Index stats: ", nullptr,
                std::move(done));
      });
}

}  // namespace shell::index
