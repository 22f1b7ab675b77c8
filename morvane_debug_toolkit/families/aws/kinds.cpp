/*
 * Lists the AWS family's two kinds, CloudWatch and EKS. Each pairs a source with its manager
 * factory and with a function that builds that source's metadata extractor from a request id, a
 * connector name and a credentials object.
 */
#include "core/framework/family_kinds.h"

#include "families/aws/cloudwatch_source_manager.h"
#include "families/aws/eks_source_manager.h"
#include "families/aws/cloudwatch_metadata_extractor.h"
#include "families/aws/eks_metadata_extractor.h"

namespace morvane::toolkit::families {

std::vector<FamilyKind> aws_kinds() {
  return {
      {Source::CLOUDWATCH, make_manager<CloudwatchSourceManager>,
       [](const std::string& request_id, const std::string& connector_name, const Json& credentials) {
         // A credentials object without a region yields us-east-1; no default is given here for
         // the other keys.
         return std::make_unique<CloudwatchSourceMetadataExtractor>(
             request_id, connector_name, key_text(credentials, "region", "us-east-1"),
             key_text(credentials, "aws_access_key"), key_text(credentials, "aws_secret_key"),
             key_text(credentials, "aws_assumed_role_arn"), key_text(credentials, "aws_mrv_cloud_role_arn"));
       }},
      {Source::EKS, make_manager<EksSourceManager>,
       [](const std::string& request_id, const std::string& connector_name, const Json& credentials) {
         // The same defaults as CloudWatch, plus the EKS role ARN, which is passed right after the
         // region.
         return std::make_unique<EksSourceMetadataExtractor>(
             request_id, connector_name, key_text(credentials, "region", "us-east-1"),
             key_text(credentials, "k8_role_arn"), key_text(credentials, "aws_access_key"),
             key_text(credentials, "aws_secret_key"), key_text(credentials, "aws_assumed_role_arn"),
             key_text(credentials, "aws_mrv_cloud_role_arn"));
       }},
  };
}

}  // namespace morvane::toolkit::families
