// The on-call service's family: a note on an incident named by its number
// (SEND_NOTE), a write that runs only as a task. Its result is the vendor's
// answer as an API response; a failure is thrown, so it is told as the
// task's error.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/zenduty_task.pb.h"

namespace morvane::toolkit {

using ZendutyTask = core::protos::playbooks::Zenduty;

class ZendutySourceManager : public SourceManager {
 public:
  ZendutySourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_send_note(const TimeRange& time_range, const ZendutyTask& zenduty_task,
                                const Connector* zenduty_connector) const;
};

}  // namespace morvane::toolkit
