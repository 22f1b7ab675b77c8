/*
 * Registers the Coralogix family's single kind: its source manager factory and an extractor
 * factory that reads api_key, endpoint, ssl_verify (defaulting to "true") and domain from the
 * credentials, passing an empty domain as no domain.
 */
#include "core/framework/family_kinds.h"

#include "families/coralogix/coralogix_metadata_extractor.h"
#include "families/coralogix/coralogix_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> coralogix_kinds() {
  return {
      {Source::CORALOGIX, make_manager<CoralogixSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         const std::string domain = key_text(credentials, "domain");
         return std::make_unique<CoralogixSourceMetadataExtractor>(
             request_id, name, key_text(credentials, "api_key"), key_text(credentials, "endpoint"),
             key_text(credentials, "ssl_verify", "true"),
             domain.empty() ? std::nullopt : std::optional<std::string>(domain));
       }},
  };
}

}  // namespace morvane::toolkit::families
