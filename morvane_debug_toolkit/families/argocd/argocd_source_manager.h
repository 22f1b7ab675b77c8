// The GitOps server's family: deployment history across applications, one
// application's health and revision history, the application list, and a
// rollback (the one write, which runs only as a task). Every result carries
// {"link": a page of the server's web interface}.
#pragma once

#include <string>

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/argocd_task.pb.h"

namespace morvane::toolkit {

using ArgoCDTask = core::protos::playbooks::ArgoCD;

class ArgoCDSourceManager : public SourceManager {
 public:
  ArgoCDSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! What a rollback task does, for its approval: "Rollback for application
  //! <app> to version <revision>".
  std::string get_rollback_descriptor(const ArgoCDTask& task) const;

  //! The web interface's page for `app_name` (empty: the application list)
  //! under `server` without a closing "/" or "/api/v1".
  static std::string web_link(const std::string& server, const std::string& app_name, bool revision_view = false);

  TaskOutcome execute_fetch_deployment_info(const TimeRange& time_range, const ArgoCDTask& task,
                                            const Connector* connector) const;
  //! Turns auto-sync off first when the application has it; when the
  //! rollback then fails, turns it back on, and the failure says whether
  //! that worked.
  TaskOutcome execute_rollback_application(const TimeRange& time_range, const ArgoCDTask& task,
                                           const Connector* connector) const;
  TaskOutcome execute_get_application_health(const TimeRange& time_range, const ArgoCDTask& task,
                                             const Connector* connector) const;
  TaskOutcome execute_fetch_apps(const TimeRange& time_range, const ArgoCDTask& task,
                                 const Connector* connector) const;
  TaskOutcome execute_fetch_revision_history(const TimeRange& time_range, const ArgoCDTask& task,
                                             const Connector* connector) const;
};

}  // namespace morvane::toolkit
