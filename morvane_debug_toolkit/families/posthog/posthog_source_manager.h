// PostHog's family: HogQL queries answered as a TABLE of the query's columns.
#pragma once

#include <cstddef>

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/posthog_task.pb.h"

namespace morvane::toolkit {

using PosthogTask = core::protos::playbooks::PostHog;

//! How much of a HogQL answer one result keeps. Each row of the result names
//! its columns again ({"columns": [{"name": ..., "value": ...}, ...]}), so a
//! row of a few short values costs several times its text in the answer.
struct HogqlBounds {
  //! The most rows kept; the answer's rows past them are counted, not read.
  std::size_t most_rows = 100'000;
  //! The most the kept rows may cost, as the SQL stores' results are
  //! bounded: each cell its column's name, its value and kCellCost bytes,
  //! each row kRowCost more. The row that would pass it ends the table.
  std::size_t most_row_bytes = std::size_t{64} << 20;
  static constexpr std::size_t kCellCost = 32;
  static constexpr std::size_t kRowCost = 32;
};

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
