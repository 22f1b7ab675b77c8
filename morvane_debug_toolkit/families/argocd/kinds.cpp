/*
 * Registers the ArgoCD family with its source, the manager factory, and a metadata-extractor
 * factory fed from the credential JSON.
 */
#include "core/framework/family_kinds.h"

#include "families/argocd/argocd_metadata_extractor.h"
#include "families/argocd/argocd_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> argocd_kinds() {
  return {
      {Source::ARGOCD, make_manager<ArgoCDSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // No account id is passed here, so extractors built by this factory never hand their
         // applications to extract_argocd_apps.
         return std::make_unique<ArgoCDSourceMetadataExtractor>(request_id, name, key_text(credentials, "argocd_server"),
                                                                key_text(credentials, "argocd_token"));
       }},
  };
}

}  // namespace morvane::toolkit::families
