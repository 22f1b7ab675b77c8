/*
 * Registers the SigNoz family: its source kind, the manager factory, and an extractor factory that
 * reads the API URL and token from the credentials by key.
 */
#include "core/framework/family_kinds.h"

#include "families/signoz/signoz_source_manager.h"
#include "families/signoz/signoz_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> signoz_kinds() {
  return {
      {Source::SIGNOZ, make_manager<SignozSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         return std::make_unique<SignozSourceMetadataExtractor>(request_id, name,
                                                                key_text(credentials, "signoz_api_url"),
                                                                key_text(credentials, "signoz_api_token"));
       }},
  };
}

}  // namespace morvane::toolkit::families
