// The Bash family: one task that runs a shell script on the local machine or,
// with a connector naming a server, over SSH.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/bash_task.pb.h"

namespace morvane::toolkit {

using BashTask = core::protos::playbooks::Bash;

class BashSourceManager : public SourceManager {
 public:
  BashSourceManager();

  //! The BashProcessor of the connector's keys. `options` may carry
  //! "remote_server": that text becomes the host, with the connector's
  //! "user@" before it when the connector's host has a user and the text none.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! One {command, output}. A task naming a remote server fails: no store
  //! holds SSH servers here. Failures throw "Error while executing Bash task:
  //! ...".
  TaskOutcome execute_command(const TimeRange& time_range, const BashTask& bash_task,
                              const Connector* bash_connector) const;
};

}  // namespace morvane::toolkit
