// The Datadog family's manager (kind DATADOG): metrics by service or by
// query, logs, spans, dashboards and monitors of one organisation. Its
// executors throw on failure with the family's texts; an empty answer is a
// TEXT result (or a 404 API_RESPONSE), never an error.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/datadog_task.pb.h"

namespace morvane::toolkit {

using DatadogTask = core::protos::playbooks::Datadog;

class DatadogSourceManager : public SourceManager {
 public:
  DatadogSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_service_metric_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
                                               const Connector* datadog_connector) const;
  TaskOutcome execute_log_query_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
                                          const Connector* datadog_connector) const;
  //! Needs the hosted asset service, which this system never configures: it
  //! fails at once with that service's text.
  TaskOutcome execute_dashboard_multiple_widgets_task(const TimeRange& time_range, const DatadogTask& datadog_task,
                                                      const Connector* datadog_connector) const;
  //! Needs the hosted asset service as well; fails the same way.
  TaskOutcome execute_apm_queries(const TimeRange& time_range, const DatadogTask& datadog_task,
                                  const Connector* datadog_connector) const;
  TaskOutcome execute_span_search_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
                                            const Connector* datadog_connector) const;
  TaskOutcome execute_generic_query(const TimeRange& time_range, const DatadogTask& datadog_task,
                                    const Connector* datadog_connector) const;
  TaskOutcome execute_get_dashboard_config_details(const TimeRange& time_range, const DatadogTask& datadog_task,
                                                   const Connector* datadog_connector) const;
  TaskOutcome execute_get_dashboard_variable_values(const TimeRange& time_range, const DatadogTask& datadog_task,
                                                    const Connector* datadog_connector) const;
  TaskOutcome execute_fetch_dashboards(const TimeRange& time_range, const DatadogTask& datadog_task,
                                       const Connector* datadog_connector) const;
  TaskOutcome execute_list_monitors(const TimeRange& time_range, const DatadogTask& datadog_task,
                                    const Connector* datadog_connector) const;
  TaskOutcome execute_get_monitor_details(const TimeRange& time_range, const DatadogTask& datadog_task,
                                          const Connector* datadog_connector) const;
  TaskOutcome execute_query_monitors(const TimeRange& time_range, const DatadogTask& datadog_task,
                                     const Connector* datadog_connector) const;
  TaskOutcome execute_create_monitor(const TimeRange& time_range, const DatadogTask& datadog_task,
                                     const Connector* datadog_connector) const;
  TaskOutcome execute_update_monitor(const TimeRange& time_range, const DatadogTask& datadog_task,
                                     const Connector* datadog_connector) const;
};

//! The manager of Datadog connectors of kind DATADOG_OAUTH: a metric by
//! service and a custom metric query (at most two queries, named "a" and
//! "b", with an optional formula), over the default interval. The processor
//! authenticates with the connector's API key and OAuth access token. An
//! empty answer is a failure here ("No data returned from Datadog for current
//! time range"); the results carry no links.
class DatadogOauthSourceManager : public SourceManager {
 public:
  DatadogOauthSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_service_metric_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
                                               const Connector* datadog_connector) const;
  TaskOutcome execute_query_metric_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
                                             const Connector* datadog_connector) const;
};

}  // namespace morvane::toolkit
