// The ClickHouse extractor: each database with the column descriptions of
// its tables, and each table with its engine, readable size and columns.
//
// Database and table names reach statements only as identifiers between
// backticks (clickhouse_identifier); a table's engine and size come from one
// catalogue query per database, made on a connection whose database is that
// one, so no name is written into it. A server whose catalogue has no
// total_bytes (before 19) gives an empty size. Past kMaxExtractedItems
// tables the walk stops and records the cut.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/framework/source_metadata_extractor.h"
#include "families/sql/clickhouse_db_processor.h"

namespace morvane::toolkit {

class ClickhouseSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Builds the processor: an unsupported interface or a port that is not a
  //! number throws here.
  ClickhouseSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string interface,
                                    std::string host, std::string port, std::string user, std::string password);

  //! CLICKHOUSE_DATABASE: database -> {table: its DESCRIBE rows as objects}.
  //! No database: nothing, stored nothing. Stored also when empty.
  CollectedModels extract_database();
  //! CLICKHOUSE_TABLE: "<database>.<table>" -> {database_name, table_name,
  //! engine, size, columns}. Without `databases`, extract_database's keys.
  CollectedModels extract_tables(const std::optional<std::vector<std::string>>& databases = std::nullopt);

 private:
  ClickhouseDBProcessor processor_for(const std::optional<std::string>& database) const;

  std::string interface_, host_, port_, user_, password_;
  ClickhouseDBProcessor processor_;
};

}  // namespace morvane::toolkit
