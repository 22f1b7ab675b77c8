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
// A status other than 200 (404 aside where a call says so) or a body that is
// not JSON throws ToolkitError with the status and the vendor's own words.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/processor.h"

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

  //! The issue object, or nothing when there is no such issue (404).
  std::optional<Json> fetch_issue_details(const std::string& issue_id);
  //! The first element of the issue's hashes (its `latestEvent` holds the
  //! event), or nothing when there is none.
  std::optional<Json> fetch_issue_last_event(const std::string& issue_id);
  //! The project's issues over all pages (at most kMaxIssuePages), cut to
  //! `limit` when above 0; nothing when none. Each of query, start, end and
  //! stats period is sent only when non-empty. A first page that is not a
  //! list is answered unchanged.
  std::optional<Json> fetch_issues_with_query(const std::string& project_slug, const std::string& query,
                                              const std::string& start, const std::string& end,
                                              const std::string& stats_period, int64_t limit = 0);
  //! The issue's events, `start` and `end` sent when non-empty.
  std::optional<Json> fetch_events_inside_issue(const std::string& issue_id, const std::string& start,
                                                const std::string& end);
  //! The event, under the project when one is given; nothing on 404.
  std::optional<Json> fetch_event_details(const std::string& event_id, const std::string& project_slug = {});
  //! The organisation's projects over all pages (at most kMaxProjects, and
  //! kMaxProjectPages pages), an empty list when none; `more` (when given)
  //! tells whether the listing went on past what was returned. A first page
  //! that is not a list is answered unchanged. With `stopped`, a later page
  //! that fails ends the listing with the projects read so far and its
  //! failure told there (walk_page_failure_text); without it, it throws.
  Json fetch_projects(bool* more = nullptr, std::string* stopped = nullptr);

  const std::string& org_slug() const { return org_slug_; }
  //! "https://<org>.sentry.io"; empty without an organisation slug.
  std::string web_base() const;

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(http::Url url) const;
  //! The answer after rate-limit waits; throws on transport failures.
  http::Response send(const http::Request& request) const;
  //! The JSON of a 200 answer; nothing on 404 when `missing_is_none`. Other
  //! statuses are logged as "Error occurred while fetching " + `what` +
  //! " with status_code: ..." and thrown as the vendor's failure.
  std::optional<Json> get_json(const http::Request& request, const std::string& what,
                               bool missing_is_none = false) const;
  //! A listing over its pages: each page's list appended, the next page
  //! asked for with the cursor of the Link header's rel="next" part, until
  //! a page says results="false", gives no cursor, repeats a cursor or is
  //! empty, `limit` items (when above 0) are read, or `max_pages` pages are.
  //! A first page that is not a list is answered unchanged; a later one ends
  //! the listing. `more` (when given) is set when items were left unread
  //! (past `limit` or `max_pages`). Failures as get_json's; with `stopped`,
  //! a later page that fails or is no list ends the listing with what was
  //! read and the failure told in `stopped`.
  Json get_pages(const http::Url& first, const std::string& what, const std::string& item_word, int max_pages,
                 int64_t limit = 0, bool* more = nullptr, std::string* stopped = nullptr) const;

  std::string api_key_;
  std::string org_slug_;
};

}  // namespace morvane::toolkit
