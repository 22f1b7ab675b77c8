// EKS's family: kubectl commands on an EKS cluster, one per line.
#pragma once

#include "families/aws/eks_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/eks_task.pb.h"

namespace morvane::toolkit {

using EksTask = core::protos::playbooks::Eks;

// The EKS source manager; its constructor fills the base class's task and connector tables.
class EksSourceManager : public SourceManager {
 public:
  // The options are kept and handed to every EKSApiProcessor this manager builds.
  explicit EksSourceManager(EKSApiProcessor::Options options = {});

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  // time_range is ignored, and a null connector throws ToolkitError.
  TaskOutcome execute_kubectl_command(const TimeRange& time_range, const EksTask& eks_task,
                                      const Connector* eks_connector) const;

 private:
  std::unique_ptr<EKSApiProcessor> processor_for(const Connector& connector, const std::string& region) const;

  // Passed to each processor that processor_for builds.
  EKSApiProcessor::Options options_;
};

}  // namespace morvane::toolkit
