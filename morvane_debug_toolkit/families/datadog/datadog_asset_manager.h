// The Datadog asset builder: turns what the Datadog extractor collected into
// the service and dashboard assets that the Datadog tasks read back, and
// lists services with their metric families for task forms.
//
// Raw data: for DATADOG_SERVICE, service name → {<env>: service-map entry,
// ..., "metrics": [{id, type, family, tags}]}; for DATADOG_DASHBOARD,
// dashboard id → the dashboard's full definition.
//
// Filters: {"datadog_service": {"services": [{"name", "metric_families"}]}}
// (families optional); for dashboards {"datadog_dashboard": {"ids": [...]}}.
//
// Values: {"datadog": {"assets": [{"id": 0, "connector_type": "DATADOG",
// "type": kind, "last_updated": epoch seconds, "datadog_service" or
// "datadog_dashboard": the asset}]}}.
#pragma once

#include "core/framework/asset_manager.h"

namespace morvane::toolkit {

class DatadogAssetManager : public SourceAssetManager {
 public:
  DatadogAssetManager();

  //! DATADOG_SERVICE: {"services": [{"name", "metric_families"}]}. Another
  //! kind throws "Unsupported model type: " + kind.
  Json get_asset_options(core::protos::SourceModelType model_type, const Json& raw_data) const override;
  //! Service or dashboard assets. A filter of another kind throws "Invalid
  //! filter: " + kind; another model type "Unsupported model type: " + kind.
  Json get_asset_values(const core::protos::connectors::Connector& connector, const Json& filters,
                        core::protos::SourceModelType model_type, const Json& raw_data) const override;
};

//! The dashboard asset of one dashboard definition: id, url, title,
//! description, template_variables and panels, one per top-level widget; a
//! group's inner widgets (groups aside) are its panel's widgets, any other
//! top-level widget is its own panel's widget(s), one per request.
Json datadog_dashboard_asset(const Json& definition);

}  // namespace morvane::toolkit
