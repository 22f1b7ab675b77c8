// An HTTP call on the one client that waits out a vendor's rate limit: a 429
// answer is tried again after the seconds its x-ratelimit-reset header names.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"

namespace morvane::toolkit {

class CallDeadline;

//! The answer of the first attempt not answered with 429, whatever its status.
//! `request.method` must be "GET" or "POST" (else "make_request_with_retry::
//! Unsupported method: " + method); each 429 logs "Rate limit exceeded.
//! Retrying in N seconds..." and waits N seconds (x-ratelimit-reset as whole
//! seconds, else `default_resend_delay`, at most the client's longest retry
//! wait); after `max_retries` attempts: "make_request_with_retry:: Max
//! retries reached". A transport failure throws ToolkitError with the
//! client's text.
http::Response make_request_with_retry(const http::Request& request, int max_retries = 3,
                                       int default_resend_delay = 1);

//! The same for `method` and `url` with `headers`, and `payload` sent as JSON
//! for POST.
http::Response make_request_with_retry(std::string_view method, std::string_view url,
                                       const http::Headers& headers = {},
                                       const std::optional<Json>& payload = std::nullopt, int max_retries = 3,
                                       int default_resend_delay = 1);

//! How long to wait before sending a rate-limited answer's request again;
//! nothing when the answer is final (not rate-limited, or not worth waiting).
using RateLimitWait = std::function<std::optional<std::chrono::seconds>(const http::Response&)>;

//! Sends `request` and, while `wait_for` names a wait for the answer, waits
//! that long (never below 0, never above the client's longest retry wait) and
//! sends it again; `max_attempts` sends at most (1 to the client's retries
//! plus one). Answers the last answer, rate-limited or not. A transport
//! failure throws ToolkitError with the client's text. Under `deadline`
//! each send, a wait's included, gets only what is left of it.
http::Response send_waiting_out_rate_limits(const http::Request& request, int max_attempts,
                                            const RateLimitWait& wait_for, const CallDeadline* deadline = nullptr);

//! How the rate-limit wait sleeps; tests put in one that records instead.
//! An empty function restores the real sleep.
using RetrySleep = std::function<void(std::chrono::seconds)>;
void set_retry_sleep(RetrySleep sleep);

}  // namespace morvane::toolkit
