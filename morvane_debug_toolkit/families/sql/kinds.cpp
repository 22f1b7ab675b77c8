/*
 * Lists the SQL sources the toolkit knows. Each entry joins a Source value, the factory for its
 * manager, and a lambda that builds its metadata extractor from the request id, the name and the
 * credentials JSON, read key by key.
 */
#include "core/framework/family_kinds.h"

#include "families/sql/postgres_source_manager.h"
#include "families/sql/clickhouse_source_manager.h"
#include "families/sql/sql_database_connection_source_manager.h"
#include "families/sql/postgres_metadata_extractor.h"
#include "families/sql/clickhouse_metadata_extractor.h"
#include "families/sql/sql_database_connection_metadata_extractor.h"

namespace morvane::toolkit::families {

// Each call builds a new vector and new lambdas, and keeps no state between calls.
std::vector<FamilyKind> sql_kinds() {
  return {
      {Source::POSTGRES, make_manager<PostgresSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // localhost, 5432 and postgres go in as key_text's third argument for host, port and
         // database; user and password get none.
         return std::make_unique<PostgresSourceMetadataExtractor>(
             request_id, name, key_text(credentials, "host", "localhost"), key_text(credentials, "port", "5432"),
             key_text(credentials, "user"), key_text(credentials, "password"),
             key_text(credentials, "database", "postgres"));
       }},
      {Source::CLICKHOUSE, make_manager<ClickhouseSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // ClickHouse gets no third argument for any key, and reads an interface key the other
         // sources do not.
         return std::make_unique<ClickhouseSourceMetadataExtractor>(
             request_id, name, key_text(credentials, "interface"), key_text(credentials, "host"),
             key_text(credentials, "port"), key_text(credentials, "user"), key_text(credentials, "password"));
       }},
      {Source::SQL_DATABASE_CONNECTION, make_manager<SqlDatabaseConnectionSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // The whole connection_string text is passed on as it stands; nothing here parses it.
         return std::make_unique<SqlDatabaseConnectionMetadataExtractor>(request_id, name,
                                                                         key_text(credentials, "connection_string"));
       }},
  };
}

}  // namespace morvane::toolkit::families
