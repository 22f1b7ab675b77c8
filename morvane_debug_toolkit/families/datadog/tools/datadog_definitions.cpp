// Definitions of the Datadog tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// Shared text of the window arguments; the tools read them through datadog_window, and when that
// yields no window the last hour is used.
constexpr std::string_view kDatadogDuration =
    "Optional: Time window to look back, e.g. '15m', '1h', '1d'. Used when start_time and end_time are not both "
    "given.";
constexpr std::string_view kDatadogStart =
    "Optional: Start of the time window, as ISO 8601 (e.g. '2024-01-15T10:00:00Z') or epoch seconds. Give it "
    "together with end_time.";
constexpr std::string_view kDatadogEnd =
    "Optional: End of the time window, as ISO 8601 (e.g. '2024-01-15T11:00:00Z') or epoch seconds. Give it together "
    "with start_time.";

}  // namespace

// Builds the definitions keyed by the same names datadog_tool_registry uses, in an ordered object
// so they are listed as written here; each definition's own name swaps the dot for an underscore.
OrderedJson datadog_definitions() {
  OrderedJson result = OrderedJson::object();
  // The tool queries only the first comma-separated environment, prod when none is given,
  // averaging each of its fixed APM metric names over that service and env.
  result["datadog.apm_query"] = make_definition(
      "datadog_apm_query",
      "Query Datadog APM golden metrics for a service including request rate, error rate, and latency metrics. "
      "Returns timeseries data for the service's APM metrics.",
      {{"service_name", ParamType::text, "Name of the service as Datadog APM knows it.", kRequired},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd},
       {"environments", ParamType::text, "Optional: Comma-separated environments, e.g. 'prod,staging'."}});

  // The comma warning matches the tool's normalization, which turns commas into spaces and quotes
  // bare words before sending; the tool also defaults the limit to 100.
  result["datadog.log_query"] = make_definition(
      "datadog_log_query",
      "Query Datadog logs with a specific query. Returns logs with message, timestamp and attributes.\n\n"
      "Query syntax: filter with field:value pairs (e.g. 'service:checkout status:error'). Separate plain-text words "
      "with spaces; every word is an AND condition. Never separate terms with commas.",
      {{"query", ParamType::text,
        "Datadog log query, e.g. 'service:checkout status:error timeout'. Terms are separated by spaces, never by "
        "commas.",
        kRequired},
       {"limit", ParamType::integer, "Optional: Maximum number of logs to return. Default is 100."},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd}});

  // The cursor goes to the span task unchanged, and a limit left out becomes 100.
  result["datadog.span_search"] = make_definition(
      "datadog_span_search",
      "Search Datadog spans with a specific query. Returns spans with trace information, service details, and "
      "attributes. Use this to find specific traces or spans based on service, operation, or other attributes.",
      {{"query", ParamType::text,
        "Span search query, e.g. 'service:checkout resource_name:\"GET /cart\"'. It can filter on span duration, "
        "e.g. '@duration:>=230ms' for spans of at least 230 ms.",
        kRequired},
       {"limit", ParamType::integer, "Optional: Maximum number of spans to return. Default is 100."},
       {"cursor", ParamType::text, "Optional: Cursor returned by a previous search, to fetch the next page."},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd}});

  // The tool sends this query with a fixed interval of 300 and fails when it yields no results.
  result["datadog.generic_metric_query"] = make_definition(
      "datadog_generic_metric_query",
      "Query generic Datadog metrics with a specific query. Returns timeseries data for the queried metric.",
      {{"query", ParamType::text, "Datadog metric query, e.g. 'avg:system.cpu.user{service:checkout}'.", kRequired},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd}});

  // Declares no parameters; the tool still builds its window from a duration argument alone.
  result["datadog.fetch_dashboards"] = make_definition("datadog_fetch_dashboards", "List all Datadog dashboards.", {});

  // The tag string is handed to the monitor task as given, commas and all.
  result["datadog.list_monitors"] = make_definition(
      "datadog_list_monitors", "List all Datadog monitors.",
      {{"monitor_tags", ParamType::text,
        "Optional: Comma-separated monitor tags to filter by, e.g. 'team:payments,env:prod'."}});

  // The tool sets the id on the task only when ToolArgs reads it as a whole number.
  result["datadog.get_monitor_details"] = make_definition(
      "datadog_get_monitor_details", "Get detailed configuration for a specific Datadog monitor.",
      {{"monitor_id", ParamType::integer, "Numeric id of the Datadog monitor.", kRequired}});

  // No start_time or end_time here: this tool builds its window from duration alone, and uses it
  // only when the Service Catalog does not hold the service.
  result["datadog.get_upstream_downstream_services"] = make_definition(
      "datadog_get_upstream_downstream_services",
      "Get upstream and downstream service dependencies for a service from Datadog APM.",
      {{"service_name", ParamType::text, "Name of the service as Datadog APM knows it.", kRequired},
       {"environment", ParamType::text, "Optional: Environment to look in, e.g. 'prod'."},
       {"duration", ParamType::text, kDatadogDuration}});

  // widget_id picks the widgets whose id, read as text, equals it; each widget runs at most five
  // queries, each reading at most ten series.
  result["datadog.dashboard_widget_query"] = make_definition(
      "datadog_dashboard_widget_query", "Query specific widget data from a Datadog dashboard.",
      {{"dashboard_id", ParamType::text, "Id of the Datadog dashboard, e.g. from datadog_fetch_dashboards.",
        kRequired},
       {"widget_id", ParamType::integer, "Optional: Id of one widget of the dashboard to query."},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
