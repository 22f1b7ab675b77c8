// Google Cloud Monitoring and Cloud Logging for one project: metric
// descriptors, MQL queries, log entries, dashboards and Cloud Run services,
// signed in with the project's service-account key; and Google Sheets found
// through Drive, on a token of their own read-only scopes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/walk_bound.h"
#include "core/framework/processor.h"
#include "core/utils/auth/google_api.h"

namespace morvane::toolkit {

class GcmApiProcessor : public Processor {
 public:
  static constexpr std::string_view kMonitoring = "https://monitoring.googleapis.com";
  static constexpr std::string_view kLogging = "https://logging.googleapis.com";
  static constexpr std::string_view kCloudRun = "https://run.googleapis.com";
  static constexpr std::string_view kDrive = "https://www.googleapis.com/drive/v3";
  static constexpr std::string_view kSheets = "https://sheets.googleapis.com/v4";

  GcmApiProcessor(std::string project_id, const std::string& service_account_json);

  //! True when the project has metric descriptors, else throws "Failed to
  //! connect with GCM. No metric descriptors found".
  bool test_connection() override;
  //! The project's metric descriptors over every page (nextPageToken), at
  //! most `max_items`.
  Json fetch_metrics_list(size_t max_items = kMaxMetricDescriptors);
  //! Hands each metric descriptor of every page to `item`, page by page,
  //! until `item` answers false; throws when a page fails (what was handed
  //! over stays with the caller) or when the pages run past kMaxPages. With
  //! `walk`, each page is read through it (a failed page is told as the
  //! walk's, WalkBound::read_page).
  void each_metric_descriptor(const std::function<bool(const Json&)>& item, extractors::WalkBound* walk = nullptr);
  //! The most metric descriptors fetch_metrics_list answers.
  static constexpr size_t kMaxMetricDescriptors = 5000;
  //! The most pages of metric descriptors one listing reads.
  static constexpr int kMaxPages = auth::GoogleApi::kMaxPages;
  //! Hands each item of `timeSeriesData` of projects.timeSeries.query (one
  //! series with its points) to `series`, each parsed alone as the answer
  //! is read in place; none when the answer has none. Throws for errors the
  //! answer reports and for an answer of another shape.
  void each_mql_series(const std::string& query, const std::function<void(const Json& series)>& series);
  //! `entries` of entries.list over `resource_names` (else the project),
  //! read in place; none when the answer leaves them out.
  AnswerItems fetch_logs(const std::string& filter, const std::string& order_by = "timestamp desc",
                         int64_t page_size = 2000, const std::string& page_token = "",
                         const std::vector<std::string>& resource_names = {});


  //! The project's dashboards (`name`, `displayName`, `etag`, layout), every page.
  Json fetch_dashboards_list();
  //! One dashboard by its id or full name ("projects/<p>/dashboards/<id>").
  Json fetch_dashboard(const std::string& dashboard_id);
  //! {widget_title, query} of the dashboard's widget titled `widget_name`,
  //! `query` being the widget's first time-series query; throws when the
  //! dashboard holds no such widget.
  Json fetch_dashboard_widget(const std::string& dashboard_id, const std::string& widget_name);
  //! The project's Cloud Run services over all regions as {service_name, region}.
  Json fetch_cloud_run_services();

  //! {id, name} of the first spreadsheet named exactly `name` that the
  //! account can see (not in the bin), else null.
  Json find_spreadsheet(const std::string& name);
  //! The sheet's rows, header first, at most `max_rows` of them; each row a
  //! list of cell texts.
  Json fetch_sheet_values(const std::string& spreadsheet_id, const std::string& sheet_name, uint64_t max_rows);

  const std::string& project_id() const { return api_.project_id(); }
  //! Every later request, Monitoring's, Logging's and Sheets' alike, shares
  //! `deadline` (a task's).
  void set_deadline(const CallDeadline& deadline) {
    api_.set_deadline(deadline);
    sheets_.set_deadline(deadline);
  }

 private:
  auth::GoogleApi api_;
  //! Drive and Sheets, read-only: the monitoring token does not carry them.
  auth::GoogleApi sheets_;
};

}  // namespace morvane::toolkit
