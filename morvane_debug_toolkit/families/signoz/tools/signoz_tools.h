// The SigNoz tools: services and their APM metrics, logs, traces, the logs of
// one trace, dashboards, alert rules and query-builder queries of a SigNoz
// server.
//
// Each runs on the family's Connector (the server's address and token) with
// the model's arguments as one JSON object (others are ignored). Each builds a fresh manager and processor and
// answers {"success": true, "data", echo fields} or {"success": false,
// "error", echo fields}; none throws. A TEXT result that begins with one of
// the family's failure texts ("Failed to fetch", "Error while executing",
// "Error executing") is a failure with that text; other TEXT results (nothing
// found) stay successes.
//
// Thread: each call blocks its thread until SigNoz answers; calls may run at
// once from several threads.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

OrderedJson execute_signoz_fetch_services(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! `service_name` (required), `duration` or `start_time` and `end_time`.
OrderedJson execute_signoz_fetch_apm_metrics(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! `query` (a filter expression), time fields, `limit` (100).
OrderedJson execute_signoz_fetch_logs(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! `service_name`, `operation_name` (each one quoted SQL literal),
//! `min_duration_ms`, `max_duration_ms` (whole numbers), time fields,
//! `limit` (100).
OrderedJson execute_signoz_fetch_traces(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! `trace_id` (required): its logs over the last 24 hours.
OrderedJson execute_signoz_fetch_logs_for_trace(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_signoz_fetch_dashboards(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! `dashboard_id` (required): the dashboard with its resolved variables.
OrderedJson execute_signoz_fetch_dashboard_details(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_signoz_fetch_alert_rules(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! `query_data` (object of builder queries, required) and a window: `duration`
//! or both `start_time` and `end_time`.
OrderedJson execute_signoz_builder_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! Not offered by the toolkit: a failure that points to signoz_fetch_traces.
OrderedJson execute_signoz_upstream_downstream_services(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The ten tools, in the order in which they are offered.
FamilyToolRegistry signoz_tool_registry();

//! The trace tool's filter expression over the trace index's columns, or ""
//! when nothing filters. Throws on a duration that is no whole number.
std::string signoz_trace_filter(const OrderedJson& args);

}  // namespace morvane::worker::tools
