// The Datadog tools: logs, spans, metric queries, dashboards and monitors
// through the Datadog family's manager, and three that call the Datadog API
// themselves (APM golden metrics, service dependencies, dashboard widgets).
//
// Each runs on the family's Connector (API key, application key and site)
// with the model's arguments as one JSON object (others are ignored). Each
// builds a fresh manager and processor and answers {"success": true,
// "data", echo fields} or {"success": false, "error", echo fields}; none
// throws. Every call has a time-out; the keys appear in no answer and no log
// line.
//
// Thread: each call blocks its thread until Datadog answers; calls may run at
// once from several threads.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! The model's log query made safe for Datadog's search: commas become
//! blanks; terms with ":" or already in double quotes, the operators AND, OR
//! and NOT, terms with parentheses, excluded terms ("-term") and wildcard
//! terms stay as they are; every other term is quoted. Single blanks join.
std::string normalize_datadog_log_query(std::string_view query);

OrderedJson execute_datadog_apm_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_span_search(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_generic_metric_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_fetch_dashboards(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_list_monitors(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_get_monitor_details(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_get_upstream_downstream_services(const toolkit::FamilyConnection& connection, const OrderedJson& args);
OrderedJson execute_datadog_dashboard_widget_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The nine tools, in the order in which they are offered.
FamilyToolRegistry datadog_tool_registry();

}  // namespace morvane::worker::tools
