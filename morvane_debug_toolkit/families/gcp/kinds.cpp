/*
 * Lists the Google Cloud family's kinds. Each kind pairs a source with its manager factory and,
 * for GKE and GCM, a factory that builds that source's metadata extractor. The extractor is built
 * from the request id, the connector name, and the credentials' project_id and
 * service_account_json. BigQuery has a manager but an empty extractor factory.
 */
#include "core/framework/family_kinds.h"

#include "families/gcp/gke_source_manager.h"
#include "families/gcp/gcm_source_manager.h"
#include "families/gcp/big_query_source_manager.h"
#include "families/gcp/gcm_metadata_extractor.h"
#include "families/gcp/gke_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> gcp_kinds() {
  return {
      {Source::GKE, make_manager<GkeSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // key_text reads each credential as text. The extractor's constructor builds its
         // processors, so an unusable key throws at this point.
         return std::make_unique<GkeSourceMetadataExtractor>(request_id, name, key_text(credentials, "project_id"),
                                                             key_text(credentials, "service_account_json"));
       }},
      {Source::GCM, make_manager<GcmSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         return std::make_unique<GcmSourceMetadataExtractor>(request_id, name, key_text(credentials, "project_id"),
                                                             key_text(credentials, "service_account_json"));
       }},
      {Source::BIG_QUERY, make_manager<BigQuerySourceManager>, {}},
  };
}

}  // namespace morvane::toolkit::families
