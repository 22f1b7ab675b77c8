// The MongoDB extractor: each database of the deployment, the server's own
// (admin, local, config) left out, with the names of its collections.
// Past kMaxExtractedItems databases, or collections of one database, the
// walk stops and records the cut; what was gathered is kept.
#pragma once

#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/mongodb/mongodb_processor.h"

namespace morvane::toolkit {

class MongoDBSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  MongoDBSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string connection_string);

  //! MONGODB_DATABASE: database name -> {name, collections}. Nothing when
  //! the connection test fails. With `save_to_db`, what was gathered is
  //! stored, also after a failure.
  CollectedModels extract_mongodb_data(bool save_to_db = false);

 private:
  MongoDBProcessor processor_;
};

}  // namespace morvane::toolkit
