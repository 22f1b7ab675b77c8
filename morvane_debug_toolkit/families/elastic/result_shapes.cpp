/*
 * Turns the search cluster's JSON answers into toolkit results. Nearly every read goes through at,
 * which returns a shared static null for a missing key or a non-object. A chain such as at(at(a,
 * "x"), "y") therefore never throws and only ends in null, and callers then check the type. cell
 * renders any value as table text. On top of these sit the health summary text, hit and cat table
 * rows, monitoring series taken from consecutive buckets, and the series of one dashboard widget's
 * aggregation answer.
 */
#include "families/elastic/result_shapes.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit::elastic_search {

namespace {

// A missing or non-numeric value gives nullopt, so callers skip that point instead of plotting
// zero.
std::optional<double> value_of(const Json& aggregation) {
  const Json& value = at(aggregation, "value");
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// The document is indented by two spaces inside a json code fence.
std::string fenced_json(const Json& document) { return "```json\n" + document.dump(2) + "\n```"; }

}  // namespace

const Json& at(const Json& object, std::string_view key) {
  // One static null, so the reference returned for a missing key stays valid after the call.
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Strings come unquoted and null comes empty; anything else is dumped, so 42 gives "42" and true
// gives "true".
std::string cell(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

const PartialAnswerSigns& search_answer_signs() {
  // Built once. Only shards_at is set, pointing partial_answer at the answer's _shards.
  static const PartialAnswerSigns signs = [] {
    PartialAnswerSigns shards;
    shards.shards_at = "/_shards";
    return shards;
  }();
  return signs;
}

std::string search_answer_failure(const Json& answer, std::string_view vendor) {
  const Json& shards = at(answer, "_shards");
  // An answer without an object _shards is not a search answer here, so the result is empty.
  if (!shards.is_object()) return {};
  const std::string answered = std::string(vendor) + " answered 200 to a search";
  // Timing out is checked first. Comparing the JSON with true is false for any non-boolean.
  if (at(answer, "timed_out") == true) return answered + " that timed out before every shard answered";
  const PartialAnswer partial = partial_answer(vendor, answer, search_answer_signs());
  // Only an answer that partial_answer marks as failed gives a text; shards that merely partly
  // failed give empty.
  if (!partial.failed) return {};
  return answered + " on which " + partial.missing;
}

std::string cluster_health_text(const Json& health) {
  const Json& status_value = at(health, "status");
  const std::string status = status_value.is_string() ? status_value.get<std::string>() : "unknown";
  const Json& pending_value = at(health, "number_of_pending_tasks");
  // Missing values count as 0 pending and 0 percent, so a reply lacking the percentage always adds
  // the low-shards issue.
  const int64_t pending = pending_value.is_number() ? pending_value.get<int64_t>() : 0;
  const Json& percent_value = at(health, "active_shards_percent_as_number");
  const double percent = percent_value.is_number() ? percent_value.get<double>() : 0;
  const std::string percent_text = percent_value.is_number() ? percent_value.dump() : "0";

  std::vector<std::string> issues;
  // Thresholds are strict: 11 pending tasks is flagged and 10 is not; 89.9 percent is flagged and
  // 90 is not.
  if (status == "red") issues.emplace_back("⚠️ Cluster status is RED - some data is unavailable");
  if (status == "yellow") {
    issues.emplace_back("⚠️ Cluster status is YELLOW - all data is available but some replicas are not allocated");
  }
  if (pending > 10) issues.push_back("⚠️ High number of pending tasks: " + std::to_string(pending));
  if (percent < 90) issues.push_back("⚠️ Low active shards percentage: " + percent_text + "%");

  std::string text = "## Elasticsearch Cluster Health\n\n";
  // Any status other than green, "unknown" included, gets the warning mark, but only red and
  // yellow add an issue.
  text += "- **Status**: " + status + " " + (status == "green" ? "✅" : "⚠️") + "\n";
  text += "- **Number of Pending Tasks**: " + std::to_string(pending) + "\n";
  text += "- **Active Shards Percent**: " + percent_text + "% \n\n";
  if (issues.empty()) {
    text += "### No issues detected. Cluster is healthy! ✅\n";
  } else {
    text += "### Issues Detected:\n\n";
    for (const auto& issue : issues) text += "- " + issue + "\n";
  }
  text += "\n### Full Cluster Health Data:\n\n" + fenced_json(health);
  return text;
}

// Members other than _source, such as _id and _score, become cells of their own. A _source that is
// not an object stays one cell of dumped JSON.
std::optional<Row> hit_row(const Json& hit) {
  if (!hit.is_object()) return std::nullopt;
  Row row;
  for (auto item = hit.begin(); item != hit.end(); ++item) {
    if (item.key() == "_source" && item->is_object()) {
      for (auto field = item->begin(); field != item->end(); ++field) row.push_back({field.key(), cell(*field), {}});
    } else {
      row.push_back({item.key(), cell(*item), {}});
    }
  }
  return row;
}

// A non-array gives no rows, and hits that are not objects are dropped.
std::vector<Row> hit_rows(const Json& hits) {
  std::vector<Row> rows;
  if (!hits.is_array()) return rows;
  for (const auto& hit : hits) {
    if (auto row = hit_row(hit)) rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<Row> cat_rows(const Json& rows) {
  std::vector<Row> table;
  // Columns come from the first row only. Later rows lose any extra keys and get empty cells for
  // missing ones.
  if (!rows.is_array() || rows.empty() || !rows.front().is_object()) return table;
  std::vector<std::string> columns;
  for (auto item = rows.front().begin(); item != rows.front().end(); ++item) columns.push_back(item.key());
  for (const auto& source : rows) {
    Row row;
    for (const auto& name : columns) row.push_back({name, cell(at(source, name)), {}});
    table.push_back(std::move(row));
  }
  return table;
}

std::vector<MonitoringSeries> monitoring_series(const Json& answer, int64_t bucket_seconds) {
  const Json& buckets = at(at(at(answer, "aggregations"), "per_minute"), "buckets");
  // Fewer than two buckets or a bucket length of zero or less gives no series, which also keeps
  // the division below from dividing by zero.
  if (!buckets.is_array() || buckets.size() < 2 || bucket_seconds <= 0) return {};
  MonitoringSeries search_rate{"Search Rate", "Total Shards", "count/s", {}};
  MonitoringSeries search_latency{"Search Latency", "Total Shards", "ms", {}};
  MonitoringSeries indexing_rate{"Indexing Rate", "Total Shards", "count/s", {}};
  MonitoringSeries primary_rate{"Indexing Rate", "Primary Shards", "count/s", {}};
  MonitoringSeries indexing_latency{"Indexing Latency", "Primary Shards", "ms", {}};
  const auto seconds = static_cast<double>(bucket_seconds);
  // The change in a named aggregation's value from the previous bucket to this one; nullopt if
  // either value is missing.
  auto delta = [&](size_t index, std::string_view name) -> std::optional<double> {
    const auto now = value_of(at(buckets[index], name));
    const auto before = value_of(at(buckets[index - 1], name));
    if (!now || !before) return std::nullopt;
    return *now - *before;
  };
  // Time change over count change. For example, query_time_sum 500→800 and query_total_sum 100→160
  // give 300/60 = 5 ms. A zero or missing count change adds no point, and a negative one adds 0.
  auto latency = [&](size_t index, std::string_view time, std::string_view count, MonitoringSeries& into,
                     int64_t stamp) {
    const auto count_delta = delta(index, count);
    const auto time_delta = delta(index, time);
    if (!count_delta || *count_delta == 0 || !time_delta) return;
    into.points.emplace_back(stamp, *count_delta > 0 ? *time_delta / *count_delta : 0.0);
  };
  // Starts at 1 because the first bucket only serves as the "before" value; buckets without a
  // numeric key are skipped.
  for (size_t index = 1; index < buckets.size(); ++index) {
    const Json& bucket = buckets[index];
    const Json& key = at(bucket, "key");
    if (!key.is_number()) continue;
    const auto stamp = key.get<int64_t>();
    // Rates divide the bucket's own value, not a difference, by the bucket length: 600 over
    // 60-second buckets gives 10 per second.
    if (auto rate = value_of(at(bucket, "search_rate"))) search_rate.points.emplace_back(stamp, *rate / seconds);
    latency(index, "query_time_sum", "query_total_sum", search_latency, stamp);
    if (auto rate = value_of(at(bucket, "indexing_rate"))) indexing_rate.points.emplace_back(stamp, *rate / seconds);
    if (auto rate = value_of(at(bucket, "indexing_rate_primary"))) {
      primary_rate.points.emplace_back(stamp, *rate / seconds);
    }
    latency(index, "index_time", "index_primary_sum", indexing_latency, stamp);
  }
  // Always five series in this order, even when some have no points.
  return {search_rate, search_latency, indexing_rate, primary_rate, indexing_latency};
}

std::vector<Series> widget_series(const Json& widget) {
  const Json& configuration = at(widget, "configuration");
  const Json& yaxis = at(configuration, "yaxis");
  const Json& splits = at(configuration, "splits");
  // Only the first y-axis entry is read; with none, operation and field are empty.
  const Json y = yaxis.is_array() && !yaxis.empty() ? yaxis.front() : Json::object();
  const std::string operation = cell(at(y, "operation"));
  const std::string field = cell(at(y, "field"));
  std::string metric_name = operation + "_" + field;
  // An operation "avg" on field "transaction.duration.us" gives the name
  // "avg_transaction_duration_us".
  std::replace(metric_name.begin(), metric_name.end(), '.', '_');
  std::string percent = cell(at(y, "percent"));
  if (percent.empty()) percent = "50.0";

  std::optional<std::string> unit;
  const bool timed = operation == "median" || operation == "percentile" || operation == "avg" ||
                     operation == "max" || operation == "min";
  // The unit comes from operation and field: for example, avg over a field containing "duration"
  // gives "ms", and an unknown operation gives an empty unit.
  if (timed && field.find("duration") != std::string::npos) unit = "ms";
  else if (timed && field.find("bytes") != std::string::npos) unit = "bytes";
  else if (operation == "count") unit = "count";
  else if (operation == "sum") unit = "sum";
  else unit = "";

  auto points_of = [&](const Json& holder) {
    std::vector<std::pair<int64_t, double>> points;
    const Json& buckets = at(at(holder, "per_interval"), "buckets");
    if (!buckets.is_array()) return points;
    for (const auto& bucket : buckets) {
      const Json& key = at(bucket, "key");
      if (!key.is_number()) continue;
      const Json* metric = &at(bucket, metric_name);
      // When the named metric is absent from a bucket, the fixed median duration key is tried
      // instead.
      if (metric->is_null()) metric = &at(bucket, "median_transaction_duration_us");
      std::optional<double> value;
      if (operation == "percentile" || operation == "median") {
        const Json& values = at(*metric, "values");
        // Percentiles use the wanted percent key ("50.0" by default), else the first value if it
        // is numeric.
        if (const Json& chosen = at(values, percent); chosen.is_number()) {
          value = chosen.get<double>();
        } else if (values.is_object() && !values.empty() && values.begin()->is_number()) {
          value = values.begin()->get<double>();
        }
      } else {
        value = value_of(*metric);
      }
      if (value) points.emplace_back(key.get<int64_t>(), *value);
    }
    return points;
  };

  std::vector<Series> series;
  const Json& aggregations = at(at(widget, "data"), "aggregations");
  const Json& services = at(aggregations, "services");
  // A services aggregation gives one series per service, with an empty key named "unknown".
  // Otherwise a single series is labelled with the first split filter's query, or "all". Without
  // an aggregations object there is none.
  if (services.is_object()) {
    for (const auto& bucket : at(services, "buckets")) {
      std::string name = cell(at(bucket, "key"));
      series.push_back({{{"service", name.empty() ? "unknown" : name}}, unit, points_of(bucket)});
    }
  } else if (aggregations.is_object()) {
    std::string label = "all";
    if (splits.is_array() && !splits.empty()) {
      const Json& filters = at(at(splits.front(), "params"), "filters");
      if (filters.is_array() && !filters.empty()) {
        const std::string query = cell(at(at(filters.front(), "input"), "query"));
        if (!query.empty()) label = query;
      }
    }
    series.push_back({{{"filter", label}}, unit, points_of(aggregations)});
  }
  return series;
}

}  // namespace morvane::toolkit::elastic_search
