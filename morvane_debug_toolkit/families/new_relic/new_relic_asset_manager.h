// The New Relic asset builder: turns what the New Relic extractor collected
// into the application and dashboard assets the tasks read back, and lists
// applications and dashboards (with their pages) for task forms.
//
// Raw data: application GUID -> entity (with `goldenMetrics` and
// `apm_summary`); dashboard GUID -> the dashboard's details (`name`, `pages`
// with `widgets`).
//
// Filters: {"new_relic_entity_application_model_filters": {"application_names":
// [...]}}; {"new_relic_entity_dashboard_model_filters": {"dashboards":
// [{"dashboard_guid", "page_guids": [...]}]}}.
//
// Values: {"new_relic": {"assets": [{"id": 0, "connector_type": "NEW_RELIC",
// "type": kind, "last_updated": epoch seconds, <member>: the asset}]}}.
#pragma once

#include "core/framework/asset_manager.h"

namespace morvane::toolkit {

class NewRelicAssetManager : public SourceAssetManager {
 public:
  NewRelicAssetManager();

  //! Another model type throws "Unsupported model type: " + kind.
  Json get_asset_options(core::protos::SourceModelType model_type, const Json& raw_data) const override;
  //! A filter of another kind throws "Invalid filter: " + kind.
  Json get_asset_values(const core::protos::connectors::Connector& connector, const Json& filters,
                        core::protos::SourceModelType model_type, const Json& raw_data) const override;
};

}  // namespace morvane::toolkit
