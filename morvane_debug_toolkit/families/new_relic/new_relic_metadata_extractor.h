// New Relic's extractor: alert policies and NRQL conditions, entities (hosts,
// monitors, workloads, applications) and dashboards, each listing paged from
// the cursor "null" until the vendor gives no further cursor, dashboards'
// details asked 25 GUIDs at a time. Each listing is one walk under one
// bound: a failed page or the bound is recorded against the step, and what
// was read before it is kept.
#pragma once

#include <functional>
#include <optional>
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
  CollectedModels get_dashboard_entities_data(const std::string& step = "extract_dashboard_entity");
  CollectedModels get_application_entities_data();
  CollectedModels get_dashboard_entities_v2_data() { return get_dashboard_entities_data("extract_dashboard_entity_v2"); }

  //! The same, stored under their model types when not empty.
  CollectedModels extract_policy();
  CollectedModels extract_condition();
  CollectedModels extract_entity();
  CollectedModels extract_dashboard_entity();
  CollectedModels extract_application_entity();
  CollectedModels extract_dashboard_entity_v2();

 private:
  //! Every page of a cursor listing of `what`, from the cursor "null" until
  //! New Relic names no further one, as one walk (extractors::WalkBound): a
  //! short or empty page that names a next cursor is followed; a failed
  //! page, a page or cursor that goes round, or the bound (with how many
  //! were left when the listing counts them) is recorded against `step`,
  //! and the items read before it are answered.
  Json walk(const std::string& step, const std::string& what,
            const std::function<Json(const std::optional<std::string>&)>& page_of,
            const std::function<Json(const Json&)>& items_of, const std::function<Json(const Json&)>& cursor_of);
  //! The entities of `types`, every page (walk).
  Json entities_of(const std::string& step, const std::vector<std::string>& types);
  CollectedModels stored(SourceModelType model_type, CollectedModels models);

  NewRelicGraphQlConnector processor_;
};

}  // namespace morvane::toolkit
