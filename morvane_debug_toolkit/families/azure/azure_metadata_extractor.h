// The Azure extractor: reads one subscription through the Azure processor,
// one listing per asset kind, and for the kinds that live inside another
// (AKS objects, blob containers, SQL and PostgreSQL databases) one listing per
// cluster, account or server, where a failing parent costs only its own
// children. Metadata keeps the fields the index reads, with snake_case names;
// missing names read as empty text, missing lists as [] and objects as {}.
#pragma once

#include <memory>
#include <string>

#include "families/azure/azure_api_processor.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

//! The resource group of an Azure resource id: its fifth "/"-separated part
//! (/subscriptions/s/resourceGroups/<rg>/...), empty for an id of four parts
//! or fewer.
std::string azure_resource_group_of(const std::string& id);

class AzureConnectorMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Builds the processor from the last four arguments (it throws without a
  //! tenant, client id or secret). `endpoints` stays the public cloud's
  //! outside benchmarks.
  AzureConnectorMetadataExtractor(std::string request_id, std::string connector_name, std::string subscription_id,
                                  const std::string& tenant_id, const std::string& client_id,
                                  const std::string& client_secret, AzureEndpoints endpoints = {});

  CollectedModels extract_workspaces();
  CollectedModels extract_resources();
  CollectedModels extract_resource_groups();
  CollectedModels extract_aks_clusters();
  CollectedModels extract_aks_namespaces();
  CollectedModels extract_aks_deployments();
  CollectedModels extract_aks_services();
  CollectedModels extract_aks_ingresses();
  CollectedModels extract_aks_hpas();
  CollectedModels extract_aks_statefulsets();
  CollectedModels extract_aks_replicasets();
  CollectedModels extract_aks_network_policies();
  CollectedModels extract_virtual_machines();
  CollectedModels extract_vmss();
  CollectedModels extract_storage_accounts();
  CollectedModels extract_blob_containers();
  CollectedModels extract_sql_servers();
  CollectedModels extract_sql_databases();
  CollectedModels extract_cosmos_accounts();
  CollectedModels extract_metric_alerts();
  CollectedModels extract_action_groups();
  CollectedModels extract_postgres_flexible_servers();
  CollectedModels extract_postgres_flexible_databases();
  CollectedModels extract_redis_caches();

  struct ListingKind;
  struct AksKind;
  struct NestedKind;

  //! The most Kubernetes objects of a kind one AKS step lists, over every
  //! cluster (kMaxExtractedItems unless a test sets a smaller one).
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

 private:
  CollectedModels extract_listing(const ListingKind& kind);
  CollectedModels extract_aks(const AksKind& kind);
  CollectedModels extract_nested(const NestedKind& kind);

  std::string subscription_id_;
  std::unique_ptr<AzureApiProcessor> processor_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
