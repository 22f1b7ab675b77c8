// VictoriaLogs' family: LogsQL queries answered as LOGS tables.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/victoria_logs_task.pb.h"

namespace morvane::toolkit {

using VictoriaLogsTask = core::protos::playbooks::VictoriaLogs;

class VictoriaLogsSourceManager : public SourceManager {
 public:
  VictoriaLogsSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! The query over the window (unless it has a "_time:" filter of its
  //! own), limited (unless it has a "| limit" stage); throws "Error while
  //! executing VictoriaLogs task: ..." on failure.
  TaskOutcome execute_query_logs(const TimeRange& time_range, const VictoriaLogsTask& task,
                                 const Connector* connector) const;
};

}  // namespace morvane::toolkit
