// The SigNoz family's manager: services, APM metrics, logs, traces, logs of
// one trace, dashboards with their variables, alert rules, ClickHouse SQL and
// query-builder queries. Executors throw their failure texts; a processor
// answer that carries an error becomes a TEXT result naming what failed.
// Every result carries `signoz_url`, a link into SigNoz.
#pragma once

#include "core/framework/source_manager.h"
#include "core/framework/task_results.h"
#include "core/protos/playbooks/source_task_definitions/signoz_task.pb.h"

namespace morvane::toolkit {

using SignozTask = core::protos::playbooks::Signoz;

//! The interface address of an API URL: no trailing "/" or "/api/v1".
std::string signoz_interface_base(std::string_view api_url);

class SignozSourceManager : public SourceManager {
 public:
  //! `table_bounds` hold a builder query's table panel: one row a point.
  explicit SignozSourceManager(TableBounds table_bounds = {});

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_clickhouse_query(const TimeRange& time_range, const SignozTask& signoz_task,
                                       const Connector* signoz_connector) const;
  TaskOutcome execute_builder_query(const TimeRange& time_range, const SignozTask& signoz_task,
                                    const Connector* signoz_connector) const;
  //! The panels of the dashboard titled `dashboard_name`, one TIMESERIES per
  //! panel that answers with series; a `panel_type` given replaces every
  //! panel's own type in the requests.
  TaskOutcome execute_dashboard_data(const TimeRange& time_range, const SignozTask& signoz_task,
                                     const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_dashboards(const TimeRange& time_range, const SignozTask& signoz_task,
                                       const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_dashboard_details(const TimeRange& time_range, const SignozTask& signoz_task,
                                              const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_services(const TimeRange& time_range, const SignozTask& signoz_task,
                                     const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_apm_metrics(const TimeRange& time_range, const SignozTask& signoz_task,
                                        const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_logs(const TimeRange& time_range, const SignozTask& signoz_task,
                                 const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_logs_for_trace(const TimeRange& time_range, const SignozTask& signoz_task,
                                           const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_traces(const TimeRange& time_range, const SignozTask& signoz_task,
                                   const Connector* signoz_connector) const;
  TaskOutcome execute_fetch_alert_rules(const TimeRange& time_range, const SignozTask& signoz_task,
                                        const Connector* signoz_connector) const;

 private:
  TableBounds table_bounds_;
};

}  // namespace morvane::toolkit
