/*
 * Collects the EKS objects of one region into models keyed by region, cluster, namespace and name.
 * Each namespaced kind is an ObjectKind table entry. walk_clusters lists the region's clusters,
 * then fetches each cluster's credentials and namespaces, and add_objects pages through the kind's
 * REST collection per namespace, turning every named object into an entry. One WalkBound per call
 * caps the objects over all clusters and namespaces. Its ExtractionCut is rethrown through the
 * inner guards so the whole walk stops, while other errors are recorded per namespace or cluster
 * and the walk goes on.
 */
#include "families/aws/eks_metadata_extractor.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/walk_bound.h"
#include "core/utils/auth/kubernetes_client.h"
#include "core/utils/logging_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

using extractors::ExtractionCut;
using extractors::member_at;
using extractors::text_at;
using extractors::WalkBound;

// `method` names both the log_function_call entry and the recorded failures; walk_namespace
// appends "_for_namespace" to it.
struct EksSourceMetadataExtractor::ObjectKind {
  const char* method;
  //! The kind in the log texts ("deployments", "HPAs").
  const char* words;
  SourceModelType model_type;
  //! The API group's path ({"apis", "apps", "v1"}) and the collection.
  std::vector<std::string> group;
  const char* collection;
  //! The object's fields kept under `spec` and `status`: (stored name,
  //! name in the object).
  std::vector<std::pair<const char*, const char*>> spec;
  std::vector<std::pair<const char*, const char*>> status;
};

namespace {

using Kind = EksSourceMetadataExtractor::ObjectKind;

// Path prefixes of the Kubernetes API: the core group lives under "api", the named groups under
// "apis/<group>/<version>".
const std::vector<std::string> kCore = {"api", "v1"};
const std::vector<std::string> kApps = {"apis", "apps", "v1"};
const std::vector<std::string> kNetworking = {"apis", "networking.k8s.io", "v1"};
const std::vector<std::string> kAutoscaling = {"apis", "autoscaling", "v1"};

// Services keep two spec fields and no status. Kinds with both lists empty, such as ingresses,
// keep only the common metadata.
const Kind kServices{"extract_services", "services", core::protos::EKS_SERVICE, kCore, "services",
                     {{"type", "type"}, {"cluster_ip", "clusterIP"}}, {}};
const Kind kDeployments{"extract_deployments", "deployments", core::protos::EKS_DEPLOYMENT, kApps, "deployments",
                        {{"replicas", "replicas"}},
                        {{"available_replicas", "availableReplicas"}, {"ready_replicas", "readyReplicas"}}};
const Kind kIngresses{"extract_ingresses", "ingresses", core::protos::EKS_INGRESS, kNetworking, "ingresses", {}, {}};
const Kind kNetworkPolicies{"extract_network_policies", "network policies", core::protos::EKS_NETWORK_POLICY,
                            kNetworking, "networkpolicies", {}, {}};
const Kind kAutoscalers{"extract_pod_autoscalers", "HPAs", core::protos::EKS_HPA, kAutoscaling,
                        "horizontalpodautoscalers", {{"min_replicas", "minReplicas"}, {"max_replicas", "maxReplicas"}},
                        {}};
const Kind kReplicasets{"extract_replicasets", "replicasets", core::protos::EKS_REPLICASET, kApps, "replicasets",
                        {{"replicas", "replicas"}},
                        {{"available_replicas", "availableReplicas"}, {"ready_replicas", "readyReplicas"}}};
const Kind kStatefulsets{"extract_statefulsets", "statefulsets", core::protos::EKS_STATEFULSET, kApps, "statefulsets",
                         {{"replicas", "replicas"}}, {{"ready_replicas", "readyReplicas"}}};

//! Walks the objects of a collection, in one namespace or (empty) all, as
//! one listing of `walk`: each object goes to `keep` as its page arrives.
void walk_objects(const auth::KubernetesCredentials& credentials, std::vector<std::string> path,
                  const std::string& namespace_name, const std::string& collection, WalkBound& walk,
                  const std::function<void(const Json&)>& keep) {
  // With a namespace the path becomes e.g. apis/apps/v1/namespaces/default/deployments. Without
  // one it is apis/apps/v1/deployments, over the whole cluster.
  if (!namespace_name.empty()) {
    path.push_back("namespaces");
    path.push_back(namespace_name);
  }
  path.push_back(collection);
  // Objects reach `keep` one by one inside the walk, so an error on a later page comes after the
  // earlier objects were kept.
  auth::KubernetesRestClient(credentials).walk(path, walk, [&](Json&& object) { keep(object); });
}

OrderedJson creation_of(const Json& object) {
  const Json created = member_at(object, {"metadata", "creationTimestamp"});
  // A missing or non-string creation time is stored as JSON null rather than an empty string.
  return created.is_string() ? OrderedJson(created.get<std::string>()) : OrderedJson();
}

OrderedJson context(const std::string& region, const std::string& cluster) {
  return {{"region", region}, {"cluster", cluster}};
}

OrderedJson fields(const Json& from, const std::vector<std::pair<const char*, const char*>>& kept) {
  OrderedJson picked = OrderedJson::object();
  // Every kept name is written, so each entry of a kind has the same keys whether or not the
  // object carried the field.
  for (const auto& [name, source] : kept) picked[name] = OrderedJson(member_at(from, {source}));
  return picked;
}

//! Walks the objects of one namespace into `into`, each admitted to `walk`
//! as its page arrives: a later page that fails leaves what came before.
void add_objects(const Kind& kind, const auth::KubernetesCredentials& credentials, const std::string& region,
                 const std::string& cluster, const std::string& namespace_name, WalkBound& walk,
                 CollectedModels& into) {
  walk_objects(credentials, kind.group, namespace_name, kind.collection, walk, [&](const Json& object) {
    const std::string name = text_at(object, {"metadata", "name"});
    // An object without a name gets no entry, since its key would end in "/".
    if (name.empty()) return;
    const Json labels = member_at(object, {"metadata", "labels"});
    OrderedJson entry = {
        {"eks_context", context(region, cluster)},
        {"metadata",
         {{"name", name},
          {"namespace", namespace_name},
          {"uid", text_at(object, {"metadata", "uid"})},
          {"creation_timestamp", creation_of(object)},
          {"labels", labels.is_object() ? OrderedJson(labels) : OrderedJson::object()}}},
    };
    if (!kind.spec.empty()) entry["spec"] = fields(member_at(object, {"spec"}), kind.spec);
    if (!kind.status.empty()) entry["status"] = fields(member_at(object, {"status"}), kind.status);
    // Key example: region us-east-1, cluster prod, namespace default and name web give
    // "us-east-1/prod/default/web". A repeated key replaces the earlier entry.
    into[region + "/" + cluster + "/" + namespace_name + "/" + name] = std::move(entry);
  });
}

//! The cluster's namespaces, a walk of their own under the usual bound.
std::vector<std::string> namespace_names(const auth::KubernetesCredentials& credentials) {
  std::vector<std::string> names;
  // This bound is built without walk_bound_ and is separate from the kind's walk, so listing
  // namespaces does not count against the kind's objects.
  WalkBound walk("namespaces");
  walk_objects(credentials, kCore, "", "namespaces", walk, [&](const Json& listed) {
    if (const std::string name = text_at(listed, {"metadata", "name"}); !name.empty()) names.push_back(name);
  });
  return names;
}

}  // namespace

EksSourceMetadataExtractor::EksSourceMetadataExtractor(std::string request_id, std::string connector_name,
                                                       std::string region, std::string k8_role_arn,
                                                       std::string aws_access_key, std::string aws_secret_key,
                                                       std::string aws_assumed_role_arn,
                                                       std::string /*aws_mrv_cloud_role_arn*/,
                                                       EKSApiProcessor::Options options)
    : SourceMetadataExtractor(std::move(request_id), std::move(connector_name), core::protos::EKS),
      region_(region),
      processor_(std::move(region), std::move(k8_role_arn), std::move(aws_access_key), std::move(aws_secret_key),
                 std::move(aws_assumed_role_arn), std::move(options)) {}

CollectedModels EksSourceMetadataExtractor::extract_clusters() {
  return log_function_call("extract_clusters", Json::array(), Json::object(), [&] {
    CollectedModels clusters = CollectedModels::object();
    // A failed page or the bound is recorded; the names read before it stay.
    std::string unread;
    // Passing `unread` makes a failed page or the bound come back as text instead of an exception,
    // so the names read before it are still stored.
    const auto names = processor_.eks_list_clusters(&unread);
    if (!unread.empty()) record_failure("extract_clusters", "Error extracting EKS clusters: " + unread);
    // With no names, nothing is written to the models.
    if (names.empty()) return clusters;
    OrderedJson listed = OrderedJson::array();
    for (const auto& name : names) listed.push_back(name);
    // One entry per region, e.g. {"us-east-1": {clusters: ["prod", "dev"]}}.
    clusters[region_] = {{"clusters", std::move(listed)}};
    create_or_update_model_metadata(core::protos::EKS_CLUSTER, clusters);
    return clusters;
  });
}

CollectedModels EksSourceMetadataExtractor::extract_namespaces() {
  return log_function_call("extract_namespaces", Json::array(), Json::object(), [&] {
    CollectedModels namespaces = CollectedModels::object();
    // One bound covers the whole call, so the namespaces of every cluster count together against
    // walk_bound_.
    WalkBound walk("namespaces", walk_bound_);
    try {
      // Listed without `unread`, so a failing cluster listing throws and is recorded at the outer
      // catch, with no namespaces collected.
      for (const auto& cluster : processor_.eks_list_clusters()) {
        try {
          const auto credentials = processor_.eks_kubernetes_credentials(cluster);
          walk_objects(credentials, kCore, "", "namespaces", walk, [&](const Json& object) {
            const std::string name = text_at(object, {"metadata", "name"});
            if (name.empty()) return;
            namespaces[region_ + "/" + cluster + "/" + name] = {
                {"eks_context", context(region_, cluster)},
                {"metadata",
                 {{"name", name}, {"uid", text_at(object, {"metadata", "uid"})}, {"creation_timestamp", creation_of(object)}}},
                {"status", {{"phase", OrderedJson(member_at(object, {"status", "phase"}))}}},
            };
          });
        } catch (const ExtractionCut&) {
          // The cut must get past the per-cluster guard, or the next cluster would keep walking
          // beyond the bound.
          throw;
        } catch (const std::exception& error) {
          record_failure("extract_namespaces", "Error extracting namespaces for cluster " + cluster + ": " + error.what());
        }
      }
    } catch (const ExtractionCut& cut) {
      // The bound is no failure of the vendor's: told, and what was listed kept.
      record_failure("extract_namespaces", cut.what());
    } catch (const std::exception& error) {
      // Unlike walk_clusters, this error is recorded and not thrown again, and what was collected
      // is still written.
      record_failure("extract_namespaces", std::string("Error extracting namespaces: ") + error.what());
    }
    if (!namespaces.empty()) create_or_update_model_metadata(core::protos::EKS_NAMESPACE, namespaces);
    return namespaces;
  });
}

CollectedModels EksSourceMetadataExtractor::walk_clusters(const ObjectKind& kind) {
  return log_function_call(kind.method, Json::array(), Json::object(), [&] {
    CollectedModels objects = CollectedModels::object();
    WalkBound walk(kind.words, walk_bound_);
    try {
      const auto clusters = processor_.eks_list_clusters();
      // A region without clusters returns an empty result without logging a count or writing a
      // model.
      if (clusters.empty()) return objects;
      for (const auto& cluster : clusters) {
        try {
          const auto credentials = processor_.eks_kubernetes_credentials(cluster);
          // Namespaces are listed per cluster with that cluster's credentials. A failure there
          // falls to the per-cluster guard and skips the whole cluster.
          for (const auto& namespace_name : namespace_names(credentials)) {
            try {
              add_objects(kind, credentials, region_, cluster, namespace_name, walk, objects);
            } catch (const ExtractionCut&) {
              // Rethrown so the bound ends the walk over all namespaces and clusters, not just
              // this one.
              throw;
            } catch (const std::exception& error) {
              record_failure(kind.method, std::string("Error extracting ") + kind.words + " for namespace " +
                                              namespace_name + " in cluster " + cluster + ": " + error.what());
            }
          }
        } catch (const ExtractionCut&) {
          throw;
        } catch (const std::exception& error) {
          record_failure(kind.method,
                         std::string("Error extracting ") + kind.words + " for cluster " + cluster + ": " + error.what());
        }
      }
    } catch (const ExtractionCut& cut) {
      // The cut is recorded, and the code goes on to log and store what was admitted before it.
      record_failure(kind.method, cut.what());
    } catch (const std::exception& error) {
      record_failure(kind.method, std::string("Exception in EKS ") + kind.method + " method: " + error.what());
      // Objects gathered before the failure are stored before the rethrow, so a caller that
      // catches the error still finds them in the models.
      if (!objects.empty()) create_or_update_model_metadata(kind.model_type, objects);
      throw;
    }
    log_info("Extracted " + std::to_string(objects.size()) + " " + kind.words + " from EKS clusters");
    if (!objects.empty()) create_or_update_model_metadata(kind.model_type, objects);
    return objects;
  });
}

CollectedModels EksSourceMetadataExtractor::walk_namespace(const ObjectKind& kind, const std::string& cluster,
                                                           const std::string& namespace_name) {
  // E.g. "extract_services_for_namespace", used both as the logged call and as the method of any
  // recorded failure.
  const std::string method = std::string(kind.method) + "_for_namespace";
  return log_function_call(method, Json::array({cluster, namespace_name}), Json::object(), [&] {
    CollectedModels objects = CollectedModels::object();
    WalkBound walk(kind.words, walk_bound_);
    try {
      const auto credentials = processor_.eks_kubernetes_credentials(cluster);
      add_objects(kind, credentials, region_, cluster, namespace_name, walk, objects);
      log_info("Extracted " + std::to_string(objects.size()) + " " + kind.words + " from namespace " + namespace_name +
               " in cluster " + cluster);
    } catch (const std::exception& error) {
      record_failure(method, std::string("Error extracting ") + kind.words + " for namespace " + namespace_name +
                                 " in cluster " + cluster + ": " + error.what());
    }
    if (!objects.empty()) create_or_update_model_metadata(kind.model_type, objects);
    return objects;
  });
}

CollectedModels EksSourceMetadataExtractor::extract_services() { return walk_clusters(kServices); }
CollectedModels EksSourceMetadataExtractor::extract_deployments() { return walk_clusters(kDeployments); }
CollectedModels EksSourceMetadataExtractor::extract_ingresses() { return walk_clusters(kIngresses); }
CollectedModels EksSourceMetadataExtractor::extract_network_policies() { return walk_clusters(kNetworkPolicies); }
CollectedModels EksSourceMetadataExtractor::extract_pod_autoscalers() { return walk_clusters(kAutoscalers); }
CollectedModels EksSourceMetadataExtractor::extract_replicasets() { return walk_clusters(kReplicasets); }
CollectedModels EksSourceMetadataExtractor::extract_statefulsets() { return walk_clusters(kStatefulsets); }

// Each expansion defines one per-namespace method that forwards to walk_namespace with its kind's
// table entry.
#define MORVANE_EKS_FOR_NAMESPACE(method, kind)                                                                      \
  CollectedModels EksSourceMetadataExtractor::method(const std::string& cluster, const std::string& namespace_name) { \
    return walk_namespace(kind, cluster, namespace_name);                                                            \
  }
MORVANE_EKS_FOR_NAMESPACE(extract_services_for_namespace, kServices)
MORVANE_EKS_FOR_NAMESPACE(extract_deployments_for_namespace, kDeployments)
MORVANE_EKS_FOR_NAMESPACE(extract_ingresses_for_namespace, kIngresses)
MORVANE_EKS_FOR_NAMESPACE(extract_network_policies_for_namespace, kNetworkPolicies)
MORVANE_EKS_FOR_NAMESPACE(extract_pod_autoscalers_for_namespace, kAutoscalers)
MORVANE_EKS_FOR_NAMESPACE(extract_replicasets_for_namespace, kReplicasets)
MORVANE_EKS_FOR_NAMESPACE(extract_statefulsets_for_namespace, kStatefulsets)
#undef MORVANE_EKS_FOR_NAMESPACE

}  // namespace morvane::toolkit
