// The alerting service's family: its seventeen alert and incident
// operations, each a task. The writes among them (create, update, close,
// resolve, reopen, notes) run only as tasks. Every failure, a refused or
// empty answer included, is thrown as "Error while executing OpsGenie <op>
// task: ...", so it is told as the task's error and never as a success.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/ops_genie_task.pb.h"

namespace morvane::toolkit {

using OpsGenieTask = core::protos::playbooks::OpsGenie;

class OpsGenieSourceManager : public SourceManager {
 public:
  OpsGenieSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;
};

//! "a, ,b" -> {"a", "b"}: split at commas, trimmed, empty parts dropped.
std::vector<std::string> parse_comma_separated_string(std::string_view text);

}  // namespace morvane::toolkit
