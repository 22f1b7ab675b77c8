#include "families/grafana/frames.h"

#include "common/http/client.h"
#include "common/text.h"
#include "families/grafana/manager_support.h"
#include "core/utils/time_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morvane::toolkit::grafana {

namespace {

//! The frame's fields and its value columns, when both are well formed.
struct FrameView {
  const Json* fields = nullptr;
  const Json* values = nullptr;
  std::string schema_name;
};

std::optional<FrameView> frame_view(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto schema = frame.find("schema");
  const auto data = frame.find("data");
  if (schema == frame.end() || !schema->is_object() || data == frame.end() || !data->is_object()) return std::nullopt;
  const auto fields = schema->find("fields");
  const auto values = data->find("values");
  if (fields == schema->end() || !fields->is_array() || values == data->end() || !values->is_array())
    return std::nullopt;
  FrameView view{&*fields, &*values, {}};
  if (auto name = schema->find("name"); name != schema->end() && name->is_string()) view.schema_name = *name;
  return view;
}

std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::string(fallback);
  return found->get<std::string>();
}

const Json& column(const FrameView& view, size_t index) {
  static const Json empty = Json::array();
  if (index >= view.values->size() || !(*view.values)[index].is_array()) return empty;
  return (*view.values)[index];
}

const Json* frames_of(const Json& result) {
  if (!result.is_object()) return nullptr;
  const auto frames = result.find("frames");
  if (frames == result.end() || !frames->is_array()) return nullptr;
  return &*frames;
}

std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

TableSpec table_of(const FrameView& view, const PanelRef& panel) {
  TableSpec table;
  table.raw_query = "Query Ref: " + panel.original_expr;
  const Json& first = column(view, 0);
  for (size_t row_index = 0; row_index < first.size(); ++row_index) {
    Row row;
    for (size_t field_index = 0; field_index < view.fields->size(); ++field_index) {
      const Json& field = (*view.fields)[field_index];
      const Json& values = column(view, field_index);
      row.push_back(Column{text_member(field, "name", "Unknown"),
                           row_index < values.size() ? cell_text(values[row_index]) : "",
                           text_member(field, "type", "string")});
    }
    table.rows.push_back(std::move(row));
  }
  table.total_count = table.rows.size();
  return table;
}

TableSpec stat_of(const FrameView& view, const PanelRef& panel) {
  TableSpec table;
  table.raw_query = "Query Ref: " + panel.original_expr;
  Row row;
  for (size_t field_index = 0; field_index < view.fields->size(); ++field_index) {
    const Json& values = column(view, field_index);
    if (values.empty()) continue;
    const Json& field = (*view.fields)[field_index];
    row.push_back(Column{text_member(field, "name", "Value"), format_stat_value(values[0]),
                         text_member(field, "type", "number")});
  }
  if (!row.empty()) table.rows.push_back(std::move(row));
  table.total_count = table.rows.size();
  return table;
}

//! Adds the frame's points to `series`, grouped by their label values.
void add_time_series(const FrameView& view, const std::string& ref_id, const PanelRef& panel,
                     std::vector<Series>& series) {
  std::optional<size_t> time_index, value_index;
  std::vector<size_t> label_indexes;
  for (size_t index = 0; index < view.fields->size(); ++index) {
    const std::string type = text_member((*view.fields)[index], "type", "");
    if (type == "time" && !time_index) {
      time_index = index;
    } else if (type == "number" && !value_index) {
      value_index = index;
    } else {
      label_indexes.push_back(index);
    }
  }
  if (!time_index || !value_index) return;
  const Json& times = column(view, *time_index);
  const Json& values = column(view, *value_index);

  // Labels that the value field carries itself (the usual shape of a
  // Prometheus frame: one frame per series).
  std::vector<std::pair<std::string, std::string>> field_labels;
  const Json& value_field = (*view.fields)[*value_index];
  if (auto labels = value_field.find("labels"); labels != value_field.end() && labels->is_object()) {
    for (const auto& [name, value] : labels->items()) field_labels.emplace_back(name, cell_text(value));
  }

  std::map<std::vector<std::string>, size_t> by_labels;
  const size_t first_new = series.size();
  for (size_t row = 0; row < times.size() && row < values.size(); ++row) {
    const auto time = number_of(times[row]);
    const auto value = number_of(values[row]);
    if (!time || !value) continue;
    std::vector<std::string> key;
    for (size_t index : label_indexes) {
      const Json& labels = column(view, index);
      key.push_back(row < labels.size() ? cell_text(labels[row]) : "");
    }
    auto [slot, inserted] = by_labels.try_emplace(key, series.size());
    if (inserted) {
      Series added;
      added.labels = {{"panel_id", panel.panel_id},
                      {"panel_title", panel.title},
                      {"ref_id", ref_id},
                      {"original_expr", panel.original_expr}};
      if (!view.schema_name.empty()) added.labels.emplace_back("series_name", view.schema_name);
      for (size_t position = 0; position < label_indexes.size(); ++position) {
        added.labels.emplace_back(text_member((*view.fields)[label_indexes[position]], "name", "Unknown"),
                                  key[position]);
      }
      added.labels.insert(added.labels.end(), field_labels.begin(), field_labels.end());
      series.push_back(std::move(added));
    }
    series[slot->second].datapoints.emplace_back(static_cast<int64_t>(*time), *value);
  }
  for (size_t index = first_new; index < series.size(); ++index) {
    auto& points = series[index].datapoints;
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
  }
}

}  // namespace

std::string cell_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return to_json_text(value);
}

std::string format_stat_value(const Json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) return to_json_text(value);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", number);
    std::string text = buffer;
    if (text.find('.') != std::string::npos) {
      while (!text.empty() && text.back() == '0') text.pop_back();
      if (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
  }
  return cell_text(value);
}

std::vector<PanelResult> parse_frames(const Json& answer, const PanelRefs& refs) {
  std::vector<PanelResult> results;
  if (!answer.is_object()) return results;
  const auto all = answer.find("results");
  if (all == answer.end() || !all->is_object()) return results;
  for (const auto& [ref_id, panel] : refs) {
    const auto result = all->find(ref_id);
    if (result == all->end()) continue;
    const Json* frames = frames_of(*result);
    if (frames == nullptr || frames->empty()) continue;
    if (panel.panel_type == "table" || panel.panel_type == "stat" || panel.panel_type == "gauge") {
      const auto view = frame_view((*frames)[0]);
      if (!view) continue;
      PanelResult table;
      table.is_table = true;
      table.table = panel.panel_type == "table" ? table_of(*view, panel) : stat_of(*view, panel);
      if (table.table.rows.empty()) continue;
      results.push_back(std::move(table));
      continue;
    }
    PanelResult timeseries;
    timeseries.metric_name = panel.title;
    timeseries.metric_expression = panel.original_expr.empty() ? "Query Ref: " + ref_id : panel.original_expr;
    for (const Json& frame : *frames) {
      if (const auto view = frame_view(frame)) add_time_series(*view, ref_id, panel, timeseries.series);
    }
    if (timeseries.series.empty()) continue;
    results.push_back(std::move(timeseries));
  }
  return results;
}

namespace {

// Visits the log lines; with `release`, each line's values are let go once
// visited (the answer itself is then not const).
void visit_loki_entries(const Json& answer, const std::function<void(const LokiEntryView&)>& visit, bool release) {
  if (!answer.is_object()) return;
  const auto all = answer.find("results");
  if (all == answer.end() || !all->is_object()) return;
  for (const auto& [ref_id, result] : all->items()) {
    const Json* frames = frames_of(result);
    if (frames == nullptr) continue;
    for (const Json& frame : *frames) {
      const auto view = frame_view(frame);
      if (!view) continue;
      std::map<std::string, size_t> index_of;
      for (size_t index = 0; index < view->fields->size(); ++index) {
        index_of.try_emplace(text_member((*view->fields)[index], "name", ""), index);
      }
      if (!index_of.count("Time") || !index_of.count("Line")) continue;
      const Json& times = column(*view, index_of["Time"]);
      const Json& lines = column(*view, index_of["Line"]);
      const Json empty = Json::array();
      const Json& labels = index_of.count("labels") ? column(*view, index_of["labels"]) : empty;
      const Json& ts_ns = index_of.count("tsNs") ? column(*view, index_of["tsNs"]) : empty;
      const Json& ids = index_of.count("id") ? column(*view, index_of["id"]) : empty;
      for (size_t row = 0; row < times.size() && row < lines.size(); ++row) {
        visit(LokiEntryView{times[row], lines[row],
                            row < labels.size() && labels[row].is_object() ? &labels[row] : nullptr,
                            row < ts_ns.size() ? &ts_ns[row] : nullptr, row < ids.size() ? &ids[row] : nullptr});
        if (!release) continue;
        for (const Json* values : {&times, &lines, &labels, &ts_ns, &ids}) {
          if (row < values->size()) const_cast<Json&>((*values)[row]) = nullptr;
        }
      }
    }
  }
}

}  // namespace

void for_each_loki_entry(const Json& answer, const std::function<void(const LokiEntryView&)>& visit) {
  visit_loki_entries(answer, visit, false);
}

void take_loki_entries(Json& answer, const std::function<void(const LokiEntryView&)>& visit) {
  visit_loki_entries(answer, visit, true);
}

std::vector<LokiEntry> parse_loki_frames(const Json& answer) {
  std::vector<LokiEntry> entries;
  for_each_loki_entry(answer, [&entries](const LokiEntryView& view) {
    LokiEntry entry;
    entry.timestamp = view.timestamp;
    entry.line = cell_text(view.line);
    entry.labels = view.labels != nullptr ? *view.labels : Json::object();
    entry.ts_ns = view.ts_ns != nullptr ? cell_text(*view.ts_ns) : "";
    entry.id = view.id != nullptr ? cell_text(*view.id) : "";
    entries.push_back(std::move(entry));
  });
  return entries;
}

std::optional<std::string> query_answer_failure(const Json& answer, std::string_view ref_id, std::string_view kind) {
  const std::string source = kind.empty() ? std::string("the data source") : "the " + std::string(kind) + " data source";
  const Json* result = nullptr;
  if (answer.is_object()) {
    const auto all = answer.find("results");
    if (all != answer.end() && all->is_object()) {
      const auto found = all->find(ref_id);
      if (found != all->end()) result = &*found;
    }
  }
  if (result != nullptr && result->is_object()) {
    const auto error = result->find("error");
    if (error != result->end() && error->is_string() && !error->get<std::string>().empty()) {
      const auto status = result->find("status");
      std::string text = source + " answered";
      if (status != result->end() && status->is_number_integer()) text += " " + std::to_string(status->get<int64_t>());
      return text + ": " + error->get<std::string>();
    }
  }
  if (result == nullptr || frames_of(*result) == nullptr) {
    return "Grafana answered 200 with a body that is not " + std::string(kind.empty() ? "a" : "a " + std::string(kind)) +
           " query result: " + cut_for_log(answer.dump(-1, ' ', false, Json::error_handler_t::replace), 200);
  }
  return std::nullopt;
}

std::string reported_errors(const Json& answer) {
  std::string errors;
  if (!answer.is_object()) return errors;
  const auto all = answer.find("results");
  if (all == answer.end() || !all->is_object()) return errors;
  for (const auto& [ref_id, result] : all->items()) {
    if (!result.is_object()) continue;
    const auto error = result.find("error");
    if (error == result.end() || !error->is_string() || error->get<std::string>().empty()) continue;
    errors += (errors.empty() ? "" : "; ") + ref_id + ": " + error->get<std::string>();
  }
  return cut_for_log(errors, http::kMaxQuotedAnswer);
}

std::string format_log_time(const Json& milliseconds) {
  if (!milliseconds.is_number()) return cell_text(milliseconds);
  const double value = milliseconds.get<double>();
  // Out of the calendar's reach (or not a time at all): shown as answered.
  if (!std::isfinite(value) || value < 0 || value > 253402300799000.0) return cell_text(milliseconds);
  return format_utc(static_cast<int64_t>(value / 1000), "%Y-%m-%d %H:%M:%S UTC");
}

std::string execute_raw_query(std::string_view query) { return "Execute ```" + std::string(query) + "```"; }

}  // namespace morvane::toolkit::grafana
