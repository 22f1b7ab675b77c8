// The extractor of a database reached by a connection-string URI: every
// table of the connected database with its columns and primary key, read
// the way the database's dialect keeps its catalogue (postgresql, mysql and
// mariadb, sqlite; the processor has no client for the others).
//
// Schema and table names reach the catalogue statements only as bound
// values (MariaDB: hexadecimal literals), never pasted into the text.
// extract_tables stores what it gathered, also after a failure, which it
// logs and records (step "extract_tables"); past kMaxExtractedItems tables
// it stops and records the cut.
#pragma once

#include <memory>
#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/sql/db_connection_string_processor.h"

namespace morvane::toolkit {

class SqlDatabaseConnectionMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Parses the URI at once: an unreadable one throws here.
  SqlDatabaseConnectionMetadataExtractor(std::string request_id, std::string connector_name,
                                         const std::string& connection_string);

  //! SQL_DATABASE_TABLE: "<db>.<schema>.<table>" (postgresql) or
  //! "<db>.<table>" (mysql, sqlite) -> {database_name, schema_name,
  //! table_name, [description, size,] columns, primary_keys}.
  CollectedModels extract_tables();

 private:
  std::unique_ptr<DBConnectionStringProcessor> processor_;
};

}  // namespace morvane::toolkit
