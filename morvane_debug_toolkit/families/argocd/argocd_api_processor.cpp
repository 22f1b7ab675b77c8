/*
 * Talks to an Argo CD server's REST API, holding only the server address, a token and an optional
 * shared deadline. Every public call follows the same chain. api() builds the address under
 * /api/v1, request() adds the method, bearer header, time-out and deadline, and send() turns
 * transport failures into logged ToolkitErrors. read_json or read_applications then accept only a
 * 200 answer of the expected shape, and log and rethrow anything else with the caller's failure
 * text. Lookups of one application pass missing_is_none, so Argo CD's own not-found 404 becomes an
 * empty optional rather than an error.
 */
#include "families/argocd/argocd_api_processor.h"

#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "ArgoCD";

// Descriptions of what was expected; they appear in the failure text when an answer has another
// shape.
constexpr std::string_view kApplicationList = "a list of applications";
constexpr std::string_view kApplication = "an application";

//! An application list, whose `items` an empty list writes as null.
bool is_application_list(const Json& answer) {
  // For a non-object answer, `items` is just end(). The is_object() test comes first in the
  // return, so that sentinel is never compared.
  const auto items = answer.is_object() ? answer.find("items") : answer.end();
  return answer.is_object() && items != answer.end() && (items->is_array() || items->is_null());
}

//! An application: named in its `metadata`, with a `status` object.
bool is_application(const Json& answer) {
  if (!answer.is_object()) return false;
  const auto metadata = answer.find("metadata");
  const auto status = answer.find("status");
  return metadata != answer.end() && metadata->is_object() && metadata->contains("name") &&
         (*metadata)["name"].is_string() && status != answer.end() && status->is_object();
}

//! An application whose status tells its health.
bool is_application_with_health(const Json& answer) {
  if (!is_application(answer)) return false;
  const auto health = answer["status"].find("health");
  return health != answer["status"].end() && health->is_object() && health->contains("status") &&
         (*health)["status"].is_string() && !(*health)["status"].get<std::string>().empty();
}

//! Argo CD's own "no such application": a 404 whose JSON says not found. A
//! 404 of another kind (a wrong address, a proxy's page) is a failure.
bool is_not_found_answer(const http::Response& response) {
  // HTML is ruled out first, so a 404 page from a proxy or a sign-in screen is never read as Argo
  // CD's own answer.
  if (response.status != 404 || is_html_answer(response)) return false;
  auto parsed = http::parse_json(response.body);
  if (!parsed || !parsed->is_object()) return false;
  // Either key may carry the words, and the match is case-sensitive. For example, {"error":
  // "application 'x' not found"} is a not-found answer, while {"message": "Not Found"} is not.
  for (const char* key : {"message", "error"}) {
    const auto found = parsed->find(key);
    if (found != parsed->end() && found->is_string() && found->get<std::string>().find("not found") != std::string::npos) {
      return true;
    }
  }
  return false;
}

//! Any JSON object (the answers of writes, whose shape is the server's).
bool is_object(const Json& answer) { return answer.is_object(); }

}  // namespace

// Slashes are stripped on both sides of the single prefix removal. " host/api/v1/ " trims to
// "host/api/v1/", loses its trailing "/", then loses "/api/v1" (7 characters) to give "host".
// "host/api/v1/api/v1" keeps one "/api/v1".
std::string argocd_server_base(std::string_view server) {
  std::string_view base = trim(server);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/api/v1")) base.remove_suffix(7);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

ArgoCDAPIProcessor::ArgoCDAPIProcessor(std::string argocd_server, std::string argocd_token)
    : server_(std::move(argocd_server)), token_(std::move(argocd_token)) {}

// The server address is parsed again on each call, so a bad address fails every request with the
// same error. problem() is checked only after all segments are added, so one bad segment fails the
// whole address.
http::Url ArgoCDAPIProcessor::api(std::initializer_list<std::string_view> segments) const {
  auto base = http::Url::parse_host(argocd_server_base(server_));
  if (!base) throw ToolkitError("Invalid ArgoCD server address: " + base.error());
  http::Url address = std::move(*base);
  address.segments({"api", "v1"});
  for (const auto segment : segments) address.segment(segment);
  if (!address.problem().empty()) throw ToolkitError("Invalid ArgoCD request: " + address.problem());
  return address;
}

// The request starts as a GET and its method is then overwritten, so one builder serves GET, PATCH
// and POST. The headers are replaced as a whole, and the shared deadline is applied last, after
// the request's own time-out has been set.
http::Request ArgoCDAPIProcessor::request(std::string method, http::Url url) const {
  http::Request request = http::Request::get(std::move(url));
  request.method = std::move(method);
  request.headers = {{"Authorization", "Bearer " + token_}};
  request.total_timeout = kTimeout;
  if (deadline_) request = deadline_->bound(std::move(request));
  return request;
}

// Only transport failures throw here. Any HTTP status, including errors, comes back as a response
// for the caller to judge.
http::Response ArgoCDAPIProcessor::send(const http::Request& request, std::string_view doing) const {
  auto response = http::send(request);
  if (!response) {
    log_error("Exception occurred while " + std::string(doing) + " with error: " + response.error().text);
    throw ToolkitError(response.error().text);
  }
  return std::move(*response);
}

std::optional<Json> ArgoCDAPIProcessor::read_json(const http::Request& request, std::string_view doing,
                                                  const std::string& failure, std::string_view expected,
                                                  const std::function<bool(const Json&)>& shaped,
                                                  bool missing_is_none) const {
  const http::Response response = send(request, doing);
  // The not-found test runs before the shape check; otherwise a 404 would throw. Callers that pass
  // missing_is_none as false dereference the result, which holds because only this line yields
  // nothing.
  if (missing_is_none && is_not_found_answer(response)) return std::nullopt;
  // Only the server's own answer counts: another status, a sign-in page, a
  // proxy's 200 or JSON of another shape is a failure, never an empty result.
  try {
    return vendor_answer_or_throw(response, kVendor, expected, shaped);
  } catch (const ToolkitError& error) {
    log_error(failure + " with status_code: " + std::to_string(response.status) + ": " + error.what());
    throw ToolkitError(failure + ": " + error.what());
  }
}

bool ArgoCDAPIProcessor::test_connection() {
  // The test answers within its deadline whatever the server does.
  const http::Response response =
      send(CallDeadline(kConnectionTestDeadline).bound(request("GET", api({"projects"}))), "testing ArgoCD connection");
  // Only the server's own answer counts: a project list, whose `items` an
  // empty list writes as null. A sign-in page or a proxy's 200 does not.
  try {
    (void)vendor_answer_or_throw(response, kVendor, "a list of projects", [](const Json& answer) {
      // The same test as is_application_list, applied to the project listing.
      const auto items = answer.is_object() ? answer.find("items") : answer.end();
      return answer.is_object() && items != answer.end() && (items->is_array() || items->is_null());
    });
  } catch (const ToolkitError& error) {
    throw ToolkitError(std::string("Connection failed: ") + error.what());
  }
  // Reached only when the shape check passed. Every failure leaves by throwing, so this never
  // returns false.
  return true;
}

AnswerItems ArgoCDAPIProcessor::read_applications(const http::Request& request, std::string_view doing,
                                                  const std::string& failure, std::size_t most) const {
  http::Response response = send(request, doing);
  // The status is saved before the response is moved into vendor_items_or_whole, so the failure
  // log can still report it.
  const long status = response.status;
  try {
    return vendor_items_or_whole(std::move(response), kVendor, kApplicationList, ItemsShape{{"items"}, most},
                                 is_application_list);
  } catch (const ToolkitError& error) {
    log_error(failure + " with status_code: " + std::to_string(status) + ": " + error.what());
    throw ToolkitError(failure + ": " + error.what());
  }
}

// Sends the same request as get_deployment_info, but yields the `items` one at a time instead of
// the whole listing.
AnswerItems ArgoCDAPIProcessor::deployment_items() {
  return read_applications(request("GET", api({"applications"})), "fetching deployment info from argocd",
                           "Error occurred while fetching deployment info from argocd");
}

Json ArgoCDAPIProcessor::get_deployment_info() {
  return *read_json(request("GET", api({"applications"})), "fetching deployment info from argocd",
                    "Error occurred while fetching deployment info from argocd", kApplicationList, is_application_list);
}

// A 404 that is Argo CD's own not-found answer gives nothing; any other 404 throws.
std::optional<Json> ArgoCDAPIProcessor::get_application_details(const std::string& app_name) {
  return read_json(request("GET", api({"applications", app_name})), "fetching application details from argocd",
                   "Error occurred while fetching application details from argocd", kApplication, is_application,
                   true);
}

Json ArgoCDAPIProcessor::disable_auto_sync(const std::string& app_name) {
  http::Request patch = request("PATCH", api({"applications", app_name}));
  // The "patch" field is a JSON-patch document carried as a string, with patchType "json". The
  // answer of a write is accepted as any JSON object.
  patch.body = http::Body::json(
      {{"patch", R"([{"op": "remove", "path": "/spec/syncPolicy/automated"}])"}, {"patchType", "json"}});
  return *read_json(patch, "disabling auto-sync in argocd",
                    "Error occurred while disabling auto-sync for " + app_name + " from argocd", kApplication,
                    is_object);
}

Json ArgoCDAPIProcessor::restore_auto_sync(const std::string& app_name, const Json& automated) {
  http::Request patch = request("PATCH", api({"applications", app_name}));
  // The saved `automated` value becomes the operation's value, and the operation list is dumped to
  // text because the patch field carries a string.
  const Json operations =
      Json::array({{{"op", "add"}, {"path", "/spec/syncPolicy/automated"}, {"value", automated}}});
  patch.body = http::Body::json({{"patch", operations.dump()}, {"patchType", "json"}});
  return *read_json(patch, "restoring auto-sync in argocd",
                    "Error occurred while restoring auto-sync for " + app_name + " in argocd", kApplication,
                    is_object);
}

void ArgoCDAPIProcessor::update_application_revision(const std::string& app_name, const std::string& target_revision,
                                                     int64_t deployment_id) {
  http::Request rollback = request("POST", api({"applications", app_name, "rollback"}));
  // The history entry id and the target revision travel together in the body. The result is only
  // logged, never returned.
  rollback.body = http::Body::json({{"id", deployment_id}, {"revision", target_revision}});
  const http::Response response = send(rollback, "updating target revision in argocd");
  try {
    // The rolled-back application, or nothing at all.
    (void)vendor_body_or_throw(response, kVendor, "the rolled-back application", true, {200, 204});
  } catch (const ToolkitError& error) {
    const std::string failure = "Error occurred while updating target revision in ArgoCD";
    log_error(failure + " with status_code: " + std::to_string(response.status) + ": " + error.what());
    throw ToolkitError(failure + ": " + error.what());
  }
  log_info("Successfully updated target revision to '" + target_revision + "' for application '" + app_name + "'.");
}

std::optional<Json> ArgoCDAPIProcessor::get_application_health(const std::string& app_name) {
  const auto application = read_json(request("GET", api({"applications", app_name})),
                                     "getting ArgoCD application health", "Error getting ArgoCD application health",
                                     "an application with its health", is_application_with_health, true);
  if (!application) return std::nullopt;
  // Each lookup walks status → part → status and gives "Unknown" at the first missing step or for
  // a non-string value. For example, {"status": {"health": {"status": "Healthy"}}} with no sync
  // gives {"status": "Healthy", "sync_status": "Unknown"}. Health itself is always known, because
  // is_application_with_health required it.
  const auto text_at = [&](std::string_view part) {
    const Json* at = &*application;
    for (const std::string_view step : {std::string_view("status"), part, std::string_view("status")}) {
      if (!at->is_object() || !at->contains(step)) return std::string("Unknown");
      at = &(*at)[std::string(step)];
    }
    return at->is_string() ? at->get<std::string>() : std::string("Unknown");
  };
  return Json{{"status", text_at("health")}, {"sync_status", text_at("sync")}};
}

AnswerItems ArgoCDAPIProcessor::fetch_apps(std::optional<int64_t> count) {
  http::Url address = api({"applications"});
  // Any given count is sent as `limit`, but only a count above 0 caps how many items are kept.
  // Count 5 sends limit=5 and keeps at most 5 items; count 0 sends limit=0 and keeps them all.
  if (count) address.query("limit", std::to_string(*count));
  const std::size_t most =
      count && *count > 0 ? static_cast<std::size_t>(*count) : std::numeric_limits<std::size_t>::max();
  return read_applications(request("GET", std::move(address)), "fetching applications from ArgoCD",
                           "Error occurred while fetching applications from ArgoCD", most);
}

std::optional<Json> ArgoCDAPIProcessor::get_revision_history(const std::string& app_name,
                                                             std::optional<int64_t> count) {
  auto application =
      read_json(request("GET", api({"applications", app_name})), "getting ArgoCD application revision history",
                "Error getting ArgoCD application revision history", kApplication, is_application, true);
  // No application, no count, or a count of 0 or less returns the answer unchanged.
  if (!application || !count || *count <= 0) return application;
  Json* history = nullptr;
  if (application->is_object() && application->contains("status") && (*application)["status"].is_object()) {
    auto& status = (*application)["status"];
    if (status.contains("history") && status["history"].is_array()) history = &status["history"];
  }
  // For example, a count of 3 with 5 history entries erases the last 2 and keeps the first 3; a
  // shorter history is left as it is.
  if (history != nullptr && history->size() > static_cast<size_t>(*count)) {
    history->erase(history->begin() + *count, history->end());
  }
  return application;
}

// The account id is not used. Only the top-level keys of an object become service names; any other
// JSON yields no entries.
Json extract_argocd_apps(const std::string& /*account_id*/, const Json& model_data) {
  Json entries = Json::array();
  try {
    if (model_data.is_object()) {
      for (auto entry = model_data.begin(); entry != model_data.end(); ++entry) {
        entries.push_back({{"service_name", entry.key()}, {"tools", Json::array({"ArgoCD"})}});
      }
    }
  } catch (const std::exception& error) {
    log_error(std::string("Error extracting ArgoCD applications for the service catalogue: ") + error.what());
    return {{"entries", Json::array()}};
  }
  return {{"entries", std::move(entries)}};
}

}  // namespace morvane::toolkit
