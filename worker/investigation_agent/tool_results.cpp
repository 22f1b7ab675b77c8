/*
 * Keeps a chat conversation's assistant tool calls and tool result messages paired up. id_text
 * turns every id into text, so ids can be compared whatever their JSON type.
 * unanswered_tool_call_ids lists the calls that no tool message answers.
 * insert_tool_result_messages places result messages right after the assistant message that asked
 * for them. remove_duplicate_tool_calls keeps each answered call only in the nearest assistant
 * message before its last answer. The functions share no state: each one reads or edits the
 * conversation it is given in place, and entries that are not objects are skipped rather than
 * raising errors.
 */
#include "worker/investigation_agent/tool_results.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "worker/logging.h"

namespace morvane::worker::investigation_agent {

namespace {

// Returns false for an entry that is not an object or whose role is missing or not a string.
bool is_role(const OrderedJson& message, std::string_view role) {
  if (!message.is_object()) return false;
  const auto found = message.find("role");
  return found != message.end() && found->is_string() && found->get_ref<const std::string&>() == role;
}

// Counts only assistant messages whose `tool_calls` is an array. A null or object `tool_calls` is
// treated as no calls.
bool has_tool_call_list(const OrderedJson& message) {
  if (!is_role(message, "assistant")) return false;
  const auto found = message.find("tool_calls");
  return found != message.end() && found->is_array();
}

//! The tool message's `tool_call_id` as text, or none when it has none.
std::optional<std::string> answered_id(const OrderedJson& message) {
  if (!is_role(message, "tool")) return std::nullopt;
  const auto found = message.find("tool_call_id");
  if (found == message.end() || found->is_null()) return std::nullopt;
  return id_text(*found);
}

bool asks_for(const OrderedJson& message, const std::string& call_id) {
  if (!has_tool_call_list(message)) return false;
  for (const auto& call : message["tool_calls"]) {
    if (call.is_object() && call.contains("id") && id_text(call["id"]) == call_id) return true;
  }
  return false;
}

}  // namespace

// A string id gives its own text, a null id gives empty text, and any other id gives its one-line
// JSON text. So the string "7" and the number 7 both become "7" and compare equal.
std::string id_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return encode_line_lossy(value);
}

// Returns the calls in conversation order. An answer counts wherever it appears, before or after
// the call, and a call id listed twice without an answer appears twice in the result.
std::vector<std::string> unanswered_tool_call_ids(const OrderedJson& conversation) {
  std::vector<std::string> calls;
  std::set<std::string> answered;
  for (const auto& message : conversation) {
    if (has_tool_call_list(message)) {
      for (const auto& call : message["tool_calls"]) {
        if (call.is_object() && call.contains("id") && !call["id"].is_null()) calls.push_back(id_text(call["id"]));
      }
    } else if (auto id = answered_id(message)) {
      answered.insert(*id);
    }
  }
  std::vector<std::string> orphans;
  for (auto& id : calls) {
    if (!answered.contains(id)) orphans.push_back(std::move(id));
  }
  return orphans;
}

// Walks `messages` backwards and inserts each one right after its owner. Results for the same
// owner therefore keep their given order: r2 is inserted at owner+1 first, then r1 is inserted at
// owner+1 and pushes r2 after it.
void insert_tool_result_messages(Logger& log, OrderedJson& conversation, const std::vector<OrderedJson>& messages) {
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    const std::string call_id = id_text(message->value("tool_call_id", OrderedJson()));
    bool duplicate = false;
    // The check runs against the conversation as it stands now, including results inserted earlier
    // in this loop. If `messages` holds two results with the same id, only the later one is
    // inserted.
    for (const auto& existing : conversation) {
      if (auto id = answered_id(existing); id && *id == call_id) duplicate = true;
    }
    if (duplicate) {
      log.info(fmt::format(
          "⏭️ [RESUME] Skipping duplicate tool result message for tool_call_id: {} (already exists in conversation)",
          call_id));
      continue;
    }

    std::optional<size_t> owner;
    // Searches from the end, so the most recent assistant message that asks for the id owns the
    // result.
    for (size_t index = conversation.size(); index-- > 0;) {
      if (asks_for(conversation[index], call_id)) {
        owner = index;
        break;
      }
    }
    if (!owner) {
      log.warning(fmt::format(
          "⚠️ [RESUME] Could not find assistant message with tool_call_id {}, trying fallback...", call_id));
      // Falls back to the last assistant message with any tool call list, even one that does not
      // ask for this id.
      for (size_t index = conversation.size(); index-- > 0;) {
        if (has_tool_call_list(conversation[index])) {
          owner = index;
          break;
        }
      }
    }
    if (!owner) {
      log.warning(fmt::format(
          "⚠️ [RESUME] No assistant message with tool calls; dropping the result for tool_call_id {}", call_id));
      continue;
    }
    conversation.insert(conversation.begin() + static_cast<std::ptrdiff_t>(*owner + 1), *message);
  }
}

void remove_duplicate_tool_calls(Logger& log, OrderedJson& conversation) {
  try {
    // Later answers overwrite earlier ones, so each id maps to the index of its last tool message.
    std::map<std::string, size_t> answer_at;
    for (size_t index = 0; index < conversation.size(); ++index) {
      if (auto id = answered_id(conversation[index])) answer_at[*id] = index;
    }
    std::map<std::string, size_t> owner_of;
    for (const auto& [call_id, position] : answer_at) {
      // Searches backwards from just before that answer. The owner is the nearest assistant
      // message that precedes the answer and asks for the id.
      for (size_t index = position; index-- > 0;) {
        if (asks_for(conversation[index], call_id)) {
          owner_of[call_id] = index;
          break;
        }
      }
    }
    // When no answered id has an owner, nothing is changed. Calls whose id is not in owner_of are
    // kept in every message.
    if (owner_of.empty()) return;

    // The kept calls of each message are worked out first and put in place
    // only when all are: a failure leaves the conversation as it was, and
    // the conversation (its results of megabytes) is never copied for that.
    std::vector<std::pair<size_t, OrderedJson>> cleaned;
    for (size_t index = 0; index < conversation.size(); ++index) {
      const OrderedJson& message = conversation[index];
      if (!has_tool_call_list(message)) continue;
      OrderedJson kept = OrderedJson::array();
      for (const auto& call : message["tool_calls"]) {
        // A call that is not an object gets empty text as its id. It is kept unless an empty id
        // happens to have an owner.
        const std::string call_id = call.is_object() ? id_text(call.value("id", OrderedJson())) : std::string();
        const auto owner = owner_of.find(call_id);
        if (owner == owner_of.end() || owner->second == index) {
          kept.push_back(call);
        } else {
          log.info(
              fmt::format("🧹 [CLEANUP] Removing duplicate tool_call {} from assistant message at index {}", call_id,
                          index));
        }
      }
      cleaned.emplace_back(index, std::move(kept));
    }
    for (auto& [index, kept] : cleaned) {
      OrderedJson& message = conversation[index];
      // A list left empty is removed entirely, so has_tool_call_list treats the message as having
      // no calls afterwards.
      if (kept.empty()) {
        message.erase("tool_calls");
      } else {
        message["tool_calls"] = std::move(kept);
      }
    }
  } catch (const std::exception& error) {
    // The error is logged and not rethrown, so the caller continues with the conversation.
    log.warning(fmt::format("⚠️ [CLEANUP] Failed to deduplicate assistant tool_calls: {}", error.what()));
  }
}

}  // namespace morvane::worker::investigation_agent
