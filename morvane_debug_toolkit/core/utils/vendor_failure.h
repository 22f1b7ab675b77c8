// How a vendor's refusal is told: its status and its own words, never as an
// empty or not-found answer. Every family's processor words its failures
// with these.
#pragma once

#include <string>
#include <string_view>

#include "common/http/client.h"

namespace morvane::toolkit {

//! The vendor's own words in an answer outside 2xx: of a JSON body, the first
//! text among `detail`, `message`, `error` (or its `message`), `errors` (its
//! first entry, or that entry's `message` or `detail`), `error_description`;
//! else the body's text. At most the client's quoting limit; empty when the
//! body says nothing (empty, or an empty JSON object or list).
std::string vendor_answer_text(const http::Response& response);

//! The failure text of an answer outside 2xx: "<vendor> answered <status>"
//! then ": " and the vendor's words when there are any; a redirect names where
//! it led (never followed: a token is not sent on); 429, or 403 with
//! `rate_limit_remaining_header` at 0 (or, without it, with a reset time),
//! says that the rate limit was reached and, when `rate_limit_reset_header`
//! (epoch seconds) is there, when it resets.
std::string vendor_failure_text(std::string_view vendor, const http::Response& response,
                                std::string_view rate_limit_remaining_header = "X-RateLimit-Remaining",
                                std::string_view rate_limit_reset_header = "X-RateLimit-Reset");

//! What vendor_failure_text says after "<vendor> answered <status>: ", for a
//! family whose text names the status its own way: the rate limit and its
//! reset, where a redirect led, the vendor's words; empty when there is
//! nothing to say.
std::string vendor_failure_detail(const http::Response& response,
                                  std::string_view rate_limit_remaining_header = "X-RateLimit-Remaining",
                                  std::string_view rate_limit_reset_header = "X-RateLimit-Reset");

//! The failure text of a 2xx answer whose body is not the JSON expected:
//! an HTML page or an empty body as vendor_unexpected_answer_text tells it
//! against `expected`, other text by the parser's `cause` and the body's
//! first words.
std::string vendor_not_json_text(std::string_view vendor, const http::Response& response,
                                 std::string_view cause, std::string_view expected = "the JSON expected");

//! Whether an answer is an HTML page (a sign-in page, a proxy's or a captive
//! portal's): its Content-Type says text/html, or its body opens with
//! "<!doctype html" or "<html" (any case, blanks first).
bool is_html_answer(const http::Response& response);

//! The failure text of an answer that is not the vendor's success: one
//! outside 2xx as vendor_failure_text says it, an HTML page named as such
//! with its title or first words ("<vendor> answered 200 with an HTML page,
//! not <expected>: Sign in"), an empty body, or any other body with its
//! first words ("... with a body that is not <expected>: ..."). `expected`
//! names the vendor's success ("JSON", "JSON Lines", "1").
std::string vendor_unexpected_answer_text(std::string_view vendor, const http::Response& response,
                                          std::string_view expected);

}  // namespace morvane::toolkit
