#include "worker/search/indexer.h"

#include <fmt/format.h>

#include "common/utf8.h"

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
    default: {
      // A text that is not UTF-8 ("\xff" from a vendor) is repaired, not
      // refused: its metadata still parses and its names are still found.
      std::string text = statement.text(column);
      if (!is_valid_utf8(text)) text = to_valid_utf8(text);
      return text;
    }
  }
}

// Counts in the order the keys are first seen.
void count(Json& counts, const std::string& key) {
  auto found = counts.find(key);
  if (found == counts.end()) {
    counts[key] = 1;
  } else {
    *found = found->get<std::int64_t>() + 1;
  }
}

std::string field_of(const EngineDocument& document, std::string_view name) {
  for (const auto& [key, value] : document) {
    if (key == name && !value.empty()) return value;
  }
  return "unknown";
}

}  // namespace

Result<void> for_each_connector_asset(const fs::path& db_path, std::optional<std::int64_t> connector_type,
                                      bool active_only, const std::function<void(Json&&)>& take) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    worker_log().warning("Assets database not found at " + db_path.string());
    return {};
  }
  try {
    sqlite::Connection connection(db_path, kBusyTimeoutMs);
    std::string sql = "SELECT * FROM connector_assets WHERE 1=1";
    if (active_only) sql += " AND is_active = 1";
    if (connector_type) sql += " AND connector_type = ?";
    sql += " ORDER BY updated_at DESC";
    auto statement = connection.prepare(sql);
    if (connector_type) statement.bind(1, *connector_type);
    std::vector<std::string> names;
    for (int column = 0; column < statement.column_count(); ++column) names.push_back(statement.column_name(column));
    while (statement.step()) {
      Json row = Json::object();
      for (int column = 0; column < statement.column_count(); ++column) {
        row[names[static_cast<std::size_t>(column)]] = column_value(statement, column);
      }
      const Json& metadata = row["metadata"];
      Json parsed = metadata.is_string() ? parse_json_or_discarded<Json>(metadata.get_ref<const std::string&>()) : Json();
      row["metadata"] = parsed.is_object() ? std::move(parsed) : Json::object();
      take(std::move(row));
    }
    return {};
  } catch (const sqlite::SqliteError& error) {
    worker_log().error(std::string("SQLite error fetching assets: ") + error.what());
    return Failure{error.what()};
  }
}

Result<std::vector<Json>> fetch_connector_assets(const fs::path& db_path, std::optional<std::int64_t> connector_type,
                                                 bool active_only) {
  std::vector<Json> rows;
  auto read = for_each_connector_asset(db_path, connector_type, active_only,
                                       [&rows](Json&& row) { rows.push_back(std::move(row)); });
  if (!read) return Failure{read.error()};
  return rows;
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
  std::int64_t assets = 0, documents = 0, errors = 0;
  Json by_platform = Json::object(), by_doc_type = Json::object();

  // Rows are read, transformed and handed on one at a time, so a run holds
  // one asset at once however many there are. A run that cannot read them
  // all changes nothing.
  auto each_document = [&](const std::function<void(EngineDocument&&)>& take) -> Result<void> {
    auto transform = [&](Json&& asset) {
      ++assets;
      try {
        for (auto& document : transform_asset(asset)) {
          count(by_platform, field_of(document, "platform"));
          count(by_doc_type, field_of(document, "doc_type"));
          ++documents;
          take(std::move(document));
        }
      } catch (const std::exception& error) {
        worker_log().error("Error transforming asset " + asset.value("id", Json()).dump() + ": " + error.what());
        ++errors;
      }
    };
    if (!connector_types) return for_each_connector_asset(db_path, std::nullopt, true, transform);
    for (auto type : *connector_types) {
      if (auto read = for_each_connector_asset(db_path, type, true, transform); !read) return read;
    }
    return {};
  };
  auto settle = [&] {
    stats["total_assets"] = assets;
    stats["total_documents"] = documents;
    stats["errors"] = errors;
    stats["by_platform"] = by_platform;
    stats["by_doc_type"] = by_doc_type;
  };

  if (clear_existing) {
    worker_log().info("Clearing existing index...");
    auto written = store.rebuild(
        [&](DocumentSink& sink) {
          return each_document([&sink](EngineDocument&& document) { sink.add(document); });
        },
        [&] {
          settle();
          worker_log().info(fmt::format("Fetched {} assets from SQLite", assets));
          if (documents > 0) worker_log().info(fmt::format("Indexed {} documents...", documents));
          return Json{{"by_platform", stats["by_platform"]}, {"by_doc_type", stats["by_doc_type"]},
                      {"total_documents", 0}};
        });
    settle();
    if (!written) return fail(written.error());
    stats["indexed"] = written->added;
    stats["skipped"] = written->failures.size();
    store.update_metadata({{"total_documents", written->added}});
  } else {
    std::vector<EngineDocument> made;
    auto read = each_document([&made](EngineDocument&& document) { made.push_back(std::move(document)); });
    settle();
    if (!read) return fail(read.error());
    worker_log().info(fmt::format("Fetched {} assets from SQLite", assets));
    if (assets == 0) {
      worker_log().info("No assets to index");
      return stats;
    }
    if (!made.empty()) worker_log().info(fmt::format("Indexing {} documents...", made.size()));
    auto written = store.index_documents(made);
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

bool indexing_succeeded(const Json& stats) {
  const auto none = [&](const char* key) {
    const auto found = stats.find(key);
    return found == stats.end() || *found == 0;
  };
  return none("errors") && none("skipped") && !stats.contains("error");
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
