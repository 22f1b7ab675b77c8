// The model's arguments of a tool call: texts, flags, lists, objects and
// whole numbers, the last by one rule: common/whole_number.h (3.0 is 3, 3.5
// is refused) and a text of digits (" 12 "). Each whole-number call site
// keeps its own failure text through a wording.
//
// Thread: a reader over one arguments object; safe wherever that object is.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/whole_number.h"
#include "core/errors.h"

namespace morvane::worker::tools {

//! A model argument that cannot be read. A toolkit error, as the family tools'
//! other failures: their guard turns it into the call's failure result.
class ToolArgError : public toolkit::ToolkitError {
 public:
  using toolkit::ToolkitError::ToolkitError;
};

//! How a refused whole number is worded, VALUE the JSON text of the value
//! (cut at 200 bytes).
enum class ToolArgWording {
  //! "KEY must be a positive whole number, got: VALUE". A number above the
  //! most is capped at it rather than refused.
  positive,
  //! "KEY must be a whole number from MIN to MAX, got: VALUE"
  bounded,
  //! "KEY must be a whole number, got: VALUE"
  whole,
  //! "KEY must be an integer"
  integer,
};

//! Throws ToolArgError with the wording's text.
[[noreturn]] void refuse_whole_arg(std::string_view key, ToolArgWording wording, std::string_view value_text,
                                   long long min, unsigned long long max);

//! Throws ToolArgError "KEY must be WHAT".
[[noreturn]] void refuse_arg(std::string_view key, std::string_view what);

//! Reads the object `args` (the worker's ordered JSON or the families' JSON);
//! keeps a reference, so the arguments must outlive the reader. Arguments of
//! another type than an object read as none given.
template <class BasicJson>
class ToolArgs {
 public:
  explicit ToolArgs(const BasicJson& args) : args_(args) {}
  ToolArgs(BasicJson&& args) = delete;

  //! The whole number under `key` from `min` to `max`: nothing when absent
  //! or null. Anything else that is no whole number in that range throws
  //! ToolArgError (but see ToolArgWording::positive).
  template <class T>
  std::optional<T> whole(std::string_view key, T min, T max, ToolArgWording wording) const {
    const BasicJson* value = given(key);
    if (value == nullptr) return std::nullopt;
    const WholeNumber<T> read = read_whole_number_or_digits<T>(*value);
    if (read.fault == WholeNumberFault::none && read.value >= min) {
      if (read.value <= max) return read.value;
      if (wording == ToolArgWording::positive) return max;
    }
    refuse_whole_arg(key, wording, value->dump(), static_cast<long long>(min), static_cast<unsigned long long>(max));
  }

  //! whole(), `fallback` when absent or null.
  template <class T>
  T whole(std::string_view key, T min, T max, T fallback, ToolArgWording wording) const {
    return whole<T>(key, min, max, wording).value_or(fallback);
  }

  //! The text under `key` when it is a text that is not empty, or a number
  //! written out; nothing for anything else (absent, null, empty, another
  //! type): a model leaves out what it has no value for in many ways.
  std::optional<std::string> text(std::string_view key) const {
    const BasicJson* value = given(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) {
      const auto& text = value->template get_ref<const std::string&>();
      if (text.empty()) return std::nullopt;
      return text;
    }
    if (value->is_number()) return value->dump();
    return std::nullopt;
  }

  //! The boolean under `key`; nothing when absent or null. Anything else
  //! throws ToolArgError "KEY must be a boolean".
  std::optional<bool> flag(std::string_view key) const {
    const BasicJson* value = given(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) refuse_arg(key, "a boolean");
    return value->template get<bool>();
  }

  //! The list under `key`; nothing when absent or null. Anything else throws
  //! ToolArgError "KEY must be a list".
  std::optional<BasicJson> list(std::string_view key) const {
    const BasicJson* value = given(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array()) refuse_arg(key, "a list");
    return *value;
  }

  //! The object under `key`; nothing when absent or null. Anything else
  //! throws ToolArgError "KEY must be an object".
  std::optional<BasicJson> map(std::string_view key) const {
    const BasicJson* value = given(key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) refuse_arg(key, "an object");
    return *value;
  }

 private:
  const BasicJson* given(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto found = args_.find(key);
    return found == args_.end() || found->is_null() ? nullptr : &*found;
  }

  const BasicJson& args_;
};

}  // namespace morvane::worker::tools
