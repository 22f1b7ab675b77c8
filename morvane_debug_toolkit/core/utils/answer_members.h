// Reading a vendor's answer member by member, where any member may be missing
// or hold another type than documented: a missing member, or a member of
// something that is no object, reads as null; texts as they are, other values
// as compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::toolkit::answer_members {

//! The member `key` of `object`, or null when `object` is no object or lacks it.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

//! A list member; anything else reads as an empty list.
inline const Json& array_member(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json& found = member(object, key);
  return found.is_array() ? found : empty;
}

//! Null as an empty text, a text as it is, anything else as compact JSON.
inline std::string text_of(const Json& value) {
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : value.dump();
}

inline std::string text_member(const Json& object, std::string_view key) { return text_of(member(object, key)); }

}  // namespace morvane::toolkit::answer_members
