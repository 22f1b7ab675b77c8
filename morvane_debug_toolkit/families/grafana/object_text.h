// Template and fixed variables arrive as text: a JSON object, or an object
// written the way a Python dictionary prints ({'ns': 'a', 'n': 3, 'on': True}).
// Both are read as data, never evaluated, with bounds on size and nesting.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace morvane::toolkit::grafana {

inline constexpr size_t kMaxObjectTextBytes = 1024 * 1024;
inline constexpr int kMaxObjectTextDepth = 64;

//! A literal of dictionaries, lists, tuples, quoted texts (single or double
//! quotes, backslash escapes), numbers, True/False/None (and JSON's
//! true/false/null). Fails with a text naming the problem and its offset.
Result<Json> parse_object_literal(std::string_view text);

//! The variables text as a value: one that starts with "{" and ends with "}"
//! is read as an object literal first and as JSON second; any other text the
//! other way round. Fails with the first reader's cause when neither reads.
Result<Json> read_variables_text(std::string_view text);

}  // namespace morvane::toolkit::grafana
