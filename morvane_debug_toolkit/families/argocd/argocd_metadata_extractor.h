// The GitOps server's extractor: its applications, keyed by name.
//
// extract_applications stores what it gathered, also after a failure, which
// it logs and records (record_failure, step "extract_applications").
#pragma once

#include <string>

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
  CollectedModels extract_applications();

 private:
  ArgoCDAPIProcessor processor_;
  std::string account_id_;
};

}  // namespace morvane::toolkit
