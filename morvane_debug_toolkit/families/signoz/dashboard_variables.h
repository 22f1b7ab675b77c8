// A SigNoz dashboard's variables with their values: query variables run
// their SQL (with the values of the variables they name filled in) over the
// last three hours, the others take their listed or default values.
#pragma once

#include <string>

#include "common/json.h"

namespace morvane::toolkit {
class SignozApiProcessor;
}

namespace morvane::toolkit::signoz {

//! `sql` with each `{{ .name }}` (blanks optional) replaced by the value of
//! `name` in `values`: a text single-quoted with "\" and "'" escaped, a
//! number or boolean as it is, a list by its first element. Unknown names
//! stay as they are.
std::string substitute_variables(const std::string& sql, const Json& values);

//! {name: {type, values (list), selected}} for the dashboard `details`
//! (its `data.variables` or `variables` object).
Json extract_dashboard_variables(SignozApiProcessor& processor, const Json& details);

}  // namespace morvane::toolkit::signoz
