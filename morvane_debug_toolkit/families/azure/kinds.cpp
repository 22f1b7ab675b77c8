/*
 * Declares the Azure family's single kind: the AZURE source gets AzureSourceManager and a metadata
 * extractor built from the subscription, tenant, client id and client secret credential texts.
 */
#include "core/framework/family_kinds.h"

#include "families/azure/azure_source_manager.h"
#include "families/azure/azure_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> azure_kinds() {
  return {
      {Source::AZURE, make_manager<AzureSourceManager>,
       [](const std::string& request_id, const std::string& connector_name, const Json& credentials) {
         return std::make_unique<AzureConnectorMetadataExtractor>(
             request_id, connector_name, key_text(credentials, "subscription_id"), key_text(credentials, "tenant_id"),
             key_text(credentials, "client_id"), key_text(credentials, "client_secret"));
       }},
  };
}

}  // namespace morvane::toolkit::families
