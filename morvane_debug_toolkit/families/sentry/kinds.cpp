/*
 * Registers the Sentry source kind with its manager factory and a metadata-extractor factory.
 */
#include "core/framework/family_kinds.h"

#include "families/sentry/sentry_source_manager.h"
#include "families/sentry/sentry_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> sentry_kinds() {
  return {
      {Source::SENTRY, make_manager<SentrySourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // The extractor gets the request id, the name, and the api_key and org_slug values read
         // from the credentials.
         return std::make_unique<SentrySourceMetadataExtractor>(request_id, name, key_text(credentials, "api_key"),
                                                                key_text(credentials, "org_slug"));
       }},
  };
}

}  // namespace morvane::toolkit::families
