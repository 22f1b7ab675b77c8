// The CI server's family: a job's last build, and triggering a job (the one
// write, which runs only as a task).
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/jenkins_task.pb.h"

namespace morvane::toolkit {

using JenkinsTask = core::protos::playbooks::Jenkins;

class JenkinsAPIProcessor;

//! The processor for a Jenkins connection's processor arguments (url,
//! username, api_token, crumb).
std::unique_ptr<JenkinsAPIProcessor> jenkins_processor_from(const Json& arguments);

class JenkinsSourceManager : public SourceManager {
 public:
  JenkinsSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_fetch_last_build_details(const TimeRange& time_range, const JenkinsTask& task,
                                               const Connector* connector) const;
  //! Parameters that are not a JSON object are logged and the job runs
  //! without any.
  TaskOutcome execute_run_job(const TimeRange& time_range, const JenkinsTask& task, const Connector* connector) const;
};

}  // namespace morvane::toolkit
