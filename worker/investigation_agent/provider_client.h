// Streaming calls to the two model providers: the OpenAI Chat Completions API
// and the Anthropic Messages API. One call sends one streamed request,
// forwards every text fragment to the caller as soon as it is read, gathers
// the tool calls the model asks for, and answers the whole assistant message
// in the conversation's OpenAI form:
//
//   {"role": "assistant", "content": <all text, "" when none>,
//    "tool_calls": [{"id", "type": "function", "function": {"name", "arguments"}}]}
//
// `tool_calls` is present only when the model asked for tools; arguments are
// the raw text the model wrote (possibly not valid JSON).
//
// Errors: a call that does not end with a complete answer throws
// ProviderError, whose what() is the text to show the user. It never carries
// the API key or the request address.
//
// Thread: a ProviderClient may be used by several threads at once; each call
// runs on the calling thread and blocks until the stream ends.
#pragma once

#include <chrono>

#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/http/url.h"
#include "common/http/provider_address.h"
#include "common/result.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

enum class Provider { openai, anthropic };

//! "OpenAI" or "Anthropic", as error texts name them.
std::string_view provider_display_name(Provider provider);

//! Settings read from the environment, with their defaults.
inline constexpr const char* kAnthropicBaseUrlVariable = "MORVANE_ANTHROPIC_BASE_URL";
inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr int kAnthropicMaxTokens = 16384;

enum class ProviderErrorKind {
  //! The provider answered an error: an HTTP error status or an error event
  //! inside the stream.
  api,
  //! No answer: the connection could not be made or broke before the
  //! response began.
  network,
  //! The stream stopped before its end marker.
  incomplete,
  //! The caller's stop token was set.
  cancelled,
  //! The stream held something that is not the provider's format.
  invalid_response,
};

class ProviderError : public std::runtime_error {
 public:
  struct Details {
    ProviderErrorKind kind = ProviderErrorKind::api;
    Provider provider = Provider::openai;
    //! The HTTP status; 0 when there was none (network failure) or when the
    //! error came inside a stream.
    long status = 0;
    //! The provider's error type ("invalid_request_error") and code
    //! ("context_length_exceeded"); empty when the provider gave none.
    std::string type;
    std::string code;
    //! The provider's message, or the cause of a failure without answer.
    std::string message;
    //! The request did not fit the model's context window.
    bool context_length_exceeded = false;
    //! The retry-after header of the error response, when there was one.
    std::optional<std::string> retry_after;
  };

  //! what() is composed once from the details:
  //!   api:      "<Provider> API error <status> (<code or type>): <message>"
  //!             (without status for an in-stream error, without the
  //!             parenthesis when the provider gave neither)
  //!   others:   the message.
  explicit ProviderError(Details details);

  const Details& details() const { return details_; }
  ProviderErrorKind kind() const { return details_.kind; }
  long status() const { return details_.status; }
  //! The provider refused for a rate limit: status 429, or the providers'
  //! rate-limit type or code (an error inside the stream has no status).
  bool rate_limited() const {
    return details_.status == 429 || details_.type == "rate_limit_error" || details_.code == "rate_limit_exceeded";
  }
  //! The request did not fit the model's context window (never for a rate
  //! limit, whatever its text says).
  bool context_length_exceeded() const { return !rate_limited() && details_.context_length_exceeded; }

 private:
  Details details_;
};

//! The ProviderError for an HTTP error response: the provider's error body
//! ({"error": {"message", "type", "param", "code"}} or {"type": "error",
//! "error": {"type", "message"}}) read when it has one of those shapes, the
//! body's text (cut short) otherwise.
ProviderError provider_error_from_response(Provider provider, long status, std::string_view body,
                                           std::optional<std::string> retry_after = std::nullopt);

//! What one call reports while it streams, and how the caller stops it.
struct StreamCallbacks {
  //! Each text fragment, in order, as soon as it is read. An exception thrown
  //! here ends the call and propagates to its caller.
  std::function<void(std::string_view fragment)> on_text;
  //! Set to stop the call: it then throws ProviderError of kind cancelled.
  std::stop_token stop;
  //! Optional: called once the fragments of one read of the stream have all
  //! gone to on_text, and once more when the stream has ended, so that what
  //! on_text gathered can go on together. An exception thrown here ends the
  //! call as one thrown in on_text does.
  std::function<void()> on_read_end = {};
};

//! One model call. The provider-specific parts of the request are built
//! from the same inputs:
//!  - OpenAI: {model, messages, stream: true}, plus tools and tool_choice
//!    "auto" when `tools` is not empty.
//!  - Anthropic: {model, max_tokens 16384, system, messages, stream: true},
//!    plus tools when not empty.
struct ModelCall {
  std::string model;
  //! OpenAI: the model messages as sent (system messages included).
  //! Anthropic: the messages in Anthropic form (convert_messages_for_anthropic).
  OrderedJson messages = OrderedJson::array();
  //! OpenAI: function definitions. Anthropic: Anthropic tools
  //! (convert_tools_for_anthropic).
  OrderedJson tools = OrderedJson::array();
  //! Anthropic only: the `system` text (anthropic_system_text).
  std::string system;
};

//! The request body for `call` (what stream() sends).
OrderedJson build_request_body(Provider provider, const ModelCall& call);

//! The most tool calls of one answer that run. The stream keeps the
//! arguments of these only; of later calls it keeps the id and name (their
//! bytes count as content), so that the agent can answer each one as not
//! run and the conversation stays whole.
inline constexpr size_t kMaxToolCallsPerAnswer = 128;
//! An answer asking for more tool calls than this is no real answer: its
//! stream is refused as unreadable rather than answered call by call.
inline constexpr size_t kMaxToolCallsInAnswer = 8 * kMaxToolCallsPerAnswer;

//! Bounds of one streamed answer.
struct ProviderStreamLimits {
  //! The longest wait for the next complete event (a stream that sends
  //! nothing, or drips bytes that never finish an event, ends here).
  std::chrono::milliseconds event_gap{120'000};
  //! The most bytes of text and tool calls one answer may hold.
  size_t max_content_bytes = 4 * 1024 * 1024;
  //! The most bytes of the raw stream, events and all.
  size_t max_stream_bytes = 32 * 1024 * 1024;
};

class ProviderClient {
 public:
  //! A client for `provider` with the base URL of its environment setting
  //! (or the default). Fails when the base URL is not usable (it must be
  //! https, or plain http to 127.0.0.1, localhost or [::1]) or the key
  //! holds control characters; the key itself is never part of a text.
  static Result<ProviderClient> create(Provider provider, std::string api_key);
  //! The same with an explicit base URL.
  static Result<ProviderClient> create(Provider provider, std::string api_key, std::string_view base_url);

  Provider provider() const { return provider_; }
  //! The full request address: base + "/chat/completions" or "/v1/messages".
  const std::string& endpoint() const { return endpoint_; }

  //! Sends `call` and streams the answer. Answers the accumulated assistant
  //! message; throws ProviderError.
  OrderedJson stream(const ModelCall& call, const StreamCallbacks& callbacks) const;

  //! Replaces the default bounds (tests use short ones).
  void set_limits(const ProviderStreamLimits& limits) { limits_ = limits; }

 private:
  ProviderClient(Provider provider, std::string api_key, std::string endpoint, http::Url url)
      : provider_(provider), api_key_(std::move(api_key)), endpoint_(std::move(endpoint)), url_(std::move(url)) {}

  Provider provider_;
  std::string api_key_;
  std::string endpoint_;
  http::Url url_;
  ProviderStreamLimits limits_;
};

}  // namespace morvane::worker::investigation_agent
