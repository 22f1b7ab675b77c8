// The CI server's extractor: every job below its folders, keyed by its full
// path, with its parameter definitions; folders themselves are not stored.
//
// extract_jobs stores what it gathered, also after a failure, which it logs
// and records (record_failure, step "extract_jobs"): a folder that could not
// be listed, folders past the depth bound, the cut at the bound of jobs, and
// each job whose parameters could not be read (stored without `parameters`).
// Progress goes to the toolkit log only, never to standard output.
#pragma once

#include <memory>
#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/jenkins/jenkins_api_processor.h"

namespace morvane::toolkit {

class JenkinsSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  JenkinsSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string url,
                                 std::string username, std::string api_token, bool crumb = false);

  //! JENKINS_JOBS: full path -> {name, full_path, class, parameters}, plus
  //! parent_folder for a job inside a folder; `parameters` is absent when
  //! they could not be read.
  CollectedModels extract_jobs();

 private:
  std::unique_ptr<JenkinsAPIProcessor> processor_;
};

}  // namespace morvane::toolkit
