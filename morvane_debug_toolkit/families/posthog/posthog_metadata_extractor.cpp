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
    try {
      const auto answer = processor_.property_definitions_page();
      if (answer.status != 200) {
        record_failure("extract_property_definitions",
                       "Error fetching PostHog property definitions: " + std::to_string(answer.status) + " - " +
                           cut_for_log(answer.body, http::kMaxQuotedAnswer));
        return properties;
      }
      const auto parsed = http::parse_json(answer.body);
      if (!parsed) throw ToolkitError("the answer is not JSON: " + parsed.error());
      const Json results = extractors::list_of(extractors::member_at(*parsed, {"results"}));
      if (results.empty()) {
        log_warning("No property definitions found in PostHog");
        return properties;
      }
      for (const auto& definition : results) {
        if (!definition.is_object() || !definition.contains("id")) continue;
        const std::string name = extractors::text_at(definition, {"name"});
        if (name.empty()) continue;
        if (properties.size() == extractors::kMaxExtractedItems) {
          throw extractors::ExtractionCut(extractors::kMaxExtractedItems);
        }
        properties[name] = OrderedJson(definition);
      }
      log_info("Extracted " + std::to_string(properties.size()) + " PostHog property definitions");
    } catch (const std::exception& error) {
      record_failure("extract_property_definitions",
                     std::string("Error extracting PostHog property definitions: ") + error.what());
    }
    if (!properties.empty()) create_or_update_model_metadata(core::protos::POSTHOG_PROPERTY, properties);
    return properties;
  });
}

}  // namespace morvane::toolkit
