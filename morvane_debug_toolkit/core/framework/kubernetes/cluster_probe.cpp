/*
 * Before kubectl runs, checks whether the cluster of a kubeconfig's current context answers GET
 * version, using only what the file gives directly: server, CA, client certificate and key, and
 * bearer token. Any setting the probe does not mirror returns the default ClusterProbe and leaves
 * the outcome to kubectl. A silent cluster is told as timed out, and a 429 or 5xx as refused with
 * its asked wait, which busy_cluster_refusal turns into a message when it outruns the deadline.
 */
#include "core/framework/kubernetes/cluster_probe.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>
#include <algorithm>
#include <utility>

#include "common/command/kubectl_guard.h"
#include "common/http/client.h"
#include "common/text.h"
#include "common/storage/base64.h"
#include "common/storage/read_file.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

//! The largest CA, certificate or key file read for the probe.
constexpr std::uintmax_t kMaxPemFileBytes = 1024 * 1024;

//! The entry of `list` (a kubeconfig's clusters, users or contexts) named
//! `name`, its inner member `inner`; the only one when the list has one.
const Json* named(const Json& config, const char* list, const std::string& name, const char* inner) {
  const auto found = config.find(list);
  if (found == config.end() || !found->is_array()) return nullptr;
  const Json* chosen = nullptr;
  for (const auto& entry : *found) {
    if (!entry.is_object()) continue;
    // With no break, the last entry with the name wins; an empty name picks an entry only when the
    // list has exactly one.
    if (entry.value("name", Json()) == name || (found->size() == 1 && name.empty())) chosen = &entry;
  }
  if (chosen == nullptr || !chosen->contains(inner) || !(*chosen)[inner].is_object()) return nullptr;
  return &(*chosen)[inner];
}

std::string text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

//! The PEM text of a kubeconfig member given as base64 data (`data_key`)
//! or as a file (`file_key`); empty when neither; none when it cannot be
//! read (kubectl then tells why).
std::optional<std::string> pem_of(const Json& object, const char* data_key, const char* file_key) {
  // Inline base64 data takes precedence over a file path; data that does not decode gives none.
  if (const std::string data = text_of(object, data_key); !data.empty()) {
    auto decoded = base64_decode(data);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  const std::string file = text_of(object, file_key);
  if (file.empty()) return std::string();
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // A file that cannot be sized, or is over 1 MiB, gives none without being read.
  if (error || size > kMaxPemFileBytes) return std::nullopt;
  auto read = storage::read_file(file);
  if (!read) return std::nullopt;
  return std::move(*read);
}

bool proxy_in_environment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(name);
    // A variable set to the empty text counts as unset.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

//! The wait a busy cluster asked for as kubectl reads it: Retry-After in
//! whole seconds, uncapped (kubectl sleeps it out); else the client's reading
//! of the answer's headers.
std::chrono::milliseconds asked_wait(const http::Response& response) {
  for (const auto& [name, value] : response.headers) {
    if (ascii_lower(name) != "retry-after") continue;
    const std::string_view text = trim(value);
    // Only a whole number of up to nine digits is read here, which keeps stol in range of a 32-bit
    // long. "120" gives 120 s, while "1.5" falls through to http::retry_wait.
    if (!text.empty() && text.size() <= 9 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::chrono::seconds(std::stol(std::string(text)));
    }
  }
  return http::retry_wait(response.headers, 0, std::chrono::system_clock::now());
}

}  // namespace

ClusterProbe probe_cluster_version(const Json& config, const CallDeadline& deadline) {
  ClusterProbe left;
  // `left` is the default ClusterProbe, returned wherever the probe steps aside.
  if (!config.is_object() || proxy_in_environment()) return left;
  const std::string current = text_of(config, "current-context");
  const Json* context = named(config, "contexts", current, "context");
  if (context == nullptr) return left;
  const Json* cluster = named(config, "clusters", text_of(*context, "cluster"), "cluster");
  const Json* user = named(config, "users", text_of(*context, "user"), "user");
  if (cluster == nullptr) return left;
  static const Json kNoUser = Json::object();
  // A context naming no usable user is probed without a client certificate, key or token.
  if (user == nullptr) user = &kNoUser;
  // What the probe cannot do as kubectl does is left to kubectl.
  for (const char* key : {"proxy-url", "tls-server-name"}) {
    if (!text_of(*cluster, key).empty()) return left;
  }
  for (const char* key : {"exec", "auth-provider", "username", "password", "tokenFile", "as"}) {
    if (user->contains(key) && !(*user)[key].is_null()) return left;
  }
  const std::string server = text_of(*cluster, "server");
  if (server.empty()) return left;
  http::Request request;
  try {
    request = http::Request::get(address_of(server, {"version"}, "Kubernetes"));
  } catch (const std::exception&) {
    return left;
  }
  const auto ca = pem_of(*cluster, "certificate-authority-data", "certificate-authority");
  const auto certificate = pem_of(*user, "client-certificate-data", "client-certificate");
  const auto key = pem_of(*user, "client-key-data", "client-key");
  // A PEM that could not be decoded or read stops the probe; an empty one, with neither member
  // given, does not.
  if (!ca || !certificate || !key) return left;
  request.ca_pem = *ca;
  request.client_certificate_pem = *certificate;
  request.client_key_pem = *key;
  // Only a JSON true turns verification off; the text "true" leaves it on.
  request.verify_tls = !(cluster->value("insecure-skip-tls-verify", Json(false)) == true);
  if (const std::string token = text_of(*user, "token"); !token.empty()) {
    request.headers = {{"Authorization", "Bearer " + token}};
  }
  request.max_answer_bytes = 1024 * 1024;
  // The time-outs are cut to what is left of the caller's deadline, so the probe's time counts
  // against it.
  auto response = http::send(deadline.bound(std::move(request)));
  if (!response) {
    const auto kind = response.error().kind;
    if (kind == http::ErrorKind::timeout || kind == http::ErrorKind::idle) {
      return {ClusterProbe::Outcome::timed_out, "the cluster could not be read: " + response.error().cause};
    }
    // Only a time-out or idle failure is told; any other transport failure is left to kubectl.
    return left;
  }
  // kubectl waits out a busy cluster's Retry-After: that answer is told now.
  if (response->status == 429 || response->status >= 500) {
    return {ClusterProbe::Outcome::refused, vendor_failure_text("the cluster", *response), asked_wait(*response)};
  }
  // Every other status, 401 and 404 included, counts as answered.
  return {ClusterProbe::Outcome::answered, {}};
}

std::optional<std::string> busy_cluster_refusal(const ClusterProbe& probe, const CallDeadline& deadline) {
  // A refusal is told only when its wait reaches what is left. With 90 s left, Retry-After 300 is
  // told, while Retry-After 5 is not and is left to kubectl.
  if (probe.outcome != ClusterProbe::Outcome::refused || !deadline.passed_by(probe.retry_wait)) return std::nullopt;
  std::string text = probe.text;
  if (!text.empty() && text.front() >= 'a' && text.front() <= 'z') text.front() = static_cast<char>(text.front() - 'a' + 'A');
  // The full budget, truncated to whole seconds, is named rather than the time left: a 120 s
  // deadline reads "120 s".
  const auto budget = std::chrono::duration_cast<std::chrono::seconds>(deadline.budget()).count();
  return text + "; that is past what is left of the command's " + std::to_string(budget) +
         " s, so kubectl was not run.";
}

std::filesystem::path kubeconfig_path(const std::filesystem::path& home) {
  const char* value = std::getenv("KUBECONFIG");
  if (value != nullptr && *value != '\0') {
    std::vector<std::filesystem::path> paths;
    const std::string_view list(value);
    for (size_t start = 0; start <= list.size();) {
      // Splits on ':' and skips empty pieces, so "a::b:" gives a and b.
      const size_t end = std::min(list.find(':', start), list.size());
      if (end > start) paths.emplace_back(std::string(list.substr(start, end - start)));
      start = end + 1;
    }
    for (const auto& path : paths) {
      std::error_code error;
      if (std::filesystem::is_regular_file(path, error)) return path;
    }
    // When no listed path is a regular file, the first one is returned; an empty or colons-only
    // KUBECONFIG falls back to the home file.
    if (!paths.empty()) return paths.front();
  }
  return home / ".kube" / "config";
}

Json kubeconfig_at(const std::filesystem::path& path, const std::string& context) {
  auto read = command::read_kubeconfig(path);
  if (!read || !read->is_object()) return Json();
  // Reparsed from its dump; the false argument makes a bad parse give a non-object value instead
  // of throwing, which the next check catches.
  Json config = Json::parse(read->dump(), nullptr, false);
  if (!config.is_object()) return Json();
  // A non-empty context overrides the file's current-context, so probe_cluster_version follows it.
  if (!context.empty()) config["current-context"] = context;
  return config;
}

}  // namespace morvane::toolkit
