// SigNoz APM metrics as query-builder queries: the four templates
// (request_rate, error_rate, apdex, latency) with a service's filters and a
// step, and their v4 answers read into labelled series.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/task_results.h"

namespace morvane::toolkit::signoz {

//! The metrics fetched when a task names none.
const std::vector<std::string>& default_apm_metrics();

//! The builder queries of `metric` for `service` (and `operations` when any),
//! every query stepping `step_seconds`; nothing for an unknown metric.
std::optional<Json> apm_builder_queries(const std::string& metric, const std::string& service,
                                        const std::vector<std::string>& operations, int64_t step_seconds);

//! Whether the metric's request fills gaps (error_rate and apdex).
bool apm_fill_gaps(const std::string& metric);

//! "Request Rate (ops/s)", ..., else the key with "_" as spaces in title case.
std::string apm_display_name(const std::string& metric);

//! A v4 query-range answer ({data: {result: [{queryName, series: [{labels,
//! values: [{timestamp, value}]}]}]}}) read as it is parsed: `rest` is the
//! answer with each result's series taken out (its `series` an empty list),
//! `series[i]` the series of result i that are objects, in order, each with
//! its labels and its readable points alone. A point costs its time and
//! value, never a tree.
struct SeriesAnswer {
  Json rest;
  std::vector<std::vector<Series>> series;
};

//! Reads `text` so; nothing when it is not JSON or nests deeper than
//! kMaxJsonDepth (the caller tells it in the parser's words).
std::optional<SeriesAnswer> read_series_answer(std::string_view text);

//! The same for an answer already parsed whole (its series taken out of it).
SeriesAnswer series_answer_of_tree(Json answer);

//! The series of a v4 answer, each labelled with its own labels,
//! `service_name`, `query_name` and `metric_type`; unreadable points
//! skipped. Takes the series out of `answer`.
std::vector<Series> apm_series(const std::string& metric, SeriesAnswer& answer, const std::string& service);

//! Every series of a v4 answer with its labels, for builder and panel
//! queries. Takes the series out of `answer`.
std::vector<Series> answer_series(SeriesAnswer& answer);

//! A step text: digits (seconds) or digits and s, m, h or d; nothing otherwise.
std::optional<int64_t> step_seconds(const std::string& window);

}  // namespace morvane::toolkit::signoz
