// The two providers' stream formats, read event by event into one assistant
// message. Used by ProviderClient; kept apart from the transport so that the
// formats can be followed on their own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "worker/investigation_agent/provider_client.h"
#include "worker/investigation_agent/sse_parser.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

class StreamAccumulator {
 public:
  using TextSink = std::function<void(std::string_view fragment)>;

  virtual ~StreamAccumulator() = default;

  //! Reads one event; text fragments go to `on_text` at once. Throws
  //! ProviderError for an error event or an event that cannot be read.
  virtual void on_event(const SseEvent& event, const TextSink& on_text) = 0;

  //! True once the stream's end marker was read: "[DONE]" for OpenAI,
  //! "message_stop" for Anthropic. Events after it are ignored.
  virtual bool finished() const = 0;

  //! The assistant message gathered so far:
  //! {role "assistant", content, tool_calls (only when not empty)}.
  virtual OrderedJson message() const = 0;

  //! Bytes of text and tool-call arguments gathered so far.
  virtual size_t content_bytes() const = 0;
};

std::unique_ptr<StreamAccumulator> make_stream_accumulator(Provider provider);

//! The details of an error object {"type", "message", "code"?} as sent in an
//! error body or an error event; `status` 0 for an in-stream error.
ProviderError::Details error_details_from_object(Provider provider, long status, const OrderedJson& error);

}  // namespace morvane::worker::investigation_agent
