// A task after resolution, and the task message with every kind's member.
#pragma once

#include <memory>

#include <google/protobuf/message.h>

#include "common/json.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/playbook.pb.h"

namespace morvane::toolkit {

//! What get_resolved_task gives: the task with its member resolved, that
//! member alone (a message of the manager's task kind), and the variables that
//! occurred in it.
struct ResolvedTask {
  PlaybookTask task;
  std::unique_ptr<google::protobuf::Message> task_message;
  OrderedJson task_local_variables = OrderedJson::object();
};

}  // namespace morvane::toolkit
