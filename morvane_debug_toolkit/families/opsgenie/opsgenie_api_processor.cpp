/*
 * An Opsgenie REST client that builds requests against the v2 alert endpoints and the v1 incident
 * endpoints, each with a GenieKey header and a fixed timeout, and checks the shape of the vendor's
 * answer. Reads go through read_data, which accepts only an answer whose data member is a list, or
 * an object for single items, and returns that member. Writes go through call, which returns the
 * decoded JSON as Opsgenie sends it. Both log the failure along with what was being done and
 * rethrow it, and most incident methods wrap it again with the incident's id. fetch_alerts alone
 * returns rows read in place from data, capped at the limit.
 */
#include "families/opsgenie/opsgenie_api_processor.h"

#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "Opsgenie";

//! Member `name` of an answer; `fallback` when it has none.
Json member_of(const Json& answer, std::string_view name, Json fallback = nullptr) {
  if (!answer.is_object()) return fallback;
  const auto found = answer.find(name);
  // A member present but null counts as absent, so `fallback` is returned.
  return found == answer.end() || found->is_null() ? fallback : *found;
}

void require_id(const std::string& id, std::string_view what) {
  // An empty id is rejected before any request is built.
  if (id.empty()) throw ToolkitError("No " + std::string(what) + " id given");
}

//! Sets `name` in `body` when `value` is given.
void put(Json& body, const char* name, const std::optional<std::string>& value) {
  // An absent option leaves the key out of the body rather than sending null.
  if (value) body[name] = *value;
}

Json responders_of(const std::vector<std::string>& entries) {
  Json responders = Json::array();
  // Each entry is parsed by opsgenie_responder, in order.
  for (const auto& entry : entries) responders.push_back(opsgenie_responder(entry));
  return responders;
}

}  // namespace

// "team:ops" gives a team named "ops". "User: oncall" gives a user with username "oncall", because
// the kind is trimmed and lowercased before comparing.
Json opsgenie_responder(std::string_view entry) {
  const std::string_view text = trim(entry);
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    const std::string kind = ascii_lower(trim(text.substr(0, colon)));
    const std::string name(trim(text.substr(colon + 1)));
    if (kind == "team") return {{"type", "team"}, {"name", name}};
    if (kind == "user") return {{"type", "user"}, {"username", name}};
  }
  // Text without a colon, or with an unknown kind such as "group:x", becomes a team whose name is
  // the whole trimmed text, colon included.
  return {{"type", "team"}, {"name", std::string(text)}};
}

OpsGenieApiProcessor::OpsGenieApiProcessor(std::string ops_genie_api_key) : api_key_(std::move(ops_genie_api_key)) {}

http::Url OpsGenieApiProcessor::api(std::initializer_list<std::string_view> segments) const {
  return address_of(kApiBase, segments, kVendor);
}

http::Request OpsGenieApiProcessor::request(std::string method, http::Url url, const std::optional<Json>& body) const {
  // The request starts as a GET and its method is replaced, so one builder serves every verb. A
  // body is attached, as JSON, only when one is given.
  http::Request request = http::Request::get(std::move(url));
  request.method = std::move(method);
  request.headers = {{"Authorization", "GenieKey " + api_key_}};
  if (body) request.body = http::Body::json(*body);
  request.total_timeout = kTimeout;
  return request;
}

Json OpsGenieApiProcessor::call(const http::Request& request, const std::string& doing) const {
  try {
    // The label names the method and the address of the request.
    return send_json_or_throw(request, "Opsgenie " + request.method + " " + request.url.describe(), kVendor);
  } catch (const std::exception& error) {
    log_error("Exception occurred while " + doing + " with error: " + error.what());
    throw;
  }
}

// `list` chooses whether data must be an array or an object. Any other answer throws, even when
// the HTTP call succeeded.
Json OpsGenieApiProcessor::read_data(const http::Request& request, const std::string& doing, bool list) const {
  try {
    auto response = http::send(request);
    if (!response) throw ToolkitError("Opsgenie could not be read: " + response.error().text);
    // Only the vendor's own answer counts: its `data`, a list or one item.
    // An empty body or JSON of another shape is no empty list.
    return vendor_answer_or_throw(*response, kVendor, list ? "a list under data" : "an item under data",
                                  [list](const Json& answer) {
                                    const Json data = member_of(answer, "data");
                                    return list ? data.is_array() : data.is_object();
                                  })["data"];
  } catch (const std::exception& error) {
    log_error("Exception occurred while " + doing + " with error: " + error.what());
    throw;
  }
}

// Returns true only on success. Every failure, a wrong answer shape included, is logged and
// rethrown with the "Ops Genie API request failed" prefix, so false is never returned.
bool OpsGenieApiProcessor::test_connection() {
  try {
    // The test keeps within its deadline however slowly Opsgenie answers.
    auto response = http::send(CallDeadline(kConnectionTestDeadline).bound(request("GET", api({"v2", "escalations"}))));
    if (!response) throw ToolkitError("Opsgenie could not be read: " + response.error().text);
    // Only the vendor's own answer counts: a list of escalations under `data`.
    (void)vendor_answer_or_throw(*response, kVendor, "a list of escalations", [](const Json& answer) {
      return answer.is_object() && answer.contains("data") && answer["data"].is_array();
    });
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while testing the connection with error: ") + error.what());
    throw ToolkitError(std::string("Ops Genie API request failed: ") + error.what());
  }
  return true;
}

Json OpsGenieApiProcessor::fetch_escalation_policies() {
  return read_data(request("GET", api({"v2", "escalations"})), "fetching escalation policies", true);
}

Json OpsGenieApiProcessor::fetch_teams() {
  return read_data(request("GET", api({"v2", "teams"})), "fetching teams", true);
}

// The query is sent only when non-empty, while limit and offset are always sent. At most `limit`
// rows are read when it is positive; otherwise there is no cap.
AnswerItems OpsGenieApiProcessor::fetch_alerts(const std::string& query, int64_t limit, int64_t offset) {
  http::Url address = api({"v2", "alerts"});
  if (!query.empty()) address.query("query", query);
  address.query("limit", std::to_string(limit)).query("offset", std::to_string(offset));
  try {
    auto response = http::send(request("GET", std::move(address)));
    if (!response) throw ToolkitError("Opsgenie could not be read: " + response.error().text);
    // Only the vendor's own answer counts: a list under `data`, read in place.
    return vendor_items_or_throw(std::move(*response), kVendor, "a list under data",
                                 {{"data"}, limit > 0 ? static_cast<std::size_t>(limit) : SIZE_MAX},
                                 [](const Json& answer) { return answer.is_object(); });
  } catch (const std::exception& error) {
    log_error(std::string("Exception occurred while fetching alerts with error: ") + error.what());
    throw;
  }
}

Json OpsGenieApiProcessor::get_alert(const std::string& alert_id) {
  require_id(alert_id, "alert");
  http::Url address = api({"v2", "alerts", alert_id});
  // identifierType=id makes Opsgenie treat the path segment as the alert's id.
  address.query("identifierType", "id");
  return read_data(request("GET", std::move(address)), "fetching alert " + alert_id, false);
}

Json OpsGenieApiProcessor::create_alert(const OpsGenieNewAlert& alert) {
  // Message, responders, visibleTo, actions and tags are always sent, possibly empty. Details that
  // are not an object are sent as {}.
  Json body = {{"message", alert.message},
               {"responders", responders_of(alert.responders)},
               {"visibleTo", responders_of(alert.visible_to)},
               {"actions", alert.actions},
               {"tags", alert.tags},
               {"details", alert.details.is_object() ? alert.details : Json::object()}};
  put(body, "alias", alert.alias);
  put(body, "description", alert.description);
  put(body, "entity", alert.entity);
  put(body, "priority", alert.priority);
  put(body, "source", alert.source);
  put(body, "user", alert.user);
  put(body, "note", alert.note);
  return call(request("POST", api({"v2", "alerts"}), body), "creating alert");
}

Json OpsGenieApiProcessor::update_alert(const std::string& alert_id, const std::optional<std::string>& message,
                                        const std::optional<std::string>& description,
                                        const std::optional<std::string>& priority) {
  require_id(alert_id, "alert");
  // Each given field is sent as its own PUT to its own sub-path, in the order message,
  // description, priority. The last answer is returned, or null when no field is given. A failure
  // stops the remaining updates, and the earlier ones stay applied.
  Json last;
  for (const auto& [field, value] : {std::pair{"message", &message}, std::pair{"description", &description},
                                     std::pair{"priority", &priority}}) {
    if (!*value) continue;
    http::Url address = api({"v2", "alerts", alert_id, field});
    address.query("identifierType", "id");
    last = call(request("PUT", std::move(address), Json{{field, **value}}),
                "updating the " + std::string(field) + " of alert " + alert_id);
  }
  return last;
}

Json OpsGenieApiProcessor::acknowledge_alert(const std::string& alert_id, const std::optional<std::string>& user,
                                             const std::optional<std::string>& note,
                                             const std::optional<std::string>& source) {
  require_id(alert_id, "alert");
  // With no option given, the body is an empty object.
  Json body = Json::object();
  put(body, "user", user);
  put(body, "note", note);
  put(body, "source", source);
  http::Url address = api({"v2", "alerts", alert_id, "acknowledge"});
  address.query("identifierType", "id");
  return call(request("POST", std::move(address), body), "acknowledging alert " + alert_id);
}

Json OpsGenieApiProcessor::close_alert(const std::string& alert_id, const std::optional<std::string>& user,
                                       const std::optional<std::string>& note,
                                       const std::optional<std::string>& source) {
  require_id(alert_id, "alert");
  Json body = Json::object();
  put(body, "user", user);
  put(body, "note", note);
  put(body, "source", source);
  http::Url address = api({"v2", "alerts", alert_id, "close"});
  address.query("identifierType", "id");
  return call(request("POST", std::move(address), body), "closing alert " + alert_id);
}

Json OpsGenieApiProcessor::create_incident(const OpsGenieNewIncident& incident) {
  // Unlike create_alert, responders and tags are sent only when non-empty, and the other optional
  // members only when set.
  Json body = {{"message", incident.message}};
  put(body, "description", incident.description);
  if (!incident.responders.empty()) body["responders"] = responders_of(incident.responders);
  if (!incident.tags.empty()) body["tags"] = incident.tags;
  if (incident.details) body["details"] = *incident.details;
  put(body, "priority", incident.priority);
  put(body, "note", incident.note);
  if (incident.status_page_entry) body["statusPageEntry"] = *incident.status_page_entry;
  if (incident.notify_stakeholders) body["notifyStakeholders"] = *incident.notify_stakeholders;
  try {
    return call(request("POST", api({"v1", "incidents", "create"}), body), "creating incident");
  } catch (const std::exception& error) {
    // call has already logged the failure; it is rethrown with this prefix.
    throw ToolkitError(std::string("Failed to create incident: ") + error.what());
  }
}

Json OpsGenieApiProcessor::get_incident(const std::string& incident_id) {
  require_id(incident_id, "incident");
  http::Url address = api({"v1", "incidents", incident_id});
  address.query("identifierType", "id");
  try {
    return read_data(request("GET", std::move(address)), "fetching incident " + incident_id, false);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to fetch incident " + incident_id + ": " + error.what());
  }
}

Json OpsGenieApiProcessor::list_incidents(const std::string& query, int64_t limit, int64_t offset) {
  http::Url address = api({"v1", "incidents"});
  if (!query.empty()) address.query("query", query);
  address.query("limit", std::to_string(limit)).query("offset", std::to_string(offset));
  try {
    // data must be a list, or the call throws.
    return read_data(request("GET", std::move(address)), "listing incidents", true);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Failed to list incidents: ") + error.what());
  }
}

Json OpsGenieApiProcessor::close_incident(const std::string& incident_id, const std::optional<std::string>& note) {
  require_id(incident_id, "incident");
  Json body = Json::object();
  put(body, "note", note);
  http::Url address = api({"v1", "incidents", incident_id, "close"});
  address.query("identifierType", "id");
  try {
    return call(request("POST", std::move(address), body), "closing incident " + incident_id);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to close incident " + incident_id + ": " + error.what());
  }
}

Json OpsGenieApiProcessor::get_request_status(const std::string& request_id) {
  require_id(request_id, "request");
  try {
    // This path carries no identifierType.
    return call(request("GET", api({"v2", "alerts", "requests", request_id})),
                "fetching the status of request " + request_id);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to get request status " + request_id + ": " + error.what());
  }
}

Json OpsGenieApiProcessor::update_incident(const std::string& incident_id, const std::optional<std::string>& message,
                                           const std::optional<std::string>& description,
                                           const std::optional<std::string>& priority) {
  require_id(incident_id, "incident");
  // The message update is a POST, while description and priority are PUTs, and none of them adds
  // identifierType. Each answer is stored under its own key, and an empty object comes back when
  // no field is given.
  Json results = Json::object();
  try {
    if (message) {
      results["message_update"] = call(request("POST", api({"v1", "incidents", incident_id, "message"}),
                                               Json{{"message", *message}}),
                                       "updating the message of incident " + incident_id);
    }
    if (description) {
      results["description_update"] = call(request("PUT", api({"v1", "incidents", incident_id, "description"}),
                                                   Json{{"description", *description}}),
                                           "updating the description of incident " + incident_id);
    }
    if (priority) {
      results["priority_update"] = call(request("PUT", api({"v1", "incidents", incident_id, "priority"}),
                                                Json{{"priority", *priority}}),
                                        "updating the priority of incident " + incident_id);
    }
  } catch (const std::exception& error) {
    // An error in one step stops the rest and discards the answers already collected.
    throw ToolkitError("Failed to update incident " + incident_id + ": " + error.what());
  }
  return results;
}

Json OpsGenieApiProcessor::resolve_incident(const std::string& incident_id, const std::optional<std::string>& note) {
  require_id(incident_id, "incident");
  Json body = Json::object();
  put(body, "note", note);
  http::Url address = api({"v1", "incidents", incident_id, "resolve"});
  address.query("identifierType", "id");
  try {
    return call(request("POST", std::move(address), body), "resolving incident " + incident_id);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to resolve incident " + incident_id + ": " + error.what());
  }
}

Json OpsGenieApiProcessor::reopen_incident(const std::string& incident_id, const std::optional<std::string>& note) {
  require_id(incident_id, "incident");
  Json body = Json::object();
  put(body, "note", note);
  http::Url address = api({"v1", "incidents", incident_id, "reopen"});
  address.query("identifierType", "id");
  try {
    return call(request("POST", std::move(address), body), "reopening incident " + incident_id);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to reopen incident " + incident_id + ": " + error.what());
  }
}

Json OpsGenieApiProcessor::add_incident_note(const std::string& incident_id, const std::string& note) {
  require_id(incident_id, "incident");
  http::Url address = api({"v1", "incidents", incident_id, "notes"});
  address.query("identifierType", "id");
  try {
    return call(request("POST", std::move(address), Json{{"note", note}}), "adding a note to incident " + incident_id);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to add note to incident " + incident_id + ": " + error.what());
  }
}

Json OpsGenieApiProcessor::list_incident_notes(const std::string& incident_id, const std::optional<std::string>& offset,
                                               const std::optional<std::string>& direction, int64_t limit,
                                               const std::optional<std::string>& order) {
  require_id(incident_id, "incident");
  http::Url address = api({"v1", "incidents", incident_id, "notes"});
  address.query("identifierType", "id");
  // offset, direction and order are sent only when given, and limit is always sent.
  if (offset) address.query("offset", *offset);
  if (direction) address.query("direction", *direction);
  address.query("limit", std::to_string(limit));
  if (order) address.query("order", *order);
  try {
    return read_data(request("GET", std::move(address)), "listing the notes of incident " + incident_id, true);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to list notes for incident " + incident_id + ": " + error.what());
  }
}

}  // namespace morvane::toolkit
