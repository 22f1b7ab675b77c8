/*
 * Lists the three sources of the Grafana family with their managers. Only GRAFANA gets a metadata
 * extractor, built from the credentials' grafana_host, grafana_api_key and ssl_verify (defaulting
 * to "true"). Mimir and Loki get an empty factory.
 */
#include "core/framework/family_kinds.h"

#include "families/grafana/grafana_source_manager.h"
#include "families/grafana/grafana_loki_source_manager.h"
#include "families/grafana/mimir_source_manager.h"
#include "families/grafana/grafana_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> grafana_kinds() {
  return {
      {Source::GRAFANA, make_manager<GrafanaSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         return std::make_unique<GrafanaSourceMetadataExtractor>(request_id, name, key_text(credentials, "grafana_host"),
                                                                 key_text(credentials, "grafana_api_key"),
                                                                 key_text(credentials, "ssl_verify", "true"));
       }},
      {Source::GRAFANA_MIMIR, make_manager<MimirSourceManager>, {}},
      {Source::GRAFANA_LOKI, make_manager<GrafanaLokiSourceManager>, {}},
  };
}

}  // namespace morvane::toolkit::families
