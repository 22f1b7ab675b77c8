#include "families/elastic/open_search_metadata_extractor.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/logging_utils.h"

namespace morvane::toolkit {

OpenSearchSourceMetadataExtractor::OpenSearchSourceMetadataExtractor(std::string request_id,
                                                                     std::string connector_name, std::string protocol,
                                                                     std::string host, std::string username,
                                                                     std::string password, bool verify_certs,
                                                                     std::string port)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::OPEN_SEARCH),
      processor_(std::move(protocol), std::move(host), std::move(username), std::move(password), verify_certs,
                 std::move(port)) {}

CollectedModels OpenSearchSourceMetadataExtractor::extract_index(bool save_to_db) {
  return log_function_call("extract_index", Json::array({save_to_db}), Json::object(), [&] {
    CollectedModels indices = CollectedModels::object();
    try {
      // The cluster answers every index in one list: the walk's bound holds
      // over it, and a cut names how many were left.
      const std::vector<std::string> names = processor_.fetch_indices();
      extractors::WalkBound walk("indices");
      for (size_t index = 0; index < names.size(); ++index) {
        if (!walk.admit()) {
          record_failure("extract_index", "Error while fetching OpenSearch indices: " +
                                              extractors::walk_cut_text(walk.bound(), "indices", names.size() - index));
          break;
        }
        indices[names[index]] = OrderedJson::object();
      }
    } catch (const std::exception& error) {
      record_failure("extract_index", std::string("Error while fetching OpenSearch indices: ") + error.what());
      return CollectedModels::object();
    }
    // The listing comes whole, so one store at the end stores what a store
    // after each index would, without copying the mapping once per index.
    if (save_to_db && !indices.empty()) create_or_update_model_metadata(core::protos::OPEN_SEARCH_INDEX, indices);
    return indices;
  });
}

}  // namespace morvane::toolkit
