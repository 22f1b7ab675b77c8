// Coralogix's family: logs by Lucene query, metrics by PromQL, dashboard
// widgets and variables (which need the hosted asset service), and alert
// definitions.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/coralogix_task.pb.h"

namespace morvane::toolkit {

using CoralogixTask = core::protos::playbooks::Coralogix;

class CoralogixSourceManager : public SourceManager {
 public:
  CoralogixSourceManager();

  //! Throws the Coralogix texts for a missing connector, key or endpoint.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;
  //! A failure reads "Failed to test Coralogix connection: " + its cause.
  ConnectionTestOutcome test_connector(const Connector& connector) const override;

  //! The logs, metrics and alert-definition tasks fail (throw) on every
  //! failure, naming the vendor's status and words; the dashboard tasks answer
  //! theirs as TEXT results. A missing connector throws.
  TaskOutcome execute_fetch_logs(const TimeRange& time_range, const CoralogixTask& task,
                                 const Connector* connector) const;
  TaskOutcome execute_fetch_metrics(const TimeRange& time_range, const CoralogixTask& task,
                                    const Connector* connector) const;
  TaskOutcome execute_fetch_dashboard_widgets(const TimeRange& time_range, const CoralogixTask& task,
                                              const Connector* connector) const;
  TaskOutcome execute_fetch_dashboard_variables(const TimeRange& time_range, const CoralogixTask& task,
                                                const Connector* connector) const;
  TaskOutcome execute_fetch_alert_defs(const TimeRange& time_range, const CoralogixTask& task,
                                       const Connector* connector) const;
};

}  // namespace morvane::toolkit
