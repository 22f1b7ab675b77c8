/*
 * Runs the widgets of a Datadog dashboard asset and shapes each answer into a task result.
 * run_dashboard_widgets walks every panel and hands the id of each widget that is not a note to
 * run_dashboard_widget. That function finds the widget again, fills the "$name" variables in its
 * queries through template_values and fill_template_variables, asks the processor for data and
 * passes the answer to shape_widget_answer. The widget's response_type picks the shaper:
 * event_list_result for log streams, scalar_result for scalar answers and series_result for
 * everything else. metric_series is a separate shaper for service metric answers and pairs times
 * with values by index, as series_result does.
 */
#include "families/datadog/widgets.h"

#include <cctype>

#include "common/text.h"
#include "core/errors.h"
#include "families/datadog/datadog_api_processor.h"
#include "families/datadog/json_members.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit::datadog {

namespace {

constexpr Source kSource = core::protos::DATADOG;
// This value is the fallback interval when the caller passes zero or less. It is also the interval
// that sends a timeseries widget down the query path that passes no explicit interval.
constexpr int64_t kDefaultIntervalSeconds = 300;

// A variable name runs over letters, digits and "_"; the cast to unsigned char keeps std::isalnum
// defined for bytes above 127.
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Names the widget and its dashboard in the text of every failure result.
std::string where(const WidgetRun& run) {
  return "widget ID '" + run.widget_id + "' in dashboard '" + run.dashboard_name + "'";
}

// Every log or scalar shape ends here as LOGS rows. total_count is the row count, and the raw
// query line names the dashboard and the widget title, not the widget's queries.
PlaybookTaskResult log_rows_result(const WidgetRun& run, std::vector<Row> rows) {
  TableSpec table;
  table.raw_query = "Dashboard: " + run.dashboard_name + ", Widget: " + run.widget_title;
  table.total_count = rows.size();
  table.rows = std::move(rows);
  return logs_result(kSource, table);
}

PlaybookTaskResult event_list_result(const WidgetRun& run, const Json& answer) {
  // A log stream answer whose "data" is not an array gives a TEXT result instead of an empty
  // table.
  const Json& data = member(answer, "data");
  if (!data.is_array()) return text_result(kSource, "No log entries found in response for " + where(run));
  std::vector<Row> rows;
  for (const auto& entry : data) {
    const Json& attributes = member(entry, "attributes");
    const Json& tags = member(attributes, "tags");
    // Each entry gives one row of eight columns read from the entry and its attributes; tags are
    // kept as their JSON text, or "[]" when they are not an array.
    rows.push_back({{"id", text_member(entry, "id"), std::nullopt},
                    {"type", text_member(entry, "type"), std::nullopt},
                    {"service", text_member(attributes, "service"), std::nullopt},
                    {"host", text_member(attributes, "host"), std::nullopt},
                    {"message", text_member(attributes, "message"), std::nullopt},
                    {"status", text_member(attributes, "status"), std::nullopt},
                    {"timestamp", text_member(attributes, "timestamp"), std::nullopt},
                    {"tags", tags.is_array() ? tags.dump() : "[]", std::nullopt}});
  }
  return log_rows_result(run, std::move(rows));
}

Row name_value(std::string name, std::string value) {
  return {{"name", std::move(name), std::nullopt}, {"value", std::move(value), std::nullopt}};
}

PlaybookTaskResult scalar_result(const WidgetRun& run, const Json& answer) {
  // Two answer shapes are read: a "columns" array, or parallel "values" and "groups" arrays. With
  // neither, no rows come out.
  const Json& attributes = member(member(answer, "data"), "attributes");
  std::vector<Row> rows;
  if (member(attributes, "columns").is_array()) {
    for (const auto& column : array_member(attributes, "columns")) {
      const Json& values = array_member(column, "values");
      // Only the first value of a column is used, and a column without values adds nothing.
      if (values.empty()) continue;
      const std::string name = text_member(column, "name");
      const std::string type = text_member(column, "type");
      // A group column whose first value is an array yields one row per group, each named after
      // the column.
      if (type == "group" && values[0].is_array()) {
        for (const auto& group : values[0]) rows.push_back(name_value(name, text_of(group)));
      } else if (type == "number") {
        std::string value = text_of(values[0]);
        // A number column gets the short name of its first unit appended: value 42 with short_name
        // "ms" becomes "42 ms". An empty short name leaves the bare value.
        const Json& units = array_member(member(column, "meta"), "unit");
        if (!units.empty()) {
          if (auto short_name = text_member(units[0], "short_name"); !short_name.empty()) value += " " + short_name;
        }
        rows.push_back(name_value(name, std::move(value)));
      } else {
        rows.push_back(name_value(name, text_of(values[0])));
      }
    }
  } else if (member(attributes, "values").is_array() && member(attributes, "groups").is_array()) {
    const Json& values = attributes["values"];
    const Json& groups = attributes["groups"];
    // Groups and values pair by index, up to the shorter array.
    for (size_t i = 0; i < groups.size() && i < values.size(); ++i) {
      std::string name = "value";
      // A group object is named by its first key and value, so {"service":"web"} gives "service:
      // web". An empty or non-object group keeps the name "value".
      if (groups[i].is_object() && !groups[i].empty()) {
        name = groups[i].begin().key() + ": " + text_of(groups[i].begin().value());
      }
      std::string value = text_of(values[i]);
      // In this shape the unit comes from the caller, not from the answer.
      if (!run.unit.empty()) value += " " + run.unit;
      rows.push_back(name_value(std::move(name), std::move(value)));
    }
  }
  // When neither shape yields rows the result is TEXT, not an empty table.
  if (rows.empty()) return text_result(kSource, "Could not extract scalar values from response for " + where(run));
  return log_rows_result(run, std::move(rows));
}

PlaybookTaskResult series_result(const WidgetRun& run, const Json& answer) {
  const Json& attributes = member(member(answer, "data"), "attributes");
  const Json& series = array_member(attributes, "series");
  const Json& values = array_member(attributes, "values");
  const Json& times = array_member(attributes, "times");
  std::vector<Series> shaped;
  shaped.reserve(series.size());
  // One series is built per entry of "series" that has a matching entry in "values".
  for (size_t i = 0; i < series.size() && i < values.size(); ++i) {
    Series one;
    // Each series carries the widget title, an offset of "0" and one "tag" label per group tag, or
    // a single "tag" of "default" when it has none.
    one.labels.emplace_back("widget_name", run.widget_title);
    one.labels.emplace_back("offset_seconds", "0");
    const Json& tags = array_member(series[i], "group_tags");
    if (tags.empty()) {
      one.labels.emplace_back("tag", "default");
    } else {
      for (const auto& tag : tags) one.labels.emplace_back("tag", text_of(tag));
    }
    one.unit = run.unit;
    const Json& points = values[i];
    if (points.is_array()) {
      one.datapoints.reserve(std::min(points.size(), times.size()));
      // Point j pairs times[j] with the j-th value, up to the shorter array. A pair where either
      // side is not a number, such as a null value, is skipped, so a series may have gaps.
      for (size_t j = 0; j < times.size() && j < points.size(); ++j) {
        if (!times[j].is_number() || !points[j].is_number()) continue;
        one.datapoints.emplace_back(times[j].get<int64_t>(), points[j].get<double>());
      }
    }
    shaped.push_back(std::move(one));
  }
  // An empty result is only logged; the TIMESERIES result below is still returned, with no series.
  if (shaped.empty()) {
    log_error("No data points could be extracted from the response for widget ID '" + run.widget_id +
              "' (type: " + run.widget_type + ") in dashboard '" + run.dashboard_name + "' using resource_type '" +
              run.response_kind + "'");
  }
  // The filled queries, dumped as JSON text, serve as the result's query text.
  return timeseries_result(kSource, run.widget_title, run.queries.dump(), shaped);
}

//! The widget of the dashboard asset whose id as text is `widget_id`; the
//! last match across panels wins.
const Json* find_widget(const Json& dashboard, const std::string& widget_id) {
  // Every panel is scanned to the end and each match overwrites the previous one, so among
  // duplicate ids the last wins. The pointer refers into `dashboard` and is valid only while that
  // object lives.
  const Json* found = nullptr;
  for (const auto& panel : array_member(dashboard, "panels")) {
    for (const auto& widget : array_member(panel, "widgets")) {
      if (text_member(widget, "id") == widget_id) found = &widget;
    }
  }
  return found;
}

Json filled_queries(const Json& queries, const std::map<std::string, TemplateValue>& values) {
  Json filled = Json::array();
  // Queries that are not an array give an empty array.
  for (const auto& query : queries.is_array() ? queries : Json::array()) {
    Json copy = query;
    // Only a string "query" member is filled; every other member, and every entry that is not an
    // object, is copied unchanged.
    if (copy.is_object() && copy.contains("query") && copy["query"].is_string()) {
      copy["query"] = fill_template_variables(copy["query"].get<std::string>(), values);
    }
    filled.push_back(std::move(copy));
  }
  return filled;
}

}  // namespace

std::map<std::string, TemplateValue> template_values(const Json& dashboard, std::string_view user_values) {
  Json given = Json::object();
  // Blank user text means no user values, and nothing is logged.
  if (!trim(user_values).empty()) {
    try {
      given = parse_json_bounded(user_values);
    } catch (const std::exception&) {
      // A parse failure joins the non-object check below. Both a failure and any non-object JSON,
      // such as an array or a number, log the same warning and count as no values.
      given = nullptr;
    }
    if (!given.is_object()) {
      // At most 500 characters of the user's text go to the log.
      log_warning("Failed to parse template_variables JSON: " + cut_for_log(user_values, 500));
      given = Json::object();
    }
  }
  std::map<std::string, TemplateValue> values;
  for (const auto& variable : array_member(dashboard, "template_variables")) {
    const std::string name = text_member(variable, "name");
    // A variable without a name cannot be referenced and is dropped.
    if (name.empty()) continue;
    TemplateValue value;
    value.prefix = text_member(variable, "prefix");
    // A user value that is JSON null counts as not given, so the default applies. A given value of
    // any other JSON type is turned into text.
    if (const Json& user = member(given, name); !user.is_null()) {
      value.value = text_of(user);
      value.given = true;
    } else {
      value.value = text_member(variable, "default");
    }
    // A later variable with the same name replaces the earlier one.
    values[name] = std::move(value);
  }
  return values;
}

std::string fill_template_variables(std::string_view text, const std::map<std::string, TemplateValue>& values) {
  std::string filled;
  filled.reserve(text.size());
  size_t at = 0;
  // With env given as "prod" and prefix "env", "service:web $env" becomes "service:web env:prod".
  // Had env not been given, its default would go in without the prefix.
  while (at < text.size()) {
    if (text[at] != '$') {
      filled += text[at++];
      continue;
    }
    size_t end = at + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    const auto found = values.find(std::string(text.substr(at + 1, end - at - 1)));
    // A "$" with no name character after it is copied alone, as the first "$" in "$$env" is, and
    // the second "$" then starts a name. An unknown name is copied unchanged, "$" included.
    if (end == at + 1 || found == values.end()) {
      filled += text.substr(at, end - at);
    } else if (found->second.given && !found->second.prefix.empty()) {
      filled += found->second.prefix + ":" + found->second.value;
    } else {
      filled += found->second.value;
    }
    at = end;
  }
  return filled;
}

std::vector<Series> metric_series(const Json& attributes) {
  std::vector<Series> all;
  const Json& series = array_member(attributes, "series");
  const Json& times = array_member(attributes, "times");
  const Json& values = array_member(attributes, "values");
  // Entries of "series" without a matching array in "values" are skipped, so the output can be
  // shorter than "series".
  for (size_t i = 0; i < series.size() && i < values.size(); ++i) {
    if (!values[i].is_array()) continue;
    Series one;
    for (const auto& tag : array_member(series[i], "group_tags")) one.labels.emplace_back("resource_name", text_of(tag));
    const Json& units = array_member(series[i], "unit");
    // The unit is the name of the series' first unit, or empty when it has none.
    one.unit = units.empty() ? std::string() : text_member(units[0], "name");
    for (size_t j = 0; j < times.size() && j < values[i].size(); ++j) {
      if (!times[j].is_number() || !values[i][j].is_number()) continue;
      one.datapoints.emplace_back(times[j].get<int64_t>(), values[i][j].get<double>());
    }
    all.push_back(std::move(one));
  }
  return all;
}

PlaybookTaskResult shape_widget_answer(const WidgetRun& run, const Json& answer) {
  // Any other response kind, unknown ones included, is shaped as a time series.
  if (run.response_kind == "event_list") return event_list_result(run, answer);
  if (run.response_kind == "scalar") return scalar_result(run, answer);
  return series_result(run, answer);
}

PlaybookTaskResult run_dashboard_widget(DatadogApiProcessor& processor, const core::protos::TimeRange& range,
                                        const Json& dashboard, const std::string& widget_id, const std::string& unit,
                                        int64_t interval_seconds, std::string_view template_variables) {
  WidgetRun run;
  run.dashboard_name = text_member(dashboard, "title");
  run.dashboard_id = text_member(dashboard, "id");
  run.widget_id = widget_id;
  run.unit = unit;
  // The link goes to the dashboard, or to the dashboard list when the asset has no id. It is
  // attached to every result below, failures included.
  const Json metadata = {
      {"widget_id", widget_id},
      {"link", processor.web_base() + (run.dashboard_id.empty() ? "/dashboard/lists" : "/dashboard/" + run.dashboard_id)}};
  auto with_metadata = [&](PlaybookTaskResult result) {
    set_metadata(result, metadata);
    return result;
  };
  const Json* widget = find_widget(dashboard, widget_id);
  // A missing widget gives a TEXT result, and no query is sent.
  if (widget == nullptr) {
    return with_metadata(text_result(kSource, "Widget with ID '" + widget_id + "' not found in dashboard '" +
                                                  run.dashboard_name + "'"));
  }
  const std::string title = text_member(*widget, "title");
  // A missing title, widget type or response type falls back to "Widget <id>", "timeseries" and
  // "timeseries" respectively.
  run.widget_title = title.empty() ? "Widget " + widget_id : title;
  const std::string type = text_member(*widget, "widget_type");
  run.widget_type = type.empty() ? "timeseries" : type;
  const std::string kind = text_member(*widget, "response_type");
  run.response_kind = kind.empty() ? "timeseries" : kind;
  run.queries = filled_queries(member(*widget, "queries"), template_values(dashboard, template_variables));
  const Json& formulas = array_member(*widget, "formulas");
  // Zero or negative intervals become 300 seconds.
  const int64_t interval = interval_seconds > 0 ? interval_seconds : kDefaultIntervalSeconds;

  std::optional<Json> answer;
  try {
    // Only a timeseries widget with an interval other than 300 seconds sends one, converted to
    // milliseconds: 60 becomes 60000.
    if (run.response_kind == "timeseries" && interval != kDefaultIntervalSeconds) {
      answer = processor.widget_query_timeseries_points_api(range, run.queries, formulas, run.response_kind,
                                                            interval * 1000);
    } else if (run.response_kind == "event_list") {
      // A log stream widget searches with the text of its first query only, or with an empty query
      // when it has none.
      const std::string query = run.queries.empty() ? std::string() : text_member(run.queries[0], "query");
      answer = processor.widget_query_logs_stream_api(range, query);
    } else {
      answer = processor.widget_query_timeseries_points_api(range, run.queries, formulas, run.response_kind);
    }
  } catch (const ToolkitError& error) {
    // A refused query is this widget's failure, not its lack of data; the
    // other widgets still run.
    return with_metadata(text_result(kSource, "Failed to fetch data from Datadog for " + where(run) + ": " +
                                                  error.what()));
  }
  // An empty answer is reported as no data rather than shaped.
  if (!answer) return with_metadata(text_result(kSource, "No data returned from Datadog for " + where(run)));
  return with_metadata(shape_widget_answer(run, *answer));
}

std::vector<PlaybookTaskResult> run_dashboard_widgets(DatadogApiProcessor& processor,
                                                      const core::protos::TimeRange& range, const Json& dashboard,
                                                      const std::string& unit, int64_t interval_seconds,
                                                      std::string_view template_variables) {
  std::vector<PlaybookTaskResult> results;
  for (const auto& panel : array_member(dashboard, "panels")) {
    for (const auto& widget : array_member(panel, "widgets")) {
      const std::string type = text_member(widget, "widget_type");
      // Notes and widgets without a type are skipped and give no result.
      if (type.empty() || type == "note") continue;
      results.push_back(run_dashboard_widget(processor, range, dashboard, text_member(widget, "id"), unit,
                                             interval_seconds, template_variables));
    }
  }
  return results;
}

}  // namespace morvane::toolkit::datadog
