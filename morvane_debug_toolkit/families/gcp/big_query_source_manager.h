// BigQuery's family: a query on a dataset's table, answered as a TABLE.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/big_query_task.pb.h"

namespace morvane::toolkit {

using BigQueryTask = core::protos::playbooks::BigQuery;

class BigQuerySourceManager : public SourceManager {
 public:
  static constexpr int64_t kDefaultLimit = 1000;

  BigQuerySourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! Runs `SELECT * FROM (<query>) LIMIT n`, so a query with its own LIMIT
  //! still runs.
  TaskOutcome execute_query_table(const TimeRange& time_range, const BigQueryTask& big_query_task,
                                  const Connector* big_query_connector) const;
};

}  // namespace morvane::toolkit
