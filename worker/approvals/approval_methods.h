// The worker methods through which the interface decides a tool call that
// waits for approval, or asks about it. Each reads its parameters, uses the
// process-wide approval manager on assets.db in the data directory, and
// shapes the result; failures are MethodFailure or an ApprovalError, whose
// text becomes the reply's `error`.
#pragma once

#include "worker/json_encoding.h"
#include "worker/worker_context.h"

namespace morvane::worker::approvals {

//! {success: true, approval_id, status: "approved"}
OrderedJson approve_tool_call_method(WorkerContext& context, const OrderedJson& params);
//! {success: true, approval_id, status: "rejected"}; also marks the
//! investigation's pending entries of this approval "rejected".
OrderedJson reject_tool_call_method(WorkerContext& context, const OrderedJson& params);
//! {approval_id, status}, status null when there is no active record.
OrderedJson get_approval_status_method(WorkerContext& context, const OrderedJson& params);

}  // namespace morvane::worker::approvals
