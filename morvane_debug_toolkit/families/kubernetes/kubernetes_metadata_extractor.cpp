/*
 * Collects Kubernetes objects by running kubectl get with JSON output and storing each returned
 * item under its name or "<namespace>/<name>". Each public extract method only describes a Kind:
 * its method label, kubectl resource, noun for error lines and model type. It hands that Kind to
 * extract_all for every namespace or to extract_in_namespace for one. Both pass a fill callback to
 * extractors::guarded_extraction, and the callback builds the argv words and calls gather, which
 * runs the processor, parses the answer and fills the map.
 */
#include "families/kubernetes/kubernetes_metadata_extractor.h"

#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

// Examples: "kube-system" and "a1" pass; "Default" (upper-case), "-a", "a_b", "" and any
// 64-character name fail.
bool is_dns_label(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (const char c : name) {
    if (!alnum(c) && c != '-') return false;
  }
  // The loop has already limited the characters, so this only rejects a leading or trailing
  // hyphen.
  return alnum(name.front()) && alnum(name.back());
}

KubernetesMetadataExtractor::KubernetesMetadataExtractor(std::string request_id_, std::string connector_name_,
                                                         KubectlApiProcessor processor)
    : SourceMetadataExtractor(std::move(request_id_), std::move(connector_name_), core::protos::KUBERNETES),
      processor_(std::move(processor)) {}

void KubernetesMetadataExtractor::gather(std::vector<std::string> arguments, const std::string& fallback_namespace,
                                         bool namespaced, CollectedModels& into) {
  // The whole kubectl output is parsed as one JSON document; a list answer holds its objects under
  // "items".
  const Json answer = parse_json_bounded(processor_.execute_arguments(std::move(arguments)));
  for (const auto& item : extractors::list_of(answer.value("items", Json()))) {
    const std::string name = extractors::text_at(item, {"metadata", "name"});
    // An item without metadata.name has no key to be stored under, so it is dropped.
    if (name.empty()) continue;
    if (!namespaced) {
      // Cluster-scoped items are keyed by bare name; a later item with the same name overwrites
      // the earlier one.
      into[name] = item;
      continue;
    }
    std::string namespace_name = extractors::text_at(item, {"metadata", "namespace"});
    // Example: an item "web" with no namespace is stored as "default/web" by extract_all, or as
    // "prod/web" when gathered for namespace "prod".
    if (namespace_name.empty()) namespace_name = fallback_namespace;
    into[namespace_name + "/" + name] = item;
  }
}

CollectedModels KubernetesMetadataExtractor::extract_all(const Kind& kind) {
  // Only the "namespaces" resource is treated as cluster-scoped; every other kind is fetched
  // across all namespaces and keyed by namespace.
  const bool namespaced = kind.resource != "namespaces";
  CollectedModels gathered = extractors::guarded_extraction(
      *this, kind.method, kind.model_type, "Error extracting Kubernetes " + std::string(kind.noun) + ": ",
      [&](CollectedModels& into) {
        std::vector<std::string> arguments = {"get", std::string(kind.resource)};
        if (namespaced) arguments.emplace_back("--all-namespaces");
        // Example argv: {"get", "deployments", "--all-namespaces", "-o", "json"}; for namespaces
        // it is {"get", "namespaces", "-o", "json"}.
        arguments.insert(arguments.end(), {"-o", "json"});
        gather(std::move(arguments), "default", namespaced, into);
      });
  // Only these two kinds get an extra log line, giving the size of the map guarded_extraction
  // returned.
  if (kind.resource == "replicasets" || kind.resource == "statefulsets") {
    log_info("Extracted " + std::to_string(gathered.size()) + " " + std::string(kind.resource) +
             " from all namespaces");
  }
  return gathered;
}

CollectedModels KubernetesMetadataExtractor::extract_in_namespace(const Kind& kind, const std::string& namespace_name) {
  // The suffix gives per-namespace calls their own label, e.g.
  // "extract_deployments_for_namespace", distinct from the cluster-wide method.
  const std::string method = std::string(kind.method) + "_for_namespace";
  return extractors::guarded_extraction(
      *this, method, kind.model_type,
      "Error extracting Kubernetes " + std::string(kind.noun) + " for namespace " + namespace_name + ": ",
      [&](CollectedModels& into) {
        // The check runs inside the guarded callback, so a bad name surfaces through
        // guarded_extraction like a kubectl failure, and kubectl never runs.
        if (!is_dns_label(namespace_name)) {
          throw ToolkitError("the namespace is not a valid Kubernetes namespace name (a DNS label)");
        }
        // The namespace goes to kubectl as its own argv word after "-n" and doubles as the
        // fallback namespace for items that carry none.
        gather({"get", std::string(kind.resource), "-n", namespace_name, "-o", "json"}, namespace_name, true, into);
      },
      Json::array({namespace_name}));
}

CollectedModels KubernetesMetadataExtractor::extract_namespaces() {
  // The resource "namespaces" is what makes extract_all skip --all-namespaces and key these items
  // by bare name.
  return extract_all({"extract_namespaces", "namespaces", "namespaces", core::protos::KUBERNETES_NAMESPACE});
}
CollectedModels KubernetesMetadataExtractor::extract_services() {
  return extract_all({"extract_services", "services", "services", core::protos::KUBERNETES_SERVICE});
}
CollectedModels KubernetesMetadataExtractor::extract_deployments() {
  return extract_all({"extract_deployments", "deployments", "deployments", core::protos::KUBERNETES_DEPLOYMENT});
}
CollectedModels KubernetesMetadataExtractor::extract_ingresses() {
  return extract_all({"extract_ingresses", "ingresses", "ingresses", core::protos::KUBERNETES_INGRESS});
}
CollectedModels KubernetesMetadataExtractor::extract_network_policies() {
  return extract_all(
      {"extract_network_policies", "networkpolicies", "network policies", core::protos::KUBERNETES_NETWORK_POLICY});
}
CollectedModels KubernetesMetadataExtractor::extract_pod_autoscalers() {
  // "hpa" is kubectl's short name for horizontalpodautoscalers.
  return extract_all({"extract_pod_autoscalers", "hpa", "pod autoscalers", core::protos::KUBERNETES_HPA});
}
CollectedModels KubernetesMetadataExtractor::extract_replicasets() {
  return extract_all({"extract_replicasets", "replicasets", "replicasets", core::protos::KUBERNETES_REPLICASET});
}
CollectedModels KubernetesMetadataExtractor::extract_statefulsets() {
  return extract_all({"extract_statefulsets", "statefulsets", "statefulsets", core::protos::KUBERNETES_STATEFULSET});
}

CollectedModels KubernetesMetadataExtractor::extract_deployments_for_namespace(const std::string& namespace_name) {
  return extract_in_namespace(
      {"extract_deployments", "deployments", "deployments", core::protos::KUBERNETES_DEPLOYMENT}, namespace_name);
}
CollectedModels KubernetesMetadataExtractor::extract_services_for_namespace(const std::string& namespace_name) {
  return extract_in_namespace({"extract_services", "services", "services", core::protos::KUBERNETES_SERVICE},
                              namespace_name);
}
CollectedModels KubernetesMetadataExtractor::extract_ingresses_for_namespace(const std::string& namespace_name) {
  return extract_in_namespace({"extract_ingresses", "ingresses", "ingresses", core::protos::KUBERNETES_INGRESS},
                              namespace_name);
}
CollectedModels KubernetesMetadataExtractor::extract_network_policies_for_namespace(
    const std::string& namespace_name) {
  return extract_in_namespace(
      {"extract_network_policies", "networkpolicies", "network policies", core::protos::KUBERNETES_NETWORK_POLICY},
      namespace_name);
}
CollectedModels KubernetesMetadataExtractor::extract_replicasets_for_namespace(const std::string& namespace_name) {
  return extract_in_namespace(
      {"extract_replicasets", "replicasets", "replicasets", core::protos::KUBERNETES_REPLICASET}, namespace_name);
}
CollectedModels KubernetesMetadataExtractor::extract_statefulsets_for_namespace(const std::string& namespace_name) {
  return extract_in_namespace(
      {"extract_statefulsets", "statefulsets", "statefulsets", core::protos::KUBERNETES_STATEFULSET}, namespace_name);
}

}  // namespace morvane::toolkit
