/*
 * Registers the SigNoz task types and connector form, and runs each task against a
 * SignozApiProcessor built fresh from the connector's credentials for that call. Each execute_*
 * method checks its inputs, builds a link into the SigNoz web interface from the API URL, logs the
 * downstream request, calls the processor and shapes its answer into a TaskOutcome: an error
 * becomes a text result, an answer without a list is returned whole, and a listed answer is
 * written row by row as the body's text (api_body_text) instead of being copied. Series answers
 * free each series' points once written; most methods wrap any exception in a ToolkitError naming
 * the task.
 */
#include "families/signoz/signoz_source_manager.h"

#include "common/http/url.h"
#include "common/text.h"
#include "families/signoz/signoz_api_processor.h"
#include "families/signoz/apm_queries.h"
#include "families/signoz/dashboard_panels.h"
#include "families/signoz/dashboard_variables.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr Source kSource = protos::SIGNOZ;
// A dashboard sends at most this many panel requests.
constexpr size_t kMaxDashboardPanels = 100;

// A missing URL becomes "", which the processor's constructor refuses by throwing; a missing token
// becomes "", meaning no key.
std::unique_ptr<SignozApiProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Signoz connector");
  return std::make_unique<SignozApiProcessor>(arguments->value("signoz_api_url", ""),
                                              arguments->value("signoz_api_token", ""));
}

const Connector& require(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("Signoz"));
  return *connector;
}

// Empty text counts as absent, so a set but blank field behaves as an unset one, e.g. start_time
// "" leaves the window to its defaults.
template <class Wrapper>
std::optional<std::string> optional_text(bool has, const Wrapper& wrapper) {
  if (!has || wrapper.value().empty()) return std::nullopt;
  return wrapper.value();
}

std::string base_of(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  // Without credentials the base is "", so links become bare paths such as "/dashboard".
  return signoz_interface_base(arguments ? arguments->value("signoz_api_url", "") : std::string());
}

std::string window_query(const TimeRange& range) {
  // Task windows are in seconds and the interface expects milliseconds: a range [100, 160) gives
  // "startTime=100000&endTime=160000".
  return "startTime=" + std::to_string(range.time_geq() * 1000) + "&endTime=" + std::to_string(range.time_lt() * 1000);
}

std::string explorer_link(const std::string& base, std::string_view page, const std::string& query) {
  std::string link = base + std::string(page);
  // An empty query leaves the page bare with no "?"; callers appending "&" and a window rely on
  // the query being non-empty.
  if (!query.empty()) link += "?query=" + http::percent_encode(query);
  return link;
}

Json url_metadata(const std::string& link) { return Json{{"signoz_url", link}}; }

PlaybookTaskResult with_link(PlaybookTaskResult result, const std::string& link) {
  set_metadata(result, url_metadata(link));
  return result;
}

PlaybookTaskResult api_answer(std::string_view method, std::string_view path, Json body, const std::string& link) {
  ApiResponseSpec spec;
  spec.request_method = std::string(method);
  spec.request_url = std::string(path);
  spec.response_status = 200;
  spec.response_body = std::move(body);
  spec.metadata = url_metadata(link);
  return with_link(api_response_result(kSource, spec), link);
}

//! A query's rows as the task's answer: the head with the answer under
//! `data`, its rows written straight as the body's text; a page listing more
//! rows than were asked for keeps the first ones and says so.
TaskOutcome rows_answer(SignozRows& told, std::string_view path, std::string_view what, const std::string& link,
                        const std::vector<std::string>& rows_path = kSignozRowsPath) {
  // The head keeps status and message; the answer around the rows goes under `data`, so rows are
  // spliced at "data" followed by rows_path.
  Json frame = told.head;
  frame["data"] = told.rows.rest();
  // An answer read whole (no list found) is returned as the body as it stands.
  if (!told.rows.has_list()) return TaskOutcome::one(api_answer("POST", path, std::move(frame), link));
  std::vector<std::string> at = {"data"};
  at.insert(at.end(), rows_path.begin(), rows_path.end());
  const std::size_t kept = told.rows.size();
  const std::size_t listed = told.rows.listed();
  JsonTextBytes body = api_body_text(told.rows, frame, at);
  PlaybookTaskResult result = api_answer("POST", path, Json(), link);
  // E.g. limit 100 and a page listing 150 rows: kept 100, listed 150, and the metadata's `cut`
  // says 100 of 150 logs were given.
  if (listed > kept) {
    Json metadata = url_metadata(link);
    metadata["cut"] = items_cut_text(kept, listed, what);
    set_metadata(result, metadata);
  }
  return TaskOutcome::one(std::move(result), std::move(body));
}

//! A TIMESERIES result with its series written straight as text beside it.
std::pair<PlaybookTaskResult, JsonTextBytes> series_answer(const std::string& name, const std::string& expression,
                                                            std::vector<Series> series, const std::string& link) {
  TimeseriesText text;
  for (auto& one : series) {
    // Swapping with a temporary empties the series' points and releases their storage once its
    // text is written, so only the text stays in memory.
    text.add(one);
    Series().datapoints.swap(one.datapoints);
  }
  // The result itself carries no series; they travel only in the paired text.
  return {with_link(timeseries_result(kSource, name, expression, {}), link), text.take()};
}

//! The results of several series answers, each with its series' text.
TaskOutcome series_outcome(std::vector<std::pair<PlaybookTaskResult, JsonTextBytes>> answers) {
  std::vector<PlaybookTaskResult> results;
  std::vector<JsonTextBytes> texts;
  // Results and texts stay in step: texts[i] belongs to results[i].
  for (auto& [result, text] : answers) {
    results.push_back(std::move(result));
    texts.push_back(std::move(text));
  }
  TaskOutcome outcome = TaskOutcome::list(std::move(results));
  outcome.bulk_texts = std::move(texts);
  return outcome;
}

PlaybookTaskResult text_answer(std::string_view text, const std::string& link) {
  return with_link(text_result(kSource, text), link);
}

bool is_error_answer(const Json& answer) {
  // Any JSON that is neither an object nor a list (null, text, a number) is treated as a failure;
  // a list is never one.
  if (!answer.is_object()) return !answer.is_array();
  if (answer.contains("error")) return true;
  const auto status = answer.find("status");
  return status != answer.end() && status->is_string() && status->get<std::string>() == "error";
}

std::string error_of(const Json& answer, std::string_view fallback) {
  if (answer.is_object()) {
    // `error` is preferred over `message`, and only a non-empty string counts; otherwise the
    // fallback alone is returned.
    for (const char* key : {"error", "message"}) {
      const auto found = answer.find(key);
      if (found != answer.end() && found->is_string() && !found->get<std::string>().empty()) {
        const std::string& text = found->get_ref<const std::string&>();
        // A message that already names what failed is told once.
        if (text.rfind(fallback, 0) == 0) return text;
        return std::string(fallback) + ": " + text;
      }
    }
  }
  return std::string(fallback);
}

std::vector<std::string> json_list(const std::string& text, std::string_view what) {
  std::vector<std::string> items;
  // Blank or whitespace-only text is simply no list; only non-blank text that is not a JSON list
  // is logged.
  if (trim(text).empty()) return items;
  auto parsed = http::parse_json(text, 16);
  if (!parsed || !parsed->is_array()) {
    log_warning(std::string(what) + (parsed ? "not a list" : parsed.error()));
    return items;
  }
  // Non-string entries are skipped without notice, so ["a", 1, "b"] gives a and b.
  for (const auto& entry : *parsed) {
    if (entry.is_string()) items.push_back(entry.get<std::string>());
  }
  return items;
}

std::vector<std::string> service_names(const Json& services) {
  std::vector<std::string> names;
  const Json* list = &services;
  // Accepts both a bare list of services and an envelope listing them under `data`; anything else
  // gives no names.
  if (services.is_object() && services.contains("data")) list = &services["data"];
  if (!list->is_array()) return names;
  for (const auto& service : *list) {
    if (service.is_object() && service.contains("serviceName") && service["serviceName"].is_string()) {
      names.push_back(service["serviceName"].get<std::string>());
    }
  }
  return names;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& entry : items) text += (text.empty() ? "" : ", ") + entry;
  return text;
}

}  // namespace

std::string signoz_interface_base(std::string_view api_url) {
  std::string_view base = trim(api_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.size() >= 7 && base.substr(base.size() - 7) == "/api/v1") base.remove_suffix(7);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

SignozSourceManager::SignozSourceManager(TableBounds table_bounds) : table_bounds_(table_bounds) {
  using protos::LONG;
  using protos::STRING;
  using ResultType = protos::playbooks::PlaybookTaskResultType;
  source = kSource;
  task_proto = &SignozTask::default_instance();
  // Each task type maps to its executor, result type, display name, category and form fields;
  // registering a type twice keeps the later entry.
  const auto entry = [this](int type, Executor executor, ResultType result, std::string name, std::string category,
                            std::vector<protos::FormField> fields) {
    task_type_callable_map[type] =
        TaskTypeEntry{std::move(executor), {}, result, std::move(name), std::move(category), std::move(fields)};
  };
  entry(SignozTask::CLICKHOUSE_QUERY, bind(this, &SignozSourceManager::execute_clickhouse_query),
        ResultType::API_RESPONSE, "Execute Clickhouse Query", "Metrics",
        {form_field("query", "Query", STRING),
         with_default(form_field("request_type", "Request Type", STRING, true), "traces")});
  entry(SignozTask::BUILDER_QUERY, bind(this, &SignozSourceManager::execute_builder_query), ResultType::TIMESERIES,
        "Execute Query Builder Query", "Metrics",
        {form_field("builder_queries", "Builder Queries (JSON)", STRING), form_field("step", "Step", LONG, true),
         with_default(form_field("panel_type", "Panel Type", STRING, true), "table")});
  entry(SignozTask::DASHBOARD_DATA, bind(this, &SignozSourceManager::execute_dashboard_data),
        ResultType::TIMESERIES, "Get Dashboard Data", "Dashboard",
        {form_field("dashboard_name", "Dashboard Name", STRING), form_field("step", "Step", LONG, true),
         form_field("panel_type", "Panel Type", STRING, true),
         with_default(form_field("variables_json", "Variables (JSON)", STRING, true), "{}")});
  entry(SignozTask::FETCH_DASHBOARDS, bind(this, &SignozSourceManager::execute_fetch_dashboards),
        ResultType::API_RESPONSE, "Fetch Dashboards", "Dashboard", {});
  entry(SignozTask::FETCH_DASHBOARD_DETAILS, bind(this, &SignozSourceManager::execute_fetch_dashboard_details),
        ResultType::API_RESPONSE, "Fetch Dashboard Details", "Dashboard",
        {form_field("dashboard_id", "Dashboard ID", STRING)});
  entry(SignozTask::FETCH_SERVICES, bind(this, &SignozSourceManager::execute_fetch_services),
        ResultType::API_RESPONSE, "Fetch Services", "Services",
        {form_field("start_time", "Start Time", STRING, true), form_field("end_time", "End Time", STRING, true),
         form_field("duration", "Duration", STRING, true)});
  entry(SignozTask::FETCH_APM_METRICS, bind(this, &SignozSourceManager::execute_fetch_apm_metrics),
        ResultType::TIMESERIES, "Fetch APM Metrics", "Metrics",
        {form_field("service_name", "Service Name", STRING), form_field("start_time", "Start Time", STRING, true),
         form_field("end_time", "End Time", STRING, true),
         with_default(form_field("window", "Window", STRING, true), "1m"),
         form_field("operation_names", "Operation Names (JSON list)", STRING, true),
         form_field("metrics", "Metrics (JSON list)", STRING, true), form_field("duration", "Duration", STRING, true)});
  entry(SignozTask::FETCH_LOGS, bind(this, &SignozSourceManager::execute_fetch_logs), ResultType::API_RESPONSE,
        "Fetch Logs", "Logs",
        {form_field("filter_expression", "Filter Expression", STRING, true),
         form_field("start_time", "Start Time", STRING, true), form_field("end_time", "End Time", STRING, true),
         form_field("duration", "Duration", STRING, true), with_default(form_field("limit", "Limit", LONG, true), 100)});
  entry(SignozTask::FETCH_LOGS_FOR_TRACE, bind(this, &SignozSourceManager::execute_fetch_logs_for_trace),
        ResultType::API_RESPONSE, "Fetch Logs for Trace", "Logs",
        {form_field("trace_id", "Trace ID", STRING), with_default(form_field("limit", "Limit", LONG, true), 10)});
  entry(SignozTask::FETCH_TRACES, bind(this, &SignozSourceManager::execute_fetch_traces), ResultType::API_RESPONSE,
        "Fetch Traces", "Traces",
        {form_field("filter_expression", "Filter Expression", STRING, true),
         form_field("start_time", "Start Time", STRING, true), form_field("end_time", "End Time", STRING, true),
         form_field("duration", "Duration", STRING, true), with_default(form_field("limit", "Limit", LONG, true), 100)});
  entry(SignozTask::FETCH_ALERT_RULES, bind(this, &SignozSourceManager::execute_fetch_alert_rules),
        ResultType::API_RESPONSE, "Fetch Alert Rules", "Alerts", {});

  FormConfig config;
  config.name = "Signoz API";
  config.description = "Connect to a SigNoz server with its API URL and, when it asks for one, an API key.";
  // The token field is marked sensitive and optional; only the URL is required.
  config.form_fields = {
      {"SIGNOZ_API_URL", form_field("signoz_api_url", "API URL", STRING, false, "e.g. https://signoz.example.com")},
      {"SIGNOZ_API_TOKEN", sensitive(form_field("signoz_api_token", "API Token", STRING, true))},
  };
  connector_form_configs = {config};
  connector_type_details = {"SIGNOZ", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> SignozSourceManager::get_connector_processor(const Connector& connector,
                                                                       const Json&) const {
  return processor_for(connector);
}

TaskOutcome SignozSourceManager::execute_clickhouse_query(const TimeRange& time_range, const SignozTask& signoz_task,
                                                          const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.clickhouse_query();
  // The query is checked only for being blank; its text goes to SigNoz as given.
  const std::string query = task.query().value();
  if (trim(query).empty()) throw ToolkitError("Task execution Failed:: Clickhouse query must be provided.");
  std::string request_type = task.has_request_type() && !task.request_type().value().empty()
                                 ? task.request_type().value()
                                 : "traces";
  // Any other request type is logged (cut to 100 characters) and replaced, so the call always
  // sends "logs" or "traces".
  if (request_type != "logs" && request_type != "traces") {
    log_warning("Invalid request_type '" + cut_for_log(request_type, 100) + "', using 'traces'");
    request_type = "traces";
  }
  // The query is non-empty here, so the link already has "?query=" and the window can follow with
  // "&".
  const std::string link =
      explorer_link(base_of(connector), "/metrics-explorer/explorer", query) + "&" + window_query(time_range);
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz CLICKHOUSE_QUERY, Account -> {}, "
                           "Query -> {}, Request_Type -> {}",
                           {account_text(connector), query, request_type});
    // A new processor per call: no connection or state is shared between tasks.
    auto processor = processor_for(connector);
    AnswerItems answer = processor->query_clickhouse_rows(query, time_range.time_geq() * 1000,
                                                          time_range.time_lt() * 1000, request_type);
    const Json& rest = answer.rest();
    // Checked before has_list(), so an error object wins even if the answer was otherwise
    // readable.
    if (is_error_answer(rest)) {
      return TaskOutcome::one(text_answer(error_of(rest, "Failed to execute Clickhouse query"), link));
    }
    if (!answer.has_list()) return TaskOutcome::one(api_answer("POST", "/api/v5/query_range", rest, link));
    // The rows are written straight as the body's text, one at a time.
    JsonTextBytes body = api_body_text(answer, ItemsShape{kSignozRowsPath});
    return TaskOutcome::one(api_answer("POST", "/api/v5/query_range", Json(), link), std::move(body));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Signoz task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_builder_query(const TimeRange& time_range, const SignozTask& signoz_task,
                                                       const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  try {
    const auto& task = signoz_task.builder_query();
    // Parsed with a nesting limit of 64; a parse failure's reason is put into the thrown message.
    auto queries = http::parse_json(task.builder_queries().value(), 64);
    if (!queries) throw ToolkitError("builder_queries is not JSON: " + queries.error());
    if (!queries->is_object() || queries->empty()) throw ToolkitError("builder_queries must be a JSON object of queries");
    const int64_t span = time_range.time_lt() - time_range.time_geq();
    // The span is in seconds; an empty or inverted window is refused before any request.
    if (span <= 0) throw ToolkitError("the time window is empty");
    // A step of zero or less counts as unset and is derived from the span by
    // calculate_timeseries_bucket_size.
    const int64_t step = task.has_step() && task.step().value() > 0 ? task.step().value()
                                                                    : calculate_timeseries_bucket_size(span);
    const std::string panel_type =
        task.has_panel_type() && !task.panel_type().value().empty() ? task.panel_type().value() : "table";
    std::string query_name = "Builder Query";
    // The object is non-empty (checked above), so begin() is valid; the first query in the
    // object's iteration order names the result and supplies any legend.
    const Json& first = queries->begin().value();
    if (first.is_object() && first.contains("queryName") && first["queryName"].is_string()) {
      query_name = first["queryName"].get<std::string>();
    }
    Json payload = {{"start", time_range.time_geq() * 1000},
                    {"end", time_range.time_lt() * 1000},
                    {"step", step},
                    {"variables", Json::object()},
                    {"compositeQuery",
                     {{"queryType", "builder"}, {"panelType", panel_type}, {"builderQueries", *queries}}}};
    const std::string link = explorer_link(base_of(connector), "/metrics-explorer/explorer", queries->dump()) + "&" +
                             window_query(time_range);
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz BUILDER_QUERY, Account -> {}, "
                           "Panel_Type -> {}, Step -> {}",
                           {account_text(connector), panel_type, std::to_string(step)});
    auto processor = processor_for(connector);
    constexpr std::chrono::seconds kBuilderTimeout{30};
    const auto failed = [&link](const Json& rest) {
      return TaskOutcome::one(text_answer(error_of(rest, "Failed to execute builder query"), link));
    };
    // Only graph and table panels are read as series; other panel types take the generic path
    // below.
    if (panel_type == "graph" || panel_type == "table") {
      // The series are read as the answer is parsed, their points compactly,
      // and written straight as the result's text.
      signoz::SeriesAnswer answer = processor->query_range_v4_series(payload, kBuilderTimeout);
      if (is_error_answer(answer.rest)) return failed(answer.rest);
      auto series = signoz::answer_series(answer);
      // Graph series each gain panel_title and, when the first query has a text legend, a legend
      // label.
      if (panel_type == "graph") {
        for (auto& one : series) {
          one.labels.emplace_back("panel_title", query_name);
          if (first.is_object() && first.contains("legend") && first["legend"].is_string()) {
            one.labels.emplace_back("legend", first["legend"].get<std::string>());
          }
        }
        auto [result, text] = series_answer(query_name, query_name, std::move(series), link);
        return TaskOutcome::one(std::move(result), std::move(text));
      }
      TableSpec table;
      table.raw_query = queries->dump();
      table.searchable = true;
      // One row a point, each naming its columns again: the table is held
      // to its bounds, the points past them counted, not written.
      BoundedTableRows rows(table_bounds_);
      // `listed` counts every point of every series, including those past the bounds, so the cut
      // notice can say how many were left out.
      std::size_t listed = 0;
      for (auto& one : series) {
        listed += one.datapoints.size();
        for (const auto& [timestamp, value] : one.datapoints) {
          // Once full, the rest of this series is skipped, but later series are still counted and
          // freed.
          if (rows.full()) break;
          Row row = {Column{"timestamp_ms", std::to_string(timestamp), std::nullopt},
                     Column{"value", Json(value).dump(), std::nullopt}};
          for (const auto& [name, label] : one.labels) row.push_back(Column{name, label, std::nullopt});
          rows.add(row);
        }
        // Releases the series' points as soon as they are turned into rows.
        Series().datapoints.swap(one.datapoints);
      }
      table.total_count = rows.count();
      PlaybookTaskResult result = with_link(table_result(kSource, table), link);
      rows.tell_cut(result, listed, "rows");
      return TaskOutcome::one(std::move(result), rows.take());
    }
    // Another panel's answer is the body: its first query's list (a list
    // panel's rows), else its results, read in place.
    const std::vector<ItemsShape> shapes = {ItemsShape{kSignozListPath}, ItemsShape{{"data", "result"}}};
    // The processor sets shape_read to the index of the shape used; it stays shapes.size() only
    // for an answer read whole, which returns before shapes[shape_read] is read.
    std::size_t shape_read = shapes.size();
    AnswerItems answer = processor->query_range_v4_items(payload, shapes, shape_read, kBuilderTimeout);
    const Json& rest = answer.rest();
    if (is_error_answer(rest)) return failed(rest);
    if (!answer.has_list()) return TaskOutcome::one(api_answer("POST", "/api/v4/query_range", rest, link));
    JsonTextBytes body = api_body_text(answer, shapes[shape_read]);
    return TaskOutcome::one(api_answer("POST", "/api/v4/query_range", Json(), link), std::move(body));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Signoz builder query task: ") + error.what());
  }
}

namespace {

//! The dashboard titled `name` among all dashboards with its widgets, read
//! from its details when the list leaves them out; nothing when none has
//! that title.
std::optional<Json> dashboard_titled(SignozApiProcessor& processor, const std::string& name) {
  AnswerItems answer = processor.fetch_dashboards();
  // Unlike a missing dashboard, a failed listing throws and ends the task.
  if (is_error_answer(answer.rest())) throw ToolkitError("Failed to fetch dashboards");
  // The dashboards are read one at a time; the one titled `name` is kept.
  std::optional<Json> titled;
  // Keeps only the first match; an entry's title is looked for under its `data` object when it has
  // one, else on the entry itself. The entry is moved out, so callers pass entries they no longer
  // need.
  const auto look = [&](Json& entry) {
    if (titled || !entry.is_object()) return;
    const Json& data = entry.contains("data") && entry["data"].is_object() ? entry["data"] : entry;
    if (data.contains("title") && data["title"] == name) titled = std::move(entry);
  };
  if (answer.has_list()) {
    answer.for_each(look);
  } else {
    const Json& whole = answer.rest();
    const Json& list = whole.is_object() && whole.contains("data") ? whole["data"] : whole;
    if (!list.is_array()) return std::nullopt;
    // A whole answer is const, so each entry is copied before being handed to look, which may move
    // from it.
    for (const auto& entry : list) {
      Json copy = entry;
      look(copy);
    }
  }
  if (!titled) return std::nullopt;
  const Json& found = *titled;
  const Json& data = found.contains("data") && found["data"].is_object() ? found["data"] : found;
  // A listed dashboard that already holds widgets needs no detail request.
  if (data.contains("widgets")) return titled;
  const Json id = found.contains("uuid") ? found["uuid"] : found.value("id", Json());
  if (id.is_null()) return titled;
  // A non-text id is sent as its JSON text, e.g. 42 becomes "42"; details that are not an object
  // fall back to the listed entry.
  if (auto details = processor.fetch_dashboard_details(id.is_string() ? id.get<std::string>() : id.dump())) {
    if (details->is_object()) return details;
  }
  return titled;
}

}  // namespace

TaskOutcome SignozSourceManager::execute_dashboard_data(const TimeRange& time_range, const SignozTask& signoz_task,
                                                        const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.dashboard_data();
  const std::string name = task.dashboard_name().value();
  if (trim(name).empty()) throw ToolkitError("Task execution Failed:: Dashboard name must be provided.");
  std::string link = base_of(connector) + "/dashboard";
  try {
    Json overrides = Json::object();
    if (task.has_variables_json() && !trim(task.variables_json().value()).empty()) {
      auto parsed = http::parse_json(task.variables_json().value(), 16);
      // Parsed with a nesting limit of 16; anything but an object, or text that is not JSON, stops
      // the task.
      if (!parsed || !parsed->is_object()) throw ToolkitError("variables_json must be a JSON object");
      overrides = std::move(*parsed);
    }
    const int64_t span = time_range.time_lt() - time_range.time_geq();
    if (span <= 0) throw ToolkitError("the time window is empty");
    const int64_t step = task.has_step() && task.step().value() > 0 ? task.step().value()
                                                                    : calculate_timeseries_bucket_size(span);
    // A non-empty panel type overrides every widget's own type, e.g. "graph" makes each panel be
    // queried as a graph.
    const std::string forced =
        task.has_panel_type() ? std::string(trim(task.panel_type().value())) : std::string();
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz DASHBOARD_DATA, Account -> {}, "
                           "Dashboard -> {}, Step -> {}",
                           {account_text(connector), name, std::to_string(step)});
    auto processor = processor_for(connector);
    const auto dashboard = dashboard_titled(*processor, name);
    if (!dashboard) return TaskOutcome::one(text_answer("Dashboard '" + name + "' not found", link));
    const Json& data = dashboard->contains("data") && (*dashboard)["data"].is_object() ? (*dashboard)["data"]
                                                                                       : *dashboard;
    // The link points at the dashboard only when its uuid is text; otherwise it stays at the
    // dashboard list, without a window.
    if (dashboard->contains("uuid") && (*dashboard)["uuid"].is_string()) {
      link += "/" + http::percent_encode((*dashboard)["uuid"].get<std::string>()) + "?" + window_query(time_range);
    }
    // Dashboard defaults merged with the task's overrides; these values fill the panels' queries
    // and travel in every payload.
    const Json variables = signoz::dashboard_variable_values(data, overrides);

    std::vector<std::pair<PlaybookTaskResult, JsonTextBytes>> results;
    const Json widgets = data.contains("widgets") && data["widgets"].is_array() ? data["widgets"] : Json::array();
    size_t sent = 0;
    for (const auto& widget : widgets) {
      const std::string title = widget.is_object() && widget.contains("title") && widget["title"].is_string()
                                    ? widget["title"].get<std::string>()
                                    : std::string("Panel");
      const bool typed = widget.is_object() && widget.contains("panelTypes") && widget["panelTypes"].is_string();
      const auto own_kind = signoz::panel_kind(typed ? widget["panelTypes"].get<std::string>() : std::string());
      const auto kind = forced.empty() ? own_kind : signoz::panel_kind(forced);
      // Panels whose kind is not recognised, or that have no builder queries, are skipped without
      // using up the panel allowance.
      if (!kind) continue;
      const auto queries = signoz::panel_builder_queries(widget, variables, step);
      if (!queries) continue;
      // Post-increment: panels 1 to 100 are sent, and the 101st eligible panel logs the warning
      // and stops the loop.
      if (sent++ >= kMaxDashboardPanels) {
        log_warning("Dashboard '" + name + "' has more than " + std::to_string(kMaxDashboardPanels) +
                    " panels; the rest are left out");
        break;
      }
      const Json payload = {{"start", time_range.time_geq() * 1000},
                            {"end", time_range.time_lt() * 1000},
                            {"step", step},
                            {"variables", variables},
                            {"compositeQuery",
                             {{"queryType", "builder"}, {"panelType", *kind}, {"builderQueries", *queries}}}};
      // Uses the processor's default timeout of 120 seconds for each panel.
      signoz::SeriesAnswer answer = processor->query_range_v4_series(payload);
      // One failing panel is logged and skipped; the task fails only when no panel gives data.
      if (is_error_answer(answer.rest)) {
        log_warning("Signoz panel '" + title + "' failed: " + error_of(answer.rest, "query range"));
        continue;
      }
      auto series = signoz::panel_series(*kind, answer, title);
      if (series.empty()) continue;
      results.push_back(series_answer(title, name + " / " + title, std::move(series), link));
    }
    if (results.empty()) {
      return TaskOutcome::one(text_answer("No timeseries data could be extracted from dashboard: " + name, link));
    }
    return series_outcome(std::move(results));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while executing Signoz dashboard data task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_dashboards(const TimeRange&, const SignozTask&,
                                                          const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const std::string link = base_of(connector) + "/dashboard";
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_DASHBOARDS, Account -> {}",
                           {account_text(connector)});
    AnswerItems answer = processor_for(connector)->fetch_dashboards();
    const Json& rest = answer.rest();
    // Taken before the error check: a listed answer whose rest is a list means the list was the
    // answer itself.
    const bool bare = answer.has_list() && rest.is_array();
    if (is_error_answer(rest)) return TaskOutcome::one(text_answer("Failed to fetch dashboards", link));
    if (!answer.has_list()) {
      // A bare list read whole is wrapped under `dashboards`; an object is returned as SigNoz sent
      // it.
      Json body = rest.is_array() ? Json{{"dashboards", rest}} : rest;
      return TaskOutcome::one(api_answer("GET", "/api/v1/dashboards", std::move(body), link));
    }
    // Written straight as the body's text, one dashboard at a time; a bare
    // list is given under dashboards.
    JsonTextBytes body = bare ? api_body_text(answer, ItemsShape{}, nullptr, "dashboards")
                              : api_body_text(answer, ItemsShape{{"data"}});
    return TaskOutcome::one(api_answer("GET", "/api/v1/dashboards", Json(), link), std::move(body));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing fetch dashboards task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_dashboard_details(const TimeRange& time_range,
                                                                 const SignozTask& signoz_task,
                                                                 const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const std::string id = signoz_task.fetch_dashboard_details().dashboard_id().value();
  if (trim(id).empty()) throw ToolkitError("Dashboard ID must be provided.");
  // The id is percent-encoded into the link, so ids with "/" or spaces stay one path segment.
  const std::string link =
      base_of(connector) + "/dashboard/" + http::percent_encode(id) + "?" + window_query(time_range);
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_DASHBOARD_DETAILS, Account -> {}, "
                           "Dashboard_Id -> {}",
                           {account_text(connector), id});
    auto processor = processor_for(connector);
    auto details = processor->fetch_dashboard_details(id);
    // No details (e.g. a 404) and a null body both give a text result rather than an error.
    if (!details || details->is_null()) {
      return TaskOutcome::one(text_answer("Failed to fetch dashboard details for ID: " + id, link));
    }
    // Details that are not an object are wrapped under `data` so variables_extracted can be added
    // beside them.
    Json body = details->is_object() ? *details : Json{{"data", *details}};
    // Variable extraction is optional: its failure is logged and the details are returned without
    // it.
    try {
      body["variables_extracted"] = signoz::extract_dashboard_variables(*processor, *details);
    } catch (const std::exception& error) {
      log_warning("Failed to extract Signoz dashboard variables for " + id + ": " + error.what());
    }
    return TaskOutcome::one(api_answer("GET", "/api/v1/dashboards/" + http::percent_encode(id), std::move(body), link));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing dashboard details task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_services(const TimeRange&, const SignozTask& signoz_task,
                                                        const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.fetch_services();
  const std::string link = base_of(connector) + "/services";
  try {
    const auto start = optional_text(task.has_start_time(), task.start_time());
    const auto end = optional_text(task.has_end_time(), task.end_time());
    const auto duration = optional_text(task.has_duration(), task.duration());
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_SERVICES, Account -> {}, "
                           "Start_Time -> {}, End_Time -> {}, Duration -> {}",
                           {account_text(connector), start.value_or(""), end.value_or(""),
                            duration.value_or("")});
    AnswerItems services = processor_for(connector)->fetch_services(start, end, duration);
    const Json& rest = services.rest();
    // An answer read whole is either an error (text result) or returned as it stands.
    if (!services.has_list()) {
      if (is_error_answer(rest)) return TaskOutcome::one(text_answer(error_of(rest, "Failed to fetch services"), link));
      return TaskOutcome::one(api_answer("POST", "/api/v1/services", rest, link));
    }
    if (rest.is_object() && is_error_answer(rest)) {
      return TaskOutcome::one(text_answer(error_of(rest, "Failed to fetch services"), link));
    }
    // The services are written straight as the body's text, under data as
    // SigNoz's envelope has them (a bare list is given one).
    const Json frame = rest.is_object() ? rest : Json{{"data", Json::array()}};
    JsonTextBytes body = api_body_text(services, frame, {"data"});
    return TaskOutcome::one(api_answer("POST", "/api/v1/services", Json(), link), std::move(body));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing services task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_apm_metrics(const TimeRange&, const SignozTask& signoz_task,
                                                           const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.fetch_apm_metrics();
  const std::string service = task.service_name().value();
  if (trim(service).empty()) throw ToolkitError("Service name must be provided.");
  const std::string link = base_of(connector) + "/services/" + http::percent_encode(service);
  try {
    const auto operations = json_list(task.operation_names().value(), "Invalid operation_names JSON: ");
    auto metrics = json_list(task.metrics().value(), "Invalid metrics JSON: ");
    if (metrics.empty()) metrics = signoz::default_apm_metrics();
    // An empty or unset window means "1m"; a window step_seconds cannot read falls back to 60
    // seconds.
    const std::string window_text = task.has_window() && !task.window().value().empty() ? task.window().value() : "1m";
    const int64_t step = signoz::step_seconds(window_text).value_or(60);
    // Without start, end or duration the window is the last 3 hours.
    const SignozWindow window =
        signoz_window(optional_text(task.has_start_time(), task.start_time()),
                      optional_text(task.has_end_time(), task.end_time()),
                      optional_text(task.has_duration(), task.duration()), 3, signoz_now());
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_APM_METRICS, Account -> {}, "
                           "Service -> {}, Metrics -> {}, Step -> {}",
                           {account_text(connector), service, joined(metrics), std::to_string(step)});
    auto processor = processor_for(connector);

    std::vector<std::string> known;
    {
      // The service list is fetched over its own default window, only to check the name.
      AnswerItems services = processor->fetch_services(std::nullopt, std::nullopt, std::nullopt);
      if (services.has_list()) {
        services.for_each([&](const Json& one) {
          if (one.is_object() && one.contains("serviceName") && one["serviceName"].is_string()) {
            known.push_back(one["serviceName"].get<std::string>());
          }
        });
      } else {
        known = service_names(services.rest());
      }
    }
    // An unknown service only logs a warning; the metrics are still queried.
    if (std::find(known.begin(), known.end(), service) == known.end()) {
      std::vector<std::string> similar;
      const std::string wanted = ascii_lower(service);
      for (const auto& name : known) {
        const std::string lower = ascii_lower(name);
        // Case-insensitive containment either way: "checkout" and "Checkout-API" are similar, as
        // are "checkout-api" and "api".
        if (lower.find(wanted) != std::string::npos || wanted.find(lower) != std::string::npos) similar.push_back(name);
      }
      log_warning("Service '" + service + "' not found. Similar services: [" + joined(similar) + "]");
    }

    std::vector<std::pair<PlaybookTaskResult, JsonTextBytes>> results;
    std::optional<std::string> first_failure;
    for (const auto& metric : metrics) {
      // Unknown metric names yield no queries and are logged and skipped.
      auto queries = signoz::apm_builder_queries(metric, service, operations, step);
      if (!queries) {
        log_warning("Unknown APM metric: " + cut_for_log(metric, 100));
        continue;
      }
      // The window is in seconds; the payload takes milliseconds.
      const Json payload = {{"start", window.start * 1000},
                            {"end", window.end * 1000},
                            {"step", step},
                            {"variables", Json::object()},
                            {"formatForWeb", false},
                            {"compositeQuery",
                             {{"queryType", "builder"},
                              {"panelType", "graph"},
                              {"fillGaps", signoz::apm_fill_gaps(metric)},
                              {"builderQueries", *queries}}}};
      // The series are read as the answer is parsed, their points
      // compactly, and written straight as the result's text.
      signoz::SeriesAnswer answer = processor->query_range_v4_series(payload);
      const Json& rest = answer.rest;
      if (is_error_answer(rest)) {
        const std::string failure = "APM metric " + metric + " failed: " + error_of(rest, "query range");
        log_warning(failure);
        // Only the first failure is kept, to be thrown if no metric succeeds.
        if (!first_failure) first_failure = failure;
        continue;
      }
      // An answer without data.result is skipped without a warning.
      if (!rest.contains("data") || !rest["data"].is_object() || !rest["data"].contains("result")) continue;
      const std::string display = signoz::apm_display_name(metric);
      results.push_back(series_answer(display + " - " + service, display + " for service: " + service,
                                      signoz::apm_series(metric, answer, service), link));
    }
    // Every metric refused (a revoked key, say) is that failure, not "nothing to convert".
    if (results.empty() && first_failure) throw ToolkitError(*first_failure);
    // Reached when every metric was unknown or lacked data.result, with none refused by SigNoz.
    if (results.empty()) return TaskOutcome::one(text_answer("Failed to convert APM metrics to timeseries format", link));
    return series_outcome(std::move(results));
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing APM metrics task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_logs(const TimeRange&, const SignozTask& signoz_task,
                                                    const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.fetch_logs();
  const auto filter = optional_text(task.has_filter_expression(), task.filter_expression());
  const std::string link = explorer_link(base_of(connector), "/logs/logs-explorer", filter.value_or(""));
  try {
    // A limit of zero or less counts as unset, giving 100.
    const int64_t limit = task.has_limit() && task.limit().value() > 0 ? task.limit().value() : 100;
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_LOGS, Account -> {}, "
                           "Filter -> {}, Limit -> {}",
                           {account_text(connector), filter.value_or(""), std::to_string(limit)});
    SignozRows answer = processor_for(connector)->fetch_logs_with_filter(
        filter, optional_text(task.has_start_time(), task.start_time()),
        optional_text(task.has_end_time(), task.end_time()), optional_text(task.has_duration(), task.duration()),
        limit);
    // The head carries status "error" when the query failed, so the answer holds nothing to list.
    if (is_error_answer(answer.head)) {
      return TaskOutcome::one(text_answer(error_of(answer.head, "Failed to fetch logs"), link));
    }
    return rows_answer(answer, "/api/v5/query_range", "logs", link);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing fetch logs task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_logs_for_trace(const TimeRange&, const SignozTask& signoz_task,
                                                              const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.fetch_logs_for_trace();
  const std::string trace_id = task.trace_id().value();
  if (trim(trace_id).empty()) throw ToolkitError("Trace ID is required for fetch logs for trace task");
  const std::string link = base_of(connector) + "/trace/" + http::percent_encode(trace_id);
  try {
    // Zero or negative limits fall back to 10.
    const int64_t limit = task.has_limit() && task.limit().value() > 0 ? task.limit().value() : 10;
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_LOGS_FOR_TRACE, Account -> {}, "
                           "Trace_Id -> {}, Limit -> {}",
                           {account_text(connector), trace_id, std::to_string(limit)});
    SignozRows answer = processor_for(connector)->fetch_logs_for_trace_id(trace_id, limit);
    if (is_error_answer(answer.head)) {
      return TaskOutcome::one(text_answer(error_of(answer.head, "Failed to fetch logs for trace"), link));
    }
    // These rows come from a v4 list panel, so they are spliced at the list path instead of the v5
    // rows path.
    return rows_answer(answer, "/api/v4/query_range", "logs", link, kSignozListPath);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing fetch logs for trace task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_traces(const TimeRange&, const SignozTask& signoz_task,
                                                      const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const auto& task = signoz_task.fetch_traces();
  const auto filter = optional_text(task.has_filter_expression(), task.filter_expression());
  const std::string link = explorer_link(base_of(connector), "/traces-explorer", filter.value_or(""));
  try {
    const int64_t limit = task.has_limit() && task.limit().value() > 0 ? task.limit().value() : 100;
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_TRACES, Account -> {}, "
                           "Filter -> {}, Limit -> {}",
                           {account_text(connector), filter.value_or(""), std::to_string(limit)});
    SignozRows answer = processor_for(connector)->fetch_traces_with_filters(
        filter, optional_text(task.has_start_time(), task.start_time()),
        optional_text(task.has_end_time(), task.end_time()), optional_text(task.has_duration(), task.duration()),
        limit);
    if (is_error_answer(answer.head)) {
      return TaskOutcome::one(text_answer(error_of(answer.head, "Failed to fetch traces"), link));
    }
    // "spans" names what the cut notice counts.
    return rows_answer(answer, "/api/v5/query_range", "spans", link);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error executing fetch traces task: ") + error.what());
  }
}

TaskOutcome SignozSourceManager::execute_fetch_alert_rules(const TimeRange&, const SignozTask&,
                                                           const Connector* signoz_connector) const {
  const Connector& connector = require(signoz_connector);
  const std::string link = base_of(connector) + "/alerts";
  Json body;
  try {
    // The account is not logged for this task, unlike the others.
    log_downstream_request("Playbook Task Downstream Request: Type -> Signoz FETCH_ALERT_RULES", {});
    AnswerItems answer = processor_for(connector)->fetch_alert_rules();
    if (answer.has_list()) {
      // Written straight as the body's text, one rule at a time. The rules
      // are given once, under alert_rules: the answer around them stays in
      // raw_response without its list, never a second copy of every rule.
      Json raw = answer.rest();
      // The rules sit under data.rules; removing them leaves the surrounding answer in
      // raw_response without a second copy of every rule.
      if (raw.is_object()) raw["data"].erase("rules");
      // The count is how many rules were kept, taken before the answer is written out.
      const std::size_t count = answer.size();
      JsonTextBytes text = api_body_text(
          answer, Json{{"alert_rules", Json::array()}, {"count", count}, {"raw_response", std::move(raw)}},
          {"alert_rules"});
      return TaskOutcome::one(api_answer("GET", "/api/v1/rules", Json(), link), std::move(text));
    }
    const Json& whole = answer.rest();
    // An answer without a rules list is returned whole in raw_response with a count of 0.
    body = Json{{"alert_rules", Json::array()}, {"count", 0}, {"raw_response", whole}};
  } catch (const std::exception& error) {
    // Unlike the other tasks, a failure here is not thrown: it becomes an answer carrying `error`,
    // no rules and a count of 0.
    body = Json{{"error", std::string("Error executing fetch alert rules task: ") + error.what()},
                {"alert_rules", Json::array()},
                {"count", 0}};
  }
  return TaskOutcome::one(api_answer("GET", "/api/v1/rules", std::move(body), link));
}

}  // namespace morvane::toolkit
