// An EKS cluster reached with AWS keys: DescribeCluster (signed for "eks")
// gives its API server and CA, and kubectl runs there through the kubectl
// runner with a presigned STS token, which reaches only the runner's private
// kubeconfig, never argv or a log.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/json.h"
#include "core/framework/processor.h"
#include "core/framework/kubernetes/kubectl_api_processor.h"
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

  //! The DescribeCluster answer's `cluster`.
  Json eks_describe_cluster(const std::string& cluster_name);
  //! A kubectl runner on the cluster's API server with a fresh token.
  KubectlApiProcessor eks_get_api_instance(const std::string& cluster_name);

 private:
  std::string region_;
  std::string k8_role_arn_;
  auth::AwsCredentials credentials_;
  Options options_;
};

}  // namespace morvane::toolkit
