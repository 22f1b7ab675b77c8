// The PostHog extractor: the project's property definitions (the first page
// the API answers), keyed by name.
#pragma once

#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/posthog/posthog_api_processor.h"

namespace morvane::toolkit {

class PosthogSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  PosthogSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string posthog_host,
                                 std::string personal_api_key, std::string project_id);

  //! POSTHOG_PROPERTY: property name -> the definition; entries need an id
  //! and a name. A refused answer is recorded ("Error fetching PostHog
  //! property definitions: <status> - <body>") and gives {}.
  CollectedModels extract_property_definitions();

 private:
  PosthogApiProcessor processor_;
};

}  // namespace morvane::toolkit
