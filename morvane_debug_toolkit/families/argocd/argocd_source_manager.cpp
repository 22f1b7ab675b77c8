/*
 * Builds the ArgoCD family's task table and connector form, and runs its five tasks against a
 * processor made from the connector's keys on every call. Each executor trims its inputs and wraps
 * its body in told_as, so any failure comes out as a ToolkitError carrying the task's prefix. It
 * then logs the downstream request and shapes the processor's answer into a table or API-response
 * result with a link from web_link. server_of reads the server text from the connector's keys only
 * for that link, while processor_for builds the processor from the credential dictionary.
 */
#include "families/argocd/argocd_source_manager.h"

#include <algorithm>
#include <charconv>

#include "common/http/url.h"
#include "common/text.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/argocd/argocd_api_processor.h"

namespace morvane::toolkit {

namespace {

using extractors::member_at;
using extractors::text_at;

// Every result built here is tagged with this source, and every task entry is filed under this
// category.
constexpr Source kSource = protos::ARGOCD;
constexpr std::string_view kCategory = "CI/CD";

// Builds a new processor from the connector's credential dictionary, using an empty server or
// token when a key is absent from it; having no dictionary at all is an error.
std::unique_ptr<ArgoCDAPIProcessor> processor_for(const Connector& connector) {
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the ArgoCD connector");
  auto processor = std::make_unique<ArgoCDAPIProcessor>(arguments->value("argocd_server", ""),
                                                        arguments->value("argocd_token", ""));
  // A task's reads and writes share its time.
  processor->share_deadline(CallDeadline(kTaskDeadline));
  return processor;
}

// Only the link needs the raw server text: the first ARGOCD_SERVER key wins. A null connector, or
// one without that key, gives an empty string, which web_link turns into a path such as
// "/applications".
std::string server_of(const Connector* connector) {
  if (connector == nullptr) return {};
  for (const auto& key : connector->keys()) {
    if (key.key_type() == protos::ARGOCD_SERVER) return key.key().value();
  }
  return {};
}

// Turns a missing connector into the family's standard error before any processor is built or any
// request is sent.
const Connector& require(const Connector* connector) {
  if (connector == nullptr) throw ToolkitError(missing_connector_text("ArgoCD"));
  return *connector;
}

// Table cells are text: null becomes empty, a string stays as it is, and anything else becomes its
// JSON text, so an id of 42 becomes "42".
std::string cell(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

//! The executor's body, its failures told as "<prefix><failure>".
template <class Body>
TaskOutcome told_as(std::string_view prefix, Body&& body) {
  // Any std::exception, including a ToolkitError thrown inside, is rethrown with the prefix. So
  // "App name is required for a rollback" reaches the caller as "Error while executing ArgoCD
  // rollback_application task: App name is required for a rollback".
  try {
    return body();
  } catch (const std::exception& error) {
    throw ToolkitError(std::string(prefix) + error.what());
  }
}

// Takes the result by value so the link metadata is set on the copy that is returned.
PlaybookTaskResult with_link(PlaybookTaskResult result, const std::string& link) {
  set_metadata(result, link_metadata(link));
  return result;
}

}  // namespace

// Each task entry binds its executor to this manager and lists its model types, result type,
// label, category and form fields. Every entry lists ARGOCD_APPS except FETCH_APPS, which lists
// none.
ArgoCDSourceManager::ArgoCDSourceManager() {
  using protos::LONG;
  using protos::STRING;
  source = kSource;
  task_proto = &ArgoCDTask::default_instance();
  // An optional app field defaults to an empty name, which fetch_deployment_info reads as all
  // applications. A required one has no default, and the executors that need a name reject an
  // empty one.
  const auto app_field = [](bool optional) {
    auto field = form_field("app_name", "App Name", STRING, optional, "Select App Name");
    field.set_form_field_type(protos::TYPING_DROPDOWN_FT);
    return optional ? with_default(field, "") : field;
  };
  const std::vector<protos::SourceModelType> apps = {protos::ARGOCD_APPS};
  task_type_callable_map[ArgoCDTask::FETCH_DEPLOYMENT_INFO] =
      TaskTypeEntry{bind(this, &ArgoCDSourceManager::execute_fetch_deployment_info),
                    apps,
                    PlaybookTaskResultType::TABLE,
                    "Fetch Latest Deployment Info",
                    std::string(kCategory),
                    std::vector<protos::FormField>{
                        with_default(form_field("count", "Count", LONG, false, "Enter Count"), int64_t{10}),
                        app_field(true)}};
  task_type_callable_map[ArgoCDTask::ROLLBACK_APPLICATION] = TaskTypeEntry{
      bind(this, &ArgoCDSourceManager::execute_rollback_application),
      apps,
      PlaybookTaskResultType::API_RESPONSE,
      "Rollback Application",
      std::string(kCategory),
      std::vector<protos::FormField>{app_field(false),
                                     form_field("revision", "Revision", STRING, false, "Enter Revision to rollback to"),
                                     form_field("deployment_id", "Deployment ID", STRING, false,
                                                "Enter Deployment ID of the revision")}};
  task_type_callable_map[ArgoCDTask::GET_APPLICATION_HEALTH] =
      TaskTypeEntry{bind(this, &ArgoCDSourceManager::execute_get_application_health),
                    apps,
                    PlaybookTaskResultType::TABLE,
                    "Get Application Health",
                    std::string(kCategory),
                    std::vector<protos::FormField>{app_field(false)}};
  // Fetch Applications takes no app name, so it lists no model type; its optional count defaults
  // to 50.
  task_type_callable_map[ArgoCDTask::FETCH_APPS] = TaskTypeEntry{
      bind(this, &ArgoCDSourceManager::execute_fetch_apps),
      {},
      PlaybookTaskResultType::API_RESPONSE,
      "Fetch Applications",
      std::string(kCategory),
      std::vector<protos::FormField>{with_default(
          form_field("count", "Count", LONG, true, "Maximum number of applications to return (optional)"),
          int64_t{50})}};
  // The form's default count of 10 matches the executor, which also falls back to 10 when the
  // count is missing or zero.
  task_type_callable_map[ArgoCDTask::FETCH_REVISION_HISTORY] = TaskTypeEntry{
      bind(this, &ArgoCDSourceManager::execute_fetch_revision_history),
      apps,
      PlaybookTaskResultType::TABLE,
      "Fetch Revision History",
      std::string(kCategory),
      std::vector<protos::FormField>{
          app_field(false),
          with_default(form_field("count", "Count", LONG, true, "Maximum number of revisions to return (optional)"),
                       int64_t{10})}};

  // The connector form's two fields are keyed ARGOCD_SERVER and ARGOCD_TOKEN; the first is what
  // server_of later reads back as the link's base.
  auto server = form_field("argocd_server", "ArgoCD Server URL", STRING, false, "Enter the URL of your ArgoCD server");
  server.mutable_helper_text()->set_value(
      "For example https://argocd.example.com or https://argocd.internal.example.com:8443");
  // The token field is wrapped in sensitive so the form treats its value as secret text.
  auto token = sensitive(
      form_field("argocd_token", "Authentication Token", STRING, false, "Enter your ArgoCD authentication token"));
  token.mutable_helper_text()->set_value("A JSON Web Token, starting eyJhbGciOi...");
  FormConfig config;
  config.name = "ArgoCD Server and Token Authentication";
  config.description = "Connect to ArgoCD using Server URL and Authentication Token.";
  config.form_fields = {{"ARGOCD_SERVER", server}, {"ARGOCD_TOKEN", token}};
  connector_form_configs = {config};
  connector_type_details = {"ARGOCD", std::string(CI_CD)};
}

std::unique_ptr<Processor> ArgoCDSourceManager::get_connector_processor(const Connector& connector,
                                                                        const Json& /*options*/) const {
  return processor_for(connector);
}

std::string ArgoCDSourceManager::web_link(const std::string& server, const std::string& app_name,
                                          bool revision_view) {
  std::string base(trim(server));
  // Every "/api/v1" (seven characters) is cut out wherever it occurs, and trailing slashes are
  // dropped. So a server ending in "/api/v1/" loses both that part and its closing slash.
  for (size_t at = base.find("/api/v1"); at != std::string::npos; at = base.find("/api/v1")) base.erase(at, 7);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (app_name.empty()) return base + "/applications";
  // Each part of the name is encoded; a "/" in it separates the namespace.
  std::string path;
  size_t start = 0;
  // Splits on every "/" and encodes each piece alone, so the slashes survive: "team/web app" is
  // encoded as "team", then "/", then "web app". A name with no slash is one piece, and the npos
  // length reads to its end.
  while (true) {
    const size_t slash = app_name.find('/', start);
    path += http::percent_encode(std::string_view(app_name).substr(start, slash - start));
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  // A name holding a "/" is taken as namespace/name. A plain name is placed under the "argocd"
  // namespace, so "web" gives "<base>/applications/argocd/web".
  std::string link = base + (app_name.find('/') != std::string::npos ? "/applications/" : "/applications/argocd/") + path;
  // The revision view appends query arguments for the tree view; only fetch_revision_history asks
  // for it.
  if (revision_view) link += "?view=tree&resource=&rollback=0";
  return link;
}

// Reads the rollback fields without contacting the server; any exception while building the text
// is rethrown with the descriptor prefix.
std::string ArgoCDSourceManager::get_rollback_descriptor(const ArgoCDTask& task) const {
  try {
    const auto& rollback = task.rollback_application();
    return "Rollback for application " + rollback.app_name().value() + " to version " + rollback.revision().value();
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Error while generating descriptor for ArgoCD task: ") + error.what());
  }
}

TaskOutcome ArgoCDSourceManager::execute_fetch_deployment_info(const TimeRange& time_range, const ArgoCDTask& task,
                                                               const Connector* connector) const {
  // Lists every application's deployment history and keeps the entries inside the time range. When
  // an app name is given, it keeps only those whose source path matches that application's path.
  // The rows come out newest first and are cut to the count.
  return told_as("Error while executing ArgoCD fetch_deployment_info task: ", [&] {
    const Connector& argocd = require(connector);
    const auto& fetch = task.fetch_deployment_info();
    const std::string app_name(trim(fetch.app_name().value()));
    auto processor = processor_for(argocd);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, App -> {}",
                           {"ArgoCD", account_text(argocd), app_name});
    AnswerItems applications = processor->deployment_items();

    // Stays empty when no name is given, when the details call finds nothing, or when it fails.
    // With a name given, an empty app_path filters out every entry, so the task answers "No
    // Deployments found".
    std::optional<std::string> app_path;
    if (!app_name.empty()) {
      try {
        const auto details = processor->get_application_details(app_name);
        if (details) app_path = text_at(*details, {"spec", "source", "path"});
      } catch (const std::exception& error) {
        log_warning("Could not fetch app details for " + app_name + ": " + error.what());
      }
    }

    std::vector<std::pair<std::string, Row>> rows;
    // One application at a time: its history is all the rows need.
    applications.for_each([&](const Json& application) {
      const std::string name = text_at(application, {"metadata", "name"});
      for (const auto& entry : extractors::list_of(member_at(application, {"status", "history"}))) {
        const std::string deployed_at = text_at(entry, {"deployedAt"});
        const std::string path = text_at(entry, {"source", "path"});
        // The match is on the source path alone, so an entry of another application with the same
        // path also passes.
        if (!app_name.empty() && (!app_path || path != *app_path)) continue;
        std::string cause;
        // An entry whose deployedAt does not parse, or lies before time_geq or after time_lt, is
        // dropped; text without a zone is read as UTC.
        const auto when = parse_iso8601(deployed_at, IsoNoZone::utc, cause);
        if (!when || *when < static_cast<int64_t>(time_range.time_geq()) ||
            *when > static_cast<int64_t>(time_range.time_lt())) {
          continue;
        }
        rows.emplace_back(deployed_at, Row{{"app_name", name, std::nullopt},
                                           {"app_path", path, std::nullopt},
                                           {"deployment_time", deployed_at, std::nullopt},
                                           {"Revision", text_at(entry, {"revision"}), std::nullopt},
                                           {"Deployment ID", cell(member_at(entry, {"id"})), std::nullopt}});
      }
    });
    // Rows are sorted on the deployedAt text, newest first, since ISO texts of one format order
    // like their times. stable_sort keeps the walk order among equal times.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // A count of zero, a negative count or no count keeps every row; a count of 3 over 7 rows
    // keeps the 3 newest.
    if (fetch.has_count() && fetch.count().value() > 0 && static_cast<size_t>(fetch.count().value()) < rows.size()) {
      rows.resize(static_cast<size_t>(fetch.count().value()));
    }

    // The link points at the named application, or at the application list when no name was given.
    const std::string link = web_link(server_of(connector), app_name);
    TableSpec table;
    if (rows.empty()) {
      table.raw_query = "No Deployments found";
      return TaskOutcome::one(with_link(table_result(kSource, table), link));
    }
    // The sort key is dropped here; the rows move into the table in sorted order.
    for (auto& [time, row] : rows) table.rows.push_back(std::move(row));
    table.raw_query = std::to_string(table.rows.size()) + " Deployments found";
    table.total_count = table.rows.size();
    table.searchable = true;
    return TaskOutcome::one(with_link(table_result(kSource, table), link));
  });
}

TaskOutcome ArgoCDSourceManager::execute_rollback_application(const TimeRange& /*time_range*/,
                                                              const ArgoCDTask& task,
                                                              const Connector* connector) const {
  return told_as("Error while executing ArgoCD rollback_application task: ", [&] {
    const Connector& argocd = require(connector);
    const auto& rollback = task.rollback_application();
    const std::string app_name(trim(rollback.app_name().value()));
    const std::string revision(trim(rollback.revision().value()));
    const std::string id_text(trim(rollback.deployment_id().value()));
    // The name is checked before the id, so an empty name is reported even when the id is also
    // bad.
    if (app_name.empty()) throw ToolkitError("App name is required for a rollback");
    int64_t deployment_id = 0;
    // from_chars must consume the whole text: "12" passes, while "12a" and "" fail. A value beyond
    // int64_t fails with result_out_of_range, and "-3" passes as a negative number.
    const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), deployment_id);
    if (id_text.empty() || error != std::errc() || end != id_text.data() + id_text.size()) {
      throw ToolkitError("Deployment ID must be a whole number, not '" + cut_for_log(id_text, 100) + "'");
    }
    auto processor = processor_for(argocd);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, App -> {}, Revision -> {}",
                           {"ArgoCD", account_text(argocd), app_name, revision});
    // The details are read first, so a missing application stops the task before any write.
    const auto details = processor->get_application_details(app_name);
    if (!details) throw ToolkitError("Application " + app_name + " not found in ArgoCD");
    const Json automated = member_at(*details, {"spec", "syncPolicy", "automated"});
    // A present spec.syncPolicy.automated member means auto-sync is on. It is kept whole so that
    // the same settings can be written back by restore_auto_sync.
    const bool had_auto_sync = !automated.is_null();
    // Auto-sync is switched off before the revision is written; if this call throws, the task has
    // changed nothing yet.
    if (had_auto_sync) processor->disable_auto_sync(app_name);
    try {
      processor->update_application_revision(app_name, revision, deployment_id);
    } catch (const std::exception& failure) {
      // Without auto-sync nothing was switched off, so the failure is rethrown as it came.
      if (!had_auto_sync) throw;
      std::string told = failure.what();
      // The restore runs only when the update failed; after a successful update, the task returns
      // with auto-sync as disable_auto_sync left it.
      try {
        processor->restore_auto_sync(app_name, automated);
        told += "; auto-sync was turned back on";
      } catch (const std::exception& restore_failure) {
        told += std::string("; auto-sync stays off, turning it back on failed: ") + restore_failure.what();
      }
      // The combined text, such as "<failure>; auto-sync was turned back on", then gets the task
      // prefix from told_as.
      throw ToolkitError(told);
    }
    // The response describes the rollback call rather than relaying the server's answer: the
    // method, the path with the encoded name, a fixed 200 status and a success message.
    ApiResponseSpec response;
    response.request_method = "POST";
    response.request_url = "/api/v1/applications/" + http::percent_encode(app_name) + "/rollback";
    response.response_status = 200;
    response.response_body = {
        {"response", "Successfully rolled back application " + app_name + " to version " + revision}};
    response.metadata = link_metadata(web_link(server_of(connector), app_name));
    return TaskOutcome::one(api_response_result(kSource, response));
  });
}

TaskOutcome ArgoCDSourceManager::execute_get_application_health(const TimeRange& /*time_range*/,
                                                                const ArgoCDTask& task,
                                                                const Connector* connector) const {
  return told_as("Error while executing ArgoCD get_application_health task: ", [&] {
    const Connector& argocd = require(connector);
    const std::string app_name(trim(task.get_application_health().app_name().value()));
    if (app_name.empty()) throw ToolkitError("App name is required for fetching application health");
    auto processor = processor_for(argocd);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, App -> {}",
                           {"ArgoCD", account_text(argocd), app_name});
    // An empty answer still yields a result: a table with no rows and the not-found text, carrying
    // the link.
    const auto health = processor->get_application_health(app_name);
    const std::string link = web_link(server_of(connector), app_name);
    TableSpec table;
    if (!health) {
      table.raw_query = "No health information found for application " + app_name;
      return TaskOutcome::one(with_link(table_result(kSource, table), link));
    }
    table.raw_query = "Health status for application " + app_name;
    // Builds one row from the health object's status and sync_status members, each shown through
    // cell.
    table.rows.push_back({{"Status", cell((*health)["status"]), std::nullopt},
                          {"Sync Status", cell((*health)["sync_status"]), std::nullopt}});
    table.total_count = 1;
    return TaskOutcome::one(with_link(table_result(kSource, table), link));
  });
}

TaskOutcome ArgoCDSourceManager::execute_fetch_apps(const TimeRange& /*time_range*/, const ArgoCDTask& task,
                                                    const Connector* connector) const {
  return told_as("Error while executing ArgoCD fetch_apps task: ", [&] {
    const Connector& argocd = require(connector);
    std::optional<int64_t> count;
    // A count of zero is treated like no count and is passed to fetch_apps as an empty optional.
    if (task.fetch_apps().has_count() && task.fetch_apps().count().value() != 0) {
      count = task.fetch_apps().count().value();
    }
    auto processor = processor_for(argocd);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}",
                           {"ArgoCD", account_text(argocd)});
    AnswerItems reply = processor->fetch_apps(count);
    ApiResponseSpec response;
    response.request_method = "GET";
    response.request_url = "/api/v1/applications";
    response.response_status = 200;
    response.metadata = link_metadata(web_link(server_of(connector), ""));
    // An empty reply gets a complete body here, with an empty items array and a zero total.
    if (reply.empty()) {
      response.response_body = {{"message", "No applications found"}, {"items", Json::array()}, {"total_count", 0}};
      return TaskOutcome::one(api_response_result(kSource, response));
    }
    // The applications are written straight as the body's text, one at a
    // time; a listing past the count keeps its first ones and tells the cut.
    const std::size_t kept = reply.size();
    // The frame holds everything except the items, which api_body_text writes into its "items"
    // array from the reply. total_count is the number kept, not the number the server listed.
    const Json frame = {{"message", "Successfully fetched " + std::to_string(kept) + " applications"},
                        {"items", Json::array()},
                        {"total_count", kept},
                        {"metadata", member_at(reply.rest(), {"metadata"})}};
    const std::size_t listed = reply.listed();
    JsonTextBytes body = api_body_text(reply, frame, {"items"});
    PlaybookTaskResult result = api_response_result(kSource, response);
    // When the server listed more than were kept, say 120 against a count of 50, the result's
    // metadata records the cut with both numbers.
    if (listed > kept) set_metadata(result, {{"cut", items_cut_text(kept, listed, "applications")}});
    return TaskOutcome::one(std::move(result), std::move(body));
  });
}

TaskOutcome ArgoCDSourceManager::execute_fetch_revision_history(const TimeRange& /*time_range*/,
                                                                const ArgoCDTask& task,
                                                                const Connector* connector) const {
  return told_as("Error while executing ArgoCD fetch_revision_history task: ", [&] {
    const Connector& argocd = require(connector);
    const auto& fetch = task.fetch_revision_history();
    const std::string app_name(trim(fetch.app_name().value()));
    if (app_name.empty()) throw ToolkitError("App name is required for fetching revision history");
    // A missing or zero count falls back to 10; the count goes to the processor with the name.
    const int64_t count = fetch.has_count() && fetch.count().value() != 0 ? fetch.count().value() : 10;
    auto processor = processor_for(argocd);
    log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, App -> {}",
                           {"ArgoCD", account_text(argocd), app_name});
    const auto application = processor->get_revision_history(app_name, count);
    const std::string link = web_link(server_of(connector), app_name, true);
    TableSpec table;
    // Two empty cases get different texts: no application answer at all, and an application whose
    // status.history is empty or missing.
    if (!application) {
      table.raw_query = "No revision history found for application " + app_name;
      return TaskOutcome::one(with_link(table_result(kSource, table), link));
    }
    const Json history = extractors::list_of(member_at(*application, {"status", "history"}));
    if (history.empty()) {
      table.raw_query = "No revision history available for application " + app_name;
      return TaskOutcome::one(with_link(table_result(kSource, table), link));
    }
    // The source type is read once from the application's status and repeated on every row.
    const std::string source_type = text_at(*application, {"status", "sourceType"});
    for (size_t position = 0; position < history.size(); ++position) {
      const Json& entry = history[position];
      // A history entry without an id gets "revision-<position>", for example "revision-0" for the
      // first entry; a numeric id shows as the text of its number.
      const Json id = member_at(entry, {"id"});
      table.rows.push_back({
          {"Revision ID", id.is_null() ? "revision-" + std::to_string(position) : cell(id), std::nullopt},
          {"Deployed At", text_at(entry, {"deployedAt"}), std::nullopt},
          {"Revision Hash", text_at(entry, {"revision"}), std::nullopt},
          {"Source Type", source_type, std::nullopt},
          {"Source Repo", text_at(entry, {"source", "repoURL"}), std::nullopt},
          {"Source Path", text_at(entry, {"source", "path"}), std::nullopt},
          {"Target Revision", text_at(entry, {"source", "targetRevision"}), std::nullopt},
      });
    }
    table.raw_query = "Revision history for application " + app_name;
    table.total_count = table.rows.size();
    table.searchable = true;
    return TaskOutcome::one(with_link(table_result(kSource, table), link));
  });
}

}  // namespace morvane::toolkit
