#include "families/zenduty/zenduty_api_processor.h"

#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "Zenduty";

http::Url address(std::string_view path) {
  auto url = http::Url::parse(std::string(ZenDutyApiProcessor::kApiBase) + std::string(path));
  if (!url) throw ToolkitError("Zenduty API address: " + url.error());
  return std::move(*url);
}

}  // namespace

ZenDutyApiProcessor::ZenDutyApiProcessor(std::string api_key) : api_key_(std::move(api_key)) {}

Json ZenDutyApiProcessor::create_note(uint64_t incident_number, const std::string& content) {
  const std::string number = std::to_string(incident_number);
  // The vendor writes this path with a closing slash.
  http::Request request = http::Request::post(address("/incidents/" + http::path_segment(number) + "/note/"),
                                              http::Body::json(Json{{"note", content}}));
  request.headers = {{"Authorization", "Token " + api_key_}, {"Content-Type", "application/json"}};
  request.total_timeout = kTimeout;
  const auto response = http::send(request);
  if (!response) {
    log_error("Error creating note for incident " + number + ": " + response.error().text);
    throw ToolkitError("Zenduty could not be reached: " + response.error().text);
  }
  // Written only when the vendor answers with what it wrote: a refusal, a
  // sign-in page or an empty body is the task's failure.
  Json written;
  try {
    written = vendor_answer_or_throw(*response, kVendor, "the note created", is_json_object, {200, 201});
  } catch (const ToolkitError& error) {
    log_error("Error creating note for incident " + number + ": " + error.what());
    throw;
  }
  log_info("Note created successfully for incident " + number);
  return written;
}

bool ZenDutyApiProcessor::test_connection() {
  http::Request request = http::Request::get(address("/account/members"));
  request.headers = {{"Authorization", "Token " + api_key_}, {"Content-Type", "application/json"}};
  request.total_timeout = kTimeout;
  // The test keeps within its deadline however slowly Zenduty answers.
  const auto response = http::send(CallDeadline(kConnectionTestDeadline).bound(std::move(request)));
  if (!response) {
    log_error("Request error occurred: " + response.error().text);
    throw ToolkitError("Zenduty could not be reached: " + response.error().text);
  }
  // Only the vendor's own answer counts: the account's members, of whom the
  // key's owner is one.
  try {
    (void)vendor_answer_or_throw(*response, kVendor, "a list of the account's members", [](const Json& answer) {
      return answer.is_array() && !answer.empty();
    });
  } catch (const ToolkitError& error) {
    log_error(std::string("Test connection failed for Zenduty: ") + error.what());
    throw;
  }
  log_info("Test connection successful for Zenduty");
  return true;
}

}  // namespace morvane::toolkit
