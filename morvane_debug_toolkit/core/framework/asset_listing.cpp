/*
 * Reads the key an asset is stored under and the list a vendor answer holds: id_text turns a
 * member into non-empty text, required_id turns its absence into a ToolkitError, and listed finds
 * the list.
 */
#include "core/framework/asset_listing.h"

#include "core/errors.h"

namespace morvane::toolkit {

std::optional<std::string> id_text(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  const auto found = entry.find(key);
  if (found == entry.end()) return std::nullopt;
  std::string text;
  if (found->is_string()) {
    text = found->get<std::string>();
  } else if (found->is_number_integer()) {
    // An integer member is written by dump, so 42 becomes "42"; floats, booleans, null and
    // containers take the nullopt branch.
    text = found->dump();
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string required_id(const Json& entry, std::string_view key, std::string_view what) {
  auto id = id_text(entry, key);
  if (!id) throw ToolkitError(std::string(what) + " without `" + std::string(key) + "`");
  return *id;
}

Json listed(const Json& answer, std::string_view key) {
  if (answer.is_array()) return answer;
  if (answer.is_object()) {
    const auto found = answer.find(key);
    if (found != answer.end() && found->is_array()) return *found;
  }
  return Json::array();
}

}  // namespace morvane::toolkit
