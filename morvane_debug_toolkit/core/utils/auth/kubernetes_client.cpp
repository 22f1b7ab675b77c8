/*
 * Reads one context's cluster address and credentials from a kubeconfig, then lists Kubernetes API
 * collections page by page with them. credentials_from_kubeconfig resolves the current context, or
 * else the first one listed, to its cluster and user entries. It refuses file-based, plugin-based
 * and basic-auth fields and base64-decodes the inline PEM data. walk() builds the collection
 * address from path segments and fetches pages with limit and continue marks under one overall
 * deadline, passing every page and item through the caller's WalkBound. list() runs walk() with
 * its own bound, gathers the items, and turns any exception into a Failure.
 */
#include "core/utils/auth/kubernetes_client.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "common/storage/yaml_json.h"
#include "core/framework/walk_bound.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::auth {

namespace {

// The kubeconfig's size is checked against this before any YAML parsing.
constexpr size_t kMaxKubeconfigBytes = 1024 * 1024;
// This caps each page's answer, not the whole listing.
constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// Returns the `member` object of the first entry in `list` whose name equals `name`. A later entry
// with the same name is never looked at. A missing list, no match, or a member that is not an
// object gives nullptr.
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

// A missing or non-string member reads as empty text.
std::string text_of(const OrderedJson& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An absent or empty field is an empty success, so optional PEM data stays optional. Only text
// that is present but not base64 fails, and the failure names the field.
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
  // Without a current-context, the first context's name is used; for example, contexts [{name:
  // "a"}, {name: "b"}] gives "a". A current-context that names no listed context does not fall
  // back.
  if (context_name.empty() && contexts != config.end() && contexts->is_array() && !contexts->empty()) {
    context_name = text_of((*contexts)[0], "name");
  }
  const OrderedJson* context = named_entry(config, "contexts", context_name, "context");
  if (context == nullptr) return Failure{"the kubeconfig has no current context"};
  const OrderedJson* cluster = named_entry(config, "clusters", text_of(*context, "cluster"), "cluster");
  const OrderedJson* user = named_entry(config, "users", text_of(*context, "user"), "user");
  if (cluster == nullptr || user == nullptr) return Failure{"the kubeconfig's context names no cluster or user"};

  // These fields fail the whole kubeconfig rather than being ignored. Each is checked in both the
  // cluster and the user entry.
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
  // Failures are reported in the order CA, certificate, key, and only the first is returned.
  for (const auto* part : {&ca, &certificate, &key}) {
    if (!*part) return Failure{part->error()};
  }
  credentials.ca_pem = std::move(*ca);
  credentials.client_certificate_pem = std::move(*certificate);
  credentials.client_key_pem = std::move(*key);
  credentials.bearer_token = text_of(*user, "token");
  // A token alone is enough. Without a token, both the certificate and the key are needed. An
  // empty CA is allowed.
  if (credentials.bearer_token.empty() &&
      (credentials.client_certificate_pem.empty() || credentials.client_key_pem.empty())) {
    return Failure{"the kubeconfig's user has neither a token nor a client certificate and key"};
  }
  return credentials;
}

KubernetesRestClient::KubernetesRestClient(KubernetesCredentials credentials, std::chrono::seconds timeout)
    : credentials_(std::move(credentials)), timeout_(timeout) {}

namespace {

//! Who answers, in the failure texts.
constexpr std::string_view kCluster = "the cluster";

//! One page of a listing as the cluster answered it: its JSON object, or a
//! failure in the walk's words (status and the cluster's words).
Json page_answer(const http::Request& request) {
  // A transport failure, a non-success status or an HTML page throws. A JSON object whose "items"
  // is neither an array nor null is not a listing, but an object with no "items" member is
  // accepted.
  auto answer = http::send(request);
  if (!answer) throw std::runtime_error(answer.error().text);
  const http::Response& response = *answer;
  if (!response.success() || is_html_answer(response)) {
    throw std::runtime_error(vendor_unexpected_answer_text(kCluster, response, "the API's answer"));
  }
  auto parsed = http::parse_json(response.body);
  if (!parsed) throw std::runtime_error(vendor_not_json_text(kCluster, response, parsed.error(), "the API's answer"));
  if (!parsed->is_object() || (parsed->contains("items") && !(*parsed)["items"].is_array() &&
                               !(*parsed)["items"].is_null())) {
    throw std::runtime_error(std::string(kCluster) + " answered " + std::to_string(response.status) +
                             " with JSON that is not a listing");
  }
  return std::move(*parsed);
}

}  // namespace

void KubernetesRestClient::walk(const std::vector<std::string>& segments, extractors::WalkBound& walk,
                                const std::function<void(Json&& item)>& keep) const {
  // The server is parsed again here because the client can be constructed from credentials that
  // never went through credentials_from_kubeconfig.
  auto base = http::Url::parse(credentials_.server);
  if (!base || base->scheme() != "https") throw std::runtime_error("the cluster's server is not an https address");
  for (const auto& segment : segments) base->segment(segment);
  if (!base->problem().empty()) throw std::runtime_error("the cluster path is not usable: " + base->problem());
  // The deadline is fixed once for the whole walk; each page gets only what is left of it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  const auto fetch = [&](const std::string& next) {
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
    // For example, with a 90 s timeout and 85 s spent on earlier pages, the next page gets 5000
    // ms, and its connect timeout is also cut to at most that.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the cluster listing " + base->describe() + " took too long");
    request.total_timeout = left;
    request.connect_timeout = std::min(request.connect_timeout, left);
    request.max_answer_bytes = kMaxAnswerBytes;
    return page_answer(request);
  };

  // The listing is begun before the first read_page.
  walk.begin_listing();
  std::string next;
  for (bool first = true;; first = false) {
    // A listing whose first page fails failed whole: its cause alone is told.
    std::string cause;
    Json answer;
    try {
      answer = walk.read_page([&] {
        try {
          return fetch(next);
        } catch (const std::exception& error) {
          // The cause is recorded before the exception is rethrown, so it survives if read_page
          // reports the failed page as WalkPageFailed.
          cause = error.what();
          throw;
        }
      });
    } catch (const extractors::WalkPageFailed&) {
      // On a later page, or with no recorded cause, WalkPageFailed is passed on as it is.
      if (first && !cause.empty()) throw std::runtime_error(cause);
      throw;
    }
    // Missing or malformed "items" read as an empty page.
    Json items = answer.value("items", Json::array());
    if (!items.is_array()) items = Json::array();
    const Json metadata = answer.value("metadata", Json::object());
    const Json continued = metadata.is_object() ? metadata.value("continue", Json()) : Json();
    // The continue mark comes from metadata.continue; a non-string mark reads as empty and ends
    // the walk.
    const std::string mark = continued.is_string() ? continued.get<std::string>() : std::string();
    // The page and its mark are checked before any of its items is kept.
    walk.check_page(items, mark);
    for (size_t index = 0; index < items.size(); ++index) {
      // Other listings of the walk may hold more: how many were left is
      // not known.
      if (!walk.admit()) walk.cut();
      // Items are moved out of the page, so the page's array holds only moved-from values
      // afterward.
      keep(std::move(items[index]));
    }
    if (mark.empty()) return;
    // The mark is handed to the bound before the next loop iteration fetches with it.
    walk.follow(mark);
    next = mark;
  }
}

Result<std::vector<Json>> KubernetesRestClient::list(const std::vector<std::string>& segments) const {
  // The cast makes the item limit multiply in size_t rather than int.
  extractors::WalkBound bound("items", static_cast<size_t>(kMaxPages) * kPageLimit);
  std::vector<Json> items;
  try {
    walk(segments, bound, [&](Json&& item) { items.push_back(std::move(item)); });
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
  return items;
}

}  // namespace morvane::toolkit::auth
