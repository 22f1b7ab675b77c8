// The call shape most families' processors share: a request whose 200 answer
// is JSON and whose failure is logged, the connection test's failure text,
// and addresses built from a configured base.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "common/result.h"

namespace morvane::toolkit {

//! Why a read gave no JSON: the answer's status (0 when nothing was
//! answered) and the text to tell, which names the status and the vendor's
//! own words, that the body is not JSON, or the client's own text.
struct ReadFailure {
  long status = 0;
  std::string text;
};

//! The JSON of a 200 answer, else the failure; a failure, another status or
//! a body that is no JSON is also logged as `what` and the cause. `vendor`
//! names the server in the failure's text.
Result<Json, ReadFailure> get_json_logged(const http::Request& request, std::string_view what,
                                          std::string_view vendor);

//! get_json_logged's JSON; nothing on 404 when `missing_is_none`; any other
//! failure throws ToolkitError with its text.
std::optional<Json> get_json_or_throw(const http::Request& request, std::string_view what, std::string_view vendor,
                                      bool missing_is_none = false);

//! The JSON of any 2xx answer (null for an empty body), for calls whose
//! vendor answers 201 or 202 as well as 200; every other answer throws
//! ToolkitError with get_json_logged's texts, logged the same way.
Json send_json_or_throw(const http::Request& request, std::string_view what, std::string_view vendor);

//! The JSON of `response` when it is the vendor's own success answer: one
//! of `statuses`, and a JSON body that `shaped` accepts. Anything else throws
//! ToolkitError naming the status and what came instead of `expected`
//! (vendor_unexpected_answer_text: the vendor's words, an HTML page, an empty
//! body, the first words of JSON of another shape), or for broken JSON the
//! parser's words (vendor_not_json_text).
Json vendor_answer_or_throw(const http::Response& response, std::string_view vendor, std::string_view expected,
                            const std::function<bool(const Json&)>& shaped, std::initializer_list<long> statuses = {200});

//! The body of `response` when it is the vendor's own success for an answer
//! that is not one JSON value (JSON Lines, plain text): one of `statuses`,
//! no HTML page, and not empty unless `empty_is_answer` (a vendor whose own
//! "nothing" is an empty body). Anything else throws ToolkitError with
//! vendor_unexpected_answer_text against `expected`.
const std::string& vendor_body_or_throw(const http::Response& response, std::string_view vendor,
                                        std::string_view expected, bool empty_is_answer = false,
                                        std::initializer_list<long> statuses = {200});

//! Returns when `response` is the vendor's plain-text success (a readiness
//! probe's "ready", a webhook's "1"): 200 whose body is exactly `text`,
//! blanks around it ignored. Anything else throws ToolkitError with
//! vendor_unexpected_answer_text against `expected`, the words the failure
//! names that success with.
void vendor_text_or_throw(const http::Response& response, std::string_view vendor, std::string_view text,
                          std::string_view expected);

//! The longest a connection test keeps the user waiting, whatever the vendor
//! does (a silent server included).
inline constexpr std::chrono::seconds kConnectionTestDeadline{60};

//! The longest a task's requests take together, unless its family names
//! another.
inline constexpr std::chrono::seconds kTaskDeadline{120};

//! One deadline shared by every request of a call a user waits on (a task,
//! a connection test): each request gets at most what is left of it, so
//! five requests to a silent server cost the deadline once, not five times,
//! and a server that drips its answer a byte at a time is cut at it too.
//! A test shortens every such deadline through the development builds'
//! MORVANE_TEST_CALL_DEADLINE_MS (http::test_call_deadline).
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds budget);
  //! What is left, never below one millisecond (a request with nothing left
  //! fails at once as a time-out).
  std::chrono::milliseconds remaining() const;
  //! What is left in whole seconds, rounded up and never below one: the
  //! time-out of a program run within the deadline (kubectl's).
  std::chrono::seconds remaining_seconds() const;
  //! `request` with its total and connect time-outs cut to what is left, and
  //! its time-out named as this deadline (http::Request::deadline).
  http::Request bound(http::Request request) const;
  std::chrono::milliseconds budget() const { return budget_; }
  //! "the call's deadline of 60 s".
  std::string name() const;
  //! Whether waiting `wait` (a vendor's Retry-After, a rate limit's reset)
  //! would end past what is left.
  bool passed_by(std::chrono::milliseconds wait) const { return wait >= remaining(); }
  //! "it asked to wait <wait> before trying again, past the <left> left of
  //! the call's deadline of 60 s; it was not waited for".
  std::string wait_refusal_text(std::chrono::milliseconds wait) const;

 private:
  std::chrono::steady_clock::time_point end_;
  std::chrono::milliseconds budget_;
};

//! For a connection test's lifetime, a processor's deadline for its requests
//! (`deadline`) is the test's kConnectionTestDeadline, or the one already
//! set when that ends sooner; the processor has its own back afterwards,
//! however the test ends.
class ConnectionTestDeadline {
 public:
  explicit ConnectionTestDeadline(std::optional<CallDeadline>& deadline);
  ~ConnectionTestDeadline() { deadline_ = outer_; }
  ConnectionTestDeadline(const ConnectionTestDeadline&) = delete;
  ConnectionTestDeadline& operator=(const ConnectionTestDeadline&) = delete;

 private:
  std::optional<CallDeadline>& deadline_;
  std::optional<CallDeadline> outer_;
};

//! Sends `request` and returns its answer when it is the vendor's own success
//! (vendor_answer_or_throw); nothing answered throws ToolkitError
//! "<vendor> could not be read: " and the client's text, which tells a
//! silent server ("time-out") from a closed port ("connect").
Json fetch_vendor_answer(const http::Request& request, std::string_view vendor, std::string_view expected,
                         const std::function<bool(const Json&)>& shaped, std::initializer_list<long> statuses = {200});

//! A connection test's call: `request` with its time-out cut to
//! kConnectionTestDeadline, passing only on the vendor's own success answer
//! (fetch_vendor_answer); anything else throws ToolkitError naming the status
//! and what came instead.
Json test_vendor_answer(http::Request request, std::string_view vendor, std::string_view expected,
                        const std::function<bool(const Json&)>& shaped, std::initializer_list<long> statuses = {200});

//! A connection test against an endpoint that answers plain text (a
//! readiness probe's "ready"): passes only on 200 with exactly `expected`
//! (blanks around it ignored); else throws as test_vendor_answer does.
bool test_vendor_text(http::Request request, std::string_view vendor, std::string_view expected);

//! Shapes for vendor_answer_or_throw and its kin.
inline bool is_json_object(const Json& answer) { return answer.is_object(); }
inline bool is_json_list(const Json& answer) { return answer.is_array(); }
//! An object whose member `key` is a list.
inline std::function<bool(const Json&)> object_with_list(std::string key) {
  return [key = std::move(key)](const Json& answer) {
    if (!answer.is_object()) return false;
    const auto found = answer.find(key);
    return found != answer.end() && found->is_array();
  };
}

//! Sends `request`: true on 200; else throws "Failed to connect with
//! SERVICE. Status Code: N. Response Text: BODY" (the body cut), or the
//! client's own text when nothing was answered.
bool test_with(const http::Request& request, std::string_view service);

//! An address from `base` (scheme, host, optional path) with `segments`
//! appended, each encoded; throws ToolkitError naming `service` when the
//! base is no usable address.
http::Url address_of(std::string_view base, std::initializer_list<std::string_view> segments,
                     std::string_view service);

}  // namespace morvane::toolkit
