// The queries of a dashboard's query variables: label_values(selector, label),
// metrics(...) and query_result(...), the match filter a selector becomes once
// the variables it names have values, and the texts an instant query's
// results are read from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace morvane::toolkit::grafana {

//! Values resolved so far, by variable name.
using VariableValues = std::map<std::string, std::vector<std::string>>;

//! A filter longer than this is not sent.
inline constexpr size_t kMaxMatchFilterLength = 1400;

struct LabelValuesQuery {
  std::string selector;  //!< empty for label_values(label)
  std::string label;
};
//! label_values(selector, label) or label_values(label).
std::optional<LabelValuesQuery> parse_label_values(std::string_view query);
//! Whether the query is metrics(...).
bool is_metrics_query(std::string_view query);
//! The inside of query_result(...), else the query unchanged.
std::string unwrap_query_result(std::string_view query);

//! `value` with each of \.^$*+?{}[]|() preceded by a backslash.
std::string escape_regex_value(std::string_view value);

//! The match filter for `selector`. With values: every matcher whose whole
//! value is a variable becomes `=~` (or `!~` for `!=` and `!~`) over the
//! escaped values joined with "|" (".*" for a variable without values), and
//! any other reference becomes that regex in parentheses. Without values:
//! every quoted variable reference becomes the regex ".*" (the matcher then
//! takes `=~` or `!~`). Nothing when the filter would be longer than
//! kMaxMatchFilterLength.
std::optional<std::string> build_match_filter(std::string_view selector, const VariableValues& values);
//! The wildcard variant: every matcher comparing a label with a variable
//! takes `=~` (or `!~`) and ".*"; any other reference becomes ".*".
std::string wildcard_selector(std::string_view selector);

//! An instant-query result's labels as `{name="value", ...}`.
std::string labels_text(const Json& metric);

//! The value a query result gives a variable: with `regex`, its first group
//! in the labels text (or the whole match); else the only label besides
//! `__name__`; else `__name__` or the labels text. Nothing when the regex
//! does not match.
std::optional<std::string> query_result_value(const Json& metric, std::string_view regex);

}  // namespace morvane::toolkit::grafana
