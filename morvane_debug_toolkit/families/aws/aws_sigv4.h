// AWS Signature Version 4 on OpenSSL: signed headers for the query (form
// body) and JSON 1.1 protocols, presigned GET addresses (S3 objects, the EKS
// token), and the STS AssumeRole chain that turns two role ARNs into
// temporary keys. Keys, secrets, session tokens and presigned query strings
// never reach a log or an error text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "common/result.h"

namespace morvane::toolkit::auth {

struct AwsCredentials {
  std::string access_key;
  std::string secret_key;
  //! Empty unless the keys are temporary (a role chain's).
  std::string session_token;

  bool complete() const { return !access_key.empty() && !secret_key.empty(); }
};

//! The date stamp as signed: "YYYYMMDDTHHMMSSZ" (UTC).
std::string aws_timestamp(std::chrono::system_clock::time_point at);

//! Signs `request` in place for `service` in `region` at `now`: sets
//! X-Amz-Date, X-Amz-Security-Token (with a session token), X-Amz-Content-SHA256
//! (for "s3") and Authorization. Every header the request carries is signed,
//! with the host and the body's content type. Fails on an unusable address
//! or incomplete keys, in texts that quote neither.
Result<void> sigv4_sign(http::Request& request, const AwsCredentials& credentials, std::string_view region,
                        std::string_view service, std::chrono::system_clock::time_point now);

//! A presigned GET address for `url` (its query kept and signed), valid for
//! `expires`: the X-Amz-* parameters and X-Amz-Signature added to the query.
//! `signed_header` (name, value), when given, is signed too and must be sent
//! with the address. For "s3" the payload is unsigned and the path is signed
//! as sent. The answer is a secret: for the transfer only.
Result<std::string> sigv4_presign_get(const http::Url& url, const AwsCredentials& credentials,
                                      std::string_view region, std::string_view service,
                                      std::chrono::seconds expires, std::chrono::system_clock::time_point now,
                                      std::pair<std::string, std::string> signed_header = {});

//! The bearer token an EKS cluster's API accepts: "k8s-aws-v1." and the
//! base64url (no padding) of a presigned STS GetCallerIdentity address in
//! `region`, valid for 60 seconds and naming `cluster_name` in the signed
//! header x-k8s-aws-id. `sts_base` replaces https://sts.<region>.amazonaws.com.
Result<std::string> eks_token(std::string_view cluster_name, const AwsCredentials& credentials,
                              std::string_view region, std::chrono::system_clock::time_point now,
                              std::string_view sts_base = {});

//! The regional STS address, https://sts.<region>.amazonaws.com.
std::string sts_endpoint(std::string_view region);

//! STS AssumeRole of `role_arn` under `session_name` with `caller`'s keys,
//! signed for `region`, posted to `sts_base`. The answer's temporary keys.
Result<AwsCredentials> sts_assume_role(const AwsCredentials& caller, std::string_view role_arn,
                                       std::string_view session_name, std::string_view region,
                                       std::string_view sts_base, std::chrono::system_clock::time_point now);

//! Where the role chain starts and what it talks to.
struct RoleChainSettings {
  //! The worker's own keys (toolkit settings AWS_ACCESS_KEY_ID and
  //! AWS_SECRET_ACCESS_KEY); the worker ships none, so a chain without them
  //! fails with a clear text.
  AwsCredentials base;
  //! The settings' AWS_REGION, the first hop's region ("us-east-1" when unset).
  std::string base_region;
  //! Empty: the regional STS addresses.
  std::string sts_base;
};

//! The role chain: with the settings' keys, AssumeRole of `cloud_role_arn`
//! under "mrv_session<epoch ms>", then with its temporary keys, in
//! "us-west-2", AssumeRole of `assumed_role_arn` under "client_session".
Result<AwsCredentials> generate_aws_access_secret_session_key(std::string_view assumed_role_arn,
                                                              std::string_view cloud_role_arn,
                                                              const RoleChainSettings& settings,
                                                              std::chrono::system_clock::time_point now);

//! The XML answers of the query protocol as JSON: an element with children
//! becomes an object (a child named "member" or a repeated name becomes a
//! list), an element with text its text. Refuses a DTD, entities and
//! nesting past 64 levels.
Result<Json> aws_xml_to_json(std::string_view xml);

}  // namespace morvane::toolkit::auth
