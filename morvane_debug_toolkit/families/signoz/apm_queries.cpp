/*
 * Turns SigNoz APM metrics into query-builder JSON and reads v4 query-range answers back as
 * labelled series. apm_builder_queries gives, per metric, named queries A, B and C, plus an F1
 * formula for error_rate and apdex. On the answer side, read_series_answer streams parse events
 * through SeriesReader, which builds the answer tree into `rest` but lifts each object under
 * data.result[i].series into SeriesAnswer.series[i] with only its readable points;
 * series_answer_of_tree does the same for an answer already parsed whole. apm_series and
 * answer_series then drain those lists through each_series, adding labels, and leave them empty.
 * step_seconds parses step texts.
 */
#include "families/signoz/apm_queries.h"

#include <cctype>
#include <charconv>

#include "common/http/json_events.h"
#include "common/text.h"

namespace morvane::toolkit::signoz {

namespace {

// The key descriptor used both as a query's aggregate attribute and as a filter's key.
Json attribute(const std::string& key, const std::string& data_type, const std::string& type, bool is_column) {
  return {{"key", key}, {"dataType", data_type}, {"type", type}, {"isColumn", is_column}};
}

// One filter entry; its `value` is a plain value or a list, depending on the operator.
Json item(Json key, const std::string& op, Json value) { return {{"key", std::move(key)}, {"op", op}, {"value", std::move(value)}}; }

Json string_list(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

// The shared skeleton of every metrics query: rate in time, sum in space, an empty AND filter
// list, and an expression equal to its own name. error_rate and apdex pass `disabled` true for
// their raw queries and leave only F1 enabled.
Json metrics_query(const std::string& name, const std::string& op, const std::string& metric,
                   const std::string& legend, int64_t step, bool disabled, bool delta) {
  Json query = {{"dataSource", "metrics"},
                {"queryName", name},
                {"aggregateOperator", op},
                {"aggregateAttribute", attribute(metric, "float64", "", true)},
                {"timeAggregation", "rate"},
                {"spaceAggregation", "sum"},
                {"functions", Json::array()},
                {"filters", {{"items", Json::array()}, {"op", "AND"}}},
                {"expression", name},
                {"disabled", disabled},
                {"stepInterval", step},
                {"having", Json::array()},
                {"limit", nullptr},
                {"orderBy", Json::array()},
                {"groupBy", Json::array()},
                {"legend", legend},
                {"reduceTo", "avg"}};
  // Only error_rate and apdex ask for Delta temporality. request_rate sends none.
  if (delta) query["temporality"] = "Delta";
  return query;
}

// A formula names other queries in its expression, for example "A*100/B".
Json formula(const std::string& name, const std::string& expression, const std::string& legend) {
  return {{"queryName", name}, {"expression", expression}, {"disabled", false}, {"legend", legend}};
}

// Appends after any existing filters in the order given; the vector is taken by value so its items
// can be moved.
void add_filters(Json& query, std::vector<Json> items) {
  for (auto& entry : items) query["filters"]["items"].push_back(std::move(entry));
}

}  // namespace

// A function-local static, built once and returned by reference for the life of the program.
const std::vector<std::string>& default_apm_metrics() {
  static const std::vector<std::string> metrics = {"request_rate", "error_rate", "apdex", "latency"};
  return metrics;
}

// Comparison is exact and case-sensitive, so "Latency" or "p99" give nothing.
std::optional<Json> apm_builder_queries(const std::string& metric, const std::string& service,
                                        const std::vector<std::string>& operations, int64_t step) {
  Json queries = Json::object();
  // One sum_rate query on the latency count, with the service as a one-element IN list on a
  // resource attribute.
  if (metric == "request_rate") {
    Json a = metrics_query("A", "sum_rate", "signoz_latency_count", "Operations", step, false, false);
    add_filters(a, {item(attribute("service_name", "string", "resource", false), "IN", string_list({service}))});
    // An empty operation list means no operation filter, so every operation counts.
    if (!operations.empty()) {
      add_filters(a, {item(attribute("operation", "string", "tag", false), "IN", string_list(operations))});
    }
    queries["A"] = std::move(a);
  } else if (metric == "error_rate") {
    // A and B differ only in A's extra status_code filter. F1 = A*100/B, so 5 errors out of 200
    // calls gives 2.5.
    for (const auto& [name, legend] : {std::pair{"A", "Error Count"}, std::pair{"B", "Total Count"}}) {
      Json query = metrics_query(name, "count", "signoz_calls_total", legend, step, true, true);
      add_filters(query, {item(attribute("service_name", "string", "resource", false), "IN", string_list({service}))});
      if (!operations.empty()) {
        add_filters(query, {item(attribute("operation", "string", "tag", false), "IN", string_list(operations))});
      }
      // `name` is a const char*, so it is compared as text through std::string rather than as a
      // pointer.
      if (std::string(name) == "A") {
        add_filters(query, {item(attribute("status_code", "int64", "tag", false), "IN",
                                 string_list({"STATUS_CODE_ERROR"}))});
      }
      queries[name] = std::move(query);
    }
    queries["F1"] = formula("F1", "A*100/B", "Error Percentage");
  } else if (metric == "apdex") {
    // A counts all requests; B and C count the latency buckets at the given `le` values. F1 = ((B
    // + C)/2)/A, so A=100, B=80, C=90 gives 0.85. Here the service filter is "=" on a tag, unlike
    // the resource IN filter used by the other metrics.
    const std::tuple<const char*, const char*, const char*, const char*> parts[] = {
        {"A", "signoz_latency_count", "Total Requests", nullptr},
        {"B", "signoz_latency_bucket", "Satisfied Requests", "500"},
        {"C", "signoz_latency_bucket", "Tolerating Requests", "2000"}};
    for (const auto& [name, attribute_key, legend, le] : parts) {
      Json query = metrics_query(name, "count", attribute_key, legend, step, true, true);
      add_filters(query, {item(attribute("service_name", "string", "tag", false), "=", service)});
      if (!operations.empty()) {
        add_filters(query, {item(attribute("operation", "string", "tag", false), "IN", string_list(operations))});
      }
      // Only B and C carry a bucket, so only they exclude error statuses; A counts every request.
      if (le != nullptr) {
        add_filters(query, {item(attribute("status_code", "string", "tag", false), "!=", "STATUS_CODE_ERROR"),
                            item(attribute("le", "string", "tag", false), "=", le)});
      }
      queries[name] = std::move(query);
    }
    queries["F1"] = formula("F1", "((B + C)/2)/A", "Apdex");
  } else if (metric == "latency") {
    // Latency reads traces, not metrics: one percentile query each over durationNano, with no
    // formula. Its filters use the column attributes serviceName and name, the latter with a
    // lowercase "in".
    const std::pair<const char*, const char*> parts[] = {{"A", "p50"}, {"B", "p90"}, {"C", "p99"}};
    for (const auto& [name, percentile] : parts) {
      Json query = {{"dataSource", "traces"},
                    {"queryName", name},
                    {"aggregateOperator", percentile},
                    {"aggregateAttribute", attribute("durationNano", "float64", "tag", true)},
                    {"timeAggregation", ""},
                    {"spaceAggregation", percentile},
                    {"functions", Json::array()},
                    {"filters", {{"items", Json::array()}, {"op", "AND"}}},
                    {"expression", name},
                    {"disabled", false},
                    {"stepInterval", step},
                    {"having", Json::array()},
                    {"limit", nullptr},
                    {"orderBy", Json::array()},
                    {"groupBy", Json::array()},
                    {"legend", percentile},
                    {"reduceTo", "avg"}};
      add_filters(query, {item(attribute("serviceName", "string", "tag", true), "=", service)});
      if (!operations.empty()) {
        add_filters(query, {item(attribute("name", "string", "tag", true), "in", string_list(operations))});
      }
      queries[name] = std::move(query);
    }
  } else {
    // Any other metric text gives nothing rather than an empty query map.
    return std::nullopt;
  }
  return queries;
}

bool apm_fill_gaps(const std::string& metric) { return metric == "error_rate" || metric == "apdex"; }

// Unknown keys are title-cased, with each "_" becoming a space. For example, "db_query_time" gives
// "Db Query Time".
std::string apm_display_name(const std::string& metric) {
  if (metric == "request_rate") return "Request Rate (ops/s)";
  if (metric == "error_rate") return "Error Rate (%)";
  if (metric == "apdex") return "Apdex Score";
  if (metric == "latency") return "Latency (ms)";
  std::string name;
  bool word_start = true;
  for (char c : metric) {
    if (c == '_') {
      name += ' ';
      word_start = true;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    name += static_cast<char>(word_start ? std::toupper(byte) : std::tolower(byte));
    // Any non-letter starts a new word, so "cpu_load2x" gives "Cpu Load2X".
    word_start = !std::isalpha(byte);
  }
  return name;
}

namespace {

// Accepts a JSON number, or a string that from_chars reads to its very end. "1.5" gives 1.5, while
// "1.5ms" and "" give nothing.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// Integers are taken directly to keep precision beyond a double's. Other numbers and numeric
// strings pass through double and are truncated toward zero, so "12.9" gives 12.
std::optional<int64_t> timestamp_of(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>();
  if (auto number = number_of(value)) return static_cast<int64_t>(*number);
  return std::nullopt;
}

// Non-string labels keep their JSON text, so 200 gives "200" and true gives "true".
std::string label_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

//! A point {timestamp, value} as (time, value); nothing when it is unreadable.
std::optional<std::pair<int64_t, double>> point_of(const Json& point) {
  // Both members must be present and readable, or the point is dropped.
  if (!point.is_object() || !point.contains("timestamp") || !point.contains("value")) return std::nullopt;
  auto timestamp = timestamp_of(point["timestamp"]);
  auto value = number_of(point["value"]);
  if (!timestamp || !value) return std::nullopt;
  return std::pair{*timestamp, *value};
}

//! The series `one` (an object) with its labels and readable points, the
//! points from `values` (its values list, or null when it has none).
Series series_of(const Json& one, const Json* values) {
  Series out;
  // Labels that are not an object are ignored, leaving the series with no labels of its own.
  if (auto labels = one.find("labels"); labels != one.end() && labels->is_object()) {
    for (const auto& [name, value] : labels->items()) out.labels.emplace_back(name, label_text(value));
  }
  if (values != nullptr && values->is_array()) {
    for (const auto& point : *values) {
      if (auto read = point_of(point)) out.datapoints.push_back(*read);
    }
  }
  return out;
}

// Walks rest.data.result by index, so result i is paired with series[i]. Each series is moved into
// `visit`, with queryName defaulting to "".
template <class Visit>
void each_series(SeriesAnswer& answer, Visit visit) {
  const Json& rest = answer.rest;
  if (!rest.is_object()) return;
  const auto data = rest.find("data");
  if (data == rest.end() || !data->is_object()) return;
  const auto result = data->find("result");
  if (result == data->end() || !result->is_array()) return;
  for (std::size_t index = 0; index < result->size(); ++index) {
    const Json& entry = (*result)[index];
    if (!entry.is_object()) continue;
    const std::string query_name = entry.contains("queryName") && entry["queryName"].is_string()
                                       ? entry["queryName"].get<std::string>()
                                       : std::string();
    const auto series = entry.find("series");
    // Results whose `series` in `rest` is not a list are skipped and their collected series left
    // in place. The size check guards against a series vector shorter than the result list.
    if (series == entry.end() || !series->is_array() || index >= answer.series.size()) continue;
    for (auto& one : answer.series[index]) visit(query_name, std::move(one));
    // Swapping with an empty vector frees the capacity, not just the elements.
    std::vector<Series>().swap(answer.series[index]);
  }
}

// Reads a v4 answer as it is parsed (see SeriesAnswer): every value goes
// into the answer's tree but the series of each result, each built alone
// without its points, which are read one at a time into the series' list of
// (time, value). Members named twice count as the JSON library reads them:
// the last.
class SeriesReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // out_, then no_observer_, are declared before main_, so both exist by the time main_ is built
  // from them. main_ builds straight into out.rest.
  explicit SeriesReader(SeriesAnswer& out) : out_(out), main_(out.rest, kMaxJsonDepth, no_observer_) {}

  // Every scalar event goes to the innermost open builder through scalar().
  bool null() { return scalar([](auto& to) { return to.null(); }); }
  bool boolean(bool value) { return scalar([&](auto& to) { return to.boolean(value); }); }
  bool number_integer(number_integer_t value) { return scalar([&](auto& to) { return to.number_integer(value); }); }
  bool number_unsigned(number_unsigned_t value) { return scalar([&](auto& to) { return to.number_unsigned(value); }); }
  bool number_float(number_float_t value, const string_t& text) {
    return scalar([&](auto& to) { return to.number_float(value, text); });
  }
  bool string(string_t& value) { return scalar([&](auto& to) { return to.string(value); }); }
  bool binary(binary_t& value) { return scalar([&](auto& to) { return to.binary(value); }); }

  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // At the top of a series, a member named "values" clears the points read so far. A repeated
  // "values" therefore keeps only the last one, as the JSON library does.
  bool key(string_t& name) {
    if (point_) return point_->key(name);
    if (series_) {
      if (series_depth_ == 1) {
        values_next_ = name == "values";
        if (values_next_) points_.clear();
      }
      return series_->key(name);
    }
    // The key is kept so place() can tell which member opens next.
    frames_.back().key = name;
    return main_.key(name);
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
    // Rethrows the parser's own error rather than returning false, so parse errors leave the
    // reader by exception.
    throw error;
  }

 private:
  // Where a value of the answer's tree stands.
  enum class Role { root, data, results, result, series_list, other };
  // One open object or list of the main tree, with the role that place() reads.
  struct Frame {
    Role role;
    bool object;
    std::string key;        // the member being read (an object's)
    std::size_t items = 0;  // the elements begun (a list's)
  };

  // The role of the value that begins now in the tree, and its index when
  // it is an element of a list.
  Role place(std::size_t& index) {
    if (frames_.empty()) return Role::root;
    Frame& frame = frames_.back();
    // List elements get running indices and object members get 0. Every element of the result list
    // is counted, objects or not, which matches the indices each_series walks.
    index = frame.object ? 0 : frame.items++;
    // Roles follow only the path root.data.result[i].series. For example, key "data" at the root
    // gives Role::data, and any other key gives Role::other.
    switch (frame.role) {
      case Role::root:
        return frame.key == "data" ? Role::data : Role::other;
      case Role::data:
        return frame.key == "result" ? Role::results : Role::other;
      case Role::results:
        return Role::result;
      case Role::result:
        return frame.key == "series" ? Role::series_list : Role::other;
      default:
        return Role::other;
    }
  }

  // The limit counts nesting across all three builders, so depth inside a series or point is
  // bounded too.
  int depth() const { return static_cast<int>(frames_.size()) + series_depth_ + point_depth_; }

  template <class Event>
  bool scalar(Event event) {
    if (point_) return event(*point_);
    if (series_) {
      // A scalar directly inside `values` is no point object, so it is dropped.
      if (in_values_ && series_depth_ == 2) return true;  // a point that is no object: unreadable
      // A scalar at the series top clears the flag, so only a list can become the values list.
      if (series_depth_ == 1) values_next_ = false;
      return event(*series_);
    }
    std::size_t index = 0;
    const Role at = place(index);
    // begin() runs before the event so that a repeated data, result or series first drops what it
    // replaces.
    begin(at, index);
    return event(main_);
  }

  // A value of the tree begins: what it replaces is let go.
  void begin(Role at, std::size_t index) {
    // When data or result is read again, the series collected under the old one are dropped,
    // matching last-wins.
    if (at == Role::data || at == Role::results) out_.series.clear();
    if (at == Role::result) result_ = index;
    if (at == Role::series_list) {
      // Grows the vector so that result_ is a valid index even when earlier results held no
      // series.
      if (out_.series.size() <= result_) out_.series.resize(result_ + 1);
      out_.series[result_].clear();
    }
  }

  bool open(bool object) {
    // Throws JsonTooDeep before descending, so the limit holds before any builder opens another
    // level.
    if (depth() >= kMaxJsonDepth) throw JsonTooDeep(kMaxJsonDepth);
    if (point_) {
      ++point_depth_;
      return object ? point_->start_object(0) : point_->start_array(0);
    }
    if (series_) {
      // Each element of the values list gets its own small builder, so at most one point's tree
      // exists at a time.
      if (in_values_ && series_depth_ == 2) {
        point_json_ = Json();
        point_.emplace(point_json_, kMaxJsonDepth, no_observer_);
        point_depth_ = 1;
        return object ? point_->start_object(0) : point_->start_array(0);
      }
      if (series_depth_ == 1) {
        // The flag is set only when the member named "values" is a list. A "values" object is kept
        // as an ordinary member.
        in_values_ = values_next_ && !object;
        values_next_ = false;
      }
      ++series_depth_;
      return object ? series_->start_object(0) : series_->start_array(0);
    }
    std::size_t index = 0;
    const Role at = place(index);
    begin(at, index);
    // Only object elements of a series list are lifted out. Other elements stay in `rest`, as
    // series_answer_of_tree also keeps them.
    if (at == Role::other && object && !frames_.empty() && frames_.back().role == Role::series_list) {
      // A series: built alone, its points read one at a time.
      series_json_ = Json();
      series_.emplace(series_json_, kMaxJsonDepth, no_observer_);
      series_depth_ = 1;
      points_.clear();
      in_values_ = values_next_ = false;
      return series_->start_object(0);
    }
    // A frame keeps its role only when the value has the expected shape. For example, "data" given
    // as a list becomes other, so nothing beneath it is taken as results.
    const bool expected = at == Role::root || at == Role::data || at == Role::result ? object
                          : at == Role::results || at == Role::series_list         ? !object
                                                                                   : false;
    frames_.push_back({expected ? at : Role::other, object, {}, 0});
    return object ? main_.start_object(0) : main_.start_array(0);
  }

  bool close() {
    if (point_) {
      // Without an observer an object and a list close alike.
      const bool ok = point_->end_object();
      // When the point's outermost value closes, it is converted with point_of, and an unreadable
      // point is dropped.
      if (--point_depth_ == 0) {
        point_.reset();
        if (auto read = point_of(point_json_)) points_.push_back(*read);
        point_json_ = Json();
      }
      return ok;
    }
    if (series_) {
      const bool closing_values = in_values_ && series_depth_ == 2;
      --series_depth_;
      if (closing_values) in_values_ = false;
      // A nested close stays inside the series builder. Only depth 0 ends the series itself.
      if (series_depth_ > 0) return series_->end_object();
      series_->end_object();
      series_.reset();
      // series_json_ holds `values` as an empty list, since its elements went to point builders,
      // so the points come from points_ instead.
      Series one = series_of(series_json_, nullptr);
      one.datapoints = std::move(points_);
      points_ = {};
      series_json_ = Json();
      // Guards the case where no series-list begin() has sized the vector for this result.
      if (out_.series.size() <= result_) out_.series.resize(result_ + 1);
      out_.series[result_].push_back(std::move(one));
      return true;
    }
    // Frames mirror main_'s open values one to one, so the top frame says which end call main_
    // expects.
    const bool object = frames_.back().object;
    frames_.pop_back();
    return object ? main_.end_object() : main_.end_array();
  }

  SeriesAnswer& out_;
  const JsonParseObserver<Json> no_observer_;
  BoundedJsonBuilder<Json> main_;
  std::vector<Frame> frames_;
  // The index of the result whose series are being read, set by begin().
  std::size_t result_ = 0;
  // The series being read: its members but its points, and its points.
  std::optional<BoundedJsonBuilder<Json>> series_;
  Json series_json_;
  // 1 while at the series object's own level, 2 inside one of its members, and so on.
  int series_depth_ = 0;
  // Set by a "values" key at the series top and consumed by the next value.
  bool values_next_ = false;
  bool in_values_ = false;
  // The points of the series being read, moved into its Series when it closes.
  std::vector<std::pair<int64_t, double>> points_;
  // The point being read.
  std::optional<BoundedJsonBuilder<Json>> point_;
  Json point_json_;
  int point_depth_ = 0;
};

// For example, latency query B gives "P90", while error_rate query A stays "A". An empty name
// gives "unknown".
std::string query_label(const std::string& metric, const std::string& query_name) {
  if (metric == "latency") {
    if (query_name == "A") return "P50";
    if (query_name == "B") return "P90";
    if (query_name == "C") return "P99";
  }
  if (metric == "error_rate" && query_name == "F1") return "Error Percentage";
  if (metric == "apdex" && query_name == "F1") return "Apdex";
  return query_name.empty() ? "unknown" : query_name;
}

}  // namespace

// A false return from http::read_json gives nothing; otherwise `answer` holds whatever the reader
// built.
std::optional<SeriesAnswer> read_series_answer(std::string_view text) {
  SeriesAnswer answer;
  SeriesReader reader(answer);
  if (!http::read_json(text, reader)) return std::nullopt;
  return answer;
}

// `series` is sized to the result list so indices line up even for results with no series. A first
// pass builds each object series, and a second keeps only non-object elements, leaving `rest`
// shaped as the streaming reader leaves it.
SeriesAnswer series_answer_of_tree(Json answer) {
  SeriesAnswer read;
  if (answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
      answer["data"].contains("result") && answer["data"]["result"].is_array()) {
    Json& result = answer["data"]["result"];
    read.series.resize(result.size());
    for (std::size_t index = 0; index < result.size(); ++index) {
      Json& entry = result[index];
      if (!entry.is_object() || !entry.contains("series") || !entry["series"].is_array()) continue;
      for (const auto& one : entry["series"]) {
        if (!one.is_object()) continue;
        const auto values = one.find("values");
        read.series[index].push_back(series_of(one, values == one.end() ? nullptr : &*values));
      }
      Json kept = Json::array();
      for (auto& one : entry["series"]) {
        if (!one.is_object()) kept.push_back(std::move(one));
      }
      entry["series"] = std::move(kept);
    }
  }
  read.rest = std::move(answer);
  return read;
}

// The three labels are appended after the series' own labels, so one that already has service_name
// ends up with two.
std::vector<Series> apm_series(const std::string& metric, SeriesAnswer& answer, const std::string& service) {
  std::vector<Series> all;
  each_series(answer, [&](const std::string& query_name, Series series) {
    series.labels.emplace_back("service_name", service);
    series.labels.emplace_back("query_name", query_label(metric, query_name));
    series.labels.emplace_back("metric_type", metric);
    all.push_back(std::move(series));
  });
  return all;
}

// query_name is added only when the result names one.
std::vector<Series> answer_series(SeriesAnswer& answer) {
  std::vector<Series> all;
  each_series(answer, [&](const std::string& query_name, Series series) {
    if (!query_name.empty()) series.labels.emplace_back("query_name", query_name);
    all.push_back(std::move(series));
  });
  return all;
}

// "90" gives 90, "5m" gives 300, "2d" gives 172800. "0s", "-3", "1.5h" and "5M" give nothing,
// since units are lowercase only.
std::optional<int64_t> step_seconds(const std::string& window) {
  const std::string_view text = trim(window);
  if (text.empty()) return std::nullopt;
  const char last = text.back();
  const bool has_unit = last == 's' || last == 'm' || last == 'h' || last == 'd';
  const std::string_view digits = has_unit ? text.substr(0, text.size() - 1) : text;
  int64_t amount = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), amount);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || amount <= 0 ||
      amount > 86400 * 366) {
    return std::nullopt;
  }
  const int64_t scale = !has_unit || last == 's' ? 1 : last == 'm' ? 60 : last == 'h' ? 3600 : 86400;
  // Caps the result at 366 days per unit. For hours the bound is 86400*366/3600 = 8784, so "9000h"
  // gives nothing.
  if (amount > int64_t{86400} * 366 / scale) return std::nullopt;
  return amount * scale;
}

}  // namespace morvane::toolkit::signoz
