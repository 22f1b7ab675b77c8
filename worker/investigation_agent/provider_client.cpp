/*
 * Sends one model call to Anthropic or OpenAI as a streaming HTTP POST and assembles the
 * server-sent events into a single message. ProviderClient::create picks the base address (a
 * non-empty environment variable or the default), checks the key and address, and fixes the
 * endpoint URL. stream builds the JSON body with build_request_body and adds provider-specific
 * auth headers. It then feeds each received chunk through an SseParser into a provider-specific
 * accumulator. Cancellation, transport, limit and error-status failures are thrown as
 * ProviderError, and a stop token cancels both the transfer and event handling.
 */
#include "worker/investigation_agent/provider_client.h"

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <utility>

#include "common/http/client.h"
#include "common/json.h"
#include "common/http/provider_address.h"
#include "common/text.h"
#include "worker/investigation_agent/provider_streams.h"
#include "worker/investigation_agent/sse_parser.h"

namespace morvane::worker::investigation_agent {

namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::hours kTotalTimeout{1};
// How much of an error response is kept for its message.
constexpr size_t kMaxErrorBody = 64 * 1024;
// A non-JSON error body is trimmed, then cut to this many characters followed by "...".
constexpr size_t kMaxShownBody = 300;

constexpr std::string_view kLostConnection =
    "Connection to the model provider was lost before the answer was complete";
constexpr std::string_view kCancelled = "The request to the model provider was cancelled";

// Leaves status, code and type at their defaults; callers here never pass the api kind, so
// compose_text returns the message unchanged.
[[noreturn]] void throw_error(Provider provider, ProviderErrorKind kind, std::string message) {
  ProviderError::Details details;
  details.kind = kind;
  details.provider = provider;
  details.message = std::move(message);
  throw ProviderError(std::move(details));
}

// Whole mebibytes read as "N MiB", anything else as raw bytes: 2097152 gives "2 MiB", 1000 gives
// "1000 bytes".
std::string describe_bytes(size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Whole seconds read as "N s", anything else in milliseconds: 90000 gives "90 s", 1500 gives "1500
// ms".
std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Thrown inside the stream reader when the stop token is set between events.
struct StopRequested {};

// Anthropic takes the key in x-api-key plus a version header, and the other provider takes a
// Bearer token; both ask for an event stream.
http::Headers request_headers(Provider provider, const std::string& api_key) {
  http::Headers headers = {{"Accept", "text/event-stream"}};
  if (provider == Provider::anthropic) {
    headers.emplace_back("x-api-key", api_key);
    headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  } else {
    headers.emplace_back("Authorization", "Bearer " + api_key);
  }
  return headers;
}

}  // namespace

// Any provider other than anthropic is shown as "OpenAI".
std::string_view provider_display_name(Provider provider) {
  return provider == Provider::anthropic ? "Anthropic" : "OpenAI";
}

namespace {

// Only api-kind errors get a prefix, and code is preferred over type. For example, anthropic,
// status 429, empty code, type "rate_limit_error" and message "slow down" give "Anthropic API
// error 429 (rate_limit_error): slow down". A status of 0 is left out.
std::string compose_text(const ProviderError::Details& details) {
  if (details.kind != ProviderErrorKind::api) return details.message;
  std::string text = std::string(provider_display_name(details.provider)) + " API error";
  if (details.status != 0) text += " " + std::to_string(details.status);
  const std::string& label = !details.code.empty() ? details.code : details.type;
  if (!label.empty()) text += " (" + label + ")";
  return text + ": " + details.message;
}

}  // namespace

// The base is initialised first, so compose_text reads details before they are moved into
// details_.
ProviderError::ProviderError(Details details) : std::runtime_error(compose_text(details)), details_(std::move(details)) {}

// A JSON object body with an "error" object is decoded by error_details_from_object; any other
// body is shown raw. Either way, retry_after is attached and an empty message is replaced.
ProviderError provider_error_from_response(Provider provider, long status, std::string_view body,
                                           std::optional<std::string> retry_after) {
  const OrderedJson parsed = parse_json_or_discarded<OrderedJson>(body);
  ProviderError::Details details;
  const auto error = parsed.is_object() ? parsed.find("error") : parsed.end();
  if (parsed.is_object() && error != parsed.end() && error->is_object()) {
    details = error_details_from_object(provider, status, *error);
  } else {
    details.kind = ProviderErrorKind::api;
    details.provider = provider;
    details.status = status;
    std::string shown(trim(body));
    if (shown.size() > kMaxShownBody) shown = shown.substr(0, kMaxShownBody) + "...";
    details.message = shown.empty() ? "the response had no body" : shown;
  }
  if (details.message.empty()) details.message = "no error message";
  details.retry_after = std::move(retry_after);
  return ProviderError(std::move(details));
}

// Tools are sent only when they form a non-empty array. Anthropic also needs max_tokens and a
// separate system field, while OpenAI gets tool_choice "auto" alongside the tools.
OrderedJson build_request_body(Provider provider, const ModelCall& call) {
  const bool has_tools = call.tools.is_array() && !call.tools.empty();
  if (provider == Provider::anthropic) {
    OrderedJson body = {{"model", call.model},
                 {"max_tokens", kAnthropicMaxTokens},
                 {"system", call.system},
                 {"messages", call.messages}};
    if (has_tools) body["tools"] = call.tools;
    body["stream"] = true;
    return body;
  }
  OrderedJson body = {{"model", call.model}, {"messages", call.messages}};
  if (has_tools) {
    body["tools"] = call.tools;
    body["tool_choice"] = "auto";
  }
  body["stream"] = true;
  return body;
}

// An environment variable that is set but empty counts as unset, so the default address is used.
Result<ProviderClient> ProviderClient::create(Provider provider, std::string api_key) {
  const char* variable = provider == Provider::anthropic ? kAnthropicBaseUrlVariable : kOpenAiBaseUrlVariable;
  const char* configured = std::getenv(variable);
  const std::string_view fallback = provider == Provider::anthropic ? kAnthropicDefaultBaseUrl : kOpenAiDefaultBaseUrl;
  const std::string_view base_url = configured != nullptr && *configured != '\0' ? configured : fallback;
  return create(provider, std::move(api_key), base_url);
}

Result<ProviderClient> ProviderClient::create(Provider provider, std::string api_key, std::string_view base_url) {
  const std::string name(provider_display_name(provider));
  // The key goes verbatim into a request header, so control characters are refused here. The
  // messages name the variable but never echo the key or address.
  if (has_control_characters(api_key)) return Failure{"The " + name + " API key contains control characters"};
  const char* variable = provider == Provider::anthropic ? kAnthropicBaseUrlVariable : kOpenAiBaseUrlVariable;
  auto address = check_provider_address(base_url, name, variable);
  if (!address) return Failure{address.error()};
  // The provider path is appended to the checked base; a URL that fails to parse or reports a
  // problem is refused.
  std::string endpoint = address->base + (provider == Provider::anthropic ? "/v1/messages" : "/chat/completions");
  auto url = http::Url::parse(endpoint);
  if (!url || !url->problem().empty()) {
    return Failure{"The " + name + " API address in " + variable + " cannot be used"};
  }
  return ProviderClient(provider, std::move(api_key), std::move(endpoint), std::move(url).value());
}

OrderedJson ProviderClient::stream(const ModelCall& call, const StreamCallbacks& callbacks) const {
  // An early stop skips the connection entirely.
  if (callbacks.stop.stop_requested()) throw_error(provider_, ProviderErrorKind::cancelled, std::string(kCancelled));

  http::Request request = http::Request::post(
      url_, http::Body::raw("application/json", to_json_text(build_request_body(provider_, call))));
  request.headers = request_headers(provider_, api_key_);
  request.connect_timeout = kConnectTimeout;
  // A stream may pause while the model thinks, but not longer than the gap
  // allowed between two events.
  request.idle_timeout =
      std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(limits_.event_gap));
  request.total_timeout = kTotalTimeout;
  // The answer limit covers the whole stream; an error answer is collected
  // within it and read from its first 64 KiB.
  request.max_answer_bytes = limits_.max_stream_bytes;
  http::CancelToken cancel;
  request.cancel = &cancel;
  // If the stop token fires while the client blocks in a read, the transfer is cancelled. The
  // callback is unregistered when stream returns.
  const std::stop_callback on_stop(callbacks.stop, [&cancel] { cancel.cancel(); });

  auto stream = make_stream_accumulator(provider_);
  SseParser parser;
  bool stopped = false;
  auto last_event = std::chrono::steady_clock::now();
  // Error events and unreadable events throw ProviderError, a failing text
  // sink its own exception: the client hands both back to this thread.
  const std::function<bool(std::string_view)> on_chunk = [&](std::string_view chunk) {
    try {
      parser.feed(chunk, [&](SseEvent&& event) {
        // Caught below, this makes the chunk handler return false, which ends the transfer; the
        // stopped flag later turns it into a cancelled error.
        if (callbacks.stop.stop_requested()) throw StopRequested{};
        last_event = std::chrono::steady_clock::now();
        stream->on_event(event, callbacks.on_text);
        // The text limit is checked after every event, so an answer stops at the first event that
        // passes it.
        if (stream->content_bytes() > limits_.max_content_bytes) {
          throw_error(provider_, ProviderErrorKind::invalid_response,
                      "The " + std::string(provider_display_name(provider_)) + " answer passed " +
                          describe_bytes(limits_.max_content_bytes) + " of text and was stopped");
        }
      });
    } catch (const StopRequested&) {
      stopped = true;
      return false;
    }
    // Runs only when a chunk arrives. Chunks that complete no event, such as keep-alive bytes, do
    // not reset last_event, so a stream that trickles without events still fails; plain silence is
    // left to idle_timeout.
    if (std::chrono::steady_clock::now() - last_event > limits_.event_gap) {
      throw_error(provider_, ProviderErrorKind::incomplete,
                  std::string(kLostConnection) + " (no complete stream event for " +
                      describe_duration(limits_.event_gap) + ")");
    }
    return true;
  };
  auto answer = callbacks.on_read_end ? http::stream(request, on_chunk, callbacks.on_read_end)
                                      : http::stream(request, on_chunk);
  // The last read may have ended the transfer before libcurl came back.
  if (callbacks.on_read_end) callbacks.on_read_end();

  // Checked before the client's result, so a stop is always reported as cancelled whatever error
  // the aborted transfer produced.
  if (stopped) throw_error(provider_, ProviderErrorKind::cancelled, std::string(kCancelled));
  if (!answer) {
    // The client's cause names neither the address nor the key.
    const http::Error& error = answer.error();
    if (error.kind == http::ErrorKind::cancelled) {
      throw_error(provider_, ProviderErrorKind::cancelled, std::string(kCancelled));
    }
    // A 2xx status means the stream had begun, so the break counts as an incomplete answer rather
    // than an unreachable API.
    if (error.status >= 200 && error.status <= 299) {
      throw_error(provider_, ProviderErrorKind::incomplete, std::string(kLostConnection) + " (" + error.cause + ")");
    }
    throw_error(provider_, ProviderErrorKind::network,
                "Could not reach the " + std::string(provider_display_name(provider_)) + " API: " + error.cause);
  }
  if (!answer->success()) {
    // Only the first 64 KiB of an error answer are parsed for its message.
    const std::string_view body = std::string_view(answer->body).substr(0, kMaxErrorBody);
    throw provider_error_from_response(provider_, answer->status, body, answer->header("retry-after"));
  }
  // A successful status without the accumulator's end of stream still counts as a lost connection.
  if (!stream->finished()) throw_error(provider_, ProviderErrorKind::incomplete, std::string(kLostConnection));
  return stream->message();
}

}  // namespace morvane::worker::investigation_agent
