// Grafana's template variables in query texts: the built-ins of a time window
// ($__interval, $__rate_interval, $__range, $__from, $__to), references in
// their braced (${name}, ${name:csv}) and dollar ($name) forms, and the
// matchers a multi-valued substitution turns into regex matchers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/protos/base.pb.h"

namespace morvane::toolkit::grafana {

//! ($__interval, $__rate_interval) for a window of `seconds`.
std::pair<std::string, std::string> interval_for_window(uint64_t seconds);

//! The built-ins of `window` as an object of texts.
Json builtin_variables(const core::protos::TimeRange& window);

//! What resolve_variables did.
struct Resolved {
  std::string text;
  //! Names referenced that `variables` lacks, in order of appearance.
  std::vector<std::string> unknown;
};

//! `text` with every known name of `variables` (an object) replaced in both
//! forms: a list value becomes its items joined with "|", null an empty text,
//! anything else its text. When a list was used and the result holds "|",
//! equality matchers whose quoted value holds "|" become `=~`, and `!=` ones
//! `!~`, inside every brace group.
Resolved resolve_variables(std::string_view text, const Json& variables);

//! resolve_variables over the built-ins of `window` overlaid by `variables`;
//! unknown names are logged.
std::string resolve_template_variables(std::string_view text, const Json& variables,
                                       const core::protos::TimeRange& window);

//! The names referenced in `text` (braced with any suffix, or dollar form),
//! sorted, without duplicates.
std::vector<std::string> referenced_variables(std::string_view text);

//! A value as the text that replaces its reference.
std::string variable_value_text(const Json& value);

}  // namespace morvane::toolkit::grafana
