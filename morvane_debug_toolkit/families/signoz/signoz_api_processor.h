// A SigNoz server reached at its API URL, with an optional API key: health,
// dashboards, alerts and rules, services, and the v4 and v5 query-range
// endpoints with the query bodies built on them (logs, traces, ClickHouse
// SQL, logs of one trace). Every call goes through the one HTTP client with
// its own time-out; the key travels only in the SIGNOZ-API-KEY header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/processor.h"
#include "families/signoz/apm_queries.h"

namespace morvane::toolkit {

//! A window in epoch seconds.
struct SignozWindow {
  int64_t start = 0;
  int64_t end = 0;
};

//! "now", "now-" with digits and s, m, h or d, or an ISO 8601 time (no zone
//! = UTC) as epoch seconds; nothing for anything else (logged).
std::optional<int64_t> signoz_parse_time(std::string_view text, int64_t now);

//! Digits followed by d, h or m as seconds; nothing otherwise.
std::optional<int64_t> signoz_parse_duration(std::string_view text);

//! Start and end when both are given and readable; else now minus the
//! duration when one is given (an unreadable one counts as the default);
//! else the last `default_hours`.
SignozWindow signoz_window(const std::optional<std::string>& start_time, const std::optional<std::string>& end_time,
                           const std::optional<std::string>& duration, int64_t default_hours, int64_t now);

//! Now in epoch seconds; tests may fix it (an empty function restores the clock).
int64_t signoz_now();
void set_signoz_clock_for_testing(std::function<int64_t()> clock);

//! Where a v5 query-range answer lists the rows of its first query.
inline const std::vector<std::string> kSignozRowsPath = {"data", "data", "results", "[0]", "rows"};

//! Where a v4 query-range answer of a list panel lists the rows of its
//! first query.
inline const std::vector<std::string> kSignozListPath = {"data", "result", "[0]", "list"};

//! A query's rows as a task tells them: `head` is {status "success",
//! message, query} with the answer, read in place, in `rows` (its rows at
//! kSignozRowsPath, the rest in rows.rest(); an answer of another shape
//! whole, without a list); or {status "error", message} and no answer.
struct SignozRows {
  Json head;
  AnswerItems rows;
};

class SignozApiProcessor : public Processor {
 public:
  //! Throws "SignozApiProcessor: API URL cannot be empty" for an empty URL;
  //! a trailing "/" is dropped.
  explicit SignozApiProcessor(std::string signoz_api_url, std::string signoz_api_token = {});

  //! GET /api/v1/health: true only on SigNoz's health status ({"status":
  //! ...}), else throws naming the status and what came instead
  //! (test_vendor_answer), within kConnectionTestDeadline.
  bool test_connection() override;

  //! The GET reads: the JSON of a 200 answer. A failed read (another
  //! status, a body that is no JSON, no answer) throws ToolkitError naming
  //! the status and SigNoz's own words; only a details read answered 404
  //! gives nothing.
  //! The dashboards: the answer read in place, its list under `data` (a
  //! bare list as the list itself); an answer of another shape whole,
  //! without a list.
  AnswerItems fetch_dashboards();
  //! The answer's `data`; nothing when there is no such dashboard. An
  //! answer past 8 MiB is refused (read whole, one dashboard is far less).
  std::optional<Json> fetch_dashboard_details(const std::string& dashboard_id);
  std::optional<Json> fetch_alerts();
  std::optional<Json> fetch_alert_details(const std::string& alert_id);
  //! The alert rules: read as fetch_dashboards, the list under
  //! `data.rules`.
  AnswerItems fetch_alert_rules();

  //! POST /api/v1/services over the window (default the last 24 hours): the
  //! JSON on 200 read in place (a bare list of services, or an envelope
  //! listing them under `data`), else, as an answer without a list, {status
  //! "error", message (naming the status and SigNoz's words), details?}.
  AnswerItems fetch_services(const std::optional<std::string>& start_time, const std::optional<std::string>& end_time,
                      const std::optional<std::string>& duration);

  //! POST /api/v4/query_range (120 s) read as it is parsed
  //! (signoz::SeriesAnswer): each result's series and their points read
  //! compactly, never the answer's whole tree. Anything but SigNoz's own
  //! JSON on 200 is `rest` {error "SigNoz answered N: WORDS" (or what came
  //! instead of JSON), raw_response} without series. A transfer failure
  //! throws.
  signoz::SeriesAnswer query_range_v4_series(const Json& payload,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(120));
  //! POST /api/v4/query_range read in place with the first of `shapes` whose
  //! path leads to a list (`shape_read` its index; shapes.size() for an answer
  //! read whole); a failure as an answer without a list, {error,
  //! raw_response}. A transfer failure throws.
  AnswerItems query_range_v4_items(const Json& payload, const std::vector<ItemsShape>& shapes, std::size_t& shape_read,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(120));

  //! Logs through a v5 builder query, newest first (default window 3 hours,
  //! limit 100): the answer's rows read in place, at most `limit` kept.
  SignozRows fetch_logs_with_filter(const std::optional<std::string>& filter_expression,
                                    const std::optional<std::string>& start_time,
                                    const std::optional<std::string>& end_time,
                                    const std::optional<std::string>& duration, int64_t limit = 100);
  //! Spans through ClickHouse SQL over the trace index table; the filter is
  //! placed after the two time conditions. Read as fetch_logs_with_filter.
  SignozRows fetch_traces_with_filters(const std::optional<std::string>& filter_expression,
                                       const std::optional<std::string>& start_time,
                                       const std::optional<std::string>& end_time,
                                       const std::optional<std::string>& duration, int64_t limit = 100);
  //! A ClickHouse SQL query through v5 (30 s); `request_type` "logs" asks
  //! for raw rows, anything else for traces. Its answer read in place: the
  //! rows at kSignozRowsPath, every one kept (the query bounds them; the
  //! answer is bounded in size); a failure as an answer without a list,
  //! {error, raw_response} ({error "Exception: ..."} for a transfer failure).
  AnswerItems query_clickhouse_rows(const std::string& query, int64_t start_ms, int64_t end_ms,
                                    const std::string& request_type);
  //! The logs whose trace_id is `trace_id` over the last 24 hours, read as
  //! fetch_logs_with_filter: the rows at kSignozListPath, at most `limit`.
  SignozRows fetch_logs_for_trace_id(const std::string& trace_id, int64_t limit = 10);

  //! The API URL without its trailing "/".
  const std::string& api_url() const { return api_url_; }

 private:
  http::Request request(std::string method, std::initializer_list<std::string_view> segments,
                        std::chrono::milliseconds timeout) const;
  std::optional<Json> get_json(std::initializer_list<std::string_view> segments, std::string_view what,
                               bool missing_is_none = false) const;
  //! get_json for a listing: a 200 answer read in place with its list at
  //! `path` (a bare list as the list itself), any other JSON whole; every
  //! failure throws ToolkitError with its text, logged as `what`.
  AnswerItems get_items(std::initializer_list<std::string_view> segments, std::string_view what,
                        const std::vector<std::string>& path) const;
  //! POST /api/v5/query_range (30 s) read in place: the rows at
  //! kSignozRowsPath, at most `max_rows` kept; a failure as an answer
  //! without a list, {error, raw_response?}.
  AnswerItems query_range_v5_rows(const Json& payload, std::size_t max_rows) const;

  std::string api_url_;
  std::string api_token_;
};

}  // namespace morvane::toolkit
