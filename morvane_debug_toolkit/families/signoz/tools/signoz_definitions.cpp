// Definitions of the SigNoz tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

// Builds the SigNoz tool definitions as one ordered JSON object. Each key is the registry's dotted
// id, and each value is a definition made from the model-facing underscore name, a description and
// the parameter list. Insertion order is kept, and it is the order of `signoz_tool_registry`:
// services, APM metrics, logs, traces, trace logs, dashboards, dashboard details, alert rules,
// builder query, dependencies. Parameters use the shared `kDuration`, `kStart` and `kEnd` wordings
// for the time fields.
OrderedJson signoz_definitions() {
  OrderedJson result = OrderedJson::object();
  result["signoz.fetch_services"] =
      make_definition("signoz_fetch_services", "List all services tracked by SignOz.", {});

  // Only `service_name` is marked required here, and the executor refuses the call before any
  // request when it is absent.
  result["signoz.fetch_apm_metrics"] = make_definition(
      "signoz_fetch_apm_metrics", "Fetch APM metrics for a service from SignOz.",
      {{"service_name", ParamType::text, "Name of the service, e.g. from signoz_fetch_services.", kRequired},
       {"duration", ParamType::text, kDuration},
       {"start_time", ParamType::text, kStart},
       {"end_time", ParamType::text, kEnd}});

  // The executor bounds `limit` to 0 through 10000 and falls back to 100 when it is absent.
  result["signoz.fetch_logs"] = make_definition(
      "signoz_fetch_logs", "Query logs from SignOz.",
      {{"query", ParamType::text, "Log query, e.g. \"service.name = 'checkout' AND severity_text = 'ERROR'\".",
        kRequired},
       {"duration", ParamType::text, kDuration},
       {"start_time", ParamType::text, kStart},
       {"end_time", ParamType::text, kEnd},
       {"limit", ParamType::integer, "Optional: Maximum number of log records to return."}});

  // `signoz_trace_filter` quotes the service and operation as SQL literals and turns the
  // millisecond bounds into nanosecond conditions on `durationNano`.
  result["signoz.fetch_traces"] = make_definition(
      "signoz_fetch_traces", "Query traces from SignOz.",
      {{"service_name", ParamType::text, "Optional: Only traces of this service."},
       {"operation_name", ParamType::text, "Optional: Only traces of this operation."},
       {"duration", ParamType::text, kDuration},
       {"min_duration_ms", ParamType::integer, "Optional: Only traces lasting at least this many milliseconds."},
       {"max_duration_ms", ParamType::integer, "Optional: Only traces lasting at most this many milliseconds."},
       {"limit", ParamType::integer, "Optional: Maximum number of traces to return."}});

  // The executor always asks for this trace's logs over the last 24 hours; no window parameter is
  // offered.
  result["signoz.fetch_logs_for_trace"] = make_definition(
      "signoz_fetch_logs_for_trace", "Get logs associated with a specific trace.",
      {{"trace_id", ParamType::text, "Id of the trace.", kRequired}});

  // With no parameters, the executor lists dashboards over a fixed last-hour window.
  result["signoz.fetch_dashboards"] = make_definition("signoz_fetch_dashboards", "List all SignOz dashboards.", {});

  result["signoz.fetch_dashboard_details"] = make_definition(
      "signoz_fetch_dashboard_details", "Get SignOz dashboard configuration and details.",
      {{"dashboard_id", ParamType::text, "Id of the dashboard, e.g. from signoz_fetch_dashboards.", kRequired}});

  // With no parameters, the executor asks for rules over a fixed last-hour window.
  result["signoz.fetch_alert_rules"] = make_definition("signoz_fetch_alert_rules", "List SignOz alert rules.", {});

  // The executor accepts `query_data` as an object, which it dumps to text, or as a string. It
  // refuses the call unless a window is given, either `duration` or both times.
  result["signoz.builder_query"] = make_definition(
      "signoz_builder_query", "Execute SignOz query builder queries.",
      {{"query_data", ParamType::object, "The query builder queries to run, as a JSON object.", kRequired},
       {"duration", ParamType::text, kDuration},
       {"start_time", ParamType::text, kStart},
       {"end_time", ParamType::text, kEnd}});

  // These parameters are only echoed back; the executor answers every call with a failure pointing
  // to signoz_fetch_traces.
  result["signoz.upstream_downstream_services"] = make_definition(
      "signoz_upstream_downstream_services", "Get upstream and downstream service dependencies.",
      {{"service_name", ParamType::text, "Name of the service, e.g. from signoz_fetch_services.", kRequired},
       {"duration", ParamType::text, kDuration}});
  // Callers such as `signoz_tool_family` take this object whole as the family's definitions.
  return result;
}

}  // namespace morvane::worker::tools::definitions
