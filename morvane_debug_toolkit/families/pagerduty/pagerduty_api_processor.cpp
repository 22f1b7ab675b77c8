#include "families/pagerduty/pagerduty_api_processor.h"

#include <utility>

#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "PagerDuty";

//! Member `name` of an answer; null when the answer has none.
Json member_of(const Json& answer, std::string_view name) {
  if (!answer.is_object()) return nullptr;
  const auto found = answer.find(name);
  return found == answer.end() ? Json() : *found;
}

}  // namespace

PdApiProcessor::PdApiProcessor(std::string api_key, std::string configured_email)
    : api_key_(std::move(api_key)), configured_email_(std::move(configured_email)) {}

http::Url PdApiProcessor::api(std::initializer_list<std::string_view> segments) const {
  return address_of(kApiBase, segments, kVendor);
}

http::Request PdApiProcessor::request(http::Url url) const {
  http::Request request = http::Request::get(std::move(url));
  request.headers = {{"Authorization", "Token token=" + api_key_},
                     {"Accept", "application/vnd.pagerduty+json;version=2"},
                     {"Content-Type", "application/json"}};
  request.total_timeout = kTimeout;
  return request;
}

Json PdApiProcessor::call(const http::Request& request, const std::string& failure_log) const {
  try {
    return send_json_or_throw(request, "PagerDuty " + request.method + " " + request.url.describe(), kVendor);
  } catch (const std::exception& error) {
    log_error(failure_log + error.what());
    throw;
  }
}

Json PdApiProcessor::pages(const http::Url& first, std::string_view member, const std::string& failure_log) const {
  Json items = Json::array();
  for (int page = 0; page < kMaxPages; ++page) {
    http::Url address = first;
    address.query("limit", std::to_string(kPageSize)).query("offset", std::to_string(page * kPageSize));
    const Json answer = call(request(std::move(address)), failure_log);
    const Json listed = member_of(answer, member);
    if (!listed.is_array()) {
      throw ToolkitError("PagerDuty answered without a list of " + std::string(member));
    }
    for (const auto& item : listed) items.push_back(item);
    const Json more = member_of(answer, "more");
    if (!more.is_boolean() || !more.get<bool>() || listed.empty()) return items;
  }
  log_warning("Stopped after " + std::to_string(kMaxPages) + " pages of PagerDuty " + std::string(member) +
              " with more to come");
  return items;
}

Json PdApiProcessor::fetch_incidents() { return pages(api({"incidents"}), "incidents", "Error fetching incidents "); }

Json PdApiProcessor::fetch_incident(const std::string& incident_id) {
  return member_of(call(request(api({"incidents", incident_id})),
                        "Error fetching incident: " + incident_id + ", Error: "),
                   "incident");
}

Json PdApiProcessor::fetch_services() { return pages(api({"services"}), "services", "Error fetching services: "); }

Json PdApiProcessor::fetch_service(const std::string& service_id) {
  return member_of(
      call(request(api({"services", service_id})), "Error fetching service: " + service_id + ", Error: "),
      "service");
}

Json PdApiProcessor::fetch_alerts(const std::string& incident_id) {
  return pages(api({"incidents", incident_id, "alerts"}), "alerts",
               "Error fetching alerts for incident id:" + incident_id + " with errors:");
}

Json PdApiProcessor::fetch_specific_alert(const std::string& incident_id, const std::string& alert_id) {
  return member_of(call(request(api({"incidents", incident_id, "alerts", alert_id})),
                        "Error fetching alerts for incident id:" + incident_id + " with errors:"),
                   "alert");
}

Json PdApiProcessor::list_notes(const std::string& incident_id) {
  return member_of(call(request(api({"incidents", incident_id, "notes"})),
                        "Error listing notes for incident: " + incident_id + ", Error:"),
                   "notes");
}

Json PdApiProcessor::create_note(const std::string& incident_id, const std::string& content) {
  http::Request post = request(api({"incidents", incident_id, "notes"}));
  post.method = "POST";
  post.body = http::Body::json(Json{{"note", {{"content", content}}}});
  if (!configured_email_.empty()) post.headers.emplace_back("From", configured_email_);
  return call(post, "Error creating note for incident:" + incident_id + ", Error: ");
}

Json PdApiProcessor::fetch_users(const std::string& user_id) {
  return member_of(call(request(api({"users", user_id})), "Error listing users: "), "user");
}

bool PdApiProcessor::test_connection() {
  http::Url address = api({"users"});
  address.query("limit", "1");
  call(request(std::move(address)), "Auth test failed: ");
  return true;
}

}  // namespace morvane::toolkit
