#include "worker/tools/tool_call.h"

#include <utility>

namespace morvane::worker::tools {

namespace {

// A member as text: text as it is, null or absent as "", anything else as
// its JSON text.
std::string text_of(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  return encode_line_lossy(*found);
}

// A member that counts only when it is text.
std::string text_only(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The one parse of a call's arguments. Empty text stands for no arguments.
std::optional<OrderedJson> parse_arguments(std::string_view text) {
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(text.empty() ? std::string_view("{}") : text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

void resolve_names(ToolCall& call) {
  ResolvedToolName names = resolve_tool_name(call.model_name);
  call.name = std::move(names.name);
  call.registry_name = std::move(names.registry_name);
}

}  // namespace

ToolCall ToolCall::from_stream(const OrderedJson& item) {
  ToolCall call;
  call.id = text_of(item, "id");
  const OrderedJson* function = nullptr;
  if (item.is_object()) {
    if (const auto found = item.find("function"); found != item.end()) function = &*found;
  }
  const OrderedJson none = OrderedJson::object();
  if (function == nullptr) function = &none;
  call.model_name = text_only(*function, "name");
  call.arguments_text = text_of(*function, "arguments");
  call.arguments = parse_arguments(call.arguments_text);
  resolve_names(call);
  return call;
}

ToolCall ToolCall::from_record(const OrderedJson& entry) {
  ToolCall call;
  call.id = text_only(entry, "tool_call_id");
  call.model_name = text_only(entry, "tool_name");
  call.arguments_text = text_only(entry, "tool_args");
  call.arguments = parse_arguments(call.arguments_text);
  resolve_names(call);
  return call;
}

ToolCall ToolCall::named(std::string_view name, const OrderedJson& arguments) {
  ToolCall call;
  call.model_name = std::string(name);
  call.name = std::string(name);
  call.registry_name = normalize_tool_name(name);
  if (arguments.is_string()) {
    call.arguments_text = arguments.get<std::string>();
    call.arguments = parse_arguments(call.arguments_text);
  } else {
    if (!arguments.is_null()) call.arguments_text = encode_line_lossy(arguments);
    if (arguments.is_null()) call.arguments = OrderedJson::object();
    if (arguments.is_object()) call.arguments = arguments;
  }
  return call;
}

}  // namespace morvane::worker::tools
