// The hosted application platform's family: services, deploys and a
// service's logs, each answered as an API response. Its tasks take no
// global variables: resolution checks the task and hands it on unchanged.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/render_task.pb.h"

namespace morvane::toolkit {

using RenderTask = core::protos::playbooks::Render;

class RenderSourceManager : public SourceManager {
 public:
  RenderSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! The task unchanged, its `Render` member, and no variables; throws
  //! "RenderSourceManager.get_resolved_task:: ..." for a task of another
  //! source, without a member, of an unknown type, or missing its required
  //! fields.
  ResolvedTask get_resolved_task(const Json& global_variable_set, const PlaybookTask& input_task) const override;

  TaskOutcome execute_list_deploys(const TimeRange& time_range, const RenderTask& task,
                                   const Connector* connector) const;
  TaskOutcome execute_get_deploy(const TimeRange& time_range, const RenderTask& task, const Connector* connector) const;
  TaskOutcome execute_list_services(const TimeRange& time_range, const RenderTask& task,
                                    const Connector* connector) const;
  TaskOutcome execute_get_service(const TimeRange& time_range, const RenderTask& task,
                                  const Connector* connector) const;
  TaskOutcome execute_fetch_logs(const TimeRange& time_range, const RenderTask& task, const Connector* connector) const;
};

}  // namespace morvane::toolkit
