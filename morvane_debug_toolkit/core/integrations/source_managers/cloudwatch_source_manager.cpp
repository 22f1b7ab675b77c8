/*
 * Turns CloudWatch playbook tasks into results: a metric fetch becomes a time series and a Logs
 * Insights filter becomes a logs table. The constructor registers both task types and the two AWS
 * authentication forms. Each execute method builds an AWSBoto3ApiProcessor through processor_for,
 * using the client type it needs and the task's region, and passes the manager's options_ along.
 * Metric tasks call fetch_single_metric_timeseries once for the base window and once per requested
 * offset. Failures inside the execute methods are rethrown as ToolkitError with a Cloudwatch
 * prefix.
 */
#include "core/integrations/source_managers/cloudwatch_source_manager.h"

#include <algorithm>
#include <array>

#include "common/text.h"
#include "core/integrations/source_managers/grafana/manager_support.h"
#include "core/integrations/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::CLOUDWATCH;
// The statistics a task may ask for; any other value, including an empty one, is replaced by
// "Average".
constexpr std::array<std::string_view, 5> kStatistics = {"Average", "Sum", "SampleCount", "Maximum", "Minimum"};

using Dimensions = std::vector<std::pair<std::string, std::string>>;

// Renders dimensions for log and message text: {{"InstanceId","i-1"},{"Az","a"}} gives
// "[InstanceId:i-1, Az:a]", and no dimensions give "[]".
std::string dimensions_text(const Dimensions& dimensions) {
  std::string text = "[";
  for (const auto& [name, value] : dimensions) {
    if (text.size() > 1) text += ", ";
    text += name + ":" + value;
  }
  return text + "]";
}

// A datapoint value as a double. Numbers are taken directly and strings go through std::stod, so
// "12.5" gives 12.5 and "12abc" gives 12. Null, unparsable strings and any other type give 0.
double number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    try {
      return std::stod(value.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// period is in seconds. The 60 default is replaced by the task's period or a derived bucket size
// before any fetch.
struct MetricQuery {
  std::string name_space, metric, statistic;
  Dimensions dimensions;
  int64_t period = 60;
};

//! One series over the window moved back by `offset` seconds; none without
//! datapoints or on a failure (logged).
std::optional<Series> fetch_single_metric_timeseries(AWSBoto3ApiProcessor& processor, const MetricQuery& query,
                                                     const TimeRange& range, uint32_t offset) {
  const std::string display_name = query.name_space + "." + query.metric;
  try {
    // Converts a range bound in seconds to a time point moved back by offset; with offset 3600, a
    // bound of 1700003600 becomes 1700000000.
    const auto at = [&](uint64_t seconds) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(seconds) - offset));
    };
    const Json answer = processor.cloudwatch_get_metric_statistics(query.name_space, query.metric,
                                                                   at(range.time_geq()), at(range.time_lt()),
                                                                   query.period, {query.statistic}, query.dimensions);
    const Json& points = answer["Datapoints"];
    // An empty, absent or null datapoint list counts as no series. The caller reports that as text
    // for the base fetch and skips it for offsets.
    if (points.empty()) {
      log_warning("No data returned from Cloudwatch for ns=" + query.name_space + ", metric=" + query.metric +
                  ", dims=" + dimensions_text(query.dimensions) + ", stat=" + query.statistic +
                  ", period=" + std::to_string(query.period) + "s, offset=" + std::to_string(offset) + "s");
      return std::nullopt;
    }
    Series series;
    // offset_seconds keeps shifted series apart from the base one; the dimensions follow after
    // these four fixed labels.
    series.labels = {{"namespace", query.name_space},
                     {"statistic", query.statistic},
                     {"offset_seconds", std::to_string(offset)},
                     {"metric_display_name", display_name}};
    for (const auto& [name, value] : query.dimensions) series.labels.emplace_back(name, value);
    for (const auto& point : points) {
      std::string cause;
      // Timestamps without a zone are read as UTC. A point whose timestamp does not parse is
      // skipped rather than failing the whole series.
      const auto seconds = parse_iso8601(point.value("Timestamp", ""), IsoNoZone::utc, cause);
      if (!seconds) continue;
      // Stored in milliseconds. The value is read from the key named by the statistic, e.g.
      // point["Average"].
      series.datapoints.emplace_back(*seconds * 1000, number_of(point.value(query.statistic, Json())));
    }
    // Sorted so the series runs in ascending timestamp order, whatever order the points arrived
    // in.
    std::sort(series.datapoints.begin(), series.datapoints.end());
    // The unit comes from the first point; points is known to be non-empty here.
    series.unit = points[0].value("Unit", "");
    return series;
  } catch (const std::exception& error) {
    log_error("Exception fetching metric: ns=" + query.name_space + ", display_name=" + display_name +
              ", period=" + std::to_string(query.period) + "s, offset=" + std::to_string(offset) +
              "s. Error: " + error.what());
    return std::nullopt;
  }
}

}  // namespace

CloudwatchSourceManager::CloudwatchSourceManager(AWSBoto3ApiProcessor::Options options) : options_(std::move(options)) {
  using grafana::sensitive;
  using grafana::with_default;
  using protos::STRING;
  source = kSource;
  task_proto = &CloudwatchTask::default_instance();
  task_type_callable_map[CloudwatchTask::METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_metric_execution),
      {protos::CLOUDWATCH_METRIC},
      PlaybookTaskResultType::TIMESERIES,
      "Fetch a Metric from Cloudwatch",
      "Metrics",
      std::vector<protos::FormField>{form_field("namespace", "Namespace", STRING),
                                     form_field("region", "Region", STRING),
                                     form_field("dimensions", "Dimensions", STRING, true),
                                     form_field("metric_name", "Metric", STRING),
                                     form_field("period", "Period (seconds)", protos::LONG, true),
                                     with_default(form_field("statistic", "Statistic", STRING, true), "Average"),
                                     form_field("timeseries_offsets", "Timeseries Offsets", protos::LONG, true)}};
  auto query = form_field("filter_query", "Log Filter Query", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  task_type_callable_map[CloudwatchTask::FILTER_LOG_EVENTS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_filter_log_events),
      {protos::CLOUDWATCH_LOG_GROUP},
      PlaybookTaskResultType::LOGS,
      "Fetch Logs from Cloudwatch",
      "Logs",
      std::vector<protos::FormField>{form_field("region", "Region", STRING),
                                     form_field("log_group_name", "Log Group Name", STRING), query}};

  FormConfig keys;
  keys.name = "AWS Access/Secret Key Authentication";
  keys.description = "Connect to AWS CloudWatch using your AWS Access Key ID and Secret Access Key.";
  // The two forms are alternative ways to authenticate. Both carry AWS_REGION, which processor_for
  // uses when a task gives no region.
  keys.form_fields = {{"AWS_ACCESS_KEY", form_field("aws_access_key", "AWS Access Key ID", STRING)},
                      {"AWS_SECRET_KEY", sensitive(form_field("aws_secret_key", "AWS Secret Access Key", STRING))},
                      {"AWS_REGION", form_field("region", "AWS Region", STRING)}};
  FormConfig role;
  role.name = "AWS Assumed Role ARN Authentication";
  role.description = "Connect to AWS CloudWatch by assuming an IAM Role.";
  role.form_fields = {
      {"AWS_ASSUMED_ROLE_ARN", form_field("aws_assumed_role_arn", "AWS Assumed Role ARN", STRING)},
      {"AWS_MRV_CLOUD_ROLE_ARN",
       form_field("aws_mrv_cloud_role_arn", "AWS Morvane Cloud Role ARN", STRING, true,
                  "Enter the Morvane Cloud Role ARN if applicable (usually for cross-account access).")},
      {"AWS_REGION", form_field("region", "AWS Region", STRING)}};
  connector_form_configs = {keys, role};
  connector_type_details = {"AWS", std::string(CLOUD_MANAGED_SERVICES)};
}

std::unique_ptr<AWSBoto3ApiProcessor> CloudwatchSourceManager::processor_for(const Connector& connector,
                                                                            const std::string& client_type,
                                                                            const std::string& region) const {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the CloudWatch connector");
  // An empty region argument falls back to the connector's stored region; missing keys become
  // empty strings.
  return std::make_unique<AWSBoto3ApiProcessor>(
      client_type, region.empty() ? arguments->value("region", "") : region, arguments->value("aws_access_key", ""),
      arguments->value("aws_secret_key", ""), arguments->value("aws_assumed_role_arn", ""),
      arguments->value("aws_mrv_cloud_role_arn", ""), options_);
}

std::unique_ptr<Processor> CloudwatchSourceManager::get_connector_processor(const Connector& connector,
                                                                            const Json& options) const {
  // A non-object options value is treated as empty, which gives a cloudwatch client in the
  // connector's region.
  const Json object = options.is_object() ? options : Json::object();
  return processor_for(connector, object.value("client_type", "cloudwatch"), object.value("region", ""));
}

TaskOutcome CloudwatchSourceManager::execute_metric_execution(const TimeRange& time_range,
                                                              const CloudwatchTask& cloudwatch_task,
                                                              const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  try {
    const auto& task = cloudwatch_task.metric_execution();
    MetricQuery query;
    query.name_space = task.namespace_().value();
    query.metric = task.metric_name().value();
    const std::string asked = task.statistic().value();
    query.statistic =
        std::find(kStatistics.begin(), kStatistics.end(), asked) != kStatistics.end() ? asked : "Average";
    for (const auto& dimension : task.dimensions()) {
      query.dimensions.emplace_back(dimension.name().value(), dimension.value().value());
    }
    const int64_t window = static_cast<int64_t>(time_range.time_lt()) - static_cast<int64_t>(time_range.time_geq());
    // A positive task period is used as given. Otherwise the bucket size is derived from the
    // window length in seconds by calculate_timeseries_bucket_size.
    query.period = task.has_period() && task.period().value() > 0 ? static_cast<int64_t>(task.period().value())
                                                                  : calculate_timeseries_bucket_size(window);
    auto processor = processor_for(*cloudwatch_connector, "cloudwatch", task.region().value());
    const std::string described = "ns: " + query.name_space + ", metric: " + query.metric +
                                  ", dims: " + dimensions_text(query.dimensions) + ", stat: " + query.statistic;

    // The base series decides the outcome: without it, no offsets are fetched and the result is a
    // text message naming the query.
    auto base = fetch_single_metric_timeseries(*processor, query, time_range, 0);
    if (!base) return TaskOutcome::one(text_result(kSource, "No data returned from Cloudwatch for " + described));
    std::vector<Series> series = {*base};
    // An offset that yields no series is left out of the result with no note; only
    // fetch_single_metric_timeseries logs it.
    for (const uint32_t offset : task.timeseries_offsets()) {
      if (auto shifted = fetch_single_metric_timeseries(*processor, query, time_range, offset)) {
        series.push_back(std::move(*shifted));
      }
    }
    if (series.empty()) return TaskOutcome::one(text_result(kSource, "Failed to fetch any data for " + described));
    // Builds a title such as "AWS/EC2.CPUUtilization (Average) for region us-east-1 where
    // InstanceId='i-1'", with the trailing space removed by trim.
    std::string metric_name = query.name_space + "." + query.metric + " (" + query.statistic + ") for region " +
                              processor->region() + " ";
    for (const auto& [name, value] : query.dimensions) metric_name += "where " + name + "='" + value + "' ";
    return TaskOutcome::one(timeseries_result(kSource, trim(metric_name), query.metric, series));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Cloudwatch metric task: ") + error.what());
  }
}

TaskOutcome CloudwatchSourceManager::execute_filter_log_events(const TimeRange& time_range,
                                                               const CloudwatchTask& cloudwatch_task,
                                                               const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  try {
    const auto& task = cloudwatch_task.filter_log_events();
    const std::string group = task.log_group_name().value();
    const std::string query = task.filter_query().value();
    // Log queries need the "logs" client, not the "cloudwatch" one the metric path uses.
    auto processor = processor_for(*cloudwatch_connector, "logs", task.region().value());
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Region -> {}, Log_Group -> {}, Query -> {}, "
        "Start_Time -> {}, End_Time -> {}",
        {"Cloudwatch_Logs", grafana::account_text(*cloudwatch_connector), processor->region(), group, query,
         std::to_string(time_range.time_geq()), std::to_string(time_range.time_lt())});
    // The bounds are passed as integer seconds from the task's time range, the same unit the
    // metric path shifts.
    const auto rows = processor->logs_filter_events(group, query, static_cast<int64_t>(time_range.time_geq()),
                                                    static_cast<int64_t>(time_range.time_lt()));
    // An absent, non-array or empty answer gives a text result rather than an empty table.
    if (!rows || !rows->is_array() || rows->empty()) {
      return TaskOutcome::one(
          text_result(kSource, "No logs returned from Cloudwatch for query: " + query + " on log group: " + group));
    }
    TableSpec table;
    table.raw_query = "Execute ```" + query + "``` on log group " + group + " in region " + processor->region();
    for (const auto& result_row : *rows) {
      Row row;
      // Rows that are not arrays are skipped. Within a row, only object cells become cells, and a
      // missing field or value becomes an empty string.
      if (!result_row.is_array()) continue;
      for (const auto& cell : result_row) {
        if (cell.is_object()) row.push_back({cell.value("field", ""), cell.value("value", ""), std::nullopt});
      }
      table.rows.push_back(std::move(row));
    }
    // total_count is the number of rows kept after the non-array ones were skipped.
    table.total_count = table.rows.size();
    return TaskOutcome::one(logs_result(kSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Cloudwatch task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
