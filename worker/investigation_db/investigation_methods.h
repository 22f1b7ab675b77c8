// The worker methods of the investigation store. Each reads its parameters,
// calls the process-wide store on assets.db in the data directory, and shapes
// the result; failures are MethodFailure or the database's error.
#pragma once

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! {investigation_id, success: true}
Json create_investigation_method(WorkerContext& context, const Json& params);
//! The latest record, or null.
Json get_investigation_method(WorkerContext& context, const Json& params);
//! Every turn, oldest first; an empty list when there is none.
Json get_investigation_conversation_method(WorkerContext& context, const Json& params);
//! {investigations, hasMore, offset, limit}; limit clamped to 1..500.
Json get_investigation_history_method(WorkerContext& context, const Json& params);
//! {success, investigation_id}
Json save_investigation_conversation_method(WorkerContext& context, const Json& params);
//! {success, investigation_id}
Json update_investigation_metadata_method(WorkerContext& context, const Json& params);
//! {success, deleted_count, image_paths}
Json delete_investigation_method(WorkerContext& context, const Json& params);

}  // namespace morvane::worker
