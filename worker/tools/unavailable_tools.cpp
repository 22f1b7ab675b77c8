#include "worker/tools/unavailable_tools.h"

#include <string>

#include "worker/logging.h"

namespace morvane::worker::tools {

namespace {

constexpr std::string_view kMissingSearchModule = "not installed";

Json failure(std::string_view error) {
  Json result;
  result["success"] = false;
  result["error"] = error;
  return result;
}

Json search_resources_unavailable(const Json&) {
  worker_log().warning("Search module not available: " + std::string(kMissingSearchModule));
  Json result = failure("Search module is not installed");
  result["total"] = 0;
  result["results"] = Json::array();
  return result;
}

Json index_connector_assets_unavailable(const Json&) {
  worker_log().warning("Search indexer module not available: " + std::string(kMissingSearchModule));
  Json result = failure("Search indexer not available: " + std::string(kMissingSearchModule));
  result["total_assets"] = 0;
  result["indexed"] = 0;
  return result;
}

Json asset_counts_unavailable(const Json&) {
  worker_log().error("Error getting asset counts: Search module is not installed");
  Json result = failure("Search module is not installed");
  result["counts"] = Json::object();
  return result;
}

Json index_stats_unavailable(const Json&) {
  worker_log().error("Error getting index stats: Search module is not installed");
  Json result = failure("Search module is not installed");
  result["stats"] = Json::object();
  return result;
}

Json clear_index_unavailable(const Json&) {
  worker_log().error("Error clearing index: Search module is not installed");
  return failure("Search module is not installed");
}

}  // namespace

ToolRegistry unavailable_family_registry(ConnectorFamily family, std::initializer_list<std::string_view> names) {
  const std::string error = std::string(family_label(family)) + " tools are not available in this build";
  ToolRegistry registry;
  for (auto name : names) {
    registry.push_back({std::string(name), [error](const Json&) { return failure(error); }});
  }
  return registry;
}

ToolRegistry unavailable_search_registry() {
  return {
      {"search.search_resources", search_resources_unavailable},
      {"search.index_connector_assets", index_connector_assets_unavailable},
      {"search.get_sqlite_asset_counts", asset_counts_unavailable},
      {"search.get_index_stats", index_stats_unavailable},
      {"search.clear_index", clear_index_unavailable},
  };
}

}  // namespace morvane::worker::tools
