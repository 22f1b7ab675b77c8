// ClickHouse's family: one SQL query task over the HTTP interface, answered
// as a TABLE whose rows pair the result's column names with the values.
#pragma once

#include "core/framework/source_manager.h"
#include "families/sql/sql_task.h"

namespace morvane::toolkit {

using SqlDataFetchTask = sql::SqlDataFetch;

class ClickhouseSourceManager : public SourceManager {
 public:
  ClickhouseSourceManager();

  //! The processor for the connector; `options`' "database" (a text) is the
  //! database the queries run in, none when absent.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! Runs the task's query (trimmed, a final ";" dropped) with its time-out
  //! (0 or unset: 120 seconds) in its database.
  TaskOutcome execute_sql_query(const TimeRange& time_range, const SqlDataFetchTask& clickhouse_task,
                                const Connector* clickhouse_connector) const;
};

}  // namespace morvane::toolkit
