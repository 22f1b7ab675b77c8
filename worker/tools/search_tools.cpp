#include "worker/tools/search_tools.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/data_dir.h"
#include "worker/logging.h"
#include "worker/search/index_search.h"
#include "worker/search/index_store.h"
#include "worker/search/indexer.h"

namespace morvane::worker::tools {

namespace {

namespace fs = std::filesystem;
using search::IndexStore;

Result<fs::path> data_dir() { return resolve_app_data_dir(); }

Result<IndexStore*> store() {
  auto dir = data_dir();
  if (!dir) return dir.failure();
  return &search::index_store_at(*dir / search::kIndexDirName);
}

std::vector<std::string> texts(const Json& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const auto& item : value) {
    if (item.is_string()) list.push_back(item.get<std::string>());
  }
  return list;
}

std::optional<std::string> optional_text(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

Json execute_search_resources(const Json& args) {
  auto fail = [](const std::string& error) {
    worker_log().error("Error executing search: " + error);
    Json result = failure(error);
    result["total"] = 0;
    result["results"] = Json::array();
    return result;
  };
  const Json params = args.is_object() ? args : Json::object();
  search::SearchRequest request;
  request.query = optional_text(params, "query");
  request.doc_types = texts(params.value("doc_types", Json()));
  request.platforms = texts(params.value("platforms", Json()));
  request.category = optional_text(params, "category");
  if (auto limit = params.find("limit"); limit != params.end() && limit->is_number()) {
    request.limit = limit->is_number_integer() ? limit->get<long long>() : static_cast<long long>(limit->get<double>());
  }
  auto index = store();
  if (!index) return fail(index.error());
  Json result = search::search_resources(**index, request);
  result["success"] = !result.contains("error");
  return result;
}

Json execute_index_connector_assets(const Json& args) {
  const bool clear_existing = args.is_object() && args.value("clear_existing", Json(false)) == true;
  worker_log().info(std::string("Indexing connector assets (clear_existing=") + (clear_existing ? "True" : "False") +
                    ")...");
  auto dir = data_dir();
  if (!dir) {
    worker_log().error("Error indexing connector assets: " + dir.error());
    Json result = failure(dir.error());
    result["total_assets"] = 0;
    result["indexed"] = 0;
    return result;
  }
  auto& index = search::index_store_at(*dir / search::kIndexDirName);
  Json stats = search::index_connector_assets(index, *dir / search::kAssetsDbName, std::nullopt, clear_existing);
  worker_log().info("Indexing complete: " + stats.dump());
  stats["success"] = stats["errors"] == 0 && stats["skipped"] == 0 && !stats.contains("error");
  return stats;
}

Json execute_get_sqlite_asset_counts(const Json&) {
  auto fail = [](const std::string& error) {
    worker_log().error("Error getting asset counts: " + error);
    Json result = failure(error);
    result["counts"] = Json::object();
    return result;
  };
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto counts = search::get_connector_asset_counts(*dir / search::kAssetsDbName);
  if (!counts) return fail(counts.error());
  std::int64_t total = 0;
  for (const auto& [platform, count] : counts->items()) total += count.get<std::int64_t>();
  return Json{{"success", true}, {"counts", *counts}, {"total", total}};
}

Json execute_get_index_stats(const Json&) {
  auto index = store();
  if (!index) {
    worker_log().error("Error getting index stats: " + index.error());
    Json result = failure(index.error());
    result["stats"] = Json::object();
    return result;
  }
  return Json{{"success", true}, {"stats", (*index)->stats()}};
}

Json execute_clear_index(const Json&) {
  auto index = store();
  auto cleared = index ? (*index)->clear_index() : Result<bool>(index.failure());
  if (!cleared) {
    worker_log().error("Error clearing index: " + cleared.error());
    return failure(cleared.error());
  }
  return Json{{"success", true},
              {"cleared", *cleared},
              {"message", *cleared ? "Index cleared" : "Index did not exist"}};
}

}  // namespace

ToolRegistry search_tool_registry() {
  return {
      {"search.search_resources", execute_search_resources},
      {"search.index_connector_assets", execute_index_connector_assets},
      {"search.get_sqlite_asset_counts", execute_get_sqlite_asset_counts},
      {"search.get_index_stats", execute_get_index_stats},
      {"search.clear_index", execute_clear_index},
  };
}

}  // namespace morvane::worker::tools
