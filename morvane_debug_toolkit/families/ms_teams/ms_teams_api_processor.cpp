/*
 * Posts JSON to a Teams incoming webhook and judges its reply. The constructor checks the address
 * once; post sends each payload with the class's time-out and answer cap; refusal turns the reply
 * into nothing or a failure text. send_webhook_message builds a three-way answer on those two,
 * while test_connection throws on anything but success.
 */
#include "families/ms_teams/ms_teams_api_processor.h"

#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "MSTeams";

bool loopback(const http::Url& url) {
  return url.host() == "127.0.0.1" || url.host() == "localhost" || url.host() == "[::1]";
}

}  // namespace

MSTeamsApiProcessor::MSTeamsApiProcessor(const std::string& webhook_url) {
  // The parse failure never repeats the address; neither does this.
  auto parsed = http::Url::parse(trim(webhook_url));
  if (!parsed) throw ToolkitError("Invalid MSTeams webhook address: " + parsed.error());
  // A scheme other than https passes only when the host is loopback.
  if (parsed->scheme() != "https" && !loopback(*parsed)) {
    throw ToolkitError("Invalid MSTeams webhook address: it must use https");
  }
  webhook_ = std::move(*parsed);
}

http::Response MSTeamsApiProcessor::post(const Json& payload, const CallDeadline* deadline) const {
  http::Request request = http::Request::post(webhook_, http::Body::json(payload));
  request.headers = {{"Content-Type", "application/json"}};
  request.total_timeout = kTimeout;
  request.max_answer_bytes = kMaxAnswerBytes;
  auto response = http::send(deadline != nullptr ? deadline->bound(std::move(request)) : request);
  // The error's full text names the path, which holds the webhook's key: only
  // its cause is shown, with the host.
  if (!response) {
    throw ToolkitError(std::string(kVendor) + " could not be reached: POST " + webhook_.host() + ": " +
                       response.error().cause);
  }
  return std::move(*response);
}

// vendor_text_or_throw is asked for a body of 1; its thrown text is kept as the failure instead of
// being rethrown.
std::optional<std::string> MSTeamsApiProcessor::refusal(const http::Response& response) {
  try {
    vendor_text_or_throw(response, kVendor, "1", "1");
    return std::nullopt;
  } catch (const ToolkitError& error) {
    return error.what();
  }
}

std::optional<bool> MSTeamsApiProcessor::send_webhook_message(const Json& payload, std::string* failure) {
  auto fail = [failure](std::string text) {
    if (failure != nullptr) *failure = std::move(text);
  };
  try {
    const http::Response answer = post(payload);
    const auto refused = refusal(answer);
    if (!refused) return true;
    fail(*refused);
    // A 200 of another body answers nothing; any other status is a refusal.
    if (answer.status == 200) return std::nullopt;
    // Only a non-200 status is logged here; a 200 with another body returns nothing without a log
    // line, though both fill failure.
    log_error("Error in sending message to MSTeams with error: " + *refused);
    return false;
  } catch (const std::exception& error) {
    log_error(std::string("Error posting MSTeams message: ") + error.what());
    fail(error.what());
    return std::nullopt;
  }
}

bool MSTeamsApiProcessor::test_connection() {
  try {
    // The deadline bounds the single post, so a slow webhook cannot hold the test past
    // kConnectionTestDeadline.
    const CallDeadline deadline(kConnectionTestDeadline);
    const auto refused = refusal(post(Json{{"text", "Test message"}}, &deadline));
    if (!refused) return true;
    log_error("Error in sending message to MSTeams with error: " + *refused);
    // A refusal is logged twice: here with the body, then by the catch below, which also logs
    // failed calls before rethrowing them unchanged.
    throw ToolkitError(*refused);
  } catch (const std::exception& error) {
    log_error(std::string("Error posting MSTeams message: ") + error.what());
    throw;
  }
}

bool MSTeamsApiProcessor::files_upload(const std::string& /*file_path*/) { return false; }

}  // namespace morvane::toolkit
