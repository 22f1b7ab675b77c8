/*
 * Sends HTTP requests on the shared client and retries rate-limited answers.
 * make_request_with_retry retries only on 429, waiting as long as x-ratelimit-reset says.
 * send_waiting_out_rate_limits lets the caller's RateLimitWait choose each wait and can bind each
 * send to a CallDeadline. Both sleep through wait(), which calls the function stored by
 * set_retry_sleep when one is set and the real thread sleep otherwise. The string overload only
 * builds a Request and hands it to the Request overload.
 */
#include "core/utils/http_utils.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/text.h"
#include "core/framework/http_calls.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {
namespace {

// Guards the function-local static below, which set_retry_sleep writes and wait reads from any
// thread.
std::mutex sleep_mutex;
RetrySleep& sleep_function() {
  static RetrySleep sleep;
  return sleep;
}

void wait(std::chrono::seconds seconds) {
  RetrySleep sleep;
  {
    std::lock_guard lock(sleep_mutex);
    // The function is copied under the lock and called outside it. A long sleep therefore never
    // holds the mutex or blocks set_retry_sleep.
    sleep = sleep_function();
  }
  if (sleep) {
    sleep(seconds);
  } else {
    std::this_thread::sleep_for(seconds);
  }
}

//! x-ratelimit-reset as whole seconds; the default when absent, unreadable or
//! negative; never above the client's longest retry wait.
int64_t reset_seconds(const http::Response& response, int default_resend_delay) {
  int64_t seconds = default_resend_delay;
  if (const auto header = response.header("x-ratelimit-reset")) {
    const std::string_view text = trim(*header);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a whole, non-negative integer filling the trimmed header counts. "12" gives 12, while
    // "12.5", "-3" or "abc" keep the default.
    if (error == std::errc() && end == text.data() + text.size() && value >= 0) seconds = value;
  }
  const int64_t longest = std::chrono::duration_cast<std::chrono::seconds>(http::kMaxRetryWait).count();
  // A header of 100000 is cut down to the client's longest retry wait. The lower bound of 0 also
  // covers a negative default_resend_delay.
  return std::clamp<int64_t>(seconds, 0, longest);
}

}  // namespace

void set_retry_sleep(RetrySleep sleep) {
  std::lock_guard lock(sleep_mutex);
  sleep_function() = std::move(sleep);
}

http::Response make_request_with_retry(const http::Request& request, int max_retries, int default_resend_delay) {
  std::optional<http::Response> last;
  // With max_retries of 0 or less, no request is sent and control falls straight to the throw,
  // without vendor text because last is empty.
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    if (request.method != "GET" && request.method != "POST") {
      throw ToolkitError("make_request_with_retry:: Unsupported method: " + request.method);
    }
    auto response = http::send(request);
    if (!response) throw ToolkitError(response.error().text);
    if (response->status != 429) return std::move(*response);
    const int64_t seconds = reset_seconds(*response, default_resend_delay);
    log_info("Rate limit exceeded. Retrying in " + std::to_string(seconds) + " seconds...");
    wait(std::chrono::seconds(seconds));
    last = std::move(*response);
  }
  // The last answer says what kept refusing: the status and the vendor's words.
  throw ToolkitError("make_request_with_retry:: Max retries reached" +
                     (last ? ": " + vendor_failure_text("the server", *last) : std::string()));
}

http::Response send_waiting_out_rate_limits(const http::Request& request, int max_attempts,
                                            const RateLimitWait& wait_for, const CallDeadline* deadline) {
  // A max_attempts of 0 still sends once, and a huge value is capped at the client's retries plus
  // one.
  const int attempts = std::clamp(max_attempts, 1, http::kMaxRetries + 1);
  for (int attempt = 1;; ++attempt) {
    // After a wait the time-out is what is left of the deadline, not what
    // was left before the wait.
    auto response = http::send(deadline != nullptr ? deadline->bound(request) : request);
    if (!response) throw ToolkitError(response.error().text);
    const auto wait_time = wait_for(*response);
    // On the last attempt the answer is returned even if wait_for still names a wait.
    if (!wait_time || attempt >= attempts) return std::move(*response);
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(http::kMaxRetryWait);
    wait(std::clamp(*wait_time, std::chrono::seconds(0), longest));
  }
}

http::Response make_request_with_retry(std::string_view method, std::string_view url, const http::Headers& headers,
                                       const std::optional<Json>& payload, int max_retries,
                                       int default_resend_delay) {
  if (method != "GET" && method != "POST") {
    throw ToolkitError("make_request_with_retry:: Unsupported method: " + std::string(method));
  }
  auto address = http::Url::parse(url);
  if (!address) throw ToolkitError("make_request_with_retry:: " + address.error());
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(*address);
  request.headers = headers;
  if (method == "POST" && payload) request.body = http::Body::json(*payload);
  return make_request_with_retry(request, max_retries, default_resend_delay);
}

}  // namespace morvane::toolkit
