/*
 * Registers the page's event commands: listening, unlistening and emitting by name. Every event
 * name is checked while the arguments are read, so a command with a bad name fails with an
 * ArgumentError before its handler runs. Listeners are tied to the calling connection. emit sends
 * to all of them. emit_to sends only when its target names the window "main".
 */
#include <fmt/format.h>

#include "shell/platform/app.h"
#include "shell/platform/plugins/plugins.h"

namespace shell::platform {

namespace {

// The error names the command and the rejected name, in the same form as the reader's other
// argument errors.
std::string read_event_name(const ArgReader& reader) {
  std::string event = reader.str("event");
  if (!is_valid_event_name(event)) {
    throw ArgumentError(fmt::format("invalid args `event` for command `{}`: \"{}\" is not a valid event name",
                                    reader.command(), event));
  }
  return event;
}

struct ListenArgs {
  std::string event;
  static ListenArgs read(const ArgReader& r) { return {read_event_name(r)}; }
};

struct UnlistenArgs {
  std::string event;
  uint64_t event_id;
  static UnlistenArgs read(const ArgReader& r) { return {read_event_name(r), r.u64("eventId")}; }
};

struct EmitArgs {
  std::string event;
  Json payload;
  static EmitArgs read(const ArgReader& r) { return {read_event_name(r), r.opt_any("payload")}; }
};

struct EmitToArgs {
  Json target;
  std::string event;
  Json payload;
  static EmitToArgs read(const ArgReader& r) { return {r.any("target"), read_event_name(r), r.opt_any("payload")}; }
};

// Every page of this application is the one window "main".
bool targets_main_window(const Json& target) {
  // A string target must be "main". An object matches when its kind is "Any", or when its label is
  // "main". For example, {"kind":"Any"} and {"label":"main"} match, while "settings" or
  // {"label":"other"} do not.
  if (target.is_string()) return target == "main";
  if (!target.is_object()) return false;
  auto kind = target.find("kind");
  if (kind != target.end() && *kind == "Any") return true;
  auto label = target.find("label");
  return label != target.end() && *label == "main";
}

}  // namespace

void register_event_plugin(CommandRegistry& registry) {
  registry.add_sync<ListenArgs>("plugin:event|listen", [](const ListenArgs& args, CommandContext& context) -> CommandOutcome {
    // The id comes from the event hub, and the caller later passes it back to unlisten. A refusal
    // from the hub becomes the command's failure.
    auto id = context.app.events().listen(context.connection, args.event);
    if (!id) return morvane::Failure{id.error()};
    return Json(*id);
  });
  registry.add_sync<UnlistenArgs>("plugin:event|unlisten",
                                  [](const UnlistenArgs& args, CommandContext& context) -> CommandOutcome {
                                    // Answers null whether or not the id was registered.
                                    context.app.events().unlisten(context.connection, args.event, args.event_id);
                                    return Json();
                                  });
  registry.add_sync<EmitArgs>("plugin:event|emit", [](const EmitArgs& args, CommandContext& context) -> CommandOutcome {
    context.app.events().emit(args.event, args.payload);
    return Json();
  });
  registry.add_sync<EmitToArgs>("plugin:event|emit_to",
                                [](const EmitToArgs& args, CommandContext& context) -> CommandOutcome {
                                  // An event for any other target is dropped, and the caller still
                                  // gets null, just as on delivery.
                                  if (targets_main_window(args.target)) context.app.events().emit(args.event, args.payload);
                                  return Json();
                                });
}

}  // namespace shell::platform
