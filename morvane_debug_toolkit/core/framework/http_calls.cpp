/*
 * Sends requests through http::send and sorts each answer into a result or a ToolkitError, or a
 * ReadFailure from get_json_logged, with failure texts from the vendor_failure helpers.
 * CallDeadline fixes one steady-clock end when it is built, and bound cuts each request's
 * time-outs to what is left, so requests bound by one deadline share it. ConnectionTestDeadline
 * swaps a processor's deadline for a test's during its own lifetime.
 */
#include "core/framework/http_calls.h"

#include <algorithm>
#include <cstdio>

#include "common/text.h"
#include "core/errors.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

// The checks run in order, each returning first: no answer (status 0), a status other than 200, a
// problem report in the body, then unparsable JSON. So a 201 fails here, and a 200 carrying a
// problem report never reaches the parser.
Result<Json, ReadFailure> get_json_logged(const http::Request& request, std::string_view what,
                                          std::string_view vendor) {
  auto response = http::send(request);
  if (!response) {
    log_error(std::string(what) + " failed: " + response.error().text);
    return ReadFailure{0, std::string(vendor) + " could not be read: " + response.error().text};
  }
  if (response->status != 200) {
    log_error(std::string(what) + " answered " + std::to_string(response->status) +
              ", body: " + cut_for_log(response->body, http::kMaxQuotedAnswer));
    return ReadFailure{response->status, vendor_failure_text(vendor, *response)};
  }
  if (std::string problem = vendor_problem_text(vendor, *response); !problem.empty()) {
    log_error(std::string(what) + ": " + problem);
    return ReadFailure{response->status, std::move(problem)};
  }
  auto parsed = http::parse_json(response->body);
  if (!parsed) {
    log_error(std::string(what) + " gave no JSON: " + parsed.error());
    return ReadFailure{response->status, vendor_not_json_text(vendor, *response, parsed.error())};
  }
  return std::move(*parsed);
}

std::optional<Json> get_json_or_throw(const http::Request& request, std::string_view what, std::string_view vendor,
                                      bool missing_is_none) {
  auto answer = get_json_logged(request, what, vendor);
  if (answer) return std::move(*answer);
  // A 404 becomes nothing only when asked; a transport failure has status 0 and always throws.
  if (missing_is_none && answer.error().status == 404) return std::nullopt;
  throw ToolkitError(answer.error().text);
}

Json send_json_or_throw(const http::Request& request, std::string_view what, std::string_view vendor) {
  auto response = http::send(request);
  if (!response) {
    log_error(std::string(what) + " failed: " + response.error().text);
    throw ToolkitError(std::string(vendor) + " could not be read: " + response.error().text);
  }
  // Unlike get_json_logged, any status that success() accepts passes on, so 201 or 202 reach the
  // body checks.
  if (!response->success()) {
    log_error(std::string(what) + " answered " + std::to_string(response->status) +
              ", body: " + cut_for_log(response->body, http::kMaxQuotedAnswer));
    throw ToolkitError(vendor_failure_text(vendor, *response));
  }
  if (std::string problem = vendor_problem_text(vendor, *response); !problem.empty()) {
    log_error(std::string(what) + ": " + problem);
    throw ToolkitError(problem);
  }
  // The blank check comes after the problem report, so a 204 with an empty or whitespace-only body
  // returns null instead of failing to parse.
  if (trim(response->body).empty()) return nullptr;
  auto parsed = http::parse_json(response->body);
  if (!parsed) {
    log_error(std::string(what) + " gave no JSON: " + parsed.error());
    throw ToolkitError(vendor_not_json_text(vendor, *response, parsed.error()));
  }
  return std::move(*parsed);
}

Json vendor_answer_or_throw(const http::Response& response, std::string_view vendor, std::string_view expected,
                            const std::function<bool(const Json&)>& shaped, std::initializer_list<long> statuses) {
  if (std::find(statuses.begin(), statuses.end(), response.status) == statuses.end()) {
    throw ToolkitError(vendor_unexpected_answer_text(vendor, response, expected));
  }
  // A problem report is the vendor's failure whatever its status says.
  if (std::string problem = vendor_problem_text(vendor, response); !problem.empty()) throw ToolkitError(problem);
  auto parsed = http::parse_json(response.body);
  // Text that tries to be JSON and fails is told by the parser's words; a
  // page, an empty body or JSON of another shape by what came instead.
  if (!parsed) throw ToolkitError(vendor_not_json_text(vendor, response, parsed.error(), expected));
  // The status was checked first, so a 404 of the right shape still throws. A 200 with body []
  // checked by is_json_object parses but fails here.
  if (!shaped(*parsed)) throw ToolkitError(vendor_unexpected_answer_text(vendor, response, expected));
  return std::move(*parsed);
}

// The returned reference points into `response`, so it is valid only while the caller keeps that
// response alive.
const std::string& vendor_body_or_throw(const http::Response& response, std::string_view vendor,
                                        std::string_view expected, bool empty_is_answer,
                                        std::initializer_list<long> statuses) {
  const bool listed = std::find(statuses.begin(), statuses.end(), response.status) != statuses.end();
  // Through trim, a whitespace-only body counts as empty; an HTML page or a problem report fails
  // even with a listed status.
  if (!listed || is_html_answer(response) || is_problem_answer(response) ||
      (!empty_is_answer && trim(response.body).empty())) {
    throw ToolkitError(vendor_unexpected_answer_text(vendor, response, expected));
  }
  return response.body;
}

void vendor_text_or_throw(const http::Response& response, std::string_view vendor, std::string_view text,
                          std::string_view expected) {
  // Only 200 is accepted, and the match is exact after trimming: "ready\n" passes for "ready", but
  // "Ready" does not.
  if (response.status != 200 || trim(response.body) != text) {
    throw ToolkitError(vendor_unexpected_answer_text(vendor, response, expected));
  }
}

namespace {

std::string seconds_text(std::chrono::milliseconds duration) {
  // Whole seconds print without a fraction, so 60000 ms gives "60 s"; others get one decimal, so
  // 1500 ms gives "1.5 s".
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

}  // namespace

CallDeadline::CallDeadline(std::chrono::milliseconds budget) {
  // The test setting can only shorten the budget. budget_ is stored after that, so name() reports
  // the shortened value: 500 ms gives "the call's deadline of 0.5 s".
  if (const auto shortened = http::test_call_deadline()) budget = std::min(budget, *shortened);
  budget_ = budget;
  end_ = std::chrono::steady_clock::now() + budget;
}

std::string CallDeadline::name() const { return "the call's deadline of " + seconds_text(budget_); }

std::string CallDeadline::wait_refusal_text(std::chrono::milliseconds wait) const {
  return "it asked to wait " + seconds_text(wait) + " before trying again, past the " + seconds_text(remaining()) +
         " left of " + name() + "; it was not waited for";
}

std::chrono::milliseconds CallDeadline::remaining() const {
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(end_ - steady_clock::now());
  // The one-millisecond floor keeps bound from setting a zero or negative time-out once the end
  // has passed.
  return std::max(left, milliseconds(1));
}

std::chrono::seconds CallDeadline::remaining_seconds() const {
  // Rounded up, so 1500 ms left gives 2 s and 1 ms gives 1 s.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(remaining()));
}

ConnectionTestDeadline::ConnectionTestDeadline(std::optional<CallDeadline>& deadline)
    : deadline_(deadline), outer_(deadline) {
  // outer_ holds the earlier deadline. A missing one, or one with more than 60 s left, is replaced
  // by a fresh 60 s one: 100 s left is replaced, 30 s left is kept. The destructor restores the
  // copy, whose end is unchanged, so the test's time still counts against it.
  if (!deadline_ || deadline_->remaining() > kConnectionTestDeadline) deadline_.emplace(kConnectionTestDeadline);
}

http::Request CallDeadline::bound(http::Request request) const {
  const auto left = remaining();
  request.total_timeout = std::min(request.total_timeout, left);
  request.connect_timeout = std::min(request.connect_timeout, left);
  request.deadline = name();
  return request;
}

Json fetch_vendor_answer(const http::Request& request, std::string_view vendor, std::string_view expected,
                         const std::function<bool(const Json&)>& shaped, std::initializer_list<long> statuses) {
  auto response = http::send(request);
  if (!response) throw ToolkitError(std::string(vendor) + " could not be read: " + response.error().text);
  return vendor_answer_or_throw(*response, vendor, expected, shaped, statuses);
}

Json test_vendor_answer(http::Request request, std::string_view vendor, std::string_view expected,
                        const std::function<bool(const Json&)>& shaped, std::initializer_list<long> statuses) {
  // Each call gets its own fresh 60 s deadline, separate from any processor's deadline.
  return fetch_vendor_answer(CallDeadline(kConnectionTestDeadline).bound(std::move(request)), vendor, expected, shaped,
                             statuses);
}

bool test_vendor_text(http::Request request, std::string_view vendor, std::string_view expected) {
  auto response = http::send(CallDeadline(kConnectionTestDeadline).bound(std::move(request)));
  if (!response) throw ToolkitError(std::string(vendor) + " could not be read: " + response.error().text);
  // `expected` is both the exact text matched and, quoted, the words the failure names. The
  // function returns true whenever nothing was thrown.
  vendor_text_or_throw(*response, vendor, expected, "\"" + std::string(expected) + "\"");
  return true;
}

bool test_with(const http::Request& request, std::string_view service) {
  // No deadline is applied here; the request keeps the caller's time-outs. Only 200 passes, and
  // any other status throws with the body cut to http::kMaxQuotedAnswer.
  auto response = http::send(request);
  if (!response) throw ToolkitError("Failed to connect with " + std::string(service) + ": " + response.error().text);
  if (response->status == 200) return true;
  throw ToolkitError("Failed to connect with " + std::string(service) +
                     ". Status Code: " + std::to_string(response->status) +
                     ". Response Text: " + cut_for_log(response->body, http::kMaxQuotedAnswer));
}

http::Url address_of(std::string_view base, std::initializer_list<std::string_view> segments,
                     std::string_view service) {
  auto parsed = http::Url::parse(base);
  // A base that does not parse throws, for example "Invalid Kubernetes host: " plus the parser's
  // text; each segment is then appended in order.
  if (!parsed) throw ToolkitError("Invalid " + std::string(service) + " host: " + parsed.error());
  http::Url address = std::move(*parsed);
  for (auto segment : segments) address.segment(segment);
  return address;
}

}  // namespace morvane::toolkit
