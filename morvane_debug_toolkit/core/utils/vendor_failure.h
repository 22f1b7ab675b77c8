// How a vendor's refusal is told: its status and its own words, never as an
// empty or not-found answer. Every family's processor words its failures
// with these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"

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

//! `text` as a vendor's words may be shown: every control character but a
//! line feed and a tab written as an escape ("\r", "\u001b"), so that a bare
//! carriage return or a terminal's escape in a vendor's answer cannot
//! rewrite what is shown around it.
std::string shown_vendor_text(std::string_view text);

//! Whether an answer is a problem report (RFC 9457): its Content-Type is
//! application/problem+json or application/problem+xml.
bool is_problem_answer(const http::Response& response);

//! Why a 2xx answer is no result although its status says success: a
//! problem report, "<vendor> answered 200 with a problem report, not a
//! result: <title>: <detail> (status <status>)"; a 207 Multi-Status, an
//! answer in parts told with the vendor's words. Empty for any other answer.
std::string vendor_problem_text(std::string_view vendor, const http::Response& response);

//! Where a vendor says, inside an answer of its own, that the answer is
//! partial or that the query behind it failed: one row per vendor, each
//! member a JSON pointer ("/meta/status") or empty when the vendor has none.
struct PartialAnswerSigns {
  //! A status member, and the values of it that mean the answer was cut
  //! short ("timeout").
  std::string status_at;
  std::vector<std::string> cut_statuses;
  //! A list of warnings: texts, or objects whose words are read as a
  //! vendor's error member is (`detail`, `message`, `title`, ...).
  std::string warnings_at;
  //! A search's shard count, {total, successful, failed, failures: [{reason}]}.
  std::string shards_at;
};

//! What a vendor's answer says is missing from it, in its words.
struct PartialAnswer {
  //! Nothing in the answer is a result (every shard failed): a failure.
  bool failed = false;
  //! What is missing, in the vendor's words: "its status is \"timeout\";
  //! warnings: ...", "2 of 5 shards failed, ...: <reasons>".
  std::string missing;
  //! The whole sentence: "Datadog's answer is partial: " and `missing`;
  //! empty when the answer is whole.
  std::string text;
  bool whole() const { return text.empty(); }
};

//! Reads `answer` by `signs`. An answer that is partial and holds nothing
//! else is the caller's failure; one that holds results is those results
//! with `text` told beside them.
PartialAnswer partial_answer(std::string_view vendor, const Json& answer, const PartialAnswerSigns& signs);

}  // namespace morvane::toolkit
