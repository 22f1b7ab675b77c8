// The shell command that starts an investigation agent run in the worker.
#pragma once

#include "shell/platform/registry.h"

namespace shell::agent {

//! investigation_agent_stream: forwards the request to the worker, whose
//! frames reach the interface as "investigation-chunk" events while it runs,
//! and answers the worker's {chunks, investigation_id}.
void register_agent_command(platform::CommandRegistry& registry);

}  // namespace shell::agent
