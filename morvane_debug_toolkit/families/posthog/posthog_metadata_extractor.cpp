/*
 * Collects the project's PostHog property definitions through one PosthogApiProcessor and stores
 * them as POSTHOG_PROPERTY model metadata keyed by name.
 */
#include "families/posthog/posthog_metadata_extractor.h"

#include <exception>
#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

PosthogSourceMetadataExtractor::PosthogSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                               std::string posthog_host, std::string personal_api_key,
                                                               std::string project_id)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::POSTHOG),
      processor_(std::move(posthog_host), std::move(personal_api_key), std::move(project_id)) {}

CollectedModels PosthogSourceMetadataExtractor::extract_property_definitions() {
  return log_function_call("extract_property_definitions", Json::array(), Json::object(), [&] {
    CollectedModels properties = CollectedModels::object();
    // A failed page, or the bound, is recorded; what was read before stays.
    std::string unread;
    // Passing `unread` turns a failed page or the bound into a recorded failure rather than a
    // throw, keeping what was read.
    const Json results = processor_.property_definitions(&unread);
    // A failure and an empty listing are told apart: only a walk that stopped for no reason and
    // read nothing gives the warning.
    if (!unread.empty()) {
      record_failure("extract_property_definitions", "Error fetching PostHog property definitions: " + unread);
    } else if (results.empty()) {
      log_warning("No property definitions found in PostHog");
    }
    for (const auto& definition : results) {
      // Entries that are not objects, or that have no id, are skipped.
      if (!definition.is_object() || !definition.contains("id")) continue;
      const std::string name = extractors::text_at(definition, {"name"});
      // A definition without a name is skipped; a repeated name keeps the later definition.
      if (!name.empty()) properties[name] = OrderedJson(definition);
    }
    log_info("Extracted " + std::to_string(properties.size()) + " PostHog property definitions");
    // Nothing is written when no definition qualified.
    if (!properties.empty()) create_or_update_model_metadata(core::protos::POSTHOG_PROPERTY, properties);
    return properties;
  });
}

}  // namespace morvane::toolkit
