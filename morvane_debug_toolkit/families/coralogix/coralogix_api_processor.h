// Coralogix's HTTP APIs for one team: Lucene queries through the DataPrime
// query endpoint (answered in JSON Lines), PromQL on the metrics host, the
// dashboards and alert definitions of the management API, and index
// mappings. The key goes only into the Authorization header; no call puts it
// on a command line, into a log line or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! A Coralogix time text ("now", "now-15m", "now-2" for hours, ISO 8601,
//! epoch seconds) as RFC 3339 in UTC; a text that cannot be read is given
//! back unchanged (with a warning).
std::string coralogix_rfc3339(const std::string& text);
//! The same as whole epoch seconds in text.
std::string coralogix_epoch_text(const std::string& text);

//! A key as the connection pages show it: "*****" and its last four
//! characters when it has 12 or more, else "*****".
std::string masked_key(const std::string& key);

//! The results a query answered, as JSON Lines: each line that lists
//! results (under `result.results`, or its own `results`) read in place, in
//! order, the first `kept` of all `listed` kept.
struct QueryResults {
  std::vector<AnswerItems> lines;
  std::size_t listed = 0;
  std::size_t kept = 0;
};

//! Reads a query's JSON Lines answer: at least one line must be the query's
//! own (its id, its results, or a warning). The longest line is read where
//! it stands in `body`; the others are copied out first. Throws
//! ToolkitError naming the line when one is no JSON, and "no line is a
//! query id or query results" when none is the query's.
QueryResults coralogix_query_items(std::string body,
                                   std::size_t max_items = std::numeric_limits<std::size_t>::max());

class CoralogixApiProcessor : public Processor {
 public:
  static constexpr std::chrono::seconds kQueryTimeout{60};
  static constexpr std::chrono::seconds kShortTimeout{30};

  //! `ssl_verify` "false" in any case turns verification off.
  CoralogixApiProcessor(std::string api_key, std::string endpoint, std::string ssl_verify = "true");

  //! {"endpoint", "api_key" (masked), "ssl_verify"}.
  Json connection() const;
  //! "* | limit 1" over the last four hours; true when the answer is the
  //! vendor's (200 with JSON Lines, at least one), else throws the Coralogix
  //! failure texts (401, 403, another answer, time-out, no connection), each
  //! naming the status and the vendor's words or the client's cause.
  bool test_connection() override;

  //! The results of a logs query, each line of the answer read in place, at
  //! most `limit` kept (the rest counted); throws "Direct query endpoint
  //! failed: " and the status and the vendor's words for any other answer
  //! (an HTML page, a line that is no JSON).
  QueryResults fetch_logs(const std::string& query = "*", const std::string& from = "now-1h",
                                 const std::string& to = "now", uint64_t limit = 100);
  //! {"results", "count"} of a query on `source` without a limit; throws
  //! "Direct query failed: " and the answer's failure text otherwise.
  Json execute_lucene_query(const std::string& query, const std::string& from, const std::string& to,
                            const std::string& source = "logs");
  //! The series of a PromQL range query's answer (data.result), read in
  //! place; throws "Failed to fetch metrics: " and the status and the
  //! vendor's words for any other answer.
  AnswerItems fetch_metrics(const std::string& query, const std::string& from, const std::string& to,
                     const std::string& step);
  //! The JSON answers of the label listings; throw on another status.
  Json fetch_label_values(const std::string& label, const std::string& metric, const std::string& from,
                          const std::string& to);
  Json fetch_labels(const std::string& from, const std::string& to);

  //! The JSON answers of the management API; any other answer (a status
  //! outside 200, an HTML page, a body that is not JSON) throws, naming the
  //! status and the vendor's words.
  std::optional<Json> get_health_status();
  std::optional<Json> fetch_dashboards();
  std::optional<Json> fetch_dashboard_details(const std::string& dashboard_id);
  std::optional<Json> fetch_dashboard_widgets(const std::string& dashboard_id);
  std::optional<Json> fetch_index_mappings(const std::string& index_pattern = "*");
  //! The alert definitions through the management API's HTTP form of
  //! ListAlertDefs; throws "Failed to fetch alert definitions from Coralogix:
  //! ..." naming the status and the vendor's words, for any answer but a
  //! JSON one answered 200. The documented answer (its list under
  //! `alertDefs`) and a bare list are read in place; an answer of another
  //! shape is read whole and given without a list (rest()).
  AnswerItems fetch_alert_defs();

  const std::string& endpoint() const { return endpoint_; }
  //! The endpoint with "api." replaced by "ng-api-http.".
  std::string metrics_address() const;

 //! Every later request shares `deadline`: a task's queries (a dashboard's
  //! widgets) take at most its time together.
  void share_deadline(const CallDeadline& deadline) { deadline_ = deadline; }

 private:
  http::Request request(const std::string& base, std::initializer_list<std::string_view> segments,
                        std::chrono::seconds timeout) const;
  //! Posts a query and answers the response, or throws the client's text.
  http::Response post_query(const std::string& query, const std::string& from, const std::string& to,
                            const std::string& source, std::optional<uint64_t> limit) const;
  //! The results of a query's answer, at most `max_items` kept; throws
  //! `failed` + ": " and the answer's failure text unless it is 200 with
  //! JSON Lines. The body is taken out of `response`.
  static QueryResults query_results(http::Response&& response, const std::string& failed,
                                    std::size_t max_items = std::numeric_limits<std::size_t>::max());
  std::optional<Json> management_json(std::initializer_list<std::string_view> segments,
                                      std::chrono::seconds timeout, const char* what) const;

  std::string api_key_;
  std::string endpoint_;
  std::string ssl_verify_;
  bool verify_tls_ = true;
  std::optional<CallDeadline> deadline_;
};

//! The results of a JSON Lines query answer: each line's `result.results`,
//! or its own `results`. Throws ToolkitError naming the line when one is no
//! JSON.
Json coralogix_query_results(const std::string& body);

}  // namespace morvane::toolkit
