// The shell's own commands, each registered by the subsystem that owns it.
#pragma once

#include "shell/platform/registry.h"

namespace shell::commands {

//! Registers all 41 of the shell's own commands.
void register_shell_commands(platform::CommandRegistry& registry);

}  // namespace shell::commands
