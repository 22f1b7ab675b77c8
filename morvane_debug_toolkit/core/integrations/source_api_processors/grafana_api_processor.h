// A Grafana server reached with an API key: its data sources, dashboards,
// alert rules, the data-source proxy and the /api/ds/query endpoint. Every
// call goes through the one HTTP client; certificate checks stay on unless
// the connection's ssl_verify is "false" (any case).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/integrations/processor.h"
#include "core/protos/base.pb.h"

namespace morvane::toolkit {

class GrafanaApiProcessor : public Processor {
 public:
  //! `grafana_host` is cut at its first "#" and loses a trailing "/"; a host
  //! without scheme is https.
  GrafanaApiProcessor(std::string grafana_host, std::string grafana_api_key, std::string ssl_verify = "true");

  //! GET /api/datasources; true on 200, else throws "Failed to connect with
  //! Grafana. Status Code: ..., Response Text: ...".
  bool test_connection() override;
  std::optional<Json> check_api_health();
  //! The data sources on 200, else nothing (logged).
  std::optional<Json> fetch_data_sources();
  //! The search hits on 200, else nothing (logged).
  std::optional<Json> fetch_dashboards();
  std::optional<Json> fetch_dashboard_details(const std::string& uid);
  std::optional<Json> fetch_promql_metric_labels(const std::string& datasource_uid);
  std::optional<Json> fetch_promql_metric_label_values(const std::string& datasource_uid, const std::string& label,
                                                       const std::optional<std::string>& match = std::nullopt);
  std::optional<Json> fetch_promql_metric_timeseries(const std::string& datasource_uid, const std::string& query,
                                                     int64_t start, int64_t end, int64_t step);
  //! The label's values (the `data` list), retried once without the filter
  //! on a 400 "parse error"; an empty list otherwise.
  Json fetch_dashboard_variable_label_values(const std::string& datasource_uid, const std::string& label,
                                             const std::optional<std::string>& match = std::nullopt,
                                             const std::optional<core::protos::TimeRange>& window = std::nullopt);
  std::optional<Json> get_datasource_by_uid(const std::string& uid);
  std::optional<Json> get_default_datasource_by_type(const std::string& type);
  std::optional<Json> fetch_loki_labels(const std::string& datasource_uid);
  //! The rules from the first endpoint that gives some, else nothing.
  std::optional<Json> fetch_alert_rules();
  //! {dashboard_title, dashboard_uid, variables, variable_dependencies} or {}.
  Json get_dashboard_variables(const std::string& dashboard_uid, const Json& fixed_variables,
                               const core::protos::TimeRange& window);
  //! POST /api/ds/query; nothing on 429 (logged); throws on other error
  //! statuses and on an empty query list ("No queries provided.").
  std::optional<Json> panel_query_datasource_api(const core::protos::TimeRange& window, const Json& queries,
                                                 int64_t interval_ms);

  const std::string& host() const { return host_; }

 private:
  std::string host_;
  std::string api_key_;
  bool verify_tls_ = true;
};

}  // namespace morvane::toolkit
