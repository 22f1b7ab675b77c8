// Coralogix's extractor: its dashboards (with their widgets and queries) and
// index mappings. Each method logs its failures and stores what it has.
#pragma once

#include <optional>
#include <string>

#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"
#include "families/coralogix/coralogix_api_processor.h"

namespace morvane::toolkit {

class CoralogixSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  CoralogixSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string api_key,
                                   std::string endpoint, std::string ssl_verify = "true",
                                   std::optional<std::string> domain = std::nullopt);

  //! CORALOGIX_DASHBOARD: id -> {dashboard_id, dashboard_title,
  //! dashboard_json, widgets}.
  CollectedModels extract_dashboards();
  //! CORALOGIX_INDEX_MAPPING: index -> {index_name, index_pattern,
  //! mapping_data, mapping_type, description}.
  CollectedModels extract_index_mappings(const std::string& index_pattern = "*");
  //! The most dashboards one walk keeps (5,000 unless set); past it the walk
  //! is cut and the cut recorded.
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

 private:
  CoralogixApiProcessor processor_;
  std::optional<std::string> domain_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
