// The code host's extractor: the organisation's repositories (with their
// README text) and its members.
//
// Each extract_* method stores what it gathered, also after a failure, which
// it logs and records (record_failure, step = the method's name).
#pragma once

#include <string>

#include "families/github/github_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

class GithubSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  GithubSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string api_key,
                                std::string org);

  //! GITHUB_REPOSITORY: name -> the repository, plus `readme` when it has
  //! one. The listing is walked to its end or the bound
  //! (core/framework/walk_bound.h); a failed page or the cut is recorded and
  //! what was listed before it kept.
  CollectedModels extract_repos();
  //! The most repositories, or members, one walk gathers (kMaxExtractedItems
  //! unless set).
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }
  //! GITHUB_MEMBER: login -> the member, walked as the repositories are.
  CollectedModels extract_members();

 private:
  GithubApiProcessor processor_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
