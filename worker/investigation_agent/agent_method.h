// The worker method "investigation_agent_stream": checks the request, runs
// the agent and sends each frame to the shell as an "investigation_chunk"
// notification as soon as it is produced.
#pragma once

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! {chunks: every frame in order, investigation_id: as given, null when none}
Json investigation_agent_stream_method(WorkerContext& context, const Json& params);

}  // namespace morvane::worker
