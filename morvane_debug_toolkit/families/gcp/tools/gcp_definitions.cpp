// Definitions of the Google Cloud tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

// The keys match the names in gcp_tool_registry, and OrderedJson keeps the four definitions in the
// order they are added here.
OrderedJson gcp_definitions() {
  OrderedJson result = OrderedJson::object();
  // Only the query is required. The three window parameters reuse the shared wordings, and when
  // none of them gives a window the manager falls back to the last hour.
  result["gcp.mql_query"] = make_definition(
      "gcp_mql_query", "Execute MQL (Monitoring Query Language) query against GCP Cloud Monitoring.",
      {{"query", ParamType::text,
        "MQL query, e.g. \"fetch gce_instance | metric 'compute.googleapis.com/instance/cpu/utilization' | within "
        "1h\".",
        kRequired},
       {"duration", ParamType::text, kWindowDuration},
       {"start_time", ParamType::text, kWindowStart},
       {"end_time", ParamType::text, kWindowEnd}});

  // execute_gcp_log_query reads limit as a whole number between 1 and 2000, defaulting to 100, and
  // uses it as the page size. It drops resource_names entries that are empty or are not strings.
  result["gcp.log_query"] = make_definition(
      "gcp_log_query", "Query GCP Cloud Logging.",
      {{"filter_query", ParamType::text,
        "Cloud Logging filter, e.g. 'severity>=ERROR' or 'resource.type=\"cloud_run_revision\" AND "
        "severity>=ERROR'.",
        kRequired},
       {"duration", ParamType::text, "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'."},
       {"limit", ParamType::integer, "Optional: Maximum number of log entries to return. Default is 100."},
       {"resource_names", ParamType::list,
        "Optional: Resources whose logs to search, e.g. 'projects/my-project'. The configured project when omitted."}});

  // The filter goes unchanged to the project's alert-policy listing; when it is absent, an empty
  // filter is used.
  result["gcp.list_alert_policies"] = make_definition(
      "gcp_list_alert_policies", "List GCP monitoring alert policies.",
      {{"filter_query", ParamType::text, "Optional: Filter for the alert policies, e.g. 'enabled=true'."}});

  // Each listed metric type becomes its own dashboard request. With none listed, one request is
  // made without a widget name.
  result["gcp.cloudrun_metrics"] = make_definition(
      "gcp_cloudrun_metrics", "Get Cloud Run service metrics.",
      {{"service_name", ParamType::text, "Name of the Cloud Run service.", kRequired},
       {"region", ParamType::text, "Region of the service, e.g. 'us-central1'.", kRequired},
       {"duration", ParamType::text, "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'."},
       {"metric_types", ParamType::list,
        "Optional: Cloud Run metric types to fetch, e.g. 'run.googleapis.com/request_count'."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
