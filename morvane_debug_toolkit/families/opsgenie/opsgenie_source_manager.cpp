/*
 * Registers the alerting service's playbook tasks and the API-key connector form. For each task
 * type it maps an executor, a result kind, a display label, a group and the form fields the task
 * takes. Each executor built by run or run_outcome checks the message and the connector, builds a
 * fresh processor from the connector's credentials, calls one processor method, and turns its JSON
 * into an API-response result or a searchable table. Optional text fields pass through GIVEN, so
 * empty text counts as not given, and required turns an empty answer into a failure. Every failure
 * is rethrown carrying the task's name.
 */
#include "families/opsgenie/opsgenie_source_manager.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "common/text.h"
#include "core/framework/task_results.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "core/utils/toolkit_log.h"
#include "families/opsgenie/opsgenie_api_processor.h"

namespace morvane::toolkit {

namespace {

// Every result built in this file, whether an API response or a table, is tagged with this source.
constexpr Source kSource = protos::OPS_GENIE;
using StringValue = google::protobuf::StringValue;

std::unique_ptr<OpsGenieApiProcessor> processor_for(const Connector& connector) {
  // The connector's type and keys become the credential map, and a connector for which no map can
  // be built fails here before any request is made.
  auto arguments = generate_credentials_dict(connector.type(), connector.keys());
  if (!arguments) throw ToolkitError("No processor arguments for the OpsGenie connector");
  // A missing key value becomes an empty key string, so no error is raised at this point.
  return std::make_unique<OpsGenieApiProcessor>(arguments->value("ops_genie_api_key", ""));
}

//! An optional text field: none when unset or empty.
std::optional<std::string> given(bool has, const StringValue& value) {
  // Empty text counts as not given, so a form field left blank is never passed on as an empty
  // value; for example, has true with value "" gives nullopt.
  if (!has || value.value().empty()) return std::nullopt;
  return value.value();
}
// GIVEN(t, alias) expands to given(t.has_alias(), t.alias()), so the field name must match both
// the has_ accessor and the getter of the task's message.
#define GIVEN(task, field) given((task).has_##field(), (task).field())

//! An API response whose body is {"message": message, member: data}.
PlaybookTaskResult answer(const std::string& message, const char* member, Json data) {
  ApiResponseSpec spec;
  // The caller names the member, for example "alert_data" or "close_data", so each task chooses
  // where its payload sits beside the message.
  spec.response_body = Json{{"message", message}, {member, std::move(data)}};
  return api_response_result(kSource, spec);
}

//! A table cell: text as it is, null as empty, anything else as its JSON.
std::string cell(const Json& item, const char* name) {
  // Non-objects, missing members and nulls all give an empty cell, so even a malformed item still
  // yields one cell per column.
  if (!item.is_object()) return {};
  const auto found = item.find(name);
  if (found == item.end() || found->is_null()) return {};
  // Numbers, booleans, arrays and objects are shown as their JSON text; for example, a count of 3
  // shows as 3 and a tag list as ["a","b"].
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Pairs the title shown for a column with the member it reads from each item.
struct TableColumn {
  const char* title;
  const char* member;
};

//! The items as a searchable table; `empty_text` as its query when none.
PlaybookTaskResult listing(const Json& items, const std::vector<TableColumn>& columns, const std::string& empty_text,
                           const std::string& found_text) {
  TableSpec table;
  table.searchable = true;
  // An answer that is not a list is treated like an empty list: a table with no rows and the empty
  // text as its query.
  if (!items.is_array() || items.empty()) {
    table.raw_query = empty_text;
    return table_result(kSource, table);
  }
  table.raw_query = found_text;
  for (const auto& item : items) {
    Row row;
    // Cells are pushed in the order of the columns, so each row lines up with the titles.
    for (const auto& column : columns) row.push_back({column.title, cell(item, column.member), std::nullopt});
    table.rows.push_back(std::move(row));
  }
  return table_result(kSource, table);
}

// Only a list has a count; anything else counts as 0, matching how listing treats a non-list as
// empty.
size_t count_of(const Json& items) { return items.is_array() ? items.size() : 0; }

//! The items read in place as a searchable table whose rows are written
//! straight as text; `empty_text` as its query when none. A page past the
//! items' bound tells its cut in the result's metadata.
TaskOutcome listing(AnswerItems& items, const std::vector<TableColumn>& columns, const std::string& empty_text,
                    const std::string& found_text, std::string_view what) {
  TableSpec table;
  table.searchable = true;
  // An empty page gives a table with no rows and no row text, only the empty text as its query.
  if (items.empty()) {
    table.raw_query = empty_text;
    return TaskOutcome::one(table_result(kSource, table));
  }
  table.raw_query = found_text;
  TableRowsText rows;
  // Rows go into TableRowsText as they are read rather than into table.rows, so the table result
  // itself holds no rows and the text travels beside it in the outcome.
  items.for_each([&](const Json& item) {
    Row row;
    for (const auto& column : columns) row.push_back({column.title, cell(item, column.member), std::nullopt});
    rows.add(row);
  });
  PlaybookTaskResult result = table_result(kSource, table);
  // Unread items mean the page was cut; the metadata's cut note is built from the kept count, the
  // listed count and the word naming the items.
  if (items.unread() > 0) set_metadata(result, {{"cut", items_cut_text(items.size(), items.listed(), what)}});
  return TaskOutcome::one(std::move(result), rows.take());
}

using Operation = std::function<PlaybookTaskResult(OpsGenieApiProcessor&, const OpsGenieTask&)>;
using OutcomeOperation = std::function<TaskOutcome(OpsGenieApiProcessor&, const OpsGenieTask&)>;

// Declared ahead because run builds its executor through run_outcome.
Executor run_outcome(std::string name, OutcomeOperation operation);

//! An executor that runs `operation` on a fresh processor; every failure
//! becomes "Error while executing OpsGenie <name> task: ...".
Executor run(std::string name, Operation operation) {
  return run_outcome(std::move(name), [operation = std::move(operation)](OpsGenieApiProcessor& processor,
                                                                         const OpsGenieTask& task) {
    // A single result is wrapped as a one-result outcome, so both kinds of operation share one
    // executor path.
    return TaskOutcome::one(operation(processor, task));
  });
}

//! run for an operation that answers a whole outcome (rows written as text).
Executor run_outcome(std::string name, OutcomeOperation operation) {
  // The time range is ignored, since no task here uses it.
  return [name = std::move(name), operation = std::move(operation)](
             const TimeRange&, const google::protobuf::Message& message, const Connector* connector) {
    // Only the service's own task message is accepted; any other kind fails at once with its type
    // name.
    const auto* task = dynamic_cast<const OpsGenieTask*>(&message);
    if (task == nullptr) throw ToolkitError("Task message of the wrong kind: " + message.GetTypeName());
    // A null connector fails before any credential or processor work.
    if (connector == nullptr) throw ToolkitError(missing_connector_text("OpsGenie"));
    try {
      // The processor is built per run and inside the try, so a credential failure is logged and
      // reported with the task name like any API failure.
      auto processor = processor_for(*connector);
      log_downstream_request("Playbook Task Downstream Request: Type -> {}, Account -> {}, Operation -> {}",
                             {"OpsGenie", account_text(*connector), name});
      return operation(*processor, *task);
    } catch (const std::exception& error) {
      log_error("Exception occurred while executing OpsGenie " + name + " task with error: " + error.what());
      throw ToolkitError("Error while executing OpsGenie " + name + " task: " + error.what());
    }
  };
}

//! A write or read whose answer must hold something: an empty answer is a
//! failure, never a success with nothing in it.
Json required(Json answer, std::string_view what) {
  // Only null and {} count as empty; for example, an answer of [] or a non-empty object passes
  // through unchanged.
  if (answer.is_null() || (answer.is_object() && answer.empty())) {
    throw ToolkitError("Opsgenie gave an empty answer for " + std::string(what));
  }
  return answer;
}

// Turns a field into a dropdown whose valid values are the given strings, each as a STRING
// literal, in the order given.
protos::FormField dropdown(protos::FormField field, std::initializer_list<const char*> values) {
  field.set_form_field_type(protos::DROPDOWN_FT);
  for (const char* value : values) {
    auto* literal = field.add_valid_values();
    literal->set_type(protos::STRING);
    literal->mutable_string()->set_value(value);
  }
  return field;
}

protos::FormField multiline(protos::FormField field) {
  field.set_form_field_type(protos::MULTILINE_FT);
  return field;
}

}  // namespace

// Splits on every comma, trims each part and drops the empty ones; for example, " a, ,b," gives
// [a, b], and an empty text gives no parts.
std::vector<std::string> parse_comma_separated_string(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the part after the last comma be read, and also the whole text when it has no
  // comma at all.
  while (start <= text.size()) {
    // find gives npos when no comma is left; min clamps that to the end, so the last part runs to
    // the end of the text.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = trim(text.substr(start, comma - start));
    if (!part.empty()) parts.emplace_back(part);
    // After the last part, comma equals the size, so start becomes size + 1 and the loop ends; for
    // "a,", the parts read are "a" and then "", which is dropped.
    start = comma + 1;
  }
  return parts;
}

OpsGenieSourceManager::OpsGenieSourceManager() {
  using protos::BOOLEAN;
  using protos::LONG;
  using protos::STRING;
  using T = OpsGenieTask;
  using Fields = std::vector<protos::FormField>;
  source = kSource;
  task_proto = &OpsGenieTask::default_instance();
  const auto api = PlaybookTaskResultType::API_RESPONSE;
  const auto table = PlaybookTaskResultType::TABLE;
  const std::string alerting = "Alerting", incidents = "Incident Management";
  // The optional P1 to P5 dropdown under a given label, used by the alert forms; the incident
  // forms take priority as free text.
  const auto priority = [](std::string label) {
    return dropdown(form_field("priority", std::move(label), STRING, true), {"P1", "P2", "P3", "P4", "P5"});
  };

  task_type_callable_map[T::CREATE_ALERT] = TaskTypeEntry{
      run("create_alert",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.create_alert();
            OpsGenieNewAlert alert;
            // The message is taken as it stands, with no presence check.
            alert.message = t.message().value();
            alert.alias = GIVEN(t, alias);
            alert.description = GIVEN(t, description);
            alert.entity = GIVEN(t, entity);
            alert.priority = GIVEN(t, priority);
            alert.source = GIVEN(t, source);
            alert.user = GIVEN(t, user);
            alert.note = GIVEN(t, note);
            // Responders, visibility, actions and tags come from repeated fields here, whereas
            // create incident splits comma-separated text.
            alert.responders.assign(t.responders().begin(), t.responders().end());
            alert.visible_to.assign(t.visible_to().begin(), t.visible_to().end());
            alert.actions.assign(t.actions().begin(), t.actions().end());
            alert.tags.assign(t.tags().begin(), t.tags().end());
            // Each detail pair is copied into the details object; a repeated name keeps the later
            // value.
            for (const auto& [name, value] : t.details()) alert.details[name] = value;
            // An empty answer to the create call fails the task rather than being reported as a
            // success.
            Json created = required(processor.create_alert(alert), "the new alert");
            return answer("Successfully created alert: " + alert.message, "alert_data", std::move(created));
          }),
      {}, api, "Create Alert", alerting,
      Fields{form_field("message", "Alert Message", STRING), form_field("alias", "Alias", STRING, true),
             multiline(form_field("description", "Description", STRING, true)), priority("Priority"),
             form_field("entity", "Entity", STRING, true), form_field("source", "Source", STRING, true),
             form_field("user", "User", STRING, true), form_field("note", "Note", STRING, true)}};

  task_type_callable_map[T::UPDATE_ALERT] = TaskTypeEntry{
      run("update_alert",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.update_alert();
            const std::string id = t.alert_id().value();
            // update_alert sends one request per value given and answers null when none was given,
            // which is turned into an error below; for example, with only a priority given, one
            // request is made and its answer is shown.
            Json updated = processor.update_alert(id, GIVEN(t, message), GIVEN(t, description), GIVEN(t, priority));
            if (updated.is_null()) throw ToolkitError("nothing to update: give a message, description or priority");
            return answer("Successfully updated alert: " + id, "alert_data", std::move(updated));
          }),
      {}, api, "Update Alert", alerting,
      Fields{form_field("alert_id", "Alert ID", STRING, false, "Enter the alert ID or alias"),
             form_field("message", "New Message", STRING, true),
             multiline(form_field("description", "New Description", STRING, true)), priority("New Priority")}};

  task_type_callable_map[T::GET_ALERT] = TaskTypeEntry{
      run("get_alert",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const std::string id = task.get_alert().alert_id().value();
            // A null or {} answer for the alert fails the task with the id in the error text.
            return answer("Retrieved alert: " + id, "alert_data", required(processor.get_alert(id), "alert " + id));
          }),
      {}, api, "Get Alert", alerting,
      Fields{form_field("alert_id", "Alert ID", STRING, false, "Enter the alert ID or alias")}};

  task_type_callable_map[T::LIST_ALERTS] = TaskTypeEntry{
      run_outcome("list_alerts",
                  [](OpsGenieApiProcessor& processor, const T& task) {
                    const auto& t = task.list_alerts();
                    // Limit defaults to 100 and offset to 0 when unset, matching the form's
                    // defaults; the query text is passed as it stands, even when empty.
                    AnswerItems alerts = processor.fetch_alerts(
                        t.query().value(), t.has_limit() ? t.limit().value() : 100, t.has_offset() ? t.offset().value() : 0);
                    // Alerts use the in-place listing, so a page cut by the processor is noted in
                    // the result's metadata under the word "alerts".
                    return listing(alerts,
                                   {{"Alert ID", "id"}, {"Message", "message"}, {"Status", "status"},
                                    {"Priority", "priority"}, {"Created At", "createdAt"},
                                    {"Last Occurred At", "lastOccurredAt"}, {"Count", "count"}},
                                   "No alerts found", "Found " + std::to_string(alerts.size()) + " alerts", "alerts");
                  }),
      {}, table, "List Alerts", alerting,
      Fields{form_field("query", "Query", STRING, true, "Optional query to filter alerts (e.g., \"status:open\")"),
             with_default(form_field("limit", "Limit", LONG, true), int64_t{100}),
             with_default(form_field("offset", "Offset", LONG, true), int64_t{0})}};

  task_type_callable_map[T::CLOSE_ALERT] = TaskTypeEntry{
      run("close_alert",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.close_alert();
            const std::string id = t.alert_id().value();
            // The user, note and source are each passed only when given; an empty answer fails the
            // task.
            Json closed = required(processor.close_alert(id, GIVEN(t, user), GIVEN(t, note), GIVEN(t, source)),
                                   "closing alert " + id);
            return answer("Successfully closed alert: " + id, "close_data", std::move(closed));
          }),
      {}, api, "Close Alert", alerting,
      Fields{form_field("alert_id", "Alert ID", STRING, false, "Enter the alert ID or alias to close"),
             form_field("user", "User", STRING, true), form_field("note", "Note", STRING, true),
             form_field("source", "Source", STRING, true)}};

  task_type_callable_map[T::FETCH_TEAMS] = TaskTypeEntry{
      run("fetch_teams",
          [](OpsGenieApiProcessor& processor, const T&) {
            // Teams are not passed through required: an empty list is a valid answer and is
            // reported as 0 teams.
            Json teams = processor.fetch_teams();
            const std::string message = "Successfully fetched " + std::to_string(count_of(teams)) + " teams";
            return answer(message, "teams_data", std::move(teams));
          }),
      {}, api, "Fetch Teams", alerting, Fields{}};

  task_type_callable_map[T::FETCH_ESCALATION_POLICIES] = TaskTypeEntry{
      run("fetch_escalation_policies",
          [](OpsGenieApiProcessor& processor, const T&) {
            // As with teams, an empty list of policies is reported as fetched, not as a failure.
            Json policies = processor.fetch_escalation_policies();
            const std::string message =
                "Successfully fetched " + std::to_string(count_of(policies)) + " escalation policies";
            return answer(message, "policies_data", std::move(policies));
          }),
      {}, api, "Fetch Escalation Policies", alerting, Fields{}};

  task_type_callable_map[T::CREATE_INCIDENT] = TaskTypeEntry{
      run("create_incident",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.create_incident();
            OpsGenieNewIncident incident;
            incident.message = t.message().value();
            incident.description = GIVEN(t, description);
            incident.priority = GIVEN(t, priority);
            incident.note = GIVEN(t, note);
            // Responders and tags are comma-separated text; for example, "team:ops, user:x"
            // becomes two responder entries, and an unset field gives no entries.
            incident.responders = parse_comma_separated_string(t.responders().value());
            incident.tags = parse_comma_separated_string(t.tags().value());
            // The details and the status page entry are message structs converted to JSON only
            // when set.
            if (t.has_details()) incident.details = struct_to_json(t.details());
            if (t.has_status_page_entry()) incident.status_page_entry = struct_to_json(t.status_page_entry());
            // notify_stakeholders is set only when the field is present, so an explicit false and
            // an unset field stay distinct.
            if (t.has_notify_stakeholders()) incident.notify_stakeholders = t.notify_stakeholders().value();
            Json created = required(processor.create_incident(incident), "the new incident");
            return answer("Successfully created incident: " + incident.message, "incident_data", std::move(created));
          }),
      {}, api, "Create Incident", incidents,
      Fields{form_field("message", "Incident Message", STRING, false, "Enter the incident message (required)"),
             multiline(form_field("description", "Description", STRING, true,
                                  "Optional description for the incident (max 15000 characters)")),
             form_field("responders", "Responders", STRING, true,
                        "Teams/users that the incident is routed to (format: \"team:team-name\" or "
                        "\"user:user-email\")"),
             form_field("priority", "Priority", STRING, true, "Incident priority (P1, P2, P3, P4, P5). Default is P3"),
             form_field("tags", "Tags", STRING, true, "Tags for the incident (comma-separated, max 20 tags)"),
             multiline(form_field("note", "Note", STRING, true,
                                  "Optional note for the incident (max 25000 characters)")),
             [] {
               auto field = form_field("notify_stakeholders", "Notify Stakeholders", BOOLEAN, true,
                                       "Whether stakeholders are notified (default: false)");
               // The boolean field is shown as a checkbox instead of form_field's default type.
               field.set_form_field_type(protos::CHECKBOX_FT);
               return field;
             }()}};

  task_type_callable_map[T::GET_INCIDENT] = TaskTypeEntry{
      run("get_incident",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const std::string id = task.get_incident().incident_id().value();
            return answer("Retrieved incident: " + id, "incident_data",
                          required(processor.get_incident(id), "incident " + id));
          }),
      {}, api, "Get Incident", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID")}};

  task_type_callable_map[T::LIST_INCIDENTS] = TaskTypeEntry{
      run("list_incidents",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.list_incidents();
            // Uses the same defaults of 100 and 0 as the alert listing, but goes through the plain
            // listing: every returned item becomes a row and no cut is noted.
            const Json found = processor.list_incidents(t.query().value(), t.has_limit() ? t.limit().value() : 100,
                                                        t.has_offset() ? t.offset().value() : 0);
            return listing(found,
                           {{"Incident ID", "id"}, {"Message", "message"}, {"Status", "status"},
                            {"Priority", "priority"}, {"Service ID", "serviceId"}, {"Assignee", "assignee"},
                            {"Created At", "createdAt"}, {"Updated At", "updatedAt"}},
                           "No incidents found", "Found " + std::to_string(count_of(found)) + " incidents");
          }),
      {}, table, "List Incidents", incidents,
      Fields{form_field("query", "Query", STRING, true),
             with_default(form_field("limit", "Limit", LONG, true), int64_t{100}),
             with_default(form_field("offset", "Offset", LONG, true), int64_t{0})}};

  task_type_callable_map[T::CLOSE_INCIDENT] = TaskTypeEntry{
      run("close_incident",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.close_incident();
            const std::string id = t.incident_id().value();
            return answer("Successfully closed incident: " + id, "close_data",
                          required(processor.close_incident(id, GIVEN(t, note)), "closing incident " + id));
          }),
      {}, api, "Close Incident", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID"),
             form_field("note", "Note", STRING, true)}};

  task_type_callable_map[T::GET_REQUEST_STATUS] = TaskTypeEntry{
      run("get_request_status",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const std::string id = task.get_request_status().request_id().value();
            // The request id's status answer must not be empty, or the task fails.
            return answer("Retrieved request status: " + id, "request_status",
                          required(processor.get_request_status(id), "request " + id));
          }),
      {}, api, "Get Request Status", incidents,
      Fields{form_field("request_id", "Request ID", STRING, false, "Enter the request ID to check status")}};

  task_type_callable_map[T::UPDATE_INCIDENT] = TaskTypeEntry{
      run("update_incident",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.update_incident();
            const std::string id = t.incident_id().value();
            // The given values are kept so the message can name the changed fields, and no request
            // is made for a value that was not given.
            const auto message = GIVEN(t, message), description = GIVEN(t, description),
                       priority = GIVEN(t, priority);
            // Unlike update_alert, giving no value is not an error: the answer is {} and the
            // message reads "(no fields)".
            Json results = processor.update_incident(id, message, description, priority);
            std::vector<std::string> fields;
            if (message) fields.emplace_back("message");
            if (description) fields.emplace_back("description");
            if (priority) fields.emplace_back("priority");
            // Joins the names with commas; for example, message and priority give "(message,
            // priority)".
            std::string listed = fields.empty() ? "no fields" : fields[0];
            for (size_t index = 1; index < fields.size(); ++index) listed += ", " + fields[index];
            return answer("Successfully updated incident " + id + " (" + listed + ")", "update_results",
                          std::move(results));
          }),
      {}, api, "Update Incident", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID"),
             form_field("message", "New Message", STRING, true),
             multiline(form_field("description", "New Description", STRING, true)),
             form_field("priority", "New Priority", STRING, true)}};

  task_type_callable_map[T::RESOLVE_INCIDENT] = TaskTypeEntry{
      run("resolve_incident",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.resolve_incident();
            const std::string id = t.incident_id().value();
            // The note is passed only when given; an empty answer fails the task.
            return answer("Successfully resolved incident: " + id, "resolve_data",
                          required(processor.resolve_incident(id, GIVEN(t, note)), "resolving incident " + id));
          }),
      {}, api, "Resolve Incident", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID"),
             form_field("note", "Note", STRING, true)}};

  task_type_callable_map[T::REOPEN_INCIDENT] = TaskTypeEntry{
      run("reopen_incident",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.reopen_incident();
            const std::string id = t.incident_id().value();
            return answer("Successfully reopened incident: " + id, "reopen_data",
                          required(processor.reopen_incident(id, GIVEN(t, note)), "reopening incident " + id));
          }),
      {}, api, "Reopen Incident", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID"),
             form_field("note", "Note", STRING, true)}};

  task_type_callable_map[T::ADD_INCIDENT_NOTE] = TaskTypeEntry{
      run("add_incident_note",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.add_incident_note();
            const std::string id = t.incident_id().value();
            // The note is required by its form field and is passed as given, with no GIVEN check.
            return answer("Successfully added note to incident: " + id, "note_data",
                          required(processor.add_incident_note(id, t.note().value()), "the note on incident " + id));
          }),
      {}, api, "Add Incident Note", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID"),
             multiline(form_field("note", "Note", STRING, false, "Note to add to the incident"))}};

  task_type_callable_map[T::LIST_INCIDENT_NOTES] = TaskTypeEntry{
      run("list_incident_notes",
          [](OpsGenieApiProcessor& processor, const T& task) {
            const auto& t = task.list_incident_notes();
            const std::string id = t.incident_id().value();
            // Offset, direction and order are passed only when given; limit defaults to 10 here,
            // unlike the 100 of the other listings.
            const Json notes = processor.list_incident_notes(id, GIVEN(t, offset), GIVEN(t, direction),
                                                             t.has_limit() ? t.limit().value() : 10, GIVEN(t, order));
            return listing(notes,
                           {{"Note ID", "id"}, {"Note", "note"}, {"Owner", "owner"}, {"Created At", "createdAt"},
                            {"Updated At", "updatedAt"}},
                           "No notes found for incident",
                           "Found " + std::to_string(count_of(notes)) + " notes for incident " + id);
          }),
      {}, table, "List Incident Notes", incidents,
      Fields{form_field("incident_id", "Incident ID", STRING, false, "Enter the incident ID"),
             form_field("offset", "Offset", STRING, true),
             dropdown(form_field("direction", "Direction", STRING, true), {"prev", "next"}),
             with_default(form_field("limit", "Limit", LONG, true), int64_t{10}),
             dropdown(form_field("order", "Order", STRING, true), {"asc", "desc"})}};

  // One connector form holds the API key, marked sensitive; its field name matches the name
  // processor_for reads from the credential map.
  FormConfig config;
  config.name = "OpsGenie API Key Connection";
  config.description = "Connect to OpsGenie using an API Key.";
  config.form_fields = {
      {"OPS_GENIE_API_KEY",
       sensitive(form_field("ops_genie_api_key", "API Key", STRING, false, "Enter your OpsGenie API Key."))},
  };
  connector_form_configs = {config};
  connector_type_details = {"OPS GENIE", std::string(ALERTING)};
}

// The options are ignored; the processor is built the same way as for task runs, and it fails in
// the same way when no credentials can be built.
std::unique_ptr<Processor> OpsGenieSourceManager::get_connector_processor(const Connector& connector,
                                                                          const Json& /*options*/) const {
  return processor_for(connector);
}

}  // namespace morvane::toolkit
