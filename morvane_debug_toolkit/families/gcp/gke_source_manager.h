// GKE's family: kubectl commands on a GKE cluster, one per line, run through
// the kubectl runner with the service account's token.
#pragma once

#include <memory>

#include "families/gcp/gke_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/gke_task.pb.h"

namespace morvane::toolkit {

using GkeTask = core::protos::playbooks::Gke;

class GkeSourceManager : public SourceManager {
 public:
  GkeSourceManager();

  //! The GKE processor; with `native_connection` true in `options` (and its
  //! `zone` and `cluster_name`), the kubectl runner on that cluster.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_kubectl_command(const TimeRange& time_range, const GkeTask& gke_task,
                                      const Connector* gke_connector) const;

 private:
  static std::unique_ptr<GkeApiProcessor> processor_for(const Connector& connector);
};

}  // namespace morvane::toolkit
