// The investigation conversation on its way to a model: the messages of a
// model call built from the stored conversation, cleaned so that every tool
// call has its result and every result its call, converted for the Anthropic
// Messages API, and merged before a save when the model repeated itself.
//
// The conversation keeps one provider-neutral form, OpenAI-style chat
// messages: {role, content, tool_calls [{id, type "function", function
// {name, arguments (JSON text)}}], tool_call_id}.
//
// Thread: pure functions on values; the validation logs through the logger
// it is given, which is safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "worker/json_encoding.h"
#include "worker/logging.h"

namespace morvane::worker::investigation_agent {

//! The texts that lead every model call.
struct SystemTexts {
  //! The system prompt.
  std::string prompt;
  //! The tool context (or the follow-up tool context); absent when no tool
  //! is available.
  std::optional<std::string> tool_context;
};

//! The model messages of a call: a system message with the prompt, one with
//! the tool context when there is one, then the conversation mapped message
//! by message: "system" messages and unknown roles are left out; "assistant"
//! keeps {role, content (null when empty or absent), tool_calls (only when a
//! non-empty list)}; "tool" keeps {role, tool_call_id, content ("" when
//! absent)}; "user" keeps {role, content ("" when absent)}. Members such as
//! `metadata` or `morvane_show_error_badge` are not sent. Items of
//! `conversation` that are not objects are left out; a `conversation` that is
//! not a list counts as empty.
OrderedJson build_model_messages(const SystemTexts& system, const OrderedJson& conversation);

//! Drops tool calls without a tool result and tool results without a call
//! (both logged as warnings), then messages left with nothing to say. Then
//! puts the result in the form both providers accept: each call asked for
//! once and answered once, by the run of tool messages right after its
//! assistant message, and never two assistant messages in a row. See the
//! implementation for the exact rules; messages that are not objects are
//! dropped. Never throws on odd shapes.
OrderedJson validate_and_clean_messages(const OrderedJson& messages, Logger& log = worker_log());
//! The same, moving the messages kept out of `messages` instead of copying.
OrderedJson validate_and_clean_messages(OrderedJson&& messages, Logger& log = worker_log());

//! Removes `tool_calls` from each assistant message where it is an empty
//! list or not a list at all.
void drop_empty_tool_calls(OrderedJson& messages);

//! The Anthropic `system` text: the prompt, then two line feeds and the tool
//! context when there is one.
std::string anthropic_system_text(const SystemTexts& system);

//! Model messages in Anthropic form: "system" left out; "user" keeps its
//! content, with base64 data-URL image parts turned into image blocks;
//! "assistant" becomes a text block (when its text is not empty) followed
//! by one tool_use block per call, whose input is the parsed arguments ({}
//! when they are empty, not valid JSON or not an object), and is left out
//! when it has no block; each "tool" message becomes its own user message
//! holding one tool_result block.
OrderedJson convert_messages_for_anthropic(const OrderedJson& messages);

//! Replaces the last "user" message of `anthropic_messages` with `message`
//! (the request's vision message, first call only). Answers false, changing
//! nothing, when there is no user message.
bool replace_last_user_message(OrderedJson& anthropic_messages, OrderedJson message);

//! OpenAI function tools as Anthropic tools {name, description ("" when
//! absent), input_schema (the parameters, or an empty object schema)}; only
//! entries of type "function" are converted.
OrderedJson convert_tools_for_anthropic(const OrderedJson& tools);

//! Merges consecutive assistant messages with equal content before a save:
//! of two such messages the one with tool calls wins, and of two with the
//! same set of call ids the later one; everything else is kept as it is.
OrderedJson dedupe_assistant_messages(const OrderedJson& conversation);
//! The same, moving the messages out of `conversation` instead of copying.
OrderedJson dedupe_assistant_messages(OrderedJson&& conversation);

}  // namespace morvane::worker::investigation_agent
