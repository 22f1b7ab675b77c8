/*
 * Registers the CloudWatch connector's playbook task types, with their form fields and the two
 * credential forms, and runs each task against AWS through an AWSBoto3ApiProcessor that
 * processor_for builds per call from the connector's keys. Metric and dashboard tasks turn
 * GetMetricStatistics datapoints into timeseries results through fetch_single_metric_timeseries.
 * Log, RDS, ECS and S3 tasks shape their service's answer into logs, table, text or API-response
 * results. The cost tasks page through Cost Explorer in us-east-1 and sum amounts per group key.
 * test_connector runs one permission probe per service concurrently under one shared deadline and
 * reports failures apart from time-outs.
 */
#include "families/aws/cloudwatch_source_manager.h"

#include <limits>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <map>

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/playbooks_client.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/framework/http_calls.h"

namespace morvane::toolkit {

namespace {

// Source tag put on every result this file builds, so each result names CloudWatch as its origin.
constexpr Source kCloudwatchSource = protos::CLOUDWATCH;
// The statistics execute_metric_execution accepts; any other asked value, the empty string
// included, is replaced by "Average".
constexpr std::array<std::string_view, 5> kStatistics = {"Average", "Sum", "SampleCount", "Maximum", "Minimum"};

using Dimensions = std::vector<std::pair<std::string, std::string>>;

// Renders dimension pairs for log and result text. The size() > 1 test adds a separator only once
// something follows the bracket, so {{"A","1"},{"B","2"}} gives "[A:1, B:2]" and no dimensions
// give "[]".
std::string dimensions_text(const Dimensions& dimensions) {
  std::string text = "[";
  for (const auto& [name, value] : dimensions) {
    if (text.size() > 1) text += ", ";
    text += name + ":" + value;
  }
  return text + "]";
}

// Reads a JSON number directly or parses a numeric string with stod, so "12.5" gives 12.5. Null,
// other types and strings stod rejects give 0, so a missing Amount or statistic counts as zero
// instead of failing the whole read.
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

// One GetMetricStatistics request: namespace, metric, a single statistic, dimension pairs in the
// order given, and the period in seconds, which stays 60 unless the caller sets it.
struct MetricQuery {
  std::string name_space, metric, statistic;
  Dimensions dimensions;
  int64_t period = 60;
};

//! One series over the window moved back by `offset` seconds; none without
//! datapoints or on a failure (logged).
//! The series of one window, nothing when it has no points. A failed read is
//! logged; it is thrown when `required` (the asked window: a refused key is
//! no "no data"), else the window is left out.
std::optional<Series> fetch_single_metric_timeseries(AWSBoto3ApiProcessor& processor, const MetricQuery& query,
                                                     const TimeRange& range, uint32_t offset, bool required) {
  // Used both as the series' display label and in the error log, so both name the metric the same
  // way.
  const std::string display_name = query.name_space + "." + query.metric;
  try {
    // Shifts an epoch second back by offset; the signed cast keeps the result correct arithmetic.
    // For a range [7200, 7800) and offset 3600 the request covers [3600, 4200).
    const auto at = [&](uint64_t seconds) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(seconds) - offset));
    };
    // Only one statistic is asked for, so each datapoint carries its value under that statistic's
    // name, which the loop below reads.
    const Json answer = processor.cloudwatch_get_metric_statistics(query.name_space, query.metric,
                                                                   at(range.time_geq()), at(range.time_lt()),
                                                                   query.period, {query.statistic}, query.dimensions);
    const Json& points = answer["Datapoints"];
    // The warning carries the full query so an empty window can be traced; the caller decides what
    // no data means (a text result for the base window, a dropped series for an offset).
    if (points.empty()) {
      log_warning("No data returned from Cloudwatch for ns=" + query.name_space + ", metric=" + query.metric +
                  ", dims=" + dimensions_text(query.dimensions) + ", stat=" + query.statistic +
                  ", period=" + std::to_string(query.period) + "s, offset=" + std::to_string(offset) + "s");
      return std::nullopt;
    }
    Series series;
    // The statistic and offset labels let the base series and each shifted series be told apart in
    // one result; each dimension is then added as a label of its own.
    series.labels = {{"namespace", query.name_space},
                     {"statistic", query.statistic},
                     {"offset_seconds", std::to_string(offset)},
                     {"metric_display_name", display_name}};
    for (const auto& [name, value] : query.dimensions) series.labels.emplace_back(name, value);
    for (const auto& point : points) {
      std::string cause;
      // Timestamps without a zone are read as UTC; a point whose timestamp does not parse is
      // skipped without notice, so the series can hold fewer points than the answer.
      const auto seconds = parse_iso8601(point.value("Timestamp", ""), IsoNoZone::utc, cause);
      if (!seconds) continue;
      // Points are stored in milliseconds: a timestamp of 120 seconds becomes 120000.
      series.datapoints.emplace_back(*seconds * 1000, number_of(point.value(query.statistic, Json())));
    }
    // Pairs compare by time first, so this puts the series in time order whatever order the answer
    // lists its points in.
    std::sort(series.datapoints.begin(), series.datapoints.end());
    // The unit comes from the answer's first datapoint, not from a kept point, so it is set even
    // when every timestamp failed to parse.
    series.unit = points[0].value("Unit", "");
    return series;
  } catch (const std::exception& error) {
    log_error("Exception fetching metric: ns=" + query.name_space + ", display_name=" + display_name +
              ", period=" + std::to_string(query.period) + "s, offset=" + std::to_string(offset) +
              "s. Error: " + error.what());
    // Only the base window is required; rethrowing lets the caller's catch turn the failure into a
    // task error instead of a silent "no data".
    if (required) throw;
    return std::nullopt;
  }
}

}  // namespace

// Fills the task table: each entry binds a member handler and lists the asset types it targets,
// the result type, the display label, the category and the form fields shown to the user.
// dashboard_assets_, when set, replaces the asset-service lookup in execute_fetch_dashboard.
CloudwatchSourceManager::CloudwatchSourceManager(AWSBoto3ApiProcessor::Options options,
                                                 DashboardAssets dashboard_assets)
    : options_(std::move(options)), dashboard_assets_(std::move(dashboard_assets)) {
  using protos::STRING;
  source = kCloudwatchSource;
  task_proto = &CloudwatchTask::default_instance();
  // The "Average" default for statistic matches the fallback execute_metric_execution applies to
  // an unknown or empty statistic.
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
  // The filter query field is made multiline before it is copied into the log task's form below.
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

  task_type_callable_map[CloudwatchTask::FETCH_ALARMS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_fetch_alarms), {}, PlaybookTaskResultType::API_RESPONSE,
      "Fetch Alarm Configurations from CloudWatch", "Alerts", std::vector<protos::FormField>{}};
  task_type_callable_map[CloudwatchTask::ECS_LIST_CLUSTERS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::ecs_list_clusters), {protos::ECS_CLUSTER},
      PlaybookTaskResultType::API_RESPONSE, "List ECS Clusters", "ECS", std::vector<protos::FormField>{}};
  task_type_callable_map[CloudwatchTask::ECS_LIST_TASKS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::ecs_list_tasks), {protos::ECS_TASK}, PlaybookTaskResultType::API_RESPONSE,
      "List ECS Tasks in Cluster", "ECS",
      std::vector<protos::FormField>{form_field("cluster_name", "Cluster Name", STRING)}};
  task_type_callable_map[CloudwatchTask::RDS_GET_SQL_QUERY_PERFORMANCE_STATS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_rds_get_sql_query_performance_stats), {},
      PlaybookTaskResultType::TABLE, "Fetch Sql Query performance stats from Cloudwatch", "Tables",
      std::vector<protos::FormField>{form_field("db_resource_uri", "DB Resource URI", STRING)}};
  task_type_callable_map[CloudwatchTask::FETCH_S3_FILE] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_fetch_s3_file),
      {},
      PlaybookTaskResultType::TEXT,
      "Fetch S3 File",
      "Files",
      std::vector<protos::FormField>{form_field("bucket_name", "Bucket Name", STRING),
                                     form_field("object_key", "Object Key", STRING)}};
  // The SERVICE, DAILY and UnblendedCost defaults match what execute_cost_analysis substitutes
  // when those values arrive empty.
  task_type_callable_map[CloudwatchTask::COST_ANALYSIS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_cost_analysis),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Analyze AWS Costs",
      "Cost Analysis",
      std::vector<protos::FormField>{
          form_field("start_date", "Start Date (YYYY-MM-DD)", STRING, true),
          form_field("end_date", "End Date (YYYY-MM-DD)", STRING, true),
          with_default(form_field("group_by_dimension", "Group By", STRING, true), "SERVICE"),
          form_field("group_by_tag_key", "Group By Tag Key", STRING, true),
          form_field("filter_dimension", "Filter Dimension", STRING, true),
          form_field("filter_values", "Filter Values (comma-separated)", STRING, true),
          form_field("filter_tag_key", "Filter Tag Key", STRING, true),
          form_field("filter_tag_values", "Filter Tag Values (comma-separated)", STRING, true),
          with_default(form_field("granularity", "Granularity", STRING, true), "DAILY"),
          with_default(form_field("metrics", "Metrics (comma-separated)", STRING, true), "UnblendedCost")}};

  // The max_lines default of 1000 is also the fallback ecs_get_task_logs applies to a missing or
  // non-positive value.
  task_type_callable_map[CloudwatchTask::ECS_GET_TASK_LOGS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::ecs_get_task_logs),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Get ECS Task Logs",
      "ECS",
      std::vector<protos::FormField>{
          form_field("cluster_name", "Cluster Name", STRING),
          form_field("task_definition", "Task Definition (name:revision)", STRING, true),
          with_default(form_field("max_lines", "Max Lines", protos::LONG, true), int64_t{1000})}};
  // The step field is optional; execute_fetch_dashboard derives a step from the window when it is
  // absent and raises any step below 60 to 60.
  task_type_callable_map[CloudwatchTask::FETCH_DASHBOARD] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_fetch_dashboard),
      {protos::CLOUDWATCH_DASHBOARD},
      PlaybookTaskResultType::TIMESERIES,
      "Fetch CloudWatch Dashboard Metrics",
      "Dashboards",
      std::vector<protos::FormField>{form_field("dashboard_name", "Dashboard Name", STRING),
                                     form_field("step", "Step (seconds)", protos::LONG, true)}};
  // The default of 50 values per dimension is clamped to at least 1 by
  // aws_cost_discover_dimensions, and sample_only overrides it with 10.
  task_type_callable_map[CloudwatchTask::DISCOVER_DIMENSIONS] = TaskTypeEntry{
      bind(this, &CloudwatchSourceManager::execute_discover_dimensions),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Discover AWS Cost Dimensions",
      "Cost Analysis",
      std::vector<protos::FormField>{
          form_field("start_date", "Start Date (YYYY-MM-DD)", STRING, true),
          form_field("end_date", "End Date (YYYY-MM-DD)", STRING, true),
          form_field("dimensions_to_check", "Dimensions to Check (comma-separated)", STRING, true),
          with_default(form_field("max_values_per_dimension", "Max Values per Dimension", protos::LONG, true),
                       int64_t{50}),
          form_field("min_cost_threshold", "Minimum Cost Threshold (0.01)", protos::DOUBLE, true),
          form_field("include_tags", "Include Tags (true)", protos::BOOLEAN, true),
          form_field("sample_only", "Sample Only (false)", protos::BOOLEAN, true),
          form_field("filter_by_service", "Filter by Service", STRING, true),
          form_field("region_filter", "Region Filter", STRING, true)}};

  // Two connector forms are offered: a key pair or an assumed role. Each maps a credential key
  // name to its field, and both ask for the region that processor_for falls back to.
  FormConfig keys;
  keys.name = "AWS Access/Secret Key Authentication";
  keys.description = "Connect to AWS CloudWatch using your AWS Access Key ID and Secret Access Key.";
  // The secret key field is marked sensitive; the access key and region are not.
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
  // Order sets which form comes first: keys, then role.
  connector_form_configs = {keys, role};
  connector_type_details = {"AWS", std::string(CLOUD_MANAGED_SERVICES)};
}

// Builds a processor for one AWS service client. Credentials come from the connector's keys
// through generate_credentials_dict; an empty region argument means the connector's own "region"
// value. Throws ToolkitError when no credentials can be derived.
std::unique_ptr<AWSBoto3ApiProcessor> CloudwatchSourceManager::processor_for(const Connector& connector,
                                                                            const std::string& client_type,
                                                                            const std::string& region) const {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the CloudWatch connector");
  // A task's requests share one deadline.
  AWSBoto3ApiProcessor::Options options = options_;
  // options_ is copied so the per-call deadline never sticks to the manager; a deadline already in
  // options_ is kept, else each call starts a fresh one from now.
  if (!options.deadline) options.deadline = std::chrono::steady_clock::now() + kTaskDeadline;
  return std::make_unique<AWSBoto3ApiProcessor>(
      client_type, region.empty() ? arguments->value("region", "") : region, arguments->value("aws_access_key", ""),
      arguments->value("aws_secret_key", ""), arguments->value("aws_assumed_role_arn", ""),
      arguments->value("aws_mrv_cloud_role_arn", ""), std::move(options));
}

// The options object may name client_type (default "cloudwatch") and region (default the
// connector's); any non-object options is treated as an empty object.
std::unique_ptr<Processor> CloudwatchSourceManager::get_connector_processor(const Connector& connector,
                                                                            const Json& options) const {
  // A copy is made so value() can be called on an object even when options is null or another
  // type.
  const Json object = options.is_object() ? options : Json::object();
  return processor_for(connector, object.value("client_type", "cloudwatch"), object.value("region", ""));
}

TaskOutcome CloudwatchSourceManager::execute_metric_execution(const TimeRange& time_range,
                                                              const CloudwatchTask& cloudwatch_task,
                                                              const Connector* cloudwatch_connector) const {
  // A missing connector is an error here, before any AWS call is made.
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  try {
    const auto& task = cloudwatch_task.metric_execution();
    MetricQuery query;
    query.name_space = task.namespace_().value();
    query.metric = task.metric_name().value();
    // An unlisted statistic such as "p99" or an empty one becomes "Average" before the request is
    // built.
    const std::string asked = task.statistic().value();
    query.statistic =
        std::find(kStatistics.begin(), kStatistics.end(), asked) != kStatistics.end() ? asked : "Average";
    for (const auto& dimension : task.dimensions()) {
      query.dimensions.emplace_back(dimension.name().value(), dimension.value().value());
    }
    // Both ends are cast before subtracting so the window length is signed; a range [1000, 1600)
    // gives 600.
    const int64_t window = static_cast<int64_t>(time_range.time_lt()) - static_cast<int64_t>(time_range.time_geq());
    // A positive asked period wins; otherwise the period is derived from the window length by
    // calculate_timeseries_bucket_size.
    query.period = task.has_period() && task.period().value() > 0 ? static_cast<int64_t>(task.period().value())
                                                                  : calculate_timeseries_bucket_size(window);
    // An empty task region makes processor_for use the connector's region.
    auto processor = processor_for(*cloudwatch_connector, "cloudwatch", task.region().value());
    const std::string described = "ns: " + query.name_space + ", metric: " + query.metric +
                                  ", dims: " + dimensions_text(query.dimensions) + ", stat: " + query.statistic;

    // The base window is required, so a failed read throws and is rewrapped below, while a window
    // with no points gives a text result naming the query.
    auto base = fetch_single_metric_timeseries(*processor, query, time_range, 0, true);
    if (!base) return TaskOutcome::one(text_result(kCloudwatchSource, "No data returned from Cloudwatch for " + described));
    std::vector<Series> series = {*base};
    // Offsets are optional extra windows: an empty or failed one is dropped, and kept ones follow
    // the base series in the task's offset order.
    for (const uint32_t offset : task.timeseries_offsets()) {
      if (auto shifted = fetch_single_metric_timeseries(*processor, query, time_range, offset, false)) {
        series.push_back(std::move(*shifted));
      }
    }
    if (series.empty()) return TaskOutcome::one(text_result(kCloudwatchSource, "Failed to fetch any data for " + described));
    // For AWS/EC2 and CPUUtilization with statistic Average in us-east-1 and one dimension
    // InstanceId=i-1, this builds "AWS/EC2.CPUUtilization (Average) for region us-east-1 where
    // InstanceId='i-1'" once trim removes the trailing space.
    std::string metric_name = query.name_space + "." + query.metric + " (" + query.statistic + ") for region " +
                              processor->region() + " ";
    for (const auto& [name, value] : query.dimensions) metric_name += "where " + name + "='" + value + "' ";
    return TaskOutcome::one(timeseries_result(kCloudwatchSource, trim(metric_name), query.metric, series));
  } catch (const std::exception& error) {
    // Every failure, including a rethrown base-window error, reaches the caller as a ToolkitError
    // with this prefix.
    throw ToolkitError(std::string("Error while executing Cloudwatch metric task: ") + error.what());
  }
}

// The playbook task passes no row bound: the largest size_t.
TaskOutcome CloudwatchSourceManager::execute_filter_log_events(const TimeRange& time_range,
                                                               const CloudwatchTask& cloudwatch_task,
                                                               const Connector* cloudwatch_connector) const {
  return filter_log_events(time_range, cloudwatch_task, cloudwatch_connector, std::numeric_limits<std::size_t>::max());
}

// max_rows is handed to logs_filter_events as the number of rows to read; the rest are only
// counted through rows.unread().
TaskOutcome CloudwatchSourceManager::filter_log_events(const TimeRange& time_range,
                                                       const CloudwatchTask& cloudwatch_task,
                                                       const Connector* cloudwatch_connector,
                                                       std::size_t max_rows) const {
  // A null connector is rejected before any processor is built.
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  try {
    const auto& task = cloudwatch_task.filter_log_events();
    const std::string group = task.log_group_name().value();
    const std::string query = task.filter_query().value();
    // The "logs" client is built in the task's region, or in the connector's when the task names
    // none.
    auto processor = processor_for(*cloudwatch_connector, "logs", task.region().value());
    // The log line names account, region, group, query and window so the downstream request can be
    // matched to the task.
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Region -> {}, Log_Group -> {}, Query -> {}, "
        "Start_Time -> {}, End_Time -> {}",
        {"Cloudwatch_Logs", account_text(*cloudwatch_connector), processor->region(), group, query,
         std::to_string(time_range.time_geq()), std::to_string(time_range.time_lt())});
    AnswerItems rows = processor->logs_filter_events(group, query, static_cast<int64_t>(time_range.time_geq()),
                                                     static_cast<int64_t>(time_range.time_lt()), max_rows);
    // No rows gives a text result naming the query and group instead of an empty table.
    if (rows.empty()) {
      return TaskOutcome::one(
          text_result(kCloudwatchSource, "No logs returned from Cloudwatch for query: " + query + " on log group: " + group));
    }
    TableSpec table;
    table.raw_query = "Execute ```" + query + "``` on log group " + group + " in region " + processor->region();
    // Written straight as the rows' text, one row of the answer at a time.
    TableRowsText text;
    // Each answer row should be an array of {field, value} cells: a non-array row is skipped, a
    // non-object cell is left out, and each kept cell becomes a column with no type.
    rows.for_each([&text](Json& result_row) {
      if (!result_row.is_array()) return;
      Row row;
      for (const auto& cell : result_row) {
        if (cell.is_object()) row.push_back({cell.value("field", ""), cell.value("value", ""), std::nullopt});
      }
      text.add(row);
    });
    // The rows the query gave, those past the bound counted.
    table.total_count = text.count() + rows.unread();
    PlaybookTaskResult result = logs_result(kCloudwatchSource, table);
    // The "cut" note is set only when rows were left unread, so a complete answer carries no such
    // metadata.
    if (rows.unread() > 0) set_metadata(result, {{"cut", items_cut_text(rows.size(), rows.listed(), "logs")}});
    // The rows' text travels beside the result rather than inside the table spec.
    return TaskOutcome::one(std::move(result), text.take());
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Cloudwatch task: ") + error.what());
  }
}

namespace {

// Splits on commas, trims each piece and drops the empty ones: "a, ,b," gives ["a", "b"] and ""
// gives []. The start <= size condition lets the piece after a trailing comma be read and then
// dropped as empty.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Rounds to two decimals for display: 3.14159 becomes round(314.159) / 100 = 3.14.
double cents(double value) { return std::round(value * 100) / 100; }

// Keeps the first ten characters of iso_utc's text, taken as the date part Cost Explorer's
// TimePeriod expects.
std::string utc_date(uint64_t epoch_seconds) { return iso_utc(epoch_seconds).substr(0, 10); }

// Wraps a JSON body as an API-response result, with status 200 unless a caller passes another.
PlaybookTaskResult api_answer(const Json& body, uint64_t status = 200) {
  ApiResponseSpec spec;
  spec.response_status = status;
  spec.response_body = body;
  return api_response_result(kCloudwatchSource, spec);
}

}  // namespace

// Builds a GetCostAndUsage request from the asked grouping and filter, sums the first metric per
// group key and per period start over every page, and returns a JSON summary. Bad input and AWS
// failures come back as an {"error"} object, never as an exception.
Json aws_cost_get_cost_analysis(AWSBoto3ApiProcessor& processor, const CostAnalysisRequest& asked) {
  Json group_by;
  // Grouping by TAG needs a tag key; any other value is passed to AWS as a dimension key
  // unchecked.
  if (asked.group_by_dimension == "TAG") {
    if (asked.group_by_tag_key.empty()) return {{"error", "group_by_tag_key is required when group_by_dimension=\"TAG\""}};
    group_by = Json::array({{{"Type", "TAG"}, {"Key", asked.group_by_tag_key}}});
  } else {
    group_by = Json::array({{{"Type", "DIMENSION"}, {"Key", asked.group_by_dimension}}});
  }
  Json filter;
  // A filter is built only when both a dimension and values are given; a dimension with no values
  // means no filter at all.
  if (!asked.filter_dimension.empty() && !asked.filter_values.empty()) {
    if (asked.filter_dimension == "TAG") {
      if (asked.filter_tag_key.empty()) return {{"error", "filter_tag_key is required when filter_dimension=\"TAG\""}};
      // For a tag filter, filter_tag_values are used when given, else filter_values.
      filter = {{"Tags", {{"Key", asked.filter_tag_key},
                          {"Values", asked.filter_tag_values.empty() ? asked.filter_values : asked.filter_tag_values}}}};
    } else {
      filter = {{"Dimensions", {{"Key", asked.filter_dimension}, {"Values", asked.filter_values}}}};
    }
  }
  try {
    Json request = {{"TimePeriod", {{"Start", asked.start_date}, {"End", asked.end_date}}},
                    {"Granularity", asked.granularity},
                    {"Metrics", asked.metrics},
                    {"GroupBy", group_by}};
    if (!filter.is_null()) request["Filter"] = filter;
    // All asked metrics are requested, but only the first is summed; with no metrics UnblendedCost
    // is read.
    const std::string metric = asked.metrics.empty() ? "UnblendedCost" : asked.metrics.front();
    std::map<std::string, double> by_key, by_day;
    // Pages follow NextPageToken, at most kMaxPages requests; an empty or absent token ends the
    // loop sooner.
    for (int page = 0; page < AWSBoto3ApiProcessor::kMaxPages; ++page) {
      const Json answer = processor.ce_get_cost_and_usage(request);
      for (const auto& period : answer.value("ResultsByTime", Json::array())) {
        const std::string day = period.value("TimePeriod", Json::object()).value("Start", "");
        for (const auto& group : period.value("Groups", Json::array())) {
          std::string key;
          // Multi-part keys are joined with " | ", and a non-string part is written as its JSON
          // text.
          for (const auto& part : group.value("Keys", Json::array())) {
            if (!key.empty()) key += " | ";
            key += part.is_string() ? part.get<std::string>() : part.dump();
          }
          const double amount =
              number_of(group.value("Metrics", Json::object()).value(metric, Json::object()).value("Amount", Json()));
          by_key[key] += amount;
          // The day key is the period's Start, so with MONTHLY granularity each "day" entry is a
          // month start; sums carry across pages.
          by_day[day] += amount;
        }
      }
      const std::string token = answer.value("NextPageToken", "");
      if (token.empty()) break;
      request["NextPageToken"] = token;
    }
    std::vector<std::pair<std::string, double>> ranked(by_key.begin(), by_key.end());
    // Costliest first; stable_sort keeps ties in key order since the map iterates keys sorted.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    double total = 0;
    Json breakdown = Json::object();
    for (const auto& [key, cost] : ranked) {
      // The total adds unrounded costs, and each value is rounded only when written, so the
      // breakdown entries need not add up exactly to total_cost.
      total += cost;
      breakdown[key] = cents(cost);
    }
    Json daily = Json::array();
    // daily_costs lists periods in ascending order of their Start text, as the map keeps them.
    for (const auto& [day, cost] : by_day) daily.push_back({{"date", day}, {"cost", cents(cost)}});
    return {{"success", true},
            {"period", {{"start", asked.start_date}, {"end", asked.end_date}}},
            {"group_by", asked.group_by_dimension},
            {"group_by_tag_key", asked.group_by_tag_key.empty() ? Json() : Json(asked.group_by_tag_key)},
            {"filter_applied", !filter.is_null()},
            {"filter_dimension", asked.filter_dimension.empty() ? Json() : Json(asked.filter_dimension)},
            {"filter_values", asked.filter_values},
            {"total_cost", cents(total)},
            {"cost_breakdown", breakdown},
            {"daily_costs", daily},
            {"metrics_used", asked.metrics},
            {"granularity", asked.granularity}};
  } catch (const std::exception& error) {
    // The error comes back as the body, so execute_cost_analysis still answers it with status 200.
    return {{"error", std::string("Error analyzing AWS costs: ") + error.what()}};
  }
}

// Unlike the other handlers, failures here are answered with status 500, an empty alarms object
// and count 0, never thrown.
TaskOutcome CloudwatchSourceManager::execute_fetch_alarms(const TimeRange& /*time_range*/,
                                                          const CloudwatchTask& cloudwatch_task,
                                                          const Connector* cloudwatch_connector) const {
  const auto failed = [](const std::string& text) {
    // A failure is never a 200 answer with an error inside.
    return TaskOutcome::one(api_answer({{"error", text}, {"alarms", Json::object()}, {"count", 0}}, 500));
  };
  if (cloudwatch_connector == nullptr) return failed("Task execution Failed:: No CloudWatch source found");
  try {
    const auto& task = cloudwatch_task.fetch_alarms();
    const std::string state = task.state_value().value();
    // An empty state means no state filter; any other value must be one of the three CloudWatch
    // alarm states.
    if (!state.empty() && state != "OK" && state != "ALARM" && state != "INSUFFICIENT_DATA") {
      return failed("Error executing fetch CloudWatch alarms task: state_value must be OK, ALARM or "
                    "INSUFFICIENT_DATA, got: " + state);
    }
    // Alarms are read in the connector's own region.
    auto processor = processor_for(*cloudwatch_connector, "cloudwatch", "");
    Json alarms = processor->cloudwatch_describe_alarms_filtered(task.alarm_name_prefix().value(), state);
    convert_datetime_recursive(alarms);
    // A missing list is added as null by operator[] and counts 0, so an answer with only metric
    // alarms still counts right.
    const size_t count = alarms["MetricAlarms"].size() + alarms["CompositeAlarms"].size();
    return TaskOutcome::one(api_answer({{"alarms", alarms}, {"count", count}}));
  } catch (const std::exception& error) {
    return failed(std::string("Error executing fetch CloudWatch alarms task: ") + error.what());
  }
}

// Lists every ECS cluster in the connector's region; an empty list gives a text result instead of
// an API answer.
TaskOutcome CloudwatchSourceManager::ecs_list_clusters(const TimeRange& /*time_range*/,
                                                       const CloudwatchTask& /*cloudwatch_task*/,
                                                       const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  try {
    auto processor = processor_for(*cloudwatch_connector, "ecs", "");
    Json clusters = processor->list_all_clusters();
    if (clusters.empty()) return TaskOutcome::one(text_result(kCloudwatchSource, "No ECS clusters found"));
    convert_datetime_recursive(clusters);
    return TaskOutcome::one(api_answer({{"clusters", clusters}}));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing ECS list_clusters task: ") + error.what());
  }
}

// Finds the cluster whose clusterName matches exactly among all clusters, lists its tasks by ARN,
// and groups them by task definition.
TaskOutcome CloudwatchSourceManager::ecs_list_tasks(const TimeRange& /*time_range*/,
                                                    const CloudwatchTask& cloudwatch_task,
                                                    const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const std::string name = cloudwatch_task.ecs_list_tasks().cluster_name().value();
  try {
    auto processor = processor_for(*cloudwatch_connector, "ecs", "");
    const Json clusters = processor->list_all_clusters();
    const auto cluster = std::find_if(clusters.begin(), clusters.end(),
                                      [&](const Json& item) { return item.value("clusterName", "") == name; });
    if (cluster == clusters.end()) return TaskOutcome::one(text_result(kCloudwatchSource, "Cluster '" + name + "' not found"));
    // The cluster's ARN is used to list tasks, or the given name when the entry has no clusterArn.
    Json tasks = processor->list_tasks_in_cluster(cluster->value("clusterArn", name));
    if (tasks.empty()) return TaskOutcome::one(text_result(kCloudwatchSource, "No tasks found in cluster '" + name + "'"));
    convert_datetime_recursive(tasks);
    Json grouped = Json::object();
    for (auto& task : tasks) {
      const std::string arn = task.value("taskDefinitionArn", "");
      // Keeps the ARN's last path segment, so ".../task-definition/web:3" gives "web:3"; with no
      // slash rfind gives npos, npos + 1 wraps to 0, and the whole ARN is kept.
      const std::string definition = arn.empty() ? "unknown" : arn.substr(arn.rfind('/') + 1);
      task["taskDefinition"] = definition;
      // push_back on an absent member makes it an array, so the first task of a definition starts
      // its list.
      grouped[definition].push_back(task);
    }
    return TaskOutcome::one(api_answer(grouped));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing ECS list_tasks task: ") + error.what());
  }
}

// Reads long-running queries for one RDS resource through the "pi" client and returns them as a
// table, one row per query.
TaskOutcome CloudwatchSourceManager::execute_rds_get_sql_query_performance_stats(
    const TimeRange& time_range, const CloudwatchTask& cloudwatch_task, const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const std::string uri = cloudwatch_task.rds_get_sql_query_performance_stats().db_resource_uri().value();
  try {
    auto processor = processor_for(*cloudwatch_connector, "pi", "");
    const uint64_t end = time_range.time_lt();
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, DB -> {}, Start_Time -> {}, End_Time -> {}",
        {"RDS_Performance_Stats", account_text(*cloudwatch_connector), uri, iso_utc(end - 3600), iso_utc(end)});
    const Json queries = processor->pi_get_long_running_queries(
        uri, std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(end))));
    if (queries.empty()) return TaskOutcome::one(text_result(kCloudwatchSource, "No Stats returned from RDS DB for: " + uri));
    TableSpec table;
    table.raw_query = "SQL Query Performance Stats for DB " + uri;
    // Each query object becomes a row, one column per member, with non-string values written as
    // JSON text.
    for (const auto& query : queries) {
      Row row;
      for (const auto& [name, value] : query.items()) {
        row.push_back({name, value.is_string() ? value.get<std::string>() : value.dump(), std::nullopt});
      }
      table.rows.push_back(std::move(row));
    }
    // Every query read is in the table, so the total is the row count.
    table.total_count = table.rows.size();
    return TaskOutcome::one(table_result(kCloudwatchSource, table));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Cloudwatch task: ") + error.what());
  }
}

TaskOutcome CloudwatchSourceManager::execute_fetch_s3_file(const TimeRange& /*time_range*/,
                                                           const CloudwatchTask& cloudwatch_task,
                                                           const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const auto& task = cloudwatch_task.fetch_s3_file();
  try {
    // Both bucket and key must be non-empty; the error thrown here is rewrapped by the catch
    // below.
    if (task.bucket_name().value().empty() || task.object_key().value().empty()) {
      throw ToolkitError("Bucket name and object key are required for FETCH_S3_FILE task");
    }
    // The connector's region (where its buckets are), else us-west-2.
    auto processor = processor_for(*cloudwatch_connector, "s3", "");
    // The replacement processor discards the first one; this is reached only when the connector
    // has no region.
    if (processor->region().empty()) processor = processor_for(*cloudwatch_connector, "s3", "us-west-2");
    const S3FileText file = processor->download_file_contents_from_s3(task.bucket_name().value(), task.object_key().value());
    // An empty file is treated as a failure rather than an empty text result.
    if (file.text.empty()) throw ToolkitError("Task execution Failed:: No file contents found");
    std::string text = file.text;
    // file.cut marks a download that stopped early; the note tells the reader that only the first
    // part is shown.
    if (file.cut) text += "\n\n[The file is longer than 10 MB; only its first 10 MB are shown.]";
    return TaskOutcome::one(text_result(kCloudwatchSource, text));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while fetching S3 file: ") + error.what());
  }
}

TaskOutcome CloudwatchSourceManager::execute_cost_analysis(const TimeRange& time_range,
                                                           const CloudwatchTask& cloudwatch_task,
                                                           const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const auto& task = cloudwatch_task.cost_analysis();
  try {
    CostAnalysisRequest asked;
    // Empty dates default to the task window's start and end, each turned into a date by utc_date.
    asked.start_date = task.start_date().value().empty() ? utc_date(time_range.time_geq()) : task.start_date().value();
    asked.end_date = task.end_date().value().empty() ? utc_date(time_range.time_lt()) : task.end_date().value();
    asked.group_by_dimension = task.group_by_dimension().value().empty() ? "SERVICE" : task.group_by_dimension().value();
    asked.group_by_tag_key = task.group_by_tag_key().value();
    asked.filter_dimension = task.filter_dimension().value();
    // Filter values, tag values and metrics are comma lists; a list that is empty after trimming
    // counts as not given.
    asked.filter_values = comma_list(task.filter_values().value());
    asked.filter_tag_key = task.filter_tag_key().value();
    asked.filter_tag_values = comma_list(task.filter_tag_values().value());
    asked.granularity = task.granularity().value().empty() ? "DAILY" : task.granularity().value();
    asked.metrics = comma_list(task.metrics().value());
    // UnblendedCost is the metric when none is asked, matching the form's default.
    if (asked.metrics.empty()) asked.metrics = {"UnblendedCost"};
    log_info("AWS Cost Analysis Request: start=" + asked.start_date + ", end=" + asked.end_date +
             ", group_by=" + asked.group_by_dimension + ", granularity=" + asked.granularity);
    // The Cost Explorer client is always made in us-east-1, whatever region the connector names.
    auto processor = processor_for(*cloudwatch_connector, "ce", "us-east-1");
    // Errors from aws_cost_get_cost_analysis arrive inside the body, so only failures outside it
    // reach the catch below.
    return TaskOutcome::one(api_answer(aws_cost_get_cost_analysis(*processor, asked)));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing AWS cost analysis: ") + error.what());
  }
}

namespace {

// The dimensions probed when the task names none.
const std::vector<std::string> kDiscoveredDimensions = {"SERVICE", "USAGE_TYPE", "INSTANCE_TYPE",
                                                        "AZ",      "LINKED_ACCOUNT", "REGION"};

//! GetCostAndUsage DAILY UnblendedCost grouped by `group`, every page:
//! the cost per non-blank group key.
std::map<std::string, double> costs_by_key(AWSBoto3ApiProcessor& processor, const DiscoverDimensionsRequest& asked,
                                           const Json& group, const Json& filter) {
  // One dimension or tag per request, daily granularity, UnblendedCost only; the filter is added
  // only when one was built.
  Json request = {{"TimePeriod", {{"Start", asked.start_date}, {"End", asked.end_date}}},
                  {"Granularity", "DAILY"},
                  {"Metrics", {"UnblendedCost"}},
                  {"GroupBy", Json::array({group})}};
  if (!filter.is_null()) request["Filter"] = filter;
  std::map<std::string, double> costs;
  for (int page = 0; page < AWSBoto3ApiProcessor::kMaxPages; ++page) {
    const Json answer = processor.ce_get_cost_and_usage(request);
    for (const auto& period : answer.value("ResultsByTime", Json::array())) {
      for (const auto& found : period.value("Groups", Json::array())) {
        const Json keys = found.value("Keys", Json::array());
        // Only the first key of each group is read; a missing or non-string key becomes empty and
        // the group is skipped.
        std::string key = !keys.empty() && keys[0].is_string() ? keys[0].get<std::string>() : "";
        // A tag's groups come as "<tag key>$<value>"; an empty value is untagged.
        if (group.value("Type", "") == "TAG" && key.find('$') != std::string::npos) key = key.substr(key.find('$') + 1);
        key = std::string(trim(key));
        if (key.empty()) continue;
        costs[key] +=
            number_of(found.value("Metrics", Json::object()).value("UnblendedCost", Json::object()).value("Amount", Json()));
      }
    }
    const std::string token = answer.value("NextPageToken", "");
    if (token.empty()) break;
    // The same page loop as the cost analysis: at most kMaxPages requests, ending early on an
    // empty token.
    request["NextPageToken"] = token;
  }
  return costs;
}

//! The keys at or above the threshold, costliest first.
std::vector<std::pair<std::string, double>> ranked_above(const std::map<std::string, double>& costs, double threshold) {
  std::vector<std::pair<std::string, double>> ranked;
  for (const auto& [key, cost] : costs) {
    if (cost >= threshold) ranked.emplace_back(key, cost);
  }
  // Ties keep ascending key order, since the map yields keys sorted and stable_sort preserves that
  // order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranked;
}

}  // namespace

// Probes each asked dimension, or the default list, for its costliest values, then optionally
// lists tag keys and costs the first few of them. A failing dimension or tag is logged and
// recorded without stopping the rest.
Json aws_cost_discover_dimensions(AWSBoto3ApiProcessor& processor, const DiscoverDimensionsRequest& asked) {
  try {
    const auto dimensions = asked.dimensions.empty() ? kDiscoveredDimensions : asked.dimensions;
    // sample_only forces a limit of 10; otherwise max_values_per_dimension is clamped to at least
    // 1, so 0 or -5 gives 1.
    const size_t limit =
        asked.sample_only ? 10 : static_cast<size_t>(std::max<int64_t>(1, asked.max_values_per_dimension));
    Json found = Json::object();
    for (const auto& dimension : dimensions) {
      // TAG is not a dimension key; tags are handled below under include_tags.
      if (dimension == "TAG") continue;
      Json filter;
      // A service filter applies to every dimension but SERVICE and wins over the region filter;
      // the region filter applies only to REGION and AZ when no service filter was given. With
      // both set, REGION gets only the service filter.
      if (!asked.filter_by_service.empty() && dimension != "SERVICE") {
        filter = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", {asked.filter_by_service}}}}};
      } else if (!asked.region_filter.empty() && (dimension == "REGION" || dimension == "AZ")) {
        filter = {{"Dimensions", {{"Key", "REGION"}, {"Values", {asked.region_filter}}}}};
      }
      try {
        const auto ranked = ranked_above(
            costs_by_key(processor, asked, {{"Type", "DIMENSION"}, {"Key", dimension}}, filter), asked.min_cost_threshold);
        Json values = Json::array(), costs = Json::object();
        double total = 0;
        // Values are capped at the limit and total_cost adds only the kept ones; truncated is true
        // when more values passed the threshold than the limit allows.
        for (size_t at = 0; at < ranked.size() && at < limit; ++at) {
          values.push_back(ranked[at].first);
          costs[ranked[at].first] = cents(ranked[at].second);
          total += ranked[at].second;
        }
        found[dimension] = {{"values", values},
                            {"costs", costs},
                            {"count", values.size()},
                            {"total_cost", cents(total)},
                            {"truncated", ranked.size() > limit}};
      } catch (const std::exception& error) {
        log_warning("Could not discover dimension " + dimension + ": " + error.what());
        // The dimension's entry holds the error, so the answer still lists every probed dimension.
        found[dimension] = {{"error", error.what()}};
      }
    }
    Json tags = Json::object();
    if (asked.include_tags) {
      try {
        // GetTags is sent as a raw JSON call by target name, over the same period as the cost
        // queries.
        const Json answer = processor.json_call(
            "AWSInsightsIndexService.GetTags", {{"TimePeriod", {{"Start", asked.start_date}, {"End", asked.end_date}}}});
        std::vector<std::string> keys;
        for (const auto& tag : answer.value("Tags", Json::array())) {
          // Tag entries are read either as plain strings or as objects with a string Key; any
          // other entry is ignored.
          if (tag.is_string()) {
            keys.push_back(tag.get<std::string>());
          } else if (tag.is_object() && tag.value("Key", Json()).is_string()) {
            keys.push_back(tag["Key"].get<std::string>());
          }
        }
        Json with_cost = Json::object();
        // Only the first five tag keys are costed; each lists at most 10 values, while value_count
        // and total_cost cover every value at or above the threshold.
        for (size_t at = 0; at < keys.size() && at < 5; ++at) {
          try {
            const auto ranked = ranked_above(costs_by_key(processor, asked, {{"Type", "TAG"}, {"Key", keys[at]}}, Json()),
                                             asked.min_cost_threshold);
            // A tag key with no value at or above the threshold is left out of
            // tag_keys_with_cost_data.
            if (ranked.empty()) continue;
            Json values = Json::array();
            double total = 0;
            for (const auto& [value, cost] : ranked) {
              if (values.size() < 10) values.push_back(value);
              total += cost;
            }
            with_cost[keys[at]] = {{"total_cost", cents(total)}, {"unique_values", values}, {"value_count", ranked.size()}};
          } catch (const std::exception& error) {
            log_warning("Could not test tag " + keys[at] + ": " + error.what());
          }
        }
        tags = {{"available_tag_keys", keys},
                {"tag_keys_with_cost_data", with_cost},
                {"total_tag_keys_discovered", keys.size()}};
      } catch (const std::exception& error) {
        log_warning(std::string("Could not discover tags: ") + error.what());
        tags = {{"error", error.what()}};
      }
    }
    // discovery_settings echoes the asked values, not the clamped limit actually used.
    return {{"success", true},
            {"period", {{"start", asked.start_date}, {"end", asked.end_date}}},
            {"dimensions", found},
            {"tags", tags},
            {"discovery_settings",
             {{"max_values_per_dimension", asked.max_values_per_dimension},
              {"min_cost_threshold", asked.min_cost_threshold},
              {"sample_only", asked.sample_only}}}};
  } catch (const std::exception& error) {
    return {{"error", std::string("Error discovering AWS cost dimensions: ") + error.what()}};
  }
}

TaskOutcome CloudwatchSourceManager::execute_discover_dimensions(const TimeRange& time_range,
                                                                 const CloudwatchTask& cloudwatch_task,
                                                                 const Connector* cloudwatch_connector) const {
  // A null connector is rejected before any request fields are read.
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const auto& task = cloudwatch_task.discover_dimensions();
  try {
    DiscoverDimensionsRequest asked;
    // Empty dates default to the task window, as in the cost analysis task.
    asked.start_date = task.start_date().value().empty() ? utc_date(time_range.time_geq()) : task.start_date().value();
    asked.end_date = task.end_date().value().empty() ? utc_date(time_range.time_lt()) : task.end_date().value();
    asked.dimensions = comma_list(task.dimensions_to_check().value());
    // Only fields present in the task override the request's own defaults.
    if (task.has_max_values_per_dimension()) asked.max_values_per_dimension = task.max_values_per_dimension().value();
    if (task.has_min_cost_threshold()) asked.min_cost_threshold = task.min_cost_threshold().value();
    if (task.has_include_tags()) asked.include_tags = task.include_tags().value();
    if (task.has_sample_only()) asked.sample_only = task.sample_only().value();
    asked.filter_by_service = task.filter_by_service().value();
    asked.region_filter = task.region_filter().value();
    // The Cost Explorer client is made in us-east-1 regardless of the connector's region.
    auto processor = processor_for(*cloudwatch_connector, "ce", "us-east-1");
    return TaskOutcome::one(api_answer(aws_cost_discover_dimensions(*processor, asked)));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing AWS discover dimensions: ") + error.what());
  }
}

// Collects ECS task logs for one cluster, keeps those matching the optional task id, task
// definition and container name, and groups their lines by task definition.
TaskOutcome CloudwatchSourceManager::ecs_get_task_logs(const TimeRange& /*time_range*/,
                                                       const CloudwatchTask& cloudwatch_task,
                                                       const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const auto& task = cloudwatch_task.ecs_get_task_logs();
  const std::string cluster = task.cluster_name().value();
  const std::string wanted = task.task_definition().value();
  try {
    if (cluster.empty()) throw ToolkitError("Task execution Failed:: No cluster name given");
    auto processor = processor_for(*cloudwatch_connector, "logs", "");
    // A missing or non-positive max_lines falls back to 1000, the form's default.
    const int64_t max_lines = task.has_max_lines() && task.max_lines().value() > 0 ? task.max_lines().value() : 1000;
    const Json by_task = processor->get_task_logs(cluster, max_lines);
    // An "error" member in the answer is raised as an exception so it reaches the caller through
    // the catch below.
    if (by_task.contains("error")) throw ToolkitError(by_task["error"].get<std::string>());
    // Without a definitions map every task is filed under "unknown", and a task_definition filter
    // then matches nothing else.
    const Json definitions = processor->get_task_definitions_map(cluster).value_or(Json::object());
    Json grouped = Json::object();
    for (const auto& [task_id, containers] : by_task.items()) {
      // Each filter applies only when its value is non-empty.
      if (!task.task_id().value().empty() && task_id != task.task_id().value()) continue;
      const std::string definition = definitions.value(task_id, "unknown");
      if (!wanted.empty() && definition != wanted) continue;
      for (const auto& [container, found] : containers.items()) {
        if (!task.container_name().value().empty() && container != task.container_name().value()) continue;
        // A container entry without a logs member contributes nothing.
        if (!found.contains("logs")) continue;
        Json& entry = grouped[definition];
        // The first matching container creates the entry with its logGroup; later containers of
        // the same definition append lines to the same list and keep the first logGroup.
        if (!entry.contains("logGroup")) entry = {{"logs", Json::array()}, {"logGroup", found["logGroup"]}};
        for (const auto& line : found["logs"]) entry["logs"].push_back(line);
      }
    }
    if (grouped.empty()) {
      // The message names the task definition only when one was asked for.
      return TaskOutcome::one(text_result(
          kCloudwatchSource, wanted.empty() ? "No logs found in cluster '" + cluster + "'"
                                  : "No logs found for task definition '" + wanted + "' in cluster '" + cluster + "'"));
    }
    return TaskOutcome::one(api_answer({{"logs", grouped}}));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing ECS get_task_logs task: ") + error.what());
  }
}

namespace {

//! The connector's dashboard assets from the hosted asset service, each the
//! dashboard as the extractor stores it.
Json stored_dashboard_assets(const Connector& connector) {
  const PrototypeClient client;  // throws the service's own text when it is not configured
  // The connector id is sent as decimal text, or empty when the connector has none.
  const Json collection = client.get_connector_assets(
      "CLOUDWATCH", connector.has_id() ? std::to_string(connector.id().value()) : "", "CLOUDWATCH_DASHBOARD");
  Json dashboards = Json::array();
  // A missing or non-array assets path gives no dashboards rather than an error.
  const Json assets = collection.value("/cloudwatch/assets"_json_pointer, Json::array());
  for (const auto& asset : assets.is_array() ? assets : Json::array()) {
    if (!asset.is_object()) continue;
    // An asset wrapped in a cloudwatch_dashboard member is unwrapped; otherwise the asset itself
    // is used.
    dashboards.push_back(asset.contains("cloudwatch_dashboard") ? asset["cloudwatch_dashboard"] : asset);
  }
  return dashboards;
}

}  // namespace

// Finds the named dashboard among the connector's stored assets, groups its metric widgets by
// region and fetches one timeseries per widget. Widgets that fail or return no data are left out,
// not reported as errors.
TaskOutcome CloudwatchSourceManager::execute_fetch_dashboard(const TimeRange& time_range,
                                                             const CloudwatchTask& cloudwatch_task,
                                                             const Connector* cloudwatch_connector) const {
  if (cloudwatch_connector == nullptr) throw ToolkitError(missing_connector_text("Cloudwatch"));
  const auto& task = cloudwatch_task.fetch_dashboard();
  const std::string name = task.dashboard_name().value();
  if (name.empty()) {
    return TaskOutcome::one(text_result(kCloudwatchSource, "Configuration Error: Dashboard name is required for FETCH_DASHBOARD task"));
  }
  try {
    // The injected dashboard_assets_ callback is used when set, else the hosted asset service.
    Json assets = dashboard_assets_ ? dashboard_assets_(*cloudwatch_connector) : stored_dashboard_assets(*cloudwatch_connector);
    if (!assets.is_array()) assets = Json::array();
    const Json* dashboard = nullptr;
    for (const auto& asset : assets) {
      // The loop runs on, so when several assets share the exact name the last one wins.
      if (asset.is_object() && asset.value("dashboard_name", "") == name) dashboard = &asset;
    }
    if (dashboard == nullptr) {
      // Only if no exact match exists is a case-insensitive match tried, and there the first match
      // wins.
      const std::string lowered = ascii_lower(name);
      for (const auto& asset : assets) {
        if (dashboard == nullptr && asset.is_object() && ascii_lower(asset.value("dashboard_name", "")) == lowered) {
          dashboard = &asset;
        }
      }
    }
    if (dashboard == nullptr) {
      return TaskOutcome::one(text_result(kCloudwatchSource, "Could not find dashboard asset information for '" + name +
                                                       "'. Please ensure metadata extraction ran successfully."));
    }
    // With no positive asked step, the period is derived from the window length by
    // calculate_timeseries_bucket_size.
    int64_t step = calculate_timeseries_bucket_size(static_cast<int64_t>(time_range.time_lt() - time_range.time_geq()));
    if (task.has_step() && task.step().value() > 0) {
      step = static_cast<int64_t>(task.step().value());
      if (step < 60) {
        log_warning("User provided step " + std::to_string(step) + "s is less than CloudWatch minimum (60s). Using 60s.");
        step = 60;
      }
    }
    auto arguments = generate_credentials_dict(cloudwatch_connector->type(), cloudwatch_connector->keys());
    // Region used for widgets that name none; empty when the connector's credentials give no
    // region.
    const std::string connector_region = arguments ? arguments->value("region", "") : "";
    // Widgets by region, each region's in the dashboard's order.
    std::vector<std::pair<std::string, std::vector<const Json*>>> regions;
    Json widgets = dashboard->value("widgets", Json::array());
    if (!widgets.is_array()) widgets = Json::array();
    for (const auto& widget : widgets) {
      if (!widget.is_object()) continue;
      if (widget.value("namespace", "").empty() || widget.value("metric_name", "").empty()) {
        log_warning("Skipping widget in dashboard " + name + " due to missing namespace or metric name.");
        continue;
      }
      // A widget's own region wins; otherwise it joins the connector region's group.
      const std::string region = widget.value("region", "").empty() ? connector_region : widget.value("region", "");
      // Regions keep first-seen order and each keeps its widgets in dashboard order, so results
      // follow that order too.
      auto at = std::find_if(regions.begin(), regions.end(), [&](const auto& item) { return item.first == region; });
      if (at == regions.end()) {
        regions.emplace_back(region, std::vector<const Json*>{});
        at = std::prev(regions.end());
      }
      at->second.push_back(&widget);
    }
    std::vector<PlaybookTaskResult> results;
    for (const auto& [region, members] : regions) {
      std::unique_ptr<AWSBoto3ApiProcessor> processor;
      try {
        // One processor per region; a region whose processor cannot be built is logged and its
        // widgets are skipped.
        processor = processor_for(*cloudwatch_connector, "cloudwatch", region);
      } catch (const std::exception& error) {
        log_error("Could not create a CloudWatch processor for region " + region + ": " + error.what());
        continue;
      }
      for (const Json* widget : members) {
        MetricQuery query;
        query.name_space = widget->value("namespace", "");
        query.metric = widget->value("metric_name", "");
        // An empty statistic becomes "Average"; unlike the metric task, a non-empty value is used
        // without checking it against kStatistics.
        query.statistic = widget->value("statistic", "").empty() ? "Average" : widget->value("statistic", "");
        query.period = step;
        const Json dimensions = widget->value("dimensions", Json::array());
        for (const auto& dimension : dimensions.is_array() ? dimensions : Json::array()) {
          // A dimension needs string Name and Value; any other entry is logged and skipped while
          // the widget is still fetched.
          if (!dimension.is_object() || !dimension.value("Name", Json()).is_string() ||
              !dimension.value("Value", Json()).is_string()) {
            log_warning("Skipping a dimension without Name or Value in a widget of dashboard " + name + ".");
            continue;
          }
          query.dimensions.emplace_back(dimension["Name"].get<std::string>(), dimension["Value"].get<std::string>());
        }
        // Not required: a failed or empty read drops only this widget.
        auto series = fetch_single_metric_timeseries(*processor, query, time_range, 0, false);
        if (!series) continue;
        const std::string title = widget->value("widget_title", "");
        // A widget titled "CPU" with statistic Average, dimension InstanceId=i-1 and region
        // us-east-1 gets the name "CPU (Average) InstanceId='i-1' [us-east-1]".
        std::string metric_name = (title.empty() ? query.name_space + "." + query.metric : title) + " (" +
                                  query.statistic + ")";
        std::string dimensions_named;
        for (const auto& [dimension, value] : query.dimensions) {
          dimensions_named += (dimensions_named.empty() ? "" : ", ") + dimension + "='" + value + "'";
        }
        if (!dimensions_named.empty()) metric_name += " " + dimensions_named;
        metric_name += " [" + region + "]";
        results.push_back(timeseries_result(kCloudwatchSource, metric_name, query.metric, {*series}));
      }
    }
    if (results.empty()) {
      return TaskOutcome::one(
          text_result(kCloudwatchSource, "No metric data could be fetched for any widget in dashboard '" + name + "'."));
    }
    // One timeseries result per widget with data, in region-group order.
    return TaskOutcome::list(std::move(results));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while fetching dashboard metrics: ") + error.what());
  }
}

// Runs one permission probe per AWS service client concurrently; any probe failure, or any probe
// AWS did not answer in time, makes the test throw ToolkitError, else it passes.
ConnectionTestOutcome CloudwatchSourceManager::test_connector(const Connector& connector) const {
  using Probe = bool (AWSBoto3ApiProcessor::*)();
  // A probe's name for messages, the client it needs, and the member function that performs it.
  struct Check {
    const char* name;
    const char* client;
    Probe probe;
  };
  // In the order of the task table, each once.
  static const Check checks[] = {
      {"test_ecs_list_clusters_permission", "ecs", &AWSBoto3ApiProcessor::test_ecs_list_clusters_permission},
      {"test_logs_describe_log_groups_permission", "logs",
       &AWSBoto3ApiProcessor::test_logs_describe_log_groups_permission},
      {"test_cloudwatch_list_metrics_permission", "cloudwatch",
       &AWSBoto3ApiProcessor::test_cloudwatch_list_metrics_permission},
      {"test_logs_start_query_permission", "logs", &AWSBoto3ApiProcessor::test_logs_start_query_permission},
      {"test_pi_describe_dimension_keys_permission", "pi",
       &AWSBoto3ApiProcessor::test_pi_describe_dimension_keys_permission},
      {"test_cloudwatch_list_dashboards_permission", "cloudwatch",
       &AWSBoto3ApiProcessor::test_cloudwatch_list_dashboards_permission},
      {"test_s3_get_object_permission", "s3", &AWSBoto3ApiProcessor::test_s3_get_object_permission},
      {"test_cost_explorer_permission", "ce", &AWSBoto3ApiProcessor::test_cost_explorer_permission},
  };
  // The checks run side by side and share one deadline: a silent service
  // costs the test that deadline once, and the checks it left unanswered are
  // named as not checked.
  AWSBoto3ApiProcessor::Options options = options_;
  // This deadline replaces any set in options_, unlike processor_for, so every probe stops at the
  // same moment.
  options.deadline = std::chrono::steady_clock::now() + kConnectionTestDeadline;
  struct Outcome {
    std::string failure;
    bool unanswered = false;
  };
  std::vector<std::future<Outcome>> running;
  for (const auto& check : checks) {
    // The captured references stay valid because each future is waited on by get() below before
    // the function can return or throw.
    running.push_back(std::async(std::launch::async, [&connector, &options, &check]() -> Outcome {
      try {
        auto arguments = generate_credentials_dict(connector.type(), connector.keys());
        if (!arguments) throw ToolkitError("No processor arguments for the CloudWatch connector");
        const std::string client = check.client;
        // The Cost Explorer probe runs in us-east-1; every other probe uses the connector's
        // region.
        AWSBoto3ApiProcessor processor(client, client == "ce" ? "us-east-1" : arguments->value("region", ""),
                                       arguments->value("aws_access_key", ""), arguments->value("aws_secret_key", ""),
                                       arguments->value("aws_assumed_role_arn", ""),
                                       arguments->value("aws_mrv_cloud_role_arn", ""), options);
        (processor.*(check.probe))();
        return {};
      } catch (const AwsUnanswered& error) {
        // AwsUnanswered marks a probe AWS did not answer in time; it is reported as not checked
        // rather than as a permission failure.
        return {error.what(), true};
      } catch (const std::exception& error) {
        return {error.what(), false};
      }
    }));
  }
  std::string first_failure;
  size_t failures = 0;
  std::vector<std::string> unchecked;
  // Outcomes are read in table order, so first_failure is the first failing check in that order,
  // not the first to finish.
  for (size_t index = 0; index < running.size(); ++index) {
    const Outcome outcome = running[index].get();
    if (outcome.failure.empty()) continue;
    log_warning(std::string(checks[index].name) + " failed: " + outcome.failure);
    if (outcome.unanswered) {
      unchecked.emplace_back(checks[index].name);
    } else if (failures++ == 0) {
      first_failure = std::string(checks[index].name) + " failed: " + outcome.failure;
    }
  }
  std::string not_checked;
  for (const auto& name : unchecked) not_checked += (not_checked.empty() ? "" : ", ") + name;
  // With two failures and one time-out the message reads "AWS permission check <first> failed:
  // <text> (and 1 more); not checked, AWS did not answer in time (time-out): <name>".
  if (failures > 0) {
    throw ToolkitError("AWS permission check " + first_failure +
                       (failures > 1 ? " (and " + std::to_string(failures - 1) + " more)" : "") +
                       (unchecked.empty() ? "" : "; not checked, AWS did not answer in time (time-out): " + not_checked));
  }
  // Time-outs alone still fail the test, with a message naming only the unchecked probes.
  if (!unchecked.empty()) {
    throw ToolkitError("AWS permission checks not checked, AWS did not answer in time (time-out): " + not_checked);
  }
  return {true, std::nullopt};
}

}  // namespace morvane::toolkit
