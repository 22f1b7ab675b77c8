/*
 * Builds ToolCall values from a streamed model item, a stored pending record, or a name and value,
 * so that each path parses the argument text into an object once and fills in the names. Every
 * path ends in take_arguments, which runs hidden_character_refusal over the parsed object; on a
 * find it marks the call refused, leaving refusal text and no arguments. find_hidden walks keys
 * and values depth first, stops at the first find and builds the path the refusal names.
 * hidden_character scans raw UTF-8 bytes for control and bidirectional characters.
 */
#include "worker/tools/tool_call.h"

#include <fmt/format.h>

#include <utility>

#include "common/utf8.h"

namespace morvane::worker::tools {

namespace {

// A member as text: text as it is, null or absent as "", anything else as
// its JSON text.
std::string call_member_text(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  // A number, boolean, array or object is written as its one-line JSON text, so arguments sent as
  // an object still reach parse_arguments as text.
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
  // Empty text parses as "{}", so a call with no arguments gets an empty object. Text such as
  // "[1]" or "3" parses, but it is not an object and yields none.
  OrderedJson parsed = parse_json_or_discarded<OrderedJson>(text.empty() ? std::string_view("{}") : text);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// Takes parsed arguments, refusing the call when they hold a character that
// could make what is shown for approval differ from what runs.
void take_arguments(ToolCall& call, std::optional<OrderedJson> parsed) {
  if (parsed) {
    // refuse() already resets the arguments, and the return skips the assignment below, so refused
    // arguments are never kept.
    if (auto refusal = hidden_character_refusal(*parsed)) return call.refuse(std::move(*refusal));
  }
  call.arguments = std::move(parsed);
}

// Where a value sits in the arguments, as the refusal names it: `command`,
// `filters[2].name`. Keys longer than this are shortened.
constexpr size_t kShownKeyBytes = 64;

void append_key(std::string& path, const std::string& key) {
  if (!path.empty()) path += '.';
  if (key.size() <= kShownKeyBytes) {
    path += key;
    return;
  }
  // A longer key is cut to the head that utf8_head_length gives for 64 bytes and marked with
  // "...", which keeps the path in the refusal short.
  path += key.substr(0, utf8_head_length(key, kShownKeyBytes));
  path += "...";
}

struct HiddenFound {
  uint32_t code_point;
  std::string path;
  bool in_key;
};

// Depth is bounded by the parser's own limit.
std::optional<HiddenFound> find_hidden(const OrderedJson& value, const std::string& path) {
  if (value.is_string()) {
    if (auto found = hidden_character(value.get_ref<const std::string&>())) return HiddenFound{*found, path, false};
  } else if (value.is_object()) {
    for (auto item = value.begin(); item != value.end(); ++item) {
      // A key is checked before its value. A hit in a key is reported with the enclosing path
      // rather than the key's own, and with in_key set.
      if (auto found = hidden_character(item.key())) return HiddenFound{*found, path, true};
      std::string inner = path;
      append_key(inner, item.key());
      if (auto found = find_hidden(*item, inner)) return found;
    }
  } else if (value.is_array()) {
    for (size_t index = 0; index < value.size(); ++index) {
      // Array items add their index: path "filters" and index 2 give "filters[2]", and a key below
      // it adds ".name".
      if (auto found = find_hidden(value[index], fmt::format("{}[{}]", path, index))) return found;
    }
  }
  return std::nullopt;
}

void resolve_names(ToolCall& call) {
  ResolvedToolName names = resolve_tool_name(call.model_name);
  call.name = std::move(names.name);
  call.registry_name = std::move(names.registry_name);
}

}  // namespace

ToolCall ToolCall::from_stream(const OrderedJson& item) {
  ToolCall call;
  call.id = call_member_text(item, "id");
  const OrderedJson* function = nullptr;
  if (item.is_object()) {
    if (const auto found = item.find("function"); found != item.end()) function = &*found;
  }
  // A missing function member reads as this empty object, so the name and arguments come out as
  // empty text and the arguments parse as {}.
  const OrderedJson none = OrderedJson::object();
  if (function == nullptr) function = &none;
  call.model_name = text_only(*function, "name");
  call.arguments_text = call_member_text(*function, "arguments");
  take_arguments(call, parse_arguments(call.arguments_text));
  resolve_names(call);
  return call;
}

ToolCall ToolCall::from_record(const OrderedJson& entry) {
  ToolCall call;
  call.id = text_only(entry, "tool_call_id");
  call.model_name = text_only(entry, "tool_name");
  call.arguments_text = text_only(entry, "tool_args");
  take_arguments(call, parse_arguments(call.arguments_text));
  resolve_names(call);
  return call;
}

ToolCall ToolCall::named(std::string_view name, const OrderedJson& arguments) {
  ToolCall call;
  call.model_name = std::string(name);
  call.name = std::string(name);
  // named() skips resolve_tool_name: name is taken as given and only registry_name is normalized.
  call.registry_name = normalize_tool_name(name);
  if (arguments.is_string()) {
    call.arguments_text = arguments.get<std::string>();
    take_arguments(call, parse_arguments(call.arguments_text));
  } else {
    if (!arguments.is_null()) call.arguments_text = encode_line_lossy(arguments);
    // Null means no arguments: empty text and an empty object, with nothing to check. An array or
    // a number keeps its text but leaves arguments none.
    if (arguments.is_null()) call.arguments = OrderedJson::object();
    if (arguments.is_object()) take_arguments(call, arguments);
  }
  return call;
}

void ToolCall::refuse(std::string text) {
  refusal = std::move(text);
  arguments.reset();
}

std::optional<uint32_t> hidden_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  for (size_t at = 0; at < size; ++at) {
    const unsigned char lead = bytes[at];
    // Continuation bytes are 0x80 and above, so a byte below 0x20, or 0x7F, is always a one-byte
    // character and is itself the code point.
    if ((lead < 0x20 && lead != '\t' && lead != '\n') || lead == 0x7F) return lead;
    // Valid UTF-8: these lead bytes never occur inside another character.
    if (lead == 0xC2 && at + 1 < size && bytes[at + 1] <= 0x9F) return bytes[at + 1];  // C1
    if (lead == 0xD8 && at + 1 < size && bytes[at + 1] == 0x9C) return 0x061C;
    if (lead == 0xE2 && at + 2 < size) {
      // Every three-byte character led by E2 lies in U+2000 to U+2FFF. For example, E2 80 AE gives
      // 0x2000 | (0 << 6) | 0x2E, which is U+202E.
      const uint32_t code_point = 0x2000u | ((bytes[at + 1] & 0x3Fu) << 6) | (bytes[at + 2] & 0x3Fu);
      if (code_point == 0x200E || code_point == 0x200F || (code_point >= 0x202A && code_point <= 0x202E) ||
          (code_point >= 0x2066 && code_point <= 0x2069)) {
        return code_point;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> hidden_character_refusal(const OrderedJson& arguments) {
  const auto found = find_hidden(arguments, "");
  if (!found) return std::nullopt;
  std::string where;
  // A hit in a top-level key reads "a key" and a deeper one reads "a key of filters[2]". A value
  // found at the top, with an empty path, reads "the arguments".
  if (found->in_key) {
    where = found->path.empty() ? "a key" : fmt::format("a key of {}", found->path);
  } else {
    where = found->path.empty() ? "the arguments" : found->path;
  }
  return fmt::format(
      "The tool call was not run: its arguments hold the control or bidirectional-text character U+{:04X} (in {}), "
      "which can hide or reorder text, so what is shown for approval could differ from what runs. Send the "
      "arguments without such characters.",
      found->code_point, where);
}

}  // namespace morvane::worker::tools
