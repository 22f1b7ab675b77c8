// Jira's extractor: the site's projects keyed by their key, and its users
// keyed by their account id (every page of the user listing).
//
// Each method stores what it gathered, also after a failure, which it logs
// ("Error extracting Jira projects: ", "Error extracting Jira users: ") and
// records (record_failure).
#pragma once

#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/jira/jira_api_processor.h"

namespace morvane::toolkit {

class JiraSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  JiraSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string jira_cloud_api_key,
                              std::string jira_domain, std::string jira_email);

  //! JIRA_PROJECT: key -> the project.
  CollectedModels extract_projects();
  //! JIRA_USER: accountId -> the user.
  CollectedModels extract_users();

 private:
  CollectedModels extract(const char* step, const char* word, SourceModelType model_type, const char* id_key,
                          std::optional<Json> (JiraApiProcessor::*list)());

  JiraApiProcessor processor_;
};

}  // namespace morvane::toolkit
