/*
 * Serves two Azure task kinds: a query of a Log Analytics workspace, returned as a bounded log
 * table, and a metric fetch from Azure Monitor, returned as timeseries text. The constructor
 * registers both with their form fields, plus the client-credentials connector form. Each
 * execution builds a new processor from the connector's keys, logs the downstream request,
 * queries, and shapes the answer. Any std::exception thrown along the way is rethrown as
 * ToolkitError with an "Error while executing Azure task: " prefix. Timespan hours and granularity
 * labels are parsed here before any request is made.
 */
#include "families/azure/azure_source_manager.h"

#include <algorithm>

#include <charconv>
#include <cmath>

#include "families/azure/azure_api_processor.h"
#include "core/framework/store_text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::AZURE;

// A missing key becomes an empty string and is passed on as such; only a missing credentials dict
// fails here.
std::unique_ptr<AzureApiProcessor> processor_for(const Connector& connector, const AzureEndpoints& endpoints) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Azure connector");
  return std::make_unique<AzureApiProcessor>(arguments->value("subscription_id", ""), arguments->value("tenant_id", ""),
                                             arguments->value("client_id", ""), arguments->value("client_secret", ""),
                                             endpoints);
}

//! Hours as a positive number ("1", "0.5"); nothing otherwise.
std::optional<int64_t> timespan_seconds(std::string_view text) {
  // The whole text must parse as a number, so "1.5h" fails. "!(hours > 0)" rejects zero, negatives
  // and NaN, and the upper bound is 366 days of hours. For example, "0.5" becomes llround(1800.0)
  // = 1800 seconds.
  double hours = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), hours);
  if (error != std::errc() || end != text.data() + text.size() || !(hours > 0) || hours > 24 * 366) {
    return std::nullopt;
  }
  return static_cast<int64_t>(std::llround(hours * 3600));
}

}  // namespace

// Exact, case- and space-sensitive match against eight labels. For example, "6 hours" gives 21600,
// while "2 hours" gives nothing and execute_fetch_metrics reports it as an unsupported
// granularity.
std::optional<int64_t> azure_granularity_seconds(std::string_view label) {
  static const std::vector<std::pair<std::string_view, int64_t>> labels = {
      {"1 minute", 60},  {"5 minutes", 300}, {"15 minutes", 900}, {"30 minutes", 1800},
      {"1 hour", 3600},  {"6 hours", 21600}, {"12 hours", 43200}, {"1 day", 86400}};
  for (const auto& [name, seconds] : labels) {
    if (name == label) return seconds;
  }
  return std::nullopt;
}

// Delegates with the public cloud's endpoints.
AzureSourceManager::AzureSourceManager() : AzureSourceManager(AzureEndpoints{}) {}

AzureSourceManager::AzureSourceManager(AzureEndpoints endpoints, TableBounds table_bounds)
    : endpoints_(std::move(endpoints)), table_bounds_(table_bounds) {
  using protos::STRING;
  source = kSource;
  task_proto = &AzureTask::default_instance();

  auto query = form_field("filter_query", "Log Filter Query", STRING);
  query.set_form_field_type(protos::MULTILINE_FT);
  // Each entry binds the member that runs the task, the resource kind it applies to, its result
  // type, its texts and its form fields. An empty timespan falls back to the "1" hour default.
  task_type_callable_map[AzureTask::FILTER_LOG_EVENTS] = TaskTypeEntry{
      bind(this, &AzureSourceManager::execute_filter_log_events),
      {protos::AZURE_WORKSPACE},
      PlaybookTaskResultType::LOGS,
      "Fetch logs from Azure Log Analytics Workspace",
      "Logs",
      std::vector<protos::FormField>{form_field("workspace_id", "Azure Workspace ID", STRING), query,
                                     with_default(form_field("timespan", "Timespan (hours)", STRING), "1")}};
  task_type_callable_map[AzureTask::FETCH_METRICS] = TaskTypeEntry{
      bind(this, &AzureSourceManager::execute_fetch_metrics),
      {protos::AZURE_RESOURCE},
      PlaybookTaskResultType::TIMESERIES,
      "Fetch metrics from Azure Monitor",
      "Metrics",
      std::vector<protos::FormField>{
          form_field("resource_id", "Azure Resource", STRING),
          form_field("metric_names", "Metric Names", STRING),
          with_default(form_field("timespan", "Timespan (hours)", STRING), "1"),
          form_field("aggregation", "Select Aggregation(Default: Average)", STRING),
          with_default(form_field("granularity", "Granularity", STRING, true), "5 minutes")}};

  FormConfig config;
  config.name = "Azure Client Credentials Authentication";
  config.description = "Connect to Azure using Client ID, Client Secret, Tenant ID, and Subscription ID.";
  // Each connector key maps to the form field that collects it; the client secret is marked
  // sensitive.
  config.form_fields = {{"AZURE_CLIENT_ID", form_field("client_id", "Client ID", STRING)},
                        {"AZURE_CLIENT_SECRET", sensitive(form_field("client_secret", "Client Secret", STRING))},
                        {"AZURE_TENANT_ID", form_field("tenant_id", "Tenant ID", STRING)},
                        {"AZURE_SUBSCRIPTION_ID", form_field("subscription_id", "Subscription ID", STRING)}};
  connector_form_configs = {config};
  connector_type_details = {"AZURE", std::string(CLOUD_MANAGED_SERVICES)};
}

std::unique_ptr<Processor> AzureSourceManager::get_connector_processor(const Connector& connector,
                                                                       const Json& /*options*/) const {
  return processor_for(connector, endpoints_);
}

TaskOutcome AzureSourceManager::execute_filter_log_events(const TimeRange& time_range, const AzureTask& azure_task,
                                                          const Connector* azure_connector) const {
  if (azure_connector == nullptr) throw ToolkitError(missing_connector_text("Azure"));
  const auto& task = azure_task.filter_log_events();
  const std::string workspace_id = task.workspace_id().value();
  const std::string query = task.filter_query().value();
  try {
    // The task's time range supplies both ends. A non-empty timespan replaces only the start,
    // counting back from the end: "2" gives start = end - 7200.
    int64_t start = time_range.time_geq();
    const int64_t end = time_range.time_lt();
    if (task.has_timespan() && !task.timespan().value().empty()) {
      const auto seconds = timespan_seconds(task.timespan().value());
      if (!seconds) throw ToolkitError("the timespan is not a number of hours: " + task.timespan().value());
      start = end - *seconds;
    }
    auto processor = processor_for(*azure_connector, endpoints_);
    log_info("Querying Azure Log Analytics workspace: " + workspace_id + " with query: " + query);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Workspace -> {}, Query -> {}, Start_Time -> {}, "
        "End_Time -> {}",
        {"Azure", account_text(*azure_connector), workspace_id, query, format_to_github_timestamp(start),
         format_to_github_timestamp(end)});
    // Passes table_bounds_.most_rows so the processor does not have to parse more rows than the
    // table can keep.
    auto [columns, answer_rows] =
        processor->query_log_analytics(workspace_id, query, start, end, table_bounds_.most_rows);
    TableSpec table;
    table.raw_query = "Execute " + query + " on Azure Log Analytics workspace: " + workspace_id;
    // Each row is written as text as it is read; a column named twice keeps
    // its first place and its last value. Every row names its columns
    // again, several times its text in the answer: the row that would pass
    // the table's bounds ends it, the rows after it passed over.
    BoundedTableRows rows(table_bounds_);
    // Counts answer entries that are not arrays, so they are left out of `listed` below and never
    // reach the table.
    std::size_t not_rows = 0;
    answer_rows.for_each([&](Json& values) {
      if (!values.is_array()) {
        ++not_rows;
        return;
      }
      // Once the table is full, later rows are still visited (so not_rows stays exact) but are not
      // converted.
      if (rows.full()) return;
      std::vector<std::pair<const std::string*, const Json*>> cells;
      // Cells are paired up to the shorter of columns and values. For example, columns [A, B, A]
      // with values [1, 2, 3] give cells A=3, B=2.
      for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
        const auto same = std::find_if(cells.begin(), cells.end(), [&](const auto& cell) { return *cell.first == columns[i]; });
        if (same != cells.end()) {
          same->second = &values[i];
        } else {
          cells.emplace_back(&columns[i], &values[i]);
        }
      }
      Row row;
      // Cells refer into `columns` and `values`, so the row must be built before this callback
      // returns.
      for (const auto& [name, value] : cells) row.push_back({"PrimaryResult." + *name, store_value_text(*value), std::nullopt});
      rows.add(row);
    });
    // Zero real rows gives a text result saying no data came back, rather than an empty table.
    const std::size_t listed = answer_rows.listed() - not_rows;
    if (listed == 0) {
      return TaskOutcome::one(text_result(kSource, "No data returned from Azure for workspace_id: " + workspace_id +
                                                       " and query patter: " + query));
    }
    table.total_count = rows.count();
    PlaybookTaskResult result = logs_result(kSource, table);
    // A page with more rows than a result holds keeps its first ones and
    // says so, never as if they were all; one cut to no rows is still the
    // table, with its cut.
    rows.tell_cut(result, listed, "rows");
    // The rows taken from the bounded table travel beside the result.
    return TaskOutcome::one(std::move(result), rows.take());
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Azure task: ") + error.what());
  }
}

TaskOutcome AzureSourceManager::execute_fetch_metrics(const TimeRange& time_range, const AzureTask& azure_task,
                                                      const Connector* azure_connector) const {
  // This null-connector message differs from the one the log task uses.
  if (azure_connector == nullptr) throw ToolkitError("Task execution Failed:: No Azure Resource found");
  const auto& task = azure_task.fetch_metrics();
  const std::string resource_id = task.resource_id().value();
  const std::string metric_names = task.metric_names().value();
  // An empty aggregation means "Average".
  const std::string aggregation = task.aggregation().value().empty() ? "Average" : task.aggregation().value();
  try {
    // The granularity label is resolved before the processor is built, so an unknown label fails
    // without any sign-in or request.
    const std::string label = task.granularity().value().empty() ? "5 minutes" : task.granularity().value();
    const auto granularity = azure_granularity_seconds(label);
    if (!granularity) throw ToolkitError("Unsupported granularity: " + label);
    auto processor = processor_for(*azure_connector, endpoints_);
    log_info("Fetching metrics from Azure Monitor for resource_id: " + resource_id + " and metric_names: " +
             metric_names);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> {}, Account -> {}, Resource -> {}, Metrics -> {}, Start_Time -> {}, "
        "End_Time -> {}, Aggregation -> {}, Granularity -> {}",
        {"Azure", account_text(*azure_connector), resource_id, metric_names,
         format_to_github_timestamp(time_range.time_geq()), format_to_github_timestamp(time_range.time_lt()),
         aggregation, label});
    // Uses the task's time range as it stands; this task has no timespan override.
    auto metrics = processor->query_metrics(resource_id, time_range.time_geq(), time_range.time_lt(), metric_names,
                                            aggregation, *granularity);
    // No metrics at all gives a text result instead of an empty series.
    if (metrics.empty()) {
      return TaskOutcome::one(text_result(kSource, "No data returned from Azure for resource_id: " + resource_id +
                                                       " and metric_names: " + metric_names));
    }
    // The points go straight to the series' text, each metric's let go once
    // written.
    TimeseriesText series;
    for (auto& metric : metrics) {
      // Each metric opens its own series with no labels.
      series.begin({}, std::nullopt);
      for (const auto& [timestamp, value] : metric.second) series.point(timestamp, value);
      // Swapping with an empty MetricPoints releases that metric's points as soon as they are
      // written, so memory holds the written text plus at most one metric's points.
      AzureApiProcessor::MetricPoints().swap(metric.second);
    }
    // The result is named by the metric_names text exactly as the task gave it.
    return TaskOutcome::one(timeseries_result(kSource, metric_names, "", {}), series.take());
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Azure task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
