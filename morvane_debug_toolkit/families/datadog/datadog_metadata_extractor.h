// The Datadog extractor: services (by production environment, with the
// metrics tagged with them), monitors, dashboards, the live cloud
// integrations, metrics and the fields seen in recent logs.
//
// Each extract_* method stores its mapping (uid -> metadata) under its asset
// kind only when it is not empty, and returns it. A failure it catches is
// logged and recorded (record_failure, step = the method's name) and what was
// gathered before it is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "families/datadog/datadog_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

class DatadogSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Environment tags read for the service map, in this order.
  static constexpr std::string_view kProductionEnvironments[] = {
      "prod", "production", "prd", "prod_env", "production_env", "production_environment", "prod_environment"};

  //! An empty `dd_api_domain` is the default site; with `dd_auth_token` (the
  //! OAuth connector) the processor signs with it in place of the app key.
  DatadogSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string dd_app_key,
                                 std::string dd_api_key, std::string dd_api_domain = std::string(kDatadogDefaultSite),
                                 std::string dd_auth_token = {});

  //! DATADOG_SERVICE: service -> {<env tag>: its service-map entry, ...,
  //! metrics: [{id, type, family, tags (env: and service: only)}]}.
  CollectedModels extract_services();
  //! DATADOG_MONITOR: monitor id -> the monitor.
  CollectedModels extract_monitor();
  //! DATADOG_DASHBOARD: the detail's id -> the dashboard's definition.
  CollectedModels extract_dashboard();
  CollectedModels extract_active_aws_integrations();
  CollectedModels extract_active_aws_log_integrations();
  CollectedModels extract_active_azure_integrations();
  CollectedModels extract_active_cloudflare_integrations();
  CollectedModels extract_active_fastly_integrations();
  CollectedModels extract_active_gcp_integrations();
  CollectedModels extract_active_confluent_integrations();
  //! DATADOG_METRIC: metric id -> its fields with `tags` and `family`.
  CollectedModels extract_metrics();
  //! DATADOG_FIELDS: "log_fields" -> the fields, tags and attributes seen in
  //! up to `log_limit` logs of the last 24 hours.
  CollectedModels extract_fields(int64_t log_limit = 5000);

  //! The account the assets belong to; the refresh sets none.
  std::optional<std::string> account_id;

 private:
  struct Integration;
  CollectedModels extract_integrations(const Integration& integration);
  //! The metric's tags; [] when they cannot be read (recorded for `step`).
  Json metric_tags(const std::string& step, const std::string& metric_id);
  //! The metric listing's `data`; [] when it cannot be read (recorded).
  Json metric_list(const std::string& step);

  DatadogApiProcessor processor_;
};

}  // namespace morvane::toolkit
