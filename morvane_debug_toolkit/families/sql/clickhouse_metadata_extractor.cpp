#include "families/sql/clickhouse_metadata_extractor.h"

#include <exception>
#include <map>
#include <utility>

#include "core/framework/extractor_helpers.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/sql/catalog_cells.h"

namespace morvane::toolkit {

namespace {

using extractors::ExtractionCut;
using extractors::kMaxExtractedItems;
using sql::cell;

constexpr const char* kHasTotalBytes =
    "SELECT count() FROM system.columns WHERE database = 'system' AND table = 'tables' AND name = 'total_bytes'";

struct CatalogEntry {
  std::string engine;
  std::string size;
};

//! The engine and readable size of every table of the processor's database.
std::map<std::string, CatalogEntry> catalogue_of(ClickhouseDBProcessor& processor, bool with_size) {
  const std::string size = with_size ? "formatReadableSize(total_bytes)" : "''";
  std::map<std::string, CatalogEntry> tables;
  for (const auto& row : processor
                             .get_query_result("SELECT name, engine, " + size +
                                               " AS size FROM system.tables WHERE database = currentDatabase()")
                             .rows) {
    tables[cell(row, 0)] = {cell(row, 1), cell(row, 2)};
  }
  return tables;
}

OrderedJson clickhouse_column(const std::vector<std::optional<std::string>>& row) {
  const std::string type = cell(row, 1);
  return {
      {"name", cell(row, 0)},
      {"data_type", type},
      {"is_nullable", type.find("Nullable") != std::string::npos},
      {"default_value", row.size() > 3 && row[3] ? OrderedJson(*row[3]) : OrderedJson()},
      {"description", cell(row, 4)},
  };
}

}  // namespace

ClickhouseSourceMetadataExtractor::ClickhouseSourceMetadataExtractor(std::string request_id,
                                                                     std::string connector_name, std::string interface,
                                                                     std::string host, std::string port,
                                                                     std::string user, std::string password)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::CLICKHOUSE),
      interface_(std::move(interface)),
      host_(std::move(host)),
      port_(std::move(port)),
      user_(std::move(user)),
      password_(std::move(password)),
      processor_(processor_for(std::nullopt)) {}

ClickhouseDBProcessor ClickhouseSourceMetadataExtractor::processor_for(const std::optional<std::string>& database) const {
  return ClickhouseDBProcessor(interface_, host_, port_, user_, password_, database);
}

CollectedModels ClickhouseSourceMetadataExtractor::extract_database() {
  return log_function_call("extract_database", Json::array(), Json::object(), [&] {
    CollectedModels databases = CollectedModels::object();
    std::vector<std::string> names;
    try {
      names = processor_.fetch_databases();
    } catch (const std::exception& error) {
      record_failure("extract_database",
                     std::string("Exception occurred while fetching clickhouse databases with error: ") + error.what());
      return databases;
    }
    if (names.empty()) return databases;
    bool cut = false;
    try {
      // Past the bound only the first tables are described; the cut is told
      // once what came before it is stored.
      auto tables = processor_.fetch_tables(names);
      size_t count = 0;
      for (auto& [database, listed] : tables) {
        const size_t room = kMaxExtractedItems - count;
        if (listed.size() > room) {
          listed.resize(room);
          cut = true;
        }
        count += listed.size();
      }
      for (const auto& [database, details] : processor_.fetch_table_details(tables)) {
        OrderedJson entry = OrderedJson::object();
        for (const auto& [table, columns] : details) entry[table] = OrderedJson(Json(columns));
        databases[database] = std::move(entry);
      }
    } catch (const std::exception& error) {
      record_failure("extract_database",
                     std::string("Exception occurred while fetching clickhouse tables with error: ") + error.what());
      return CollectedModels::object();
    }
    create_or_update_model_metadata(core::protos::CLICKHOUSE_DATABASE, databases);
    if (cut) {
      record_failure("extract_database", std::string("Exception occurred while fetching clickhouse tables with error: ") +
                                             ExtractionCut(kMaxExtractedItems).what());
    }
    return databases;
  });
}

CollectedModels ClickhouseSourceMetadataExtractor::extract_tables(
    const std::optional<std::vector<std::string>>& databases) {
  const Json args = databases ? Json::array({Json(*databases)}) : Json::array();
  return log_function_call("extract_tables", args, Json::object(), [&] {
    CollectedModels tables = CollectedModels::object();
    try {
      std::vector<std::string> names;
      if (databases) {
        names = *databases;
      } else {
        const CollectedModels stored = extract_database();
        for (const auto& [name, details] : stored.items()) names.push_back(name);
      }
      if (names.empty()) return tables;
      const auto listed = processor_.fetch_tables(names);
      bool any = false;
      for (const auto& [database, table_names] : listed) any = any || !table_names.empty();
      if (!any) {
        log_warning("No tables found in Clickhouse databases");
        return tables;
      }
      const bool with_size = cell(processor_.get_query_result(kHasTotalBytes).rows.at(0), 0) != "0";
      size_t read = 0;
      for (const auto& [database, table_names] : listed) {
        if (table_names.empty()) continue;
        ClickhouseDBProcessor in_database = processor_for(database);
        std::map<std::string, CatalogEntry> catalogue;
        try {
          catalogue = catalogue_of(in_database, with_size);
        } catch (const std::exception& error) {
          log_warning("Could not read the table catalogue of " + database + ": " + error.what());
        }
        for (const auto& table : table_names) {
          if (read++ == kMaxExtractedItems) throw ExtractionCut(kMaxExtractedItems);
          try {
            OrderedJson columns = OrderedJson::array();
            for (const auto& row : in_database
                                       .get_query_result("DESCRIBE TABLE " + clickhouse_identifier(database) + "." +
                                                         clickhouse_identifier(table))
                                       .rows) {
              columns.push_back(clickhouse_column(row));
            }
            const auto found = catalogue.find(table);
            tables[database + "." + table] = {
                {"database_name", database},
                {"table_name", table},
                {"engine", found == catalogue.end() ? std::string() : found->second.engine},
                {"size", found == catalogue.end() ? std::string() : found->second.size},
                {"columns", std::move(columns)},
            };
          } catch (const std::exception& error) {
            record_failure("extract_tables", "Error extracting details for table " + database + "." + table + ": " +
                                                 error.what());
          }
        }
      }
      log_info("Extracted metadata for " + std::to_string(tables.size()) + " tables from Clickhouse databases");
    } catch (const std::exception& error) {
      record_failure("extract_tables", std::string("Error extracting Clickhouse tables: ") + error.what());
    }
    if (!tables.empty()) create_or_update_model_metadata(core::protos::CLICKHOUSE_TABLE, tables);
    return tables;
  });
}

}  // namespace morvane::toolkit
