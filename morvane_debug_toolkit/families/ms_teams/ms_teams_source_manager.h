// Microsoft Teams' family: one task, a message posted through the
// connector's incoming webhook. The webhook answering anything but its
// success fails the task.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/ms_teams_task.pb.h"

namespace morvane::toolkit {

using MSTeamsTask = core::protos::playbooks::MSTeams;

class MSTeamsSourceManager : public SourceManager {
 public:
  MSTeamsSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! Posts the task's payload to the connector's webhook; a result carrying
  //! only the source. Throws "Error while executing MSTeams task: ..." when
  //! the task lacks its webhook or payload or the webhook did not accept it.
  TaskOutcome execute_send_message_webhook(const TimeRange& time_range, const MSTeamsTask& task,
                                           const Connector* connector) const;
};

}  // namespace morvane::toolkit
