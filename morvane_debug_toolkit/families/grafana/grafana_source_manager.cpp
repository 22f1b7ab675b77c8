/*
 * Implements the Grafana source manager: the constructor registers five playbook task types with
 * their forms plus the connector form, and each execute_* method turns one task into results.
 * Every executor first returns a text result when the connector is null, then builds a fresh
 * processor from the connector's credentials with one task-wide deadline, logs the downstream
 * request, calls Grafana and converts the answer into timeseries, table or API-response results.
 * Exceptions inside an executor are caught and returned as a text result carrying a Grafana link,
 * so a failed task still points the user to the matching Grafana page. The dashboard run is the
 * longest path: fetch the dashboard, merge template values, map data source names to uids, build
 * one query per panel target, send them in a single request and split the frames back by reference
 * id.
 */
#include "families/grafana/grafana_source_manager.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/memory.h"
#include "common/text.h"
#include "families/grafana/grafana_api_processor.h"
#include "families/grafana/frames.h"
#include "families/grafana/links.h"
#include "families/grafana/manager_support.h"
#include "families/grafana/object_text.h"
#include "families/grafana/template_variables.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

using namespace grafana;
// Source tag stamped on every result this file builds.
constexpr Source kGrafanaSource = protos::GRAFANA;

//! Reference ids of a dashboard run: "A" to "Z", then "0" to "9".
std::string reference_id(size_t index) {
  // Index 0 gives "A" and 25 gives "Z"; 26 gives "0" and 35 gives "9", so each query in one
  // request gets a distinct one-character reference id.
  if (index < 26) return std::string(1, static_cast<char>('A' + index));
  return std::string(1, static_cast<char>('0' + (index - 26)));
}


//! An id as Grafana writes it (a number or a text) as text.
std::string id_text(const Json& id) {
  // Integer ids are printed as decimal text, e.g. 7 becomes "7", matching the canonical text
  // panel_filter produces.
  if (id.is_number_integer() || id.is_number_unsigned()) return std::to_string(id.get<int64_t>());
  // A float id is truncated, so 7.0 also becomes "7" and still matches a filter entry of "7".
  if (id.is_number_float()) return std::to_string(static_cast<int64_t>(id.get<double>()));
  if (id.is_string()) return id.get<std::string>();
  // Null, object or array ids give empty text.
  return {};
}

// Each task builds its own processor from the connector's stored keys; a missing host or key
// becomes empty text, and ssl_verify defaults to "true". Throws when no credentials can be
// generated, which the executors' catch blocks turn into an error result.
std::unique_ptr<GrafanaApiProcessor> grafana_processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the Grafana connector");
  auto processor = std::make_unique<GrafanaApiProcessor>(arguments->value("grafana_host", ""),
                                                         arguments->value("grafana_api_key", ""),
                                                         arguments->value("ssl_verify", "true"));
  // A task's requests share one deadline.
  processor->set_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// An absent or zero interval falls back to kMinStepSeconds; e.g. (true, 30) gives 30, while (true,
// 0) or (false, 30) gives the minimum.
uint64_t interval_seconds(bool has_interval, uint64_t interval) {
  return has_interval && interval > 0 ? interval : GrafanaSourceManager::kMinStepSeconds;
}

// Case-insensitive: true only when the searched domain marker occurs and "/grafana" appears
// somewhere after it in the host text.
bool is_coralogix_host(const std::string& host) {
  const std::string lower = ascii_lower(host);
  const size_t domain = lower.find("coralogix.");
  return domain != std::string::npos && lower.find("/grafana", domain) != std::string::npos;
}

//! The data sources a dashboard run resolves names against.
struct DataSourceMap {
  // Callers skip uid validation when this is false, since there is no list to check against.
  bool known = false;  //!< false when they could not be fetched
  // Holds data source names plus the alias keys added below ("default", "prometheus",
  // "elasticsearch", "${datasource}").
  std::map<std::string, std::string> name_to_uid;
  std::set<std::string> uids;
  // The first uid of each kind in listing order, used as fallbacks when a name cannot be resolved.
  std::string first_prometheus, first_elasticsearch, first_any;
};

// Fetches the connector's data sources once per dashboard run and indexes them; a fetch failure is
// only logged, leaving an empty map with known false.
DataSourceMap data_source_map(GrafanaApiProcessor& processor) {
  DataSourceMap map;
  std::optional<Json> sources;
  try {
    sources = processor.fetch_data_sources();
  } catch (const std::exception& error) {
    log_error(std::string("Fetching data sources failed: ") + error.what());
  }
  // No listing means no names, no aliases and no uid check later.
  if (!sources) return map;
  map.known = true;
  for (const auto& source : *sources) {
    const std::string uid = member_text(source, "uid");
    // Data sources without a uid are dropped entirely, so their names never resolve.
    if (uid.empty()) continue;
    map.uids.insert(uid);
    // When two data sources share a name, the later one in the listing wins.
    if (const std::string name = member_text(source, "name"); !name.empty()) map.name_to_uid[name] = uid;
    const std::string type = member_text(source, "type");
    if (map.first_any.empty()) map.first_any = uid;
    if (type == "prometheus" && map.first_prometheus.empty()) map.first_prometheus = uid;
    if (type == "elasticsearch" && map.first_elasticsearch.empty()) map.first_elasticsearch = uid;
  }
  // On the special hosts, generic type names are aliased to the first uid of that type; when both
  // types exist, "${datasource}" ends up on the Elasticsearch uid because it is assigned second.
  if (is_coralogix_host(processor.host())) {
    if (!map.first_prometheus.empty()) {
      map.name_to_uid["prometheus"] = map.first_prometheus;
      map.name_to_uid["${datasource}"] = map.first_prometheus;
    }
    if (!map.first_elasticsearch.empty()) {
      map.name_to_uid["elasticsearch"] = map.first_elasticsearch;
      map.name_to_uid["${datasource}"] = map.first_elasticsearch;
    }
  } else {
    // Elsewhere "default" maps to the first Prometheus uid, else to the first data source of any
    // type; e.g. a listing [loki L, prometheus P] gives default -> P.
    const std::string fallback = map.first_prometheus.empty() ? map.first_any : map.first_prometheus;
    if (!fallback.empty()) map.name_to_uid["default"] = fallback;
  }
  return map;
}

//! The data source of a target: its own, else the panel's; names, variables
//! and "default" resolved to a uid.
std::optional<Json> resolve_target_datasource(const Json& target, const Json& panel_datasource,
                                              const std::string& panel_id, const DataSourceMap& map,
                                              bool coralogix, const Json& template_values,
                                              const TimeRange& window) {
  // The target's own data source counts as missing when absent, null, or an object without "uid";
  // only then is the panel's (or dashboard's) data source used.
  const auto own = target.find("datasource");
  std::string value;
  const bool own_missing =
      own == target.end() || own->is_null() || (own->is_object() && !own->contains("uid"));
  if (!own_missing && own->is_object()) {
    const auto uid = own->find("uid");
    // An object whose uid is not a string, such as a number, leaves the target with no data
    // source.
    if (!uid->is_string()) return std::nullopt;
    value = uid->get<std::string>();
  } else if (!own_missing && own->is_string()) {
    value = own->get<std::string>();
  } else if (own_missing) {
    // The panel-level fallback accepts an object with a string uid or a plain string name.
    if (panel_datasource.is_object() && panel_datasource.contains("uid") && panel_datasource["uid"].is_string()) {
      value = panel_datasource["uid"].get<std::string>();
    } else if (panel_datasource.is_string()) {
      value = panel_datasource.get<std::string>();
    } else {
      log_warning("Target in panel " + panel_id + " has no datasource and no dashboard default datasource found.");
      return std::nullopt;
    }
  } else {
    // A present target data source of another shape, e.g. a number or array, gives no data source.
    return std::nullopt;
  }
  // Variables are substituted first, so "${ds}" becomes a name that the map below can turn into a
  // uid.
  value = resolve_template_variables(value, template_values, window);
  // Lookup order: the name and alias map, then the literal "default", then on special hosts a
  // substring guess for values that are not known uids, e.g. "Prometheus-prod" becomes the first
  // Prometheus uid.
  if (auto found = map.name_to_uid.find(value); found != map.name_to_uid.end()) {
    value = found->second;
  } else if (value == "default") {
    value = map.first_prometheus.empty() ? map.first_any : map.first_prometheus;
  } else if (coralogix && !map.uids.count(value)) {
    const std::string lower = ascii_lower(value);
    if (lower.find("prometheus") != std::string::npos && !map.first_prometheus.empty()) {
      value = map.first_prometheus;
    } else if (lower.find("elasticsearch") != std::string::npos && !map.first_elasticsearch.empty()) {
      value = map.first_elasticsearch;
    }
  }
  // The value may still be an unknown uid here; the dashboard run checks it against the known uids
  // before sending.
  return Json{{"uid", value}};
}

// Turns a comma-separated id list into canonical integer text: " 3, ,4.0" gives {"3", "4"}, while
// "4.5" or "x" throws, and the dashboard run's catch turns that into an error result.
std::vector<std::string> panel_filter(const std::string& panel_ids) {
  std::vector<std::string> ids;
  size_t start = 0;
  // The <= bound lets the part after the last comma, or the whole text when there is none, be
  // read; start then passes the end and the loop stops.
  while (start <= panel_ids.size()) {
    const size_t comma = std::min(panel_ids.find(',', start), panel_ids.size());
    const auto part = trim(std::string_view(panel_ids).substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    int64_t id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // A part that is not a whole integer is retried as a double so that "4.0" is accepted; only
    // values with no fractional part pass.
    if (ec != std::errc() || end != part.data() + part.size()) {
      double real = 0;
      auto [real_end, real_ec] = std::from_chars(part.data(), part.data() + part.size(), real);
      if (real_ec != std::errc() || real_end != part.data() + part.size() || real != static_cast<int64_t>(real))
        throw ToolkitError("invalid literal for int() with base 10: '" + std::string(part) + "'");
      id = static_cast<int64_t>(real);
    }
    ids.push_back(std::to_string(id));
  }
  return ids;
}

//! The template values of a dashboard with the task's overrides applied.
Json template_values_of(const Json& dashboard, const std::string& overrides_text) {
  // Starts from each named dashboard variable's current value (null when it has none), then lets
  // the task's overrides replace them by name.
  Json values = Json::object();
  if (auto templating = dashboard.find("templating"); templating != dashboard.end() && templating->is_object()) {
    if (auto list = templating->find("list"); list != templating->end() && list->is_array()) {
      for (const auto& variable : *list) {
        const std::string name = member_text(variable, "name");
        if (name.empty()) continue;
        Json value;
        if (auto current = variable.find("current"); current != variable.end() && current->is_object()) {
          if (auto found = current->find("value"); found != current->end()) value = *found;
        }
        values[name] = value;
      }
    }
  }
  // A blank override text leaves the dashboard's own values.
  if (trim(overrides_text).empty()) return values;
  auto overrides = read_variables_text(overrides_text);
  // Unparsable or non-object overrides are logged and ignored, so the run proceeds with the
  // dashboard's values.
  if (!overrides) {
    log_warning("Failed to process template_variables: " + overrides_text + ", error: " + overrides.error());
    return values;
  }
  if (!overrides->is_object()) {
    log_warning("Template variables from task is not a valid dict or JSON object: " + overrides_text);
    return values;
  }
  for (const auto& [name, value] : overrides->items()) {
    // An override string containing a comma becomes an array of its trimmed non-empty parts, e.g.
    // "a, b,,c" gives ["a", "b", "c"]; any other value replaces the variable as is.
    if (value.is_string() && value.get_ref<const std::string&>().find(',') != std::string::npos) {
      Json parts = Json::array();
      const std::string& text = value.get_ref<const std::string&>();
      size_t start = 0;
      while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const auto part = trim(std::string_view(text).substr(start, comma - start));
        if (!part.empty()) parts.push_back(std::string(part));
        start = comma + 1;
      }
      values[name] = parts;
    } else {
      values[name] = value;
    }
  }
  return values;
}

// Table panels become table results; all others become timeseries results with the panel's metric
// name and expression.
PlaybookTaskResult panel_result(const PanelResult& panel) {
  if (panel.is_table) return table_result(kGrafanaSource, panel.table);
  return timeseries_result(kGrafanaSource, panel.metric_name, panel.metric_expression, panel.series);
}

// Joins items with ", " for log and result text; an empty list gives empty text.
std::string list_text(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

// Each registry entry ties a task type to its bound executor, the asset kinds it draws on, its
// result type, a description, a category and its form fields.
GrafanaSourceManager::GrafanaSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kGrafanaSource;
  task_proto = &GrafanaTask::default_instance();
  task_type_callable_map[GrafanaTask::PROMETHEUS_DATASOURCE_METRIC_EXECUTION] = TaskTypeEntry{
      bind(this, &GrafanaSourceManager::execute_prometheus_datasource_metric_execution),
      {protos::GRAFANA_PROMETHEUS_DATASOURCE},
      protos::playbooks::PlaybookTaskResultType::TIMESERIES,
      "Query any of your Prometheus Data Sources from Grafana",
      "Metrics",
      std::vector<protos::FormField>{
          form_field("datasource_uid", "Data Source UID", STRING),
          with_default(form_field("query_type", "Query Type", STRING, true), "PromQL"),
          form_field("promql_expression", "PromQL Expression", STRING),
          form_field("interval", "Step Size (Seconds)", LONG, true),
      }};
  task_type_callable_map[GrafanaTask::EXECUTE_ALL_DASHBOARD_PANELS] = TaskTypeEntry{
      bind(this, &GrafanaSourceManager::execute_all_dashboard_panels),
      {protos::GRAFANA_DASHBOARD},
      protos::playbooks::PlaybookTaskResultType::TIMESERIES,
      "Execute queries for panels in a Grafana Dashboard",
      "Dashboards",
      std::vector<protos::FormField>{
          form_field("dashboard_uid", "Dashboard UID", STRING),
          form_field("panel_ids", "Panel IDs (comma-separated)", STRING, true),
          form_field("interval", "Step Size (Seconds)", LONG, true),
          form_field("template_variables", "Template Variables (JSON)", STRING, true),
      }};
  task_type_callable_map[GrafanaTask::FETCH_DASHBOARD_VARIABLES] = TaskTypeEntry{
      bind(this, &GrafanaSourceManager::execute_fetch_dashboard_variables),
      {protos::GRAFANA_DASHBOARD},
      protos::playbooks::PlaybookTaskResultType::API_RESPONSE,
      "Fetch all variables and their values from a Grafana Dashboard",
      "Dashboards",
      std::vector<protos::FormField>{
          form_field("dashboard_uid", "Dashboard UID", STRING),
          form_field("fixed_variables", "Fixed Variables (JSON)", STRING, true),
      }};
  task_type_callable_map[GrafanaTask::LOKI_DATASOURCE_LOG_QUERY] = TaskTypeEntry{
      bind(this, &GrafanaSourceManager::execute_loki_datasource_log_query),
      {protos::GRAFANA_LOKI_DATASOURCE},
      protos::playbooks::PlaybookTaskResultType::TABLE,
      "Query logs from Loki Data Source",
      "Logs",
      std::vector<protos::FormField>{
          form_field("datasource_uid", "Data Source UID", STRING),
          form_field("logql_query", "LogQL Query", STRING),
          with_default(form_field("max_lines", "Max Lines", LONG, true), int64_t{1000}),
          with_default(form_field("direction", "Direction", STRING, true), "backward"),
      }};
  // Alert-rule fetching takes no asset kinds and no form fields.
  task_type_callable_map[GrafanaTask::FETCH_ALERT_RULES] = TaskTypeEntry{
      bind(this, &GrafanaSourceManager::execute_fetch_alert_rules),
      {},
      protos::playbooks::PlaybookTaskResultType::API_RESPONSE,
      "Fetch Alert Rules from Grafana",
      "Alerts",
      std::vector<protos::FormField>{}};

  // Connector form: host, an API key marked sensitive, an optional second host that links use
  // instead of the main host, and the SSL verification flag.
  FormConfig config;
  config.name = "Grafana API Key";
  config.description = "Connect to a Grafana server with an API key or service-account token.";
  config.form_fields = {
      {"GRAFANA_HOST", form_field("grafana_host", "Grafana Host", STRING, false, "e.g. https://grafana.example.com")},
      {"GRAFANA_API_KEY", sensitive(form_field("grafana_api_key", "API Key", STRING))},
      {"GRAFANA_TEAM_HOST",
       form_field("grafana_team_host", "Second Host (used in links)", STRING, true,
                  "A host that replaces the main host in the links of results")},
      {"SSL_VERIFY", ssl_verify_field()},
  };
  connector_form_configs = {config};
  connector_type_details = {"GRAFANA", std::string(APPLICATION_MONITORING)};
}

std::unique_ptr<Processor> GrafanaSourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json&) const {
  return grafana_processor_for(connector);
}

TaskOutcome GrafanaSourceManager::execute_prometheus_datasource_metric_execution(
    const TimeRange& time_range, const GrafanaTask& grafana_task, const Connector* grafana_connector) const {
  // A missing connector answers with text and sends no request.
  if (grafana_connector == nullptr) return TaskOutcome::one(text_result(kGrafanaSource, missing_connector_text("Grafana")));
  const auto& task = grafana_task.prometheus_datasource_metric_execution();
  const std::string uid = task.datasource_uid().value();
  const std::string expression = task.promql_expression().value();
  // Built before the try block so that every error result still carries an Explore link.
  const std::string link = explore_link(link_host(*grafana_connector), uid, "prometheus", expression, &time_range);
  try {
    const uint64_t interval = interval_seconds(task.has_interval(), task.interval().value());
    // An absent or empty query type means PromQL.
    const std::string query_type = task.has_query_type() && !task.query_type().value().empty()
                                       ? task.query_type().value()
                                       : "PromQL";
    // For "Flux" the text goes under "query" with rawQuery set; any other type sends it under
    // "expr". Reference id "A" ties the answer's frames back to this query.
    Json query = query_type == "Flux"
                     ? Json{{"query", expression}, {"refId", "A"}, {"datasource", {{"uid", uid}}}, {"rawQuery", true}}
                     : Json{{"expr", expression}, {"refId", "A"}, {"datasource", {{"uid", uid}}}};
    query["maxDataPoints"] = kMaxDataPoints;
    const Json queries = Json::array({query});
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Grafana, Datasource_Uid -> {}, Promql_Metric_Query -> {}, "
        "Offset -> 0",
        {uid, expression});
    auto processor = grafana_processor_for(*grafana_connector);
    // The step goes to Grafana in milliseconds, e.g. 30 seconds becomes 30000.
    auto answer = processor->panel_query_datasource_api(time_range, queries, static_cast<int64_t>(interval * 1000));
    // No answer yields a text result quoting the queries sent.
    if (!answer) {
      return TaskOutcome::one(
          text_with_link(kGrafanaSource, "No data returned from Grafana for query: " + to_json_text(queries), link));
    }
    // The data source's own error inside a 200, or an answer without the
    // query's frames, fails the task.
    if (auto failure = query_answer_failure(*answer, "A")) throw ToolkitError(*failure);
    // Only frames under reference "A" are parsed; the first non-table panel is the result.
    const auto panels = parse_frames(*answer, {{"A", PanelRef{"prometheus_query", expression, "", expression}}});
    for (const auto& panel : panels) {
      if (panel.is_table) continue;
      PlaybookTaskResult result = panel_result(panel);
      set_metadata(result, link_metadata(link));
      return TaskOutcome::one(std::move(result));
    }
    // When the answer held only table panels or none, the raw answer is returned as an API
    // response instead.
    return TaskOutcome::one(api_answer_with_link(kGrafanaSource, "POST", "/api/ds/query", *answer, link));
  } catch (const std::exception& error) {
    return TaskOutcome::one(
        text_with_link(kGrafanaSource, std::string("Error while executing Grafana task: ") + error.what(), link));
  }
}

TaskOutcome GrafanaSourceManager::execute_all_dashboard_panels(const TimeRange& time_range,
                                                              const GrafanaTask& grafana_task,
                                                              const Connector* grafana_connector) const {
  if (grafana_connector == nullptr) return TaskOutcome::one(text_result(kGrafanaSource, missing_connector_text("Grafana")));
  const auto& task = grafana_task.execute_all_dashboard_panels();
  const std::string uid = task.dashboard_uid().value();
  const LinkHost host = link_host(*grafana_connector);
  // A link without template values, so failures before the dashboard is read still link to it;
  // replaced once the values are known.
  std::string link = dashboard_link(host, uid, &time_range, Json::object());
  // Declared outside the try block so the 404 handler can log what was sent and what was known.
  std::vector<std::string> sent_uids;
  DataSourceMap sources;
  try {
    const uint64_t interval = interval_seconds(task.has_interval(), task.interval().value());
    const std::string panel_ids = task.panel_ids().value();
    // Parsed before any request, so a malformed id list fails without calling Grafana.
    const auto filter = panel_filter(panel_ids);
    auto processor = grafana_processor_for(*grafana_connector);

    auto details = processor->fetch_dashboard_details(uid);
    // The answer must be an object holding a "dashboard" object; otherwise the error quotes up to
    // 2000 characters of the answer, or "None" when there was none.
    if (!details || !details->is_object() || !details->contains("dashboard") ||
        !(*details)["dashboard"].is_object()) {
      throw ToolkitError("Failed to fetch dashboard details for UID: " + uid + ", " +
                         (details ? cut_for_log(to_json_text(*details), 2000) : std::string("None")));
    }
    const Json& dashboard = (*details)["dashboard"];
    const Json template_values = template_values_of(dashboard, task.template_variables().value());
    link = dashboard_link(host, uid, &time_range, template_values);
    sources = data_source_map(*processor);
    const bool coralogix = is_coralogix_host(processor->host());

    // The dashboard's own data source is the fallback for panels that name none.
    const Json dashboard_datasource = dashboard.contains("datasource") ? dashboard["datasource"] : Json();
    Json queries = Json::array();
    PanelRefs refs;
    // Set when the query cap is hit, ending both the target loop and the panel loop.
    bool full = false;
    const auto panels = dashboard.find("panels");
    if (panels != dashboard.end() && panels->is_array()) {
      for (const auto& panel : *panels) {
        if (full) break;
        // Panels without a targets array or an id contribute no queries.
        if (!panel.is_object() || !panel.contains("targets") || !panel["targets"].is_array() || !panel.contains("id"))
          continue;
        const std::string panel_id = id_text(panel["id"]);
        // Both sides are canonical integer text, so an id of 7.0 in the dashboard matches "7" in
        // the filter; an empty filter keeps every panel.
        if (!filter.empty() && std::find(filter.begin(), filter.end(), panel_id) == filter.end()) continue;
        const Json& panel_datasource = panel.contains("datasource") ? panel["datasource"] : dashboard_datasource;
        for (const auto& target : panel["targets"]) {
          // Checked before each target, so at most kMaxDashboardQueries queries are sent.
          if (queries.size() >= static_cast<size_t>(kMaxDashboardQueries)) {
            log_warning("Reached maximum query limit (" + std::to_string(kMaxDashboardQueries) +
                        "). Skipping remaining targets for dashboard.");
            full = true;
            break;
          }
          if (!target.is_object()) continue;
          // "expr" is preferred; when it is empty, "query" is used and sent back under the same
          // key.
          std::string expression = member_text(target, "expr");
          bool as_query = false;
          if (expression.empty()) {
            expression = member_text(target, "query");
            as_query = true;
          }
          auto datasource = resolve_target_datasource(target, panel_datasource, panel_id, sources, coralogix,
                                                      template_values, time_range);
          // A target with no resolvable data source is kept only when its expression starts with
          // "grafana", and is then sent without a data source.
          if (!datasource && expression.rfind("grafana", 0) != 0) continue;
          const std::string resolved = resolve_template_variables(expression, template_values, time_range);
          // Expressions that resolve to empty text are skipped.
          if (resolved.empty()) continue;
          // With a known listing, a uid outside it is logged and skipped; if the listing failed,
          // any uid is sent unchecked.
          if (datasource && sources.known && !sources.uids.count(member_text(*datasource, "uid"))) {
            log_warning("Skipping query for panel " + panel_id +
                        " due to invalid datasource UID: " + member_text(*datasource, "uid"));
            continue;
          }
          // Ids come from the count of queries already built, so skipped targets leave no gaps:
          // the first query sent is "A", the second "B".
          const std::string ref_id = reference_id(queries.size());
          Json query = {{as_query ? "query" : "expr", resolved}, {"refId", ref_id}};
          if (datasource) {
            query["datasource"] = *datasource;
            sent_uids.push_back(member_text(*datasource, "uid"));
          }
          query["maxDataPoints"] = kMaxDataPoints;
          queries.push_back(std::move(query));
          // Maps the reference id to its panel and the unresolved expression, which parse_frames
          // uses to label results.
          refs.emplace_back(ref_id, PanelRef{panel_id, member_text(panel, "title"), member_text(panel, "type"), expression});
        }
      }
    }

    // No sendable query yields text naming the dashboard and, when given, the filter ids.
    if (queries.empty()) {
      std::string text = "No valid metric queries could be found for dashboard UID: " + uid + " ";
      if (!filter.empty()) text += "matching filter IDs: " + list_text(filter);
      return TaskOutcome::one(text_with_link(kGrafanaSource, text, link));
    }
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Grafana, Dashboard UID -> {}, Executing {} queries across all "
        "panels.",
        {uid, std::to_string(queries.size())});
    auto answer = processor->panel_query_datasource_api(time_range, queries, static_cast<int64_t>(interval * 1000));
    if (!answer) {
      return TaskOutcome::one(text_with_link(kGrafanaSource, "No data returned from Grafana API for dashboard UID: " + uid, link));
    }
    // Reference ids missing from "results" are only logged; the panels that did answer are still
    // returned.
    if (answer->is_object() && answer->contains("results") && (*answer)["results"].is_object()) {
      std::vector<std::string> missing;
      for (const auto& [ref_id, panel] : refs) {
        if (!(*answer)["results"].contains(ref_id)) missing.push_back(ref_id);
      }
      if (!missing.empty()) log_warning("Grafana answered no result for reference ids: " + list_text(missing));
    }
    std::vector<PlaybookTaskResult> results;
    // Each parsed panel becomes its own result, all carrying the dashboard link with the template
    // values.
    for (const auto& panel : parse_frames(*answer, refs)) {
      PlaybookTaskResult result = panel_result(panel);
      set_metadata(result, link_metadata(link));
      results.push_back(std::move(result));
    }
    if (results.empty()) {
      // No panel gave data: the data sources' own errors, when they reported
      // any, are the answer, never "no data".
      if (const std::string errors = reported_errors(*answer); !errors.empty()) {
        throw ToolkitError("the data sources answered: " + errors);
      }
      // Without errors, an answer lacking a "results" object fails the task; a well-formed answer
      // with no usable frames gives "No data found".
      if (!answer->is_object() || !answer->contains("results") || !(*answer)["results"].is_object()) {
        throw ToolkitError("Grafana answered 200 with a body that is not a query result: " +
                           cut_for_log(to_json_text(*answer), 200));
      }
      return TaskOutcome::one(text_with_link(kGrafanaSource, "No data found for the given query", link));
    }
    return TaskOutcome::list(std::move(results));
  } catch (const GrafanaStatusError& error) {
    // A 404 logs the data sources sent and those known, so an unknown data source uid can be told
    // apart from a missing dashboard.
    if (error.status() == 404) {
      std::vector<std::string> known(sources.uids.begin(), sources.uids.end());
      log_error("Grafana answered 404 for dashboard " + uid + "; data sources used: " + list_text(sent_uids) +
                "; known: " + list_text(known));
    }
    // An unparsable body gives a discarded value, which is not an object, so the generic wording
    // is used.
    const Json body = parse_json_or_discarded(error.body());
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
      // The status with Grafana's words: a refused key reads apart from a bad query.
      return TaskOutcome::one(
          text_with_link(kGrafanaSource, "Grafana API error for dashboard " + uid + ": " + error.what(), link));
    }
    return TaskOutcome::one(
        text_with_link(kGrafanaSource, "Error executing Grafana task for dashboard " + uid + ": " + error.what(), link));
  } catch (const std::exception& error) {
    return TaskOutcome::one(
        text_with_link(kGrafanaSource, "Error executing Grafana task for dashboard " + uid + ": " + error.what(), link));
  }
}

TaskOutcome GrafanaSourceManager::execute_fetch_dashboard_variables(const TimeRange& time_range,
                                                                   const GrafanaTask& grafana_task,
                                                                   const Connector* grafana_connector) const {
  if (grafana_connector == nullptr) return TaskOutcome::one(text_result(kGrafanaSource, missing_connector_text("Grafana")));
  const auto& task = grafana_task.fetch_dashboard_variables();
  const std::string uid = task.dashboard_uid().value();
  const LinkHost host = link_host(*grafana_connector);
  // A link without fixed variables, replaced after a successful fetch.
  std::string link = variables_link(host, uid, &time_range, Json::object());
  try {
    Json fixed = Json::object();
    const std::string fixed_text = task.fixed_variables().value();
    // Fixed variables are optional; unparsable or non-object text is logged and the fetch proceeds
    // with none.
    if (!trim(fixed_text).empty()) {
      auto parsed = read_variables_text(fixed_text);
      if (!parsed) {
        log_warning("Failed to parse fixed_variables '" + fixed_text + "': " + parsed.error());
      } else if (!parsed->is_object()) {
        log_warning("Fixed variables is not a dict, got: " + fixed_text);
      } else {
        fixed = std::move(*parsed);
      }
    }
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Grafana FETCH_DASHBOARD_VARIABLES, Dashboard_UID -> {}, "
        "Fixed_Variables -> {}",
        {uid, to_json_text(fixed)});
    auto processor = grafana_processor_for(*grafana_connector);
    Json answer = processor->get_dashboard_variables(uid, fixed, time_range);
    // A non-object or empty answer gives text advising an empty dictionary for template variables.
    if (!answer.is_object() || answer.empty()) {
      return TaskOutcome::one(text_with_link(
          kGrafanaSource, "No variables found for dashboard: " + uid + ". Send an empty dictionary for template variables",
          link));
    }
    // The successful result links to the dashboard with the fixed variables applied.
    link = variables_link(host, uid, &time_range, fixed);
    return TaskOutcome::one(api_answer_with_link(kGrafanaSource, "GET", "/api/dashboards/uid/" + uid, answer, link));
  } catch (const std::exception& error) {
    return TaskOutcome::one(
        text_with_link(kGrafanaSource, std::string("Error while executing Grafana task: ") + error.what(), link));
  }
}

TaskOutcome GrafanaSourceManager::execute_loki_datasource_log_query(const TimeRange& time_range,
                                                                   const GrafanaTask& grafana_task,
                                                                   const Connector* grafana_connector) const {
  if (grafana_connector == nullptr) return TaskOutcome::one(text_result(kGrafanaSource, missing_connector_text("Grafana")));
  const auto& task = grafana_task.loki_datasource_log_query();
  const std::string uid = task.datasource_uid().value();
  std::string query = task.logql_query().value();
  // Built from the raw query so an error in cleaning still has a link; rebuilt below from the
  // cleaned query.
  std::string link = explore_link(link_host(*grafana_connector), uid, "loki", query, &time_range);
  try {
    query = clean_logql(query);
    link = explore_link(link_host(*grafana_connector), uid, "loki", query, &time_range);
    // When unset, the form's defaults apply: 1000 lines, direction "backward".
    const uint64_t max_lines = task.has_max_lines() ? task.max_lines().value() : 1000;
    const std::string direction =
        task.has_direction() && !task.direction().value().empty() ? task.direction().value() : "backward";
    log_downstream_request(
        "Playbook Task Downstream Request: Type -> Grafana Loki, Datasource_Uid -> {}, LogQL_Query -> {}, "
        "Max_Lines -> {}, Direction -> {}",
        {uid, query, std::to_string(max_lines), direction});
    // One range query under reference "A", matched by the reference id handed to
    // panel_query_loki_frames.
    const Json queries = Json::array({Json{{"refId", "A"},
                                           {"expr", query},
                                           {"queryType", "range"},
                                           {"datasource", {{"type", "loki"}, {"uid", uid}}},
                                           {"editorMode", "code"},
                                           {"direction", direction},
                                           {"maxLines", max_lines},
                                           {"step", ""},
                                           {"legendFormat", ""},
                                           {"maxDataPoints", kMaxDataPoints},
                                           {"intervalMs", 2000}}});
    auto processor = grafana_processor_for(*grafana_connector);
    // The answer is read as it is parsed, never as a tree beside its text;
    // the rows go straight into their JSON text, and the answer's columns go
    // as the rows are written: a log answer of many megabytes is never held
    // as entries, rows and messages beside it.
    grafana::LokiFrames answer = processor->panel_query_loki_frames(time_range, queries, 2000, "A", "Loki");
    // Only Loki's own result (frames under reference A, none or some) may
    // say that no line matched; the data source's error or an answer of
    // another shape fails the task.
    if (answer.failure()) throw ToolkitError(*answer.failure());
    TableRowsText rows;
    // Each entry becomes a row of timestamp, log line and one column per stream label, so rows
    // from different streams can carry different columns.
    answer.take_entries([&rows](const LokiEntryView& entry) {
      Row row = {Column{"timestamp", format_log_time(entry.timestamp), std::nullopt},
                 Column{"log", cell_text(entry.line), std::nullopt}};
      if (entry.labels != nullptr) {
        for (const auto& [name, value] : entry.labels->items()) row.push_back(Column{name, cell_text(value), std::nullopt});
      }
      rows.add(row);
    });
    // Runs after the entries have been consumed into row text.
    release_free_memory();
    // Zero rows gives text naming the query rather than an empty table.
    if (rows.count() == 0) return TaskOutcome::one(text_with_link(kGrafanaSource, "No log entries found for query: " + query, link));
    TableSpec table;
    // The table result carries only the raw query and the row count; the row text travels beside
    // it in the outcome.
    table.raw_query = execute_raw_query(query);
    table.total_count = rows.count();
    PlaybookTaskResult result = table_result(kGrafanaSource, table);
    set_metadata(result, link_metadata(link));
    return TaskOutcome::one(std::move(result), rows.take());
  } catch (const std::exception& error) {
    return TaskOutcome::one(
        text_with_link(kGrafanaSource, std::string("Error while executing Grafana Loki task: ") + error.what(), link));
  }
}

TaskOutcome GrafanaSourceManager::execute_fetch_alert_rules(const TimeRange&, const GrafanaTask&,
                                                           const Connector* grafana_connector) const {
  if (grafana_connector == nullptr) return TaskOutcome::one(text_result(kGrafanaSource, missing_connector_text("Grafana")));
  // Alert results link to the alerting page of the link host.
  const std::string link = alerting_link(link_host(*grafana_connector));
  try {
    log_downstream_request("Playbook Task Downstream Request: Type -> Grafana FETCH_ALERT_RULES", {});
    auto processor = grafana_processor_for(*grafana_connector);
    // The rules are read in place and the body written straight as text:
    // an organisation's many rules are never held as trees beside it.
    GrafanaAlertRules rules = processor->alert_rules();
    // The frame's empty "alert_rules" array is filled by api_body_text, which writes each rule
    // from for_each into it; "count" is the rule count.
    const Json frame = {{"alert_rules", Json::array()}, {"count", rules.size()}};
    // Built with a null body; the body text is passed separately in the outcome.
    PlaybookTaskResult result =
        api_answer_with_link(kGrafanaSource, "GET", "/api/ruler/grafana/api/v1/rules", Json(), link);
    JsonTextBytes body = api_body_text(frame, {"alert_rules"},
                                       [&rules](const std::function<void(Json&)>& visit) { rules.for_each(visit); });
    return TaskOutcome::one(std::move(result), std::move(body));
  } catch (const std::exception& error) {
    // A failed read is the task's failure, never zero rules answered 200.
    return TaskOutcome::one(
        text_with_link(kGrafanaSource, std::string("Error executing fetch alert rules task: ") + error.what(), link));
  }
}

}  // namespace morvane::toolkit
