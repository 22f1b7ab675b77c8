// Google Cloud Monitoring and Cloud Logging for one project: metric
// descriptors, MQL queries and log entries, signed in with the project's
// service-account key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/integrations/processor.h"
#include "core/utils/auth/google_api.h"

namespace morvane::toolkit {

class GcmApiProcessor : public Processor {
 public:
  static constexpr std::string_view kMonitoring = "https://monitoring.googleapis.com";
  static constexpr std::string_view kLogging = "https://logging.googleapis.com";

  GcmApiProcessor(std::string project_id, const std::string& service_account_json);

  //! True when the project has metric descriptors, else throws "Failed to
  //! connect with GCM. No metric descriptors found".
  bool test_connection() override;
  Json fetch_metrics_list();
  //! `timeSeriesData` of projects.timeSeries.query; [] when the answer has none.
  Json execute_mql(const std::string& query);
  //! `entries` of entries.list over `resource_names` (else the project).
  Json fetch_logs(const std::string& filter, const std::string& order_by = "timestamp desc", int64_t page_size = 2000,
                  const std::string& page_token = "", const std::vector<std::string>& resource_names = {});

  const std::string& project_id() const { return api_.project_id(); }

 private:
  auth::GoogleApi api_;
};

}  // namespace morvane::toolkit
