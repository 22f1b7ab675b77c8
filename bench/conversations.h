// Conversations shaped like an agent's turns, for the store's benches.
#pragma once

#include <cstddef>
#include <string>

#include "worker/json_encoding.h"

//! A conversation of chat messages whose JSON text is about `bytes` long,
//! shaped like an agent's turn: user text, tool calls and tool output.
inline morvane::worker::OrderedJson conversation_of(size_t bytes) {
  using morvane::worker::OrderedJson;
  OrderedJson conversation = OrderedJson::array();
  const std::string output(4000, 'x');
  size_t size = 0;
  for (int message_idx = 0; size < bytes; ++message_idx) {
    OrderedJson message = {{"role", message_idx % 2 == 0 ? "assistant" : "tool"},
                    {"content", output},
                    {"tool_call_id", "call_" + std::to_string(message_idx)},
                    {"metadata", {{"images", OrderedJson::array()}, {"step", message_idx}}}};
    size += message.dump().size() + 2;
    conversation.push_back(std::move(message));
  }
  return conversation;
}
