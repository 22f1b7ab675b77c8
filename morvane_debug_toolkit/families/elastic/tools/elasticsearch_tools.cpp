// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/elastic/tools/elasticsearch_tools.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "families/elastic/elastic_search_source_manager.h"
#include "core/utils/time_utils.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::ElasticSearchSourceManager;
using toolkit::ElasticSearchTask;
using toolkit::TaskOutcome;
using toolkit::TimeRange;
using toolkit::ToolkitError;

// The default and upper bound handed to ToolArgs::whole for query_logs' `limit`, whose lower bound
// is 1. The value reaching the task therefore stays between 1 and 10,000, which keeps the cast to
// uint64_t non-negative.
constexpr int64_t kElasticDefaultLimit = 100;
constexpr int64_t kElasticMaxLimit = 10'000;

//! The tools' manager: the cluster's executors on the family's Connector,
//! with the entry's user name and password for clusters reached without an
//! API key.
class ElasticsearchSourceManager {
 public:
  // connector_ keeps a reference to connection.connector, so a manager must not outlive the
  // FamilyConnection it was built from. Each tool builds its manager inside its guarded lambda and
  // drops it before returning.
  explicit ElasticsearchSourceManager(const toolkit::FamilyConnection& connection)
      : connector_(connection.connector), manager_(basic_auth(connection)) {}

  template <class Executor>
  OrderedJson run(Executor executor, const std::optional<TimeRange>& window, const ElasticSearchTask& task) const {
    // A tool without a window passes a default-constructed TimeRange. The health, stats and
    // listing executors receive that instead of a caller's range.
    const TimeRange range = window ? *window : TimeRange();
    // Calls the chosen ElasticSearchSourceManager executor through a member pointer, with the
    // stored connector as its connector. shape_outcome then turns the TaskOutcome into the JSON
    // the tool returns as its data.
    return shape_outcome((manager_.*executor)(range, task, &connector_));
  }

 private:
  // With no "username" entry the cluster gets no basic auth at all (nullopt). A user name without
  // a "password" entry is paired with an empty password rather than dropped.
  static std::optional<std::pair<std::string, std::string>> basic_auth(const toolkit::FamilyConnection& connection) {
    const auto user = connection.plain.find("username");
    if (user == connection.plain.end()) return std::nullopt;
    const auto password = connection.plain.find("password");
    return std::make_pair(user->second, password == connection.plain.end() ? std::string() : password->second);
  }

  const toolkit::Connector& connector_;
  ElasticSearchSourceManager manager_;
};


}  // namespace

// The echo is built before any check, so even the "query is required" failure reports what was
// given. A missing query returns before any manager or connector is touched. An `index_pattern`
// left out is echoed as "*", the index actually searched.
OrderedJson execute_elasticsearch_query_logs(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto query = text_arg(args, "query");
  const std::string index = text_arg(args, "index_pattern").value_or("*");
  const OrderedJson echo = {{"query", text_or_null(query)}, {"index_pattern", index}};
  if (!query) return tool_failure("query is required", echo);
  return run_guarded_prefixed("Error querying Elasticsearch logs: ", echo, [&] {
    const ElasticsearchSourceManager manager(connection);
    // No duration or start/end pair leaves the window empty, so the search runs without any time
    // bound.
    const auto window = duration_or_iso_window(args);
    ElasticSearchTask task;
    task.set_type(ElasticSearchTask::QUERY_LOGS);
    auto* logs = task.mutable_query_logs();
    logs->mutable_index()->set_value(index);
    logs->mutable_lucene_query()->set_value(*query);
    // Whatever ToolArgs::whole returns is cast to unsigned only after it has been held to
    // 1..10,000; the default is 100.
    logs->mutable_limit()->set_value(static_cast<uint64_t>(
        ToolArgs(args).whole<int64_t>("limit", 1, kElasticMaxLimit, kElasticDefaultLimit, ToolArgWording::positive)));
    // Without a timestamp field the window would not reach the search.
    if (window) logs->mutable_timestamp_field()->set_value("@timestamp");
    return tool_success(manager.run(&ElasticSearchSourceManager::execute_query_logs, window, task), echo);
  });
}

// Reads no arguments and echoes an empty object. The task carries only its type and an empty
// check_cluster_health message.
OrderedJson execute_elasticsearch_check_cluster_health(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded_prefixed("Error checking Elasticsearch cluster health: ", OrderedJson::object(), [&] {
    const ElasticsearchSourceManager manager(connection);
    ElasticSearchTask task;
    task.set_type(ElasticSearchTask::CHECK_CLUSTER_HEALTH);
    task.mutable_check_cluster_health();
    return tool_success(manager.run(&ElasticSearchSourceManager::execute_check_cluster_health, std::nullopt, task));
  });
}

// node_id is set on the task only when given; otherwise the field stays unset. The echo shows null
// for a missing id.
OrderedJson execute_elasticsearch_node_stats(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto node_id = text_arg(args, "node_id");
  const OrderedJson echo = {{"node_id", text_or_null(node_id)}};
  return run_guarded_prefixed("Error getting Elasticsearch node stats: ", echo, [&] {
    const ElasticsearchSourceManager manager(connection);
    ElasticSearchTask task;
    task.set_type(ElasticSearchTask::NODE_STATS);
    auto* stats = task.mutable_node_stats();
    if (node_id) stats->mutable_node_id()->set_value(*node_id);
    return tool_success(manager.run(&ElasticSearchSourceManager::execute_node_stats, std::nullopt, task), echo);
  });
}

// The pattern is optional here, unlike query_logs, which falls back to "*". When none is given the
// field stays unset and the echo shows null.
OrderedJson execute_elasticsearch_cat_indices(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto pattern = text_arg(args, "index_pattern");
  const OrderedJson echo = {{"index_pattern", text_or_null(pattern)}};
  return run_guarded_prefixed("Error listing Elasticsearch indices: ", echo, [&] {
    const ElasticsearchSourceManager manager(connection);
    ElasticSearchTask task;
    task.set_type(ElasticSearchTask::CAT_INDICES);
    auto* indices = task.mutable_cat_indices();
    if (pattern) indices->mutable_index_pattern()->set_value(*pattern);
    return tool_success(manager.run(&ElasticSearchSourceManager::execute_cat_indices, std::nullopt, task), echo);
  });
}

// Reads no arguments. The task carries only its type and an empty cat_thread_pool_search message.
OrderedJson execute_elasticsearch_cat_thread_pool_search(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded_prefixed("Error getting Elasticsearch thread pool stats: ", OrderedJson::object(), [&] {
    const ElasticsearchSourceManager manager(connection);
    ElasticSearchTask task;
    task.set_type(ElasticSearchTask::CAT_THREAD_POOL_SEARCH);
    task.mutable_cat_thread_pool_search();
    return tool_success(manager.run(&ElasticSearchSourceManager::execute_cat_thread_pool_search, std::nullopt, task));
  });
}

// service_name is checked before anything is built, so its absence fails without a connector.
// transaction_type is added only when present.
OrderedJson execute_elasticsearch_apm_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto service = text_arg(args, "service_name");
  const OrderedJson echo = {{"service_name", text_or_null(service)}};
  if (!service) return tool_failure("service_name is required", echo);
  return run_guarded_prefixed("Error querying Elastic APM: ", echo, [&] {
    const ElasticsearchSourceManager manager(connection);
    auto window = duration_or_iso_window(args);
    // Without a window the query covers the hour before now, as seconds since the epoch. For
    // example, now = 10,000 gives time_geq = 10,000 − kSecondsPerHour and time_lt = 10,000.
    if (!window) {
      const int64_t now = now_epoch_seconds();
      window.emplace();
      window->set_time_geq(static_cast<uint64_t>(now - kSecondsPerHour));
      window->set_time_lt(static_cast<uint64_t>(now));
    }
    ElasticSearchTask task;
    task.set_type(ElasticSearchTask::GET_METRIC_FOR_SERVICE);
    auto* metrics = task.mutable_get_metric_for_service();
    metrics->mutable_service_name()->set_value(*service);
    if (auto type = text_arg(args, "transaction_type")) metrics->mutable_transaction_type()->set_value(*type);
    return tool_success(manager.run(&ElasticSearchSourceManager::execute_get_metric_for_service, window, task), echo);
  });
}

// Maps each tool name, all carrying the "elasticsearch." prefix, to its function. The worker looks
// tools up by these exact strings.
FamilyToolRegistry elasticsearch_tool_registry() {
  return {
      {"elasticsearch.query_logs", execute_elasticsearch_query_logs},
      {"elasticsearch.check_cluster_health", execute_elasticsearch_check_cluster_health},
      {"elasticsearch.node_stats", execute_elasticsearch_node_stats},
      {"elasticsearch.cat_indices", execute_elasticsearch_cat_indices},
      {"elasticsearch.cat_thread_pool_search", execute_elasticsearch_cat_thread_pool_search},
      {"elasticsearch.apm_query", execute_elasticsearch_apm_query},
  };
}

}  // namespace morvane::worker::tools
