// New Relic's extractor: alert policies and NRQL conditions, entities (hosts,
// monitors, workloads, applications) and dashboards, each listing paged from
// the cursor "null" until the vendor gives no further cursor, dashboards'
// details asked 25 GUIDs at a time. The methods have no guard of their own:
// a failing call reaches the caller and nothing is stored for its kind.
#pragma once

#include <string>
#include <vector>

#include "core/framework/source_metadata_extractor.h"
#include "families/new_relic/new_relic_graphql_connector.h"

namespace morvane::toolkit {

class NewrelicSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  NewrelicSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string nr_api_key,
                                  std::string nr_app_id, std::string nr_api_domain = {});

  //! The mappings (uid -> metadata) without storing them.
  CollectedModels get_policies_data();
  CollectedModels get_conditions_data();
  CollectedModels get_entities_data();
  CollectedModels get_dashboard_entities_data();
  CollectedModels get_application_entities_data();
  CollectedModels get_dashboard_entities_v2_data() { return get_dashboard_entities_data(); }

  //! The same, stored under their model types when not empty.
  CollectedModels extract_policy();
  CollectedModels extract_condition();
  CollectedModels extract_entity();
  CollectedModels extract_dashboard_entity();
  CollectedModels extract_application_entity();
  CollectedModels extract_dashboard_entity_v2();

 private:
  //! The entities of `types`, every page.
  Json entities_of(const std::vector<std::string>& types);
  CollectedModels stored(SourceModelType model_type, CollectedModels models);

  NewRelicGraphQlConnector processor_;
};

}  // namespace morvane::toolkit
