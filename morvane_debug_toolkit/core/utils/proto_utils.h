// The toolkit's messages in their JSON form and back, by the Protocol Buffers
// JSON mapping, and the helpers that every connector family uses to fill
// messages from outside data.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "common/json.h"

namespace morvane::toolkit {

//! A conversion that failed. Its text begins with one of the fixed prefixes
//! below, followed by the cause.
class ProtoException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view kNoMessageToSerialize = "Trying to serialize None obj";
inline constexpr std::string_view kNoMessageClass = "No message class defined";
inline constexpr std::string_view kToDictError = "Error converting proto message to dict: ";
inline constexpr std::string_view kSerializeError = "Error serializing proto message: ";
inline constexpr std::string_view kParseError = "Error while parsing text: ";

//! `message` as a JSON object: the schema's snake_case names (lowerCamelCase
//! when `use_snake_case` is false), fields at their default and unset messages
//! left out, a set wrapper as its bare value, enumerations by name, 64-bit
//! integers as decimal text, NaN and infinities as the texts "NaN",
//! "Infinity" and "-Infinity". Struct members come in no fixed order. Throws
//! ProtoException; `message` null is kNoMessageToSerialize.
Json proto_to_dict(const google::protobuf::Message* message, bool use_snake_case = true);

//! The same as JSON text.
std::string proto_to_json(const google::protobuf::Message* message, bool use_snake_case = true);

//! Replaces the content of `message` with the JSON text `text`, which may use
//! snake_case or lowerCamelCase names. Fields that the message lacks are
//! skipped when `ignore_unknown_fields` is true; an enumeration value whose
//! name the enumeration lacks always fails. Throws ProtoException; `message`
//! null is kNoMessageClass.
void json_to_proto(std::string_view text, google::protobuf::Message* message, bool ignore_unknown_fields = true);

//! The same from a JSON value.
void dict_to_proto(const Json& value, google::protobuf::Message* message, bool ignore_unknown_fields = true);

//! A new message of kind M from JSON text or a JSON value.
template <class M>
M json_to_proto_as(std::string_view text, bool ignore_unknown_fields = true) {
  M message;
  json_to_proto(text, &message, ignore_unknown_fields);
  return message;
}
template <class M>
M dict_to_proto_as(const Json& value, bool ignore_unknown_fields = true) {
  M message;
  dict_to_proto(value, &message, ignore_unknown_fields);
  return message;
}

//! The deepest nesting of objects and lists that json_to_struct keeps as
//! structure; a deeper part is kept as its JSON text. The library's printer
//! stops at 64 nested messages and each JSON level of a Struct costs two
//! (Value, then Struct or ListValue), so this leaves room for a Struct held
//! up to a dozen messages deep: every Struct built here prints and parses back.
inline constexpr int kMaxStructDepth = 24;

//! A JSON object as a Struct (JSON null becomes null_value; every Value gets
//! a kind). A value that is not an object gives an empty Struct.
google::protobuf::Struct json_to_struct(const Json& object);
//! A JSON value as a Value, cut at kMaxStructDepth like json_to_struct.
google::protobuf::Value json_to_value(const Json& value);
//! A Struct or Value as JSON; a Value without a kind becomes null.
Json struct_to_json(const google::protobuf::Struct& object);
Json value_to_json(const google::protobuf::Value& value);

//! Sets a text field from outside text: ill-formed UTF-8 is replaced with
//! U+FFFD first, so the printer keeps every character.
void set_text(google::protobuf::StringValue* field, std::string_view text);
void set_text(std::string* field, std::string_view text);
//! `text` as a StringValue, made well-formed as set_text does.
google::protobuf::StringValue text_value(std::string_view text);

//! Sends the library's own log messages (level name, text) to `sink` instead
//! of standard error; an empty sink restores the library's default.
void set_protobuf_log_sink(std::function<void(std::string_view level, std::string_view message)> sink);

}  // namespace morvane::toolkit
