// A GKE project's clusters reached with a service-account key: the container
// API lists the clusters and gives each one's API server and CA; the
// Kubernetes listings then go to that server through the Kubernetes REST
// client with the account's bearer token, and kubectl runs there through the
// kubectl runner. The CA stays in memory (the runner's private kubeconfig
// carries it as data); the token reaches neither argv nor a log.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/framework/processor.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/framework/walk_bound.h"
#include "core/utils/auth/google_api.h"
#include "core/utils/auth/kubernetes_client.h"

namespace morvane::toolkit {

class GkeApiProcessor : public Processor {
 public:
  //! Pages of the cluster listing read at most.
  static constexpr int kMaxPages = auth::GoogleApi::kMaxPages;

  GkeApiProcessor(std::string project_id, const std::string& service_account_json);

  //! While one lives, each cluster's address and CA are read from the
  //! container API once instead of for every listing (a walk lists every
  //! namespace of every cluster); the token is still taken fresh for each.
  //! A read that failed is tried again on the next listing.
  class ClusterWalk {
   public:
    explicit ClusterWalk(GkeApiProcessor& processor) : processor_(processor) { processor_.walk_clusters_.emplace(); }
    ~ClusterWalk() { processor_.walk_clusters_.reset(); }
    ClusterWalk(const ClusterWalk&) = delete;
    ClusterWalk& operator=(const ClusterWalk&) = delete;

   private:
    GkeApiProcessor& processor_;
  };

  //! True when the project has clusters; throws "Failed to connect with
  //! GKE. No clusters found" when it has none.
  bool test_connection() override;
  //! Every location's clusters: [{name, zone}], zone being the location.
  Json list_clusters();
  //! The cluster's API server and CA, with a fresh token. Throws (and logs
  //! "Exception occurred while configuring kubernetes client with error: <e>").
  auth::KubernetesCredentials get_api_instance(const std::string& zone, const std::string& cluster);
  //! A kubectl runner on the cluster (token mode, never the user's own
  //! kubeconfig).
  KubectlApiProcessor kubectl_processor(const std::string& zone, const std::string& cluster);

  // The cluster's objects as {"items": [...]}; throws on failure. An empty
  // namespace lists across all namespaces where the kind allows it; the
  // kinds that need one throw without it.
  Json list_namespaces(const std::string& zone, const std::string& cluster);
  Json list_pods(const std::string& zone, const std::string& cluster, const std::string& namespace_name = "");
  Json list_deployments(const std::string& zone, const std::string& cluster, const std::string& namespace_name);
  Json list_services(const std::string& zone, const std::string& cluster, const std::string& namespace_name);
  Json list_events(const std::string& zone, const std::string& cluster, const std::string& namespace_name);
  Json list_ingresses(const std::string& zone, const std::string& cluster, const std::string& namespace_name = "");
  Json list_network_policies(const std::string& zone, const std::string& cluster,
                             const std::string& namespace_name = "");
  Json list_horizontal_pod_autoscalers(const std::string& zone, const std::string& cluster,
                                       const std::string& namespace_name = "");
  Json list_replicasets(const std::string& zone, const std::string& cluster, const std::string& namespace_name = "");
  Json list_statefulsets(const std::string& zone, const std::string& cluster, const std::string& namespace_name = "");

  //! Walks the objects of `kind` in the API group path `group` ({"api",
  //! "v1"} or {"apis", "<group>", "<version>"}), in one namespace or all, as
  //! one listing of `walk` (KubernetesRestClient::walk): each object goes to
  //! `keep` as its page arrives, so a later page that fails leaves what was
  //! listed before it.
  void walk_objects(const std::string& zone, const std::string& cluster, std::vector<std::string> group,
                    const std::string& kind, const std::string& namespace_name, extractors::WalkBound& walk,
                    const std::function<void(Json&&)>& keep);

 private:
  //! The objects of `kind` in the API group path `group` ({"api", "v1"} or
  //! {"apis", "<group>", "<version>"}), in one namespace or all.
  Json list_objects(const std::string& zone, const std::string& cluster, std::vector<std::string> group,
                    const std::string& kind, const std::string& namespace_name, bool namespace_required);

  //! The cluster's address and CA as the container API gives them.
  auth::KubernetesCredentials read_cluster(const std::string& zone, const std::string& cluster);

  auth::GoogleApi api_;
  //! Address and CA per (zone, cluster), kept during a ClusterWalk.
  std::optional<std::map<std::pair<std::string, std::string>, auth::KubernetesCredentials>> walk_clusters_;
};

}  // namespace morvane::toolkit
