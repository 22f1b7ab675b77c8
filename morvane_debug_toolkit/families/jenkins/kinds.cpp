/*
 * Builds the Jenkins family's single kind. It pairs the source manager with a factory that turns a
 * connector's credentials JSON into a metadata extractor, passing the url, username and api_token
 * texts and a crumb flag.
 */
#include "core/framework/family_kinds.h"

#include "families/jenkins/jenkins_metadata_extractor.h"
#include "families/jenkins/jenkins_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> jenkins_kinds() {
  return {
      {Source::JENKINS, make_manager<JenkinsSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         const auto crumb = credentials.find("crumb");
         // Crumb use is on only when the key holds the JSON boolean true. A missing key, the
         // string "true" or a number leaves it off.
         const bool with_crumb = crumb != credentials.end() && crumb->is_boolean() && crumb->get<bool>();
         return std::make_unique<JenkinsSourceMetadataExtractor>(request_id, name, key_text(credentials, "url"),
                                                                 key_text(credentials, "username"),
                                                                 key_text(credentials, "api_token"), with_crumb);
       }},
  };
}

}  // namespace morvane::toolkit::families
