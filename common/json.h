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
template <class BasicJson>
const char* json_type_phrase(const BasicJson& value) {
  switch (value.type()) {
    case BasicJson::value_t::null: return "null";
    case BasicJson::value_t::object: return "an object";
    case BasicJson::value_t::array: return "an array";
    case BasicJson::value_t::string: return "a string";
    case BasicJson::value_t::boolean: return "a boolean";
    case BasicJson::value_t::number_float: return "a fractional number";
    case BasicJson::value_t::binary: return "binary data";
    case BasicJson::value_t::discarded: return "nothing";
    default: return "a number";
  }
}

}  // namespace morvane
