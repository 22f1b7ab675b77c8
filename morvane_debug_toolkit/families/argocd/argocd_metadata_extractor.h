// The GitOps server's extractor: its applications, keyed by name.
//
// extract_applications stores what it gathered, also after a failure, which
// it logs and records (record_failure, step "extract_applications").
#pragma once

#include <cstddef>
#include <string>

#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"
#include "families/argocd/argocd_api_processor.h"

namespace morvane::toolkit {

class ArgoCDSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! With an `account_id`, the applications found are also handed to the
  //! service catalogue (extract_argocd_apps).
  ArgoCDSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string argocd_server,
                                std::string argocd_token, std::string account_id = {});

  //! ARGOCD_APPS: name -> {name, path (spec.source.path, "" when absent)}.
  //! At most `walk_bound` applications (5,000 unless set); past it the walk
  //! is cut and the cut recorded with how many were left.
  CollectedModels extract_applications();
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

 private:
  ArgoCDAPIProcessor processor_;
  std::string account_id_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
