// A small client of a Kubernetes API server for the cluster listings of the
// cloud families (AKS, EKS and GKE): GET of a collection, page by page, over
// https only, signed in with a bearer token or a client certificate. The CA,
// certificate and key reach the HTTP client as PEM texts held in memory;
// nothing is written to a file.
//
// A listing is one listing of an extraction's walk (core/framework/
// walk_bound.h): its items are counted against the walk's bound as each page
// arrives, never after reading them all, and handed on at once, so a page
// that fails later leaves what was listed before it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace morvane::toolkit::extractors {
class WalkBound;
}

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

  //! Walks the collection at the path `segments` (each one encoded, e.g.
  //! {"apis", "apps", "v1", "namespaces", "web", "deployments"}) as one
  //! listing of `walk`, following `metadata.continue`: each item is admitted
  //! to the walk as its page arrives and handed to `keep`. Throws:
  //! - ExtractionCut when an item is listed past the walk's bound;
  //! - WalkPageFailed when a page fails, naming the page, what the walk
  //!   kept, the status and the cluster's own words (a 200 HTML page is
  //!   "not the API's answer"), or when a page goes round (check_page);
  //! - std::runtime_error when the path cannot be used.
  //! The time-out holds for the whole listing. No text names a credential.
  void walk(const std::vector<std::string>& segments, extractors::WalkBound& walk,
            const std::function<void(Json&& item)>& keep) const;

  //! Every item of the collection, within kMaxPages pages of kPageLimit;
  //! the failure text is walk()'s (a failed page, or the bound).
  Result<std::vector<Json>> list(const std::vector<std::string>& segments) const;

 private:
  KubernetesCredentials credentials_;
  std::chrono::seconds timeout_;
};

}  // namespace morvane::toolkit::auth
