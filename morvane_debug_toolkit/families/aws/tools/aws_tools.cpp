// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/aws/tools/aws_tools.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "families/aws/cloudwatch_source_manager.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::CloudwatchSourceManager;
using toolkit::CloudwatchTask;
using toolkit::TaskOutcome;
using toolkit::ToolkitError;

// Length of the cost analysis's default window in days, used when neither a duration nor both
// dates are given.
constexpr int64_t kCostDays = 7;
// Rows or lines answered when the caller gives no limit; kAwsMaxLimit caps what a caller may ask
// for.
constexpr int64_t kAwsDefaultLimit = 100;
constexpr int64_t kAwsMaxLimit = 10000;
// The largest metric period accepted, in seconds: one day.
constexpr int64_t kMaxPeriod = 86400;

//! The `error` member of a shaped API response, if any: the CloudWatch
//! alarm and cost executors answer their failures that way.
std::optional<std::string> api_error_in(const OrderedJson& shaped) {
  // A missing step in the pointer path, or an answer that is not an object, gives null instead of
  // throwing, so the answer then counts as free of errors.
  const OrderedJson body = shaped.is_object() ? shaped.value("/api_response/response_body"_json_pointer, OrderedJson()) : OrderedJson();
  if (!body.is_object() || !body.contains("error")) return std::nullopt;
  const OrderedJson& error = body["error"];
  // An error that is not text, such as an object, comes back as its JSON dump, so the caller still
  // has words to throw.
  return error.is_string() ? error.get<std::string>() : error.dump();
}

//! The tools' manager: the AWS tasks run on the family's CLOUDWATCH
//! Connector, the entry's key pair and region (the conversion knows no
//! "AWS" kind).
class AWSSourceManager {
 public:
  // The region is read once, from the connector's AWS_REGION key, and copied into every task a
  // tool builds.
  explicit AWSSourceManager(const toolkit::FamilyConnection& connection)
      : region_(toolkit::connector_key_text(connection.connector, core::protos::AWS_REGION)),
        connector_(connection.connector) {}

  const std::string& region() const { return region_; }

  template <class Executor>
  OrderedJson run(Executor executor, const TimeRange& window, const CloudwatchTask& task) const {
    // executor points to a CloudwatchSourceManager member taking (window, task, connector);
    // shape_outcome turns its outcome into JSON.
    return shape_outcome((manager_.*executor)(window, task, &connector_));
  }
  //! The log query's rows, at most `max_rows`.
  OrderedJson logs(const TimeRange& window, const CloudwatchTask& task, std::size_t max_rows) const {
    // Calls filter_log_events directly because, unlike the other executors, it takes the row cap.
    return shape_outcome(manager_.filter_log_events(window, task, &connector_, max_rows));
  }

 private:
  std::string region_;
  // Held by reference, so the connection passed in must outlive this manager. That holds here
  // because each tool builds and drops its manager within one call.
  const toolkit::Connector& connector_;
  // A default-built manager for each tool call; the connector passed to each executor carries the
  // credentials.
  CloudwatchSourceManager manager_;
};

// The member names of a dimensions object, in the order OrderedJson keeps them, which is the order
// the caller wrote them.
std::vector<std::string> dimension_names(const OrderedJson& dimensions) {
  std::vector<std::string> names;
  for (const auto& item : dimensions.items()) names.push_back(item.key());
  return names;
}

// Uses a duration, or an ISO start and end, when the arguments give one; otherwise the last hour
// ending now.
TimeRange aws_window(const OrderedJson& args) {
  if (auto range = duration_or_iso_window(args)) return *range;
  return last_seconds_window(kSecondsPerHour);
}

}  // namespace

OrderedJson execute_aws_cloudwatch_metric_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = echo_of(args, {"metric_name", "namespace"});
  // Anything thrown inside the body comes back as a failed answer whose error starts with this
  // prefix and carries the echo fields.
  return run_guarded_prefixed("Error querying CloudWatch metrics: ", echo, [&] {
    const std::string metric = required_text_arg(args, "metric_name");
    const std::string name_space = required_text_arg(args, "namespace");
    // period must be a whole number from 1 to 86400; when absent it is 300 seconds.
    const int64_t period =
        ToolArgs(args).whole<int64_t>("period", 1, kMaxPeriod, int64_t{300}, ToolArgWording::positive);
    const TimeRange window = aws_window(args);
    AWSSourceManager manager(connection);
    CloudwatchTask task;
    task.set_type(CloudwatchTask::METRIC_EXECUTION);
    auto* fields = task.mutable_metric_execution();
    fields->mutable_namespace_()->set_value(name_space);
    fields->mutable_metric_name()->set_value(metric);
    fields->mutable_region()->set_value(manager.region());
    // statistic is Average when absent.
    fields->mutable_statistic()->set_value(text_arg(args, "statistic").value_or("Average"));
    fields->mutable_period()->set_value(static_cast<uint64_t>(period));
    const OrderedJson dimensions = arg(args, "dimensions");
    // null means no dimensions; a list or a scalar is refused.
    if (!dimensions.is_null() && !dimensions.is_object()) throw ToolkitError("dimensions must be a mapping of name to value");
    for (const auto& name : dimensions.is_object() ? dimension_names(dimensions) : std::vector<std::string>{}) {
      auto text = text_arg(dimensions, name);
      // Every dimension value must be text. For example, {"InstanceId": 5} is refused, not
      // converted.
      if (!text) throw ToolkitError("The value of dimension " + name + " must be a text");
      auto* dimension = fields->add_dimensions();
      dimension->mutable_name()->set_value(name);
      dimension->mutable_value()->set_value(*text);
    }
    return tool_success(manager.run(&CloudwatchSourceManager::execute_metric_execution, window, task), echo);
  });
}

OrderedJson execute_aws_cloudwatch_log_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = echo_of(args, {"log_group_name", "query"});
  return run_guarded_prefixed("Error querying CloudWatch logs: ", echo, [&] {
    const std::string group = required_text_arg(args, "log_group_name");
    const std::string query = required_text_arg(args, "query");
    // limit ranges from 1 to 10000 and is 100 when absent.
    const int64_t limit =
        ToolArgs(args).whole<int64_t>("limit", 1, kAwsMaxLimit, kAwsDefaultLimit, ToolArgWording::positive);
    const TimeRange window = aws_window(args);
    AWSSourceManager manager(connection);
    CloudwatchTask task;
    task.set_type(CloudwatchTask::FILTER_LOG_EVENTS);
    auto* fields = task.mutable_filter_log_events();
    fields->mutable_region()->set_value(manager.region());
    fields->mutable_log_group_name()->set_value(group);
    fields->mutable_filter_query()->set_value(query);
    // At most `limit` rows, read from the answer; total_count keeps how
    // many the query gave.
    OrderedJson data = manager.logs(window, task, static_cast<std::size_t>(limit));
    // When the metadata reports the rows were cut, the answer's logs gain the limit that cut them,
    // so the caller can tell a capped answer from a complete one.
    if (data.is_object() && data.contains("metadata") && data["metadata"].is_object() &&
        data["metadata"].contains("cut") && data.contains("logs")) {
      data["logs"]["limit"] = limit;
    }
    return tool_success(std::move(data), echo);
  });
}

OrderedJson execute_aws_cloudwatch_fetch_alarms(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  // The alarms tool echoes nothing, so a failure answer carries only the error.
  return run_guarded_prefixed("Error fetching CloudWatch alarms: ", OrderedJson::object(), [&] {
    AWSSourceManager manager(connection);
    CloudwatchTask task;
    task.set_type(CloudwatchTask::FETCH_ALARMS);
    auto* fields = task.mutable_fetch_alarms();
    if (auto prefix = text_arg(args, "alarm_name_prefix")) fields->mutable_alarm_name_prefix()->set_value(*prefix);
    if (auto state = text_arg(args, "state_value")) fields->mutable_state_value()->set_value(*state);
    // Alarms ignore any window arguments; a fixed last-hour window is passed.
    const OrderedJson data = manager.run(&CloudwatchSourceManager::execute_fetch_alarms, last_seconds_window(kSecondsPerHour), task);
    // The executor reports an AWS failure inside the response body instead of throwing. It is
    // raised here so the tool answers with success false.
    if (auto error = api_error_in(data)) throw ToolkitError(*error);
    return tool_success(data);
  });
}

OrderedJson execute_aws_ecs_list_clusters(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded_prefixed("Error listing ECS clusters: ", OrderedJson::object(), [&] {
    AWSSourceManager manager(connection);
    CloudwatchTask task;
    task.set_type(CloudwatchTask::ECS_LIST_CLUSTERS);
    // Selecting the empty sub-message sets which task kind the message holds.
    task.mutable_ecs_list_clusters();
    // Listing clusters ignores the arguments and any window.
    return tool_success(manager.run(&CloudwatchSourceManager::ecs_list_clusters, last_seconds_window(kSecondsPerHour), task));
  });
}

OrderedJson execute_aws_ecs_get_task_logs(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  const OrderedJson echo = echo_of(args, {"cluster_name", "task_id"});
  return run_guarded_prefixed("Error getting ECS task logs: ", echo, [&] {
    const std::string cluster = required_text_arg(args, "cluster_name");
    const int64_t limit =
        ToolArgs(args).whole<int64_t>("limit", 1, kAwsMaxLimit, kAwsDefaultLimit, ToolArgWording::positive);
    const TimeRange window = aws_window(args);
    AWSSourceManager manager(connection);
    CloudwatchTask task;
    task.set_type(CloudwatchTask::ECS_GET_TASK_LOGS);
    auto* fields = task.mutable_ecs_get_task_logs();
    fields->mutable_cluster_name()->set_value(cluster);
    // limit caps the lines for each container and has the same range and default as the log query.
    fields->mutable_max_lines()->set_value(limit);
    // task_id and container_name go into the task only when given as text.
    if (auto id = text_arg(args, "task_id")) fields->mutable_task_id()->set_value(*id);
    if (auto container = text_arg(args, "container_name")) fields->mutable_container_name()->set_value(*container);
    return tool_success(manager.run(&CloudwatchSourceManager::ecs_get_task_logs, window, task), echo);
  });
}

OrderedJson execute_aws_cost_analysis(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  OrderedJson echo = echo_of(args, {"granularity", "start_date", "end_date"});
  return run_guarded_prefixed("Error analyzing AWS costs: ", echo, [&] {
    std::string granularity = text_arg(args, "granularity").value_or("DAILY");
    // Granularity is compared exactly, so "daily" in lowercase is refused.
    if (granularity != "DAILY" && granularity != "MONTHLY" && granularity != "HOURLY") {
      throw ToolkitError("granularity must be DAILY, MONTHLY or HOURLY, got: " + granularity);
    }
    std::vector<std::string> group_by;
    const OrderedJson asked_groups = arg(args, "group_by");
    // A single value is wrapped in a one-element list, so "REGION" and ["REGION"] read the same.
    // Items that are not text, or are empty, are dropped, so an absent group_by leaves the list
    // empty and SERVICE is used below.
    for (const auto& item : asked_groups.is_array() ? asked_groups : OrderedJson::array({asked_groups})) {
      if (item.is_string() && !item.get<std::string>().empty()) group_by.push_back(item.get<std::string>());
    }
    // Two or more usable dimensions are refused; for example, ["SERVICE","REGION"] gives "got 2".
    if (group_by.size() > 1) throw ToolkitError("group_by takes one dimension, got " + std::to_string(group_by.size()));
    // A duration gives its UTC dates; else the dates given; else the last 7 days.
    std::optional<TimeRange> window;
    // A duration wins over dates: when one is given, start_date and end_date are never written
    // into the task.
    if (text_arg(args, "duration")) window = duration_to_window(*text_arg(args, "duration"));
    std::string start = text_arg(args, "start_date").value_or("");
    std::string end = text_arg(args, "end_date").value_or("");
    // If only one of the two dates is given, both are dropped and the last 7 days (7 × 24 hours)
    // are used instead.
    if (!window && (start.empty() || end.empty())) window = last_seconds_window(kCostDays * 24 * kSecondsPerHour);
    AWSSourceManager manager(connection);
    CloudwatchTask task;
    task.set_type(CloudwatchTask::COST_ANALYSIS);
    auto* fields = task.mutable_cost_analysis();
    // Dates go into the task only when no window was built, that is, when both dates are given and
    // no duration is.
    if (!window) {
      fields->mutable_start_date()->set_value(start);
      fields->mutable_end_date()->set_value(end);
    }
    fields->mutable_granularity()->set_value(granularity);
    fields->mutable_group_by_dimension()->set_value(group_by.empty() ? "SERVICE" : group_by.front());
    if (auto service = text_arg(args, "filter_service")) {
      // filter_service always filters on the SERVICE dimension, whatever group_by says.
      fields->mutable_filter_dimension()->set_value("SERVICE");
      fields->mutable_filter_values()->set_value(*service);
    }
    // With explicit dates, a default TimeRange is passed and the dates travel inside the task.
    const OrderedJson data = manager.run(&CloudwatchSourceManager::execute_cost_analysis, window.value_or(TimeRange()), task);
    // The echoed dates are replaced by the period the answer reports, so a duration or the default
    // window still echoes actual dates.
    if (const OrderedJson period = data.value("/api_response/response_body/period"_json_pointer, OrderedJson()); period.is_object()) {
      echo["start_date"] = period.value("start", OrderedJson());
      echo["end_date"] = period.value("end", OrderedJson());
    }
    echo["granularity"] = granularity;
    // A failure reported in the body becomes a thrown error, as for alarms.
    if (auto error = api_error_in(data)) throw ToolkitError(*error);
    return tool_success(data, echo);
  });
}

// Maps each tool name callers send to its executor.
FamilyToolRegistry aws_tool_registry() {
  return {
      {"aws.cloudwatch_metric_query", execute_aws_cloudwatch_metric_query},
      {"aws.cloudwatch_log_query", execute_aws_cloudwatch_log_query},
      {"aws.cloudwatch_fetch_alarms", execute_aws_cloudwatch_fetch_alarms},
      {"aws.ecs_list_clusters", execute_aws_ecs_list_clusters},
      {"aws.ecs_get_task_logs", execute_aws_ecs_get_task_logs},
      {"aws.cost_analysis", execute_aws_cost_analysis},
  };
}

}  // namespace morvane::worker::tools
