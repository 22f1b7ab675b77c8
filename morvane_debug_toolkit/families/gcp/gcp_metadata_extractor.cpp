/*
 * Builds GKE_CLUSTER assets from the project's cluster listing. The constructor creates a
 * GkeApiProcessor for the project and key. extract_gke_clusters passes guarded_extraction the
 * method name, the model type, an error prefix and a lambda that fills the map it is handed.
 */
#include "families/gcp/gcp_metadata_extractor.h"

#include <utility>

#include "core/framework/extractor_helpers.h"

namespace morvane::toolkit {

// project_id_ is initialised before processor_, which is built from it, so the processor must keep
// following it in declaration order.
GCPConnectorMetadataExtractor::GCPConnectorMetadataExtractor(std::string request_id_, std::string connector_name_,
                                                             std::string project_id,
                                                             const std::string& service_account_json)
    : SourceMetadataExtractor(std::move(request_id_), std::move(connector_name_), core::protos::GKE),
      project_id_(std::move(project_id)),
      processor_(std::make_unique<GkeApiProcessor>(project_id_, service_account_json)) {}

CollectedModels GCPConnectorMetadataExtractor::extract_gke_clusters() {
  return extractors::guarded_extraction(*this, "extract_gke_clusters", core::protos::GKE_CLUSTER,
                                        "Error extracting GKE clusters: ", [&](CollectedModels& into) {
    for (const auto& cluster : extractors::list_of(processor_->list_clusters())) {
      const std::string name = extractors::text_at(cluster, {"name"});
      if (name.empty()) continue;
      const std::string zone = extractors::text_at(cluster, {"zone"});
      // The key is "<zone>/<name>", or the name alone when there is no zone: cluster "c1" in
      // "us-central1-a" gives "us-central1-a/c1". A later cluster with the same key overwrites the
      // earlier one.
      into[zone.empty() ? name : zone + "/" + name] = {
          {"name", name},
          {"zone", zone},
          {"project_id", project_id_},
          {"description", "GKE cluster " + name + (zone.empty() ? "" : " in " + zone) + " (project " + project_id_ +
                              ")"}};
    }
  });
}

}  // namespace morvane::toolkit
