// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/azure/tools/azure_tools.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "families/azure/azure_source_manager.h"

namespace morvane::worker::tools {

namespace {

using toolkit::AzureSourceManager;
using toolkit::AzureTask;
using toolkit::TimeRange;
using toolkit::ToolkitError;

// Length of the fallback window when the arguments give neither a duration nor a start and end
// time.
constexpr int64_t kAzureDefaultWindowSeconds = 3600;

//! The model's ISO 8601 interval and the task's granularity label for it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kIntervals = {{
    {"PT1M", "1 minute"},
    {"PT5M", "5 minutes"},
    {"PT15M", "15 minutes"},
    {"PT30M", "30 minutes"},
    {"PT1H", "1 hour"},
    {"PT6H", "6 hours"},
    {"PT12H", "12 hours"},
    {"P1D", "1 day"},
    {"PT24H", "1 day"},
}};


// Falls back to [now − 3600, now) in epoch seconds; at now = 1000000 that is 996400 up to 1000000.
TimeRange azure_window(const OrderedJson& args) {
  if (auto window = duration_or_iso_window(args)) return *window;
  const int64_t now = now_epoch_seconds();
  TimeRange range;
  range.set_time_geq(static_cast<uint64_t>(now - kAzureDefaultWindowSeconds));
  range.set_time_lt(static_cast<uint64_t>(now));
  return range;
}

//! The names as a list: a list of texts, or one comma-separated text.
OrderedJson metric_names_of(const OrderedJson& args) {
  const OrderedJson value = arg(args, "metric_names");
  OrderedJson names = OrderedJson::array();
  // Non-text and empty list entries are dropped, so ["CPU", "", 3] yields ["CPU"].
  if (value.is_array()) {
    for (const auto& name : value) {
      if (name.is_string() && !name.get<std::string>().empty()) names.push_back(name);
    }
  } else if (value.is_string()) {
    std::string_view rest = value.get_ref<const std::string&>();
    // Splits on every comma without trimming: "CPU,,Memory" gives ["CPU", "Memory"], and "CPU,
    // Memory" keeps the leading space of " Memory".
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      if (!name.empty()) names.push_back(std::string(name));
      // npos must end the loop explicitly: npos + 1 wraps to 0, and the whole text would be read
      // again forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return names;
}


}  // namespace

OrderedJson execute_azure_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto workspace_id = text_arg(args, "workspace_id");
  const auto query = text_arg(args, "query");
  // The echo is built before validation, so failures and successes both return the given fields,
  // with null where one is absent.
  const OrderedJson echo = {{"workspace_id", text_or_null(workspace_id)}, {"query", text_or_null(query)}};
  if (!workspace_id) return tool_failure("workspace_id is required", echo);
  if (!query) return tool_failure("query is required", echo);
  // Errors thrown inside the lambda come back as a failure answer whose text starts with this
  // prefix and which carries the echo.
  return run_guarded_prefixed("Error querying Azure logs: ", echo, [&] {
    const toolkit::Connector& connector = connection.connector;
    // A fresh manager on each call, made by the default constructor.
    const AzureSourceManager manager;
    const TimeRange window = azure_window(args);
    AzureTask task;
    task.set_type(AzureTask::FILTER_LOG_EVENTS);
    task.mutable_filter_log_events()->mutable_workspace_id()->set_value(*workspace_id);
    task.mutable_filter_log_events()->mutable_filter_query()->set_value(*query);
    return tool_success(shape_outcome(manager.execute_filter_log_events(window, task, &connector)), echo);
  });
}

OrderedJson execute_azure_fetch_metrics(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const auto resource_id = text_arg(args, "resource_id");
  // The echo shows the parsed list rather than the raw argument, so a comma-separated text comes
  // back as a list.
  const OrderedJson names = metric_names_of(args);
  const OrderedJson echo = {{"resource_id", text_or_null(resource_id)}, {"metric_names", names}};
  if (!resource_id) return tool_failure("resource_id is required", echo);
  // A missing argument, an empty text or a list of only empty names all fail here.
  if (names.empty()) return tool_failure("metric_names is required", echo);
  return run_guarded_prefixed("Error fetching Azure metrics: ", echo, [&] {
    const std::string interval = text_arg(args, "interval").value_or("PT1M");
    std::optional<std::string_view> granularity;
    // Exact, case-sensitive match: both P1D and PT24H map to "1 day", and any other text leaves
    // granularity unset.
    for (const auto& [iso, label] : kIntervals) {
      if (iso == interval) granularity = label;
    }
    // Thrown inside the guard, so the caller receives a failure answer that starts with "Error
    // fetching Azure metrics: ".
    if (!granularity) {
      throw ToolkitError("Unsupported interval: " + interval +
                         " (one of PT1M, PT5M, PT15M, PT30M, PT1H, PT6H, PT12H, P1D)");
    }
    const toolkit::Connector& connector = connection.connector;
    const AzureSourceManager manager;
    const TimeRange window = azure_window(args);
    std::string joined;
    // Joins the names again with commas, because the task field takes one text: ["CPU", "Memory"]
    // becomes "CPU,Memory".
    for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name.get<std::string>();
    AzureTask task;
    task.set_type(AzureTask::FETCH_METRICS);
    auto* fields = task.mutable_fetch_metrics();
    fields->mutable_resource_id()->set_value(*resource_id);
    fields->mutable_metric_names()->set_value(joined);
    // The aggregation is passed on unchecked; it is "Average" when absent.
    fields->mutable_aggregation()->set_value(text_arg(args, "aggregation").value_or("Average"));
    fields->mutable_granularity()->set_value(std::string(*granularity));
    return tool_success(shape_outcome(manager.execute_fetch_metrics(window, task, &connector)), echo);
  });
}

// Maps each tool name that a caller may name to its handler.
FamilyToolRegistry azure_tool_registry() {
  return {
      {"azure.log_query", execute_azure_log_query},
      {"azure.fetch_metrics", execute_azure_fetch_metrics},
  };
}

}  // namespace morvane::worker::tools
