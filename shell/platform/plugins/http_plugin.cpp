// The interface's HTTP client, on the one HTTP client: https addresses only,
// time-outs always set, TLS always verified, answers at most 8 MiB. Redirects
// are followed only within the same host (the interface fetches the product's
// own services, which do not send it elsewhere). A request is a resource id:
// fetch (prepare) -> fetch_send (perform, answers status and headers) ->
// fetch_read_body (answers the body as base64 text and frees the id). At most
// 32 requests are held: a new one drops the oldest, so requests whose body is
// never read do not pile up; a failed send frees its request at once.
#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/http/cancel.h"
#include "common/http/client.h"
#include "common/http/status.h"
#include "common/storage/base64.h"
#include "shell/platform/app.h"
#include "shell/platform/permissions.h"
#include "shell/platform/plugins/plugins.h"

namespace shell::platform {

namespace {

constexpr std::chrono::milliseconds kTotalTimeout{300'000};
constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;
constexpr size_t kMaxHeldRequests = 32;

struct FetchRequest {
  //! The address as the interface gave it.
  std::string address;
  morvane::http::Request request;
  morvane::http::CancelToken cancel;
  std::atomic<bool> sent{false};
  std::string response_body;
};

class FetchResources {
 public:
  uint64_t add(std::shared_ptr<FetchRequest> request) {
    std::lock_guard lock(mutex_);
    while (requests_.size() >= kMaxHeldRequests) {
      // The oldest first: a send still running on it stops.
      requests_.begin()->second->cancel.cancel();
      requests_.erase(requests_.begin());
    }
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
  std::map<uint64_t, std::shared_ptr<FetchRequest>> requests_;  // by id, so the oldest first
  uint64_t next_ = 1;
};

CommandOutcome perform(uint64_t rid, FetchRequest& fetch) {
  auto answer = morvane::http::send(fetch.request);
  if (!answer) {
    if (answer.error().kind == morvane::http::ErrorKind::cancelled) return morvane::Failure{"Request cancelled"};
    return morvane::Failure{"Failed to fetch " + answer.error().text};
  }
  fetch.response_body = std::move(answer->body);
  Json headers = Json::array();
  for (auto& [name, value] : answer->headers) headers.push_back(Json::array({name, value}));
  const bool redirected = answer->url.text() != fetch.request.url.text();
  return Json{{"status", answer->status},
              {"statusText", std::string(morvane::http::reason_phrase(answer->status))},
              {"url", redirected ? answer->url.text() : fetch.address},
              {"headers", std::move(headers)},
              {"rid", rid}};
}

struct FetchArgs {
  std::shared_ptr<FetchRequest> fetch;
  static FetchArgs read(const ArgReader& r) {
    Json config = r.object("clientConfig");
    ArgReader c(config, r.command());
    auto fetch = std::make_shared<FetchRequest>();
    morvane::http::Request& request = fetch->request;
    request.method = c.opt_str("method").value_or("GET");
    fetch->address = c.str("url");
    if (auto headers = c.opt_array("headers")) {
      for (const auto& pair : *headers) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
          throw ArgumentError("invalid args `headers` for command `" + r.command() +
                              "`: expected [name, value] pairs of strings");
        }
        request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    if (auto data = c.opt_array("data")) {
      std::string bytes;
      bytes.reserve(data->size());
      for (const auto& byte : *data) {
        if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255) {
          throw ArgumentError("invalid args `data` for command `" + r.command() + "`: expected byte values");
        }
        bytes.push_back(static_cast<char>(byte.get<uint64_t>()));
      }
      if (!bytes.empty()) request.body = morvane::http::Body::raw("", std::move(bytes));
    }
    // 0 keeps the default.
    if (auto timeout = c.opt_u32("connectTimeout"); timeout && *timeout > 0) {
      request.connect_timeout = std::chrono::milliseconds(*timeout);
    }
    request.follow_redirects = c.opt_u32("maxRedirections").value_or(1) > 0;
    request.total_timeout = kTotalTimeout;
    request.max_answer_bytes = kMaxAnswerBytes;
    request.cancel = &fetch->cancel;
    return {std::move(fetch)};
  }
};

struct RidArgs {
  uint64_t rid;
  static RidArgs read(const ArgReader& r) { return {r.u64("rid")}; }
};

}  // namespace

void register_http_plugin(CommandRegistry& registry) {
  auto resources = std::make_shared<FetchResources>();

  registry.add_async<FetchArgs>("plugin:http|fetch", [resources](const FetchArgs& args, CommandContext&) -> CommandOutcome {
    FetchRequest& fetch = *args.fetch;
    if (!is_fetch_url_allowed(fetch.address)) {
      return morvane::Failure{"url not allowed: " + fetch.address + " (only https addresses may be fetched)"};
    }
    auto url = morvane::http::Url::parse(fetch.address);
    if (!url) return morvane::Failure{"url not allowed: " + url.error()};
    fetch.request.url = std::move(url).value();
    return Json(resources->add(args.fetch));
  });
  registry.add_async<RidArgs>("plugin:http|fetch_send", [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
    auto fetch = resources->get(args.rid);
    if (!fetch) return morvane::Failure{fmt::format("No request with id {}", args.rid)};
    if (fetch->cancel.cancelled()) return morvane::Failure{"Request cancelled"};
    if (fetch->sent.exchange(true)) return morvane::Failure{fmt::format("Request {} was already sent", args.rid)};
    auto outcome = perform(args.rid, *fetch);
    // Nobody reads the body of a request that failed.
    if (!outcome.ok()) (void)resources->take(args.rid);
    return outcome;
  });
  registry.add_async<RidArgs>("plugin:http|fetch_read_body",
                              [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
                                auto fetch = resources->take(args.rid);
                                if (!fetch) return morvane::Failure{fmt::format("No request with id {}", args.rid)};
                                return Json(morvane::base64_encode(fetch->response_body));
                              });
  registry.add_async<RidArgs>("plugin:http|fetch_cancel", [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
    if (auto fetch = resources->get(args.rid)) fetch->cancel.cancel();
    return Json();
  });
  registry.add_async<RidArgs>("plugin:http|fetch_cancel_body",
                              [resources](const RidArgs& args, CommandContext&) -> CommandOutcome {
                                if (auto fetch = resources->take(args.rid)) fetch->cancel.cancel();
                                return Json();
                              });
}

}  // namespace shell::platform
