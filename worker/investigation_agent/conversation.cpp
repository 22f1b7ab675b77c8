#include "worker/investigation_agent/conversation.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "worker/utils/image_utils.h"

namespace morvane::worker::investigation_agent {

namespace {

//! The member `key` of an object, or nullptr.
const OrderedJson* member(const OrderedJson& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string_view role_of(const OrderedJson& message) {
  const OrderedJson* role = member(message, "role");
  return role != nullptr && role->is_string() ? std::string_view(role->get_ref<const std::string&>())
                                              : std::string_view();
}

//! An id compared as text; absent for a missing, null or empty id.
std::optional<std::string> member_id_text(const OrderedJson* id) {
  if (id == nullptr || id->is_null()) return std::nullopt;
  if (id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (id->is_boolean() && !id->get<bool>()) return std::nullopt;
  return to_json_text(*id);
}

std::optional<std::string> call_id(const OrderedJson& call) { return member_id_text(member(call, "id")); }


//! Content that says something: not null, and not blank in its text form.
bool has_content(const OrderedJson& message) {
  const OrderedJson* content = member(message, "content");
  if (content == nullptr || content->is_null()) return false;
  if (content->is_string()) return !is_blank(content->get_ref<const std::string&>());
  return !is_blank(to_json_text(*content));
}

bool has_tool_calls(const OrderedJson& message) {
  const OrderedJson* calls = member(message, "tool_calls");
  return calls != nullptr && calls->is_array() && !calls->empty();
}

//! The text ids of a message's tool calls, calls without id left out.
std::set<std::string> call_id_set(const OrderedJson& message) {
  std::set<std::string> ids;
  if (const OrderedJson* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& call : *calls) {
      if (auto id = call_id(call)) ids.insert(std::move(*id));
    }
  }
  return ids;
}

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

OrderedJson text_or_empty(const OrderedJson* content) { return content == nullptr || content->is_null() ? OrderedJson("") : *content; }

//! {"type": "image", "source": {...}} for an OpenAI image part whose URL is a
//! base64 data URL; absent for any other part.
std::optional<OrderedJson> image_block_from_part(const OrderedJson& part) {
  const OrderedJson* type = member(part, "type");
  if (type == nullptr || *type != "image_url") return std::nullopt;
  const OrderedJson* image_url = member(part, "image_url");
  const OrderedJson* url = image_url != nullptr && image_url->is_object() ? member(*image_url, "url") : image_url;
  if (url == nullptr || !url->is_string()) return std::nullopt;
  const std::string_view text = url->get_ref<const std::string&>();
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (!text.starts_with(kScheme)) return std::nullopt;
  const size_t marker = text.find(kBase64);
  if (marker == std::string_view::npos) return std::nullopt;
  std::string_view media_type = text.substr(kScheme.size(), marker - kScheme.size());
  media_type = media_type.substr(0, media_type.find(';'));
  return image_utils::anthropic_image_block(
      {std::string(text.substr(marker + kBase64.size())), std::string(media_type)});
}

//! The parsed tool arguments as an object; {} for anything else.
OrderedJson tool_input(const OrderedJson* function) {
  const OrderedJson* arguments = function != nullptr ? member(*function, "arguments") : nullptr;
  if (arguments == nullptr) return OrderedJson::object();
  if (arguments->is_object()) return *arguments;
  if (!arguments->is_string()) return OrderedJson::object();
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(arguments->get_ref<const std::string&>());
  return parsed.is_object() ? parsed : OrderedJson::object();
}

OrderedJson anthropic_user(const OrderedJson& message) {
  OrderedJson content = text_or_empty(member(message, "content"));
  if (content.is_array()) {
    for (auto& part : content) {
      if (auto block = image_block_from_part(part)) part = std::move(*block);
    }
  }
  return OrderedJson{{"role", "user"}, {"content", std::move(content)}};
}

std::optional<OrderedJson> anthropic_assistant(const OrderedJson& message) {
  OrderedJson blocks = OrderedJson::array();
  if (const OrderedJson* content = member(message, "content"); content != nullptr) {
    if (content->is_string() && !content->get_ref<const std::string&>().empty()) {
      blocks.push_back(OrderedJson{{"type", "text"}, {"text", *content}});
    } else if (content->is_array()) {
      for (const auto& part : *content) {
        if (part.is_object()) blocks.push_back(part);
      }
    }
  }
  if (const OrderedJson* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      const OrderedJson* function = member(call, "function");
      const OrderedJson* name = function != nullptr ? member(*function, "name") : nullptr;
      blocks.push_back(OrderedJson{{"type", "tool_use"},
                            {"id", call_id(call).value_or("")},
                            {"name", name != nullptr && name->is_string() ? *name : OrderedJson("")},
                            {"input", tool_input(function)}});
    }
  }
  if (blocks.empty()) return std::nullopt;
  return OrderedJson{{"role", "assistant"}, {"content", std::move(blocks)}};
}

OrderedJson anthropic_tool_result(const OrderedJson& message) {
  OrderedJson block = {{"type", "tool_result"},
                {"tool_use_id", member_id_text(member(message, "tool_call_id")).value_or("")},
                {"content", text_or_empty(member(message, "content"))}};
  return OrderedJson{{"role", "user"}, {"content", OrderedJson::array({std::move(block)})}};
}

void append_merging_assistants(OrderedJson& output, OrderedJson message, Logger& log) {
  if (role_of(message) != "assistant" || output.empty() || role_of(output.back()) != "assistant") {
    output.push_back(std::move(message));
    return;
  }
  // The earlier one has no calls: a kept call is always followed by its result.
  OrderedJson& previous = output.back();
  const OrderedJson* earlier = member(previous, "content");
  const OrderedJson* later = member(message, "content");
  const auto text = [](const OrderedJson* content) {
    return content != nullptr && content->is_string() && !is_blank(content->get_ref<const std::string&>());
  };
  const bool later_empty = later == nullptr || later->is_null() || (later->is_string() && !text(later));
  // A repeat of the text just before adds nothing.
  const bool repeated = text(earlier) && text(later) &&
                        (*earlier == *later || earlier->get_ref<const std::string&>().ends_with(
                                                   "\n\n" + later->get<std::string>()));
  if (text(earlier) && text(later) && !repeated) {
    message["content"] = earlier->get<std::string>() + "\n\n" + later->get<std::string>();
  } else if (text(earlier) && (later_empty || repeated)) {
    message["content"] = *earlier;
  }
  log.warning("WARNING: Merged two consecutive assistant messages");
  previous = std::move(message);
}

// The providers take a tool result only in the run of tool messages right
// after the assistant message that asked for the call, and a call only once:
//  - an assistant message keeps the calls answered in the run of tool
//    messages right after it and not asked for earlier; left with neither
//    calls nor content, it is dropped;
//  - a tool message is kept only when it answers a kept call of that
//    assistant message, once;
//  - two assistant messages in a row become one (the texts joined, the calls
//    of the later one).
// Tool messages move from `messages` into the answer (a result of many
// megabytes is not copied); the messages after the one at hand stay as they
// were until their turn.
OrderedJson put_results_in_place(OrderedJson&& messages, Logger& log) {
  OrderedJson output = OrderedJson::array();
  std::set<std::string> asked;
  std::set<std::string> open;  // kept calls of the last assistant message not yet answered
  for (size_t index = 0; index < messages.size(); ++index) {
    OrderedJson& message = messages[index];
    const std::string_view role = role_of(message);
    if (role == "tool") {
      auto id = member_id_text(member(message, "tool_call_id"));
      if (id && open.erase(*id) > 0) {
        output.push_back(std::move(message));
      } else {
        log.warning("WARNING: Dropped a tool result that does not follow its call: " + id.value_or("(no id)"));
      }
      continue;
    }
    open.clear();
    if (role != "assistant" || !has_tool_calls(message)) {
      append_merging_assistants(output, message, log);
      continue;
    }
    std::set<std::string> answered_next;
    for (size_t next = index + 1; next < messages.size() && role_of(messages[next]) == "tool"; ++next) {
      if (auto id = member_id_text(member(messages[next], "tool_call_id"))) answered_next.insert(std::move(*id));
    }
    OrderedJson copy = message;
    OrderedJson kept = OrderedJson::array();
    std::vector<std::string> dropped;
    for (const auto& call : message.at("tool_calls")) {
      auto id = call_id(call);
      if (id && answered_next.contains(*id) && asked.insert(*id).second) {
        open.insert(*id);
        kept.push_back(call);
      } else {
        dropped.push_back(id.value_or("(no id)"));
      }
    }
    if (!dropped.empty()) {
      log.warning("WARNING: Dropped tool_calls that are repeated or not answered right after their message: " +
                  describe_names(dropped));
    }
    if (kept.empty()) {
      copy.erase("tool_calls");
      if (!has_content(copy)) continue;
    } else {
      copy["tool_calls"] = std::move(kept);
    }
    append_merging_assistants(output, std::move(copy), log);
  }
  return output;
}

}  // namespace

OrderedJson build_model_messages(const SystemTexts& system, const OrderedJson& conversation) {
  OrderedJson messages = OrderedJson::array();
  messages.push_back(OrderedJson{{"role", "system"}, {"content", system.prompt}});
  if (system.tool_context) messages.push_back(OrderedJson{{"role", "system"}, {"content", *system.tool_context}});
  if (!conversation.is_array()) return messages;

  for (const auto& message : conversation) {
    const std::string_view role = role_of(message);
    const OrderedJson* content = member(message, "content");
    if (role == "assistant") {
      const bool empty = content == nullptr || content->is_null() ||
                         (content->is_string() && content->get_ref<const std::string&>().empty());
      OrderedJson mapped = {{"role", "assistant"}, {"content", empty ? OrderedJson(nullptr) : *content}};
      if (has_tool_calls(message)) mapped["tool_calls"] = message["tool_calls"];
      messages.push_back(std::move(mapped));
    } else if (role == "tool") {
      const OrderedJson* id = member(message, "tool_call_id");
      messages.push_back(OrderedJson{{"role", "tool"},
                              {"tool_call_id", id != nullptr ? *id : OrderedJson(nullptr)},
                              {"content", text_or_empty(content)}});
    } else if (role == "user") {
      messages.push_back(OrderedJson{{"role", "user"}, {"content", text_or_empty(content)}});
    }
  }
  return messages;
}

// Every tool call must be answered by a tool message and every tool message
// must answer a call, or the providers refuse the whole request:
//  1. collect the ids of the calls of assistant messages and the ids that
//     tool messages answer (as text; calls without id are ignored);
//  2. log the calls without result and the results without call;
//  3. an assistant message with `tool_calls` keeps its answered calls (the
//     member goes when none is left); a tool message with `tool_call_id` is
//     kept only when it answers a call; any other message only when its
//     content is not null and not blank;
//  4. finally a message without calls and without `tool_call_id` is dropped
//     when its content is null or blank text.
OrderedJson validate_and_clean_messages(const OrderedJson& messages, Logger& log) {
  return validate_and_clean_messages(OrderedJson(messages), log);
}

OrderedJson validate_and_clean_messages(OrderedJson&& messages, Logger& log) {
  if (!messages.is_array()) return OrderedJson::array();

  std::vector<std::string> call_ids;
  std::vector<std::string> result_ids;
  for (const auto& message : messages) {
    const std::string_view role = role_of(message);
    if (role == "assistant" && member(message, "tool_calls") != nullptr) {
      for (const auto& id : call_id_set(message)) add_unique(call_ids, id);
    } else if (role == "tool") {
      if (auto id = member_id_text(member(message, "tool_call_id"))) add_unique(result_ids, std::move(*id));
    }
  }
  const auto contains = [](const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  std::vector<std::string> orphaned_calls;
  std::vector<std::string> orphaned_results;
  for (const auto& id : call_ids) {
    if (!contains(result_ids, id)) orphaned_calls.push_back(id);
  }
  for (const auto& id : result_ids) {
    if (!contains(call_ids, id)) orphaned_results.push_back(id);
  }

  if (!orphaned_calls.empty()) {
    log.warning("WARNING: Found " + std::to_string(orphaned_calls.size()) +
                " tool_calls without corresponding results: " + describe_names(orphaned_calls));
    for (size_t index = 0; index < messages.size(); ++index) {
      const OrderedJson& message = messages[index];
      if (role_of(message) != "assistant") continue;
      std::vector<std::string> held;
      for (const auto& id : call_id_set(message)) {
        if (contains(orphaned_calls, id)) held.push_back(id);
      }
      if (!held.empty()) {
        log.warning("WARNING: Assistant message at index " + std::to_string(index) +
                    " holds tool_calls without results: " + describe_names(held));
      }
    }
  }
  if (!orphaned_results.empty()) {
    log.warning("WARNING: Found " + std::to_string(orphaned_results.size()) +
                " tool results without corresponding tool_calls: " + describe_names(orphaned_results));
  }

  // The messages kept move on: a tool result of many megabytes is not copied.
  OrderedJson cleaned = OrderedJson::array();
  for (auto& message : messages) {
    if (!message.is_object()) continue;
    const std::string_view role = role_of(message);
    if (role == "assistant" && message.contains("tool_calls")) {
      OrderedJson copy = message;
      OrderedJson kept = OrderedJson::array();
      if (message["tool_calls"].is_array()) {
        for (const auto& call : message["tool_calls"]) {
          auto id = call_id(call);
          if (id && !contains(orphaned_calls, *id)) kept.push_back(call);
        }
      }
      if (kept.empty()) {
        copy.erase("tool_calls");
      } else {
        copy["tool_calls"] = std::move(kept);
      }
      cleaned.push_back(std::move(copy));
    } else if (role == "tool" && message.contains("tool_call_id")) {
      auto id = member_id_text(member(message, "tool_call_id"));
      if (id && !contains(orphaned_results, *id)) cleaned.push_back(std::move(message));
    } else if (has_content(message)) {
      cleaned.push_back(std::move(message));
    }
  }

  OrderedJson result = OrderedJson::array();
  for (auto& message : cleaned) {
    if (has_tool_calls(message) || member_id_text(member(message, "tool_call_id"))) {
      result.push_back(std::move(message));
      continue;
    }
    const OrderedJson* content = member(message, "content");
    if (content == nullptr || content->is_null()) continue;
    if (content->is_string() && is_blank(content->get_ref<const std::string&>())) continue;
    result.push_back(std::move(message));
  }
  return put_results_in_place(std::move(result), log);
}

void drop_empty_tool_calls(OrderedJson& messages) {
  if (!messages.is_array()) return;
  for (auto& message : messages) {
    if (role_of(message) != "assistant" || !message.contains("tool_calls")) continue;
    if (!has_tool_calls(message)) message.erase("tool_calls");
  }
}

std::string anthropic_system_text(const SystemTexts& system) {
  if (!system.tool_context) return system.prompt;
  return system.prompt + "\n\n" + *system.tool_context;
}

OrderedJson convert_messages_for_anthropic(const OrderedJson& messages) {
  OrderedJson converted = OrderedJson::array();
  if (!messages.is_array()) return converted;
  for (const auto& message : messages) {
    const std::string_view role = role_of(message);
    if (role == "user") {
      converted.push_back(anthropic_user(message));
    } else if (role == "assistant") {
      if (auto mapped = anthropic_assistant(message)) converted.push_back(std::move(*mapped));
    } else if (role == "tool") {
      converted.push_back(anthropic_tool_result(message));
    }
  }
  return converted;
}

bool replace_last_user_message(OrderedJson& anthropic_messages, OrderedJson message) {
  if (!anthropic_messages.is_array()) return false;
  for (auto it = anthropic_messages.rbegin(); it != anthropic_messages.rend(); ++it) {
    if (role_of(*it) == "user") {
      *it = std::move(message);
      return true;
    }
  }
  return false;
}

OrderedJson convert_tools_for_anthropic(const OrderedJson& tools) {
  OrderedJson converted = OrderedJson::array();
  if (!tools.is_array()) return converted;
  for (const auto& tool : tools) {
    const OrderedJson* type = member(tool, "type");
    const OrderedJson* function = member(tool, "function");
    if (type == nullptr || *type != "function" || function == nullptr || !function->is_object()) continue;
    const OrderedJson* name = member(*function, "name");
    const OrderedJson* description = member(*function, "description");
    const OrderedJson* parameters = member(*function, "parameters");
    converted.push_back(OrderedJson{
        {"name", name != nullptr ? *name : OrderedJson("")},
        {"description", description != nullptr && !description->is_null() ? *description : OrderedJson("")},
        {"input_schema", parameters != nullptr && !parameters->is_null()
                             ? *parameters
                             : OrderedJson{{"type", "object"}, {"properties", OrderedJson::object()}}}});
  }
  return converted;
}

OrderedJson dedupe_assistant_messages(const OrderedJson& conversation) {
  return dedupe_assistant_messages(OrderedJson(conversation));
}

OrderedJson dedupe_assistant_messages(OrderedJson&& conversation) {
  OrderedJson output = OrderedJson::array();
  if (!conversation.is_array()) return output;
  for (auto& message : conversation) {
    if (role_of(message) != "assistant" || output.empty() || role_of(output.back()) != "assistant") {
      output.push_back(std::move(message));
      continue;
    }
    OrderedJson& previous = output.back();
    const OrderedJson* previous_content = member(previous, "content");
    const OrderedJson* content = member(message, "content");
    const bool same_content = (previous_content == nullptr || previous_content->is_null())
                                  ? (content == nullptr || content->is_null())
                                  : (content != nullptr && *content == *previous_content);
    if (!same_content) {
      output.push_back(std::move(message));
      continue;
    }
    const bool previous_calls = has_tool_calls(previous);
    const bool new_calls = has_tool_calls(message);
    if (previous_calls && !new_calls) continue;
    if ((!previous_calls && new_calls) || (previous_calls && call_id_set(previous) == call_id_set(message))) {
      previous = std::move(message);
      continue;
    }
    output.push_back(std::move(message));
  }
  return output;
}

}  // namespace morvane::worker::investigation_agent
