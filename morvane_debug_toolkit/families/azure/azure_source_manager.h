// Azure's family: Log Analytics queries over the task's window (a logs
// table) and Azure Monitor metrics of one resource (time series).
#pragma once

#include "families/azure/azure_rest_client.h"
#include "core/framework/source_manager.h"
#include "core/framework/task_results.h"
#include "core/protos/playbooks/source_task_definitions/azure_task.pb.h"

namespace morvane::toolkit {

using AzureTask = core::protos::playbooks::Azure;

class AzureSourceManager : public SourceManager {
 public:
  AzureSourceManager();
  //! Endpoints other than the public cloud's (benchmarks on loopback), and
  //! how much of a Log Analytics answer one result keeps.
  explicit AzureSourceManager(AzureEndpoints endpoints, TableBounds table_bounds = {});

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! The window is the task's, or the last `timespan` hours of it. Each
  //! row names its columns again, so the table is held to its bounds: a
  //! page past them keeps its first rows and tells the cut in the result's
  //! metadata (`cut`); the rows past `most_rows` are counted, not read.
  TaskOutcome execute_filter_log_events(const TimeRange& time_range, const AzureTask& azure_task,
                                        const Connector* azure_connector) const;
  TaskOutcome execute_fetch_metrics(const TimeRange& time_range, const AzureTask& azure_task,
                                    const Connector* azure_connector) const;

 private:
  AzureEndpoints endpoints_;
  TableBounds table_bounds_;
};

//! The seconds of a granularity label ("1 minute" … "1 day"), nothing for
//! another text.
std::optional<int64_t> azure_granularity_seconds(std::string_view label);

}  // namespace morvane::toolkit
