// The NRQL rewrites the New Relic tasks make before a query runs, and the
// readers of NRQL replies that turn rows into series. Every pattern here is
// fixed; the NRQL they rewrite comes from users and vendors, and each search
// runs under the regular-expression engine's limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/task_results.h"

namespace morvane::toolkit::newrelic {

//! A golden-metric or custom NRQL made runnable over a window of
//! `window_seconds`: TIMESERIES AUTO appended when it has no TIMESERIES,
//! "limit max timeseries" made "TIMESERIES 5 MINUTE", and " SINCE <n>
//! SECONDS AGO" appended when it has no SINCE.
std::string prepare_metric_nrql(const std::string& expression, int64_t window_seconds);

//! The prepared NRQL over [start, end) (epoch seconds): its "SINCE <n>
//! SECONDS AGO" becomes SINCE/UNTIL in epoch milliseconds; a user's own
//! SINCE and UNTIL clauses are replaced the same way.
std::string offset_nrql(const std::string& prepared, int64_t start, int64_t end);

//! The dashboard-widget preparation: SINCE/UNTIL of the window (the last
//! hour when it is empty), COMPARE WITH kept, TIMESERIES <bucket> SECONDS.
std::string prepare_widget_nrql(const std::string& expression, int64_t start, int64_t end);

//! The database and transaction views' preparation: as the widget's without
//! COMPARE WITH, with TIMESERIES only when `timeseries`.
std::string prepare_summary_nrql(const std::string& expression, int64_t start, int64_t end, bool timeseries,
                                 const std::string& what);

//! The alias of an expression's value ("AS 'x'" or "AS x"), else "result".
std::string result_alias(const std::string& expression);

//! A facet as text: a list joined with " | ", `fallback` when absent.
std::string facet_text(const Json& facet, const std::string& fallback);

//! The series of a golden metric's reply: one series of `results`, its
//! rows read one at a time.
std::vector<Series> golden_series(AnswerItems& rows, const std::string& alias, const std::string& unit);
//! The series of a custom NRQL reply read in place: `items` are NRDB's
//! facets when `facets` (`nrql` the rest of the reply), else the rows,
//! grouped by facet when one has one. `always_group`: rows are grouped by
//! facet even when none has one.
std::vector<Series> custom_series(AnswerItems& items, bool facets, const Json& nrql, bool always_group);
//! The series of an APM view's reply read in place: `items` are NRDB's
//! facets when `facets`, else the rows, grouped by facet when the first has
//! one. When the view's reading finds no value, the database view's reading
//! of the same points (each row's or time slice's first number).
std::vector<Series> apm_series(AnswerItems& items, bool facets, const std::string& metric_name);
//! A bar chart's reply (its rows read in place) as a table: one row per
//! faceted value, written to `rows`; the table holds none of them.
TableSpec bar_chart_table(AnswerItems& rows, const std::string& title, TableRowsText& out);

}  // namespace morvane::toolkit::newrelic
