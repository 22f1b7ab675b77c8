// Builders of OpenAI-style conversations and generated tool outputs for the
// compaction tests.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "worker/json_encoding.h"

namespace morvane::testing {

using morvane::worker::OrderedJson;

// One tool call of an assistant message; arguments holds the call's arguments as JSON text and is
// an empty object when not given.
struct Call {
  std::string id;
  std::string name;
  std::string arguments = "{}";
};

inline OrderedJson user(std::string text) { return OrderedJson{{"role", "user"}, {"content", std::move(text)}}; }
inline OrderedJson system_message(std::string text) { return OrderedJson{{"role", "system"}, {"content", std::move(text)}}; }
inline OrderedJson assistant(OrderedJson content) { return OrderedJson{{"role", "assistant"}, {"content", std::move(content)}}; }

// Puts one function entry per call into tool_calls, in the given order; content defaults to JSON
// null.
inline OrderedJson assistant_calls(const std::vector<Call>& calls, OrderedJson content = nullptr) {
  OrderedJson tool_calls = OrderedJson::array();
  for (const Call& call : calls) {
    tool_calls.push_back(OrderedJson{{"id", call.id},
                              {"type", "function"},
                              {"function", OrderedJson{{"name", call.name}, {"arguments", call.arguments}}}});
  }
  return OrderedJson{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(tool_calls)}};
}

// A tool message that answers the call with this id; content is kept as the given string and is
// not parsed.
inline OrderedJson tool(std::string id, std::string content) {
  return OrderedJson{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(content)}};
}

//! `count` log lines; every `error_every`-th line (1-based) is an ERROR line.
inline std::string log_text(std::size_t count, std::size_t error_every = 0) {
  std::string text;
  for (std::size_t number = 1; number <= count; ++number) {
    if (number > 1) text += '\n';
    const bool error = error_every != 0 && number % error_every == 0;
    text += fmt::format("2026-12-13T10:{:02}:{:02}Z {} checkout-api req={:06} status={} latency_ms={}", number / 60 % 60,
                        number % 60, error ? "ERROR" : "INFO", number, error ? 500 : 200, number % 977);
  }
  return text;
}

//! A tool result as the executor writes it: {"success": true, "data": text}.
inline std::string tool_result(const std::string& data) {
  // Encoded to one line; tests parse it back with OrderedJson::parse to compare the stored data
  // member.
  return morvane::worker::encode_line(OrderedJson{{"success", true}, {"data", data}});
}

}  // namespace morvane::testing
