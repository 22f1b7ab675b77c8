/*
 * Checks a Metabase connection. The host is stored without trailing slashes, and test_connection
 * sends one GET to /api/user/current with the API key as x-api-key. Its failures are sorted into
 * time-outs, hosts that cannot be reached and answers of the wrong kind.
 */
#include "families/metabase/metabase_api_processor.h"

#include "common/http/client.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

MetabaseApiProcessor::MetabaseApiProcessor(std::string host, std::string api_key)
    : host_(std::move(host)), api_key_(std::move(api_key)) {
  while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

bool MetabaseApiProcessor::test_connection() {
  auto url = http::Url::parse_host(host_);
  if (!url) throw ToolkitError("Could not connect to Metabase at " + cut_for_log(host_, 200) + ": " + url.error());
  url->segments({"api", "user", "current"});
  http::Request request = http::Request::get(std::move(*url));
  request.headers = {{"x-api-key", api_key_}, {"Content-Type", "application/json"}};
  request.total_timeout = kConnectionTestDeadline;
  // Read from request.url because `url` was moved into the request; the connect failure below
  // quotes this whole address.
  const std::string shown = request.url.describe();
  const auto response = http::send(request);
  if (!response) {
    // Both a total time-out and an idle wait count as a time-out; any other transport error is
    // reported as no connection.
    if (response.error().kind == http::ErrorKind::timeout || response.error().kind == http::ErrorKind::idle) {
      throw ToolkitError("Metabase connection timed out: " + response.error().cause);
    }
    throw ToolkitError("Could not connect to Metabase at " + shown + ": " + response.error().cause);
  }
  try {
    // The current user: an object with its id.
    (void)vendor_answer_or_throw(*response, "Metabase", "the current user", [](const Json& answer) {
      return answer.is_object() && answer.contains("id");
    });
  } catch (const std::exception& error) {
    // Any failure of the answer check is rewrapped with this prefix, whatever its type, so callers
    // see a single kind of error.
    throw ToolkitError(std::string("Metabase connection failed: ") + error.what());
  }
  return true;
}

}  // namespace morvane::toolkit
