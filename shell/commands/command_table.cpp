#include "shell/commands/command_table.h"

#include <string_view>

#include "shell/agent/approval_commands.h"
#include "shell/agent/agent_command.h"
#include "shell/bridge/bridge_client.h"
#include "shell/chat/chat.h"
#include "shell/commands/greet.h"
#include "shell/connections/connection_commands.h"
#include "shell/investigations/investigation_commands.h"
#include "shell/credentials/credentials_commands.h"
#include "shell/images/images.h"
#include "shell/pty/pty_manager.h"
#include "shell/sql/sql_plugin.h"

namespace shell::commands {

using platform::CommandContext;
using platform::CommandMode;
using platform::CommandOutcome;

namespace {

struct GreetArgs {
  std::string name;
  static GreetArgs read(const platform::ArgReader& r) { return {r.str("name")}; }
};

// Commands whose subsystems are not in this build yet answer
// "<name> is not available yet", each in the mode it will have. A command
// leaves this list when its subsystem registers it: the registry refuses a
// name registered twice.
constexpr std::pair<std::string_view, CommandMode> kNotYetAvailable[] = {
    {"index_connector_assets", CommandMode::Async},
    {"refresh_connector_index", CommandMode::Async},
    {"refresh_individual_connector_index", CommandMode::Async},
    {"get_index_stats", CommandMode::Async},
};

}  // namespace

std::string greet(const std::string& name) { return "Hello, " + name + "! You've been greeted from Shell!"; }

void register_shell_commands(platform::CommandRegistry& registry) {
  registry.add_sync<GreetArgs>("greet", [](const GreetArgs& args, CommandContext&) -> CommandOutcome {
    return platform::Json(greet(args.name));
  });

  bridge::register_bridge_commands(registry);

  // Each storage area registers its own commands here.
  credentials::register_credentials_commands(registry);
  connections::register_connection_commands(registry);
  images::register_image_commands(registry);
  sql::register_sql_commands(registry);
  investigations::register_investigations_commands(registry);
  agent::register_agent_command(registry);
  agent::register_approval_commands(registry);
  chat::register_chat_commands(registry);
  pty::register_pty_commands(registry);

  for (const auto& [name, mode] : kNotYetAvailable) registry.add_unavailable(std::string(name), mode);
}

}  // namespace shell::commands
