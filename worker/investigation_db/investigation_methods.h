// The worker methods of the investigation store. Each reads its parameters,
// calls the process-wide store on assets.db in the data directory, and shapes
// the result; failures are MethodFailure or the database's error.
#pragma once

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker {

//! {investigation_id, success: true}
OrderedJson create_investigation_method(WorkerContext& context, const OrderedJson& params);
//! The latest record, or null.
OrderedJson get_investigation_method(WorkerContext& context, const OrderedJson& params);
//! Every turn, oldest first; an empty list when there is none.
OrderedJson get_investigation_conversation_method(WorkerContext& context, const OrderedJson& params);
//! {investigations, hasMore, offset, limit}; limit clamped to 1..500.
OrderedJson get_investigation_history_method(WorkerContext& context, const OrderedJson& params);
//! {success, investigation_id}
OrderedJson save_investigation_conversation_method(WorkerContext& context, const OrderedJson& params);
//! {success, investigation_id}
OrderedJson update_investigation_metadata_method(WorkerContext& context, const OrderedJson& params);
//! {success, deleted_count, image_paths}
OrderedJson delete_investigation_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker
