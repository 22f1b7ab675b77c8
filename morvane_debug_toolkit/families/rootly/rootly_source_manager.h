// The incident tracker's family: an event on an incident's timeline
// (SEND_TIMELINE_EVENT), a write that runs only as a task. Its result is the
// vendor's answer as an API response; a failure is thrown, so it is told as
// the task's error.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/rootly_task.pb.h"

namespace morvane::toolkit {

using RootlyTask = core::protos::playbooks::Rootly;

class RootlySourceManager : public SourceManager {
 public:
  RootlySourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_send_timeline_event(const TimeRange& time_range, const RootlyTask& rootly_task,
                                          const Connector* rootly_connector) const;
};

}  // namespace morvane::toolkit
