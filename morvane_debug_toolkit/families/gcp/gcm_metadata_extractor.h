// The Google Cloud Monitoring extractor of one project: its metric
// descriptors, its dashboards with their widgets, and one dashboard asset per
// Cloud Run service (the service's metric panels and its console page).
// Each method records its failure and keeps what it gathered; past
// kMaxExtractedItems items of a kind the walk stops and records the cut.
#pragma once

#include <memory>
#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/gcp/gcm_api_processor.h"

namespace morvane::toolkit {

//! The console page of a Cloud Run service's metrics.
std::string cloud_run_metrics_url(const std::string& project_id, const std::string& region,
                                  const std::string& service_name);

class GcmSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Builds a processor once, so that an unusable key throws here; each
  //! method then builds its own.
  GcmSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string project_id,
                             std::string service_account_json);

  //! GCM_METRIC: descriptor type -> {metric_type}.
  CollectedModels extract_metric_descriptors();
  //! GCM_DASHBOARD: the last segment of the dashboard's name ->
  //! {displayName, etag, name, widgets}; widgets without their plotData.
  CollectedModels extract_dashboard_entities();
  //! GCM_CLOUD_RUN_SERVICE_DASHBOARD: "<service>:<region>" ->
  //! {service_name, region, project_id, metrics, url}.
  CollectedModels extract_cloud_run_services();

 private:
  GcmApiProcessor processor() const { return GcmApiProcessor(project_id_, service_account_json_); }

  std::string project_id_;
  std::string service_account_json_;
};

}  // namespace morvane::toolkit
