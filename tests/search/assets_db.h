// assets.db as the interface writes it, for the index's tests: the table of
// connector assets and rows put into it in one transaction.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::testing {

struct AssetRow {
  int connector_type = 0;
  int model_type = 0;
  std::string uid;
  //! The metadata column's text as stored (any bytes).
  std::string metadata;
};

//! Creates the table when missing and adds `rows`.
inline void write_asset_rows(const std::filesystem::path& db_path, const std::vector<AssetRow>& rows) {
  sqlite3* db = nullptr;
  auto check = [&db](int code, const char* what) {
    if (code != SQLITE_OK && code != SQLITE_DONE) {
      throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no database"));
    }
  };
  check(sqlite3_open(db_path.c_str(), &db), "open");
  check(sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS connector_assets (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "connector_type INTEGER NOT NULL, model_type INTEGER NOT NULL, model_uid TEXT NOT NULL, "
                     "metadata TEXT, is_active INTEGER DEFAULT 1, created_at TEXT NOT NULL, updated_at TEXT NOT "
                     "NULL, UNIQUE(connector_type, model_type, model_uid)); BEGIN;",
                     nullptr, nullptr, nullptr),
        "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO connector_assets (connector_type, model_type, model_uid, metadata, "
                           "created_at, updated_at) VALUES (?, ?, ?, ?, 't', 't')",
                           -1, &insert, nullptr),
        "prepare");
  for (const auto& row : rows) {
    sqlite3_bind_int(insert, 1, row.connector_type);
    sqlite3_bind_int(insert, 2, row.model_type);
    sqlite3_bind_text(insert, 3, row.uid.data(), static_cast<int>(row.uid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, row.metadata.data(), static_cast<int>(row.metadata.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), "commit");
  sqlite3_close(db);
}

//! A row whose metadata is `metadata` as JSON text.
inline AssetRow asset_row(int connector_type, int model_type, std::string uid, const worker::OrderedJson& metadata) {
  return {connector_type, model_type, std::move(uid), metadata.dump()};
}

}  // namespace morvane::testing
