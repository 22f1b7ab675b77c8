// The Mimir family's manager: PromQL range queries against a Mimir server
// reached directly, with time-series offsets. Its executor throws on failure.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/promql_task.pb.h"

namespace morvane::toolkit {

using PromQlTask = core::protos::playbooks::PromQl;

class MimirSourceManager : public SourceManager {
 public:
  MimirSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_promql_metric_execution(const TimeRange& time_range, const PromQlTask& promql_task,
                                              const Connector* mimir_connector) const;
};

}  // namespace morvane::toolkit
