/*
 * Reads table models from a database named by a connection-string URI, choosing the catalogue
 * queries by the URI's client. MySQL/MariaDB and SQLite are read through the processor built in
 * the constructor. PostgreSQL opens its own PostgresDBProcessor and reuses read_postgres_tables
 * without indexes. Table names are passed as bound values. A failure is recorded with the
 * dialect's name, and whatever tables were read before it are still stored.
 */
#include "families/sql/sql_database_connection_metadata_extractor.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "core/framework/extractor_helpers.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/sql/catalog_cells.h"
#include "families/sql/postgres_db_processor.h"
#include "families/sql/postgres_metadata_extractor.h"

namespace morvane::toolkit {

namespace {

using extractors::ExtractionCut;
using extractors::kMaxExtractedItems;
using sql::cell;
using sql::nullable_cell;
using sql::number_cell;

// The size is data_length plus index_length in bytes, with NULLs counted as 0; for example 16384 +
// 0 gives 16384. DATABASE() limits the listing to the connected schema.
constexpr const char* kMysqlTables =
    "SELECT table_name, COALESCE(table_comment, ''), COALESCE(data_length, 0) + COALESCE(index_length, 0) "
    "FROM information_schema.tables WHERE table_schema = DATABASE() AND table_type = 'BASE TABLE' "
    "ORDER BY table_name";
// column_key, read as cell 8, is "PRI" for primary-key columns.
constexpr const char* kMysqlColumns =
    "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length, numeric_precision, "
    "numeric_scale, COALESCE(column_comment, ''), column_key "
    "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = ? "
    "ORDER BY ordinal_position";
// MySQL names every primary-key constraint 'PRIMARY', and ordinal_position keeps composite keys in
// key order.
constexpr const char* kMysqlPrimaryKey =
    "SELECT column_name FROM information_schema.key_column_usage "
    "WHERE table_schema = DATABASE() AND table_name = ? AND constraint_name = 'PRIMARY' ORDER BY ordinal_position";

// Skips SQLite's internal tables, whose names begin with the seven characters 'sqlite_'.
constexpr const char* kSqliteTables =
    "SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 7) <> 'sqlite_' ORDER BY name";
// pk is the column's 1-based position in the primary key, or 0 when the column is not part of it.
// "notnull" is quoted because it is a keyword.
constexpr const char* kSqliteColumns =
    "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid";

OrderedJson names_of(const std::vector<std::string>& names) {
  OrderedJson list = OrderedJson::array();
  for (const auto& name : names) list.push_back(name);
  return list;
}

void read_mysql(DBConnectionStringProcessor& processor, CollectedModels& into) {
  const auto database_rows = processor.get_query_result("SELECT DATABASE();").rows;
  // With no row the database name is empty, and the keys then begin with ".".
  const std::string database = database_rows.empty() ? std::string() : cell(database_rows.front(), 0);
  size_t read = 0;
  for (const auto& table : processor.get_query_result(kMysqlTables).rows) {
    if (read++ == kMaxExtractedItems) throw ExtractionCut(kMaxExtractedItems);
    const std::string name = cell(table, 0);
    std::vector<std::string> primary_keys;
    for (const auto& row : processor.get_bound_query_result(kMysqlPrimaryKey, {name}).rows) {
      primary_keys.push_back(cell(row, 0));
    }
    OrderedJson columns = OrderedJson::array();
    for (const auto& row : processor.get_bound_query_result(kMysqlColumns, {name}).rows) {
      OrderedJson column = {
          {"name", cell(row, 0)},
          {"data_type", cell(row, 1)},
          {"is_nullable", cell(row, 2) == "YES"},
          {"default_value", nullable_cell(row, 3)},
          {"is_primary_key", cell(row, 8) == "PRI"},
          {"description", cell(row, 7)},
      };
      const std::pair<const char*, size_t> optional_numbers[] = {{"max_length", 4}, {"precision", 5}, {"scale", 6}};
      for (const auto& [key, at] : optional_numbers) {
        if (const std::string value = cell(row, at); !value.empty()) column[key] = number_cell(value);
      }
      columns.push_back(std::move(column));
    }
    // MySQL keys have no schema part, and schema_name is stored empty.
    into[database + "." + name] = {
        {"database_name", database},
        {"schema_name", ""},
        {"table_name", name},
        {"description", cell(table, 1)},
        {"size", cell(table, 2)},
        {"columns", std::move(columns)},
        {"primary_keys", names_of(primary_keys)},
    };
  }
}

void read_sqlite(DBConnectionStringProcessor& processor, CollectedModels& into) {
  const std::string& path = processor.uri().path;
  // Takes the last path segment; "/data/app.db" gives "app.db", and a path with no '/' is kept
  // whole because npos + 1 wraps to 0. An empty path is named ":memory:".
  const std::string database = path.empty() ? ":memory:" : path.substr(path.rfind('/') + 1);
  size_t read = 0;
  for (const auto& table : processor.get_query_result(kSqliteTables).rows) {
    if (read++ == kMaxExtractedItems) throw ExtractionCut(kMaxExtractedItems);
    const std::string name = cell(table, 0);
    OrderedJson columns = OrderedJson::array();
    std::vector<std::pair<long long, std::string>> keyed;
    for (const auto& row : processor.get_bound_query_result(kSqliteColumns, {name}).rows) {
      // An empty pk cell counts as 0; a non-numeric cell makes std::stoll throw, which ends the
      // read.
      const long long key_position = std::stoll(cell(row, 4).empty() ? "0" : cell(row, 4));
      if (key_position > 0) keyed.emplace_back(key_position, cell(row, 0));
      columns.push_back({
          {"name", cell(row, 0)},
          {"data_type", cell(row, 1)},
          {"is_nullable", cell(row, 2) == "0"},
          {"default_value", nullable_cell(row, 3)},
          {"is_primary_key", key_position > 0},
      });
    }
    // Sorting by key position restores key order, so b at position 2 and a at position 1 give [a,
    // b].
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> primary_keys;
    for (auto& [position, column] : keyed) primary_keys.push_back(std::move(column));
    // SQLite entries carry no description or size.
    into[database + "." + name] = {
        {"database_name", database},
        {"schema_name", "main"},
        {"table_name", name},
        {"columns", std::move(columns)},
        {"primary_keys", names_of(primary_keys)},
    };
  }
}

void read_postgresql(const DbUri& uri, CollectedModels& into) {
  // Without a database in the URI, the user name is used as the database name, and the port
  // defaults to 5432.
  PostgresDBProcessor processor(uri.host, uri.user, uri.password, uri.database.empty() ? uri.user : uri.database,
                                uri.port.empty() ? "5432" : uri.port);
  processor.set_connection_options(uri.options);
  // The server names the database actually connected; an empty answer becomes "".
  const std::string database = processor.get_query_result_fetch_one("SELECT current_database();").value_or("");
  // Indexes are not read here, and the default table limit applies.
  read_postgres_tables(processor, database, false, into);
}

}  // namespace

SqlDatabaseConnectionMetadataExtractor::SqlDatabaseConnectionMetadataExtractor(std::string request_id,
                                                                               std::string connector_name,
                                                                               const std::string& connection_string)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::SQL_DATABASE_CONNECTION),
      processor_(std::make_unique<DBConnectionStringProcessor>(connection_string)) {}

CollectedModels SqlDatabaseConnectionMetadataExtractor::extract_tables() {
  return log_function_call("extract_tables", Json::array(), Json::object(), [&] {
    CollectedModels tables = CollectedModels::object();
    const DbUri& uri = processor_->uri();
    // The dialect goes to the log, never to standard output, which carries
    // the worker's protocol.
    log_info("Dialect: " + uri.dialect);
    // The mariadb client also serves MySQL URIs, so it is logged as "MySQL".
    const char* reading = uri.client == DbUri::Client::postgresql ? "PostgreSQL"
                          : uri.client == DbUri::Client::mariadb  ? "MySQL"
                                                                  : "SQLite";
    try {
      switch (uri.client) {
        case DbUri::Client::postgresql:
          read_postgresql(uri, tables);
          break;
        case DbUri::Client::mariadb:
          read_mysql(*processor_, tables);
          break;
        case DbUri::Client::sqlite:
          read_sqlite(*processor_, tables);
          break;
      }
    } catch (const std::exception& error) {
      record_failure("extract_tables", std::string("Error extracting ") + reading + " tables: " + error.what());
    }
    // The count is logged even after a failure and covers only the tables read before it.
    log_info("Extracted " + std::to_string(tables.size()) + " tables from SQL database");
    if (!tables.empty()) create_or_update_model_metadata(core::protos::SQL_DATABASE_TABLE, tables);
    return tables;
  });
}

}  // namespace morvane::toolkit
