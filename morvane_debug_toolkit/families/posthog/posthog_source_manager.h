// PostHog's family: HogQL queries answered as a TABLE of the query's columns.
#pragma once

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/posthog_task.pb.h"

namespace morvane::toolkit {

using PosthogTask = core::protos::playbooks::PostHog;

class PosthogSourceManager : public SourceManager {
 public:
  PosthogSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! Failures and empty answers are TEXT results; it never throws past a
  //! missing connector.
  TaskOutcome execute_hogql_query(const TimeRange& time_range, const PosthogTask& posthog_task,
                                  const Connector* posthog_connector) const;
};

}  // namespace morvane::toolkit
