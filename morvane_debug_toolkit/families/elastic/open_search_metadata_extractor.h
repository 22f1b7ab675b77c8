// The OpenSearch extractor: the cluster's index names, one asset each.
// Past kMaxExtractedItems indices the listing is cut and the cut recorded.
#pragma once

#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/elastic/open_search_api_processor.h"

namespace morvane::toolkit {

class OpenSearchSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  OpenSearchSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string protocol,
                                    std::string host, std::string username, std::string password, bool verify_certs,
                                    std::string port = {});

  //! OPEN_SEARCH_INDEX: index name -> {}. No index: nothing, stored nothing.
  //! With `save_to_db`, the mapping is stored; a failing listing is
  //! recorded and gives nothing.
  CollectedModels extract_index(bool save_to_db = false);

 private:
  OpenSearchApiProcessor processor_;
};

}  // namespace morvane::toolkit
