// Any SQL database by connection string: one task, a SQL query whose rows
// come back as a TABLE.
#pragma once

#include "core/framework/source_manager.h"
#include "families/sql/sql_task.h"

namespace morvane::toolkit {

class SqlDatabaseConnectionSourceManager : public SourceManager {
 public:
  SqlDatabaseConnectionSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! SQL_QUERY: the task's query on the connection string's database, one
  //! statement, as a TABLE. Throws "Timeout error while executing Sql
  //! Database task: ..." or "Error while executing Sql Database task: ...".
  TaskOutcome execute_sql_query(const TimeRange& time_range, const sql::SqlDataFetch& sql_task,
                                const Connector* sql_connector) const;
};

}  // namespace morvane::toolkit
