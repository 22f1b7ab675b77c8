// The Kubernetes extractor: reads the cluster of the local Kubernetes
// configuration (or a given API server) through the kubectl runner and keeps
// each object exactly as kubectl prints it in JSON. kubectl always gets its
// arguments as argv words, never a command line; a namespace given to the
// per-namespace methods must be a DNS label, or nothing runs.
#pragma once

#include <string>
#include <string_view>

#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

//! Whether `name` is a DNS label as Kubernetes names namespaces: 1 to 63
//! lower-case letters, digits and "-", starting and ending with a letter or
//! digit.
bool is_dns_label(std::string_view name);

class KubernetesMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! `processor`: the runner (the refresh passes none of its arguments, so
  //! kubectl runs against the current context).
  KubernetesMetadataExtractor(std::string request_id, std::string connector_name,
                              KubectlApiProcessor processor = KubectlApiProcessor());

  // Every namespace's objects of one kind; uid "<namespace>/<name>" (the
  // namespace "default" when an object has none), namespaces by name.
  // Objects without a name are skipped. A failure is logged as "Error
  // extracting Kubernetes <kind>: <error>" and recorded; what was gathered
  // is stored.
  CollectedModels extract_namespaces();
  CollectedModels extract_services();
  CollectedModels extract_deployments();
  CollectedModels extract_ingresses();
  CollectedModels extract_network_policies();
  CollectedModels extract_pod_autoscalers();
  CollectedModels extract_replicasets();
  CollectedModels extract_statefulsets();

  // One namespace's objects (the given namespace when an object has none);
  // each call replaces the whole mapping of its kind. Failures are logged as
  // "Error extracting Kubernetes <kind> for namespace <namespace>: <error>".
  CollectedModels extract_deployments_for_namespace(const std::string& namespace_name);
  CollectedModels extract_services_for_namespace(const std::string& namespace_name);
  CollectedModels extract_ingresses_for_namespace(const std::string& namespace_name);
  CollectedModels extract_network_policies_for_namespace(const std::string& namespace_name);
  CollectedModels extract_replicasets_for_namespace(const std::string& namespace_name);
  CollectedModels extract_statefulsets_for_namespace(const std::string& namespace_name);

 private:
  struct Kind {
    std::string_view method;
    std::string_view resource;  // kubectl's name for the kind
    std::string_view noun;      // as the error lines name it
    SourceModelType model_type;
  };
  CollectedModels extract_all(const Kind& kind);
  CollectedModels extract_in_namespace(const Kind& kind, const std::string& namespace_name);
  //! Runs kubectl and adds each named item of its JSON answer to `into`.
  void gather(std::vector<std::string> arguments, const std::string& fallback_namespace, bool namespaced,
              CollectedModels& into);

  KubectlApiProcessor processor_;
};

}  // namespace morvane::toolkit
