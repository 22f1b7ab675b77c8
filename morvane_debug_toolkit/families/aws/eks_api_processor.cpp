/*
 * Calls the EKS control plane with SigV4-signed GETs and turns the answers into a cluster listing,
 * one cluster's description, and credentials for that cluster's Kubernetes API. signed_get builds,
 * signs and sends each request and unwraps the JSON object. eks_list_clusters pages through
 * ListClusters under one WalkBound. Both credential methods first call eks_describe_cluster for
 * the endpoint and CA, then mint a presigned token at the clock's current time. The key pair is
 * fixed at construction, so every call signs with the same keys.
 */
#include "families/aws/eks_api_processor.h"

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

namespace {

// The total time and the body size each signed request is allowed; both are set on every request
// in signed_get.
constexpr auto kCallTimeout = std::chrono::seconds(90);
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

}  // namespace

EKSApiProcessor::EKSApiProcessor(std::string region, std::string k8_role_arn, std::string aws_access_key,
                                 std::string aws_secret_key, std::string aws_assumed_role_arn, Options options)
    : region_(std::move(region)), k8_role_arn_(std::move(k8_role_arn)), options_(std::move(options)) {
  // A key pair needs both halves. With either half empty only a role would do, and a role is
  // refused just below.
  if ((aws_access_key.empty() || aws_secret_key.empty()) && aws_assumed_role_arn.empty()) {
    throw ToolkitError("AWS access key, secret key or assumed role arn is required");
  }
  if (!aws_assumed_role_arn.empty()) throw ToolkitError("Assumed role is not implemented");
  credentials_ = {std::move(aws_access_key), std::move(aws_secret_key), ""};
}

Json EKSApiProcessor::signed_get(std::initializer_list<std::string_view> segments,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 const std::string& what) {
  // Options::endpoint replaces the regional address whole, so a test's loopback URL gets the same
  // segments and query as the real service.
  auto url = http::Url::parse(options_.endpoint.empty() ? "https://eks." + region_ + ".amazonaws.com/"
                                                        : options_.endpoint);
  if (!url) throw ToolkitError("The EKS address cannot be used");
  url->segments(segments);
  for (const auto& [name, value] : query) url->query(name, value);
  auto request = http::Request::get(*url);
  request.total_timeout = kCallTimeout;
  request.max_answer_bytes = kMaxAnswerBytes;
  // The signing time comes from Options::clock when one is set, so tests can sign at a fixed time;
  // otherwise it is the system clock.
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  if (auto signed_ok = auth::sigv4_sign(request, credentials_, region_, "eks", now); !signed_ok) {
    throw ToolkitError(signed_ok.error());
  }
  auto answer = http::send(request);
  // A transport failure, with no answer at all, is reported under the call's name, e.g.
  // "ListClusters failed: ...".
  if (!answer) throw ToolkitError(what + " failed: " + answer.error().cause);
  // Only EKS's own JSON object is an answer; a refusal names its status and
  // EKS's words, a page or another body what came instead.
  try {
    return vendor_answer_or_throw(*answer, "EKS", "the answer of " + what, is_json_object);
  } catch (const ToolkitError& error) {
    throw ToolkitError(what + " failed: " + error.what());
  }
}

std::vector<std::string> EKSApiProcessor::eks_list_clusters(std::string* unread) {
  // `unread` is cleared first, so an empty value after return means the walk finished.
  if (unread != nullptr) unread->clear();
  std::vector<std::string> names;
  extractors::WalkBound walk("clusters");
  std::string next;
  try {
    for (int page = 0; page < kMaxPages; ++page) {
      std::vector<std::pair<std::string, std::string>> query = {{"maxResults", "100"}};
      if (!next.empty()) query.emplace_back("nextToken", next);
      // read_page lets the walk bound see each page fetch. The query carries the previous page's
      // token, and none on the first page.
      const Json answer = walk.read_page([&] { return signed_get({"clusters"}, query, "ListClusters"); });
      for (const auto& name : answer.value("clusters", Json::array())) {
        if (!name.is_string()) continue;
        // Past the walk's bound, cut() ends the walk with an error. It is caught below like a
        // failed page, so with `unread` the names admitted so far are answered.
        if (!walk.admit()) walk.cut();
        names.push_back(name.get<std::string>());
      }
      const Json token = answer.value("nextToken", Json());
      // The listing ends on a missing, empty or repeated token. A repeat, such as "abc" answered
      // after asking with "abc", would otherwise loop until kMaxPages.
      if (!token.is_string() || token.get<std::string>().empty() || token.get<std::string>() == next) return names;
      next = token.get<std::string>();
    }
    // Reached only when the last allowed page still answered a new token.
    throw ToolkitError("stopped after " + std::to_string(kMaxPages) + " pages of clusters; the rest was not listed");
  } catch (const std::exception& error) {
    // A failed page or the bound: with `unread`, what was read stays.
    if (unread == nullptr) throw;
    *unread = error.what();
    return names;
  }
}

Json EKSApiProcessor::eks_describe_cluster(const std::string& cluster_name) {
  if (cluster_name.empty()) throw ToolkitError("The EKS cluster name is required");
  const Json answer = signed_get({"clusters", cluster_name}, {}, "DescribeCluster of " + cluster_name);
  const Json cluster = answer.value("cluster", Json::object());
  // The endpoint is required because both credential methods read it with get<std::string>()
  // without a check.
  if (!cluster.is_object() || !cluster.value("endpoint", Json()).is_string()) {
    throw ToolkitError("DescribeCluster of " + cluster_name + " answered without an endpoint");
  }
  return cluster;
}

auth::KubernetesCredentials EKSApiProcessor::eks_kubernetes_credentials(const std::string& cluster_name) {
  const Json cluster = eks_describe_cluster(cluster_name);
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  auto token = auth::eks_token(cluster_name, credentials_, region_, now);
  if (!token) throw ToolkitError(token.error());
  auth::KubernetesCredentials credentials;
  credentials.server = cluster["endpoint"].get<std::string>();
  credentials.bearer_token = std::move(*token);
  const Json authority = cluster.value("certificateAuthority", Json::object());
  // A cluster without CA data gets credentials with ca_pem left default-constructed. CA data that
  // is present but is not base64 throws.
  if (authority.is_object() && authority.value("data", Json()).is_string()) {
    auto pem = base64_decode(authority["data"].get<std::string>());
    if (!pem) throw ToolkitError("The CA of " + cluster_name + " is not base64");
    credentials.ca_pem = std::move(*pem);
  }
  return credentials;
}

KubectlApiProcessor EKSApiProcessor::eks_get_api_instance(const std::string& cluster_name) {
  const Json cluster = eks_describe_cluster(cluster_name);
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  auto token = auth::eks_token(cluster_name, credentials_, region_, now);
  if (!token) throw ToolkitError(token.error());
  KubectlApiProcessor::Connection connection;
  connection.api_server = cluster["endpoint"].get<std::string>();
  connection.token = *token;
  const Json authority = cluster.value("certificateAuthority", Json::object());
  // Here the CA data is passed as DescribeCluster gave it, still base64, and it defaults to an
  // empty string.
  if (authority.is_object()) connection.ssl_ca_cert = authority.value("data", "");
  return KubectlApiProcessor(connection, false);
}

}  // namespace morvane::toolkit
