// The Datadog family's managers, one implementation for its two kinds.
// DATADOG (API and application keys): metrics by service or by query,
// logs, spans, dashboards and monitors of one organisation; an empty answer
// is a TEXT result (or a 404 API_RESPONSE), never an error, and results link
// to the Datadog web app. DATADOG_OAUTH (API key and OAuth access token): a
// metric by service and a custom metric query (at most two queries, named
// "a" and "b", with an optional formula), over the default interval; an
// empty answer is a failure there ("No data returned from Datadog for
// current time range"), the results carry no links, and the kind has no
// credential form. Executors throw on failure with the family's texts.
#pragma once

#include <functional>

#include "core/framework/source_manager.h"
#include "core/framework/task_results.h"
#include "core/protos/playbooks/source_task_definitions/datadog_task.pb.h"

namespace morvane::toolkit {

using DatadogTask = core::protos::playbooks::Datadog;

//! The manager of kind DATADOG.
class DatadogSourceManager : public SourceManager {
 public:
  DatadogSourceManager() : DatadogSourceManager(protos::DATADOG) {}

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! The log search of a LOG_QUERY_EXECUTION task with each log handed to
  //! `add` as its row (id, timestamp, service, host, status, message, tags,
  //! attributes), in the order Datadog answered, instead of written into the
  //! result: the task's outcome without its rows, as its executor answers
  //! it otherwise (a TEXT result when there are none). For a reader that
  //! writes the rows in a form of its own straight from the answer. Throws
  //! as the executor does.
  TaskOutcome log_query_rows(const TimeRange& time_range, const DatadogTask& datadog_task,
                             const Connector* datadog_connector, const std::function<void(const Row&)>& add) const;

 protected:
  //! The manager of `kind`: DATADOG or DATADOG_OAUTH.
  explicit DatadogSourceManager(Source kind);

 private:
  TaskOutcome execute_service_metric_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
                                               const Connector* datadog_connector) const;
  //! The OAuth kind's custom metric query.
  TaskOutcome execute_query_metric_execution(const TimeRange& time_range, const DatadogTask& datadog_task,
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

//! The manager of kind DATADOG_OAUTH.
class DatadogOauthSourceManager : public DatadogSourceManager {
 public:
  DatadogOauthSourceManager() : DatadogSourceManager(protos::DATADOG_OAUTH) {}
};

}  // namespace morvane::toolkit
