/*
 * Registers the New Relic tasks and connector form, and runs each task against a GraphQL connector
 * built fresh for that call from the connector's stored credentials. Metric tasks prepare NRQL for
 * the task's time range, read it and turn the answer into series. For each nonzero offset they
 * rerun the query over a window shifted back by that many seconds and tag those series with
 * offset_seconds. APM summaries merge a catalogue's base queries with the chosen sort order's
 * overrides and answer one result per query, either a time series or a bar-chart table, with its
 * text stored alongside. The metric and summary tasks raise failures as ToolkitError with a task
 * prefix, the widget listing answers its error as text, and the dashboard-variable and
 * alert-condition tasks answer API-response results with status 200, 404 or 500.
 */
#include "families/new_relic/new_relic_source_manager.h"

#include <iterator>

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/playbooks_client.h"
#include "core/utils/static_mappings.h"
#include "core/utils/toolkit_log.h"
#include "families/new_relic/new_relic_graphql_connector.h"
#include "families/new_relic/nrql_text.h"

namespace morvane::toolkit {

namespace {

using namespace newrelic;

// Every result built in this file is tagged with this source.
constexpr Source kSource = protos::NEW_RELIC;
//! Alert-condition pages read at most: a cursor that never ends stops here.
constexpr int kMaxConditionPages = 1000;

// A key missing from the credentials dict becomes an empty string, and no credentials at all
// throws ToolkitError. Each task calls this itself, so tasks never share a connector.
std::unique_ptr<NewRelicGraphQlConnector> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the New Relic connector");
  auto processor = std::make_unique<NewRelicGraphQlConnector>(
      arguments->value("nr_api_key", ""), arguments->value("nr_app_id", ""), arguments->value("nr_api_domain", ""));
  // A task's requests share one deadline.
  processor->set_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// Every execute_* method except the alert-condition one calls this first, so their bodies may
// dereference the connector without a further check.
void require(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("New Relic"));
}

// A non-object reply (arrays and null included) or an object with no keys counts as empty, and
// callers then answer a no-data text or skip the query.
bool empty_reply(const Json& reply) { return !reply.is_object() || reply.empty(); }

//! A time series result whose series are written straight as text.
TaskOutcome series_outcome(const std::string& name, const std::string& query, const std::vector<Series>& series) {
  // All series, main and offset alike, go into one text in the order given, and the result records
  // the name and the unshifted query.
  TimeseriesText text;
  for (const auto& one : series) text.add(one);
  return TaskOutcome::one(timeseries_result(kSource, name, query, {}), text.take());
}

// The range is half open: start is time_geq and end is time_lt. Both are cast to signed integers
// so that subtracting an offset cannot wrap. For the range 1000..4600 the window length is 3600.
int64_t start_of(const TimeRange& range) { return static_cast<int64_t>(range.time_geq()); }
int64_t end_of(const TimeRange& range) { return static_cast<int64_t>(range.time_lt()); }

// Zero offsets are dropped because a zero shift would only repeat the main window. For example,
// {0, 3600, 0} gives {3600}, and an empty field leads to no offset reads.
std::vector<uint32_t> nonzero(const google::protobuf::RepeatedField<uint32_t>& offsets) {
  std::vector<uint32_t> kept;
  for (const uint32_t offset : offsets) {
    if (offset != 0) kept.push_back(offset);
  }
  return kept;
}

// Every existing label with this name is overwritten, duplicates included. If there is none, one
// is appended, so each series ends up carrying the label.
void relabel(std::vector<Series>& series, const std::string& name, const std::string& value) {
  for (auto& one : series) {
    bool found = false;
    for (auto& [label, text] : one.labels) {
      if (label == name) {
        text = value;
        found = true;
      }
    }
    if (!found) one.labels.emplace_back(name, value);
  }
}

//! "'<text>'" with quotes and backslashes escaped for an NRQL string.
std::string nrql_quoted(const std::string& text) {
  // Example: ab'c becomes 'ab\'c'. A backslash is doubled the same way, so the text cannot end the
  // NRQL string early.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Only the first "{}" is replaced. A query without one comes back unchanged, and any second "{}"
// stays literal. Summaries use this to insert the quoted GUID.
std::string replace_braces(const std::string& query, const std::string& value) {
  std::string text = query;
  const size_t at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// The status is chosen by the caller (200, 404 or 500 below) and is not read from any response.
// Every such result is recorded as a POST to "graphql".
PlaybookTaskResult api_answer(uint64_t status, const Json& body) {
  ApiResponseSpec spec;
  spec.request_method = "POST";
  spec.request_url = "graphql";
  spec.response_status = status;
  spec.response_body = body;
  return api_response_result(kSource, spec);
}

//! Needs the hosted asset service, which the product never configures.
[[noreturn]] void application_assets() {
  const PrototypeClient client;
  throw ToolkitError("New Relic assets are not available");
}

// Any std::exception is rethrown as ToolkitError whose text is the prefix followed directly by the
// original message, which is why each prefix ends in ": ". Exceptions not derived from
// std::exception pass through untouched.
template <class Run>
TaskOutcome failing_as(const char* prefix, Run&& run) {
  try {
    return run();
  } catch (const std::exception& error) {
    throw ToolkitError(std::string(prefix) + error.what());
  }
}

//! The account of an application: its entity's, else the connector's.
std::optional<int64_t> account_of(NewRelicGraphQlConnector& processor, const std::string& guid) {
  // Any failure of the lookup is swallowed and treated as no account, so a bad GUID only triggers
  // the fallback rather than failing the summary. With nullopt, the request log names account_text
  // of the connector instead of a number.
  try {
    if (auto account = processor.get_entity_account_id(guid)) return account;
  } catch (const std::exception&) {
  }
  log_info("Could not retrieve account ID for entity GUID " + cut_for_log(guid, 200) + ", using connector account ID");
  return std::nullopt;
}

TaskOutcome summary(const TimeRange& range, const NewRelicTask::EntityApplicationApmSummary& task,
                    const Connector& connector, const NewRelicQueryCatalogue& catalogue, bool database) {
  const std::string guid = task.application_entity_guid().value();
  // An absent or empty sort_by falls back to "Most Time Consuming", the same default the form's
  // sort field offers.
  const std::string order = task.has_sort_by() && !task.sort_by().value().empty() ? task.sort_by().value()
                                                                                   : "Most Time Consuming";
  // The order's list is overlaid on the base queries by title. A matching title keeps its position
  // but takes the override's query text, and a new title is appended. Example: base A, B with
  // order list B', C gives A, B (with B' text), C. An order with no entry leaves the base list as
  // it is.
  std::vector<TitledQuery> queries = catalogue.base_queries;
  for (const auto& [name, sorted] : catalogue.sort_by_queries) {
    if (name != order) continue;
    for (const auto& query : sorted) {
      auto same = std::find_if(queries.begin(), queries.end(), [&](const auto& q) { return q.title == query.title; });
      if (same != queries.end()) {
        same->query = query.query;
      } else {
        queries.push_back(query);
      }
    }
  }
  // One connector serves both the account lookup and every query of this summary, so they all run
  // under the same task deadline.
  auto processor = processor_for(connector);
  const auto account = account_of(*processor, guid);
  const char* kind = database ? "NewRelicAPMDatabaseSummary" : "NewRelicAPMTransactionSummary";
  // Each view's series or rows are written straight as text beside its
  // result, read from the answer in place.
  TaskOutcome outcome;
  outcome.is_list = true;
  for (const auto& query : queries) {
    std::string value = nrql_quoted(guid);
    // For the database summary sorted by most time consuming, this title needs stored assets.
    // Reaching it ends the whole summary with an error, and the results already read are lost.
    if (database && order == "Most Time Consuming" && query.title == "Top 20 Database Operations") {
      application_assets();  // the application's name is read from its stored asset
    }
    // The chart type defaults to timeseries, and the first catalogue chart type whose metrics list
    // contains the title wins. bar_chart becomes a table; every other type is read as series, but
    // only "timeseries" sets the timeseries flag for prepare_summary_nrql.
    std::string chart = "timeseries";
    for (const auto& type : catalogue.chart_types) {
      if (std::find(type.metrics.begin(), type.metrics.end(), query.title) != type.metrics.end()) {
        chart = type.name;
        break;
      }
    }
    const std::string what = std::string(database ? "database query '" : "transaction query '") + query.title;
    // prepare is reused for the offset windows, so each shifted read gets the same GUID
    // substitution, chart flag and description as the main read.
    const auto prepare = [&](int64_t start, int64_t end) {
      return prepare_summary_nrql(replace_braces(query.query, value), start, end, chart == "timeseries", what);
    };
    const std::string nrql = prepare(start_of(range), end_of(range));
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Query -> {}",
                           {kind, account ? std::to_string(*account) : account_text(connector), nrql});
    const bool bar_chart = chart == "bar_chart";
    NrqlAnswer reply = processor->read_nrql_query(nrql, !bar_chart, account);
    // A query with no data adds no result, so its title simply does not appear in the outcome.
    if (empty_reply(reply.nrql)) continue;
    if (bar_chart) {
      TableRowsText rows;
      PlaybookTaskResult table = table_result(kSource, bar_chart_table(reply.items, query.title, rows));
      outcome.results.push_back(std::move(table));
      // bulk_texts is resized to the result count before writing so that it stays index-aligned
      // with results. A table with no rows keeps an empty text slot.
      outcome.bulk_texts.resize(outcome.results.size());
      if (rows.count() > 0) outcome.bulk_texts.back() = rows.take();
      continue;
    }
    std::vector<Series> series = apm_series(reply.items, reply.facets, query.title);
    // The first answer is dropped once its series are built, so it is not held in memory while the
    // offset reads run.
    reply = NrqlAnswer();
    // Example: for the range 1000..4600 with offset 300, the shifted read covers 700..4300. Its
    // series are tagged offset_seconds=300 and appended after the main ones.
    for (const uint32_t offset : nonzero(task.timeseries_offsets())) {
      NrqlAnswer shifted =
          processor->read_nrql_query(prepare(start_of(range) - offset, end_of(range) - offset), true, account);
      if (empty_reply(shifted.nrql)) continue;
      auto more = apm_series(shifted.items, shifted.facets, query.title);
      relabel(more, "offset_seconds", std::to_string(offset));
      series.insert(series.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // A result is added only when some series exist. Its title is the query title followed by the
    // order in brackets, such as "X (Most Time Consuming)", and it records the unshifted NRQL.
    if (!series.empty()) {
      TimeseriesText text;
      for (const auto& one : series) text.add(one);
      series = {};
      outcome.results.push_back(timeseries_result(kSource, query.title + " (" + order + ")", nrql, {}));
      outcome.bulk_texts.resize(outcome.results.size());
      outcome.bulk_texts.back() = text.take();
    }
  }
  // When no query produced a result, the task answers a single text naming the GUID and order
  // rather than an empty list.
  if (outcome.results.empty()) {
    return TaskOutcome::one(text_result(
        kSource, std::string(database ? "No database metrics data found" : "No transaction metrics data found") +
                     " for application '" + guid + "' with sort criteria '" + order +
                     "'. Check application configuration and time range."));
  }
  return outcome;
}

// These helpers take the field by value and return the changed copy, so fields can be built inline
// in the task tables below.
protos::FormField typing_dropdown(protos::FormField field) {
  field.set_form_field_type(protos::TYPING_DROPDOWN_FT);
  return field;
}

protos::FormField multiline(protos::FormField field) {
  field.set_form_field_type(protos::MULTILINE_FT);
  return field;
}

// This is a required dropdown defaulting to "Most Time Consuming", with each order string added as
// a string valid value. summary picks overrides by exact name, so an order without a matching
// catalogue key just runs the base queries.
protos::FormField sort_field(std::initializer_list<const char*> orders) {
  auto field = with_default(form_field("sort_by", "Sort By", protos::STRING, true, "Select sorting criteria"),
                            "Most Time Consuming");
  field.set_form_field_type(protos::DROPDOWN_FT);
  for (const char* order : orders) {
    auto* valid = field.add_valid_values();
    valid->set_type(protos::STRING);
    valid->mutable_string()->set_value(order);
  }
  return field;
}

}  // namespace

// Each task type maps to its bound method, the entity model types it lists, its result type, a
// description, a category and its form fields. The alert-condition task has no form fields because
// it reads every condition.
NewRelicSourceManager::NewRelicSourceManager() {
  using protos::STRING;
  using R = PlaybookTaskResultType;
  source = kSource;
  task_proto = &NewRelicTask::default_instance();
  auto& map = task_type_callable_map;
  map[NewRelicTask::ENTITY_APPLICATION_GOLDEN_METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_golden_metric), {protos::NEW_RELIC_ENTITY_APPLICATION}, R::TIMESERIES,
      "Fetch a New Relic golden metric", "Metrics",
      std::vector<protos::FormField>{typing_dropdown(form_field("application_entity_name", "Application", STRING)),
                                     typing_dropdown(form_field("golden_metric_name", "Metric", STRING)),
                                     form_field("golden_metric_unit", "Unit", STRING),
                                     multiline(form_field("golden_metric_nrql_expression", "Selected Query", STRING))}};
  map[NewRelicTask::ENTITY_APPLICATION_APM_METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_apm_metric), {protos::NEW_RELIC_ENTITY_APPLICATION}, R::TIMESERIES,
      "Fetch a New Relic APM metric", "Metrics",
      std::vector<protos::FormField>{
          typing_dropdown(form_field("application_entity_name", "Application", STRING)),
          form_field("apm_metric_names", "APM Metric Names (Optional)", STRING, true,
                     "Comma-separated list of metric names to fetch (leave blank for all)")}};
  map[NewRelicTask::ENTITY_DASHBOARD_WIDGET_NRQL_METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_dashboard_widget_metric), {protos::NEW_RELIC_ENTITY_DASHBOARD},
      R::TIMESERIES, "Fetch a metric from New Relic dashboard", "Metrics",
      std::vector<protos::FormField>{typing_dropdown(form_field("dashboard_guid", "Dashboard", STRING)),
                                     typing_dropdown(form_field("page_guid", "Page", STRING)),
                                     form_field("widget_title", "Widget Title", STRING),
                                     multiline(form_field("widget_nrql_expression", "Selected Query", STRING))}};
  map[NewRelicTask::NRQL_METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_nrql_metric), {}, R::TIMESERIES, "Fetch a custom NRQL query",
      "Metrics",
      std::vector<protos::FormField>{form_field("metric_name", "Metric Name", STRING), form_field("unit", "Unit", STRING),
                                     multiline(form_field("nrql_expression", "Selected Query", STRING))}};
  map[NewRelicTask::FETCH_DASHBOARD_WIDGETS] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_fetch_dashboard_widgets), {protos::NEW_RELIC_ENTITY_DASHBOARD_V2},
      R::TIMESERIES, "Fetch all widgets from a New Relic dashboard", "Dashboard",
      std::vector<protos::FormField>{
          form_field("dashboard_name", "Dashboard Name", STRING),
          form_field("page_name", "Page Name (Optional)", STRING, true, "Enter Page Name to filter widgets"),
          form_field("widget_names", "Widget Names (Optional)", STRING, true, "Enter widget names to filter")}};
  map[NewRelicTask::ENTITY_APPLICATION_APM_DATABASE_SUMMARY] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_database_summary), {protos::NEW_RELIC_ENTITY_APPLICATION},
      R::TIMESERIES, "Fetch New Relic APM database summary", "Metrics",
      std::vector<protos::FormField>{
          typing_dropdown(form_field("application_entity_guid", "Application", STRING)),
          sort_field({"Most Time Consuming", "Slowest Query Time", "Throughput (Calls per minute)"})}};
  map[NewRelicTask::ENTITY_APPLICATION_APM_TRANSACTION_SUMMARY] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_transaction_summary), {protos::NEW_RELIC_ENTITY_APPLICATION},
      R::TIMESERIES, "Fetch New Relic APM transaction summary", "Metrics",
      std::vector<protos::FormField>{
          typing_dropdown(form_field("application_entity_guid", "Application", STRING)),
          sort_field({"Most Time Consuming", "Slowest Average Response Time", "Throughput (Calls per minute)"})}};
  map[NewRelicTask::GET_DASHBOARD_VARIABLE_VALUES] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_dashboard_variable_values), {}, R::API_RESPONSE,
      "Get New Relic dashboard variable values", "Dashboard",
      std::vector<protos::FormField>{
          form_field("dashboard_guid", "Dashboard GUID", STRING, false, "Enter Dashboard GUID"),
          form_field("variable_name", "Variable Name (Optional)", STRING, true,
                     "Enter specific variable name to filter")}};
  map[NewRelicTask::FETCH_ALERT_CONDITIONS] = TaskTypeEntry{
      bind(this, &NewRelicSourceManager::execute_fetch_alert_conditions), {}, R::API_RESPONSE,
      "Fetch Alert Conditions from New Relic", "Alerts", std::vector<protos::FormField>{}};

  // The API key field is marked sensitive, and the domain is a dropdown of the three API hosts
  // defaulting to the US one. The field names nr_api_key, nr_app_id and nr_api_domain match the
  // keys processor_for reads back.
  FormConfig config;
  config.name = "New Relic API Key Authentication";
  config.description = "Connect to New Relic using your API Key, Account ID, and API Domain.";
  auto domain = with_default(form_field("nr_api_domain", "API Domain", STRING, false,
                                        "Select your New Relic API Domain"),
                             kNewRelicUsApiHost);
  domain.set_form_field_type(protos::DROPDOWN_FT);
  for (const auto host : {kNewRelicUsApiHost, kNewRelicEuApiHost, kNewRelicFedRampApiHost}) {
    auto* valid = domain.add_valid_values();
    valid->set_type(STRING);
    valid->mutable_string()->set_value(std::string(host));
  }
  config.form_fields = {
      {"NEWRELIC_API_KEY",
       sensitive(form_field("nr_api_key", "API Key", STRING, false, "Enter your New Relic User API Key."))},
      {"NEWRELIC_APP_ID", form_field("nr_app_id", "Account ID", STRING, false, "Enter your New Relic Account ID.")},
      {"NEWRELIC_API_DOMAIN", domain},
  };
  connector_form_configs = {config};
  connector_type_details = {"NEW RELIC", std::string(APPLICATION_MONITORING)};
}

// Options are ignored; the processor is built from the connector alone, exactly as each task
// builds its own.
std::unique_ptr<Processor> NewRelicSourceManager::get_connector_processor(const Connector& connector,
                                                                          const Json& /*options*/) const {
  return processor_for(connector);
}

// Reads the golden metric's prepared NRQL, builds series under the query's result alias and the
// task's unit, then adds one tagged set of series per nonzero offset.
TaskOutcome NewRelicSourceManager::execute_golden_metric(const TimeRange& range, const NewRelicTask& task,
                                                         const Connector* connector) const {
  require(connector);
  return failing_as("Error while executing New Relic task: ", [&] {
    const auto& golden = task.entity_application_golden_metric_execution();
    const std::string expression = golden.golden_metric_nrql_expression().value();
    const std::string unit = golden.golden_metric_unit().value();
    // prepare_metric_nrql is given only the window length, for example 3600 for 1000..4600, while
    // offset reads are rebuilt by offset_nrql from the absolute shifted bounds.
    const std::string nrql = prepare_metric_nrql(expression, end_of(range) - start_of(range));
    const std::string alias = result_alias(nrql);
    auto processor = processor_for(*connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Nrql_Query -> {}",
                           {"NewRelic", account_text(*connector), nrql});
    NrqlAnswer reply = processor->read_nrql_query(nrql, false);
    // Here a reply without "results" also counts as no data, whereas the widget and custom tasks
    // only check for an empty reply.
    if (empty_reply(reply.nrql) || !reply.nrql.contains("results")) {
      return TaskOutcome::one(text_result(kSource, "No data returned from New Relic for nrql expression: " + nrql));
    }
    std::vector<Series> series = golden_series(reply.items, alias, unit);
    for (const uint32_t offset : nonzero(golden.timeseries_offsets())) {
      NrqlAnswer shifted =
          processor->read_nrql_query(offset_nrql(nrql, start_of(range) - offset, end_of(range) - offset), false);
      // An offset with no data is logged and skipped, and the task still answers the main series.
      if (empty_reply(shifted.nrql) || !shifted.nrql.contains("results")) {
        log_info("No data returned from New Relic for offset " + std::to_string(offset) + " seconds");
        continue;
      }
      auto more = golden_series(shifted.items, alias, unit);
      relabel(more, "offset_seconds", std::to_string(offset));
      series.insert(series.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return series_outcome(golden.golden_metric_name().value(), nrql, series);
  });
}

// This task always fails: application_assets throws and failing_as adds the APM prefix. The
// declared return type gives failing_as a TaskOutcome lambda even though the body never returns.
TaskOutcome NewRelicSourceManager::execute_apm_metric(const TimeRange& /*range*/, const NewRelicTask& /*task*/,
                                                      const Connector* connector) const {
  require(connector);
  return failing_as("Error while executing New Relic Fetch APM Metrics task: ", [&]() -> TaskOutcome {
    application_assets();
  });
}

// Reads the widget's NRQL once over the range, with no offset reads, and stamps every series with
// the widget's unit.
TaskOutcome NewRelicSourceManager::execute_dashboard_widget_metric(const TimeRange& range, const NewRelicTask& task,
                                                                   const Connector* connector) const {
  require(connector);
  return failing_as("Error while executing New Relic task: ", [&] {
    const auto& widget = task.entity_dashboard_widget_nrql_metric_execution();
    const std::string nrql =
        prepare_metric_nrql(widget.widget_nrql_expression().value(), end_of(range) - start_of(range));
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Nrql_Query -> {}",
                           {"NewRelic", account_text(*connector), nrql});
    NrqlAnswer reply = processor_for(*connector)->read_nrql_query(nrql, true);
    if (empty_reply(reply.nrql)) {
      return TaskOutcome::one(text_result(kSource, "No data returned from New Relic for nrql expression: " + nrql));
    }
    std::vector<Series> series = custom_series(reply.items, reply.facets, reply.nrql, true);
    const std::string unit = widget.unit().value();
    for (auto& one : series) one.unit = unit;
    return series_outcome(widget.widget_title().value(), nrql, series);
  });
}

// Works like the golden metric task but builds series with custom_series. Offset series are tagged
// with both offset_seconds and a metric label holding the task's metric name, while the main
// series keep their own labels.
TaskOutcome NewRelicSourceManager::execute_nrql_metric(const TimeRange& range, const NewRelicTask& task,
                                                       const Connector* connector) const {
  require(connector);
  return failing_as("Error while executing New Relic task: ", [&] {
    const auto& custom = task.nrql_metric_execution();
    const std::string name = custom.metric_name().value();
    const std::string nrql = prepare_metric_nrql(custom.nrql_expression().value(), end_of(range) - start_of(range));
    auto processor = processor_for(*connector);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Nrql_Query -> {}",
                           {"NewRelic", account_text(*connector), nrql});
    NrqlAnswer reply = processor->read_nrql_query(nrql, true);
    if (empty_reply(reply.nrql)) {
      return TaskOutcome::one(text_result(kSource, "No data returned from New Relic for nrql expression: " + nrql));
    }
    const std::string unit = custom.unit().value();
    std::vector<Series> series = custom_series(reply.items, reply.facets, reply.nrql, false);
    reply = NrqlAnswer();
    for (const uint32_t offset : nonzero(custom.timeseries_offsets())) {
      NrqlAnswer shifted =
          processor->read_nrql_query(offset_nrql(nrql, start_of(range) - offset, end_of(range) - offset), true);
      if (empty_reply(shifted.nrql)) {
        log_info("No data returned from New Relic for offset " + std::to_string(offset) + " seconds");
        continue;
      }
      auto more = custom_series(shifted.items, shifted.facets, shifted.nrql, false);
      relabel(more, "offset_seconds", std::to_string(offset));
      relabel(more, "metric", name);
      series.insert(series.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    // The unit is set after merging, so the offset series get it too.
    for (auto& one : series) one.unit = unit;
    return series_outcome(name, nrql, series);
  });
}

// The connector is never used: application_assets throws, and the error is caught and answered as
// a text result rather than raised.
TaskOutcome NewRelicSourceManager::execute_fetch_dashboard_widgets(const TimeRange& /*range*/,
                                                                   const NewRelicTask& /*task*/,
                                                                   const Connector* connector) const {
  require(connector);
  try {
    application_assets();  // the V2 dashboard entities are stored assets
  } catch (const std::exception& error) {
    return TaskOutcome::one(text_result(kSource, std::string("Error finding dashboard/widgets: ") + error.what()));
  }
}

TaskOutcome NewRelicSourceManager::execute_database_summary(const TimeRange& range, const NewRelicTask& task,
                                                            const Connector* connector) const {
  require(connector);
  return failing_as("Error while executing New Relic APM Database Summary task: ", [&] {
    return summary(range, task.entity_application_apm_database_summary(), *connector,
                   newrelic_apm_database_queries(), true);
  });
}

TaskOutcome NewRelicSourceManager::execute_transaction_summary(const TimeRange& range, const NewRelicTask& task,
                                                               const Connector* connector) const {
  require(connector);
  return failing_as("Error while executing New Relic APM Transaction Summary task: ", [&] {
    return summary(range, task.entity_application_apm_transaction_summary(), *connector,
                   newrelic_apm_transaction_queries(), false);
  });
}

TaskOutcome NewRelicSourceManager::execute_dashboard_variable_values(const TimeRange& /*range*/,
                                                                     const NewRelicTask& task,
                                                                     const Connector* connector) const {
  require(connector);
  const auto& request = task.get_dashboard_variable_values();
  const std::string guid = request.dashboard_guid().value();
  // An absent or empty variable name becomes nullopt, so the request is not filtered by variable.
  const std::optional<std::string> name =
      request.has_variable_name() && !request.variable_name().value().empty()
          ? std::optional<std::string>(request.variable_name().value())
          : std::nullopt;
  try {
    const Json answer = processor_for(*connector)->get_dashboard_variable_values(guid, name);
    // An empty variables list gives a 404 naming the GUID and, when one was given, the variable.
    // Errors in the request come back as a 500 result instead of being thrown.
    if (answer["variables"].empty()) {
      return TaskOutcome::one(
          api_answer(404, {{"error", "Dashboard not found or no variables found for dashboard GUID: " + guid +
                                         (name ? ", variable: " + *name : std::string())}}));
    }
    return TaskOutcome::one(api_answer(200, answer));
  } catch (const std::exception& error) {
    return TaskOutcome::one(
        api_answer(500, {{"error", std::string("Error executing dashboard variable values task: ") + error.what()}}));
  }
}

TaskOutcome NewRelicSourceManager::execute_fetch_alert_conditions(const TimeRange& /*range*/,
                                                                  const NewRelicTask& /*task*/,
                                                                  const Connector* connector) const {
  // Unlike the other tasks, a null connector is answered rather than thrown. The 500 result has
  // the same shape as a failure: an empty list and a count of 0.
  if (connector == nullptr) {
    return TaskOutcome::one(api_answer(
        500, {{"error", missing_connector_text("New Relic")}, {"conditions", Json::array()}, {"count", 0}}));
  }
  try {
    auto processor = processor_for(*connector);
    Json conditions = Json::array();
    Json total;
    std::optional<std::string> cursor;
    // Pages follow the cursor, starting from none. Reaching the bound throws, and the catch below
    // turns that into a 500 with no conditions, so a partial list is never answered.
    for (int page = 0;; ++page) {
      if (page == kMaxConditionPages) {
        throw ToolkitError("New Relic kept answering more pages after " + std::to_string(kMaxConditionPages));
      }
      const Json answer = processor->get_all_conditions(cursor);
      // A non-object answer ends the walk, and the conditions read so far are kept.
      if (!answer.is_object()) break;
      const Json listed = answer.value("nrqlConditions", Json::array());
      // A missing or non-array nrqlConditions adds nothing for that page but does not stop the
      // walk.
      for (const auto& condition : listed.is_array() ? listed : Json::array()) conditions.push_back(condition);
      // totalCount is taken from the last page read. If that page lacks it, total_count falls back
      // to the number collected. Example: pages of 200, 200 and 50, with next cursors on the first
      // two, give a count of 450.
      total = answer.value("totalCount", Json());
      const Json next = answer.value("nextCursor", Json());
      // The walk stops when the cursor is missing, not a string, empty, or the literal "null".
      if (!next.is_string() || next.get<std::string>().empty() || next == "null") break;
      cursor = next.get<std::string>();
    }
    const size_t count = conditions.size();
    return TaskOutcome::one(api_answer(200, {{"conditions", std::move(conditions)},
                                             {"count", count},
                                             {"total_count", total.is_null() ? Json(count) : total}}));
  } catch (const std::exception& error) {
    return TaskOutcome::one(api_answer(500, {{"error", std::string("Error executing fetch alert conditions task: ") +
                                                           error.what()},
                                             {"conditions", Json::array()},
                                             {"count", 0}}));
  }
}

}  // namespace morvane::toolkit
