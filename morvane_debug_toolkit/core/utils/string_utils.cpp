/*
 * Case-insensitive substring matching, in either direction, between one input and each listed
 * name.
 */
#include "core/utils/string_utils.h"

#include "common/text.h"

namespace morvane::toolkit {

bool is_partial_match(std::string_view input_string, const std::vector<std::string>& string_list) {
  const std::string input = ascii_lower(input_string);
  for (const auto& item : string_list) {
    const std::string lowered = ascii_lower(item);
    // An empty input or an empty item always matches, because an empty string is found in any
    // string.
    if (input.find(lowered) != std::string::npos || lowered.find(input) != std::string::npos) return true;
  }
  return false;
}

}  // namespace morvane::toolkit
