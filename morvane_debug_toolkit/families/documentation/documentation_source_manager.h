// The Documentation kind: notes kept with a playbook, answered as text. A
// markdown task gives its content; an embedded-page task gives its address.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/documentation_task.pb.h"

namespace morvane::toolkit {

using DocumentationTask = core::protos::playbooks::Documentation;

class DocumentationSourceManager : public SourceManager {
 public:
  DocumentationSourceManager();

  //! The markdown content as a TEXT result; needs no connector.
  TaskOutcome execute_markdown(const TimeRange& time_range, const DocumentationTask& documentation_task,
                               const Connector* documentation_connector) const;
  //! "URL: <iframe_url>" as a TEXT result; needs no connector.
  TaskOutcome execute_iframe(const TimeRange& time_range, const DocumentationTask& documentation_task,
                             const Connector* documentation_connector) const;
};

}  // namespace morvane::toolkit
