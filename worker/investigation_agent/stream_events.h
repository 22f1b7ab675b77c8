// The events an investigation run reports, and the frame that carries each
// one to the shell and the interface.
//
// A frame is "data: ", the event as one JSON line (", " and ": " separators,
// everything outside ASCII escaped) and two line feeds, so a frame holds no
// raw line feed before its end. Every builder returns the event object with
// its members in wire order, `type` first.
//
// Thread: pure functions, safe from any thread.
#pragma once

#include <cstddef>

#include <optional>
#include <string>
#include <string_view>

#include "worker/json_encoding.h"
#include "worker/output_head.h"

namespace morvane::worker::investigation_agent {

//! The `response_id` of every event that carries one, whichever provider runs.
inline constexpr std::string_view kResponseId = "openai_stream";
//! The id of the answer's text item.
inline constexpr std::string_view kTextItemId = "text_main";
//! The `error_code` of the context-too-long error.
inline constexpr std::string_view kContextLengthErrorCode = "context_length_exceeded";

//! Wraps one event into its frame. Text that is not valid UTF-8 is replaced
//! by U+FFFD, so a frame is always produced.
std::string make_frame(const OrderedJson& event);

//! {"type": "investigation.started", "investigation_id"}
OrderedJson investigation_started(std::string_view investigation_id);

//! The answer's text item: "response.output_item.added" at `output_index` 0
//! with the item {"type": "text", "id": "text_main", "text": ""}.
OrderedJson text_item_added();

//! {"type": "response.text.delta", "delta"}: one fragment of model text.
OrderedJson text_delta(std::string_view text);

//! make_frame(text_delta(text)), written straight into the frame: a stream
//! sends one of these per fragment, so no event object is built for it.
std::string text_delta_frame(std::string_view text);

//! Announces a tool call: "response.output_item.added" with the item
//! {"type": "function_call", "id": item_id, "call_id", "name", "arguments": ""}.
OrderedJson tool_call_added(std::string_view item_id, int output_index, std::string_view call_id, std::string_view name);

//! "response.function_call_arguments.delta" carrying the whole arguments text.
OrderedJson arguments_delta(std::string_view item_id, int output_index, std::string_view arguments);

//! "response.function_call_arguments.done" repeating the arguments text.
OrderedJson arguments_done(std::string_view item_id, int output_index, std::string_view arguments);

//! "response.tool_output.added"; `output` is set only on the replay of a
//! timed-out call (the time-out result).
OrderedJson tool_output_added(std::string_view call_id, std::string_view name,
                       const std::optional<OrderedJson>& output = std::nullopt);

//! What a failed result tells the user: its `error` when not null; else, for
//! a command that ran, its `stderr` without trailing blanks when any, or
//! "Command exited with code N"; else "Unknown error" (also for a result
//! that is not an object).
OrderedJson failure_error(const OrderedJson& result);

//! Whether a tool result's `success` is the boolean true.
bool result_succeeded(const OrderedJson& result);

//! The `chunk` text of a tool result: the whole result indented by two blanks
//! when its `success` is the boolean true; otherwise the one-line JSON text of
//! {"error": failure_error(result)}.
std::string tool_output_chunk_text(const OrderedJson& result);

//! "response.tool_output.chunk" whose `chunk` is tool_output_chunk_text(result)
//! when that is at most kToolOutputEventBytes long. A longer text is not sent
//! whole: `chunk` is its head (whole UTF-8 characters), `truncated` true,
//! `size` the whole text's length in bytes, `note` a sentence that says so,
//! and `investigation_id` the run's, from which the interface fetches the
//! whole result (get_tool_output) when the user opens it. `line`, when
//! given, is the result as encode_line_lossy writes it; the chunk is then
//! written from it, and never more than its head is held.
OrderedJson tool_output_chunk(std::string_view call_id, std::string_view name, const OrderedJson& result,
                       std::string_view investigation_id = {}, std::string_view line = {});

//! "response.tool_output.done"; `tool_result` (the time-out result as JSON
//! text) is set only on the replay of a timed-out call.
OrderedJson tool_output_done(std::string_view call_id, std::string_view name,
                      const std::optional<std::string>& tool_result = std::nullopt);

//! {"type": "approval_required", "approval_id", "tool_name", "tool_args",
//! "tool_call_id", "message": "Approval required to execute tool: " + name},
//! and "reason" (why the gate asks) when one is given.
OrderedJson approval_required(std::string_view approval_id, std::string_view name, std::string_view args_text,
                       std::string_view call_id, std::string_view reason = {});

//! {"type": "tool_call_waiting", "tool_call_id", "tool_name", "waits_for",
//! "message"}: the call was not run because `waits_for` (a list of
//! {approval_id, tool_call_id, tool_name}) of its turn waits for the user;
//! `message` says so to the user.
OrderedJson tool_call_waiting(std::string_view call_id, std::string_view name, const OrderedJson& waits_for,
                              std::string_view message);

//! {"type": "response.done", "investigation_id"}
OrderedJson response_done(std::string_view investigation_id);

//! The model client could not be set up:
//! {"type": "error", "error": "Failed to initialize LLM client: " + cause}.
OrderedJson setup_error(std::string_view cause);

//! Creating an approval record failed: {"type": "error", "message":
//! "Failed to create approval event for " + model-side tool name + ": " + cause}.
OrderedJson approval_record_error(std::string_view tool_name, std::string_view cause);

//! The advice lines told when the conversation no longer fits the model, one
//! per line (no line feed at either end); one wording for "openai", another
//! for every other provider.
std::string context_length_advice(std::string_view provider);

//! {"type": "error", "error": error_text + two line feeds + the advice,
//!  "error_code": "context_length_exceeded", "investigation_id"}
OrderedJson context_too_long_error(std::string_view error_text, std::string_view provider,
                            std::string_view investigation_id);

//! The `error_code` of the rate-limit error.
inline constexpr std::string_view kRateLimitErrorCode = "rate_limit_exceeded";

//! The line told when the provider refused for a rate limit, with the wait
//! its retry-after header asked for: a number of seconds, or a date as the
//! header wrote it (printable text of at most 64 characters); anything else
//! is left out.
std::string rate_limit_advice(const std::optional<std::string>& retry_after);

//! {"type": "error", "error": error_text + two line feeds + the advice,
//!  "error_code": "rate_limit_exceeded", "investigation_id"}
OrderedJson rate_limit_error(std::string_view error_text, const std::optional<std::string>& retry_after,
                      std::string_view investigation_id);

//! Any other failure of a run: {"type": "error", "error", "investigation_id"}.
OrderedJson general_error(std::string_view error_text, std::string_view investigation_id);

//! Whether a provider's failure text says the conversation is too long: it
//! contains "context_length_exceeded", or both "tokens" and "exceed" in any
//! letter case.
bool is_context_length_error(std::string_view text);

}  // namespace morvane::worker::investigation_agent
