#include "core/utils/auth/kubernetes_client.h"

#include <utility>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "common/storage/yaml_json.h"

namespace morvane::toolkit::auth {

namespace {

constexpr size_t kMaxKubeconfigBytes = 1024 * 1024;
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

const OrderedJson* named_entry(const OrderedJson& config, const char* list, const std::string& name,
                               const char* member) {
  const auto found = config.find(list);
  if (found == config.end() || !found->is_array()) return nullptr;
  for (const auto& entry : *found) {
    if (entry.is_object() && entry.value("name", OrderedJson()) == name) {
      const auto inner = entry.find(member);
      return inner != entry.end() && inner->is_object() ? &*inner : nullptr;
    }
  }
  return nullptr;
}

std::string text_of(const OrderedJson& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Result<std::string> decoded(const OrderedJson& object, const char* name) {
  const std::string text = text_of(object, name);
  if (text.empty()) return std::string();
  auto bytes = base64_decode(text);
  if (!bytes) return Failure{std::string("the kubeconfig's ") + name + " is not base64"};
  return std::move(*bytes);
}

}  // namespace

Result<KubernetesCredentials> credentials_from_kubeconfig(std::string_view kubeconfig) {
  if (kubeconfig.size() > kMaxKubeconfigBytes) return Failure{"the kubeconfig is larger than 1 MiB"};
  auto parsed = storage::parse_yaml(kubeconfig);
  if (!parsed) return Failure{"the kubeconfig is not YAML: " + parsed.error()};
  const OrderedJson& config = *parsed;
  if (!config.is_object()) return Failure{"the kubeconfig is not a mapping"};

  std::string context_name = text_of(config, "current-context");
  const auto contexts = config.find("contexts");
  if (context_name.empty() && contexts != config.end() && contexts->is_array() && !contexts->empty()) {
    context_name = text_of((*contexts)[0], "name");
  }
  const OrderedJson* context = named_entry(config, "contexts", context_name, "context");
  if (context == nullptr) return Failure{"the kubeconfig has no current context"};
  const OrderedJson* cluster = named_entry(config, "clusters", text_of(*context, "cluster"), "cluster");
  const OrderedJson* user = named_entry(config, "users", text_of(*context, "user"), "user");
  if (cluster == nullptr || user == nullptr) return Failure{"the kubeconfig's context names no cluster or user"};

  for (const char* refused : {"certificate-authority", "client-certificate", "client-key", "tokenFile", "exec",
                              "auth-provider", "username", "password"}) {
    if (cluster->contains(refused) || user->contains(refused)) {
      return Failure{std::string("the kubeconfig's ") + refused + " is not supported"};
    }
  }
  KubernetesCredentials credentials;
  credentials.server = text_of(*cluster, "server");
  auto server = http::Url::parse(credentials.server);
  if (!server || server->scheme() != "https") return Failure{"the kubeconfig's server is not an https address"};
  auto ca = decoded(*cluster, "certificate-authority-data");
  auto certificate = decoded(*user, "client-certificate-data");
  auto key = decoded(*user, "client-key-data");
  for (const auto* part : {&ca, &certificate, &key}) {
    if (!*part) return Failure{part->error()};
  }
  credentials.ca_pem = std::move(*ca);
  credentials.client_certificate_pem = std::move(*certificate);
  credentials.client_key_pem = std::move(*key);
  credentials.bearer_token = text_of(*user, "token");
  if (credentials.bearer_token.empty() &&
      (credentials.client_certificate_pem.empty() || credentials.client_key_pem.empty())) {
    return Failure{"the kubeconfig's user has neither a token nor a client certificate and key"};
  }
  return credentials;
}

KubernetesRestClient::KubernetesRestClient(KubernetesCredentials credentials, std::chrono::seconds timeout)
    : credentials_(std::move(credentials)), timeout_(timeout) {}

Result<std::vector<Json>> KubernetesRestClient::list(const std::vector<std::string>& segments) const {
  auto base = http::Url::parse(credentials_.server);
  if (!base || base->scheme() != "https") return Failure{"the cluster's server is not an https address"};
  for (const auto& segment : segments) base->segment(segment);
  if (!base->problem().empty()) return Failure{"the cluster path is not usable: " + base->problem()};
  const auto deadline = std::chrono::steady_clock::now() + timeout_;

  std::vector<Json> items;
  std::string next;
  for (int page = 0; page < kMaxPages; ++page) {
    http::Url url = *base;
    url.query("limit", std::to_string(kPageLimit));
    if (!next.empty()) url.query("continue", next);
    http::Request request = http::Request::get(std::move(url));
    request.ca_pem = credentials_.ca_pem;
    request.client_certificate_pem = credentials_.client_certificate_pem;
    request.client_key_pem = credentials_.client_key_pem;
    if (!credentials_.bearer_token.empty()) {
      request.headers.emplace_back("Authorization", "Bearer " + credentials_.bearer_token);
    }
    request.headers.emplace_back("Accept", "application/json");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure{"the cluster listing " + base->describe() + " took too long"};
    request.total_timeout = left;
    request.max_answer_bytes = kMaxAnswerBytes;
    auto answer = http::fetch_json(request);
    if (!answer) return Failure{answer.error().text};
    if (!answer->is_object()) return Failure{"the cluster answered " + base->describe() + " with no object"};
    for (auto& item : answer->value("items", Json::array())) items.push_back(std::move(item));
    next = answer->value("metadata", Json::object()).value("continue", "");
    if (next.empty()) return items;
  }
  return items;
}

}  // namespace morvane::toolkit::auth
