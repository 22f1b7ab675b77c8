// Definitions of the Datadog, Sentry and SigNoz tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// These Datadog window wordings differ from the shared ones: the duration applies only when
// start_time and end_time are not both given.
constexpr std::string_view kDatadogDuration =
    "Optional: Time window to look back, e.g. '15m', '1h', '1d'. Used when start_time and end_time are not both "
    "given.";
// Start and end accept epoch seconds as well as ISO 8601, and each asks for its partner, so the
// model is told to give both or neither.
constexpr std::string_view kDatadogStart =
    "Optional: Start of the time window, as ISO 8601 (e.g. '2024-01-15T10:00:00Z') or epoch seconds. Give it "
    "together with end_time.";
constexpr std::string_view kDatadogEnd =
    "Optional: End of the time window, as ISO 8601 (e.g. '2024-01-15T11:00:00Z') or epoch seconds. Give it together "
    "with start_time.";

// The Sentry and SigNoz parameters use these plain wordings, which name ISO format only and say
// nothing about how duration and the times combine.
constexpr std::string_view kDuration = "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'.";
constexpr std::string_view kStart = "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z').";
constexpr std::string_view kEnd = "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z').";

}  // namespace

// Returns an object keyed by the dotted registry name whose values carry the underscored
// model-side name. Every key here also appears in kDefinitionOrder, and that order, not the
// insertion order here, fixes where each definition lands in tool_definitions().
Json datadog_definitions() {
  Json result = Json::object();
  // Only service_name is required, so the schema's required list is ["service_name"]. environments
  // is one comma-separated text, not a list.
  result["datadog.apm_query"] = make_definition(
      "datadog_apm_query",
      "Query Datadog APM golden metrics for a service including request rate, error rate, and latency metrics. "
      "Returns timeseries data for the service's APM metrics.",
      {{"service_name", ParamType::text, "Name of the service as Datadog APM knows it.", kRequired},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd},
       {"environments", ParamType::text, "Optional: Comma-separated environments, e.g. 'prod,staging'."}});

  // The AND and no-commas rules in the description are the only guidance the model gets on query
  // syntax, since the schema types query as a plain string.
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

  // cursor comes from an earlier search and fetches its next page. The default of 100 for limit
  // exists only in the description text, because the schema carries no defaults.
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

  // Takes the same three window parameters as the Datadog queries above, with query as the only
  // required one.
  result["datadog.generic_metric_query"] = make_definition(
      "datadog_generic_metric_query",
      "Query generic Datadog metrics with a specific query. Returns timeseries data for the queried metric.",
      {{"query", ParamType::text, "Datadog metric query, e.g. 'avg:system.cpu.user{service:checkout}'.", kRequired},
       {"duration", ParamType::text, kDatadogDuration},
       {"start_time", ParamType::text, kDatadogStart},
       {"end_time", ParamType::text, kDatadogEnd}});

  // An empty parameter list gives properties {} and required [], a tool the model calls with no
  // arguments.
  result["datadog.fetch_dashboards"] = make_definition("datadog_fetch_dashboards", "List all Datadog dashboards.", {});

  result["datadog.list_monitors"] = make_definition(
      "datadog_list_monitors", "List all Datadog monitors.",
      {{"monitor_tags", ParamType::text,
        "Optional: Comma-separated monitor tags to filter by, e.g. 'team:payments,env:prod'."}});

  // monitor_id is declared integer, so the model is asked for a JSON number such as 12345 rather
  // than text.
  result["datadog.get_monitor_details"] = make_definition(
      "datadog_get_monitor_details", "Get detailed configuration for a specific Datadog monitor.",
      {{"monitor_id", ParamType::integer, "Numeric id of the Datadog monitor.", kRequired}});

  // This tool takes only duration for its window, not start_time or end_time.
  result["datadog.get_upstream_downstream_services"] = make_definition(
      "datadog_get_upstream_downstream_services",
      "Get upstream and downstream service dependencies for a service from Datadog APM.",
      {{"service_name", ParamType::text, "Name of the service as Datadog APM knows it.", kRequired},
       {"environment", ParamType::text, "Optional: Environment to look in, e.g. 'prod'."},
       {"duration", ParamType::text, kDatadogDuration}});

  // The description names datadog_fetch_dashboards, the model-side name of
  // datadog.fetch_dashboards, as the source of the id.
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

// The Sentry tools use the plain window wording and take duration only, never start_time or
// end_time.
Json sentry_definitions() {
  Json result = Json::object();
  result["sentry.fetch_issue_info"] = make_definition(
      "sentry_fetch_issue_info", "Fetch Sentry issue details by ID.",
      {{"issue_id", ParamType::text, "Id of the Sentry issue.", kRequired}});

  // project_slug is required here and in query_issues. sentry_fetch_projects, which takes nothing,
  // is named as the source of slugs.
  result["sentry.fetch_recent_events"] = make_definition(
      "sentry_fetch_recent_events", "Fetch recent events from Sentry with optional search query.",
      {{"project_slug", ParamType::text, "Slug of the Sentry project, e.g. from sentry_fetch_projects.", kRequired},
       {"query", ParamType::text, "Optional: Sentry search query, e.g. 'level:error'."},
       {"duration", ParamType::text, kDuration},
       {"limit", ParamType::integer, "Optional: Maximum number of events to return."}});

  result["sentry.fetch_projects"] =
      make_definition("sentry_fetch_projects", "List all Sentry projects in the organization.", {});

  // status gives its allowed values only in the description, because the schema has no enum.
  result["sentry.query_issues"] = make_definition(
      "sentry_query_issues", "Query Sentry issues with filters.",
      {{"project_slug", ParamType::text, "Slug of the Sentry project, e.g. from sentry_fetch_projects.", kRequired},
       {"query", ParamType::text, "Optional: Sentry search query, e.g. 'is:unresolved level:error'."},
       {"status", ParamType::text, "Optional: Issue status: 'unresolved', 'resolved' or 'ignored'."},
       {"duration", ParamType::text, kDuration},
       {"limit", ParamType::integer, "Optional: Maximum number of issues to return."}});
  return result;
}

// Builds the ten SigNoz definitions. All ten names are in kDefinitionOrder, so a misspelled key
// here makes tool_definitions() throw for the name that is missing.
Json signoz_definitions() {
  Json result = Json::object();
  result["signoz.fetch_services"] =
      make_definition("signoz_fetch_services", "List all services tracked by SignOz.", {});

  result["signoz.fetch_apm_metrics"] = make_definition(
      "signoz_fetch_apm_metrics", "Fetch APM metrics for a service from SignOz.",
      {{"service_name", ParamType::text, "Name of the service, e.g. from signoz_fetch_services.", kRequired},
       {"duration", ParamType::text, kDuration},
       {"start_time", ParamType::text, kStart},
       {"end_time", ParamType::text, kEnd}});

  // The log query is required here and limit comes last; the property order in the schema follows
  // this list.
  result["signoz.fetch_logs"] = make_definition(
      "signoz_fetch_logs", "Query logs from SignOz.",
      {{"query", ParamType::text, "Log query, e.g. \"service.name = 'checkout' AND severity_text = 'ERROR'\".",
        kRequired},
       {"duration", ParamType::text, kDuration},
       {"start_time", ParamType::text, kStart},
       {"end_time", ParamType::text, kEnd},
       {"limit", ParamType::integer, "Optional: Maximum number of log records to return."}});

  // The only SigNoz tool with parameters but none required, so required comes out as [].
  // min_duration_ms and max_duration_ms bound the trace length in milliseconds.
  result["signoz.fetch_traces"] = make_definition(
      "signoz_fetch_traces", "Query traces from SignOz.",
      {{"service_name", ParamType::text, "Optional: Only traces of this service."},
       {"operation_name", ParamType::text, "Optional: Only traces of this operation."},
       {"duration", ParamType::text, kDuration},
       {"min_duration_ms", ParamType::integer, "Optional: Only traces lasting at least this many milliseconds."},
       {"max_duration_ms", ParamType::integer, "Optional: Only traces lasting at most this many milliseconds."},
       {"limit", ParamType::integer, "Optional: Maximum number of traces to return."}});

  result["signoz.fetch_logs_for_trace"] = make_definition(
      "signoz_fetch_logs_for_trace", "Get logs associated with a specific trace.",
      {{"trace_id", ParamType::text, "Id of the trace.", kRequired}});

  result["signoz.fetch_dashboards"] = make_definition("signoz_fetch_dashboards", "List all SignOz dashboards.", {});

  result["signoz.fetch_dashboard_details"] = make_definition(
      "signoz_fetch_dashboard_details", "Get SignOz dashboard configuration and details.",
      {{"dashboard_id", ParamType::text, "Id of the dashboard, e.g. from signoz_fetch_dashboards.", kRequired}});

  result["signoz.fetch_alert_rules"] = make_definition("signoz_fetch_alert_rules", "List SignOz alert rules.", {});

  // query_data uses ParamType::object, so its schema is type object with no additionalProperties.
  // Its members are left to the model, unlike a map, whose values must be strings.
  result["signoz.builder_query"] = make_definition(
      "signoz_builder_query", "Execute SignOz query builder queries.",
      {{"query_data", ParamType::object, "The query builder queries to run, as a JSON object.", kRequired},
       {"duration", ParamType::text, kDuration},
       {"start_time", ParamType::text, kStart},
       {"end_time", ParamType::text, kEnd}});

  // Unlike its Datadog counterpart, this tool takes no environment.
  result["signoz.upstream_downstream_services"] = make_definition(
      "signoz_upstream_downstream_services", "Get upstream and downstream service dependencies.",
      {{"service_name", ParamType::text, "Name of the service, e.g. from signoz_fetch_services.", kRequired},
       {"duration", ParamType::text, kDuration}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
