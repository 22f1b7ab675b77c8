// What the interface may call of the plugin commands. The shell's own
// commands are always allowed; a plugin command ("plugin:<plugin>|<command>")
// is allowed only when it is in this table.
#pragma once

#include <span>
#include <string_view>

namespace shell::platform {

bool is_plugin_command(std::string_view name);
bool is_plugin_command_granted(std::string_view name);
std::span<const std::string_view> granted_plugin_commands();

//! Only https addresses may be fetched through the HTTP plugin.
bool is_fetch_url_allowed(std::string_view url);

}  // namespace shell::platform
