/*
 * Gathers the organisation's projects through the API processor and stores them as SENTRY_PROJECT
 * model metadata keyed by slug. extract_projects runs its work inside log_function_call, walks the
 * project listing under a WalkBound, then keeps only entries that carry both a name and a slug.
 */
#include "families/sentry/sentry_metadata_extractor.h"

#include <exception>
#include <utility>

#include "common/text.h"
#include "core/framework/asset_listing.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

SentrySourceMetadataExtractor::SentrySourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                             std::string api_key, std::string org_slug)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::SENTRY),
      processor_(std::move(api_key), std::move(org_slug)) {}

CollectedModels SentrySourceMetadataExtractor::extract_projects() {
  return log_function_call("extract_projects", Json::array(), Json::object(), [&] {
    const std::string step = "extract_projects";
    CollectedModels projects = CollectedModels::object();
    // The listing is read to its end or the bound; a failed page or the cut
    // is recorded, and the projects listed before it are kept.
    Json listing = Json::array();
    // The walk is labelled "projects" and limited by walk_bound_, which set_walk_bound can change
    // before this call.
    extractors::WalkBound walk("projects", walk_bound_);
    try {
      processor_.walk_projects(walk, listing);
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting Sentry projects: ") + error.what());
    }
    if (listing.empty()) {
      log_info("No projects found or error occurred while fetching projects.");
    } else {
      log_info("Found " + std::to_string(listing.size()) + " Sentry projects");
    }
    for (const auto& project : listing) {
      const auto name = id_text(project, "name");
      const auto slug = id_text(project, "slug");
      // Both fields are required: the slug becomes the key and the name is only logged. A later
      // project with the same slug replaces an earlier one.
      if (!name || !slug) {
        log_warning(std::string("Project missing ") + (name ? "slug" : "name") +
                    " field, skipping: " + cut_for_log(to_json_text(project), 1024));
        continue;
      }
      log_info("Saving to DB: " + *name);
      projects[*slug] = project;
    }
    // create_or_update_model_metadata is called only when at least one project was kept, so an
    // empty or failed listing writes nothing.
    if (!projects.empty()) create_or_update_model_metadata(core::protos::SENTRY_PROJECT, projects);
    return projects;
  });
}

}  // namespace morvane::toolkit
