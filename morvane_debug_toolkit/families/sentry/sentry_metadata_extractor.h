// The error tracker's extractor: the organisation's projects, keyed by their
// slug (unique in an organisation, where names need not be).
//
// extract_projects stores what it gathered, also after a failure, which it
// logs and records (record_failure, step "extract_projects"). Progress goes
// to the toolkit log only, never to standard output.
#pragma once

#include <cstddef>
#include <string>

#include "families/sentry/sentry_api_processor.h"
#include "core/framework/source_metadata_extractor.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

class SentrySourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  SentrySourceMetadataExtractor(std::string request_id, std::string connector_name, std::string api_key,
                                std::string org_slug);

  //! SENTRY_PROJECT: slug -> the project. Projects without a name or slug
  //! are skipped (logged).
  //! The listing is walked to its end or the bound
  //! (core/framework/walk_bound.h); a failed page or the cut is recorded and
  //! what was listed before it kept.
  CollectedModels extract_projects();
  //! The most projects one walk gathers (kMaxExtractedItems unless set).
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

 private:
  SentryApiProcessor processor_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
