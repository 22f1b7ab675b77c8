// The interface's way to decide a tool call that waits for approval, or to ask
// about it: three commands that forward to the worker methods of the same
// names and return the worker's result unchanged (a worker-side failure as
// {"error": text}).
#pragma once

#include "shell/platform/registry.h"

namespace shell::agent {

//! Registers approve_tool_call, reject_tool_call and get_approval_status (all async).
void register_approval_commands(platform::CommandRegistry& registry);

}  // namespace shell::agent
