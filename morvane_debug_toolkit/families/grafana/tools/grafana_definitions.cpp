// Definitions of the Grafana tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// Shown to the model as the tool's description. It sends the model to grafana_fetch_datasources
// first because the PromQL tool refuses a call without datasource_uid before any query runs.
constexpr std::string_view kPromqlDescription =
    "Execute a PromQL query in Grafana to retrieve time-series metrics.\n\n"
    "IMPORTANT: datasource_uid is REQUIRED. Before querying, call grafana_fetch_datasources, pick a datasource whose "
    "type is 'prometheus' and pass its uid as datasource_uid. The query fails without it.\n\n"
    "Workflow:\n"
    "1. Call grafana_fetch_datasources to list the available datasources.\n"
    "2. Take the uid of a datasource with type 'prometheus'.\n"
    "3. Call grafana_promql_query with your PromQL query and that datasource_uid.";

// Gives the same workflow as the PromQL text, but for type 'loki'. It is followed by LogQL
// examples and common labels the model can start from.
constexpr std::string_view kLokiDescription =
    "Execute a LogQL query against Grafana Loki to retrieve log data.\n\n"
    "IMPORTANT: datasource_uid is REQUIRED. Before querying, call grafana_fetch_datasources, pick a datasource whose "
    "type is 'loki' and pass its uid as datasource_uid. Without it the query fails with an invalid data source "
    "identifier error.\n\n"
    "Workflow:\n"
    "1. Call grafana_fetch_datasources to list the available datasources.\n"
    "2. Take the uid of a datasource with type 'loki'.\n"
    "3. Call grafana_loki_query with your LogQL query and that datasource_uid.\n\n"
    "LogQL examples:\n"
    "- {job=\"api\"}: all logs of the job 'api'\n"
    "- {job=\"api\", level=\"error\"}: error-level logs only\n"
    "- {job=\"api\"} |= \"error\": log lines containing 'error'\n"
    "- {job=\"api\"} | json | status >= 400: parse JSON log lines and keep those with a status of 400 or more\n\n"
    "Common labels: job, level, env, service, filename.";

constexpr std::string_view kDatasourceUidHint =
    "REQUIRED: uid of the datasource to query, taken from grafana_fetch_datasources.";

}  // namespace

// Builds the definitions keyed by registry name ("grafana.promql_query"), each naming the tool the
// model calls ("grafana_promql_query"). The keys are the same six that grafana_tool_registry maps
// to executors, so a new tool must be added in both places.
OrderedJson grafana_definitions() {
  OrderedJson result = OrderedJson::object();
  // Only query and datasource_uid carry kRequired. The three time parameters are optional texts
  // that the executor reads together into one query window.
  result["grafana.promql_query"] = make_definition(
      "grafana_promql_query", kPromqlDescription,
      {{"query", ParamType::text, "PromQL query to execute, e.g. 'rate(http_requests_total[5m])'.", kRequired},
       {"datasource_uid", ParamType::text,
        "REQUIRED: uid of a Prometheus datasource (type 'prometheus'), taken from grafana_fetch_datasources.",
        kRequired},
       {"start_time", ParamType::text, "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z')."},
       {"end_time", ParamType::text, "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z')."},
       {"duration", ParamType::text, "Optional: Duration string (e.g., '5m', '1h', '1d'). Default is 1h."}});

  // The registry key names a Loki datasource query, while the model-facing name is
  // grafana_loki_query. limit is the only integer parameter; when given, the executor sets the
  // task's maximum line count from it.
  result["grafana.loki_datasource_query"] = make_definition(
      "grafana_loki_query", kLokiDescription,
      {{"query", ParamType::text, "LogQL query to execute, e.g. '{job=\"api\"} |= \"error\"'.", kRequired},
       {"datasource_uid", ParamType::text,
        "REQUIRED: uid of a Loki datasource (type 'loki'), taken from grafana_fetch_datasources.", kRequired},
       {"start_time", ParamType::text, "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z')."},
       {"end_time", ParamType::text, "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z')."},
       {"duration", ParamType::text, "Optional: Duration string (e.g., '5m', '1h', '1d'). Default is 1h."},
       {"limit", ParamType::integer, "Optional: Maximum number of log lines to return. Default is 100."}});

  // variables is declared as a map, but the executor also accepts a text. Either way it is handed
  // on as the task's template-variable text.
  result["grafana.query_dashboard_panels_with_variables"] = make_definition(
      "grafana_query_dashboard_panels_with_variables",
      "Query data from specific panels within a Grafana dashboard, optionally applying template variables. Requires "
      "Grafana host and API key.",
      {{"dashboard_uid", ParamType::text, "uid of the Grafana dashboard, e.g. from grafana_fetch_dashboards.",
        kRequired},
       {"panel_titles", ParamType::list, "Titles of the dashboard panels to query.", kRequired},
       {"variables", ParamType::map,
        "Optional: Template variable values by variable name, e.g. {\"env\": \"prod\", \"service\": \"checkout\"}."},
       {"start_time", ParamType::text, "Optional: Start time in ISO format (e.g. '2024-01-15T10:00:00Z')."},
       {"end_time", ParamType::text, "Optional: End time in ISO format (e.g. '2024-01-15T11:00:00Z')."},
       {"duration", ParamType::text,
        "Optional: Duration string (e.g., '5m', '1h', '1d'). Overrides start/end time if both are provided."}});

  // folder_id keeps dashboards whose folderId equals it, and query keeps those whose title holds
  // the text in any case. Both filters are applied after the full listing is fetched.
  result["grafana.fetch_dashboards"] = make_definition(
      "grafana_fetch_dashboards",
      "List all Grafana dashboards. Use this to discover available dashboards and their UIDs.",
      {{"folder_id", ParamType::integer, "Optional: Only list the dashboards of this folder id."},
       {"query", ParamType::text, "Optional: Text to search for in dashboard titles."}});

  // This tool takes no parameters; the executor uses the default window of grafana_time_range.
  result["grafana.fetch_alert_rules"] = make_definition(
      "grafana_fetch_alert_rules", "List all Grafana alert rules. Use this to see configured alerts and their states.",
      {});

  // This tool takes no parameters; the executor returns Grafana's datasource list as it comes.
  result["grafana.fetch_datasources"] = make_definition(
      "grafana_fetch_datasources",
      "List all Grafana datasources. Use this to discover available datasources and their UIDs for querying.", {});
  return result;
}

}  // namespace morvane::worker::tools::definitions
