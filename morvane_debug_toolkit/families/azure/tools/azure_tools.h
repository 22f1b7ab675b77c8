// The Azure tools: a Log Analytics query and Azure Monitor metrics of one
// resource, on the family's two tasks. Registered, not offered to the model.
//
// Each runs on the family's Connector (subscription, tenant, client id and
// secret) with the model's arguments as one JSON object (others are
// ignored). The window is `duration` back from now, else `start_time` and
// `end_time` (ISO 8601), else the last hour. Each builds a fresh manager and
// processor and answers {"success": true, "data", echo fields}
// or {"success": false, "error", echo fields}; none throws.
//
// Thread: each call blocks its thread until Azure answers.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! azure.log_query: `workspace_id` and `query` (KQL), both required; runs the
//! log task with the query as its filter. Echoes `workspace_id`, `query`.
OrderedJson execute_azure_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! azure.fetch_metrics: `resource_id` (required), `metric_names` (a list or
//! a comma-separated text, required), `aggregation` ("Average"), `interval`
//! ("PT1M": one of PT1M, PT5M, PT15M, PT30M, PT1H, PT6H, PT12H, P1D, the
//! task's granularities). Echoes `resource_id`, `metric_names`.
OrderedJson execute_azure_fetch_metrics(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The two tools.
FamilyToolRegistry azure_tool_registry();

}  // namespace morvane::worker::tools
