// The PostgreSQL extractor: every base table of a database outside the
// system schemas, with its columns, primary key and indexes.
//
// Schema and table names reach the catalogue queries only as bound
// parameters. extract_tables stores what it gathered, also after a failure,
// which it logs and records (record_failure, step "extract_tables").
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "families/sql/postgres_db_processor.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

//! Reads every base table of `database` outside the system schemas into
//! `into` ("<database>.<schema>.<table>" -> {database_name, schema_name,
//! table_name, description, size, columns, primary_keys}, with `indexes`
//! when asked), in schema and name order; false when there is none. Throws
//! ExtractionCut past `max_tables`, and any failure, leaving in `into` what
//! was read before.
bool read_postgres_tables(PostgresDBProcessor& processor, const std::string& database, bool with_indexes,
                          CollectedModels& into, size_t max_tables = extractors::kMaxExtractedItems);

class PostgresSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  PostgresSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string host,
                                  std::string port, std::string user, std::string password,
                                  std::string database = "postgres");

  //! POSTGRES_TABLE: "<database>.<schema>.<table>" -> {database_name,
  //! schema_name, table_name, description, size, columns, primary_keys,
  //! indexes}. `database` (else the connector's) is the one read.
  CollectedModels extract_tables(const std::optional<std::string>& database = std::nullopt);

 private:
  std::string host_, port_, user_, password_, database_;
};

}  // namespace morvane::toolkit
