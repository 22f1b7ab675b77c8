// JSON conventions shared by shell and worker.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace morvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

//! Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
inline std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

//! The JSON type of a value as a reader would name it ("a string", "null", ...).
inline const char* json_type_phrase(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

}  // namespace morvane
