/*
 * Registers the four terminal commands with the command registry. Each command reads its invoke
 * arguments into a small struct, calls the matching function in pty_manager.h on the app's
 * terminal state, and turns that result into the reply or a failure.
 */
#include <string>

#include "shell/pty/pty_manager.h"

namespace shell::pty {

namespace {

using platform::ArgReader;
using platform::CommandContext;
using platform::CommandOutcome;
using platform::Json;

struct SpawnShellArgs {
  SpawnShellConfig config;
  static SpawnShellArgs read(const ArgReader& r) {
    // The spawn options arrive nested under "config", so a second reader over that object, for the
    // same command, reads them.
    const Json config = r.object("config");
    const ArgReader c(config, r.command());
    // shell and cwd may be absent, while cols and rows are read as 16-bit values.
    return {SpawnShellConfig{c.opt_str("shell"), c.opt_str("cwd"), c.u16("cols"), c.u16("rows")}};
  }
};

struct WriteToPtyArgs {
  uint64_t session_id;
  std::string data;
  // data stays base64 text here; write_to_pty decodes it.
  static WriteToPtyArgs read(const ArgReader& r) { return {r.u64("sessionId"), r.str("data")}; }
};

struct ResizePtyArgs {
  uint64_t session_id;
  uint16_t cols;
  uint16_t rows;
  static ResizePtyArgs read(const ArgReader& r) { return {r.u64("sessionId"), r.u16("cols"), r.u16("rows")}; }
};

struct SessionArgs {
  uint64_t session_id;
  static SessionArgs read(const ArgReader& r) { return {r.u64("sessionId")}; }
};

// Commands with no value answer JSON null on success, and a failure keeps the callee's error text.
CommandOutcome null_or_error(const morvane::Result<void>& result) {
  if (!result) return morvane::Failure{result.error()};
  return Json(nullptr);
}

}  // namespace

void register_pty_commands(platform::CommandRegistry& registry) {
  registry.add_async<SpawnShellArgs>("spawn_shell", [](const SpawnShellArgs& args, CommandContext& context) -> CommandOutcome {
    auto spawned = spawn_shell(context.app, context.app.state<PtyManager>(), args.config);
    if (!spawned) return morvane::Failure{spawned.error()};
    // The reply's keys are snake_case, while the arguments are read in camelCase (sessionId).
    return Json{{"session_id", spawned->session_id}, {"shell", spawned->shell}, {"cwd", spawned->cwd}};
  });
  registry.add_async<WriteToPtyArgs>("write_to_pty", [](const WriteToPtyArgs& args, CommandContext& context) {
    return null_or_error(write_to_pty(context.app.state<PtyManager>(), args.session_id, args.data));
  });
  registry.add_async<ResizePtyArgs>("resize_pty", [](const ResizePtyArgs& args, CommandContext& context) {
    return null_or_error(resize_pty(context.app.state<PtyManager>(), args.session_id, args.cols, args.rows));
  });
  registry.add_async<SessionArgs>("kill_pty", [](const SessionArgs& args, CommandContext& context) {
    return null_or_error(kill_pty(context.app.state<PtyManager>(), args.session_id));
  });
}

}  // namespace shell::pty
