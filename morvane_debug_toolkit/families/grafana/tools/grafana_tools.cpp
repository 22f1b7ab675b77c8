// The shared adapter pieces come first so that their declarations read the
// same here as in their own sources, whatever this file includes after them.
#include "worker/tools/families/family_adapter.h"
#include "worker/tools/families/time_windows.h"
// Then this file's own header.
#include "families/grafana/tools/grafana_tools.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/whole_number.h"
#include "core/errors.h"
#include "families/grafana/grafana_api_processor.h"
#include "families/grafana/grafana_source_manager.h"
#include "worker/logging.h"
#include "worker/tools/tool_args.h"

namespace morvane::worker::tools {

namespace {

using toolkit::GrafanaApiProcessor;
using toolkit::GrafanaSourceManager;
using toolkit::GrafanaTask;
using toolkit::ToolkitError;

// Bounds on what the model may hand the dashboard tool.
constexpr std::size_t kMaxPanelTitles = 100;
// The upper bound handed to ToolArgs::whole for limit and folder_id, so any uint64_t value is in
// range.
constexpr uint64_t kGrafanaMostWhole = std::numeric_limits<uint64_t>::max();
// Checked after trimming, so blanks around a title don't count toward the 1024 bytes.
constexpr std::size_t kMaxPanelTitleBytes = 1024;

// The Python-era text of a dashboard whose panels name their data source by a
// bare string; the toolkit's dashboard run may still report it that way.
constexpr std::string_view kLegacyDatasourceMarker = "'str' object has no attribute 'get'";

// Appended as 'suggestions' to every failure that legacy_failure builds.
const OrderedJson kLegacyDatasourceSuggestions = OrderedJson::array({
    "Try using grafana.promql_query with a specific datasource_uid instead",
    "Use grafana.fetch_datasources to get available datasource UIDs",
    "Query individual metrics directly rather than dashboard panels",
});

// The tools always check certificates: their Connector's ssl_verify is
// fixed on by the family's descriptor, whatever the entry says.
GrafanaApiProcessor grafana_processor_of(const toolkit::FamilyConnection& connection) {
  // Host and key default to empty texts when the connector's arguments lack them, and ssl_verify
  // defaults to the text "true".
  const FamilyJson arguments = processor_arguments_of(connection.connector);
  return GrafanaApiProcessor(arguments.value("grafana_host", ""), arguments.value("grafana_api_key", ""),
                             arguments.value("ssl_verify", "true"));
}

// Each argument is passed as given, or null when absent, and grafana_time_range decides the window
// from the three.
toolkit::TimeRange grafana_window(const OrderedJson& args) {
  return grafana_time_range(arg(args, "start_time"), arg(args, "end_time"), arg(args, "duration"));
}


// Lowers byte by byte. Each char goes through unsigned char so that bytes above 127 never reach
// std::tolower as negative values.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// Strips spaces, tabs, CR and LF from both ends: "  CPU \n" gives "CPU", and an all-blank text
// gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

OrderedJson missing_datasource_failure(std::string_view kind, const OrderedJson& echo) {
  // Any kind other than "loki" is named Prometheus in the message, while the raw kind text goes
  // into the type hints.
  OrderedJson failure = tool_failure("datasource_uid is REQUIRED. First call grafana.fetch_datasources to find " +
                                  std::string(kind == "loki" ? "Loki" : "Prometheus") + " datasources (type='" +
                                  std::string(kind) + "'), then use the 'uid' field.",
                              echo);
  failure["suggestions"] = OrderedJson::array({
      "Call grafana_fetch_datasources to list available datasources",
      "Find a datasource with type='" + std::string(kind) + "'",
      "Use its 'uid' value as datasource_uid in this call",
  });
  return failure;
}

// A task's outcome as a tool result in the toolkit's JSON: shaped, checked
// and wrapped there, then turned into the worker's once, by moving: a large
// answer is never held as two or three trees.
FamilyJson grafana_task_json(toolkit::TaskOutcome&& outcome, const FamilyJson& echo, const FamilyJson& failure_echo) {
  // Shaping happens once. If an error text is found in the shaped result, the call becomes a
  // failure carrying failure_echo; otherwise the shaped result is moved into the success with
  // echo.
  FamilyJson shaped = shape_outcome(std::move(outcome));
  if (auto error = error_text_in(shaped)) return tool_failure(*error, failure_echo);
  return tool_success(std::move(shaped), echo);
}

// --- The PromQL and LogQL tools ---------------------------------------------

struct DatasourceKind {
  std::string_view type;        // the data source type: "prometheus", "loki"
  std::string_view query_word;  // what `query` holds, for its required text
  // What run_guarded puts before a caught error's text when it reports the failure.
  std::string_view log_prefix;
};

// The two checked texts handed to the task-building callback.
struct DatasourceQuery {
  std::string query;
  std::string datasource_uid;
};

using DatasourceRun = std::function<toolkit::TaskOutcome(const DatasourceQuery&, const toolkit::Connector&)>;

// The checks, echo fields and answer the two data-source query tools share.
OrderedJson datasource_query(const toolkit::FamilyConnection& connection, const OrderedJson& args, const DatasourceKind& kind,
                      const DatasourceRun& run) {
  // Both texts are read before any check, so the failure echo carries what was given, or null for
  // what was not.
  const auto query = text_arg(args, "query");
  const auto datasource_uid = text_arg(args, "datasource_uid");
  const OrderedJson failure_echo = {{"query", text_or_null(query)}, {"datasource_uid", text_or_null(datasource_uid)}};
  // datasource_uid is checked first, so a call missing both texts is reported as a missing
  // datasource, with the fetch-datasources suggestions.
  if (!datasource_uid) return missing_datasource_failure(kind.type, failure_echo);
  if (!query) return tool_failure("query is REQUIRED: the " + std::string(kind.query_word) + " to run.", failure_echo);
  // Only here does a task run. run_guarded turns a thrown error into a failure with the log prefix
  // and failure_echo, and a success echoes only the query.
  return to_ordered_json(run_guarded(kind.log_prefix, failure_echo, [&] {
    return grafana_task_json(run({*query, *datasource_uid}, connection.connector), {{"query", *query}}, failure_echo);
  }));
}

// --- The dashboard tool's panel selection ---------------------------------

// The titles the model asked for, as given (one text or a list of texts).
std::vector<std::string> panel_titles_of(const OrderedJson& args) {
  // A missing or null argument means no titles.
  const OrderedJson titles = arg(args, "panel_titles");
  std::vector<std::string> wanted;
  if (titles.is_null()) return wanted;
  // Each title must be a string; it is trimmed, capped at kMaxPanelTitleBytes and dropped when
  // blank. So ["", "  "] yields no titles, and the dashboard then runs without title selection.
  auto add = [&wanted](const OrderedJson& title) {
    if (!title.is_string()) throw ToolkitError("panel_titles must be a list of panel titles");
    const std::string text = trimmed(title.get_ref<const std::string&>());
    if (text.size() > kMaxPanelTitleBytes) throw ToolkitError("A panel title is too long");
    if (!text.empty()) wanted.push_back(text);
  };
  if (titles.is_array()) {
    // The count is checked on the list as given, before blanks are dropped.
    if (titles.size() > kMaxPanelTitles) throw ToolkitError("Too many panel titles: at most 100");
    for (const auto& title : titles) add(title);
  } else {
    // A single text is accepted as one title.
    add(titles);
  }
  return wanted;
}

// A numeric panel id as text: a whole number by the one rule, else nothing.
std::optional<std::string> whole_id_text(const OrderedJson& id) {
  // Any fault that read_whole_number reports rejects the id.
  const auto read = read_whole_number<int64_t>(id);
  if (read.fault != WholeNumberFault::none) return std::nullopt;
  return std::to_string(read.value);
}

// The panel ids as text: a whole number, digits, or ids separated by commas.
std::optional<std::string> panel_id_of(const OrderedJson& args) {
  const OrderedJson panel_id = arg(args, "panel_id");
  if (panel_id.is_null()) return std::nullopt;
  // A number must pass whole_id_text (3 gives "3"); one it rejects falls through to the error
  // below. A string is only trimmed, not parsed, so "1, 2" passes on as given, and a blank string
  // counts as no id. Booleans, lists and objects reach the error.
  if (panel_id.is_number()) {
    if (auto text = whole_id_text(panel_id)) return text;
  } else if (panel_id.is_string()) {
    std::string text = trimmed(panel_id.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
  }
  throw ToolkitError("panel_id must be a panel's id, got: " + panel_id.dump());
}

// Reads ids from the dashboard JSON: a whole number or a non-empty string. Anything else makes
// select_panels skip the panel rather than fail.
std::optional<std::string> panel_id_text(const OrderedJson& id) {
  if (id.is_number()) return whole_id_text(id);
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  return std::nullopt;
}

// Filled by select_panels. An empty unknown list means every requested title matched at least one
// panel.
struct PanelSelection {
  std::vector<std::string> ids;           // in dashboard order, no repeats
  std::vector<std::string> unknown;       // titles that name no panel
  std::vector<std::string> known_titles;  // every panel's title that has queries
};

// Maps titles (any case, blanks around them ignored) to the ids of the
// dashboard's top-level panels with queries, the ones a dashboard run walks.
PanelSelection select_panels(const OrderedJson& details, const std::vector<std::string>& titles) {
  // A missing dashboard object is an error. Missing or non-array panels only leave every requested
  // title unknown.
  const auto dashboard = details.find("dashboard");
  if (dashboard == details.end() || !dashboard->is_object()) {
    throw ToolkitError("The dashboard's answer has no dashboard member");
  }
  const auto panels = dashboard->find("panels");
  PanelSelection selection;
  std::set<std::string> lowered_titles;
  // Requested titles were already trimmed by panel_titles_of, so only case is folded here.
  for (const auto& title : titles) lowered_titles.insert(lower_ascii(title));
  std::set<std::string> matched;
  if (panels != dashboard->end() && panels->is_array()) {
    for (const auto& panel : *panels) {
      if (!panel.is_object()) continue;
      const auto title = panel.find("title");
      const auto id = panel.find("id");
      const auto targets = panel.find("targets");
      // Rows and panels without queries are never run.
      if (title == panel.end() || !title->is_string() || id == panel.end() || targets == panel.end() ||
          !targets->is_array()) {
        continue;
      }
      // A panel whose id is neither whole nor a non-empty text is skipped, and its title is not
      // offered.
      const auto id_text = panel_id_text(*id);
      if (!id_text) continue;
      const std::string& text = title->get_ref<const std::string&>();
      // Every runnable panel's title is listed as it stands, duplicates included, for the error
      // message.
      selection.known_titles.push_back(text);
      const std::string lowered = lower_ascii(trimmed(text));
      // The comparison is exact after trimming and lowering: "cpu usage" matches " CPU Usage " but
      // not "CPU usage %".
      if (lowered_titles.contains(lowered)) {
        matched.insert(lowered);
        // If two panels share a title, both are selected; an id seen twice is kept once, in
        // first-seen order.
        if (std::find(selection.ids.begin(), selection.ids.end(), *id_text) == selection.ids.end()) {
          selection.ids.push_back(*id_text);
        }
      }
    }
  }
  // A title asked for in two cases, such as "CPU" and "cpu", is matched once, and both count as
  // found.
  for (const auto& title : titles) {
    if (!matched.contains(lower_ascii(title))) selection.unknown.push_back(title);
  }
  return selection;
}

// ["a", "b"] gives "'a', 'b'", and an empty list gives "none".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ", ";
    text += "'" + item + "'";
  }
  return text.empty() ? "none" : text;
}

// {"4", "2"} gives "4,2", and an empty list gives an empty text.
std::string joined_ids(std::vector<std::string> ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) text += ",";
    text += id;
  }
  return text;
}

// `variables` as the task's template-variable text: an object as JSON, a text
// as it is (the run reads JSON or an object literal).
std::optional<std::string> template_variables_of(const OrderedJson& args) {
  // An object is serialised with dump(), so {"env": "prod"} becomes the text {"env":"prod"}. A
  // string is passed unchanged for the run to parse, and a list or number is refused.
  const OrderedJson variables = arg(args, "variables");
  if (variables.is_null()) return std::nullopt;
  if (variables.is_object()) return variables.dump();
  if (variables.is_string()) return variables.get<std::string>();
  throw ToolkitError("variables must be an object of template variable names to values");
}

// The caller builds the text; this adds the fixed suggestions.
OrderedJson legacy_failure(std::string text, const OrderedJson& echo) {
  OrderedJson failure = tool_failure(text, echo);
  failure["suggestions"] = kLegacyDatasourceSuggestions;
  return failure;
}

OrderedJson run_dashboard(const toolkit::FamilyConnection& connection, const OrderedJson& args, const std::string& dashboard_uid,
                   OrderedJson& echo) {
  // Both are read up front, so a bad panel_titles or panel_id fails before any request is made.
  const std::vector<std::string> titles = panel_titles_of(args);
  std::optional<std::string> panel_ids = panel_id_of(args);

  // Titles cost one dashboard fetch to map them to ids. Without titles, panel_id (if any) goes to
  // the task as given.
  if (!titles.empty()) {
    auto processor = grafana_processor_of(connection);
    const auto details = processor.fetch_dashboard_details(dashboard_uid);
    if (!details || !details->is_object()) {
      throw ToolkitError("Failed to fetch dashboard details for UID: " + dashboard_uid);
    }
    const PanelSelection selection = select_panels(*details, titles);
    // Any unmatched title fails the whole call before anything runs, and the failure lists the
    // dashboard's runnable titles.
    if (!selection.unknown.empty()) {
      OrderedJson failure = tool_failure("No panel titled " + quoted_list(selection.unknown) + " in dashboard '" +
                                      dashboard_uid + "'. Available panel titles: " +
                                      quoted_list(selection.known_titles),
                                  echo);
      failure["suggestions"] = OrderedJson::array({
          "Use the exact titles of the dashboard's panels (any case)",
          "Leave panel_titles out to query every panel of the dashboard",
      });
      return failure;
    }
    // An explicit panel_id text goes first, then the selected ids. Example: panel_id "4" with
    // titles matching ids 2 and 9 gives "4,2,9", which also replaces the echoed panel_id.
    std::vector<std::string> ids = selection.ids;
    if (panel_ids) ids.insert(ids.begin(), *panel_ids);
    panel_ids = joined_ids(std::move(ids));
    echo["panel_id"] = *panel_ids;
  }

  const toolkit::Connector& connector = connection.connector;
  // Without panel ids, the task's panel_ids field stays unset; template variables are set only
  // when given.
  const GrafanaSourceManager manager;
  GrafanaTask task;
  task.set_type(GrafanaTask::EXECUTE_ALL_DASHBOARD_PANELS);
  auto* panels = task.mutable_execute_all_dashboard_panels();
  panels->mutable_dashboard_uid()->set_value(dashboard_uid);
  if (panel_ids) panels->mutable_panel_ids()->set_value(*panel_ids);
  if (auto variables = template_variables_of(args)) panels->mutable_template_variables()->set_value(*variables);

  try {
    const auto outcome = manager.execute_all_dashboard_panels(grafana_window(args), task, &connector);
    OrderedJson shaped = shape_outcome(outcome);
    // A legacy-datasource error in the shaped result becomes a failure with suggestions, and the
    // shaped output is kept under raw_data.
    if (auto error = error_text_in(shaped)) {
      if (error->find(kLegacyDatasourceMarker) != std::string::npos) {
        OrderedJson failure = legacy_failure("Dashboard '" + dashboard_uid +
                                          "' has panels with legacy datasource configuration (string instead of "
                                          "object). This is a known limitation.",
                                      echo);
        failure["raw_data"] = std::move(shaped);
        return failure;
      }
      return tool_failure(*error, echo);
    }
    return tool_success(std::move(shaped), echo);
  } catch (const std::exception& error) {
    // Only the legacy-datasource text is caught here; any other exception is rethrown for the
    // caller's run_guarded to report.
    if (std::string_view(error.what()).find(kLegacyDatasourceMarker) == std::string_view::npos) throw;
    worker_log().error("Error executing Grafana dashboard query: " + std::string(error.what()));
    return legacy_failure("Dashboard '" + dashboard_uid +
                              "' has panels with legacy datasource configuration. Some panels use string datasource "
                              "references instead of UID objects.",
                          echo);
  }
}

}  // namespace

// Exposes grafana_task_json to callers working in the worker's JSON, converting the result once at
// the end.
OrderedJson grafana_task_answer(toolkit::TaskOutcome outcome, const OrderedJson& echo, const OrderedJson& failure_echo) {
  return to_ordered_json(grafana_task_json(std::move(outcome), echo, failure_echo));
}

OrderedJson execute_grafana_promql_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  // The callback captures args by reference to read the time window when the task runs. It is
  // called only within datasource_query, while args is still alive.
  return datasource_query(connection, args,
                          {"prometheus", "PromQL expression", "Error executing Grafana PromQL query: "},
                          [&args](const DatasourceQuery& query, const toolkit::Connector& connector) {
                            GrafanaTask task;
                            task.set_type(GrafanaTask::PROMETHEUS_DATASOURCE_METRIC_EXECUTION);
                            auto* metric = task.mutable_prometheus_datasource_metric_execution();
                            metric->mutable_promql_expression()->set_value(query.query);
                            metric->mutable_datasource_uid()->set_value(query.datasource_uid);
                            return GrafanaSourceManager().execute_prometheus_datasource_metric_execution(
                                grafana_window(args), task, &connector);
                          });
}

OrderedJson execute_grafana_loki_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return datasource_query(connection, args, {"loki", "LogQL query", "Error executing Grafana Loki query: "},
                          [&args](const DatasourceQuery& query, const toolkit::Connector& connector) {
                            GrafanaTask task;
                            task.set_type(GrafanaTask::LOKI_DATASOURCE_LOG_QUERY);
                            auto* logs = task.mutable_loki_datasource_log_query();
                            logs->mutable_logql_query()->set_value(query.query);
                            logs->mutable_datasource_uid()->set_value(query.datasource_uid);
                            // limit, when present, is read as a whole number from 0 to
                            // kGrafanaMostWhole; without it, max_lines is left unset.
                            const ToolArgs read(args);
                            if (auto limit = read.whole<uint64_t>("limit", 0, kGrafanaMostWhole, ToolArgWording::whole)) {
                              logs->mutable_max_lines()->set_value(*limit);
                            }
                            return GrafanaSourceManager().execute_loki_datasource_log_query(grafana_window(args), task,
                                                                                             &connector);
                          });
}

OrderedJson execute_grafana_dashboard_query(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  // The echo is built before any check, so every answer, failures included, repeats what was
  // asked. panel_titles is echoed only when given, and run_dashboard may overwrite panel_id
  // through the reference it receives.
  const auto dashboard_uid = text_arg(args, "dashboard_uid");
  OrderedJson echo = {{"dashboard_uid", text_or_null(dashboard_uid)}, {"panel_id", arg(args, "panel_id")}};
  if (const OrderedJson titles = arg(args, "panel_titles"); !titles.is_null()) echo["panel_titles"] = titles;
  // A missing dashboard_uid fails at once, with pointers to grafana_fetch_dashboards.
  if (!dashboard_uid) {
    OrderedJson failure = tool_failure("dashboard_uid is REQUIRED. First call grafana.fetch_dashboards to find the "
                                "dashboard, then use its 'uid' field.",
                                echo);
    failure["suggestions"] = OrderedJson::array({"Call grafana_fetch_dashboards to list available dashboards",
                                          "Use the dashboard's 'uid' value as dashboard_uid in this call"});
    return failure;
  }
  return run_guarded("Error executing Grafana dashboard query: ", echo,
                     [&] { return run_dashboard(connection, args, *dashboard_uid, echo); });
}

OrderedJson execute_grafana_fetch_dashboards(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error fetching Grafana dashboards: ", OrderedJson::object(), [&] {
    const auto folder_id = arg(args, "folder_id");
    const auto query = text_arg(args, "query");
    auto processor = grafana_processor_of(connection);
    // The full list is fetched and filtered here, not by Grafana.
    const auto hits = processor.fetch_dashboards();
    // No answer (a refused key, a failing server) is no empty list.
    if (!hits) throw ToolkitError("Grafana did not answer its dashboard search; check the Grafana host and API key");
    // A JSON null answer is taken as no dashboards and succeeds with an empty list.
    if (hits->is_null()) return tool_success(OrderedJson::array());
    if (!hits->is_array()) throw ToolkitError("Grafana's dashboard search did not answer a list");

    std::optional<int64_t> folder;
    // folder_id is read through ToolArgs only when given; if that read yields no value, no folder
    // filter applies.
    if (!folder_id.is_null()) {
      const ToolArgs read(args);
      if (auto number = read.whole<uint64_t>("folder_id", 0, kGrafanaMostWhole, ToolArgWording::whole)) {
        folder = static_cast<int64_t>(*number);
      }
    }
    const std::string wanted = query ? lower_ascii(*query) : std::string();
    morvane::Json kept = morvane::Json::array();
    for (const auto& hit : *hits) {
      if (folder) {
        const auto hit_folder = hit.is_object() ? hit.find("folderId") : hit.end();
        // Hits that aren't objects, or lack an integer folderId equal to the filter, are dropped.
        if (hit_folder == hit.end() || !hit_folder->is_number_integer() || hit_folder->get<int64_t>() != *folder) {
          continue;
        }
      }
      if (query) {
        const auto title = hit.is_object() ? hit.find("title") : hit.end();
        // Case-folded substring match: query "cpu" keeps "Node CPU Usage". When a query is given,
        // hits without a string title are dropped.
        if (title == hit.end() || !title->is_string() ||
            lower_ascii(title->get_ref<const std::string&>()).find(wanted) == std::string::npos) {
          continue;
        }
      }
      kept.push_back(hit);
    }
    return tool_success(std::move(kept));
  });
}

OrderedJson execute_grafana_fetch_alert_rules(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error fetching Grafana alert rules: ", OrderedJson::object(), [&]() -> FamilyJson {
    const toolkit::Connector& connector = connection.connector;
    const GrafanaSourceManager manager;
    GrafanaTask task;
    task.set_type(GrafanaTask::FETCH_ALERT_RULES);
    task.mutable_fetch_alert_rules();
    // No start, end or duration is passed, so the window is whatever grafana_time_range gives by
    // default.
    const auto last_hour = grafana_time_range(nullptr, nullptr, nullptr);
    // Shaped once: the rules' text is handed on, never copied.
    FamilyJson shaped = shape_outcome(manager.execute_fetch_alert_rules(last_hour, task, &connector));
    // A read that failed is told as the failure, not as zero rules.
    if (auto error = response_error_in(shaped)) return tool_failure(*error);
    // The response error is checked before the error text, and either turns the call into a
    // failure without an echo.
    if (auto error = error_text_in(shaped)) return tool_failure(*error);
    return tool_success(std::move(shaped));
  });
}

OrderedJson execute_grafana_fetch_datasources(const toolkit::FamilyConnection& connection, const OrderedJson& args) {
  return run_guarded("Error fetching Grafana datasources: ", OrderedJson::object(), [&] {
    auto processor = grafana_processor_of(connection);
    auto datasources = processor.fetch_data_sources();
    // The model is told to take data-source ids from here: an answer that is
    // no list is a failure, not an empty success.
    if (!datasources || !datasources->is_array()) {
      throw ToolkitError("Grafana did not list its datasources; check the Grafana host and API key");
    }
    // The list is moved into the success as Grafana returned it, without filtering.
    return tool_success(std::move(*datasources));
  });
}

FamilyToolRegistry grafana_tool_registry() {
  // The keys are the same six as in grafana_definitions; a tool added to only one has no
  // definition or no executor.
  return {
      {"grafana.promql_query", execute_grafana_promql_query},
      {"grafana.loki_datasource_query", execute_grafana_loki_query},
      {"grafana.query_dashboard_panels_with_variables", execute_grafana_dashboard_query},
      {"grafana.fetch_dashboards", execute_grafana_fetch_dashboards},
      {"grafana.fetch_alert_rules", execute_grafana_fetch_alert_rules},
      {"grafana.fetch_datasources", execute_grafana_fetch_datasources},
  };
}

}  // namespace morvane::worker::tools
