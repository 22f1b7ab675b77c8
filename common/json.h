// JSON conventions shared by shell and worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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

//! Sees the events of a bounded parse as nlohmann's parser callback would,
//! with the same depths and values, but only looks: every value is kept.
template <class BasicJson = Json>
using JsonParseObserver = std::function<void(int depth, typename BasicJson::parse_event_t event, BasicJson& parsed)>;

//! Builds a value from nlohmann's SAX events, as its own parser does without
//! a callback, and refuses the first array or object nested more than
//! `max_depth` levels deep. Each event places or closes one value, so the
//! work grows with the size of the text alone. (nlohmann's callback parser
//! walks the enclosing container after every object or array it closes,
//! which is quadratic in arrays of objects.)
template <class BasicJson = Json>
class BoundedJsonBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  BoundedJsonBuilder(BasicJson& root, int max_depth, const JsonParseObserver<BasicJson>& observer)
      : root_(root), max_depth_(max_depth), observer_(observer) {}

  bool null() { return place(BasicJson(nullptr)); }
  bool boolean(bool value) { return place(BasicJson(value)); }
  bool number_integer(number_integer_t value) { return place(BasicJson(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(BasicJson(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return place(BasicJson(value)); }
  bool string(string_t& value) { return place(BasicJson(std::move(value))); }
  bool binary(binary_t& value) { return place(BasicJson(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(BasicJson::value_t::object, Event::object_start); }
  bool start_array(std::size_t /*size*/) { return open(BasicJson::value_t::array, Event::array_start); }
  bool end_object() { return close(Event::object_end); }
  bool end_array() { return close(Event::array_end); }

  bool key(string_t& name) {
    if (observer_) {
      BasicJson seen(name);
      observer_(depth(), Event::key, seen);
    }
    ++element_visits_;
    member_ = &containers_.back()->template get_ref<typename BasicJson::object_t&>()[std::move(name)];
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    throw error;
  }

  //! How many times the build touched an element of a container: once to
  //! place each value and once to close each container.
  std::size_t element_visits() const { return element_visits_; }

 private:
  using Event = typename BasicJson::parse_event_t;

  int depth() const { return static_cast<int>(containers_.size()); }

  bool place(BasicJson value) {
    if (observer_) observer_(depth(), Event::value, value);
    put(std::move(value));
    return true;
  }

  // `depth` counts the containers around the one that starts.
  bool open(typename BasicJson::value_t type, Event event) {
    if (depth() >= max_depth_) throw JsonTooDeep(max_depth_);
    if (observer_) {
      BasicJson discarded(BasicJson::value_t::discarded);
      observer_(depth(), event, discarded);
    }
    containers_.push_back(put(BasicJson(type)));
    return true;
  }

  bool close(Event event) {
    ++element_visits_;
    if (observer_) observer_(depth() - 1, event, *containers_.back());
    containers_.pop_back();
    return true;
  }

  // Puts `value` where the text has it: the root, the next element of an
  // array or the member whose key came last. A container's address stays
  // valid while it is open: its parent grows only after it closes.
  BasicJson* put(BasicJson&& value) {
    ++element_visits_;
    if (containers_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    BasicJson& parent = *containers_.back();
    if (parent.is_array()) {
      auto& elements = parent.template get_ref<typename BasicJson::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  BasicJson& root_;
  const int max_depth_;
  const JsonParseObserver<BasicJson>& observer_;
  std::vector<BasicJson*> containers_;
  BasicJson* member_ = nullptr;
  std::size_t element_visits_ = 0;
};

//! Parses JSON text that comes from outside the process. Parsing stops at the
//! first array or object nested more than `max_depth` levels deep, before the
//! value grows any deeper, so every later walk of the result is bounded.
//! Throws BasicJson::parse_error for text that is not JSON (out_of_range for
//! a number too large) and JsonTooDeep for text nested too deeply.
//! `observer` sees every event, also the ones before a refusal. The work is
//! linear in the size of the text, as for nlohmann's own parse.
template <class BasicJson = Json>
BasicJson parse_json_bounded(std::string_view text,
                             const std::type_identity_t<JsonParseObserver<BasicJson>>& observer = nullptr,
                             int max_depth = kMaxJsonDepth) {
  BasicJson parsed;
  BoundedJsonBuilder<BasicJson> builder(parsed, max_depth, observer);
  BasicJson::sax_parse(text, &builder);
  return parsed;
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

//! An observer that keeps the top-level object's member `key` when it is
//! neither an array nor an object, as soon as it has been read: a message
//! refused for its depth can still be answered by its id. `found` stays
//! unchanged when the member comes after the refusal or is absent.
template <class BasicJson = Json>
JsonParseObserver<BasicJson> keep_top_level_member(std::string key, BasicJson& found) {
  using Event = typename BasicJson::parse_event_t;
  return [key = std::move(key), &found, at_key = false](int depth, Event event, BasicJson& parsed) mutable {
    if (depth != 1) return;
    if (event == Event::key) {
      at_key = parsed.is_string() && parsed.template get_ref<const std::string&>() == key;
    } else if (event == Event::value && at_key) {
      found = parsed;
      at_key = false;
    } else if (event == Event::object_start || event == Event::array_start) {
      at_key = false;
    }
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

//! Appends `text` as a JSON string written in ASCII: quoted, with the
//! two-character escapes for the usual controls, lowercase \u00XX for the
//! other controls and DEL, and every character outside ASCII as \uXXXX (a
//! surrogate pair above U+FFFF), as the JSON library writes it with
//! ensure_ascii. Answers false, with nothing appended, when `text` is not
//! UTF-8.
bool append_ascii_json_string(std::string& out, std::string_view text);

//! The subtype of a binary value that holds JSON text instead of bytes: a
//! large part of an answer (many rows) built straight as text, so that no
//! tree of it is ever made. The text is written as the worker's wire lines
//! write a value: ", " between items, ": " after a key, strings as
//! append_ascii_json_string writes them, no line break. The worker's
//! encoders write such a value as the value its text holds; anything else
//! sees binary data.
inline constexpr std::uint8_t kJsonTextSubtype = 0x4a;

//! A JSON text value holding `text`, which must be JSON in the form above.
template <class BasicJson>
BasicJson json_text_value(typename BasicJson::binary_t::container_type text) {
  return BasicJson::binary(std::move(text), kJsonTextSubtype);
}

//! The text of a JSON text value; nothing for any other value.
template <class BasicJson>
std::optional<std::string_view> json_text_in(const BasicJson& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace morvane
