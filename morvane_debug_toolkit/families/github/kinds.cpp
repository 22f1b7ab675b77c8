/*
 * Registers the two code-host kinds: the main kind gets its manager plus a metadata extractor
 * built from the credentials' api_key and org texts, while the continuous-integration kind gets a
 * manager and an empty extractor factory.
 */
#include "core/framework/family_kinds.h"

#include "families/github/github_source_manager.h"
#include "families/github/github_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> github_kinds() {
  return {
      {Source::GITHUB, make_manager<GithubSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         return std::make_unique<GithubSourceMetadataExtractor>(request_id, name, key_text(credentials, "api_key"),
                                                                key_text(credentials, "org"));
       }},
      {Source::GITHUB_ACTIONS, make_manager<GithubActionsSourceManager>, {}},
  };
}

}  // namespace morvane::toolkit::families
