// Which tool calls wait for the user's approval before they run.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "worker/json_encoding.h"

namespace morvane::worker::tools {

//! Whether a kubectl command text changes the cluster: its verb, found after
//! an optional "kubectl" and any global flags (`-n prod delete pod x` is a
//! delete), begins with a write verb, or the text itself does. Case is
//! ignored. A text that cannot be split into words counts as a write.
bool is_kubectl_write_command(std::string_view command);

//! Whether a text for the bash tool is one simple read-only command: no `;`,
//! `&`, `|`, `$`, backquote, redirection or line break, and a program from
//! the read-only allow-list (ls, cat, head, tail, grep, wc, ps, df, du, free,
//! uptime, date, uname, hostname, dig, nslookup); `date` may not set the
//! clock and `hostname` may not rename the host.
bool is_simple_read_only_shell_command(std::string_view command);

//! Whether a call of `tool_name` (registry or model-side spelling, see
//! normalize_tool_name in tool_registry.h) with `tool_args` (an object, or
//! its JSON text) needs the user's approval:
//! - kubectl.execute_local: when its `command` is a kubectl write; arguments
//!   that are not a JSON object need none (such a call cannot run).
//! - bash.execute_command: unless its `command` is a simple read-only command;
//!   arguments without a text `command` need approval.
//! - every other tool: no.
bool requires_approval(std::string_view tool_name, const Json& tool_args);

}  // namespace morvane::worker::tools
