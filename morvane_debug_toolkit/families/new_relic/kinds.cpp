/*
 * Registers the New Relic family: its source manager factory and a metadata extractor built from
 * the connector's credentials.
 */
#include "core/framework/family_kinds.h"

#include "families/new_relic/new_relic_graphql_connector.h"
#include "families/new_relic/new_relic_metadata_extractor.h"
#include "families/new_relic/new_relic_source_manager.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> new_relic_kinds() {
  return {
      {Source::NEW_RELIC, make_manager<NewRelicSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // Of the three credential keys, only nr_api_domain is given a fallback, the US API host.
         return std::make_unique<NewrelicSourceMetadataExtractor>(
             request_id, name, key_text(credentials, "nr_api_key"), key_text(credentials, "nr_app_id"),
             key_text(credentials, "nr_api_domain", std::string(kNewRelicUsApiHost)));
       }},
  };
}

}  // namespace morvane::toolkit::families
