/*
 * Registers the Jira Cloud family: its source, a factory for JiraSourceManager, and a lambda that
 * builds the family's metadata extractor from a connector's credential JSON.
 */
#include "core/framework/family_kinds.h"

#include "families/jira/jira_metadata_extractor.h"
#include "families/jira/jira_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> jira_kinds() {
  return {
      {Source::JIRA_CLOUD, make_manager<JiraSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // The extractor receives the API key, the domain and the email, read from these three
         // credential fields in that order.
         return std::make_unique<JiraSourceMetadataExtractor>(request_id, name, key_text(credentials, "jira_cloud_api_key"),
                                                              key_text(credentials, "jira_domain"),
                                                              key_text(credentials, "jira_email"));
       }},
  };
}

}  // namespace morvane::toolkit::families
