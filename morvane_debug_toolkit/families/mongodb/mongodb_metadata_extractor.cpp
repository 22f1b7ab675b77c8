/*
 * Lists a MongoDB deployment's databases and the collection names in each, for metadata. A
 * connection test runs first, then one listing call per database, each through the processor's own
 * short-lived connection. When asked, the result is stored once at the end.
 */
#include "families/mongodb/mongodb_metadata_extractor.h"

#include <exception>
#include <utility>

#include "core/framework/extractor_helpers.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

MongoDBSourceMetadataExtractor::MongoDBSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                               std::string connection_string)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::MONGODB),
      processor_(std::move(connection_string)) {}

CollectedModels MongoDBSourceMetadataExtractor::extract_mongodb_data(bool save_to_db) {
  return log_function_call("extract_mongodb_data", Json::array({save_to_db}), Json::object(), [&] {
    CollectedModels databases = CollectedModels::object();
    try {
      processor_.test_connection();
    } catch (const std::exception&) {
      record_failure("extract_mongodb_data", "MongoDB connection test failed.");
      return databases;
    }
    try {
      size_t read = 0;
      for (const auto& name : processor_.list_database_names()) {
        if (name == "admin" || name == "local" || name == "config") continue;
        // Only kept databases are counted. With N as kMaxExtractedItems, databases 0 to N-1 are
        // read, and the next one throws before any listing call is made for it.
        if (read++ == extractors::kMaxExtractedItems) throw extractors::ExtractionCut(extractors::kMaxExtractedItems);
        OrderedJson collections = OrderedJson::array();
        for (const auto& collection : processor_.list_collection_names(name)) {
          // The cap throws before pushing. A database with more collections than the cap therefore
          // gets no entry at all, since its entry is written only once its list is complete.
          if (collections.size() == extractors::kMaxExtractedItems) {
            throw extractors::ExtractionCut(extractors::kMaxExtractedItems);
          }
          collections.push_back(collection);
        }
        databases[name] = {{"name", name}, {"collections", std::move(collections)}};
      }
    } catch (const std::exception& error) {
      // Collection-listing and driver errors alike end the whole walk here; databases finished
      // before the error stay in `databases`.
      record_failure("extract_mongodb_data", std::string("Error extracting MongoDB data: ") + error.what());
    }
    // Stored once, after the last database or the failure: the same mapping
    // a store after each database would leave, without a copy per database.
    if (save_to_db && !databases.empty()) create_or_update_model_metadata(core::protos::MONGODB_DATABASE, databases);
    return databases;
  });
}

}  // namespace morvane::toolkit
