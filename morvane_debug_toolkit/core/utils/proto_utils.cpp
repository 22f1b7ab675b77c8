/*
 * Converts protobuf messages to and from JSON with the library's JSON printer and parser, builds
 * Struct and Value messages from JSON trees, and sends the library's log output to a settable
 * callback. Every message-to-JSON path goes through to_json_text, and every JSON-to-message path
 * goes through parse_into. parse_into first checks enumeration names against the schema, then
 * clears the message and parses the text. Both call register_schemas before using the library. The
 * log sink, the saved library handler and the replaced flag are shared state under one mutex:
 * set_protobuf_log_sink writes them and forward_log reads them.
 */
#include "core/utils/proto_utils.h"

#include <mutex>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>

#include "common/utf8.h"
#include "core/schema_registry.h"

namespace morvane::toolkit {
namespace {

namespace pb = google::protobuf;

std::string with_prefix(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text += cause;
  return text;
}

std::string to_json_text(const pb::Message& message, bool use_snake_case, std::string_view error_prefix) {
  // The message may be a well-known type on its own (core/schema_registry.h).
  register_schemas();
  pb::util::JsonPrintOptions options;
  // True keeps schema names such as "user_id"; false prints the lowerCamelCase form such as
  // "userId".
  options.preserve_proto_field_names = use_snake_case;
  std::string text;
  auto status = pb::util::MessageToJsonString(message, &text, options);
  // The caller's prefix tells which public function failed: kToDictError for proto_to_dict,
  // kSerializeError for proto_to_json.
  if (!status.ok()) throw ProtoException(with_prefix(error_prefix, status.message().ToString()));
  return text;
}

// Tries the schema name first, then each field's JSON name, so "user_id" and "userId" reach the
// same field. A key that matches neither gives null; the caller skips it and leaves unknown fields
// to the parser's own setting.
const pb::FieldDescriptor* find_field(const pb::Descriptor& descriptor, const std::string& key) {
  if (const auto* field = descriptor.FindFieldByName(key)) return field;
  for (int index = 0; index < descriptor.field_count(); ++index) {
    if (descriptor.field(index)->json_name() == key) return descriptor.field(index);
  }
  return nullptr;
}

// Declared ahead because this and check_field_value call each other.
void check_enum_names(const Json& value, const pb::Descriptor& descriptor);

void check_field_value(const Json& value, const pb::FieldDescriptor& field) {
  // Only a string is checked against the enumeration's names; a number or any other kind goes on
  // to the parser, which judges it itself.
  if (const pb::EnumDescriptor* type = field.enum_type()) {
    if (value.is_string() && type->FindValueByName(value.get_ref<const std::string&>()) == nullptr) {
      throw ProtoException(with_prefix(kParseError, "Invalid enum value " + value.get<std::string>() +
                                                        " for enum type " + type->full_name()));
    }
  } else if (const pb::Descriptor* type = field.message_type()) {
    // A message-typed field recurses into its own schema, so the schema's nesting bounds the walk.
    check_enum_names(value, *type);
  }
}

// The library skips an unknown enumeration name as it skips an unknown field
// ("grafana" would become UNKNOWN); this walk refuses it first. The walk
// follows the message's fields only, so it is as deep as the schema allows
// and the bounded JSON tree.
void check_enum_names(const Json& value, const pb::Descriptor& descriptor) {
  // A non-object has no named fields to check. Well-known types such as Struct or Timestamp have
  // their own JSON forms rather than field-by-field objects, so they are left to the parser.
  if (!value.is_object() || descriptor.well_known_type() != pb::Descriptor::WELLKNOWNTYPE_UNSPECIFIED) return;
  for (const auto& [key, member] : value.items()) {
    const pb::FieldDescriptor* field = find_field(descriptor, key);
    if (field == nullptr) continue;
    if (field->is_map()) {
      if (!member.is_object()) continue;
      // For a map field, each value of the JSON object is checked against the map entry's value
      // field; the map's keys are not checked.
      const pb::FieldDescriptor& mapped = *field->message_type()->map_value();
      for (const auto& entry : member) check_field_value(entry, mapped);
    } else if (field->is_repeated()) {
      // A repeated field whose JSON is not an array is left for the parser to judge.
      if (!member.is_array()) continue;
      for (const auto& element : member) check_field_value(element, *field);
    } else {
      check_field_value(member, *field);
    }
  }
}

void parse_into(std::string_view text, const Json& tree, pb::Message* message, bool ignore_unknown_fields) {
  register_schemas();
  // The check runs before the message is touched, so a bad enumeration name throws with `message`
  // still holding its old content.
  check_enum_names(tree, *message->GetDescriptor());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = ignore_unknown_fields;
  // Clearing first means no field set before the call survives into the result.
  message->Clear();
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(text.data(), text.size()), message, options);
  if (!status.ok()) throw ProtoException(with_prefix(kParseError, status.message().ToString()));
}

// `depth` is this value's container level: json_to_value starts at 1 and json_to_struct gives its
// members 2. A list or object whose depth is above kMaxStructDepth (24) is stored as its compact
// JSON text in string_value. For nested arrays, levels 1 to 24 stay structure and level 25 arrives
// as one string holding itself and everything below.
pb::Value to_value(const Json& value, int depth) {
  pb::Value out;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.set_null_value(pb::NULL_VALUE);
      break;
    case Json::value_t::boolean:
      out.set_bool_value(value.get<bool>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Every number becomes a double, so integers above 2^53 lose precision: 9007199254740993
      // comes back as 9007199254740992.
      out.set_number_value(value.get<double>());
      break;
    case Json::value_t::string:
      // Strings go through set_text, so ill-formed UTF-8 is rewritten before it reaches the
      // printer.
      set_text(out.mutable_string_value(), value.get_ref<const std::string&>());
      break;
    // A JSON binary value has no Value form and becomes null, like null and discarded.
    case Json::value_t::binary:
      out.set_null_value(pb::NULL_VALUE);
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      if (depth > kMaxStructDepth) {
        // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so storing a
        // deep part as text cannot fail.
        set_text(out.mutable_string_value(), value.dump(-1, ' ', false, Json::error_handler_t::replace));
      } else if (value.is_array()) {
        auto* list = out.mutable_list_value();
        for (const auto& element : value) *list->add_values() = to_value(element, depth + 1);
      } else {
        auto& fields = *out.mutable_struct_value()->mutable_fields();
        // Keys are made valid UTF-8 as well. Two keys can end up the same after the rewrite, and
        // then the later member overwrites the earlier one.
        for (const auto& [key, member] : value.items()) fields[to_valid_utf8(key)] = to_value(member, depth + 1);
      }
      break;
  }
  return out;
}

// The sink, the handler saved from the library and the flag below are read or written only while
// this mutex is held.
std::mutex log_sink_mutex;
std::function<void(std::string_view, std::string_view)> log_sink;
pb::LogHandler* library_log_handler = nullptr;
// True while forward_log is installed. It stops a second non-empty sink from saving forward_log
// itself as the handler to restore.
bool log_handler_replaced = false;

std::string_view level_name(pb::LogLevel level) {
  switch (level) {
    case pb::LOGLEVEL_INFO:
      return "INFO";
    case pb::LOGLEVEL_WARNING:
      return "WARNING";
    case pb::LOGLEVEL_ERROR:
      return "ERROR";
    default:
      // LOGLEVEL_FATAL and any level not listed above both report as "FATAL".
      return "FATAL";
  }
}

void forward_log(pb::LogLevel level, const char* /*filename*/, int /*line*/, const std::string& message) {
  std::lock_guard lock(log_sink_mutex);
  // The sink runs with the mutex held, so it must not call set_protobuf_log_sink, which locks the
  // same non-recursive mutex. The file name and line are dropped.
  if (log_sink) log_sink(level_name(level), message);
}

}  // namespace

Json proto_to_dict(const pb::Message* message, bool use_snake_case) {
  if (message == nullptr) throw ProtoException(std::string(kNoMessageToSerialize));
  std::string text = to_json_text(*message, use_snake_case, kToDictError);
  try {
    // The printed text is parsed back, so the dict is exactly what the printer wrote, 64-bit
    // integers as text included; a parse failure is wrapped with kToDictError.
    return parse_json_bounded(text);
  } catch (const std::exception& error) {
    throw ProtoException(with_prefix(kToDictError, error.what()));
  }
}

std::string proto_to_json(const pb::Message* message, bool use_snake_case) {
  if (message == nullptr) throw ProtoException(std::string(kNoMessageToSerialize));
  return to_json_text(*message, use_snake_case, kSerializeError);
}

void json_to_proto(std::string_view text, pb::Message* message, bool ignore_unknown_fields) {
  if (message == nullptr) throw ProtoException(std::string(kNoMessageClass));
  Json tree;
  try {
    // The tree serves only the enumeration check; parse_into hands the original text to the
    // library's parser.
    tree = parse_json_bounded(text);
  } catch (const std::exception& error) {
    throw ProtoException(with_prefix(kParseError, error.what()));
  }
  parse_into(text, tree, message, ignore_unknown_fields);
}

void dict_to_proto(const Json& value, pb::Message* message, bool ignore_unknown_fields) {
  if (message == nullptr) throw ProtoException(std::string(kNoMessageClass));
  // The library parses only text, so the value is dumped compactly. replace turns invalid UTF-8 in
  // strings into U+FFFD instead of throwing, while the enumeration check still walks the original
  // value.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  parse_into(text, value, message, ignore_unknown_fields);
}

pb::Struct json_to_struct(const Json& object) {
  pb::Struct out;
  if (!object.is_object()) return out;
  auto& fields = *out.mutable_fields();
  // Members start at depth 2 because the Struct itself is the first level.
  for (const auto& [key, member] : object.items()) fields[to_valid_utf8(key)] = to_value(member, 2);
  return out;
}

pb::Value json_to_value(const Json& value) { return to_value(value, 1); }

Json value_to_json(const pb::Value& value) {
  switch (value.kind_case()) {
    case pb::Value::kBoolValue:
      return value.bool_value();
    case pb::Value::kNumberValue:
      return value.number_value();
    case pb::Value::kStringValue:
      return value.string_value();
    case pb::Value::kStructValue:
      return struct_to_json(value.struct_value());
    case pb::Value::kListValue: {
      Json list = Json::array();
      for (const auto& element : value.list_value().values()) list.push_back(value_to_json(element));
      return list;
    }
    case pb::Value::kNullValue:
    case pb::Value::KIND_NOT_SET:
      break;
  }
  // A null_value and a Value with no kind both become JSON null.
  return nullptr;
}

Json struct_to_json(const pb::Struct& object) {
  Json out = Json::object();
  for (const auto& [key, member] : object.fields()) out[key] = value_to_json(member);
  return out;
}

void set_text(pb::StringValue* field, std::string_view text) { set_text(field->mutable_value(), text); }

void set_text(std::string* field, std::string_view text) {
  // Valid text is copied as it stands; only ill-formed input is rewritten by to_valid_utf8.
  if (is_valid_utf8(text)) {
    field->assign(text);
  } else {
    *field = to_valid_utf8(text);
  }
}

pb::StringValue text_value(std::string_view text) {
  pb::StringValue value;
  set_text(&value, text);
  return value;
}

void set_protobuf_log_sink(std::function<void(std::string_view, std::string_view)> sink) {
  std::lock_guard lock(log_sink_mutex);
  log_sink = std::move(sink);
  // The first non-empty sink saves the handler that SetLogHandler returns, so it can be put back.
  // Replacing one sink with another only swaps log_sink.
  if (log_sink && !log_handler_replaced) {
    library_log_handler = pb::SetLogHandler(&forward_log);
    log_handler_replaced = true;
  } else if (!log_sink && log_handler_replaced) {
    // Emptying the sink restores the saved handler. An empty sink when nothing was replaced
    // changes nothing.
    pb::SetLogHandler(library_log_handler);
    log_handler_replaced = false;
  }
}

}  // namespace morvane::toolkit
