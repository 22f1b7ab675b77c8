// The Kubernetes family: kubectl commands, one per line, run through the
// kubectl runner with the user's kubeconfig (native mode) or the connector's
// API server, token and CA; answered as command output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/kubectl_task.pb.h"

namespace morvane::toolkit {

using KubectlTask = core::protos::playbooks::Kubectl;

class KubernetesSourceManager : public SourceManager {
 public:
  KubernetesSourceManager();

  //! The kubectl runner: with no connection in native mode, else the
  //! connector's API server, token and CA.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! One BASH_COMMAND_OUTPUT result; failures throw "Error while executing
  //! Kubernetes task: ...".
  TaskOutcome execute_command(const TimeRange& time_range, const KubectlTask& kubectl_task,
                              const Connector* kubernetes_connector) const;
  TaskOutcome execute_write_command(const TimeRange& time_range, const KubectlTask& kubectl_task,
                                    const Connector* kubernetes_connector) const;

 private:
  std::unique_ptr<KubectlApiProcessor> processor_for(const Connector& connector) const;
  TaskOutcome run_lines(const std::string& text, const Connector* kubernetes_connector) const;
};

}  // namespace morvane::toolkit
