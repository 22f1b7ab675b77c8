// A Grafana server reached with an API key: its data sources, dashboards,
// alert rules, the data-source proxy and the /api/ds/query endpoint. Every
// call goes through the one HTTP client; certificate checks stay on unless
// the connection's ssl_verify is "false" (any case).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/errors.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"
#include "core/protos/base.pb.h"
#include "families/grafana/frames.h"

namespace morvane::toolkit {

//! The alert rules one endpoint answered, read in place: the ruler's groups
//! by namespace kept as the answer's text and walked rule by rule, each
//! rule parsed alone with its namespace and group added; a list of rules
//! (provisioning) as AnswerItems. Never a tree of the whole answer.
class GrafanaAlertRules {
 public:
  GrafanaAlertRules() = default;
  explicit GrafanaAlertRules(AnswerItems list);
  //! The ruler's answer `text`, measured to hold `count` rules.
  static GrafanaAlertRules of_ruler(std::string text, std::size_t count);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  //! Calls `visit` with each rule in order, each parsed alone and let go
  //! after the call; the answer's text goes after the last. Reads the rules
  //! once.
  void for_each(const std::function<void(Json& rule)>& visit);
  //! The rules as one list (costs their tree).
  Json take_list();

 private:
  std::string ruler_;
  std::size_t ruler_count_ = 0;
  bool is_ruler_ = false;
  AnswerItems list_;
};

//! An answer outside 2xx (429 included), or a read that gave no JSON: its
//! status (0 when nothing was answered) and, for an answer, its body (cut);
//! the text names the status and Grafana's own words.
class GrafanaStatusError : public ToolkitError {
 public:
  explicit GrafanaStatusError(const http::Response& response);
  //! A failure already told as `text`; no body kept.
  GrafanaStatusError(long status, std::string text);
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

class GrafanaApiProcessor : public Processor {
 public:
  //! `grafana_host` is cut at its first "#" and loses a trailing "/"; a host
  //! without scheme is https.
  GrafanaApiProcessor(std::string grafana_host, std::string grafana_api_key, std::string ssl_verify = "true");

  //! GET /api/datasources; true only on Grafana's list of data sources,
  //! else throws naming the status and what came instead (a sign-in page,
  //! an empty body, JSON of another shape), within kConnectionTestDeadline.
  bool test_connection() override;
  //! Every later request shares `deadline` (a task's): each waits at most
  //! what is left of it.
  void set_deadline(CallDeadline deadline) { deadline_ = deadline; }
  std::optional<Json> check_api_health();
  //! The data sources on 200; a failed read throws GrafanaStatusError.
  std::optional<Json> fetch_data_sources();
  //! Hits of the dashboard search (`type=dash-db`) on 200, page after page
  //! (`limit`, `page`) until a short page, at most kMaxDashboardPages; a
  //! failed page throws GrafanaStatusError.
  std::optional<Json> fetch_dashboards();
  //! One page (from 1) of the dashboard search, kDashboardPageSize hits at
  //! most; anything but a list throws GrafanaStatusError.
  Json fetch_dashboard_page(int page);
  static constexpr int kDashboardPageSize = 1000;
  static constexpr int kMaxDashboardPages = 200;
  //! The dashboard with its metadata; nothing on 404. Like every read here,
  //! any other failure throws GrafanaStatusError (its status and Grafana's
  //! words), never an empty answer.
  std::optional<Json> fetch_dashboard_details(const std::string& uid);
  std::optional<Json> fetch_promql_metric_labels(const std::string& datasource_uid);
  std::optional<Json> fetch_promql_metric_label_values(const std::string& datasource_uid, const std::string& label,
                                                       const std::optional<std::string>& match = std::nullopt);
  std::optional<Json> fetch_promql_metric_timeseries(const std::string& datasource_uid, const std::string& query,
                                                     int64_t start, int64_t end, int64_t step);
  //! The label's values (the `data` list), retried once without the filter
  //! on a 400 "parse error"; any other failure throws with Grafana's words.
  Json fetch_dashboard_variable_label_values(const std::string& datasource_uid, const std::string& label,
                                             const std::optional<std::string>& match = std::nullopt,
                                             const std::optional<core::protos::TimeRange>& window = std::nullopt);
  std::optional<Json> get_datasource_by_uid(const std::string& uid);
  std::optional<Json> get_default_datasource_by_type(const std::string& type);
  std::optional<Json> fetch_loki_labels(const std::string& datasource_uid);
  //! The rules from the first endpoint that gives some; an empty list when
  //! an endpoint answered its own empty listing. When none did, the first
  //! failure is thrown (a refused key, a failing server, a sign-in page, JSON
  //! of another shape), or, when every endpoint answered 404, that alerting
  //! is not there.
  std::optional<Json> fetch_alert_rules();
  //! The same rules read in place: the answer is never held as a tree, nor
  //! are its rules all at once.
  GrafanaAlertRules alert_rules();
  //! {dashboard_title, dashboard_uid, variables, variable_dependencies} or
  //! {}; a dashboard that cannot be read throws, a variable whose values
  //! cannot be read keeps none, and why (Grafana's words) is kept under
  //! `variable_errors` by the variable's name.
  Json get_dashboard_variables(const std::string& dashboard_uid, const Json& fixed_variables,
                               const core::protos::TimeRange& window);
  //! POST /api/ds/query; throws on an error status (a 429, logged with its
  //! rate-limit headers, too) and on an empty query list ("No queries
  //! provided.").
  std::optional<Json> panel_query_datasource_api(const core::protos::TimeRange& window, const Json& queries,
                                                 int64_t interval_ms);
  //! The same call, its answer read for log lines as it is parsed, with no
  //! tree of it built, and let go once read (read_loki_frames); a body that
  //! is not JSON throws as above.
  grafana::LokiFrames panel_query_loki_frames(const core::protos::TimeRange& window, const Json& queries,
                                              int64_t interval_ms, std::string_view ref_id, std::string_view kind);

  //! GET the proxy's /api/v1/query (instant query at `time`, epoch seconds).
  std::optional<Json> fetch_promql_instant_query(const std::string& datasource_uid, const std::string& query,
                                                 int64_t time);

  const std::string& host() const { return host_; }

 private:
  //! The base address with `segments` appended, each encoded.
  http::Url url(std::initializer_list<std::string_view> segments) const;
  http::Request request(http::Url url, std::chrono::milliseconds timeout = kDefaultTimeout) const;
  //! The JSON of a 200 answer; nothing on 404 when `missing_is_none`. Any
  //! other failure is logged with `what` and thrown as GrafanaStatusError.
  std::optional<Json> get_json(const http::Request& request, std::string_view what,
                               bool missing_is_none = false) const;
  Json resolve_query_variable(const Json& variable, const Json& resolved, bool wildcard,
                              const core::protos::TimeRange& window);
  //! POST /api/ds/query; the 2xx answer, or throws as panel_query_datasource_api.
  http::Response post_datasource_query(const core::protos::TimeRange& window, const Json& queries,
                                       int64_t interval_ms);

  static constexpr std::chrono::milliseconds kDefaultTimeout{300'000};
  static constexpr std::chrono::milliseconds kShortTimeout{20'000};

  std::string host_;
  std::string api_key_;
  bool verify_tls_ = true;
  std::optional<CallDeadline> deadline_;
};

}  // namespace morvane::toolkit
