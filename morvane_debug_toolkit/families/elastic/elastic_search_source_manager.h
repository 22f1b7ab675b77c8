// The search cluster's family: log search, cluster health, node stats, the
// index and thread-pool listings, monitoring rates, APM service and
// transaction metrics, traces, and Kibana Lens dashboards as time series.
// Executors throw their failures; an empty answer is a TEXT result.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "families/elastic/elastic_search_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/elastic_search_task.pb.h"

namespace morvane::toolkit {

using ElasticSearchTask = core::protos::playbooks::ElasticSearch;

//! APM index pattern by the connector's account id ("*apm*" for others).
std::string apm_index_for_account(const Connector& connector);

class ElasticSearchSourceManager : public SourceManager {
 public:
  //! `basic_auth` (user name, password) is used when the connector carries
  //! no API key: the connector's keys have no place for them.
  explicit ElasticSearchSourceManager(std::optional<std::pair<std::string, std::string>> basic_auth = std::nullopt);

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;
  std::unique_ptr<ElasticSearchApiProcessor> processor_for(const Connector& connector) const;

  TaskOutcome execute_query_logs(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_check_cluster_health(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_node_stats(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_cat_indices(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_cat_thread_pool_search(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_monitoring_cluster_stats(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_get_metric_for_service(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_get_dashboard(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_get_metric_for_application_transactions(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_get_transaction_names_by_service(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_get_traces_for_service(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;
  TaskOutcome execute_get_traces_for_transaction(const TimeRange& time_range, const ElasticSearchTask& elastic_search_task,
      const Connector* elastic_search_connector) const;

 private:
  std::optional<std::pair<std::string, std::string>> basic_auth_;
};

}  // namespace morvane::toolkit
