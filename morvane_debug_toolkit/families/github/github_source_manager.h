// The code host's family: related commits of a function, files (read, update),
// recent commits and merges of a branch, and pull requests; and the
// continuous-integration family that reads why a workflow run failed.
// Executors throw "Error while executing Github <task> task: ..." on failure.
#pragma once

#include <memory>

#include "families/github/github_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/github_actions_task.pb.h"
#include "core/protos/playbooks/source_task_definitions/github_task.pb.h"

namespace morvane::toolkit {

using GithubTask = core::protos::playbooks::Github;
using GithubActionsTask = core::protos::playbooks::GithubActions;

class GithubSourceManager : public SourceManager {
 public:
  GithubSourceManager();

  //! The app processor when the connector names an app (with the private key
  //! from the toolkit's settings), else the token processor.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;
  //! With an app key, valid only when both the app id and the installation
  //! id are set; otherwise one of the kind's key sets.
  bool validate_connector(const Connector& connector) const override;

  TaskOutcome execute_fetch_related_commits(const TimeRange& time_range, const GithubTask& github_task,
                                            const Connector* github_connector) const;
  TaskOutcome execute_fetch_file(const TimeRange& time_range, const GithubTask& github_task,
                                 const Connector* github_connector) const;
  TaskOutcome execute_update_file(const TimeRange& time_range, const GithubTask& github_task,
                                  const Connector* github_connector) const;
  TaskOutcome execute_fetch_recent_commits(const TimeRange& time_range, const GithubTask& github_task,
                                           const Connector* github_connector) const;
  TaskOutcome execute_fetch_recent_merges(const TimeRange& time_range, const GithubTask& github_task,
                                          const Connector* github_connector) const;
  TaskOutcome execute_create_pull_request(const TimeRange& time_range, const GithubTask& github_task,
                                          const Connector* github_connector) const;
};

class GithubActionsSourceManager : public SourceManager {
 public:
  GithubActionsSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_fetch_action_run_info(const TimeRange& time_range, const GithubActionsTask& task,
                                            const Connector* github_actions_connector) const;
};

}  // namespace morvane::toolkit
