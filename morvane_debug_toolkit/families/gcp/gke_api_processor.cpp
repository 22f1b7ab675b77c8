/*
 * Reaches a project's GKE clusters with a service-account key. list_clusters pages through the
 * container API for every location. read_cluster turns one cluster's resource into a server
 * address and CA, and get_api_instance adds a fresh access token to that pair. The address and CA
 * are cached only while a ClusterWalk has set walk_clusters_. Each list_* method names one
 * Kubernetes collection and goes through list_objects and walk_objects to a Kubernetes REST
 * client, which is built anew for every listing. kubectl_processor packs the same credentials into
 * a kubectl connection.
 */
#include "families/gcp/gke_api_processor.h"

#include "common/regex.h"
#include "common/storage/base64.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kContainer = "https://container.googleapis.com/v1";

//! A cluster endpoint as the container API gives it: a host name, an IPv4
//! address or a bracketed IPv6 address, optionally with a port; nothing
//! that could carry user-info, a path or a query.
bool usable_endpoint(const std::string& endpoint) {
  // The pattern is compiled on the first call and then shared by later calls.
  static const Regex shape = [] {
    RegexOptions bytes;
    // Matching as bytes means any non-ASCII byte falls outside every character class, so the match
    // fails.
    bytes.utf = false;
    return Regex::compile(R"(\A(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})?\z)", bytes).value();
  }();
  // The whole text or nothing: not even a line break after it.
  return endpoint.size() <= 255 && shape.search(endpoint).outcome == Regex::Outcome::found;
}

}  // namespace

GkeApiProcessor::GkeApiProcessor(std::string project_id, const std::string& service_account_json)
    : api_("GKE", std::move(project_id), service_account_json, {"cloud-platform", "userinfo.email"}) {}

Json GkeApiProcessor::list_clusters() {
  Json clusters = Json::array();
  // The location "-" asks the container API for clusters in every location; each_page reads at
  // most kMaxPages pages.
  api_.each_page(api_.url(kContainer, {"projects", api_.project_id(), "locations", "-", "clusters"}), kMaxPages,
                 [&clusters](const Json& answer) {
                   // A page without "clusters" counts as empty, and a non-array value there is
                   // skipped without throwing.
                   const Json page = answer.value("clusters", Json::array());
                   if (!page.is_array()) return;
                   for (const auto& cluster : page) {
                     // Entries that are not objects or have no string name are dropped. Only the
                     // name and the location are kept, with location renamed to zone (null when
                     // absent).
                     if (!cluster.is_object() || !cluster.value("name", Json()).is_string()) continue;
                     clusters.push_back({{"name", cluster["name"]}, {"zone", cluster.value("location", Json())}});
                   }
                 });
  return clusters;
}

bool GkeApiProcessor::test_connection() {
  // A project with zero clusters fails the test in the same way as a listing that returns nothing.
  if (list_clusters().empty()) throw ToolkitError("Failed to connect with GKE. No clusters found");
  return true;
}

auth::KubernetesCredentials GkeApiProcessor::read_cluster(const std::string& zone, const std::string& cluster) {
  const Json resource =
      api_.get(api_.url(kContainer, {"projects", api_.project_id(), "locations", zone, "clusters", cluster}));
  const Json endpoint = resource.value("endpoint", Json());
  // The endpoint is checked before it goes into the server URL, so a value with a path, user-info
  // or query never becomes part of that URL.
  if (!endpoint.is_string() || !usable_endpoint(endpoint.get<std::string>())) {
    throw ToolkitError("the cluster " + cluster + " has no usable endpoint");
  }
  auth::KubernetesCredentials credentials;
  credentials.server = "https://" + endpoint.get<std::string>();
  const Json master = resource.value("masterAuth", Json::object());
  const Json ca = master.is_object() ? master.value("clusterCaCertificate", Json()) : Json();
  // A missing or empty CA leaves ca_pem default-constructed. kubectl_processor then encodes it to
  // an empty string.
  if (ca.is_string() && !ca.get<std::string>().empty()) {
    auto pem = base64_decode(ca.get<std::string>());
    if (!pem) throw ToolkitError("the cluster " + cluster + "'s CA certificate is not base64");
    credentials.ca_pem = std::move(*pem);
  }
  return credentials;
}

auth::KubernetesCredentials GkeApiProcessor::get_api_instance(const std::string& zone, const std::string& cluster) {
  try {
    if (zone.empty() || cluster.empty()) throw ToolkitError("the GKE zone and cluster name are required");
    auth::KubernetesCredentials credentials;
    // Without a ClusterWalk every call reads the cluster anew. With one, the (zone, cluster) pair
    // is looked up first.
    if (!walk_clusters_) {
      credentials = read_cluster(zone, cluster);
    } else {
      const auto key = std::pair(zone, cluster);
      auto held = walk_clusters_->find(key);
      // emplace runs only after read_cluster returns, so a read that throws stores nothing and the
      // next call tries again.
      if (held == walk_clusters_->end()) held = walk_clusters_->emplace(key, read_cluster(zone, cluster)).first;
      credentials = held->second;
    }
    // The token is set after the cache lookup, so cached entries never hold it and each caller
    // gets a current token.
    credentials.bearer_token = api_.access_token();
    return credentials;
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while configuring kubernetes client with error: ") + error.what());
    // Any std::exception is logged and rethrown as a ToolkitError carrying only its message.
    throw ToolkitError(error.what());
  }
}

KubectlApiProcessor GkeApiProcessor::kubectl_processor(const std::string& zone, const std::string& cluster) {
  const auto credentials = get_api_instance(zone, cluster);
  KubectlApiProcessor::Connection connection;
  connection.api_server = credentials.server;
  connection.token = credentials.bearer_token;
  // ca_pem holds the decoded PEM, and the connection takes it base64-encoded again.
  connection.ssl_ca_cert = base64_encode(credentials.ca_pem);
  return KubectlApiProcessor(connection, false);
}

void GkeApiProcessor::walk_objects(const std::string& zone, const std::string& cluster, std::vector<std::string> group,
                                   const std::string& kind, const std::string& namespace_name,
                                   extractors::WalkBound& walk, const std::function<void(Json&&)>& keep) {
  // The by-value group is extended in place. {"api","v1"} with namespace "default" and kind "pods"
  // becomes {"api","v1","namespaces","default","pods"}. With no namespace it becomes
  // {"api","v1","pods"}.
  if (!namespace_name.empty()) {
    group.push_back("namespaces");
    group.push_back(namespace_name);
  }
  group.push_back(kind);
  // Credentials are fetched for every listing; this per-listing read is what a ClusterWalk saves.
  auth::KubernetesRestClient(get_api_instance(zone, cluster)).walk(group, walk, keep);
}

Json GkeApiProcessor::list_objects(const std::string& zone, const std::string& cluster, std::vector<std::string> group,
                                   const std::string& kind, const std::string& namespace_name,
                                   bool namespace_required) {
  if (namespace_required && namespace_name.empty()) throw ToolkitError("Listing " + kind + " needs a namespace");
  // The bound is pages times page size. It is widened to size_t before the multiplication.
  extractors::WalkBound walk(kind, static_cast<size_t>(auth::KubernetesRestClient::kMaxPages) *
                                       auth::KubernetesRestClient::kPageLimit);
  Json items = Json::array();
  try {
    walk_objects(zone, cluster, std::move(group), kind, namespace_name, walk,
                 [&](Json&& item) { items.push_back(std::move(item)); });
  } catch (const ToolkitError&) {
    throw;
  } catch (const std::exception& error) {
    throw ToolkitError("Listing " + kind + " of " + cluster + " failed: " + error.what());
  }
  // Items are returned only when the whole walk succeeds; a throw drops everything gathered so
  // far.
  return Json{{"items", std::move(items)}};
}

Json GkeApiProcessor::list_namespaces(const std::string& zone, const std::string& cluster) {
  return list_objects(zone, cluster, {"api", "v1"}, "namespaces", "", false);
}

Json GkeApiProcessor::list_pods(const std::string& zone, const std::string& cluster, const std::string& namespace_name) {
  return list_objects(zone, cluster, {"api", "v1"}, "pods", namespace_name, false);
}

Json GkeApiProcessor::list_deployments(const std::string& zone, const std::string& cluster,
                                       const std::string& namespace_name) {
  // Deployments, services and events are the kinds here that require a namespace.
  return list_objects(zone, cluster, {"apis", "apps", "v1"}, "deployments", namespace_name, true);
}

Json GkeApiProcessor::list_services(const std::string& zone, const std::string& cluster,
                                    const std::string& namespace_name) {
  return list_objects(zone, cluster, {"api", "v1"}, "services", namespace_name, true);
}

Json GkeApiProcessor::list_events(const std::string& zone, const std::string& cluster,
                                  const std::string& namespace_name) {
  return list_objects(zone, cluster, {"api", "v1"}, "events", namespace_name, true);
}

Json GkeApiProcessor::list_ingresses(const std::string& zone, const std::string& cluster,
                                     const std::string& namespace_name) {
  return list_objects(zone, cluster, {"apis", "networking.k8s.io", "v1"}, "ingresses", namespace_name, false);
}

Json GkeApiProcessor::list_network_policies(const std::string& zone, const std::string& cluster,
                                            const std::string& namespace_name) {
  return list_objects(zone, cluster, {"apis", "networking.k8s.io", "v1"}, "networkpolicies", namespace_name, false);
}

Json GkeApiProcessor::list_horizontal_pod_autoscalers(const std::string& zone, const std::string& cluster,
                                                      const std::string& namespace_name) {
  return list_objects(zone, cluster, {"apis", "autoscaling", "v1"}, "horizontalpodautoscalers", namespace_name, false);
}

Json GkeApiProcessor::list_replicasets(const std::string& zone, const std::string& cluster,
                                       const std::string& namespace_name) {
  return list_objects(zone, cluster, {"apis", "apps", "v1"}, "replicasets", namespace_name, false);
}

Json GkeApiProcessor::list_statefulsets(const std::string& zone, const std::string& cluster,
                                        const std::string& namespace_name) {
  return list_objects(zone, cluster, {"apis", "apps", "v1"}, "statefulsets", namespace_name, false);
}

}  // namespace morvane::toolkit
