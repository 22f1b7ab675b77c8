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

std::vector<std::string> texts(const OrderedJson& value) {
  std::vector<std::string> list;
  if (!value.is_array()) return list;
  for (const auto& item : value) {
    if (item.is_string()) list.push_back(item.get<std::string>());
  }
  return list;
}

std::optional<std::string> optional_text(const OrderedJson& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

OrderedJson search_failure(const std::string& error) { return OrderedJson{{"success", false}, {"error", error}}; }

OrderedJson execute_search_resources(const OrderedJson& args) {
  auto fail = [](const std::string& error) {
    worker_log().error("Error executing search: " + error);
    OrderedJson result = search_failure(error);
    result["total"] = 0;
    result["results"] = OrderedJson::array();
    return result;
  };
  const OrderedJson params = args.is_object() ? args : OrderedJson::object();
  search::SearchRequest request;
  request.query = optional_text(params, "query");
  request.doc_types = texts(params.value("doc_types", OrderedJson()));
  request.platforms = texts(params.value("platforms", OrderedJson()));
  request.category = optional_text(params, "category");
  if (auto limit = params.find("limit"); limit != params.end() && limit->is_number()) {
    request.limit = limit->is_number_integer() ? limit->get<long long>() : static_cast<long long>(limit->get<double>());
  }
  auto index = store();
  if (!index) return fail(index.error());
  OrderedJson result = search::search_resources(**index, request);
  result["success"] = !result.contains("error");
  return result;
}

OrderedJson execute_index_connector_assets(const OrderedJson& args) {
  const bool clear_existing = args.is_object() && args.value("clear_existing", OrderedJson(false)) == true;
  worker_log().info(std::string("Indexing connector assets (clear_existing=") + (clear_existing ? "True" : "False") +
                    ")...");
  auto dir = data_dir();
  if (!dir) {
    worker_log().error("Error indexing connector assets: " + dir.error());
    OrderedJson result = search_failure(dir.error());
    result["total_assets"] = 0;
    result["indexed"] = 0;
    return result;
  }
  auto& index = search::index_store_at(*dir / search::kIndexDirName);
  OrderedJson stats = search::index_connector_assets(index, *dir / search::kAssetsDbName, std::nullopt, clear_existing);
  worker_log().info("Indexing complete: " + stats.dump());
  stats["success"] = search::indexing_succeeded(stats);
  return stats;
}

OrderedJson execute_get_sqlite_asset_counts(const OrderedJson&) {
  auto fail = [](const std::string& error) {
    worker_log().error("Error getting asset counts: " + error);
    OrderedJson result = search_failure(error);
    result["counts"] = OrderedJson::object();
    return result;
  };
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  auto counts = search::get_connector_asset_counts(*dir / search::kAssetsDbName);
  if (!counts) return fail(counts.error());
  std::int64_t total = 0;
  for (const auto& [platform, count] : counts->items()) total += count.get<std::int64_t>();
  return OrderedJson{{"success", true}, {"counts", *counts}, {"total", total}};
}

OrderedJson execute_get_index_stats(const OrderedJson&) {
  auto index = store();
  if (!index) {
    worker_log().error("Error getting index stats: " + index.error());
    OrderedJson result = search_failure(index.error());
    result["stats"] = OrderedJson::object();
    return result;
  }
  return OrderedJson{{"success", true}, {"stats", (*index)->stats()}};
}

OrderedJson execute_clear_index(const OrderedJson&) {
  auto index = store();
  auto cleared = index ? (*index)->clear_index() : Result<bool>(index.failure());
  if (!cleared) {
    worker_log().error("Error clearing index: " + cleared.error());
    return search_failure(cleared.error());
  }
  return OrderedJson{{"success", true},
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
