// The plugin commands the interface may call ("plugin:<name>|<command>").
// Which of them it may call at all is decided by the permission table.
#pragma once

#include <string>

#include "shell/platform/registry.h"

namespace shell::platform {

//! plugin:event|listen, unlisten, emit, emit_to.
void register_event_plugin(CommandRegistry& registry);
//! plugin:http|fetch, fetch_send, fetch_read_body, fetch_cancel, fetch_cancel_body.
void register_http_plugin(CommandRegistry& registry);
//! plugin:shell|open (http, https and mailto addresses, through xdg-open).
void register_opener_plugin(CommandRegistry& registry);
//! plugin:clerk|initialize, get_client_authorization_header, set_client_authorization_header.
void register_clerk_plugin(CommandRegistry& registry, std::string publishable_key);

//! Whether `plugin:shell|open` accepts the address.
bool is_openable_address(std::string_view address);

}  // namespace shell::platform
