// MongoDB's family: one find task answered as LOGS, one row per document.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/mongodb_task.pb.h"

namespace morvane::toolkit {

using MongoDBTask = core::protos::playbooks::MongoDB;

class MongoDBSourceManager : public SourceManager {
 public:
  MongoDBSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_mongo_query(const TimeRange& time_range, const MongoDBTask& mongodb_task,
                                  const Connector* mongodb_connector) const;
};

}  // namespace morvane::toolkit
