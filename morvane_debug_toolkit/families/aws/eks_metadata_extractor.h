// The EKS extractor of one region: its clusters, and in every cluster the
// namespaces, services, deployments, ingresses, network policies, HPAs,
// replica sets and stateful sets, read through the cluster's REST API with a
// presigned token and the cluster's CA, both kept in memory (no kubeconfig
// is written). Each object keeps its name, namespace, uid, creation time and
// labels, and the few fields of its kind.
//
// Failures are recorded (record_failure) with the texts of each method; the
// walks over every cluster other than namespaces throw again after
// recording a failure outside their per-cluster and per-namespace guards,
// and extract_clusters has no guard. Past kMaxExtractedItems objects of a
// kind a walk stops and records the cut.
#pragma once

#include <cstddef>
#include <string>

#include "core/framework/extractor_helpers.h"
#include "core/framework/source_metadata_extractor.h"
#include "families/aws/eks_api_processor.h"

namespace morvane::toolkit {

class EksSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! Builds the processor: missing keys throw here. The cloud role is
  //! taken and not used (no role is assumed).
  EksSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string region,
                             std::string k8_role_arn, std::string aws_access_key = {},
                             std::string aws_secret_key = {}, std::string aws_assumed_role_arn = {},
                             std::string aws_mrv_cloud_role_arn = {}, EKSApiProcessor::Options options = {});

  //! EKS_CLUSTER: the region -> {clusters: names}. A failing listing throws.
  CollectedModels extract_clusters();
  //! EKS_NAMESPACE: "<region>/<cluster>/<namespace>" -> {eks_context,
  //! metadata {name, uid, creation_timestamp}, status {phase}}.
  CollectedModels extract_namespaces();
  //! The other kinds: "<region>/<cluster>/<namespace>/<name>" ->
  //! {eks_context, metadata, [spec], [status]}.
  CollectedModels extract_services();
  CollectedModels extract_deployments();
  CollectedModels extract_ingresses();
  CollectedModels extract_network_policies();
  CollectedModels extract_pod_autoscalers();
  CollectedModels extract_replicasets();
  CollectedModels extract_statefulsets();
  //! The same for one namespace of one cluster; they never throw.
  CollectedModels extract_services_for_namespace(const std::string& cluster, const std::string& namespace_name);
  CollectedModels extract_deployments_for_namespace(const std::string& cluster, const std::string& namespace_name);
  CollectedModels extract_ingresses_for_namespace(const std::string& cluster, const std::string& namespace_name);
  CollectedModels extract_network_policies_for_namespace(const std::string& cluster,
                                                         const std::string& namespace_name);
  CollectedModels extract_pod_autoscalers_for_namespace(const std::string& cluster, const std::string& namespace_name);
  CollectedModels extract_replicasets_for_namespace(const std::string& cluster, const std::string& namespace_name);
  CollectedModels extract_statefulsets_for_namespace(const std::string& cluster, const std::string& namespace_name);

  //! One namespaced kind: its method and log words, model type, API path and
  //! the fields kept beyond the common ones.
  struct ObjectKind;

  //! The most objects of a kind one step lists, over every cluster and
  //! namespace (kMaxExtractedItems unless a test sets a smaller one).
  void set_walk_bound(size_t bound) { walk_bound_ = bound; }

 private:
  CollectedModels walk_clusters(const ObjectKind& kind);
  CollectedModels walk_namespace(const ObjectKind& kind, const std::string& cluster,
                                 const std::string& namespace_name);

  std::string region_;
  EKSApiProcessor processor_;
  size_t walk_bound_ = extractors::kMaxExtractedItems;
};

}  // namespace morvane::toolkit
