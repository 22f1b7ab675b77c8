// Reading the entries of a vendor's listing when they become assets: the key
// an asset is stored under, and the list inside an answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::toolkit {

//! The member `key` of `entry` as text: a text as it is, an integer in
//! decimal; nothing when `entry` is no object or the member is absent, null,
//! empty or of another type.
std::optional<std::string> id_text(const Json& entry, std::string_view key);

//! id_text, or throws ToolkitError "<what> without `<key>`" when there is
//! none: a listing entry without the key its assets are stored under ends
//! the walk.
std::string required_id(const Json& entry, std::string_view key, std::string_view what);

//! The list under `key` of an object answer, or the answer itself when it is
//! a list; an empty list for anything else.
Json listed(const Json& answer, std::string_view key);

}  // namespace morvane::toolkit
