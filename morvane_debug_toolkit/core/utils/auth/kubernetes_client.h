// A small client of a Kubernetes API server for the cluster listings of the
// cloud families (AKS, and EKS and GKE beside it): GET of a collection, all
// pages, over https only, signed in with a bearer token or a client
// certificate. The CA, certificate and key reach the HTTP client as PEM
// texts held in memory; nothing is written to a file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace morvane::toolkit::auth {

struct KubernetesCredentials {
  //! "https://host[:port]".
  std::string server;
  //! PEM; empty trusts the system's CAs.
  std::string ca_pem;
  std::string bearer_token;
  std::string client_certificate_pem;
  std::string client_key_pem;
};

//! The current context's cluster and user of a kubeconfig: the server, and
//! the `*-data` members (base64) or `token`. Members that name files, exec
//! plugins or auth providers are refused, as is a kubeconfig past 1 MiB.
//! The failure text never quotes the kubeconfig.
Result<KubernetesCredentials> credentials_from_kubeconfig(std::string_view kubeconfig);

class KubernetesRestClient {
 public:
  static constexpr int kMaxPages = 200;
  static constexpr size_t kPageLimit = 500;

  explicit KubernetesRestClient(KubernetesCredentials credentials,
                                std::chrono::seconds timeout = std::chrono::seconds(90));

  //! Every item of the collection at the path `segments` (each one encoded,
  //! e.g. {"apis", "apps", "v1", "namespaces", "web", "deployments"}),
  //! following `metadata.continue`. The failure text names the path and the
  //! status, never a credential.
  Result<std::vector<Json>> list(const std::vector<std::string>& segments) const;

 private:
  KubernetesCredentials credentials_;
  std::chrono::seconds timeout_;
};

}  // namespace morvane::toolkit::auth
