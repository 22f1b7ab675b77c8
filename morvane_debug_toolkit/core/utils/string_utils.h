// Name matching for the connectors toolkit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::toolkit {

//! True when, ignoring case, `input_string` holds some item of `string_list`
//! or some item holds `input_string`.
bool is_partial_match(std::string_view input_string, const std::vector<std::string>& string_list);

}  // namespace morvane::toolkit
