// Definitions of the Elasticsearch, PostgreSQL and Google Cloud tools, and of
// the local resource search.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

namespace {

// This text is shared by elasticsearch_query_logs, elasticsearch_apm_query and gcp_mql_query, so
// editing it changes all three descriptions. The GCP log and Cloud Run tools write their own
// duration text, which leaves out the precedence over start_time and end_time.
constexpr std::string_view kWindowDuration =
    "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'. Takes precedence over start_time and "
    "end_time.";
// kWindowStart and kWindowEnd both say the two times go together. Only kWindowDuration says which
// form wins when a duration and times are both given.
constexpr std::string_view kWindowStart =
    "Optional: Start time in ISO 8601 format (e.g. '2024-01-15T10:00:00Z'). Give it together with end_time.";
constexpr std::string_view kWindowEnd =
    "Optional: End time in ISO 8601 format (e.g. '2024-01-15T11:00:00Z'). Give it together with start_time.";

}  // namespace

// Each map key is a dotted family.tool string, while the first argument of make_definition is the
// underscored tool name. The two are written out separately, so renaming one leaves the other
// unchanged.
Json elasticsearch_definitions() {
  Json result = Json::object();
  // Only query carries kRequired; every other parameter's description begins with 'Optional:'. The
  // time window can be given as a duration or as a start/end pair.
  result["elasticsearch.query_logs"] = make_definition(
      "elasticsearch_query_logs", "Query logs from Elasticsearch using Lucene query syntax.",
      {{"query", ParamType::text, "Lucene query, e.g. 'level:error AND service:checkout'.", kRequired},
       {"index_pattern", ParamType::text, "Optional: Index pattern to search, e.g. 'logs-*'."},
       {"duration", ParamType::text, kWindowDuration},
       {"start_time", ParamType::text, kWindowStart},
       {"end_time", ParamType::text, kWindowEnd},
       {"limit", ParamType::integer, "Optional: Maximum number of log records to return."}});

  result["elasticsearch.check_cluster_health"] =
      make_definition("elasticsearch_check_cluster_health", "Check Elasticsearch cluster health status.", {});

  // node_id has no kRequired, and its text says that leaving it out covers all nodes.
  result["elasticsearch.node_stats"] = make_definition(
      "elasticsearch_node_stats", "Get Elasticsearch node statistics.",
      {{"node_id", ParamType::text, "Optional: Id or name of one node. All nodes when omitted."}});

  result["elasticsearch.cat_indices"] = make_definition(
      "elasticsearch_cat_indices", "List all Elasticsearch indices with stats.",
      {{"index_pattern", ParamType::text, "Optional: Only indices matching this pattern, e.g. 'logs-*'."}});

  result["elasticsearch.cat_thread_pool_search"] = make_definition(
      "elasticsearch_cat_thread_pool_search", "Get Elasticsearch thread pool search statistics.", {});

  // service_name is the only mandatory parameter; the same three window constants as the log query
  // follow it.
  result["elasticsearch.apm_query"] = make_definition(
      "elasticsearch_apm_query", "Query Elastic APM data for a service.",
      {{"service_name", ParamType::text, "Name of the service as Elastic APM knows it.", kRequired},
       {"duration", ParamType::text, kWindowDuration},
       {"start_time", ParamType::text, kWindowStart},
       {"end_time", ParamType::text, kWindowEnd},
       {"transaction_type", ParamType::text, "Optional: Transaction type, e.g. 'request'."}});
  return result;
}

Json postgresql_definitions() {
  Json result = Json::object();
  // Only query carries kRequired. timeout_seconds and read_only also lack kRequired, but unlike
  // database their descriptions state defaults (30 seconds, true) instead of beginning with
  // 'Optional:'.
  result["postgresql.sql_query"] = make_definition(
      "postgresql_sql_query", "Execute a SQL query against PostgreSQL.",
      {{"query", ParamType::text, "SQL query to execute.", kRequired},
       {"database", ParamType::text, "Optional: Database to query. The configured database when omitted."},
       {"timeout_seconds", ParamType::integer, "Query timeout in seconds. Defaults to 30."},
       {"read_only", ParamType::boolean, "If true, only allow read-only queries. Defaults to true."}});
  return result;
}

Json gcp_definitions() {
  Json result = Json::object();
  // The example MQL carries its own 'within 1h' clause, besides the duration, start_time and
  // end_time parameters that follow.
  result["gcp.mql_query"] = make_definition(
      "gcp_mql_query", "Execute MQL (Monitoring Query Language) query against GCP Cloud Monitoring.",
      {{"query", ParamType::text,
        "MQL query, e.g. \"fetch gce_instance | metric 'compute.googleapis.com/instance/cpu/utilization' | within "
        "1h\".",
        kRequired},
       {"duration", ParamType::text, kWindowDuration},
       {"start_time", ParamType::text, kWindowStart},
       {"end_time", ParamType::text, kWindowEnd}});

  // Unlike gcp_mql_query, this tool takes only duration as a window and offers no start_time or
  // end_time. resource_names is a list, so several resources can be named in one call.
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

  result["gcp.list_alert_policies"] = make_definition(
      "gcp_list_alert_policies", "List GCP monitoring alert policies.",
      {{"filter_query", ParamType::text, "Optional: Filter for the alert policies, e.g. 'enabled=true'."}});

  // Two parameters are mandatory here, service_name and region; metric_types is an optional list.
  result["gcp.cloudrun_metrics"] = make_definition(
      "gcp_cloudrun_metrics", "Get Cloud Run service metrics.",
      {{"service_name", ParamType::text, "Name of the Cloud Run service.", kRequired},
       {"region", ParamType::text, "Region of the service, e.g. 'us-central1'.", kRequired},
       {"duration", ParamType::text, "Optional: Time window to look back, e.g. '15m', '1h', '24h', '7d'."},
       {"metric_types", ParamType::list,
        "Optional: Cloud Run metric types to fetch, e.g. 'run.googleapis.com/request_count'."}});
  return result;
}

// The key is search.search_resources, while the name search_resources drops the family prefix
// rather than turning the dot into an underscore.
Json search_definitions() {
  Json result = Json::object();
  // No parameter carries kRequired, not even query. doc_types and platforms are lists whose
  // descriptions name the values they take.
  result["search.search_resources"] = make_definition(
      "search_resources",
      "Search across all platform resources (dashboards, panels, services, monitors, infrastructure components) "
      "using a local search index. Use this FIRST to discover relevant dashboards, services, or monitors before "
      "querying specific APIs. Returns matching resources with metadata.",
      {{"query", ParamType::text, "Search text, e.g. 'checkout latency' or 'payments database'."},
       {"doc_types", ParamType::list,
        "Optional: Document types to include: 'dashboard', 'panel', 'service', 'monitor', 'infra_component', "
        "'datasource'."},
       {"platforms", ParamType::list,
        "Optional: Platforms to include, e.g. 'grafana', 'datadog', 'kubernetes', 'github', 'signoz', 'sentry', "
        "'aws'."},
       {"category", ParamType::text,
        "Optional: Category of infrastructure components: 'dashboards', 'services', 'monitors', 'infrastructure', "
        "'logs', 'metrics' or 'datasources'."},
       {"limit", ParamType::integer, "Optional: Maximum number of results to return. Default is 20."}});
  return result;
}

}  // namespace morvane::worker::tools::definitions
