// The interface's HTTP client: https addresses only, redirects only to https,
// time-outs always set, TLS always verified. A request is a resource id:
// fetch (prepare) -> fetch_send (perform, answers status and headers) ->
// fetch_read_body (answers the body as base64 text and frees the id).
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/storage/base64.h"
#include "shell/platform/app.h"
#include "shell/platform/permissions.h"
#include "shell/platform/plugins/plugins.h"

namespace shell::platform {

namespace {

constexpr long kDefaultConnectTimeoutMs = 30'000;
constexpr long kTotalTimeoutMs = 300'000;
constexpr long kDefaultMaxRedirections = 20;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = kDefaultConnectTimeoutMs;
  long max_redirections = kDefaultMaxRedirections;
  std::atomic<bool> cancelled{false};
  std::string response_body;
};

class FetchResources {
 public:
  uint64_t add(std::shared_ptr<FetchRequest> request) {
    std::lock_guard lock(mutex_);
    uint64_t rid = next_++;
    requests_[rid] = std::move(request);
    return rid;
  }
  std::shared_ptr<FetchRequest> get(uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(rid);
    return it == requests_.end() ? nullptr : it->second;
  }
  std::shared_ptr<FetchRequest> take(uint64_t rid) {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return nullptr;
    auto request = std::move(it->second);
    requests_.erase(it);
    return request;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<FetchRequest>> requests_;
  uint64_t next_ = 1;
};

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;


std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

struct Response {
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string* body = nullptr;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<Response*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue) starts over.
    response->headers.clear();
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    response->status_text = second == std::string_view::npos ? std::string() : trim(line.substr(second + 1));
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Response*>(user)->body->append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<FetchRequest*>(user)->cancelled.load() ? 1 : 0;
}

CommandOutcome perform(uint64_t rid, FetchRequest& request) {
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return morvane::Failure{"Failed to fetch " + request.url + ": the HTTP client could not start"};
  CurlList headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  }
  Response response;
  request.response_body.clear();
  response.body = &request.response_body;
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.max_redirections > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirections);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (!request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_ABORTED_BY_CALLBACK) return morvane::Failure{"Request cancelled"};
  if (code != CURLE_OK) {
    std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return morvane::Failure{fmt::format("Failed to fetch {}: {}", request.url, cause)};
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective_url = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url);

  Json headers_json = Json::array();
  for (auto& [name, value] : response.headers) headers_json.push_back(Json::array({name, value}));
  return Json{{"status", response.status},
              {"statusText", response.status_text},
              {"url", effective_url != nullptr ? effective_url : request.url},
              {"headers", std::move(headers_json)},
              {"rid", rid}};
}

struct FetchArgs {
  std::shared_ptr<FetchRequest> request;
  static FetchArgs read(const ArgReader& r) {
    Json config = r.object("clientConfig");
    ArgReader c(config, r.command());
    auto request = std::make_shared<FetchRequest>();
    request->method = c.opt_str("method").value_or("GET");
    request->url = c.str("url");
    if (auto headers = c.opt_array("headers")) {
      for (const auto& pair : *headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          throw ArgumentError("invalid args `headers` for command `" + r.command() +
                              "`: expected [name, value] pairs of strings");
        }
        request->headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    if (auto data = c.opt_array("data")) {
      for (const auto& byte : *data) {
        if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255) {
          throw ArgumentError("invalid args `data` for command `" + r.command() + "`: expected byte values");
        }
        request->body.push_back(static_cast<char>(byte.get<uint64_t>()));
      }
    }
    if (auto timeout = c.opt_u32("connectTimeout")) request->connect_timeout_ms = static_cast<long>(*timeout);
    if (auto redirections = c.opt_u32("maxRedirections")) request->max_redirections = static_cast<long>(*redirections);
    return {std::move(request)};
  }
};

struct RidArgs {
  uint64_t rid;
  static RidArgs read(const ArgReader& r) { return {r.u64("rid")}; }
};

}  // namespace

void register_http_plugin(CommandRegistry& registry) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto resources = std::make_shared<FetchResources>();

  registry.add_async<FetchArgs>("plugin:http|fetch", [resources](const FetchArgs& args, CommandContext&) -> CommandOutcome {
    if (!is_fetch_url_allowed(args.request->url)) {
      return morvane::Failure{"url not allowed: " + args.request->url + " (only https addresses may be fetched)"};
    }
    return Json(resources->add(args.request));
  });
  registry.add_async<RidArgs>("plugin:http|fetch_send", [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
    auto request = resources->get(args.rid);
    if (!request) return morvane::Failure{fmt::format("No request with id {}", args.rid)};
    if (request->cancelled) return morvane::Failure{"Request cancelled"};
    return perform(args.rid, *request);
  });
  registry.add_async<RidArgs>("plugin:http|fetch_read_body",
                              [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
                                auto request = resources->take(args.rid);
                                if (!request) return morvane::Failure{fmt::format("No request with id {}", args.rid)};
                                return Json(morvane::base64_encode(request->response_body));
                              });
  registry.add_async<RidArgs>("plugin:http|fetch_cancel", [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
    if (auto request = resources->get(args.rid)) request->cancelled = true;
    return Json();
  });
  registry.add_async<RidArgs>("plugin:http|fetch_cancel_body",
                              [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
                                (void)resources->take(args.rid);
                                return Json();
                              });
}

}  // namespace shell::platform
