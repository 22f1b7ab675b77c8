/*
 * Registers the two search-cluster families. Each entry pairs a Source with its manager factory
 * and a lambda that builds that family's metadata extractor from a connector's credentials JSON.
 * The lambda reads each key with key_text or key_flag, falling back to a default where one is
 * given.
 */
#include "core/framework/family_kinds.h"

#include "families/elastic/elastic_search_source_manager.h"
#include "families/elastic/open_search_source_manager.h"
#include "families/elastic/elastic_search_metadata_extractor.h"
#include "families/elastic/open_search_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> elastic_kinds() {
  return {
      {Source::ELASTIC_SEARCH, make_manager<ElasticSearchSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // Missing keys fall back to protocol "https" and port "9200". The other text keys fall
         // back to key_text's own default.
         return std::make_unique<ElasticSearchSourceMetadataExtractor>(
             request_id, name, key_text(credentials, "protocol", "https"), key_text(credentials, "host"),
             key_text(credentials, "port", "9200"), key_text(credentials, "api_key_id"), key_text(credentials, "api_key"),
             key_flag(credentials, "verify_certs"), key_text(credentials, "kibana_host"));
       }},
      {Source::OPEN_SEARCH, make_manager<OpenSearchSourceManager>,
       [](const std::string& request_id, const std::string& name, const Json& credentials) {
         // OpenSearch's port has no default here and is passed last, not after host. With no port,
         // the processor builds its base URL without a ":port" part.
         return std::make_unique<OpenSearchSourceMetadataExtractor>(
             request_id, name, key_text(credentials, "protocol", "https"), key_text(credentials, "host"),
             key_text(credentials, "username"), key_text(credentials, "password"),
             key_flag(credentials, "verify_certs"), key_text(credentials, "port"));
       }},
  };
}

}  // namespace morvane::toolkit::families
