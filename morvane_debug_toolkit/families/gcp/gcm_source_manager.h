// Google Cloud Monitoring's family: MQL queries with offsets, Cloud Logging
// entries as a table, a dashboard widget's metric, a Google Sheet's rows and
// a Cloud Run service's metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/gcm_task.pb.h"

namespace morvane::toolkit {

using GcmTask = core::protos::playbooks::Gcm;

//! The Cloud Run region choices, in the order offered.
extern const std::vector<std::string_view> GCM_REGIONS;

//! One Cloud Run metric: its name and {aggregation label, MQL over
//! cloud_run_revision with one-minute alignment}.
struct CloudRunMetric {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> queries;
};
extern const std::vector<CloudRunMetric> GCM_SERVICE_DASHBOARD_QUERIES;

namespace gcm {
//! `query` with a "| within" clause cut off, trimmed.
std::string without_within(std::string_view query);
//! The log filter with its timestamp bounds taken out and the window's put
//! back: (rest) AND timestamp >= "start" AND timestamp <= "end".
std::string bounded_log_filter(std::string_view filter, uint64_t window_start, uint64_t window_end);
//! A Cloud Run query narrowed to one service and region (quoted literals)
//! right after its metric, aligned to `minutes`, over the window.
std::string cloud_run_query(std::string_view mql, std::string_view service, std::string_view region, int64_t minutes,
                            uint64_t start, uint64_t end);
}  // namespace gcm

class GcmSourceManager : public SourceManager {
 public:
  GcmSourceManager();

  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_mql_execution(const TimeRange& time_range, const GcmTask& gcm_task,
                                    const Connector* gcm_connector) const;
  TaskOutcome execute_filter_log_events(const TimeRange& time_range, const GcmTask& gcm_task,
                                        const Connector* gcm_connector) const;
  TaskOutcome execute_dashboard_view(const TimeRange& time_range, const GcmTask& gcm_task,
                                     const Connector* gcm_connector) const;
  TaskOutcome execute_sheets_data_fetch(const TimeRange& time_range, const GcmTask& gcm_task,
                                        const Connector* gcm_connector) const;
  TaskOutcome execute_cloud_run_service_dashboard(const TimeRange& time_range, const GcmTask& gcm_task,
                                                  const Connector* gcm_connector) const;

  //! Sheets rows are shuffled by a generator seeded from the system's
  //! entropy; a fixed seed gives the same order on every run.
  void seed_row_shuffle(uint64_t seed) { shuffle_seed_ = seed; }

 private:
  std::optional<uint64_t> shuffle_seed_;
};

}  // namespace morvane::toolkit
