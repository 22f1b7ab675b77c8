// The failures every vendor family must tell as failures: a refused key, a
// rate limit that outlasts the waits, a server error, a body that is not
// JSON, a problem report answered 200, a redirect, and a server that never
// answers (its time-out cut short through the HTTP client's
// development-only MORVANE_TEST_TIMEOUT_CAP_MS). A family's test gives
// how its vendor words an error and how a call meets one answer; the table
// checks that each ends as {"success": false} naming the status and the
// vendor's words, and that an empty answer stays a success. Families whose
// connection test and tasks pass only on the vendor's own success meet the
// wider table too: 403, 404, a sign-in page, a closed port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/utils/http_utils.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"

namespace morvane::testing {

//! The vendor's error body for a text, as its API writes one: JSON, or a
//! JSON text for a body sent as it is (an XML error, say).
using VendorErrorBody = std::function<Json(const std::string& words)>;

//! The fake's answer members for an error body: "body" for a text, "json"
//! for anything else.
inline Json with_error_body(Json answer, const Json& body) {
  answer[body.is_string() ? "body" : "json"] = body;
  return answer;
}

struct VendorFailureCase {
  std::string name;
  //! The fake's answer (tests/fakes/fake_vendor.mjs).
  Json answer;
  //! Each must appear in the failure's text.
  std::vector<std::string> told;
};

struct VendorRateLimitHeaders {
  //! Headers of a 403 that says the rate limit was reached ({} when the
  //! vendor never answers so).
  Json forbidden = Json::object();
  //! Headers of a 429 beyond the waits.
  Json too_many = {{"Retry-After", "0"}};
};

//! A reset time an hour past now, as epoch seconds in text.
inline std::string reset_in_an_hour() {
  using namespace std::chrono;
  return std::to_string(duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 3600);
}

//! A problem report (RFC 9457) answered 200: a failure in its own words,
//! never a result read from it.
inline VendorFailureCase vendor_problem_case() {
  return {"200 problem report",
          {{"status", 200},
           {"headers", {{"Content-Type", "application/problem+json"}}},
           {"json",
            {{"type", "https://problems.example.test/backend-down"},
             {"title", "Backend unavailable"},
             {"status", 503},
             {"detail", "The search backend did not answer"},
             {"instance", "/requests/7f3a"}}}},
          {"200", "problem report", "Backend unavailable", "The search backend did not answer"}};
}

//! A 207 Multi-Status: an answer in parts, some perhaps failed, never a
//! whole result.
inline VendorFailureCase vendor_multi_status_case() {
  return {"207 Multi-Status",
          {{"status", 207},
           {"headers", {{"Content-Type", "application/problem+json"}}},
           {"json", {{"title", "Partial results"}, {"detail", "Two of five parts failed"}}}},
          {"207"}};
}

inline std::vector<VendorFailureCase> vendor_failure_cases(const VendorErrorBody& body,
                                                           const VendorRateLimitHeaders& limits = {}) {
  std::vector<VendorFailureCase> cases = {
      {"401", with_error_body({{"status", 401}}, body("Invalid credentials given")), {"401", "Invalid credentials given"}},
      {"429 beyond the waits",
       with_error_body({{"status", 429}, {"headers", limits.too_many}}, body("Too many requests")),
       {"429", "rate limit"}},
      {"500", with_error_body({{"status", 500}}, body("Internal server failure")), {"500", "Internal server failure"}},
      {"malformed JSON", {{"status", 200}, {"body", "{\"data\": [1, 2"}}, {"JSON"}},
      {"redirect", {{"status", 302}, {"redirect", "https://login.example.test/sso"}}, {"302"}},
      {"stall", {{"stall", true}}, {"time-out"}},
      vendor_problem_case(),
  };
  if (!limits.forbidden.empty()) {
    cases.insert(cases.begin() + 1, {"403 rate limit",
                                     with_error_body({{"status", 403}, {"headers", limits.forbidden}}, body("Rate limited")),
                                     {"403", "rate limit"}});
  }
  return cases;
}

//! The deadline a drip row's call runs under: every CallDeadline shortened
//! through the development builds' MORVANE_TEST_CALL_DEADLINE_MS.
inline constexpr const char* kDripDeadlineMs = "1500";

//! A server that answers 200 at once and then drips its body, a blank every
//! 200 ms, for far longer than kDripDeadlineMs: a call whose requests share
//! one deadline fails as a time-out naming it. A call on its own long
//! time-outs reads to the drip's end instead and fails otherwise (blanks are
//! no answer), or keeps the test waiting, so the row tells the two apart
//! without a clock.
inline VendorFailureCase vendor_drip_case() {
  return {"drip", {{"drip_ms", 200}, {"drip_for_ms", 15000}}, {"time-out", "deadline"}};
}

//! Runs `call` once per case (it starts the family's fake with the case's
//! answer where the tool reads and returns the tool's answer) with the rate
//! limit waits skipped and time-outs cut short (a drip row's deadline too),
//! then once with `empty`, which must stay a success.
inline void expect_vendor_failures_told(const std::vector<VendorFailureCase>& cases,
                                        const std::function<Json(const Json& answer)>& call, const Json& empty) {
  toolkit::set_retry_sleep([](std::chrono::seconds) {});
  for (const auto& c : cases) {
    // Only the call that meets a server that never answers has its time-out
    // cut; the others keep theirs, however slow the machine.
    std::optional<ScopedEnv> cap;
    if (c.answer.value("stall", false)) cap.emplace("MORVANE_TEST_TIMEOUT_CAP_MS", "3000");
    if (c.answer.contains("drip_ms")) cap.emplace("MORVANE_TEST_CALL_DEADLINE_MS", kDripDeadlineMs);
    const Json answer = call(c.answer);
    EXPECT_EQ(answer.value("success", true), false) << c.name << ": " << answer.dump(2);
    const std::string error = answer.value("error", "");
    for (const auto& part : c.told) {
      EXPECT_NE(error.find(part), std::string::npos) << c.name << ": «" << part << "» not in: " << error;
    }
  }
  toolkit::set_retry_sleep({});
  if (!empty.is_null()) {
    const Json answer = call(empty);
    EXPECT_EQ(answer.value("success", false), true) << "empty answer: " << answer.dump(2);
  }
}


//! The answers a connection test or a call must tell as failures when only
//! the vendor's own success counts: the refusals (401, 403, 404, 429 beyond
//! the waits, 500), a sign-in page answered 200, broken JSON, a redirect to
//! another host, a server that never answers, as {"closed_port": true}
//! (the call points at a ClosedPort) nothing listening at all, and the two
//! 2xx answers that are no result: a problem report and a 207.
inline std::vector<VendorFailureCase> vendor_answer_failure_cases(const VendorErrorBody& body,
                                                                  const VendorRateLimitHeaders& limits = {}) {
  const std::string page =
      "<!DOCTYPE html>\n<html><head><title>Sign in to continue</title></head>"
      "<body><form action=\"/login\">Password</form></body></html>";
  return {
      {"401", with_error_body({{"status", 401}}, body("Invalid credentials given")), {"401", "Invalid credentials given"}},
      {"403", with_error_body({{"status", 403}}, body("Not allowed to read this")), {"403", "Not allowed to read this"}},
      {"404", with_error_body({{"status", 404}}, body("No such resource here")), {"404", "No such resource here"}},
      {"429 beyond the waits",
       with_error_body({{"status", 429}, {"headers", limits.too_many}}, body("Too many requests")),
       {"429", "rate limit"}},
      {"500", with_error_body({{"status", 500}}, body("Internal server failure")), {"500", "Internal server failure"}},
      {"200 HTML page",
       {{"status", 200}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", page}},
       {"200", "HTML page", "Sign in to continue"}},
      {"malformed JSON", {{"status", 200}, {"body", "{\"data\": [1, 2"}}, {"200", "JSON"}},
      {"redirect to another host",
       {{"status", 302}, {"redirect", "https://login.elsewhere.test/sso"}},
       {"302", "login.elsewhere.test"}},
      {"stall", {{"stall", true}}, {"time-out"}},
      {"closed port", {{"closed_port", true}}, {"connect"}},
      vendor_problem_case(),
      vendor_multi_status_case(),
  };
}

//! vendor_answer_failure_cases with the two rows only the answer's shape
//! tells: an empty 200, and a 200 of JSON of another shape (`other`), each
//! told as not `expected` (the words the family's failure names its success
//! with).
inline std::vector<VendorFailureCase> vendor_shape_failure_cases(const VendorErrorBody& body, const std::string& expected,
                                                                 const Json& other = {{"status", "ok"}},
                                                                 const VendorRateLimitHeaders& limits = {}) {
  auto cases = vendor_answer_failure_cases(body, limits);
  cases.push_back({"empty 200", {{"status", 200}, {"body", ""}}, {"200", "empty body"}});
  cases.push_back({"JSON of another shape", {{"status", 200}, {"json", other}}, {"200", expected}});
  return cases;
}

//! `cases` without the row named `name` (a stall row run side by side with
//! others' by expect_stalls_told_side_by_side, say).
inline std::vector<VendorFailureCase> without_row(std::vector<VendorFailureCase> cases, const std::string& name) {
  std::erase_if(cases, [&](const VendorFailureCase& c) { return c.name == name; });
  return cases;
}

//! The stall row of several calls at once: each of `calls` meets a server
//! that never answers (its set-up is the caller's) and all run side by side
//! under the short time-out cap, so that many stall rows cost one cap. Each
//! must end as a failure naming the time-out.
inline void expect_stalls_told_side_by_side(const std::vector<std::pair<std::string, std::function<Json()>>>& calls) {
  const ScopedEnv cap("MORVANE_TEST_TIMEOUT_CAP_MS", "3000");
  std::vector<Json> answers(calls.size());
  std::vector<std::thread> running;
  for (size_t index = 0; index < calls.size(); ++index) {
    running.emplace_back([&, index] { answers[index] = calls[index].second(); });
  }
  for (auto& thread : running) thread.join();
  for (size_t index = 0; index < calls.size(); ++index) {
    EXPECT_EQ(answers[index].value("success", true), false) << calls[index].first << ": " << answers[index].dump(2);
    EXPECT_NE(answers[index].value("error", "").find("time-out"), std::string::npos)
        << calls[index].first << ": " << answers[index].dump(2);
  }
}

//! Runs `body` and tells its outcome as a tool would: {"success": true}, or
//! {"success": false, "error": the text of what it threw}.
template <class Body>
Json outcome_of(Body&& body) {
  try {
    body();
    return Json{{"success", true}};
  } catch (const std::exception& error) {
    return Json{{"success", false}, {"error", error.what()}};
  }
}

}  // namespace morvane::testing
