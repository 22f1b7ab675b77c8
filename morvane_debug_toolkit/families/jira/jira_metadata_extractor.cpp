/*
 * Collects a Jira site's projects and users into models keyed by an id field. Both go through one
 * shared routine that calls a listing method of the embedded processor, records failures instead
 * of throwing, and stores whatever it gathered. The processor is built from the credentials in the
 * constructor, so an empty credential or an invalid domain throws there.
 */
#include "families/jira/jira_metadata_extractor.h"

#include <exception>
#include <utility>

#include "common/text.h"
#include "core/framework/asset_listing.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

JiraSourceMetadataExtractor::JiraSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                         std::string jira_cloud_api_key, std::string jira_domain,
                                                         std::string jira_email)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::JIRA_CLOUD),
      processor_(std::move(jira_cloud_api_key), std::move(jira_domain), std::move(jira_email)) {}

CollectedModels JiraSourceMetadataExtractor::extract(const char* step, const char* word,
                                                     SourceModelType model_type, const char* id_key,
                                                     std::optional<Json> (JiraApiProcessor::*list)()) {
  // log_function_call wraps the step. Every failure inside is caught and recorded, so the step
  // returns models rather than throwing.
  return log_function_call(step, Json::array(), Json::object(), [&] {
    CollectedModels models = CollectedModels::object();
    try {
      const auto listing = (processor_.*list)();
      if (!listing) {
        record_failure(step, std::string("Error extracting Jira ") + word + ": the site gave no listing");
        return models;
      }
      if (!listing->is_array()) {
        record_failure(step, std::string("Error extracting Jira ") + word + ": the listing is not a list");
        return models;
      }
      for (const auto& item : *listing) {
        // Items with no usable id are skipped with a warning, and a repeated id keeps the later
        // item.
        const auto id = id_text(item, id_key);
        if (!id) {
          log_warning(std::string("Jira ") + word + " entry without " + id_key +
                      ", skipping: " + cut_for_log(to_json_text(item), 512));
          continue;
        }
        models[*id] = item;
      }
      // A walk stopped early keeps what it read and says where it stopped.
      if (list == &JiraApiProcessor::list_all_users && processor_.users_cut()) {
        record_failure(step, std::string("Error extracting Jira ") + word + ": " + *processor_.users_cut());
      }
    } catch (const std::exception& error) {
      record_failure(step, std::string("Error extracting Jira ") + word + ": " + error.what());
    }
    // Models are stored whenever any were gathered, even if an error followed. Nothing is stored
    // for an empty result.
    if (!models.empty()) create_or_update_model_metadata(model_type, models);
    return models;
  });
}

CollectedModels JiraSourceMetadataExtractor::extract_projects() {
  return extract("extract_projects", "projects", core::protos::JIRA_PROJECT, "key",
                 &JiraApiProcessor::list_all_projects);
}

CollectedModels JiraSourceMetadataExtractor::extract_users() {
  return extract("extract_users", "users", core::protos::JIRA_USER, "accountId", &JiraApiProcessor::list_all_users);
}

}  // namespace morvane::toolkit
