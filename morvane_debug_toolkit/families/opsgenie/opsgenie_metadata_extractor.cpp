/*
 * Builds the alerting service's metadata extractor on one API processor and stores escalation
 * policies and teams, each as a map from item id to the item. Both extract methods take the same
 * path: fetch the listing, key it by id through by_id, store it under its model kind only when it
 * is not empty, and return the map, with log_function_call wrapping each run.
 */
#include "families/opsgenie/opsgenie_metadata_extractor.h"

#include <utility>

#include "core/framework/extractor_helpers.h"
#include "core/utils/logging_utils.h"

namespace morvane::toolkit {

namespace {

//! Every listed item with an id, keyed by it.
CollectedModels by_id(const Json& listing) {
  CollectedModels models = CollectedModels::object();
  for (const auto& item : extractors::list_of(listing)) {
    // An item whose id text is empty is skipped; when two items share an id, the later one
    // replaces the earlier.
    const std::string id = extractors::text_at(item, {"id"});
    if (!id.empty()) models[id] = item;
  }
  return models;
}

}  // namespace

OpsGenieConnectorMetadataExtractor::OpsGenieConnectorMetadataExtractor(std::string request_id,
                                                                       std::string connector_name,
                                                                       std::string ops_genie_api_key)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::OPS_GENIE),
      processor_(std::move(ops_genie_api_key)) {}

CollectedModels OpsGenieConnectorMetadataExtractor::extract_escalation_policy() {
  return log_function_call("extract_escalation_policy", Json::array(), Json::object(), [&] {
    CollectedModels policies = by_id(processor_.fetch_escalation_policies());
    // An empty listing stores nothing, so the metadata kept for policies is left untouched.
    if (!policies.empty()) create_or_update_model_metadata(core::protos::OPS_GENIE_ESCALATION, policies);
    return policies;
  });
}

CollectedModels OpsGenieConnectorMetadataExtractor::extract_teams() {
  return log_function_call("extract_teams", Json::array(), Json::object(), [&] {
    CollectedModels teams = by_id(processor_.fetch_teams());
    if (!teams.empty()) create_or_update_model_metadata(core::protos::OPS_GENIE_TEAM, teams);
    return teams;
  });
}

}  // namespace morvane::toolkit
