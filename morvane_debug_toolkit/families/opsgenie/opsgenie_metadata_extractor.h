// The alerting service's extractor: escalation policies and teams, each
// keyed by its id. No connector kind selects it in the extractor facade, so
// callers build it themselves. Its methods have no guard of their own: a
// failing call throws to the caller and nothing is stored for that kind.
#pragma once

#include <string>

#include "core/framework/source_metadata_extractor.h"
#include "families/opsgenie/opsgenie_api_processor.h"

namespace morvane::toolkit {

class OpsGenieConnectorMetadataExtractor : public SourceMetadataExtractor {
 public:
  OpsGenieConnectorMetadataExtractor(std::string request_id, std::string connector_name,
                                     std::string ops_genie_api_key);

  //! OPS_GENIE_ESCALATION: policy id -> the policy.
  CollectedModels extract_escalation_policy();
  //! OPS_GENIE_TEAM: team id -> the team.
  CollectedModels extract_teams();

 private:
  OpsGenieApiProcessor processor_;
};

}  // namespace morvane::toolkit
