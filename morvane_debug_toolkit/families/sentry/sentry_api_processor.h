// The error tracker's REST API (version 0) for one organisation, reached with
// a bearer token at the vendor's fixed API host; web links point at the
// organisation's own web address. Every call goes through the one HTTP
// client with a time-out; ids and slugs reach the path only as encoded
// segments.
//
// Rate limits: a 429 answer, or a 403 answer that names a reset time in
// X-Sentry-Rate-Limit-Reset (epoch seconds), waits until then (never below
// 0, at most the client's longest wait; a 429 without the header waits that
// longest time) and repeats the call, at most kMaxAttempts sends in all. A
// 403 without a reset time is final at once. A call still rate-limited after
// the last send is a failure like any other.
//
// Under a deadline (a task's, a connection test's) every request gets what
// is left of it, and a rate limit that resets later is told at once.
//
// Only Sentry's own success counts: a status other than 200 (its own 404
// aside where a call says so), a page, an empty body or JSON of another
// shape throws ToolkitError with the status and the vendor's own words or
// what came instead.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

//! What a Link header says about the next page of a listing.
struct SentryNextPage {
  bool has_next = false;       //!< a part with rel="next"
  bool results_false = false;  //!< that part says results="false"
  std::string cursor;          //!< its address's cursor, empty when none
};

//! Reads a Link header: parts split on commas; the part with rel="next"
//! (either quote) gives the address between angle brackets and the text
//! after "cursor=" up to the next "&" or double quote.
SentryNextPage parse_sentry_link_header(std::string_view link);

class SentryApiProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://sentry.io";
  static constexpr std::string_view kWebHost = "sentry.io";
  static constexpr int kMaxAttempts = 3;
  static constexpr int kMaxIssuePages = 50;
  //! Projects read at most by one listing.
  static constexpr int64_t kMaxProjects = 5000;
  //! Pages of projects read at most (the vendor gives 100 a page).
  static constexpr int kMaxProjectPages = 100;
  static constexpr std::chrono::milliseconds kDefaultTimeout{90'000};

  SentryApiProcessor(std::string api_key, std::string org_slug);

  //! GET the organisation's projects; true only on Sentry's list of
  //! projects, else throws "Failed to connect to Sentry: " and the status with
  //! Sentry's words or what came instead, within kConnectionTestDeadline.
  bool test_connection() override;

  //! The issue object, or nothing when there is no such issue (Sentry's own
  //! 404).
  std::optional<Json> fetch_issue_details(const std::string& issue_id);
  //! The first element of the issue's hashes (its `latestEvent` holds the
  //! event), or nothing when there is none. The others are counted, never
  //! parsed.
  std::optional<Json> fetch_issue_last_event(const std::string& issue_id);
  //! The project's issues over all pages (at most kMaxIssuePages), cut to
  //! `limit` when above 0; nothing when none. Each of query, start, end and
  //! stats period is sent only when non-empty. Any page that is not a list
  //! of issues throws. With `cut`, a listing cut at `limit` says so there.
  std::optional<Json> fetch_issues_with_query(const std::string& project_slug, const std::string& query,
                                              const std::string& start, const std::string& end,
                                              const std::string& stats_period, int64_t limit = 0,
                                              std::string* cut = nullptr);
  //! The issue's events, `start` and `end` sent when non-empty, read in
  //! place; anything but Sentry's list of events throws.
  AnswerItems events_inside_issue(const std::string& issue_id, const std::string& start, const std::string& end);
  //! The event, under the project when one is given; nothing on 404.
  std::optional<Json> fetch_event_details(const std::string& event_id, const std::string& project_slug = {});
  //! The organisation's projects over all pages (at most kMaxProjects, and
  //! kMaxProjectPages pages; past them the cut is logged), an empty list
  //! when none. Any page that is not Sentry's list of projects throws.
  Json fetch_projects() const;
  //! The organisation's projects appended to `into`, page by page, to the
  //! end or `walk`'s bound (walk_pages).
  void walk_projects(extractors::WalkBound& walk, Json& into) const;
  //! Every later request shares `deadline` (a task's).
  void set_deadline(CallDeadline deadline) { deadline_ = deadline; }

  const std::string& org_slug() const { return org_slug_; }
  //! "https://<org>.sentry.io"; empty without an organisation slug.
  std::string web_base() const;

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(http::Url url) const;
  //! The answer after rate-limit waits; throws on transport failures.
  http::Response send(const http::Request& request) const;
  //! The JSON of `response` when it is Sentry's own success: 200 and a body
  //! that `shaped` accepts; nothing for Sentry's own 404 (in its words,
  //! not a page) when `missing_is_none`. Anything else is logged as "Error
  //! occurred while fetching " + `what` + " with status_code: ..." and
  //! thrown naming the status and Sentry's words or what came instead of
  //! `expected`.
  std::optional<Json> answer_of(const http::Response& response, const std::string& what, std::string_view expected,
                                const std::function<bool(const Json&)>& shaped, bool missing_is_none) const;
  //! answer_of for a page of a listing (a list), read in place: at most
  //! `max_items` of its items kept, the rest only counted.
  AnswerItems page_of(http::Response&& response, const std::string& what, std::string_view expected,
                      std::size_t max_items) const;
  //! answer_of for `request`, sent.
  std::optional<Json> get_json(const http::Request& request, const std::string& what, std::string_view expected,
                               const std::function<bool(const Json&)>& shaped, bool missing_is_none = false) const;
  //! A listing over its pages, appended to `into`: the next page asked for
  //! with the cursor of the Link header's rel="next" part, until a page says
  //! results="false", gives no cursor, repeats a cursor or is empty. Past
  //! `walk`'s bound, or `max_pages` pages with more to come, the walk is cut
  //! (ExtractionCut). The first page that is not Sentry's list throws its
  //! failure; a later one throws WalkPageFailed, what was listed staying in
  //! `into`.
  void walk_pages(const http::Url& first, const std::string& what, const std::string& item_word, int max_pages,
                  extractors::WalkBound& walk, Json& into) const;

  std::string api_key_;
  std::string org_slug_;
  std::optional<CallDeadline> deadline_;
};

}  // namespace morvane::toolkit
