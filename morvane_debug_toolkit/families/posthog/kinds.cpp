/*
 * Registers PostHog as one family kind. The kind pairs its source and manager factory with a
 * lambda that builds the metadata extractor from three credential keys.
 */
#include "core/framework/family_kinds.h"

#include "families/posthog/posthog_metadata_extractor.h"
#include "families/posthog/posthog_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> posthog_kinds() {
  return {{Source::POSTHOG, make_manager<PosthogSourceManager>,
           [](const std::string& request_id, const std::string& name, const Json& credentials) {
             // Host, key and project id reach the extractor in its constructor's order.
             return std::make_unique<PosthogSourceMetadataExtractor>(
                 request_id, name, key_text(credentials, "posthog_host"), key_text(credentials, "personal_api_key"),
                 key_text(credentials, "project_id"));
           }}};
}

}  // namespace morvane::toolkit::families
