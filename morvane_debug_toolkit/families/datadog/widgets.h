// Dashboard widgets of the Datadog family: a widget of a dashboard asset
// (as DatadogAssetManager builds it) is queried with the dashboard's template
// variables filled in, and its answer is shaped by the widget's response kind:
// log rows for a log stream ("event_list"), name/value rows for a scalar
// widget, labelled series for everything else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/framework/source_manager.h"
#include "core/framework/task_results.h"

namespace morvane::toolkit {
class DatadogApiProcessor;
}

namespace morvane::toolkit::datadog {

//! A dashboard variable as a widget query uses it.
struct TemplateValue {
  std::string prefix;
  std::string value;
  bool given = false;  //!< the user gave a value for it
};

//! The dashboard asset's variables that have a name, each with the user's
//! value from `user_values` (a JSON object as text) when given, else the
//! variable's default, else empty. A text that is no JSON object is logged
//! and counts as no values.
std::map<std::string, TemplateValue> template_values(const Json& dashboard, std::string_view user_values);

//! `text` with every "$" + name of a variable replaced: prefix + ":" + value
//! when the user gave it and the variable has a prefix, else the value alone. A name matches only whole
//! ("$env" does not touch "$environment").
std::string fill_template_variables(std::string_view text, const std::map<std::string, TemplateValue>& values);

//! The series of a v2 timeseries answer's attributes for a service metric:
//! a "resource_name" label per group tag, the unit's name, and the j-th time
//! paired with the j-th value (null values skipped).
std::vector<Series> metric_series(const Json& attributes);

//! What a widget run needs besides the answer.
struct WidgetRun {
  std::string dashboard_name;
  std::string dashboard_id;
  std::string widget_id;
  std::string widget_title;
  std::string widget_type;
  std::string response_kind;
  Json queries = Json::array();  //!< after the variables were filled in
  std::string unit;
};

//! The answer of a widget query shaped into its result (Part of the widget
//! run, without metadata): LOGS rows for "event_list" and "scalar", else a
//! TIMESERIES (empty, with the failure logged, when no series came back).
//! A log stream or scalar answer without rows gives the family's TEXT.
PlaybookTaskResult shape_widget_answer(const WidgetRun& run, const Json& answer);

//! One widget of `dashboard` over `range`: the widget whose id as text is
//! `widget_id` (the last match across panels), its queries filled with the
//! dashboard's variables, fetched and shaped. Every result carries the
//! widget id and the dashboard link in its metadata.
PlaybookTaskResult run_dashboard_widget(DatadogApiProcessor& processor, const core::protos::TimeRange& range,
                                        const Json& dashboard, const std::string& widget_id, const std::string& unit,
                                        int64_t interval_seconds, std::string_view template_variables);

//! Every widget of every panel of `dashboard` that is not a note (a widget
//! without a type counts as a note), one result each.
std::vector<PlaybookTaskResult> run_dashboard_widgets(DatadogApiProcessor& processor,
                                                      const core::protos::TimeRange& range, const Json& dashboard,
                                                      const std::string& unit, int64_t interval_seconds,
                                                      std::string_view template_variables);

}  // namespace morvane::toolkit::datadog
