/*
 * Reads the PostgreSQL catalogue into table models. read_postgres_tables lists the base tables
 * outside pg_catalog and information_schema. For each table it runs the primary-key, column and
 * optional index queries, with schema and table bound as $1 and $2, and stores one entry under
 * "<database>.<schema>.<table>". column_entry marks key columns by matching names against the key
 * list, so the key query has to run before the column query. The extractor class opens a processor
 * for the chosen database, records any failure, and still stores the tables it read before the
 * failure.
 */
#include "families/sql/postgres_metadata_extractor.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/sql/catalog_cells.h"

namespace morvane::toolkit {

namespace {

// The information_schema row is joined to pg_class by schema and table name to get the oid that
// obj_description and pg_total_relation_size need. The size comes back as pg_size_pretty text such
// as "16 kB", not as a number, and a table without a comment gets ''.
constexpr const char* kTablesQuery =
    "SELECT n.nspname, c.relname, COALESCE(obj_description(c.oid, 'pg_class'), ''), "
    "pg_size_pretty(pg_total_relation_size(c.oid)) "
    "FROM information_schema.tables t "
    "JOIN pg_catalog.pg_namespace n ON n.nspname = t.table_schema "
    "JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = t.table_name "
    "WHERE t.table_type = 'BASE TABLE' AND t.table_schema NOT IN ('pg_catalog', 'information_schema') "
    "ORDER BY t.table_schema, t.table_name";

// col_description is given the ordinal position as the attribute number. Columns 4 to 6 are NULL
// for types that have no length, precision or scale.
constexpr const char* kColumnsQuery =
    "SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, c.character_maximum_length, "
    "c.numeric_precision, c.numeric_scale, COALESCE(col_description(cl.oid, c.ordinal_position::int), '') "
    "FROM information_schema.columns c "
    "JOIN pg_catalog.pg_namespace n ON n.nspname = c.table_schema "
    "JOIN pg_catalog.pg_class cl ON cl.relnamespace = n.oid AND cl.relname = c.table_name "
    "WHERE c.table_schema = $1 AND c.table_name = $2 "
    "ORDER BY c.ordinal_position";

// unnest WITH ORDINALITY keeps indkey's order, so a composite key comes back in key order. A table
// with no primary key yields no rows.
constexpr const char* kPrimaryKeyQuery =
    "SELECT a.attname "
    "FROM pg_catalog.pg_index ix "
    "JOIN pg_catalog.pg_class t ON t.oid = ix.indrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace "
    "JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, position) ON true "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
    "WHERE ix.indisprimary AND n.nspname = $1 AND t.relname = $2 "
    "ORDER BY k.position";

// Each index yields one row per key column. Ordering by index name, then by position, keeps the
// rows of an index together, which index_entries relies on.
constexpr const char* kIndexesQuery =
    "SELECT i.relname, am.amname, ix.indisunique, a.attname "
    "FROM pg_catalog.pg_index ix "
    "JOIN pg_catalog.pg_class t ON t.oid = ix.indrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace "
    "JOIN pg_catalog.pg_class i ON i.oid = ix.indexrelid "
    "JOIN pg_catalog.pg_am am ON am.oid = i.relam "
    "JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, position) ON true "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
    "WHERE n.nspname = $1 AND t.relname = $2 "
    "ORDER BY i.relname, k.position";

using sql::CatalogRow;
using sql::cell;
using sql::number_cell;

// Builds one column object. is_nullable holds only for information_schema's "YES". default_value
// is JSON null when the cell is missing or SQL NULL, so it stays distinct from an empty-string
// default.
OrderedJson column_entry(const CatalogRow& row, const std::vector<std::string>& primary_keys) {
  const std::string name = cell(row, 0);
  OrderedJson column = {
      {"name", name},
      {"data_type", cell(row, 1)},
      {"is_nullable", cell(row, 2) == "YES"},
      {"default_value", row.size() > 3 && row[3] ? OrderedJson(*row[3]) : OrderedJson()},
      {"is_primary_key", std::find(primary_keys.begin(), primary_keys.end(), name) != primary_keys.end()},
      {"description", cell(row, 7)},
  };
  // Numeric fields are added only when their cell is non-empty. For example, varchar(20) gets only
  // max_length 20, while integer gets precision 32 and scale 0 and no max_length.
  const std::pair<const char*, size_t> optional_numbers[] = {{"max_length", 4}, {"precision", 5}, {"scale", 6}};
  for (const auto& [key, at] : optional_numbers) {
    if (const std::string value = cell(row, at); !value.empty()) column[key] = number_cell(value);
  }
  return column;
}

//! One entry per consecutive run of rows of the same index, its columns in
//! key order.
OrderedJson index_entries(const std::vector<CatalogRow>& rows) {
  OrderedJson indexes = OrderedJson::array();
  for (const auto& row : rows) {
    const std::string name = cell(row, 0);
    // A new entry starts whenever the name changes. Rows (a_idx,x), (a_idx,y), (b_idx,z) give
    // a_idx with columns [x,y] and b_idx with [z]. A name that reappears later, not next to its
    // earlier rows, would open a second entry.
    if (indexes.empty() || indexes.back()["name"] != name) {
      indexes.push_back({{"name", name},
                         {"type", cell(row, 1)},
                         {"is_unique", cell(row, 2) == "t"},
                         {"columns", OrderedJson::array()}});
    }
    indexes.back()["columns"].push_back(cell(row, 3));
  }
  return indexes;
}

}  // namespace

// A listing query error, or a throw partway through, leaves `into` holding the tables already
// stored, because entries are written one at a time.
bool read_postgres_tables(PostgresDBProcessor& processor, const std::string& database, bool with_indexes,
                          CollectedModels& into, size_t max_tables) {
  const PostgresDBProcessor::QueryOptions options{};
  const auto listing = processor.get_query_result(kTablesQuery, {}, options);
  size_t read = 0;
  for (const auto& table : listing.rows) {
    // The check runs before a table is read. With max_tables 2 and three tables, two are stored
    // and the cut is thrown on the third; exactly two tables means no throw.
    if (read++ == max_tables) throw extractors::ExtractionCut(max_tables);
    const std::string schema = cell(table, 0);
    const std::string table_name = cell(table, 1);
    const std::vector<std::string> params = {schema, table_name};
    std::vector<std::string> primary_keys;
    // The primary keys are fetched first because column_entry needs them to set is_primary_key.
    for (const auto& row : processor.get_query_result(kPrimaryKeyQuery, params, options).rows) {
      primary_keys.push_back(cell(row, 0));
    }
    OrderedJson columns = OrderedJson::array();
    for (const auto& row : processor.get_query_result(kColumnsQuery, params, options).rows) {
      columns.push_back(column_entry(row, primary_keys));
    }
    OrderedJson keys = OrderedJson::array();
    for (const auto& key : primary_keys) keys.push_back(key);
    OrderedJson entry = {
        {"database_name", database},
        {"schema_name", schema},
        {"table_name", table_name},
        {"description", cell(table, 2)},
        {"size", cell(table, 3)},
        {"columns", std::move(columns)},
        {"primary_keys", std::move(keys)},
    };
    if (with_indexes) {
      entry["indexes"] = index_entries(processor.get_query_result(kIndexesQuery, params, options).rows);
    }
    // A repeated key would overwrite the earlier entry.
    into[database + "." + schema + "." + table_name] = std::move(entry);
  }
  // Reports whether the listing had any row at all.
  return !listing.rows.empty();
}

// Only stores the connection settings; no connection is opened until extract_tables.
PostgresSourceMetadataExtractor::PostgresSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                                 std::string host, std::string port, std::string user,
                                                                 std::string password, std::string database)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::POSTGRES),
      host_(std::move(host)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      database_(std::move(database)) {}

CollectedModels PostgresSourceMetadataExtractor::extract_tables(const std::optional<std::string>& database) {
  // These arguments only feed the call log.
  const Json args = database ? Json::array({*database}) : Json::array();
  return log_function_call("extract_tables", args, Json::object(), [&] {
    // An empty string is treated like no argument and falls back to the connector's database.
    const std::string name = database && !database->empty() ? *database : database_;
    PostgresDBProcessor processor(host_, user_, password_, name, port_);
    CollectedModels tables = CollectedModels::object();
    // Any std::exception, ExtractionCut included, is recorded rather than thrown, so the tables
    // read before it survive.
    try {
      if (!read_postgres_tables(processor, name, true, tables)) log_info("No tables found in PostgreSQL database " + name);
    } catch (const std::exception& error) {
      record_failure("extract_tables",
                     "Error extracting PostgreSQL tables from database " + name + ": " + error.what());
    }
    // Nothing is stored when no table was read.
    if (!tables.empty()) create_or_update_model_metadata(core::protos::POSTGRES_TABLE, tables);
    return tables;
  });
}

}  // namespace morvane::toolkit
