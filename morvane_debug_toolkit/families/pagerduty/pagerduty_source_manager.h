// The incident pager's family: a note on an incident (SEND_NOTE), a write
// that runs only as a task. Its result is the vendor's answer as an API
// response; a failure is thrown, so it is told as the task's error.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/pager_duty_task.pb.h"

namespace morvane::toolkit {

using PagerDutyTask = core::protos::playbooks::PagerDuty;

class PagerDutySourceManager : public SourceManager {
 public:
  PagerDutySourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_send_note(const TimeRange& time_range, const PagerDutyTask& pd_task,
                                const Connector* pd_connector) const;
};

}  // namespace morvane::toolkit
