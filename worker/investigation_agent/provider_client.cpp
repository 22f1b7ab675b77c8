#include "worker/investigation_agent/provider_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "common/json.h"
#include "common/provider_address.h"
#include "common/text.h"
#include "worker/investigation_agent/provider_streams.h"
#include "worker/investigation_agent/sse_parser.h"

namespace morvane::worker::investigation_agent {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A stream may pause while the model thinks; it is given up only after five
// minutes without a single byte.
constexpr long kIdleLimitSeconds = 300;
constexpr long kTotalTimeoutSeconds = 3600;
// How much of an error response is kept for its message.
constexpr size_t kMaxErrorBody = 64 * 1024;
constexpr size_t kMaxShownBody = 300;

constexpr std::string_view kLostConnection =
    "Connection to the model provider was lost before the answer was complete";

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::string trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

[[noreturn]] void throw_error(Provider provider, ProviderErrorKind kind, std::string message) {
  ProviderError::Details details;
  details.kind = kind;
  details.provider = provider;
  details.message = std::move(message);
  throw ProviderError(std::move(details));
}

// Thrown inside the stream reader when the stop token is set between events.
struct StopRequested {};

//! The state of one streamed request, shared with libcurl's callbacks. No
//! exception leaves a callback: it is kept here and rethrown after the
//! transfer.
struct Transfer {
  Transfer(Provider provider, CURL* handle, const StreamCallbacks& callbacks, StreamAccumulator& stream)
      : provider(provider), handle(handle), callbacks(callbacks), stream(stream) {}

  Provider provider;
  CURL* handle;
  const StreamCallbacks& callbacks;
  StreamAccumulator& stream;
  SseParser parser;
  long status = 0;
  bool body_started = false;
  std::string error_body;
  std::optional<std::string> retry_after;
  std::exception_ptr failure;
  bool cancelled = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->retry_after.reset();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (ascii_lower(trim(line.substr(0, colon))) == "retry-after") transfer->retry_after = trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (transfer->callbacks.stop.stop_requested()) throw StopRequested{};
    if (!transfer->body_started) {
      transfer->body_started = true;
      curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
    }
    if (transfer->status >= 300) {
      const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, transfer->error_body.size());
      transfer->error_body.append(data, std::min(room, length));
      return length;
    }
    transfer->parser.feed(std::string_view(data, length), [transfer](SseEvent&& event) {
      if (transfer->callbacks.stop.stop_requested()) throw StopRequested{};
      transfer->stream.on_event(event, transfer->callbacks.on_text);
    });
    return length;
  } catch (const StopRequested&) {
    transfer->cancelled = true;
  } catch (...) {
    transfer->failure = std::current_exception();
  }
  return 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->callbacks.stop.stop_requested()) return 0;
  transfer->cancelled = true;
  return 1;
}

CurlList request_headers(Provider provider, const std::string& api_key) {
  std::vector<std::string> lines = {"Content-Type: application/json", "Accept: text/event-stream",
                                    // No "100 Continue" round trip before a large body.
                                    "Expect:"};
  if (provider == Provider::anthropic) {
    lines.push_back("x-api-key: " + api_key);
    lines.push_back("anthropic-version: " + std::string(kAnthropicVersion));
  } else {
    lines.push_back("Authorization: Bearer " + api_key);
  }
  CurlList list(nullptr, &curl_slist_free_all);
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

}  // namespace

std::string_view provider_display_name(Provider provider) {
  return provider == Provider::anthropic ? "Anthropic" : "OpenAI";
}

namespace {

std::string compose_text(const ProviderError::Details& details) {
  if (details.kind != ProviderErrorKind::api) return details.message;
  std::string text = std::string(provider_display_name(details.provider)) + " API error";
  if (details.status != 0) text += " " + std::to_string(details.status);
  const std::string& label = !details.code.empty() ? details.code : details.type;
  if (!label.empty()) text += " (" + label + ")";
  return text + ": " + details.message;
}

}  // namespace

ProviderError::ProviderError(Details details) : std::runtime_error(compose_text(details)), details_(std::move(details)) {}

ProviderError provider_error_from_response(Provider provider, long status, std::string_view body,
                                           std::optional<std::string> retry_after) {
  const Json parsed = parse_json_or_discarded<Json>(body);
  ProviderError::Details details;
  const auto error = parsed.is_object() ? parsed.find("error") : parsed.end();
  if (parsed.is_object() && error != parsed.end() && error->is_object()) {
    details = error_details_from_object(provider, status, *error);
  } else {
    details.kind = ProviderErrorKind::api;
    details.provider = provider;
    details.status = status;
    std::string shown = trim(body);
    if (shown.size() > kMaxShownBody) shown = shown.substr(0, kMaxShownBody) + "...";
    details.message = shown.empty() ? "the response had no body" : shown;
  }
  if (details.message.empty()) details.message = "no error message";
  details.retry_after = std::move(retry_after);
  return ProviderError(std::move(details));
}

Json build_request_body(Provider provider, const ModelCall& call) {
  const bool has_tools = call.tools.is_array() && !call.tools.empty();
  if (provider == Provider::anthropic) {
    Json body = {{"model", call.model},
                 {"max_tokens", kAnthropicMaxTokens},
                 {"system", call.system},
                 {"messages", call.messages}};
    if (has_tools) body["tools"] = call.tools;
    body["stream"] = true;
    return body;
  }
  Json body = {{"model", call.model}, {"messages", call.messages}};
  if (has_tools) {
    body["tools"] = call.tools;
    body["tool_choice"] = "auto";
  }
  body["stream"] = true;
  return body;
}

Result<ProviderClient> ProviderClient::create(Provider provider, std::string api_key) {
  const char* variable = provider == Provider::anthropic ? kAnthropicBaseUrlVariable : kOpenAiBaseUrlVariable;
  const char* configured = std::getenv(variable);
  const std::string_view fallback = provider == Provider::anthropic ? kAnthropicDefaultBaseUrl : kOpenAiDefaultBaseUrl;
  const std::string_view base_url = configured != nullptr && *configured != '\0' ? configured : fallback;
  return create(provider, std::move(api_key), base_url);
}

Result<ProviderClient> ProviderClient::create(Provider provider, std::string api_key, std::string_view base_url) {
  const std::string name(provider_display_name(provider));
  if (has_control_characters(api_key)) return Failure{"The " + name + " API key contains control characters"};
  const char* variable = provider == Provider::anthropic ? kAnthropicBaseUrlVariable : kOpenAiBaseUrlVariable;
  auto address = check_provider_address(base_url, name, variable);
  if (!address) return Failure{address.error()};
  std::string endpoint = address->base + (provider == Provider::anthropic ? "/v1/messages" : "/chat/completions");
  return ProviderClient(provider, std::move(api_key), std::move(endpoint), address->loopback);
}

Json ProviderClient::stream(const ModelCall& call, const StreamCallbacks& callbacks) const {
  const std::string lost_connection(kLostConnection);
  if (callbacks.stop.stop_requested()) {
    throw_error(provider_, ProviderErrorKind::cancelled, "The request to the model provider was cancelled");
  }
  const std::string body = to_json_text(build_request_body(provider_, call));
  CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw_error(provider_, ProviderErrorKind::network, "The HTTP client could not start");
  CurlList headers = request_headers(provider_, api_key_);
  auto stream = make_stream_accumulator(provider_);
  Transfer transfer(provider_, curl.get(), callbacks, *stream);
  char error_text[CURL_ERROR_SIZE] = {};

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, endpoint_.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, loopback_ ? "http,https" : "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // A loopback address is never sent through a proxy.
  if (loopback_) curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kIdleLimitSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "morvane");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(handle);
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.cancelled) {
    throw_error(provider_, ProviderErrorKind::cancelled, "The request to the model provider was cancelled");
  }
  long status = transfer.status;
  if (status == 0) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && (code == CURLE_OK || !transfer.error_body.empty())) {
    throw provider_error_from_response(provider_, status, transfer.error_body, transfer.retry_after);
  }
  if (code != CURLE_OK) {
    const std::string cause = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (transfer.body_started || (status >= 200 && status < 300)) {
      throw_error(provider_, ProviderErrorKind::incomplete, lost_connection + " (" + cause + ")");
    }
    throw_error(provider_, ProviderErrorKind::network,
                "Could not reach the " + std::string(provider_display_name(provider_)) + " API: " + cause);
  }
  if (!stream->finished()) throw_error(provider_, ProviderErrorKind::incomplete, lost_connection);
  return stream->message();
}

}  // namespace morvane::worker::investigation_agent
