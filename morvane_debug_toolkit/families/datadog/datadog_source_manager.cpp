/*
 * Registers the Datadog playbook tasks and connector form for both the API-key and OAuth connector
 * kinds, and runs each task against a DatadogApiProcessor built fresh from the connector's
 * credentials. The constructor fills task_type_callable_map with one entry per task, holding its
 * executor, result type, name, category and form fields; the OAuth kind registers only the
 * service-metric and custom-metric tasks. Each executor requires a connector, builds a processor
 * with a shared deadline, logs the downstream request, calls the API and shapes the answer into a
 * text, timeseries, logs or API-response result, mostly with a web link in the metadata.
 * failing_as turns exceptions into a ToolkitError carrying the task's prefix.
 */
#include "families/datadog/datadog_source_manager.h"


#include "common/text.h"
#include "common/http/url.h"
#include "families/datadog/datadog_api_processor.h"
#include "families/datadog/json_members.h"
#include "families/datadog/widgets.h"
#include "core/framework/answer_items.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/playbooks_client.h"
#include "core/utils/proto_utils.h"
#include "core/utils/string_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::DATADOG;
// Prefix of the ToolkitError that failing_as throws for the metric, log-free and dashboard tasks;
// the monitor tasks use kMonitorFailure instead.
constexpr const char* kTaskFailure = "Error while executing Datadog task: ";
constexpr const char* kMonitorFailure = "Task execution Failed:: ";
// Seconds used when a task gives no interval or zero; the OAuth paths always use it, sent as
// 300000 ms.
constexpr int64_t kDefaultIntervalSeconds = 300;
constexpr const char* kMonitorTypes =
    "One of: metric alert, query alert, service check, event alert, event-v2 alert, log alert, process alert, rum "
    "alert, trace-analytics alert, synthetics alert, audit alert, composite, ci-pipelines alert, error-tracking "
    "alert, database-monitoring alert";

//! The monitor definition of a create or update task: the fields that are
//! set, options with the thresholds folded in, options only when non-empty.
template <class MonitorTask>
Json monitor_definition(const MonitorTask& task, bool require_core) {
  Json definition = Json::object();
  // Sets `key` only when the field is present and non-empty. When require_core is set (create), a
  // missing name, type or query throws; message passes nullptr and so is never required. For
  // update, require_core is false and absent fields are simply left out.
  auto text_field = [&](const char* key, bool has, const std::string& value, const char* missing) {
    if (has && !value.empty()) {
      definition[key] = value;
    } else if (require_core && missing != nullptr) {
      throw ToolkitError(std::string("Task execution Failed:: ") + missing);
    }
  };
  text_field("name", task.has_name(), task.name().value(), "Monitor name is required");
  text_field("type", task.has_type(), task.type().value(), "Monitor type is required");
  text_field("query", task.has_query(), task.query().value(), "Monitor query is required");
  text_field("message", task.has_message(), task.message().value(), nullptr);
  // Tags are sent as a JSON array of strings, and only when at least one is given.
  if (task.tags_size() > 0) definition["tags"] = Json(std::vector<std::string>(task.tags().begin(), task.tags().end()));
  if (task.has_priority()) definition["priority"] = task.priority().value();
  // Options start from the task's options struct converted to JSON, and the thresholds are then
  // written into options.thresholds, overriding what was there: options {"thresholds":
  // {"critical": 90}} with critical_threshold 95 gives critical 95.
  Json options = task.has_options() ? struct_to_json(task.options()) : Json::object();
  if (task.has_critical_threshold()) options["thresholds"]["critical"] = task.critical_threshold().value();
  if (task.has_warning_threshold()) options["thresholds"]["warning"] = task.warning_threshold().value();
  if (!options.empty()) definition["options"] = options;
  return definition;
}

// Builds the processor from the connector's credential dictionary. Missing keys become empty
// strings, and a missing dictionary throws. Each executor call makes its own processor.
std::unique_ptr<DatadogApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Datadog connector");
  auto processor = std::make_unique<DatadogApiProcessor>(
      arguments->value("dd_app_key", ""), arguments->value("dd_api_key", ""), arguments->value("dd_api_domain", ""),
      arguments->value("dd_auth_token", ""));
  // A task's requests share one deadline.
  processor->set_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// Every executor calls this first, so a null connector fails with the missing-connector text
// before failing_as wraps anything.
const Connector& require(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Datadog"));
  return *connector;
}

std::string account_of(const Connector& connector) { return account_text(connector); }

//! {"link": web base + path}.
Json link(const DatadogApiProcessor& processor, std::string_view path) {
  return Json{{"link", processor.web_base() + std::string(path)}};
}

PlaybookTaskResult with_link(PlaybookTaskResult result, const Json& link_metadata) {
  set_metadata(result, link_metadata);
  return result;
}

using datadog::text_member;

//! An ISO 8601 time ("2024-05-01T12:00:00.123Z"; no zone is UTC) as epoch
//! seconds text; empty when it does not read.
std::string epoch_text_of_iso(const Json& value) {
  // A non-string or unparsable timestamp gives "", so the row's timestamp cell is left empty
  // instead of the call failing.
  if (!value.is_string()) return {};
  std::string cause;
  const auto seconds = parse_iso8601(value.get_ref<const std::string&>(), IsoNoZone::utc, cause);
  return seconds ? std::to_string(*seconds) : std::string();
}

int64_t interval_of(bool has, uint64_t value) {
  // A zero or unset interval falls back to 300 seconds: (true, 60) gives 60, while (true, 0) and
  // (false, anything) give 300.
  return has && value > 0 ? static_cast<int64_t>(value) : kDefaultIntervalSeconds;
}

//! The series of a metric query over `range`, then over the window shifted
//! back by each offset; nothing when the main query has no series.
std::optional<std::vector<Series>> series_with_offsets(
    DatadogApiProcessor& processor, const TimeRange& range, const Json& queries,
    const std::vector<std::string>& formulas, int64_t interval_ms,
    const google::protobuf::RepeatedField<uint32_t>& timeseries_offsets) {
  auto fetch = [&](const TimeRange& window) {
    auto answer = processor.fetch_metric_timeseries(window, queries, formulas, interval_ms);
    // A null answer from the processor counts as no series.
    return answer ? datadog::metric_series(*answer) : std::vector<Series>{};
  };
  // The main window is fetched once up front to choose between nothing and a result. Its series
  // are then handed to query_with_offsets as the first window's answer, so that window is not
  // fetched again.
  std::vector<Series> main = fetch(range);
  if (main.empty()) return std::nullopt;
  const std::vector<uint32_t> offsets(timeseries_offsets.begin(), timeseries_offsets.end());
  bool first = true;
  return query_with_offsets(
      range, offsets,
      [&](const TimeRange& window) {
        // The first call returns the prefetched main series, moved out so only once; every later
        // call fetches its own window.
        if (!first) return fetch(window);
        first = false;
        return std::move(main);
      },
      "No data returned from Datadog for offset ");
}

//! A service metric's query ("avg:" metric "{service:...,env:...}") and its
//! series with offsets over `range`; no series when the main query has none.
struct ServiceMetricSeries {
  std::string query;
  std::optional<std::vector<Series>> series;
};
ServiceMetricSeries service_metric_series(const Connector& connector, DatadogApiProcessor& processor,
                                          const TimeRange& range, const DatadogTask::ServiceMetricExecutionTask& task,
                                          int64_t interval_ms) {
  ServiceMetricSeries found;
  // With service "web", env "prod" and metric "trace.http.request.hits", the query is
  // "avg:trace.http.request.hits{service:web,env:prod}"; empty parts stay empty inside the braces.
  found.query = "avg:" + task.metric().value() + "{service:" + task.service_name().value() +
                ",env:" + task.environment_name().value() + "}";
  log_downstream_request(
      "Playbook Task Downstream Request: Type -> Datadog, Account -> {}, Query -> {}, Start_Time -> {}, "
      "End_Time -> {}, Interval -> {}",
      {account_of(connector), found.query, std::to_string(range.time_geq()), std::to_string(range.time_lt()),
       std::to_string(interval_ms)});
  // A single query named "query1" with no formulas.
  const Json queries = Json::array({{{"name", "query1"}, {"query", found.query}}});
  found.series = series_with_offsets(processor, range, queries, {}, interval_ms, task.timeseries_offsets());
  return found;
}

PlaybookTaskResult api_answer(std::string_view method, std::string_view url, uint64_t status, const Json& body,
                              const Json& link_metadata) {
  // The status is whatever the caller passes, e.g. 201 for create or 404 for a miss built here; it
  // is not read from the processor. The link metadata is then set on the result.
  ApiResponseSpec spec;
  spec.request_method = std::string(method);
  spec.request_url = std::string(url);
  spec.response_status = status;
  spec.response_body = body;
  return with_link(api_response_result(kSource, spec), link_metadata);
}

//! A listing of monitors answered 200: `frame` with the monitors, read in
//! place, under "monitors", its body handed on as text beside the result.
TaskOutcome every_monitor(AnswerItems& monitors, std::string_view url, const Json& frame, const Json& link_metadata) {
  // The result carries a null body; the monitors reach the caller only through the text
  // api_body_text writes, which fills `frame`'s "monitors".
  PlaybookTaskResult result = api_answer("GET", url, 200, Json(), link_metadata);
  JsonTextBytes body = api_body_text(monitors, frame, {"monitors"});
  return TaskOutcome::one(std::move(result), std::move(body));
}

//! A call that fails because it needs the hosted asset service.
[[noreturn]] void needs_assets() {
  PrototypeClient client;  // throws the service's own text here
  throw ToolkitError("Datadog assets are not available");
}

//! The connector's dashboard assets from the hosted asset service, each the
//! dashboard under "datadog_dashboard" as DatadogAssetManager builds it. The
//! service needs a host and token that this product never sets, so this
//! throws the service's own text.
std::vector<Json> dashboard_assets(const Connector& connector) {
  const PrototypeClient client;
  // An unset connector id is sent as an empty string.
  const Json collection = client.get_connector_assets(
      "DATADOG", connector.has_id() ? std::to_string(connector.id().value()) : "", "DATADOG_DASHBOARD");
  std::vector<Json> dashboards;
  // Assets are read from /datadog/assets. A missing or non-array list gives no dashboards, and
  // assets without "datadog_dashboard" are skipped.
  const Json assets = collection.value("/datadog/assets"_json_pointer, Json::array());
  for (const auto& asset : assets.is_array() ? assets : Json::array()) {
    if (asset.is_object() && asset.contains("datadog_dashboard")) dashboards.push_back(asset["datadog_dashboard"]);
  }
  return dashboards;
}

//! The first dashboard whose title partially matches `name`.
const Json* dashboard_named(const std::vector<Json>& dashboards, const std::string& name) {
  for (const auto& dashboard : dashboards) {
    // The order of the asset list decides which dashboard wins when several titles match.
    if (is_partial_match(name, {text_member(dashboard, "title")})) return &dashboard;
  }
  return nullptr;
}

//! `run`'s outcome; any failure in it becomes a ToolkitError of `failure`
//! followed by its text, logged first after `logged` when one is given.
template <class Run>
TaskOutcome failing_as(const char* failure, const char* logged, Run&& run) {
  try {
    return run();
  } catch (const std::exception& error) {
    if (logged != nullptr) log_error(std::string(logged) + error.what());
    throw ToolkitError(std::string(failure) + error.what());
  }
}

}  // namespace

DatadogSourceManager::DatadogSourceManager(Source kind) {
  using protos::LONG;
  using protos::STRING;
  using Type = protos::playbooks::PlaybookTaskResultType;
  source = kind;
  task_proto = &DatadogTask::default_instance();
  // DATADOG_OAUTH selects the OAuth registration, which changes the connector type name and
  // registers only two tasks before returning early.
  const bool oauth = kind == protos::DATADOG_OAUTH;
  connector_type_details = {oauth ? "DATADOG_OAUTH" : "DATADOG", std::string(APPLICATION_MONITORING)};
  // Each task type maps to its executor, result type, display name, category and form fields; a
  // later add for the same type would replace the earlier entry.
  auto add = [this](int type, Executor executor, Type result, std::string name, std::string category,
                    std::vector<protos::FormField> fields) {
    task_type_callable_map[type] =
        TaskTypeEntry{std::move(executor), {}, result, std::move(name), std::move(category), std::move(fields)};
  };
  // Both kinds' metric by service; only the API key kind's task sets its interval.
  std::vector<protos::FormField> service_fields = {
      form_field("service_name", "Service", STRING), form_field("environment_name", "Environment", STRING),
      form_field("metric_family", "Metric Family", STRING), form_field("metric", "Metric", STRING)};
  if (!oauth) service_fields.push_back(form_field("interval", "Interval (Seconds)", LONG, true));
  add(DatadogTask::SERVICE_METRIC_EXECUTION, bind(this, &DatadogSourceManager::execute_service_metric_execution),
      Type::TIMESERIES, "Fetch a Datadog Metric by service", "Metrics", std::move(service_fields));
  if (oauth) {
    add(DatadogTask::QUERY_METRIC_EXECUTION, bind(this, &DatadogSourceManager::execute_query_metric_execution),
        Type::TIMESERIES, "Fetch a Datadog custom metric", "Metrics",
        {form_field("queries", "Queries (at most 2)", STRING), form_field("formula", "Formula", STRING, true)});
    // The OAuth kind returns here, so it gets no log, dashboard, span, generic, APM or monitor
    // tasks and no connector form configs.
    return;
  }
  add(DatadogTask::LOG_QUERY_EXECUTION, bind(this, &DatadogSourceManager::execute_log_query_execution), Type::LOGS,
      "Fetch a Datadog log", "Logs",
      {form_field("query", "Query", STRING), with_default(form_field("limit", "Limit", LONG, true), int64_t{100})});
  add(DatadogTask::DASHBOARD_MULTIPLE_WIDGETS,
      bind(this, &DatadogSourceManager::execute_dashboard_multiple_widgets_task), Type::TIMESERIES,
      "Fetch multiple widgets by dashboard name and widget ID", "Metrics",
      {form_field("dashboard_name", "Dashboard Name", STRING), form_field("widget_id", "Widget ID", STRING, true),
       form_field("unit", "Unit", STRING, true),
       with_default(form_field("interval", "Interval (Seconds)", LONG, true), int64_t{300}),
       with_default(form_field("template_variables", "Template Variables (JSON)", STRING, true), "{}")});
  add(DatadogTask::APM_QUERY, bind(this, &DatadogSourceManager::execute_apm_queries), Type::TIMESERIES,
      "Fetch APM Queries", "Metrics",
      {form_field("service_name", "Service", STRING), form_field("interval", "Interval (Seconds)", LONG, true),
       form_field("metric_families", "Metric Families (comma-separated)", STRING, true),
       form_field("environments", "Environments (comma-separated)", STRING, true)});
  add(DatadogTask::SPAN_SEARCH_EXECUTION, bind(this, &DatadogSourceManager::execute_span_search_execution),
      Type::API_RESPONSE, "Fetch Datadog spans", "APM",
      {with_default(form_field("query", "Query", STRING, true), "*"),
       with_default(form_field("limit", "Limit (at most 1000)", LONG, true), int64_t{100}),
       form_field("cursor", "Cursor", STRING, true)});
  add(DatadogTask::GENERIC_QUERY, bind(this, &DatadogSourceManager::execute_generic_query), Type::TIMESERIES,
      "Execute Generic Datadog Query", "Metrics",
      {form_field("query", "Query", STRING),
       with_default(form_field("interval", "Interval (Seconds)", LONG, true), int64_t{300})});
  add(DatadogTask::GET_DASHBOARD_CONFIG_DETAILS,
      bind(this, &DatadogSourceManager::execute_get_dashboard_config_details), Type::API_RESPONSE,
      "Get Dashboard Config Details", "Dashboards", {form_field("dashboard_id", "Dashboard ID", STRING)});
  add(DatadogTask::GET_DASHBOARD_VARIABLE_VALUES,
      bind(this, &DatadogSourceManager::execute_get_dashboard_variable_values), Type::API_RESPONSE,
      "Get Dashboard Variable Values", "Dashboards",
      {form_field("dashboard_id", "Dashboard ID", STRING), form_field("variable_name", "Variable Name", STRING, true)});
  add(DatadogTask::FETCH_DASHBOARDS, bind(this, &DatadogSourceManager::execute_fetch_dashboards), Type::API_RESPONSE,
      "Fetch Dashboards", "Dashboards", {});
  add(DatadogTask::QUERY_MONITORS, bind(this, &DatadogSourceManager::execute_query_monitors), Type::API_RESPONSE,
      "Query Datadog Monitors", "Monitors",
      {form_field("query", "Query", STRING, true), form_field("sort", "Sort", STRING, true)});
  add(DatadogTask::LIST_MONITORS, bind(this, &DatadogSourceManager::execute_list_monitors), Type::API_RESPONSE,
      "List All Datadog Monitors", "Monitors", {form_field("monitor_tags", "Monitor Tags", STRING, true)});
  add(DatadogTask::GET_MONITOR_DETAILS, bind(this, &DatadogSourceManager::execute_get_monitor_details),
      Type::API_RESPONSE, "Get Datadog Monitor Details", "Monitors",
      {form_field("monitor_id", "Monitor ID", LONG)});
  // Shared by create, where name, type and query are required, and by update, where copies are
  // made optional below.
  const std::vector<protos::FormField> monitor_fields = {
      form_field("name", "Name", STRING),
      form_field("type", "Type", STRING, false, kMonitorTypes),
      form_field("query", "Query", STRING),
      form_field("message", "Message", STRING, true),
      form_field("tags", "Tags", STRING, true),
      form_field("priority", "Priority", LONG, true),
      form_field("options", "Options (JSON)", STRING, true),
      form_field("critical_threshold", "Critical Threshold", protos::DOUBLE, true),
      form_field("warning_threshold", "Warning Threshold", protos::DOUBLE, true),
  };
  add(DatadogTask::CREATE_MONITOR, bind(this, &DatadogSourceManager::execute_create_monitor), Type::API_RESPONSE,
      "Create Datadog Monitor", "Monitors", monitor_fields);
  // Update has the monitor id as its one required field, followed by every create field made
  // optional.
  std::vector<protos::FormField> update_fields = {form_field("monitor_id", "Monitor ID", LONG)};
  for (const auto& field : monitor_fields) {
    auto optional = field;
    optional.set_is_optional(true);
    update_fields.push_back(optional);
  }
  add(DatadogTask::UPDATE_MONITOR, bind(this, &DatadogSourceManager::execute_update_monitor), Type::API_RESPONSE,
      "Update Datadog Monitor", "Monitors", update_fields);

  // Only the API-key kind gets this form; its API domain defaults to the default site.
  FormConfig config;
  config.name = "Datadog API and Application Keys";
  config.description =
      "Connect to Datadog using your API Key and Application Key. Optionally, specify the API domain.";
  config.form_fields = {
      {"DATADOG_API_KEY", sensitive(form_field("dd_api_key", "API Key", STRING))},
      {"DATADOG_APP_KEY", sensitive(form_field("dd_app_key", "Application Key", STRING))},
      {"DATADOG_API_DOMAIN",
       with_default(form_field("dd_api_domain", "API Domain", STRING, true), kDatadogDefaultSite)},
  };
  connector_form_configs = {config};
}

std::unique_ptr<Processor> DatadogSourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json&) const {
  // The second argument is ignored. The processor carries the same task deadline as the ones the
  // executors build.
  return processor_for(connector);
}

TaskOutcome DatadogSourceManager::execute_service_metric_execution(const TimeRange& time_range,
                                                                   const DatadogTask& datadog_task,
                                                                   const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, nullptr, [&]() -> TaskOutcome {
    const auto& task = datadog_task.service_metric_execution();
    const std::string service = task.service_name().value();
    const std::string environment = task.environment_name().value();
    const std::string metric = task.metric().value();
    auto processor = processor_for(connector);
    // The OAuth kind: the default interval, no links, and no data is a failure.
    if (source == protos::DATADOG_OAUTH) {
      const auto series =
          service_metric_series(connector, *processor, time_range, task, kDefaultIntervalSeconds * 1000).series;
      if (!series) throw ToolkitError("No data returned from Datadog for current time range");
      // OAuth results are tagged with `source` (DATADOG_OAUTH), while the API-key path below uses
      // kSource.
      return TaskOutcome::one(timeseries_result(source, metric, service, *series));
    }
    // The interval is sent in milliseconds, so 60 seconds becomes 60000.
    const int64_t interval_ms = interval_of(task.has_interval(), task.interval().value()) * 1000;
    // The link path follows what is set: no service gives "/apm/services", service "web" gives
    // "/apm/services/web", and adding env "prod" gives "/apm/services/web?env=prod".
    const std::string path = service.empty()       ? "/apm/services"
                             : environment.empty() ? "/apm/services/" + service
                                                   : "/apm/services/" + service + "?env=" + environment;
    const Json links = link(*processor, path);
    const auto [query, series] = service_metric_series(connector, *processor, time_range, task, interval_ms);
    // On the API-key path, no data gives a text result, unlike the OAuth path, which throws.
    if (!series) {
      return TaskOutcome::one(
          with_link(text_result(kSource, "No data returned from Datadog for service metric: " + query + ", "), links));
    }
    return TaskOutcome::one(with_link(timeseries_result(kSource, metric, service, *series), links));
  });
}

TaskOutcome DatadogSourceManager::execute_log_query_execution(const TimeRange& time_range,
                                                              const DatadogTask& datadog_task,
                                                              const Connector* datadog_connector) const {
  // The logs are read in place and written straight into the rows' text:
  // a page of many megabytes is never held as a tree beside its body.
  TableRowsText rows;
  // log_query_rows hands each row to the callback, which serialises it at once. The rows are
  // attached as one bulk text only if at least one was added.
  TaskOutcome outcome =
      log_query_rows(time_range, datadog_task, datadog_connector, [&rows](const Row& row) { rows.add(row); });
  if (rows.count() > 0) outcome.bulk_texts.push_back(rows.take());
  return outcome;
}

TaskOutcome DatadogSourceManager::log_query_rows(const TimeRange& time_range, const DatadogTask& datadog_task,
                                                 const Connector* datadog_connector,
                                                 const std::function<void(const Row&)>& add) const {
  const Connector& connector = require(datadog_connector);
  return failing_as("Error while executing Datadog Log task: ", nullptr, [&]() -> TaskOutcome {
    const auto& task = datadog_task.log_query_execution();
    const std::string query = task.query().value();
    // A missing or non-positive limit becomes 100.
    const int64_t limit = task.has_limit() && task.limit().value() > 0 ? task.limit().value() : 100;
    auto processor = processor_for(connector);
    const Json links = link(*processor, "/logs");
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Datadog, Account -> {}, Query -> {}, Start_Time -> {}, "
        "End_Time -> {}",
        {account_of(connector), query, std::to_string(time_range.time_geq()), std::to_string(time_range.time_lt())});
    // Each log is parsed alone from the answer's text and let go once its
    // row is handed on.
    std::string partial;
    // fetch_logs fills `partial` with the reason an answer is incomplete, and note_partial_answer
    // below attaches it to the result.
    AnswerItems logs = processor->fetch_logs(query, time_range, limit, &partial);
    if (logs.empty()) {
      return TaskOutcome::one(with_link(text_result(kSource, "No logs returned from Datadog for query: " + query), links));
    }
    std::size_t count = 0;
    logs.for_each([&add, &count](const Json& log) {
      // A shared empty object, so a log without attributes still has something for find and value
      // to read.
      static const Json no_attributes = Json::object();
      const auto found = log.is_object() ? log.find("attributes") : log.end();
      // A non-object log, or one without an object "attributes", reads every cell from the empty
      // object. Its tags and attributes cells become "[]" and "{}".
      const Json& attributes = found != log.end() && found->is_object() ? *found : no_attributes;
      const auto tags = attributes.find("tags");
      const auto nested = attributes.find("attributes");
      // Columns come in a fixed order: id from the log, the rest from its attributes. The
      // timestamp becomes epoch-seconds text, and the tags and nested attributes object are dumped
      // as JSON.
      add({
          {"id", text_member(log, "id"), std::nullopt},
          {"timestamp", epoch_text_of_iso(attributes.value("timestamp", Json())), std::nullopt},
          {"service", text_member(attributes, "service"), std::nullopt},
          {"host", text_member(attributes, "host"), std::nullopt},
          {"status", text_member(attributes, "status"), std::nullopt},
          {"message", text_member(attributes, "message"), std::nullopt},
          {"tags", tags != attributes.end() && tags->is_array() ? tags->dump() : "[]", std::nullopt},
          {"attributes", nested != attributes.end() && nested->is_object() ? nested->dump() : "{}", std::nullopt},
      });
      ++count;
    });
    TableSpec table;
    table.raw_query = "Execute ```" + query + "```";
    // total_count is the number of rows handed to `add`, not a server-side total.
    table.total_count = count;
    PlaybookTaskResult result = with_link(logs_result(kSource, table), links);
    // When items were left unread, the metadata is set again as the links plus a "cut" message
    // from items_cut_text.
    if (logs.unread() > 0) {
      Json metadata = links;
      if (metadata.is_object()) metadata["cut"] = items_cut_text(logs.size(), logs.listed(), "logs");
      set_metadata(result, metadata);
    }
    note_partial_answer(result, partial);
    return TaskOutcome::one(std::move(result));
  });
}

TaskOutcome DatadogSourceManager::execute_dashboard_multiple_widgets_task(const TimeRange& time_range,
                                                                          const DatadogTask& datadog_task,
                                                                          const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, "Error while executing Dashboard Widget by Name/ID task: ", [&]() -> TaskOutcome {
    const auto& task = datadog_task.dashboard_multiple_widgets();
    const std::string name = task.dashboard_name().value();
    const int64_t interval = interval_of(task.has_interval(), task.interval().value());
    // Template variables are passed on as JSON text; unset means "{}".
    const std::string variables = task.has_template_variables() ? task.template_variables().value() : "{}";
    // Dashboards come from the hosted asset service through dashboard_assets, not from the API,
    // and the processor is built only after a dashboard has matched.
    const auto dashboards = dashboard_assets(connector);
    // Both misses give text results rather than failures.
    if (dashboards.empty()) return TaskOutcome::one(text_result(kSource, "No dashboard assets found for the account"));
    const Json* dashboard = dashboard_named(dashboards, name);
    if (dashboard == nullptr) {
      return TaskOutcome::list({text_result(kSource, "Dashboard with name '" + name + "' not found")});
    }
    auto processor = processor_for(connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Datadog Dashboard Widgets, Account -> {}, Dashboard -> {}, "
        "Widget_Id -> {}",
        {account_of(connector), name, task.widget_id().value()});
    // A non-empty widget id runs just that widget; otherwise every widget of the dashboard is run
    // and each result is listed.
    if (task.has_widget_id() && !task.widget_id().value().empty()) {
      return TaskOutcome::list({datadog::run_dashboard_widget(*processor, time_range, *dashboard,
                                                              task.widget_id().value(), task.unit().value(),
                                                              interval, variables)});
    }
    return TaskOutcome::list(
        datadog::run_dashboard_widgets(*processor, time_range, *dashboard, task.unit().value(), interval, variables));
  });
}

TaskOutcome DatadogSourceManager::execute_apm_queries(const TimeRange&, const DatadogTask&,
                                                      const Connector* datadog_connector) const {
  require(datadog_connector);
  return failing_as(kTaskFailure, "Error while accessing assets: ", [&]() -> TaskOutcome {
    // This always fails. needs_assets throws, and failing_as logs the error and rewraps its text
    // with the task prefix.
    needs_assets();
  });
}

TaskOutcome DatadogSourceManager::execute_span_search_execution(const TimeRange& time_range,
                                                                const DatadogTask& datadog_task,
                                                                const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, nullptr, [&]() -> TaskOutcome {
    const auto& task = datadog_task.span_search_execution();
    // An empty query searches "*", and a missing or zero limit becomes 100.
    const std::string query = task.query().value().empty() ? "*" : task.query().value();
    const int64_t limit = task.has_limit() && task.limit().value() > 0 ? static_cast<int64_t>(task.limit().value()) : 100;
    const std::string cursor = task.cursor().value();
    auto processor = processor_for(connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Datadog Spans, Account -> {}, Query -> {}, Start_Time -> {}, "
        "End_Time -> {}, Limit -> {}",
        {account_of(connector), query, std::to_string(time_range.time_geq()), std::to_string(time_range.time_lt()),
         std::to_string(limit)});
    const auto answer = processor->search_spans(time_range.time_geq(), time_range.time_lt(), query, cursor, limit);
    // A missing or non-object answer is logged, cut to log length, and reported as a text result
    // rather than a failure.
    if (!answer || !answer->is_object()) {
      log_error("Datadog span search returned invalid response: " + (answer ? cut_for_log(answer->dump()) : "none"));
      return TaskOutcome::one(text_result(kSource, "No spans returned from Datadog for query: " + query));
    }
    ApiResponseSpec spec;
    spec.request_method = "POST";
    // The recorded method and URL describe the span search request, and the body is the answer as
    // returned.
    spec.request_url = "/api/v2/spans/events/search";
    spec.response_status = 200;
    spec.response_body = *answer;
    auto result = api_response_result(kSource, spec);
    const Json after = answer->value("/meta/page/after"_json_pointer, Json());
    // A non-empty meta.page.after cursor goes into the metadata as next_cursor, the value the
    // task's cursor field takes for the next page.
    if (after.is_string() && !after.get<std::string>().empty()) set_metadata(result, {{"next_cursor", after}});
    return TaskOutcome::one(std::move(result));
  });
}

TaskOutcome DatadogSourceManager::execute_generic_query(const TimeRange& time_range, const DatadogTask& datadog_task,
                                                        const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, "Error while executing generic Datadog query: ", [&]() -> TaskOutcome {
    const auto& task = datadog_task.generic_query();
    const std::string query = task.query().value();
    const int64_t interval = interval_of(task.has_interval(), task.interval().value());
    auto processor = processor_for(connector);
    const Json links = link(*processor, "/metric/explorer");
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Datadog, Account -> {}, Query -> {}, Start_Time -> {}, "
        "End_Time -> {}, Interval -> {}",
        {account_of(connector), query, std::to_string(time_range.time_geq()), std::to_string(time_range.time_lt()),
         std::to_string(interval)});
    // The interval is passed in seconds here, unlike the millisecond intervals of the
    // metric-series tasks.
    const auto answer = processor->execute_raw_query(time_range.time_geq(), time_range.time_lt(), query, interval);
    if (!answer) {
      return TaskOutcome::one(with_link(text_result(kSource, "No data returned from Datadog for query: " + query), links));
    }
    std::vector<Series> all;
    const Json series = answer->is_object() ? answer->value("series", Json::array()) : Json::array();
    for (const auto& one : series) {
      if (!one.is_object()) continue;
      Series shaped;
      for (const auto& point : one.value("pointlist", Json::array())) {
        // Each point must be an array of at least two numbers. The first is truncated to an
        // integer and the second kept, so [1700000000.9, 3.5] gives (1700000000, 3.5); other
        // points are dropped.
        if (!point.is_array() || point.size() < 2 || !point[0].is_number() || !point[1].is_number()) continue;
        shaped.datapoints.emplace_back(static_cast<int64_t>(point[0].get<double>()), point[1].get<double>());
      }
      // A series with no usable points is dropped. Labels are added only for non-empty scope,
      // expression and metric texts, in that order.
      if (shaped.datapoints.empty()) continue;
      for (const char* label : {"scope", "expression", "metric"}) {
        if (auto value = text_member(one, label); !value.empty()) shaped.labels.emplace_back(label, value);
      }
      const auto unit = one.find("unit");
      // The unit is the first unit entry's short_name; otherwise shaped.unit keeps its default.
      if (unit != one.end() && unit->is_array() && !unit->empty()) shaped.unit = text_member((*unit)[0], "short_name");
      all.push_back(std::move(shaped));
    }
    if (all.empty()) {
      return TaskOutcome::one(with_link(text_result(kSource, "No data points found for query: " + query), links));
    }
    // The query text is passed as both the metric name and the label argument of
    // timeseries_result.
    return TaskOutcome::one(with_link(timeseries_result(kSource, query, query, all), links));
  });
}

TaskOutcome DatadogSourceManager::execute_get_dashboard_config_details(const TimeRange&,
                                                                       const DatadogTask& datadog_task,
                                                                       const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, nullptr, [&]() -> TaskOutcome {
    const std::string id = datadog_task.get_dashboard_config_details().dashboard_id().value();
    auto processor = processor_for(connector);
    // An empty id links to the dashboard lists page, and the details request is still made with
    // the empty id.
    const Json links = link(*processor, id.empty() ? "/dashboard/lists" : "/dashboard/" + id);
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Dashboard, Account -> {}, Id -> {}",
                           {account_of(connector), id});
    const auto details = processor->fetch_dashboard_details(id);
    // A missing or empty answer is reported as a 404 API response built here, not as a status
    // returned by the processor.
    if (!details || details->empty()) {
      return TaskOutcome::one(api_answer("GET", "/api/v1/dashboard/" + id, 404,
                                         {{"error", "Dashboard not found: " + id}}, links));
    }
    return TaskOutcome::one(api_answer("GET", "/api/v1/dashboard/" + id, 200, *details, links));
  });
}

TaskOutcome DatadogSourceManager::execute_get_dashboard_variable_values(const TimeRange&,
                                                                        const DatadogTask& datadog_task,
                                                                        const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, nullptr, [&]() -> TaskOutcome {
    const auto& task = datadog_task.get_dashboard_variable_values();
    const std::string id = task.dashboard_id().value();
    auto processor = processor_for(connector);
    const Json links = link(*processor, id.empty() ? "/dashboard/lists" : "/dashboard/" + id);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Datadog Dashboard Variables, Account -> {}, Id -> {}",
        {account_of(connector), id});
    // An unset variable name is passed as empty text.
    const auto values = processor->get_dashboard_variable_values(id, task.variable_name().value());
    if (!values) {
      // A missing answer is reported as a 404 built here against the dashboard URL.
      return TaskOutcome::one(api_answer("GET", "/api/v1/dashboard/" + id, 404,
                                         {{"error", "Dashboard not found: " + id}}, links));
    }
    return TaskOutcome::one(api_answer("GET", "/api/v1/dashboard/" + id, 200, *values, links));
  });
}

TaskOutcome DatadogSourceManager::execute_fetch_dashboards(const TimeRange&, const DatadogTask&,
                                                           const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, nullptr, [&]() -> TaskOutcome {
    auto processor = processor_for(connector);
    const Json links = link(*processor, "/dashboard/lists");
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Dashboards, Account -> {}",
                           {account_of(connector)});
    const Json dashboards = processor->fetch_dashboards();
    // Only a non-empty "dashboards" array counts; an answer holding only "data", which
    // extract_dashboard accepts, is reported here as 404.
    const bool empty = !dashboards.is_object() || !dashboards.contains("dashboards") ||
                       !dashboards["dashboards"].is_array() || dashboards["dashboards"].empty();
    if (empty) {
      return TaskOutcome::one(api_answer("GET", "/api/v1/dashboard", 404, {{"error", "No dashboards found"}}, links));
    }
    return TaskOutcome::one(api_answer("GET", "/api/v1/dashboard", 200, dashboards, links));
  });
}

TaskOutcome DatadogSourceManager::execute_list_monitors(const TimeRange&, const DatadogTask& datadog_task,
                                                        const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kMonitorFailure, "Error listing Datadog monitors: ", [&]() -> TaskOutcome {
    const auto& task = datadog_task.list_monitors();
    std::optional<std::string> tags;
    // Empty tags mean no tag filter.
    if (task.has_monitor_tags() && !task.monitor_tags().value().empty()) tags = task.monitor_tags().value();
    auto processor = processor_for(connector);
    const Json links = link(*processor, "/dashboard/lists");
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Monitors, Account -> {}, Tags -> {}",
                           {account_of(connector), tags.value_or("")});
    AnswerItems monitors = processor->fetch_monitors(tags);
    if (monitors.empty()) {
      return TaskOutcome::one(api_answer("GET", "/api/v1/monitor", 404, {{"error", "No monitors found"}}, links));
    }
    // The frame carries an empty "monitors" array, filled from the listing when the body text is
    // written, and "total" set to the listing's size.
    return every_monitor(monitors, "/api/v1/monitor", {{"monitors", Json::array()}, {"total", monitors.size()}},
                         links);
  });
}

TaskOutcome DatadogSourceManager::execute_get_monitor_details(const TimeRange&, const DatadogTask& datadog_task,
                                                              const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  const auto& task = datadog_task.get_monitor_details();
  // This is checked before failing_as, so the error keeps its own text without an added prefix.
  if (!task.has_monitor_id()) throw ToolkitError("Task execution Failed:: Monitor ID is required");
  return failing_as(kMonitorFailure, "Error getting Datadog monitor details: ", [&]() -> TaskOutcome {
    const uint64_t id = task.monitor_id().value();
    auto processor = processor_for(connector);
    const Json links = link(*processor, "/dashboard/lists");
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Monitor, Account -> {}, Id -> {}",
                           {account_of(connector), std::to_string(id)});
    const auto monitor = processor->fetch_monitor_details(id);
    const std::string url = "/api/v1/monitor/" + std::to_string(id);
    if (!monitor) {
      return TaskOutcome::one(
          api_answer("GET", url, 404, {{"error", "Monitor " + std::to_string(id) + " not found"}}, links));
    }
    return TaskOutcome::one(api_answer("GET", url, 200, *monitor, links));
  });
}

TaskOutcome DatadogSourceManager::execute_query_monitors(const TimeRange&, const DatadogTask& datadog_task,
                                                         const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kMonitorFailure, "Error querying Datadog monitors: ", [&]() -> TaskOutcome {
    const auto& task = datadog_task.query_monitors();
    const std::string query = task.query().value();
    auto processor = processor_for(connector);
    // The query is percent-encoded into the q parameter of the link.
    const Json links =
        link(*processor, query.empty() ? "/monitors/manage" : "/monitors/manage?q=" + http::percent_encode(query));
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Monitor Search, Account -> {}, Query -> {}",
                           {account_of(connector), query});
    // An empty query lists every monitor instead of searching, and that frame puts the count under
    // counts.total.
    if (query.empty()) {
      AnswerItems monitors = processor->fetch_monitors();
      return every_monitor(monitors, "/api/v1/monitor/search",
                           {{"monitors", Json::array()}, {"counts", {{"total", monitors.size()}}}}, links);
    }
    const Json answer = processor->query_monitors(query, task.sort().value());
    // A null or empty search answer becomes a 404 built here.
    if (answer.is_null() || answer.empty()) {
      return TaskOutcome::one(api_answer("GET", "/api/v1/monitor/search", 404, {{"error", "No monitors found"}}, links));
    }
    return TaskOutcome::one(api_answer("GET", "/api/v1/monitor/search", 200, answer, links));
  });
}

TaskOutcome DatadogSourceManager::execute_create_monitor(const TimeRange&, const DatadogTask& datadog_task,
                                                         const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  // The definition is built before failing_as, so a missing name, type or query throws its own
  // "Task execution Failed::" text unwrapped.
  const Json definition = monitor_definition(datadog_task.create_monitor(), true);
  return failing_as(kMonitorFailure, "Error creating Datadog monitor: ", [&]() -> TaskOutcome {
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Create Monitor, Account -> {}, Name -> {}",
                           {account_of(connector), definition.value("name", "")});
    const Json answer = processor->create_monitor(definition);
    // 201 is recorded as the status whatever the processor's answer holds.
    return TaskOutcome::one(api_answer("POST", "/api/v1/monitor", 201, answer, link(*processor, "/dashboard/lists")));
  });
}

TaskOutcome DatadogSourceManager::execute_update_monitor(const TimeRange&, const DatadogTask& datadog_task,
                                                         const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  const auto& task = datadog_task.update_monitor();
  if (!task.has_monitor_id()) throw ToolkitError("Task execution Failed:: Monitor ID is required");
  const Json definition = monitor_definition(task, false);
  // With only the monitor id set, monitor_definition gives {}, so the update is refused before any
  // request is made.
  if (definition.empty()) throw ToolkitError("Task execution Failed:: At least one field to update is required");
  return failing_as(kMonitorFailure, "Error updating Datadog monitor: ", [&]() -> TaskOutcome {
    const uint64_t id = task.monitor_id().value();
    auto processor = processor_for(connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> Datadog Update Monitor, Account -> {}, Id -> {}",
                           {account_of(connector), std::to_string(id)});
    const Json answer = processor->update_monitor(id, definition);
    // The answer is shown with status 200 whatever the processor returns.
    return TaskOutcome::one(api_answer("PUT", "/api/v1/monitor/" + std::to_string(id), 200, answer,
                                       link(*processor, "/dashboard/lists")));
  });
}

TaskOutcome DatadogSourceManager::execute_query_metric_execution(const TimeRange& time_range,
                                                                 const DatadogTask& datadog_task,
                                                                 const Connector* datadog_connector) const {
  const Connector& connector = require(datadog_connector);
  return failing_as(kTaskFailure, nullptr, [&]() -> TaskOutcome {
    const auto& task = datadog_task.query_metric_execution();
    Json queries = Json::array();
    std::string joined;
    for (const auto& query : task.queries()) {
      // The first query is named "a" and any later one "b". `joined` lists the queries separated
      // by commas and is used for logging and as the result's metric name.
      queries.push_back({{"name", queries.empty() ? "a" : "b"}, {"query", query}});
      joined += (joined.empty() ? "" : ",") + query;
    }
    std::vector<std::string> formulas;
    if (task.has_formula() && !task.formula().value().empty()) formulas.push_back(task.formula().value());
    auto processor = processor_for(connector);
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Datadog, Account -> {}, Queries -> {}, Formula -> {}, "
        "Start_Time -> {}, End_Time -> {}",
        {account_of(connector), joined, task.formula().value(), std::to_string(time_range.time_geq()),
         std::to_string(time_range.time_lt())});
    // A fixed 300-second interval (300000 ms) with the task's offsets; when there is no main
    // series, the throw below is prefixed by failing_as with the task failure text.
    const auto series = series_with_offsets(*processor, time_range, queries, formulas, kDefaultIntervalSeconds * 1000,
                                            task.timeseries_offsets());
    if (!series) throw ToolkitError("No data returned from Datadog for current time range");
    return TaskOutcome::one(timeseries_result(source, joined, "", *series));
  });
}

}  // namespace morvane::toolkit
