// SigNoz APM metrics as query-builder queries: the four templates
// (request_rate, error_rate, apdex, latency) with a service's filters and a
// step, and their v4 answers read into labelled series.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

//! The series of a v4 answer ({data: {result: [{queryName, series: [{labels,
//! values: [{timestamp, value}]}]}]}}), each labelled with its own labels,
//! `service_name`, `query_name` and `metric_type`; unreadable points skipped.
std::vector<Series> apm_series(const std::string& metric, const Json& answer, const std::string& service);

//! Every series of a v4 answer with its labels, for builder and panel queries.
std::vector<Series> answer_series(const Json& answer);

//! A step text: digits (seconds) or digits and s, m, h or d; nothing otherwise.
std::optional<int64_t> step_seconds(const std::string& window);

}  // namespace morvane::toolkit::signoz
