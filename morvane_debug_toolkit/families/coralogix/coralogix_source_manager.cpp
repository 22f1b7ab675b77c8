/*
 * Registers Coralogix as a playbook source: its connector form, and five task types (logs,
 * metrics, dashboard widgets, dashboard variables, alert definitions), each bound to an execute
 * method. The logs, metrics and alert tasks, the connection test and get_connector_processor each
 * build a fresh CoralogixApiProcessor from the connector's credentials. Logs and alert definitions
 * are written as response bodies one item at a time, and metrics as timeseries text built from the
 * PromQL answer. The two dashboard tasks always answer with a text result, because their asset
 * lookup always throws. Other task errors are rethrown with a task-specific prefix.
 */
#include "families/coralogix/coralogix_source_manager.h"

#include <cstdlib>
#include <vector>

#include "common/memory.h"
#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/playbooks_client.h"
#include "core/utils/toolkit_log.h"
#include "families/coralogix/coralogix_api_processor.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::CORALOGIX;

// Each call builds a new processor. A missing connector, failed credential generation, or an empty
// api_key or endpoint throws before any request is made.
std::unique_ptr<CoralogixApiProcessor> processor_for(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError("No Coralogix connector configuration found");
  auto arguments = generate_credentials_dict(connector->type(), connector->keys());
  if (!arguments) {
    throw ToolkitError(
        "Failed to generate credentials for Coralogix connector. Please check your connector configuration.");
  }
  const std::string api_key = arguments->value("api_key", "");
  const std::string endpoint = arguments->value("endpoint", "");
  if (api_key.empty()) throw ToolkitError("Coralogix API key is required but not found in connector configuration.");
  if (endpoint.empty()) {
    throw ToolkitError("Coralogix endpoint is required but not found in connector configuration.");
  }
  // A non-string ssl_verify, such as a JSON false, is passed as its dump, "false", which the
  // processor treats the same as the text.
  const Json ssl = arguments->value("ssl_verify", Json("true"));
  auto processor = std::make_unique<CoralogixApiProcessor>(api_key, endpoint,
                                                           ssl.is_string() ? ssl.get<std::string>() : ssl.dump());
  // The processor's later requests share one CallDeadline built from kTaskDeadline, so together
  // they take at most that time.
  processor->share_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// An absent field and a present but empty one both give the fallback, so an empty from_time
// becomes "now-1h".
std::string value_or(const google::protobuf::StringValue& value, bool present, const char* fallback) {
  return present && !value.value().empty() ? value.value() : std::string(fallback);
}

//! The link of a task that is not a dashboard's: none, as the vendor's
//! pages have no address for it.
Json empty_link(const char* kind) {
  // Logs a warning on every use and gives link metadata with an empty address.
  log_warning(std::string("Unsupported Coralogix task type: ") + kind);
  return link_metadata("");
}

// Numbers are read as they are, strings with strtod (text it cannot read gives 0), and anything
// else as 0; "5" gives 5.0.
double number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::strtod(value.get<std::string>().c_str(), nullptr);
  return 0;
}

//! The series of a range query's answer written straight as text. A point
//! of the answer (`[1768471200, "5"]`) is some 2.5 times longer as the
//! result writes it, so the points are first kept compactly, one series
//! read at a time (16 bytes a point, less than the answer's text of it),
//! and written once the answer is let go, each series' points let go as
//! they are written and handed back to the system every few megabytes
//! (small blocks amid the labels, which the series' text could not reuse):
//! the answer and the written series are never held together.
JsonTextBytes series_text(AnswerItems& answer) {
  std::vector<Series> read;
  read.reserve(answer.size());
  answer.for_each([&](Json& item) {
    Series& series = read.emplace_back();
    if (item.contains("metric") && item["metric"].is_object()) {
      for (const auto& [name, value] : item["metric"].items()) {
        // Label values that are not strings are kept as their JSON text, so 5 becomes "5".
        series.labels.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    if (item.contains("values") && item["values"].is_array()) {
      series.datapoints.reserve(item["values"].size());
      for (const auto& pair : item["values"]) {
        // Points that are not arrays of at least two entries are dropped. The timestamp in seconds
        // becomes milliseconds, so 1768471200 gives 1768471200000.
        if (!pair.is_array() || pair.size() < 2) continue;
        series.datapoints.emplace_back(static_cast<int64_t>(number_of(pair[0]) * 1000), number_of(pair[1]));
      }
    }
  });
  TimeseriesText text;
  // 4 << 20 is 4 MiB: free memory is handed back to the system once that many bytes of point
  // storage have been let go since the last release.
  constexpr std::size_t kReleaseEvery = std::size_t{4} << 20;
  std::size_t freed = 0;
  for (auto& series : read) {
    text.add(series);
    freed += series.datapoints.capacity() * sizeof(series.datapoints[0]);
    // Swapping with an empty vector frees the storage; clear() would keep the capacity allocated.
    Series().datapoints.swap(series.datapoints);
    if (freed >= kReleaseEvery) {
      release_free_memory();
      freed = 0;
    }
  }
  // The emptied series vector itself is let go too, and a last release hands back whatever
  // remains.
  std::vector<Series>().swap(read);
  release_free_memory();
  return text.take();
}

// Builds an API response result with status 200 and the given body; the tasks that write their
// body as text pass null here.
PlaybookTaskResult api_answer(const Json& body) {
  ApiResponseSpec spec;
  spec.response_status = 200;
  spec.response_body = body;
  return api_response_result(kSource, spec);
}

//! The dashboard assets come from the hosted asset service, which this
//! product never configures: the lookup fails at once with its own text.
[[noreturn]] void dashboard_assets() {
  const PrototypeClient client;
  throw ToolkitError("Coralogix dashboard assets are not available");
}

}  // namespace

CoralogixSourceManager::CoralogixSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &CoralogixTask::default_instance();
  // Both query fields are named "query"; only their labels and the tasks that use them tell them
  // apart.
  auto lucene = form_field("query", "Lucene Query", STRING);
  lucene.set_form_field_type(protos::MULTILINE_FT);
  auto promql = form_field("query", "PromQL Query", STRING);
  promql.set_form_field_type(protos::MULTILINE_FT);
  // The defaults match the fallbacks the execute methods apply, now-1h and now.
  const auto from = with_default(form_field("from_time", "From", STRING, true), "now-1h");
  const auto to = with_default(form_field("to_time", "To", STRING, true), "now");
  const auto dashboard = form_field("dashboard_id", "Dashboard ID", STRING);
  task_type_callable_map[CoralogixTask::FETCH_LOGS] = TaskTypeEntry{
      bind(this, &CoralogixSourceManager::execute_fetch_logs), {}, PlaybookTaskResultType::API_RESPONSE,
      "Fetch Logs from Coralogix", "Logs",
      std::vector<protos::FormField>{lucene, from, to, with_default(form_field("limit", "Limit", LONG, true), 100)}};
  task_type_callable_map[CoralogixTask::FETCH_METRICS] = TaskTypeEntry{
      bind(this, &CoralogixSourceManager::execute_fetch_metrics), {}, PlaybookTaskResultType::TIMESERIES,
      "Fetch Metrics from Coralogix", "Metrics",
      std::vector<protos::FormField>{promql, from, to, with_default(form_field("step", "Step", STRING, true), "1m")}};
  // The two dashboard tasks are tied to CORALOGIX_DASHBOARD, the model that extract_dashboards
  // stores.
  task_type_callable_map[CoralogixTask::FETCH_DASHBOARD_WIDGETS] = TaskTypeEntry{
      bind(this, &CoralogixSourceManager::execute_fetch_dashboard_widgets), {protos::CORALOGIX_DASHBOARD},
      PlaybookTaskResultType::TIMESERIES, "Execute queries for widgets in a Coralogix Dashboard", "Metrics",
      std::vector<protos::FormField>{dashboard, form_field("widget_ids", "Widget IDs", STRING, true),
                                     form_field("step", "Step", LONG, true),
                                     form_field("template_variables", "Template Variables", STRING, true)}};
  task_type_callable_map[CoralogixTask::FETCH_DASHBOARD_VARIABLES] = TaskTypeEntry{
      bind(this, &CoralogixSourceManager::execute_fetch_dashboard_variables), {protos::CORALOGIX_DASHBOARD},
      PlaybookTaskResultType::API_RESPONSE, "Fetch all variables and their values from a Coralogix Dashboard",
      "Metrics", std::vector<protos::FormField>{dashboard}};
  task_type_callable_map[CoralogixTask::FETCH_ALERT_DEFS] = TaskTypeEntry{
      bind(this, &CoralogixSourceManager::execute_fetch_alert_defs), {}, PlaybookTaskResultType::API_RESPONSE,
      "Fetch Alert Definitions from Coralogix", "Alerts", std::vector<protos::FormField>{}};

  FormConfig config;
  config.name = "Coralogix Configuration";
  config.description = "Connect to Coralogix with an API key and your region's API endpoint.";
  // The API key field is marked sensitive, and the domain field's help text says it serves only
  // links.
  config.form_fields = {
      {"CORALOGIX_API_KEY", sensitive(form_field("api_key", "API Key", STRING))},
      {"CORALOGIX_ENDPOINT", form_field("endpoint", "Endpoint", STRING)},
      {"CORALOGIX_DOMAIN", form_field("domain", "Domain", STRING, true, "Only used for links")},
      {"SSL_VERIFY", ssl_verify_field()},
  };
  connector_form_configs = {config};
  connector_type_details = {"CORALOGIX", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> CoralogixSourceManager::get_connector_processor(const Connector& connector,
                                                                           const Json& /*options*/) const {
  return processor_for(&connector);
}

ConnectionTestOutcome CoralogixSourceManager::test_connector(const Connector& connector) const {
  try {
    // A successful test answers the processor's result with no detail. Every failure, including
    // missing configuration caught by processor_for, is rethrown behind one prefix.
    return {processor_for(&connector)->test_connection(), std::nullopt};
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Failed to test Coralogix connection: ") + error.what());
  }
}

TaskOutcome CoralogixSourceManager::execute_fetch_logs(const TimeRange& /*time_range*/, const CoralogixTask& task,
                                                       const Connector* connector) const {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Coralogix"));
  const auto& logs = task.fetch_logs();
  const std::string query = value_or(logs.query(), logs.has_query(), "*");
  try {
    const std::string from = value_or(logs.from_time(), logs.has_from_time(), "now-1h");
    const std::string to = value_or(logs.to_time(), logs.has_to_time(), "now");
    // A limit that is absent or 0 gives 100.
    const uint64_t limit = logs.has_limit() && logs.limit().value() > 0 ? logs.limit().value() : 100;
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Coralogix, Query -> {}, From -> {}, To -> {}, Limit -> {}",
        {query, from, to, std::to_string(limit)});
    QueryResults answer = processor_for(connector)->fetch_logs(query, from, to, limit);
    // Written straight as the body's text, one result at a time; a page
    // listing more than the limit keeps the first ones and says so.
    JsonTextBytes body = api_body_text(std::span(answer.lines),
                                       Json{{"logs", Json::array()}, {"count", answer.kept}}, {"logs"});
    // The result's own body is null; the written text travels in the outcome beside it.
    PlaybookTaskResult result = api_answer(Json());
    // Only a cut page gets metadata: with limit 100 and 250 results listed, kept is 100, and the
    // text is built from 100 and 250.
    if (answer.listed > answer.kept) {
      set_metadata(result, {{"cut", items_cut_text(answer.kept, answer.listed, "logs")}});
    }
    return TaskOutcome::one(std::move(result), std::move(body));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Coralogix logs task: ") + error.what());
  }
}

TaskOutcome CoralogixSourceManager::execute_fetch_metrics(const TimeRange& /*time_range*/,
                                                          const CoralogixTask& task,
                                                          const Connector* connector) const {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Coralogix"));
  const auto& metrics = task.fetch_metrics();
  // Without a query the task runs "up", and the step defaults to "1m".
  const std::string query = value_or(metrics.query(), metrics.has_query(), "up");
  try {
    const std::string from = value_or(metrics.from_time(), metrics.has_from_time(), "now-1h");
    const std::string to = value_or(metrics.to_time(), metrics.has_to_time(), "now");
    const std::string step = value_or(metrics.step(), metrics.has_step(), "1m");
    log_downstream_request("Playbook Task Downstream Request: Type -> Coralogix, Query -> {}, From -> {}, To -> {}",
                           {query, from, to});
    AnswerItems answer = processor_for(connector)->fetch_metrics(query, from, to, step);
    // The result carries no series of its own; series_text builds the outcome's body from the
    // answer, and the link metadata is empty.
    PlaybookTaskResult result = timeseries_result(kSource, query, query, {});
    set_metadata(result, empty_link("FETCH_METRICS"));
    return TaskOutcome::one(std::move(result), series_text(answer));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Coralogix metrics task: ") + error.what());
  }
}

TaskOutcome CoralogixSourceManager::execute_fetch_dashboard_widgets(const TimeRange& /*time_range*/,
                                                                    const CoralogixTask& task,
                                                                    const Connector* connector) const {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Coralogix"));
  const auto& widgets = task.fetch_dashboard_widgets();
  // A missing or all-blank dashboard id is answered with a text result, not an error.
  if (!widgets.has_dashboard_id() || trim(widgets.dashboard_id().value()).empty()) {
    return TaskOutcome::list({text_result(kSource, "Dashboard ID is required for fetching dashboard widgets")});
  }
  try {
    // dashboard_assets always throws, so the task always ends in the catch, answering a text
    // result that names the error instead of throwing.
    dashboard_assets();
  } catch (const std::exception& error) {
    return TaskOutcome::list({text_result(
        kSource, std::string("Error executing Coralogix fetch dashboard widgets task: ") + error.what())});
  }
}

TaskOutcome CoralogixSourceManager::execute_fetch_dashboard_variables(const TimeRange& /*time_range*/,
                                                                      const CoralogixTask& task,
                                                                      const Connector* connector) const {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Coralogix"));
  const auto& variables = task.fetch_dashboard_variables();
  if (!variables.has_dashboard_id() || trim(variables.dashboard_id().value()).empty()) {
    // These are the same checks as the widgets task, but the answer is a single result rather than
    // a list.
    return TaskOutcome::one(text_result(kSource, "Dashboard ID is required for fetching dashboard variables"));
  }
  try {
    dashboard_assets();
  } catch (const std::exception& error) {
    return TaskOutcome::one(text_result(
        kSource, std::string("Error executing Coralogix fetch dashboard variables task: ") + error.what()));
  }
}

TaskOutcome CoralogixSourceManager::execute_fetch_alert_defs(const TimeRange& /*time_range*/,
                                                             const CoralogixTask& /*task*/,
                                                             const Connector* connector) const {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Coralogix"));
  try {
    AnswerItems definitions = processor_for(connector)->fetch_alert_defs();
    // A list the processor read in place is written as the body one definition at a time; the
    // count is taken before writing.
    if (definitions.has_list()) {
      // Written straight as the body's text, one definition at a time.
      const size_t count = definitions.size();
      JsonTextBytes body =
          api_body_text(definitions, Json{{"alert_defs", Json::array()}, {"count", count}}, {"alert_defs"});
      return TaskOutcome::one(api_answer(Json()), std::move(body));
    }
    // Otherwise the answer was read whole, and an object's first array under "data", "definitions"
    // or "alert_defs" becomes the list.
    const Json& answer = definitions.rest();
    Json list;
    if (answer.is_object()) {
      for (const char* key : {"data", "definitions", "alert_defs"}) {
        if (answer.contains(key) && answer[key].is_array()) {
          list = answer[key];
          break;
        }
      }
      // An object with no such array is taken as one definition, with count 1, and is also given
      // as raw_response.
      if (list.is_null()) {
        return TaskOutcome::one(api_answer({{"alert_defs", Json::array({answer})}, {"count", 1}, {"raw_response", answer}}));
      }
    } else {
      // A non-object answer with no list gives an empty list and count 0.
      list = Json::array();
    }
    const size_t count = list.size();
    return TaskOutcome::one(api_answer({{"alert_defs", std::move(list)}, {"count", count}}));
  } catch (const std::exception& error) {
    // A failed listing is the task's failure, never an empty list.
    throw ToolkitError(std::string("Error executing fetch alert definitions task: ") + error.what());
  }
}

}  // namespace morvane::toolkit
