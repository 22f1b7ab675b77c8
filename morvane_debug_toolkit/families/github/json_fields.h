// Reading the code host's answers, which may lack any member or hold it with
// another type than documented.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::toolkit::github {

//! The member `key` of `object`, or null when `object` is no object or lacks it.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

//! A text as it is, null as "", anything else as its JSON.
inline std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

}  // namespace morvane::toolkit::github
