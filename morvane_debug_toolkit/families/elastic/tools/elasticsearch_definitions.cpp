// Definitions of the Elasticsearch tools.
#include "worker/tools/tool_definition_builder.h"

namespace morvane::worker::tools::definitions {

// Builds the tool table: each key "elasticsearch.<tool>" maps to make_definition's result for the
// function name, description and parameters.
OrderedJson elasticsearch_definitions() {
  OrderedJson result = OrderedJson::object();
  // Only query is marked kRequired. The time-window parameters reuse the shared kWindowDuration,
  // kWindowStart and kWindowEnd texts.
  result["elasticsearch.query_logs"] = make_definition(
      "elasticsearch_query_logs", "Query logs from Elasticsearch using Lucene query syntax.",
      {{"query", ParamType::text, "Lucene query, e.g. 'level:error AND service:checkout'.", kRequired},
       {"index_pattern", ParamType::text, "Optional: Index pattern to search, e.g. 'logs-*'."},
       {"duration", ParamType::text, kWindowDuration},
       {"start_time", ParamType::text, kWindowStart},
       {"end_time", ParamType::text, kWindowEnd},
       {"limit", ParamType::integer, "Optional: Maximum number of log records to return."}});

  // Takes no parameters.
  result["elasticsearch.check_cluster_health"] =
      make_definition("elasticsearch_check_cluster_health", "Check Elasticsearch cluster health status.", {});

  // Passing no node_id means all nodes.
  result["elasticsearch.node_stats"] = make_definition(
      "elasticsearch_node_stats", "Get Elasticsearch node statistics.",
      {{"node_id", ParamType::text, "Optional: Id or name of one node. All nodes when omitted."}});

  result["elasticsearch.cat_indices"] = make_definition(
      "elasticsearch_cat_indices", "List all Elasticsearch indices with stats.",
      {{"index_pattern", ParamType::text, "Optional: Only indices matching this pattern, e.g. 'logs-*'."}});

  result["elasticsearch.cat_thread_pool_search"] = make_definition(
      "elasticsearch_cat_thread_pool_search", "Get Elasticsearch thread pool search statistics.", {});

  // service_name is the only required parameter; the time-window parameters and transaction_type
  // are optional.
  result["elasticsearch.apm_query"] = make_definition(
      "elasticsearch_apm_query", "Query Elastic APM data for a service.",
      {{"service_name", ParamType::text, "Name of the service as Elastic APM knows it.", kRequired},
       {"duration", ParamType::text, kWindowDuration},
       {"start_time", ParamType::text, kWindowStart},
       {"end_time", ParamType::text, kWindowEnd},
       {"transaction_type", ParamType::text, "Optional: Transaction type, e.g. 'request'."}});
  // Holds six tool definitions.
  return result;
}

}  // namespace morvane::worker::tools::definitions
