/*
 * Builds and sends every call to the incident pager's API. api() turns path segments into an
 * address under the fixed base, and request() makes a GET carrying the token, the version-2 Accept
 * header and the time-out. Single reads go through call(), and listings go through pages(), which
 * calls call() once per page. The note write and the connection test use shaped_call instead,
 * which accepts only the given statuses and a body that the given check approves. Each helper logs
 * the operation's failure text before rethrowing, so the log and the thrown error name the same
 * cause.
 */
#include "families/pagerduty/pagerduty_api_processor.h"

#include <utility>

#include "core/errors.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "PagerDuty";
// Ties the walk's bound to the extractor's bound, so the ExtractionCut text reported on a cut
// names the same number of items the walk stopped at.
static_assert(PdApiProcessor::kMaxItems == extractors::kMaxExtractedItems);

//! Member `name` of an answer; null when the answer has none.
Json member_of(const Json& answer, std::string_view name) {
  // Arrays, strings and null answers give null, so callers test the result's type (is_array,
  // is_object) instead of catching an error.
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
    // The bare throw rethrows the original exception unchanged; only the log gains the operation's
    // words.
    throw;
  }
}

Json PdApiProcessor::pages(const http::Url& first, std::string_view member, const std::string& failure_log,
                           std::string* unread) const {
  if (unread != nullptr) unread->clear();
  Json items = Json::array();
  // Without `unread`, any stop throws a ToolkitError with the cause. With it, the cause is stored
  // and the items gathered so far are returned, so earlier pages are kept.
  const auto stop = [&](const std::string& why) {
    if (unread == nullptr) throw ToolkitError(why);
    *unread = why;
    return items;
  };
  for (int page = 0;; ++page) {
    // Copied fresh for each page, so the limit and offset queries do not pile up from one page to
    // the next.
    http::Url address = first;
    // The offset grows one page at a time: page 2 asks for limit=100 and offset=200.
    address.query("limit", std::to_string(kPageSize)).query("offset", std::to_string(page * kPageSize));
    Json answer;
    try {
      answer = call(request(std::move(address)), failure_log);
    } catch (const std::exception& error) {
      return stop(error.what());
    }
    const Json listed = member_of(answer, member);
    if (!listed.is_array()) return stop("PagerDuty answered without a list of " + std::string(member));
    const Json more = member_of(answer, "more");
    // `more` counts only when it is boolean true and the page is not empty, so an empty page ends
    // the walk even if the vendor still says more.
    const bool more_to_come = more.is_boolean() && more.get<bool>() && !listed.empty();
    bool dropped = false;
    for (const auto& item : listed) {
      // Filling stops at the bound; `dropped` marks that this page held items beyond it.
      if (items.size() == kMaxItems) {
        dropped = true;
        break;
      }
      items.push_back(item);
    }
    // A cut is either dropped items, or exactly the bound reached while the vendor says more. With
    // 49 full pages (4900 items) and a 50th of 100, the total is 5000: with more=true that is a
    // cut; with more=false the listing is whole and gets no warning.
    if (dropped || (more_to_come && items.size() == kMaxItems)) {
      log_warning("Stopped after " + std::to_string(kMaxItems) + " PagerDuty " + std::string(member) +
                  " with more to come");
      // The cut is reported as text, not thrown; without `unread` the only trace is the warning.
      if (unread != nullptr) *unread = extractors::ExtractionCut(kMaxItems).what();
      return items;
    }
    if (!more_to_come) return items;
  }
}

Json PdApiProcessor::fetch_incidents(std::string* unread) {
  return pages(api({"incidents"}), "incidents", "Error fetching incidents ", unread);
}

Json PdApiProcessor::fetch_incident(const std::string& incident_id) {
  // Single reads take no `unread`, so a failure always throws; a body without the `incident`
  // wrapper yields null.
  return member_of(call(request(api({"incidents", incident_id})),
                        "Error fetching incident: " + incident_id + ", Error: "),
                   "incident");
}

Json PdApiProcessor::fetch_services(std::string* unread) {
  return pages(api({"services"}), "services", "Error fetching services: ", unread);
}

Json PdApiProcessor::fetch_service(const std::string& service_id) {
  return member_of(
      call(request(api({"services", service_id})), "Error fetching service: " + service_id + ", Error: "),
      "service");
}

Json PdApiProcessor::fetch_alerts(const std::string& incident_id, std::string* unread) {
  return pages(api({"incidents", incident_id, "alerts"}), "alerts",
               "Error fetching alerts for incident id:" + incident_id + " with errors:", unread);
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
  // The From header is sent only when an email was configured.
  if (!configured_email_.empty()) post.headers.emplace_back("From", configured_email_);
  // A note is written only when the vendor answers with it.
  return shaped_call(
      post, "the note created", [](const Json& answer) { return member_of(answer, "note").is_object(); },
      "Error creating note for incident:" + incident_id + ", Error: ", {200, 201});
}

Json PdApiProcessor::fetch_users(const std::string& user_id) {
  return member_of(call(request(api({"users", user_id})), "Error listing users: "), "user");
}

bool PdApiProcessor::test_connection() {
  http::Url address = api({"users"});
  address.query("limit", "1");
  // Only the vendor's own answer counts: a list of users.
  // The test keeps within its deadline however slowly PagerDuty answers.
  shaped_call(
      CallDeadline(kConnectionTestDeadline).bound(request(std::move(address))), "a list of users",
      [](const Json& answer) { return member_of(answer, "users").is_array(); }, "Auth test failed: ", {200});
  // Only reached when shaped_call did not throw, so a failed test surfaces as an exception and
  // never as false.
  return true;
}

Json PdApiProcessor::shaped_call(const http::Request& request, std::string_view expected,
                                 const std::function<bool(const Json&)>& shaped, const std::string& failure_log,
                                 std::initializer_list<long> statuses) const {
  try {
    auto response = http::send(request);
    // A transport failure, with no response at all, becomes a ToolkitError with the client's error
    // text. A bad status or a bad body is rejected by vendor_answer_or_throw. Both are logged by
    // the catch below.
    if (!response) throw ToolkitError("PagerDuty could not be read: " + response.error().text);
    return vendor_answer_or_throw(*response, kVendor, expected, shaped, statuses);
  } catch (const std::exception& error) {
    log_error(failure_log + error.what());
    throw;
  }
}

}  // namespace morvane::toolkit
