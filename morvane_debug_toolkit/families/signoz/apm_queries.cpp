#include "families/signoz/apm_queries.h"

#include <cctype>
#include <charconv>

#include "common/text.h"

namespace morvane::toolkit::signoz {

namespace {

Json attribute(const std::string& key, const std::string& data_type, const std::string& type, bool is_column) {
  return {{"key", key}, {"dataType", data_type}, {"type", type}, {"isColumn", is_column}};
}

Json item(Json key, const std::string& op, Json value) { return {{"key", std::move(key)}, {"op", op}, {"value", std::move(value)}}; }

Json string_list(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& value : values) list.push_back(value);
  return list;
}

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
  if (delta) query["temporality"] = "Delta";
  return query;
}

Json formula(const std::string& name, const std::string& expression, const std::string& legend) {
  return {{"queryName", name}, {"expression", expression}, {"disabled", false}, {"legend", legend}};
}

void add_filters(Json& query, std::vector<Json> items) {
  for (auto& entry : items) query["filters"]["items"].push_back(std::move(entry));
}

}  // namespace

const std::vector<std::string>& default_apm_metrics() {
  static const std::vector<std::string> metrics = {"request_rate", "error_rate", "apdex", "latency"};
  return metrics;
}

std::optional<Json> apm_builder_queries(const std::string& metric, const std::string& service,
                                        const std::vector<std::string>& operations, int64_t step) {
  Json queries = Json::object();
  if (metric == "request_rate") {
    Json a = metrics_query("A", "sum_rate", "signoz_latency_count", "Operations", step, false, false);
    add_filters(a, {item(attribute("service_name", "string", "resource", false), "IN", string_list({service}))});
    if (!operations.empty()) {
      add_filters(a, {item(attribute("operation", "string", "tag", false), "IN", string_list(operations))});
    }
    queries["A"] = std::move(a);
  } else if (metric == "error_rate") {
    for (const auto& [name, legend] : {std::pair{"A", "Error Count"}, std::pair{"B", "Total Count"}}) {
      Json query = metrics_query(name, "count", "signoz_calls_total", legend, step, true, true);
      add_filters(query, {item(attribute("service_name", "string", "resource", false), "IN", string_list({service}))});
      if (!operations.empty()) {
        add_filters(query, {item(attribute("operation", "string", "tag", false), "IN", string_list(operations))});
      }
      if (std::string(name) == "A") {
        add_filters(query, {item(attribute("status_code", "int64", "tag", false), "IN",
                                 string_list({"STATUS_CODE_ERROR"}))});
      }
      queries[name] = std::move(query);
    }
    queries["F1"] = formula("F1", "A*100/B", "Error Percentage");
  } else if (metric == "apdex") {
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
      if (le != nullptr) {
        add_filters(query, {item(attribute("status_code", "string", "tag", false), "!=", "STATUS_CODE_ERROR"),
                            item(attribute("le", "string", "tag", false), "=", le)});
      }
      queries[name] = std::move(query);
    }
    queries["F1"] = formula("F1", "((B + C)/2)/A", "Apdex");
  } else if (metric == "latency") {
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
    return std::nullopt;
  }
  return queries;
}

bool apm_fill_gaps(const std::string& metric) { return metric == "error_rate" || metric == "apdex"; }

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
    word_start = !std::isalpha(byte);
  }
  return name;
}

namespace {

std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<int64_t> timestamp_of(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>();
  if (auto number = number_of(value)) return static_cast<int64_t>(*number);
  return std::nullopt;
}

std::string label_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

template <class Visit>
void each_series(const Json& answer, Visit visit) {
  if (!answer.is_object()) return;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return;
  const auto result = data->find("result");
  if (result == data->end() || !result->is_array()) return;
  for (const auto& entry : *result) {
    if (!entry.is_object()) continue;
    const std::string query_name = entry.contains("queryName") && entry["queryName"].is_string()
                                       ? entry["queryName"].get<std::string>()
                                       : std::string();
    const auto series = entry.find("series");
    if (series == entry.end() || !series->is_array()) continue;
    for (const auto& one : *series) {
      if (!one.is_object()) continue;
      Series out;
      if (auto labels = one.find("labels"); labels != one.end() && labels->is_object()) {
        for (const auto& [name, value] : labels->items()) out.labels.emplace_back(name, label_text(value));
      }
      if (auto values = one.find("values"); values != one.end() && values->is_array()) {
        for (const auto& point : *values) {
          if (!point.is_object() || !point.contains("timestamp") || !point.contains("value")) continue;
          auto timestamp = timestamp_of(point["timestamp"]);
          auto value = number_of(point["value"]);
          if (timestamp && value) out.datapoints.emplace_back(*timestamp, *value);
        }
      }
      visit(query_name, std::move(out));
    }
  }
}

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

std::vector<Series> apm_series(const std::string& metric, const Json& answer, const std::string& service) {
  std::vector<Series> all;
  each_series(answer, [&](const std::string& query_name, Series series) {
    series.labels.emplace_back("service_name", service);
    series.labels.emplace_back("query_name", query_label(metric, query_name));
    series.labels.emplace_back("metric_type", metric);
    all.push_back(std::move(series));
  });
  return all;
}

std::vector<Series> answer_series(const Json& answer) {
  std::vector<Series> all;
  each_series(answer, [&](const std::string& query_name, Series series) {
    if (!query_name.empty()) series.labels.emplace_back("query_name", query_name);
    all.push_back(std::move(series));
  });
  return all;
}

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
  if (amount > int64_t{86400} * 366 / scale) return std::nullopt;
  return amount * scale;
}

}  // namespace morvane::toolkit::signoz
