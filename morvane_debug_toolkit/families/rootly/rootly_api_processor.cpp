/*
 * Talks to the incident tracker over HTTP for two calls: posting an internal timeline event to an
 * incident, and checking the API key against the key's own user. Both build their address from the
 * fixed base, send a bearer-authorized request with the toolkit's time-out, and accept only an
 * answer whose body is an object holding an object `data`. A request that gets no answer is logged
 * and thrown as "could not be reached"; a wrong status or body is logged and rethrown with the
 * vendor's words.
 */
#include "families/rootly/rootly_api_processor.h"

#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "Rootly";

// A path that does not parse against the fixed base throws here, before any request is sent.
http::Url address(std::string_view path) {
  auto url = http::Url::parse(std::string(RootlyApiProcessor::kApiBase) + std::string(path));
  if (!url) throw ToolkitError("Rootly API address: " + url.error());
  return std::move(*url);
}

}  // namespace

RootlyApiProcessor::RootlyApiProcessor(std::string api_key) : api_key_(std::move(api_key)) {}

Json RootlyApiProcessor::create_timeline_event(const std::string& incident_id, const std::string& content) {
  // The vendor writes this path with a closing slash.
  http::Request request = http::Request::post(
      address("/incidents/" + http::path_segment(incident_id) + "/events/"),
      http::Body::raw("application/vnd.api+json",
                      Json{{"data", {{"type", "incident_events"},
                                     {"attributes", {{"event", content}, {"visibility", "internal"}}}}}}
                          .dump()));
  // Replaces all headers with the bearer token alone; the content type comes from the raw body.
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.total_timeout = kTimeout;
  const auto response = http::send(request);
  if (!response) {
    log_error("Error creating timeline event for incident " + incident_id + ": " + response.error().text);
    throw ToolkitError("Rootly could not be reached: " + response.error().text);
  }
  // Written only when the vendor answers with what it wrote: a refusal, a
  // sign-in page or an empty body is the task's failure.
  Json written;
  try {
    const auto shaped = [](const Json& answer) {
      return answer.is_object() && answer.contains("data") && answer["data"].is_object();
    };
    // Accepts only status 200 or 201 whose body is an object with an object `data`; anything else
    // throws a ToolkitError, which is logged below and rethrown unchanged.
    written = vendor_answer_or_throw(*response, kVendor, "the event created", shaped, {200, 201});
  } catch (const ToolkitError& error) {
    log_error("Error creating timeline event for incident " + incident_id + ": " + error.what());
    throw;
  }
  log_info("Timeline event created successfully for incident " + incident_id);
  return written;
}

bool RootlyApiProcessor::test_connection() {
  http::Request request = http::Request::get(address("/users/me"));
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Accept", "application/vnd.api+json"}};
  request.total_timeout = kTimeout;
  // The test keeps within its deadline however slowly Rootly answers.
  const auto response = http::send(CallDeadline(kConnectionTestDeadline).bound(std::move(request)));
  if (!response) {
    log_error("Request error occurred: " + response.error().text);
    throw ToolkitError("Rootly could not be reached: " + response.error().text);
  }
  // Only the vendor's own answer counts: the key's user under `data`.
  try {
    (void)vendor_answer_or_throw(*response, kVendor, "the key's user", [](const Json& answer) {
      return answer.is_object() && answer.contains("data") && answer["data"].is_object();
    });
  } catch (const ToolkitError& error) {
    log_error(std::string("Test connection failed for Rootly: ") + error.what());
    throw;
  }
  log_info("Test connection successful for Rootly");
  return true;
}

}  // namespace morvane::toolkit
