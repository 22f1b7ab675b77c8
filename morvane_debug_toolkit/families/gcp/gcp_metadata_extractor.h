// The Google Cloud extractor of the individual refresh: the project's GKE
// clusters through the GKE processor, one asset per cluster.
#pragma once

#include <memory>
#include <string>

#include "families/gcp/gke_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

class GCPConnectorMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Builds the processor (it throws for a service-account key it cannot use).
  GCPConnectorMetadataExtractor(std::string request_id, std::string connector_name, std::string project_id,
                                const std::string& service_account_json);

  //! GKE_CLUSTER: uid "<location>/<name>" (the name alone without a
  //! location), {name, zone, project_id, description}.
  CollectedModels extract_gke_clusters();

 private:
  std::string project_id_;
  std::unique_ptr<GkeApiProcessor> processor_;
};

}  // namespace morvane::toolkit
