// PostHog's family: HogQL queries answered as a TABLE of the query's columns.
#pragma once

#include <cstddef>

#include "core/framework/source_manager.h"
#include "core/framework/task_results.h"
#include "core/protos/playbooks/source_task_definitions/posthog_task.pb.h"

namespace morvane::toolkit {

using PosthogTask = core::protos::playbooks::PostHog;

//! How much of a HogQL answer one result keeps: the framework's bounds of a
//! table; the answer's rows past `most_rows` are counted, not read.
using HogqlBounds = TableBounds;

class PosthogSourceManager : public SourceManager {
 public:
  explicit PosthogSourceManager(HogqlBounds bounds = {});

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  //! An empty query, PostHog's own `error` and an answer without rows are
  //! TEXT results; a failed call or an answer of another shape throws. A
  //! page past the bounds keeps its first rows and tells the cut in the
  //! result's metadata (`cut`).
  TaskOutcome execute_hogql_query(const TimeRange& time_range, const PosthogTask& posthog_task,
                                  const Connector* posthog_connector) const;

 private:
  HogqlBounds bounds_;
};

}  // namespace morvane::toolkit
