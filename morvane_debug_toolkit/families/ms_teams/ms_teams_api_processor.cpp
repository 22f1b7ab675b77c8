#include "families/ms_teams/ms_teams_api_processor.h"

#include <utility>

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

bool loopback(const http::Url& url) {
  return url.host() == "127.0.0.1" || url.host() == "localhost" || url.host() == "[::1]";
}

//! The answer as the vendor's words: trimmed, cut for a log line.
std::string answer_words(const std::string& body) { return cut_for_log(trim(body), http::kMaxQuotedAnswer); }

}  // namespace

MSTeamsApiProcessor::MSTeamsApiProcessor(const std::string& webhook_url) {
  // The parse failure never repeats the address; neither does this.
  auto parsed = http::Url::parse(trim(webhook_url));
  if (!parsed) throw ToolkitError("Invalid MSTeams webhook address: " + parsed.error());
  if (parsed->scheme() != "https" && !loopback(*parsed)) {
    throw ToolkitError("Invalid MSTeams webhook address: it must use https");
  }
  webhook_ = std::move(*parsed);
}

MSTeamsApiProcessor::Answer MSTeamsApiProcessor::post(const Json& payload) const {
  http::Request request = http::Request::post(webhook_, http::Body::json(payload));
  request.headers = {{"Content-Type", "application/json"}};
  request.total_timeout = kTimeout;
  request.max_answer_bytes = kMaxAnswerBytes;
  const auto response = http::send(request);
  // The error's full text names the path, which holds the webhook's key: only
  // its cause is shown, with the host.
  if (!response) throw ToolkitError("POST " + webhook_.host() + ": " + response.error().cause);
  return {response->status, response->body};
}

std::optional<bool> MSTeamsApiProcessor::send_webhook_message(const Json& payload, std::string* failure) {
  auto fail = [failure](std::string text) {
    if (failure != nullptr) *failure = std::move(text);
  };
  try {
    const Answer answer = post(payload);
    if (answer.status == 200) {
      if (trim(answer.body) == "1") return true;
      fail("the webhook answered 200 without accepting the message: " + answer_words(answer.body));
      return std::nullopt;
    }
    const std::string text = "Error in sending message to MSTeams with error: " + answer_words(answer.body);
    log_error(text);
    fail(text + " (status " + std::to_string(answer.status) + ")");
    return false;
  } catch (const std::exception& error) {
    log_error(std::string("Error posting MSTeams message: ") + error.what());
    fail(error.what());
    return std::nullopt;
  }
}

bool MSTeamsApiProcessor::test_connection() {
  try {
    const Answer answer = post(Json{{"text", "Test message"}});
    if (trim(answer.body) == "1") return true;
    throw ToolkitError("Error in sending message to MSTeams with error: " + answer_words(answer.body));
  } catch (const std::exception& error) {
    log_error(std::string("Error posting MSTeams message: ") + error.what());
    throw;
  }
}

bool MSTeamsApiProcessor::files_upload(const std::string& /*file_path*/) { return false; }

}  // namespace morvane::toolkit
