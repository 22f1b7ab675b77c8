// The error tracker's family: one issue with its latest event, one event, a
// random sample of recent events behind an issue search, the project list,
// and issue queries. The four read executors give their failures as TEXT
// results with a link; the issue query throws.
#pragma once

#include <cstdint>
#include <optional>

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/sentry_task.pb.h"

namespace morvane::toolkit {

using SentryTask = core::protos::playbooks::Sentry;

class SentrySourceManager : public SourceManager {
 public:
  SentrySourceManager();

  //! Issues whose events the recent-events search reads at once.
  static constexpr int kEventReaderThreads = 10;

  //! Seeds the recent-events sample (tests); nothing draws a fresh seed per
  //! call again.
  static void set_sample_seed_for_testing(std::optional<uint64_t> seed);

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_fetch_issue_info_by_id(const TimeRange& time_range, const SentryTask& sentry_task,
                                             const Connector* sentry_connector) const;
  TaskOutcome execute_fetch_event_info_by_id(const TimeRange& time_range, const SentryTask& sentry_task,
                                             const Connector* sentry_connector) const;
  TaskOutcome execute_fetch_list_of_recent_events_with_search_query(const TimeRange& time_range,
                                                                    const SentryTask& sentry_task,
                                                                    const Connector* sentry_connector) const;
  TaskOutcome execute_fetch_projects(const TimeRange& time_range, const SentryTask& sentry_task,
                                     const Connector* sentry_connector) const;
  TaskOutcome execute_query_issues(const TimeRange& time_range, const SentryTask& sentry_task,
                                   const Connector* sentry_connector) const;
};

}  // namespace morvane::toolkit
