#include "families/sentry/sentry_metadata_extractor.h"

#include <exception>
#include <utility>

#include "common/text.h"
#include "core/framework/asset_listing.h"
#include "core/framework/extractor_helpers.h"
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
    try {
      bool more = false;
      std::string stopped;
      const Json listing = processor_.fetch_projects(&more, &stopped);
      if (!listing.is_array() || listing.empty()) {
        log_info("No projects found or error occurred while fetching projects.");
        if (!listing.is_array()) record_failure(step, "Error extracting Sentry projects: the project listing is not "
                                                      "a list");
        return projects;
      }
      log_info("Found " + std::to_string(listing.size()) + " Sentry projects");
      for (const auto& project : listing) {
        const auto name = id_text(project, "name");
        const auto slug = id_text(project, "slug");
        if (!name || !slug) {
          log_warning(std::string("Project missing ") + (name ? "slug" : "name") +
                      " field, skipping: " + cut_for_log(to_json_text(project), 1024));
          continue;
        }
        log_info("Saving to DB: " + *name);
        projects[*slug] = project;
      }
      // A later page that failed: the projects read before it are kept.
      if (!stopped.empty()) record_failure(step, "Error extracting Sentry projects: " + stopped);
      if (more) {
        record_failure(step, std::string("Error extracting Sentry projects: ") +
                                 extractors::ExtractionCut(SentryApiProcessor::kMaxProjects).what());
      }
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting Sentry projects: ") + error.what());
    }
    if (!projects.empty()) create_or_update_model_metadata(core::protos::SENTRY_PROJECT, projects);
    return projects;
  });
}

}  // namespace morvane::toolkit
