/*
 * Builds the Datadog family's two kinds, DATADOG and DATADOG_OAUTH, each with its own manager
 * factory but sharing one extractor factory that reads both keys, the site and the token from the
 * credentials.
 */
#include "core/framework/family_kinds.h"

#include "families/datadog/datadog_source_manager.h"
#include "families/datadog/datadog_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> datadog_kinds() {
  const ExtractorFactory extractor = [](const std::string& request_id, const std::string& name,
                                        const Json& credentials) -> std::unique_ptr<SourceMetadataExtractor> {
    // Credentials without dd_api_domain get kDatadogDefaultSite.
    auto extractor = std::make_unique<DatadogSourceMetadataExtractor>(
        request_id, name, key_text(credentials, "dd_app_key"), key_text(credentials, "dd_api_key"),
        key_text(credentials, "dd_api_domain", std::string(kDatadogDefaultSite)), key_text(credentials, "dd_auth_token"));
    // Extractors of both kinds leave with no account id, whatever the constructor set.
    extractor->account_id.reset();
    return extractor;
  };
  return {
      {Source::DATADOG, make_manager<DatadogSourceManager>, extractor},
      {Source::DATADOG_OAUTH, make_manager<DatadogOauthSourceManager>, extractor},
  };
}

}  // namespace morvane::toolkit::families
