// A SigNoz dashboard's panels as query-range requests: each widget's panel
// type read as "graph", "table" or "value", its query-builder queries named
// by letter and stepped with the dashboard's step, and the filter values that
// name a dashboard variable replaced by that variable's value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/task_results.h"
#include "families/signoz/apm_queries.h"

namespace morvane::toolkit::signoz {

//! "graph" (bar, line, area, histogram, pie, scatter, timeseries, graph),
//! "table" (table, list) or "value" (value, stat, singlestat, gauge), in any
//! case; nothing for other panel types.
std::optional<std::string> panel_kind(std::string_view panel_type);

//! The values the panels of `dashboard` (the object holding `variables`)
//! see, by variable name: each variable's selected value, else its default
//! value, then every member of `overrides` (an object) in their place.
Json dashboard_variable_values(const Json& dashboard, const Json& overrides);

//! The builder queries of `widget` keyed by name: its queries (named "A",
//! "B", ... when they carry no name) and formulas, each with `stepInterval`
//! = `step_seconds`; a filter value that is a whole reference to a variable
//! ("{{.name}}", "{{ .name }}", "$name" or "[[name]]", alone or as a list
//! element) takes that variable's value from `variables`. Nothing when the
//! widget holds no builder query.
std::optional<Json> panel_builder_queries(const Json& widget, const Json& variables, int64_t step_seconds);

//! The series of one panel's v4 answer by its kind: every point for "graph"
//! and "table", the latest point of each series for "value"; each labelled
//! with `panel_title`.
std::vector<Series> panel_series(const std::string& kind, SeriesAnswer& answer, const std::string& title);

}  // namespace morvane::toolkit::signoz
