// The Google Cloud tools: an MQL query, a Cloud Logging query, the alert
// policies and a Cloud Run service's metrics.
//
// Each runs on the family's GCM Connector (project and service account key)
// with the model's arguments as one JSON object (others are ignored). Each
// builds a fresh manager and processor and answers {"success": true,
// "data", echo fields} or {"success": false, "error", echo fields}; none
// throws.
//
// Thread: each call blocks its thread until Google answers.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! gcp.mql_query: `query` (required), `duration` or `start_time` with
//! `end_time` (else the last hour). Echoes `query`.
OrderedJson execute_gcp_mql_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! gcp.log_query: `filter_query` (required), the window as above, `limit`
//! (100), `resource_names`. Echoes `filter_query`.
OrderedJson execute_gcp_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! gcp.list_alert_policies: `filter_query` (optional).
OrderedJson execute_gcp_list_alert_policies(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! gcp.cloudrun_metrics: `service_name`, `region` (both required), the
//! window as above, `metric_types` (else the list of metrics). Echoes
//! `service_name` and `region`.
OrderedJson execute_gcp_cloudrun_metrics(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The four tools, in the order in which they are offered.
FamilyToolRegistry gcp_tool_registry();

}  // namespace morvane::worker::tools
