/*
 * Registers the Kubernetes family: a factory for KubernetesSourceManager and a lambda that builds
 * the metadata extractor from a connector's credential JSON.
 */
#include "core/framework/family_kinds.h"

#include "families/kubernetes/kubernetes_source_manager.h"
#include "families/kubernetes/kubernetes_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> kubernetes_kinds() {
  return {
      {Source::KUBERNETES, make_manager<KubernetesSourceManager>,
       [](const std::string& request_id, const std::string& connector_name, const Json& credentials) {
         // The extractor owns its own KubectlApiProcessor, whose connection is filled from the
         // credential fields api_server, token, ssl_ca_cert and ssl_ca_cert_path, in that order.
         return std::make_unique<KubernetesMetadataExtractor>(
             request_id, connector_name,
             KubectlApiProcessor({key_text(credentials, "api_server"), key_text(credentials, "token"),
                                  key_text(credentials, "ssl_ca_cert"), key_text(credentials, "ssl_ca_cert_path")}));
       }},
  };
}

}  // namespace morvane::toolkit::families
