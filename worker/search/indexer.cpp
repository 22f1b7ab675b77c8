#include "worker/search/indexer.h"

#include <fmt/format.h>

#include "common/json.h"
#include "worker/investigation_db/sqlite.h"
#include "worker/logging.h"
#include "worker/search/constants.h"
#include "worker/search/transforms.h"

namespace morvane::worker::search {

namespace fs = std::filesystem;

namespace {

// The same busy wait as the worker's other connections to assets.db.
constexpr int kBusyTimeoutMs = 5000;

Json column_value(const sqlite::Statement& statement, int column) {
  switch (statement.column_type(column)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return statement.integer(column);
    case SQLITE_FLOAT: return statement.real(column);
    default: return statement.text(column);
  }
}

void count(Json& counts, const std::string& key) {
  if (!counts.contains(key)) counts[key] = 0;
  counts[key] = counts[key].get<std::int64_t>() + 1;
}

std::string field_of(const EngineDocument& document, std::string_view name) {
  for (const auto& [key, value] : document) {
    if (key == name && !value.empty()) return value;
  }
  return "unknown";
}

}  // namespace

Result<std::vector<Json>> fetch_connector_assets(const fs::path& db_path, std::optional<std::int64_t> connector_type,
                                                 bool active_only) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    worker_log().warning("Assets database not found at " + db_path.string());
    return std::vector<Json>{};
  }
  try {
    sqlite::Connection connection(db_path, kBusyTimeoutMs);
    std::string sql = "SELECT * FROM connector_assets WHERE 1=1";
    if (active_only) sql += " AND is_active = 1";
    if (connector_type) sql += " AND connector_type = ?";
    sql += " ORDER BY updated_at DESC";
    auto statement = connection.prepare(sql);
    if (connector_type) statement.bind(1, *connector_type);
    std::vector<Json> rows;
    while (statement.step()) {
      Json row = Json::object();
      for (int column = 0; column < statement.column_count(); ++column) {
        row[statement.column_name(column)] = column_value(statement, column);
      }
      const Json& metadata = row["metadata"];
      Json parsed = metadata.is_string() ? parse_json_or_discarded<Json>(metadata.get<std::string>()) : Json();
      row["metadata"] = parsed.is_object() ? parsed : Json::object();
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const sqlite::SqliteError& error) {
    worker_log().error(std::string("SQLite error fetching assets: ") + error.what());
    return Failure{error.what()};
  }
}

Json index_connector_assets(IndexStore& store, const fs::path& db_path,
                            const std::optional<std::vector<std::int64_t>>& connector_types, bool clear_existing) {
  auto run = store.lock_runs();
  worker_log().info("Starting connector assets indexing...");
  Json stats = {{"total_assets", 0}, {"total_documents", 0}, {"indexed", 0}, {"errors", 0},
                {"skipped", 0},      {"by_platform", Json::object()},       {"by_doc_type", Json::object()}};
  auto fail = [&stats](const std::string& error) {
    worker_log().error("Error during indexing: " + error);
    stats["error"] = error;
    return stats;
  };

  // Rows first: a run that cannot read them changes nothing.
  std::vector<Json> assets;
  if (connector_types) {
    for (auto type : *connector_types) {
      auto rows = fetch_connector_assets(db_path, type);
      if (!rows) return fail(rows.error());
      for (auto& row : *rows) assets.push_back(std::move(row));
    }
  } else {
    auto rows = fetch_connector_assets(db_path);
    if (!rows) return fail(rows.error());
    assets = std::move(*rows);
  }
  stats["total_assets"] = assets.size();
  worker_log().info(fmt::format("Fetched {} assets from SQLite", assets.size()));

  std::vector<EngineDocument> documents;
  for (const auto& asset : assets) {
    try {
      for (auto& document : transform_asset(asset)) {
        count(stats["by_platform"], field_of(document, "platform"));
        count(stats["by_doc_type"], field_of(document, "doc_type"));
        documents.push_back(std::move(document));
      }
    } catch (const std::exception& error) {
      worker_log().error("Error transforming asset " + asset.value("id", Json()).dump() + ": " + error.what());
      stats["errors"] = stats["errors"].get<int>() + 1;
    }
  }
  stats["total_documents"] = documents.size();

  if (clear_existing) {
    worker_log().info("Clearing existing index...");
    if (!documents.empty()) worker_log().info(fmt::format("Indexing {} documents...", documents.size()));
    const Json indexer_metadata = {{"by_platform", stats["by_platform"]},
                                   {"by_doc_type", stats["by_doc_type"]},
                                   {"total_documents", 0}};
    auto written = store.rebuild(documents, indexer_metadata);
    if (!written) return fail(written.error());
    stats["indexed"] = written->added;
    stats["skipped"] = written->failures.size();
    store.update_metadata({{"total_documents", written->added}});
  } else if (assets.empty()) {
    worker_log().info("No assets to index");
    return stats;
  } else {
    if (!documents.empty()) worker_log().info(fmt::format("Indexing {} documents...", documents.size()));
    auto written = store.index_documents(documents);
    if (!written) return fail(written.error());
    stats["indexed"] = written->added;
    stats["skipped"] = written->failures.size();
    store.update_metadata({{"by_platform", stats["by_platform"]},
                           {"by_doc_type", stats["by_doc_type"]},
                           {"total_documents", written->added}});
  }
  worker_log().info(fmt::format("Indexing complete: {} indexed, {} errors", stats["indexed"].dump(),
                                stats["errors"].dump()));
  worker_log().info("By platform: " + json_text(stats["by_platform"]));
  worker_log().info("By doc_type: " + json_text(stats["by_doc_type"]));
  return stats;
}

Result<Json> get_connector_asset_counts(const fs::path& db_path) {
  std::error_code ec;
  Json counts = Json::object();
  if (!fs::exists(db_path, ec)) {
    worker_log().warning("Assets database not found at " + db_path.string());
    return counts;
  }
  try {
    sqlite::Connection connection(db_path, kBusyTimeoutMs);
    auto statement = connection.prepare(
        "SELECT connector_type, COUNT(*) FROM connector_assets WHERE is_active = 1 GROUP BY connector_type");
    while (statement.step()) {
      const std::string platform(get_platform_for_connector(statement.integer(0)));
      counts[platform] = counts.value(platform, std::int64_t{0}) + statement.integer(1);
    }
    return counts;
  } catch (const sqlite::SqliteError& error) {
    worker_log().error(std::string("SQLite error getting counts: ") + error.what());
    return Failure{error.what()};
  }
}

}  // namespace morvane::worker::search
