// JSON conventions shared by shell and worker.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

//! The deepest nesting of arrays and objects read from outside a process: a
//! page's message, a worker line, a provider stream, a model's tool arguments,
//! a vendor's body or a stored row. Copying, comparing, dumping and destroying
//! a value all recurse once per level, so this bounds their stack use; real
//! documents stay far below it.
inline constexpr int kMaxJsonDepth = 512;

//! JSON text nested deeper than the parser was allowed to go.
class JsonTooDeep : public std::runtime_error {
 public:
  explicit JsonTooDeep(int max_depth)
      : std::runtime_error("JSON nested more than " + std::to_string(max_depth) + " levels deep") {}
};

//! Parses JSON text that comes from outside the process. Parsing stops at the
//! first array or object nested more than `max_depth` levels deep, before the
//! value grows any deeper, so every later walk of the result is bounded.
//! Throws BasicJson::parse_error for text that is not JSON and JsonTooDeep
//! for text nested too deeply. `callback` is nlohmann's parser callback; it
//! sees every event, also the ones before a refusal.
template <class BasicJson = Json>
BasicJson parse_json_bounded(std::string_view text, const typename BasicJson::parser_callback_t& callback = nullptr,
                             int max_depth = kMaxJsonDepth) {
  using Event = typename BasicJson::parse_event_t;
  // `depth` counts the containers around the one that starts.
  auto guard = [&](int depth, Event event, BasicJson& parsed) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= max_depth) {
      throw JsonTooDeep(max_depth);
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  return BasicJson::parse(text, guard);
}

//! As parse_json_bounded, but text that is not JSON or is nested too deeply
//! gives a discarded value instead of an exception.
template <class BasicJson = Json>
BasicJson parse_json_or_discarded(std::string_view text, int max_depth = kMaxJsonDepth) {
  try {
    return parse_json_bounded<BasicJson>(text, nullptr, max_depth);
  } catch (const typename BasicJson::exception&) {
  } catch (const JsonTooDeep&) {
  }
  return BasicJson(BasicJson::value_t::discarded);
}

//! A parser callback that keeps the top-level object's member `key` when it
//! is neither an array nor an object, as soon as it has been read: a message
//! refused for its depth can still be answered by its id. `found` stays
//! unchanged when the member comes after the refusal or is absent.
template <class BasicJson = Json>
typename BasicJson::parser_callback_t keep_top_level_member(std::string key, BasicJson& found) {
  using Event = typename BasicJson::parse_event_t;
  return [key = std::move(key), &found, at_key = false](int depth, Event event, BasicJson& parsed) mutable {
    if (depth != 1) return true;
    if (event == Event::key) {
      at_key = parsed.is_string() && parsed.template get_ref<const std::string&>() == key;
    } else if (event == Event::value && at_key) {
      found = parsed;
      at_key = false;
    } else if (event == Event::object_start || event == Event::array_start) {
      at_key = false;
    }
    return true;
  };
}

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
