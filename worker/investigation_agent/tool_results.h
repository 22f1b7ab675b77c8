// Placing tool results next to the calls that asked for them, when a run
// picks up calls that were waiting for the user's decision.
//
// Thread: pure functions over a conversation, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"
#include "worker/json_encoding.h"

namespace morvane::worker::investigation_agent {

//! The id of a tool call or tool message member as text ("" when absent or
//! null; numbers are written out).
std::string id_text(const OrderedJson& value);

//! The ids of every tool call of the conversation's assistant messages, in
//! conversation order, that have no tool message answering them.
std::vector<std::string> unanswered_tool_call_ids(const OrderedJson& conversation);

//! Inserts each tool message right after the assistant message that asked
//! for its call (searched from the end); a message whose call already has an
//! answer is skipped, and one without an owner goes after the last assistant
//! message with tool calls, or is dropped when there is none. Messages that
//! share an owner keep their order.
void insert_tool_result_messages(Logger& log, OrderedJson& conversation, const std::vector<OrderedJson>& messages);

//! Leaves each answered tool call only in the assistant message nearest
//! before its answer; a message left without calls loses its `tool_calls`.
//! On any failure the conversation is left as it was.
void remove_duplicate_tool_calls(Logger& log, OrderedJson& conversation);

}  // namespace morvane::worker::investigation_agent
