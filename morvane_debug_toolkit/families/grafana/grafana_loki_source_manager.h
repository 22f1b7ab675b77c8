// The Grafana Loki family's manager: logs queried from a Loki server reached
// directly. Its executor throws on failure.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/grafana_loki_task.pb.h"

namespace morvane::toolkit {

using GrafanaLokiTask = core::protos::playbooks::GrafanaLoki;

class GrafanaLokiSourceManager : public SourceManager {
 public:
  GrafanaLokiSourceManager();

  //! Lines per query when the task sets no limit.
  static constexpr int64_t kDefaultLimit = 2000;

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_query_logs(const TimeRange& time_range, const GrafanaLokiTask& grafana_loki_task,
                                 const Connector* grafana_loki_connector) const;
};

}  // namespace morvane::toolkit
