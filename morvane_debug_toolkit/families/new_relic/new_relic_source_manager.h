// New Relic's family: NRQL metrics (golden, custom, dashboard widget), the
// APM database and transaction views, dashboard variables and alert
// conditions. The tasks that read stored assets (APM metrics, dashboard
// widgets by name, the database view sorted by time consumed) need the
// hosted asset service and fail at once with its text.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/new_relic_task.pb.h"

namespace morvane::toolkit {

using NewRelicTask = core::protos::playbooks::NewRelic;

class NewRelicSourceManager : public SourceManager {
 public:
  NewRelicSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_golden_metric(const TimeRange& range, const NewRelicTask& task, const Connector* connector) const;
  TaskOutcome execute_apm_metric(const TimeRange& range, const NewRelicTask& task, const Connector* connector) const;
  TaskOutcome execute_dashboard_widget_metric(const TimeRange& range, const NewRelicTask& task,
                                              const Connector* connector) const;
  TaskOutcome execute_nrql_metric(const TimeRange& range, const NewRelicTask& task, const Connector* connector) const;
  TaskOutcome execute_fetch_dashboard_widgets(const TimeRange& range, const NewRelicTask& task,
                                              const Connector* connector) const;
  TaskOutcome execute_database_summary(const TimeRange& range, const NewRelicTask& task,
                                       const Connector* connector) const;
  TaskOutcome execute_transaction_summary(const TimeRange& range, const NewRelicTask& task,
                                          const Connector* connector) const;
  TaskOutcome execute_dashboard_variable_values(const TimeRange& range, const NewRelicTask& task,
                                                const Connector* connector) const;
  TaskOutcome execute_fetch_alert_conditions(const TimeRange& range, const NewRelicTask& task,
                                             const Connector* connector) const;
};

}  // namespace morvane::toolkit
