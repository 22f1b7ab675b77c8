/*
 * Gathers the ArgoCD server's applications into a name-keyed model map for the ARGOCD_APPS model
 * type. It runs inside guarded_extraction, so a failure is logged and recorded under the step name
 * while what was gathered is still returned. One listing call fetches every application. Entries
 * without metadata.name are dropped, and the rest pass one at a time through the walk bound. When
 * an account id was given, the result is then handed to extract_argocd_apps.
 */
#include "families/argocd/argocd_metadata_extractor.h"

#include <utility>
#include <vector>

#include "common/text.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

// The server and token go only to the processor; the account id decides later whether the result
// is also passed on.
ArgoCDSourceMetadataExtractor::ArgoCDSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                             std::string argocd_server, std::string argocd_token,
                                                             std::string account_id)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::ARGOCD),
      processor_(std::move(argocd_server), std::move(argocd_token)),
      account_id_(std::move(account_id)) {}

CollectedModels ArgoCDSourceMetadataExtractor::extract_applications() {
  CollectedModels applications = extractors::guarded_extraction(
      *this, "extract_applications", core::protos::ARGOCD_APPS, "Error extracting ArgoCD applications: ",
      [&](CollectedModels& gathered) {
        // Argo CD answers every application in one list: the walk's bound
        // holds over it, and a cut names how many were left.
        extractors::WalkBound walk("applications", walk_bound_);
        const Json listing = walk.read_page([&] { return processor_.get_deployment_info(); });
        const Json items = extractors::list_of(extractors::member_at(listing, {"items"}));
        // Holds pointers into items, which outlives both loops, so no application is copied while
        // the unnamed ones are filtered out.
        std::vector<const Json*> named;
        for (const auto& application : items) {
          if (extractors::text_at(application, {"metadata", "name"}).empty()) {
            log_warning("Missing key metadata.name in application: " + cut_for_log(to_json_text(application), 1024));
            continue;
          }
          named.push_back(&application);
        }
        for (size_t index = 0; index < named.size(); ++index) {
          // The count passed is the named applications not yet stored, this one included: with
          // 5,002 named and a bound admitting 5,000, the refusal at index 5000 reports 2.
          if (!walk.admit()) walk.cut(named.size() - index);
          const Json& application = *named[index];
          const std::string name = extractors::text_at(application, {"metadata", "name"});
          // A later application with the same name replaces the earlier entry; a missing
          // spec.source.path gives an empty path.
          gathered[name] = {{"name", name}, {"path", extractors::text_at(application, {"spec", "source", "path"})}};
        }
      });
  // The catalogue hand-off's own result is discarded; an empty map or an empty account id skips
  // the call.
  if (!account_id_.empty() && !applications.empty()) (void)extract_argocd_apps(account_id_, Json(applications));
  return applications;
}

}  // namespace morvane::toolkit
