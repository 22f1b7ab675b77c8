// An EKS cluster reached with AWS keys: DescribeCluster (signed for "eks")
// gives its API server and CA, and kubectl runs there through the kubectl
// runner with a presigned STS token, which reaches only the runner's private
// kubeconfig, never argv or a log. The asset listings reach the cluster's
// REST API with the same token and the cluster's CA, both kept in memory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/processor.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
#include "core/utils/auth/kubernetes_client.h"
#include "families/aws/aws_sigv4.h"

namespace morvane::toolkit {

class EKSApiProcessor : public Processor {
 public:
  struct Options {
    //! Replaces https://eks.<region>.amazonaws.com (tests).
    std::string endpoint;
    std::function<std::chrono::system_clock::time_point()> clock;
  };

  //! Throws "AWS access key, secret key or assumed role arn is required"
  //! without a key pair or role, and "Assumed role is not implemented" with a role.
  EKSApiProcessor(std::string region, std::string k8_role_arn, std::string aws_access_key,
                  std::string aws_secret_key, std::string aws_assumed_role_arn = {}, Options options = {});

  //! Pages of the cluster listing read at most.
  static constexpr int kMaxPages = 100;

  //! The region's cluster names (ListClusters), over its pages as one walk
  //! (one bound). A failed page or the bound throws, never an empty region;
  //! with `unread`, the names read before it are answered and `unread`
  //! says why the rest was not.
  std::vector<std::string> eks_list_clusters(std::string* unread = nullptr);
  //! The cluster's API server, its CA (decoded) and a fresh presigned
  //! token, for the REST client; nothing is written to disk.
  auth::KubernetesCredentials eks_kubernetes_credentials(const std::string& cluster_name);
  //! The DescribeCluster answer's `cluster`.
  Json eks_describe_cluster(const std::string& cluster_name);
  //! A kubectl runner on the cluster's API server with a fresh token.
  KubectlApiProcessor eks_get_api_instance(const std::string& cluster_name);

 private:
  //! The JSON answer of a GET signed for "eks" at `segments` under the
  //! service's address.
  Json signed_get(std::initializer_list<std::string_view> segments,
                  const std::vector<std::pair<std::string, std::string>>& query, const std::string& what);

  std::string region_;
  std::string k8_role_arn_;
  auth::AwsCredentials credentials_;
  Options options_;
};

}  // namespace morvane::toolkit
