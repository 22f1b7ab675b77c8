// The Grafana family's manager: Prometheus and Loki data sources queried
// through Grafana, dashboards run panel by panel, dashboard variables and
// alert rules. Its executors never throw: every failure is a TEXT result.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/grafana_task.pb.h"

namespace morvane::toolkit {

using GrafanaTask = core::protos::playbooks::Grafana;

// Each executor below takes a time range, the Grafana task and a connector pointer, the same shape
// MimirSourceManager's constructor binds into task_type_callable_map.
class GrafanaSourceManager : public SourceManager {
 public:
  GrafanaSourceManager();

  // These limits are public constexpr members, so they are compile-time values that code outside
  // the class can read as GrafanaSourceManager::kMaxDataPoints and so on.
  static constexpr int kMaxDataPoints = 70;
  static constexpr int kMinStepSeconds = 60;
  static constexpr int kMaxDashboardQueries = 36;

  // Overrides the base to turn a connector into this family's Processor; `options` defaults to an
  // empty JSON object, and the method is const, so building a processor leaves the manager
  // unchanged.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  // The connector comes as a pointer, so a caller may pass none; every executor is const, so
  // running a task never changes the manager.
  TaskOutcome execute_prometheus_datasource_metric_execution(const TimeRange& time_range,
                                                             const GrafanaTask& grafana_task,
                                                             const Connector* grafana_connector) const;
  TaskOutcome execute_all_dashboard_panels(const TimeRange& time_range, const GrafanaTask& grafana_task,
                                           const Connector* grafana_connector) const;
  TaskOutcome execute_fetch_dashboard_variables(const TimeRange& time_range, const GrafanaTask& grafana_task,
                                                const Connector* grafana_connector) const;
  TaskOutcome execute_loki_datasource_log_query(const TimeRange& time_range, const GrafanaTask& grafana_task,
                                                const Connector* grafana_connector) const;
  TaskOutcome execute_fetch_alert_rules(const TimeRange& time_range, const GrafanaTask& grafana_task,
                                        const Connector* grafana_connector) const;
};

}  // namespace morvane::toolkit
