// The GKE extractor of one project: its clusters by zone, the Kubernetes
// objects of every cluster (namespaces, services, deployments, ingresses,
// network policies, HPAs, replica sets, stateful sets) read through the
// cluster's REST API, and the project's Google Cloud inventory (compute,
// storage, SQL, Redis, monitoring, functions, Cloud Run, Pub/Sub, BigQuery,
// networking, secrets' metadata, service accounts, logging).
//
// The cluster's CA and token stay in memory (the REST client's); no
// kubeconfig is written. Cloud Functions keep their environment variables'
// names only. Failures are recorded (record_failure) with the texts of each
// method; the walks over every cluster, and extract_clusters, throw again
// after recording a failure outside their per-cluster and per-namespace
// guards. Each step is one walk under one bound (kMaxExtractedItems) across
// every cluster and namespace, or across a listing's pages (and its nested
// listings) for the inventory: past it the walk stops, records the cut and
// keeps what it listed.
#pragma once

#include <string>

#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"
#include "families/gcp/gcp_api_processor.h"
#include "families/gcp/gke_api_processor.h"

namespace morvane::toolkit {

class GkeSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! The zone of a cluster listed without one.
  static constexpr const char* kDefaultZone = "us-central1-a";

  //! Builds both processors: an unusable key throws here.
  GkeSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string project_id,
                             const std::string& service_account_json);

  //! The bound of each extraction step's walk (kMaxExtractedItems unless
  //! set): past it the walk stops, records the cut and keeps what it listed.
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

  //! GKE_CLUSTER: zone -> {zone, clusters: names}.
  CollectedModels extract_clusters();
  //! GKE_NAMESPACE and the other kinds: the object as the cluster gives it
  //! plus gke_context {zone, cluster}, keyed "<zone>/<cluster>/<namespace>"
  //! (namespaces) or "<zone>/<cluster>/<namespace>/<name>".
  CollectedModels extract_namespaces();
  CollectedModels extract_services();
  CollectedModels extract_deployments();
  CollectedModels extract_ingresses();
  CollectedModels extract_network_policies();
  CollectedModels extract_pod_autoscalers();
  CollectedModels extract_replicasets();
  CollectedModels extract_statefulsets();
  //! The same for one namespace of one cluster; they never throw.
  CollectedModels extract_services_for_namespace(const std::string& zone, const std::string& cluster,
                                                 const std::string& namespace_name);
  CollectedModels extract_deployments_for_namespace(const std::string& zone, const std::string& cluster,
                                                    const std::string& namespace_name);
  CollectedModels extract_ingresses_for_namespace(const std::string& zone, const std::string& cluster,
                                                  const std::string& namespace_name);
  CollectedModels extract_network_policies_for_namespace(const std::string& zone, const std::string& cluster,
                                                         const std::string& namespace_name);
  CollectedModels extract_pod_autoscalers_for_namespace(const std::string& zone, const std::string& cluster,
                                                        const std::string& namespace_name);
  CollectedModels extract_replicasets_for_namespace(const std::string& zone, const std::string& cluster,
                                                    const std::string& namespace_name);
  CollectedModels extract_statefulsets_for_namespace(const std::string& zone, const std::string& cluster,
                                                     const std::string& namespace_name);

  //! The Google Cloud inventory: each item whole with gcp_context
  //! {project_id} ({project_id, instance} for SQL databases).
  CollectedModels extract_compute_instances();
  CollectedModels extract_instance_groups();
  CollectedModels extract_storage_buckets();
  CollectedModels extract_cloud_sql_instances();
  CollectedModels extract_cloud_sql_databases();
  CollectedModels extract_memorystore_redis();
  CollectedModels extract_alert_policies();
  CollectedModels extract_notification_channels();
  CollectedModels extract_cloud_functions();
  CollectedModels extract_cloud_run_services();
  CollectedModels extract_pubsub_topics();
  CollectedModels extract_pubsub_subscriptions();
  CollectedModels extract_bigquery_datasets();
  CollectedModels extract_bigquery_tables();
  CollectedModels extract_vpc_networks();
  CollectedModels extract_subnetworks();
  CollectedModels extract_firewall_rules();
  CollectedModels extract_load_balancers();
  CollectedModels extract_secrets();
  CollectedModels extract_service_accounts();
  CollectedModels extract_log_sinks();
  CollectedModels extract_log_metrics();

  //! One namespaced kind: its method and log words, model type and listing.
  struct ObjectKind;

 private:
  CollectedModels walk_clusters(const ObjectKind& kind);
  CollectedModels walk_namespace(const ObjectKind& kind, const std::string& zone, const std::string& cluster,
                                 const std::string& namespace_name);

  std::string project_id_;
  GkeApiProcessor gke_;
  GcpApiProcessor gcp_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
