// The search-cluster tools: log search, cluster health, node stats, the index
// and thread-pool listings, and APM service metrics.
//
// Each runs on the family's Connector (host, protocol, port, API key, Kibana
// host; a user name and password beside it) with the model's arguments as
// one JSON object (others are ignored). Each builds a fresh manager and
// processor and answers
// {"success": true, "data", echo fields} or {"success": false, "error", echo
// fields}; none throws. TLS is always verified here.
//
// Thread: each call blocks its thread until the cluster answers.
#pragma once

#include "common/json.h"
#include "core/utils/credential_utils.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {

//! elasticsearch.query_logs: `query` (required, Lucene), `index_pattern`
//! (else "*"), `duration` or `start_time` with `end_time` (else no window),
//! `limit` (100). Echoes `query` and `index_pattern`.
OrderedJson execute_elasticsearch_query_logs(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! elasticsearch.check_cluster_health.
OrderedJson execute_elasticsearch_check_cluster_health(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! elasticsearch.node_stats: `node_id` (else every node). Echoes `node_id`.
OrderedJson execute_elasticsearch_node_stats(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! elasticsearch.cat_indices: `index_pattern`. Echoes `index_pattern`.
OrderedJson execute_elasticsearch_cat_indices(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! elasticsearch.cat_thread_pool_search.
OrderedJson execute_elasticsearch_cat_thread_pool_search(const toolkit::FamilyConnection& connection, const OrderedJson& args);
//! elasticsearch.apm_query: `service_name` (required), the window as for
//! query_logs (else the last hour), `transaction_type`. Echoes
//! `service_name`.
OrderedJson execute_elasticsearch_apm_query(const toolkit::FamilyConnection& connection, const OrderedJson& args);

//! The six tools, in the order in which they are offered.
FamilyToolRegistry elasticsearch_tool_registry();

}  // namespace morvane::worker::tools
