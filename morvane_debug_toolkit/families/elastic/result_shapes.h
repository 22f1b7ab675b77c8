// How the search cluster's answers become results: the cluster-health text,
// hit rows, cat tables, monitoring rates and dashboard widget series.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/task_results.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::elastic_search {

//! Rows a log query asks the cluster for when its task names no limit.
inline constexpr uint64_t kDefaultQueryLimit = 2000;

//! The member `key` of an object; null when absent or not an object.
const Json& at(const Json& object, std::string_view key);

//! A JSON value as a table cell: texts as they are, null empty, others as JSON.
std::string cell(const Json& value);

//! Why a search answer (an object with `_shards`) holds no true result,
//! in the cluster's words: every shard failed (the first failure's reason),
//! or the search timed out before every shard answered (`timed_out`). Empty
//! for any other answer. `vendor` names the cluster ("Elasticsearch").
std::string search_answer_failure(const Json& answer, std::string_view vendor);

//! Where a search answer says some of its shards failed (`_shards`), for
//! partial_answer: the hits of the others come with that said beside them.
const PartialAnswerSigns& search_answer_signs();

//! The health text: status, pending tasks, active shards, issues, the document.
std::string cluster_health_text(const Json& health);

//! One hit's row: its top-level members, with `_source` spread into
//! columns; nothing for a hit that is no object.
std::optional<Row> hit_row(const Json& hit);
//! One row per hit (hit_row).
std::vector<Row> hit_rows(const Json& hits);

//! The columns of the first row, each row's values (empty when missing).
std::vector<Row> cat_rows(const Json& rows);

//! One monitoring series: its name ("Search Rate"), the metric label, the unit.
struct MonitoringSeries {
  std::string name;
  std::string metric;
  std::string unit;
  std::vector<std::pair<int64_t, double>> points;
};

//! The rates and latencies of a monitoring answer's buckets; each derivative
//! is divided by `bucket_seconds`. Empty with fewer than two buckets.
std::vector<MonitoringSeries> monitoring_series(const Json& answer, int64_t bucket_seconds);

//! The series of one Lens widget's answer, with the widget's unit.
std::vector<Series> widget_series(const Json& widget);

}  // namespace morvane::toolkit::elastic_search
