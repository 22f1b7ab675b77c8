/*
 * Registers the MongoDB family with its manager and an extractor factory. For each request and
 * connector name, the factory reads the credentials' connection_string with key_text and hands it
 * to a new MongoDBSourceMetadataExtractor.
 */
#include "core/framework/family_kinds.h"

#include "families/mongodb/mongodb_metadata_extractor.h"
#include "families/mongodb/mongodb_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> mongodb_kinds() {
  return {{Source::MONGODB, make_manager<MongoDBSourceManager>,
           [](const std::string& request_id, const std::string& name, const Json& credentials) {
             return std::make_unique<MongoDBSourceMetadataExtractor>(request_id, name,
                                                                     key_text(credentials, "connection_string"));
           }}};
}

}  // namespace morvane::toolkit::families
