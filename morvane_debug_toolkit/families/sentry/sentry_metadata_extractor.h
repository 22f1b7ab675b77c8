// The error tracker's extractor: the organisation's projects, keyed by their
// slug (unique in an organisation, where names need not be).
//
// extract_projects stores what it gathered, also after a failure, which it
// logs and records (record_failure, step "extract_projects"). Progress goes
// to the toolkit log only, never to standard output.
#pragma once

#include <string>

#include "families/sentry/sentry_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

class SentrySourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  SentrySourceMetadataExtractor(std::string request_id, std::string connector_name, std::string api_key,
                                std::string org_slug);

  //! SENTRY_PROJECT: slug -> the project. Projects without a name or slug
  //! are skipped (logged).
  CollectedModels extract_projects();

 private:
  SentryApiProcessor processor_;
};

}  // namespace morvane::toolkit
