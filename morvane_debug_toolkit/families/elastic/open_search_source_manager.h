// The REST search cluster's family: log search with a query DSL, deleting
// one index (always behind an approval), and ten read-only cluster answers.
#pragma once

#include <string>

#include "families/elastic/open_search_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/open_search_task.pb.h"

namespace morvane::toolkit {

using OpenSearchTask = core::protos::playbooks::OpenSearch;

class OpenSearchSourceManager : public SourceManager {
 public:
  OpenSearchSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;
  std::unique_ptr<OpenSearchApiProcessor> processor_for(const Connector& connector) const;

  //! "REQUIRES_APPROVAL", whatever the task: deleting an index is final.
  static std::string validate_delete_index(const OpenSearchTask& open_search_task);
  //! "Delete index <index>".
  static std::string delete_index_descriptor(const OpenSearchTask& open_search_task);

  TaskOutcome execute_query_logs(const TimeRange& time_range, const OpenSearchTask& open_search_task,
                                 const Connector* open_search_connector) const;
  TaskOutcome execute_delete_index(const TimeRange& time_range, const OpenSearchTask& open_search_task,
                                   const Connector* open_search_connector) const;
  //! The ten read-only tasks: the processor's reply as an API response.
  TaskOutcome execute_cluster_read(const TimeRange& time_range, const OpenSearchTask& open_search_task,
                                   const Connector* open_search_connector) const;
};

}  // namespace morvane::toolkit
