// A Datadog organisation reached with an API key and an application key on
// one site ("datadoghq.com", "datadoghq.eu", "us5.datadoghq.com", ...): the
// REST calls behind metrics, logs, spans, dashboards and monitors. Every call
// goes through the one HTTP client with a time-out and the client's capped
// retry on 429 (x-ratelimit-reset); the keys travel only in the
// DD-API-KEY and DD-APPLICATION-KEY headers and appear in no error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/errors.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"
#include "core/protos/base.pb.h"

namespace morvane::toolkit {

inline constexpr std::string_view kDatadogDefaultSite = "datadoghq.com";

//! The site as a bare host name: a leading "https://" and trailing "/" are
//! dropped, an empty one is the default site. Anything that is not a host
//! name (a path, a port, user-info, another scheme, blanks) throws, so that no
//! stored value can send the keys to another address.
std::string clean_datadog_site(std::string_view site);

class DatadogApiProcessor : public Processor {
 public:
  //! Throws ToolkitError when the site is no bare host name. With an OAuth
  //! access token (`dd_auth_token`) the calls carry it as a bearer token in
  //! place of the application key.
  DatadogApiProcessor(std::string dd_app_key, std::string dd_api_key, std::string dd_api_domain = {},
                      std::string dd_auth_token = {});

  static constexpr std::chrono::milliseconds kDefaultTimeout{90'000};
  static constexpr std::chrono::milliseconds kShortTimeout{20'000};

  //! GET /api/v1/validate: true when `valid` is true; else throws "Datadog
  //! API connection is not valid. Check API Key" (or the call's failure).
  bool test_connection() override;

  //! POST /api/v2/query/timeseries with the queries ([{name, query}]) and
  //! formulas ([text]); the answer's data.attributes, or nothing when it has
  //! no series.
  std::optional<Json> fetch_metric_timeseries(const core::protos::TimeRange& range, const Json& queries,
                                              const std::vector<std::string>& formulas,
                                              int64_t interval_ms = 300'000);
  //! A dashboard widget's queries: POST /api/v2/query/timeseries (response
  //! kind "timeseries", with `interval_ms` when given) or /api/v2/query/scalar
  //! (any other kind), from and to in epoch ms. The answer on 200; any other
  //! status (404 and 429 included, without a retry) throws.
  std::optional<Json> widget_query_timeseries_points_api(const core::protos::TimeRange& range, const Json& queries,
                                                         const Json& formulas, std::string_view response_kind,
                                                         std::optional<int64_t> interval_ms = std::nullopt);
  //! A log-stream widget: POST /api/v2/logs/events/search with the widget's
  //! query, newest first, from and to as UTC ISO 8601. The answer on 200;
  //! any other status (404 and 429 included, without a retry) throws.
  std::optional<Json> widget_query_logs_stream_api(const core::protos::TimeRange& range, const std::string& query,
                                                   int64_t limit = 1000);
  //! POST /api/v2/logs/events/search, newest first: the answer's `data`.
  //! The logs of one page, read in place: at most `limit` kept. A search
  //! Datadog says timed out or warned about (`meta.status`, `meta.warnings`)
  //! throws with its words when it listed no log, and else says so in
  //! `partial` (its text, empty for a whole answer).
  AnswerItems fetch_logs(const std::string& query, const core::protos::TimeRange& range, int64_t limit = 100,
                         std::string* partial = nullptr);
  //! POST /api/v2/spans/events/search; the answer on 200; any other status
  //! throws.
  std::optional<Json> search_spans(std::optional<int64_t> start, std::optional<int64_t> end,
                                   const std::string& query, const std::string& cursor = {}, int64_t limit = 10);
  //! GET /api/v1/query; the answer on 200 when it lists its series; any
  //! other answer throws (a refused key or a wrong site is no "no data").
  std::optional<Json> execute_raw_query(int64_t start, int64_t end, const std::string& query,
                                        std::optional<int64_t> interval = std::nullopt);
  //! GET /api/v1/dashboard: {"dashboards": [...]}.
  Json fetch_dashboards();
  //! GET /api/v1/dashboard/{id}; nothing on 404.
  std::optional<Json> fetch_dashboard_details(const std::string& id);
  //! {template_variables (only `variable_name`'s when given), dashboard_id,
  //! variable_name}; nothing when the dashboard is not found.
  std::optional<Json> get_dashboard_variable_values(const std::string& id, const std::string& variable_name);
  //! Whether `response` is Datadog's own 404 for one thing that does not
  //! exist (a JSON object), not a wrong site or path (a page, text).
  static bool names_missing_one(const http::Response& response);
  //! GET /api/v1/monitor, optionally filtered by monitor tags: the list
  //! read in place (AnswerItems), every monitor kept.
  AnswerItems fetch_monitors(const std::optional<std::string>& monitor_tags = std::nullopt);
  //! Every monitor, page after page, up to the extraction bound. With
  //! `unread`, a failed page or the bound stops the walk there: what was read
  //! is answered and `unread` says why the rest was not; without it they throw.
  Json all_monitors(std::string* unread = nullptr);
  //! GET /api/v1/monitor/{id}; nothing on 404.
  std::optional<Json> fetch_monitor_details(uint64_t id);

  //! Without a query: every monitor. With one: GET /api/v1/monitor/search in
  //! pages of 100 (at most 50), until a short or empty page or the answer's
  //! total. A refused query (400) throws with Datadog's status and words, as
  //! other failures do.
  Json query_monitors(const std::string& query, const std::string& sort = {});
  //! POST /api/v1/monitor; throws "Failed to create monitor: " + body.
  Json create_monitor(const Json& definition);
  //! PUT /api/v1/monitor/{id}; throws "Failed to update monitor ID: " + body.
  Json update_monitor(uint64_t id, const Json& definition);
  //! DELETE /api/v1/monitor/{id}: {"success": true, "deleted_monitor_id"}.
  Json delete_monitor(uint64_t id);
  //! GET /api/v1/service_dependencies?env=... (start and end when both are
  //! given); the answer on 200; any other status throws.
  std::optional<Json> fetch_service_map(const std::string& env = "prod", std::optional<int64_t> start = std::nullopt,
                                        std::optional<int64_t> end = std::nullopt);
  //! GET /api/v2/metrics (filter[tags] when given).
  Json fetch_metrics(const std::string& filter_tags = {});
  //! GET /api/v2/metrics/{name}/all-tags; a 429 is retried by the client,
  //! at most three times, after the x-ratelimit-reset seconds.
  Json fetch_metric_tags(const std::string& metric_name);
  //! The integration listings: "aws", "aws_logs", "azure", "gcp",
  //! "cloudflare", "confluent", "fastly"; another name throws.
  Json fetch_integrations(std::string_view provider);
  //! Logs with query "*", newest first, in batches of at most 1000 up to
  //! `limit`, following the page cursor; stops on an empty batch, a missing
  //! or repeated cursor. A failed page ends it: with `unread`, what was
  //! gathered is answered and `unread` says why the rest was not; without
  //! it, it throws.
  Json fetch_logs_for_field_extraction(int64_t start, int64_t end, int64_t limit = 10'000,
                                       std::string* unread = nullptr);

  //! GET /api/v1/query for each query of each group (a pause of 0.1 s
  //! between the queries of a group). Per group a mapping from query to its
  //! answer, {"message": "No data available", "data"} or {"error"}. A 429
  //! is not retried: it ends the run at once with the groups so far (and the
  //! current group's partial mapping when it has any).
  Json fetch_query_results(int64_t start, int64_t end, const std::vector<std::vector<std::string>>& groups,
                           int64_t interval_ms);

  //! A request to the API host with the key headers and `timeout`; the
  //! caller sends it with send(). For the tools' direct calls.
  http::Request api_request(std::string_view method, std::initializer_list<std::string_view> segments,
                            std::chrono::milliseconds timeout = kDefaultTimeout) const;
  //! Sends with the client's capped 429 retry; throws ToolkitError with the
  //! client's text when nothing was answered.
  http::Response send(http::Request request) const;
  //! Every later request gets at most what is left of `deadline` (a task's
  //! requests share one).
  void set_deadline(CallDeadline deadline) { deadline_ = deadline; }

  const std::string& site() const { return site_; }
  //! "https://app." + site, or "https://" + site when it starts with "app.".
  std::string web_base() const;

 private:
  //! The JSON of Datadog's success answer (200, 201 or 202); anything else
  //! throws ToolkitError naming `what`, the status and Datadog's words.
  Json json_of(const http::Response& response, std::string_view what) const;
  //! json_of's JSON when `shaped` accepts it; anything else throws
  //! ToolkitError naming the status and what came instead of `expected`
  //! (vendor_answer_or_throw).
  Json shaped_json(const http::Response& response, std::string_view what, std::string_view expected,
                   const std::function<bool(const Json&)>& shaped) const;
  //! json_of's JSON; a failure is logged, then thrown.
  std::optional<Json> json_on_200(const http::Response& response, std::string_view what) const;

  static constexpr int kMaxMonitorPages = 50;
  static constexpr int kMonitorPageSize = 100;
  //! Monitors per page of the whole listing.
  static constexpr int kMonitorListPageSize = 1000;
  static constexpr int64_t kMaxLogBatch = 1000;

  std::string app_key_;
  std::string api_key_;
  std::string site_;
  std::string auth_token_;
  std::optional<CallDeadline> deadline_;
};

//! {"entries": [{service_name, downstream_services}]} from results
//! [{service_name, downstream: "a,b"}] (blank names dropped).
Json format_results_as_entries(const Json& results);

//! The services of the service map under the usual production environment
//! names ("prod", "production", "prd", ...), each with the services it
//! calls, as format_results_as_entries gives them. An environment whose map
//! cannot be read is skipped.
Json extract_services_and_downstream(DatadogApiProcessor& processor);

}  // namespace morvane::toolkit
