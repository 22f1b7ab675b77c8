// PostgreSQL: one task, a SQL query whose rows come back as a TABLE.
#pragma once

#include "families/sql/postgres_db_processor.h"
#include "core/framework/source_manager.h"
#include "families/sql/sql_task.h"

namespace morvane::toolkit {

class PostgresSourceManager : public SourceManager {
 public:
  PostgresSourceManager();

  //! The processor for the connector's keys; a text `database` in `options`
  //! replaces the connector's database.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! SQL_QUERY: the task's query on the task's database (else the
  //! connector's), one statement, as a TABLE. Throws "Error while executing
  //! Postgres task: ..." on failure.
  TaskOutcome execute_sql_query(const TimeRange& time_range, const sql::SqlDataFetch& postgres_task,
                                const Connector* postgres_connector) const;

  //! execute_sql_query with the session's mode chosen: `read_only` opens it
  //! with default_transaction_read_only=on.
  TaskOutcome run_sql_query(const sql::SqlDataFetch& postgres_task, const Connector* postgres_connector,
                            bool read_only) const;

  //! run_sql_query's one result as proto_to_dict gives it (its keys in that
  //! order, as ordered JSON), with the same steps, log line, bounds and
  //! failures, but the rows read from the server straight into JSON text,
  //! held as a JSON text value (common/json.h) in `table.rows`: for callers
  //! that hand the JSON on, at a fraction of the time and memory.
  OrderedJson run_sql_query_json(
      const sql::SqlDataFetch& postgres_task, const Connector* postgres_connector, bool read_only,
      std::optional<PostgresDBProcessor::QueryOptions::UseCheck> use_check = std::nullopt) const;
};

}  // namespace morvane::toolkit
