// A search cluster over its REST API, its Kibana saved objects and the APM
// data it holds. Every call goes through the one HTTP client with the
// toolkit's external-call time-out; TLS is verified unless the connection
// says false. Index names from outside reach the path only after
// check_index_name, as one encoded segment.
//
// Authentication: "ApiKey base64(id:key)" when a key id is given, the key as
// given when not, else basic authentication with user name and password.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! Throws ToolkitError unless `index` is a usable index name or pattern: not
//! blank, none of / \ ? # " or a blank inside, not starting with "_", "-" or
//! "..". Wildcards and comma lists pass.
void check_index_name(std::string_view index);

//! The fixed histogram interval for a window of `seconds`: the first
//! threshold it reaches (31,536,001 s "1d" down to 1,200 s "1m"), else "30s".
std::string histogram_interval(int64_t seconds);

//! "30s", "5m", "2h", "1d" as seconds; nothing for any other form.
std::optional<int64_t> interval_seconds(std::string_view interval);

struct ElasticSearchConnection {
  std::string protocol = "https";
  std::string host;
  std::string port = "9200";
  std::string api_key_id;
  std::string api_key;
  bool verify_certs = true;
  std::string kibana_host;
  std::string username;
  std::string password;
};

//! One Lens widget's axes as the dashboard describes them.
struct WidgetAxis {
  std::string id, label, field, operation;
  Json params = Json::object();
  std::string percent;  //!< the y-axis percentile key, empty when none
};

class ElasticSearchApiProcessor : public Processor {
 public:
  static constexpr std::string_view kDefaultApmIndex = "traces-apm-*";
  static constexpr int kIndexPatternPageSize = 100;
  static constexpr int kDashboardPageSize = 1000;
  static constexpr int64_t kMaxTraceIds = 1000;

  explicit ElasticSearchApiProcessor(ElasticSearchConnection connection);

  //! True when the cluster has at least one index; else throws
  //! "Elasticsearch Connection Error:: No indices found in elasticsearch", or
  //! the failure of the listing (an answer that is not the cluster's index
  //! listing included).
  bool test_connection() override;
  std::vector<std::string> fetch_indices();

  //! The search answer for `body` over `index`; a missing index answers
  //! {"hits": {"hits": [], "total": {"value": 0}}}. An answer without a list
  //! of hits is a failure, never an empty result.
  Json query(const std::string& index, const Json& body);
  //! query's answer with its hits read in place (AnswerItems), at most
  //! `max_hits` of them kept.
  AnswerItems query_hits(const std::string& index, const Json& body, std::size_t max_hits);
  //! The cluster's health; an answer without its status is a failure.
  Json get_cluster_health();
  //! Every node's stats, or one node's when `node_id` is given.
  Json get_nodes_stats(const std::string& node_id = {});
  //! Rows of the index listing, only the matching ones when a pattern is given.
  Json get_cat_indices(const std::string& index_pattern = {});
  Json get_cat_thread_pool_search();
  Json fetch_monitoring_cluster_stats(int64_t start, int64_t end, const std::string& interval);

  //! Points {timestamp, throughput, error_rate, latency_p95, latency_p99,
  //! total_requests} of the first index pattern that answers aggregations;
  //! only transactions of `transaction_type` when one is given.
  Json get_time_series_metrics(const std::string& service_name, const std::string& time_window,
                               std::optional<int64_t> start, std::optional<int64_t> end, const std::string& interval,
                               const std::vector<std::string>& indices, const std::string& transaction_type = {});
  //! [{transaction_name, series: [points]}].
  Json get_service_metrics_by_transaction(const std::string& service_name, int64_t start, int64_t end,
                                          const std::string& interval, const std::string& index_pattern);
  //! [{transaction_name, count}]; the last 24 hours without a window.
  Json get_transaction_names_by_service(const std::string& service_name, std::optional<int64_t> start,
                                        std::optional<int64_t> end, const std::string& index_pattern);

  struct TraceQuery {
    std::string service_name;
    std::string transaction_name;
    int64_t start = 0;
    int64_t end = 0;
    uint64_t max_count = 100;
    bool error_only = false;
    std::string sort_by = "@timestamp";
    std::string sort_order = "desc";
    std::string index_pattern = std::string(kDefaultApmIndex);
  };
  //! The search answer with `summary` added.
  Json get_traces_for_service(const TraceQuery& query);
  Json get_traces_for_transaction(const TraceQuery& query);

  //! {id, title, description, widgets} of the dashboard titled exactly
  //! `dashboard_name`, or {}.
  Json get_dashboard_by_name(const std::string& dashboard_name);
  //! Per Lens widget {id, title, type, configuration, data}.
  Json get_dashboard_widget_data(const std::string& dashboard_name, int64_t start, int64_t end);
  //! The search for one widget over [start_ms, end_ms).
  static Json get_elasticsearch_query_for_widget(const Json& widget, int64_t start_ms, int64_t end_ms);
  //! A search on the cluster's own address; {"error": text} on failure.
  Json execute_elasticsearch_query(const Json& query);
  //! [{id, title, description}] over every page (kDashboardPageSize a page),
  //! at most `bound`. A failing first page throws ToolkitError naming the
  //! status and Kibana's words; a later one, or the bound, ends the walk:
  //! with `cut` what was listed is returned and `cut` tells where the walk
  //! stopped, else that text is thrown.
  Json list_all_dashboards(std::string* cut = nullptr, size_t bound = extractors::kMaxExtractedItems);
  //! [{id, title, time_field_name, name}] (kIndexPatternPageSize a page),
  //! [] without a Kibana host; failures and `cut` as list_all_dashboards.
  Json list_all_index_patterns(std::string* cut = nullptr, size_t bound = extractors::kMaxExtractedItems);
  //! Index name to mapping; {} when no index matches (404) or the body is
  //! empty. Any other failure (a refused key, a server error, a body that is
  //! no JSON, no answer) throws ToolkitError naming the status and the
  //! cluster's words.
  Json get_index_pattern_mapping(const std::string& index_pattern_title);
  //! [{name, count}]; a failing search throws ToolkitError.
  Json list_all_services(const std::string& index_pattern = std::string(kDefaultApmIndex));

  //! One document of one index, read from the primary shard first.
  Json get_document(const std::string& index, const std::string& doc_id);
  //! The distinct `url.path` values of the service's transactions; a
  //! failing search throws ToolkitError.
  Json get_unique_url_paths_for_service(const std::string& service_name,
                                        const std::string& index_pattern = std::string(kDefaultApmIndex));
  //! Up to `limit` (1 to 1,000) distinct trace ids of the service's
  //! transactions on `url_path`, in the order the cluster answers them.
  Json get_trace_ids_for_service_and_path(const std::string& service_name, const std::string& url_path,
                                          int64_t limit = 5,
                                          const std::string& index_pattern = std::string(kDefaultApmIndex));
  //! The trace's spans that leave the service, as distinct sorted calls
  //! {service, type, name, resource, path, trace_id}: `service` is the
  //! calling service, `type`, `name` and `resource` the destination service's
  //! (the span's own type when the destination has none), `path` the span's
  //! `url.original`.
  Json get_downstream_calls_for_trace(const std::string& trace_id,
                                      const std::string& index_pattern = std::string(kDefaultApmIndex));

  const ElasticSearchConnection& connection() const { return connection_; }

  //! Every later request shares `deadline`: a task's searches (a dashboard's
  //! widgets, a walk over index patterns) take at most its time together.
  void share_deadline(const CallDeadline& deadline) { deadline_ = deadline; }

 private:
  http::Url cluster_url() const;
  http::Url kibana_url() const;
  http::Headers cluster_headers() const;
  http::Headers kibana_headers() const;
  //! The JSON of a 2xx answer that `shaped` accepts; anything else (another
  //! status, an HTML page, an empty body, broken JSON, JSON of another shape)
  //! throws ToolkitError naming the status and what came instead of
  //! `expected`.
  //! Sends the request and answers its 2xx answer; anything else throws
  //! naming `described` ("POST <address>") and the answer against `expected`.
  http::Response send_call(const std::string& method, http::Url url, const http::Headers& headers,
                           const std::optional<Json>& body, std::string_view expected, std::string& described) const;
  Json call(const std::string& method, http::Url url, const http::Headers& headers,
            const std::optional<Json>& body = std::nullopt, std::string_view expected = "JSON",
            const std::function<bool(const Json&)>& shaped = [](const Json&) { return true; }) const;
  Json apm_search(const std::string& index_pattern, const Json& body) const;
  //! The saved objects of `type`, page after page, each made an entry by
  //! `entry` (none: skipped); see list_all_dashboards.
  Json saved_objects(const std::string& type, std::initializer_list<std::string_view> fields, int page_size,
                     std::string* cut, size_t bound, const std::function<std::optional<Json>(const Json&)>& entry);

  ElasticSearchConnection connection_;
  //! While set (a task, a connection test), every request shares it.
  std::optional<CallDeadline> deadline_;
};

}  // namespace morvane::toolkit
