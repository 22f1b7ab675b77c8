// The hosted application platform's REST API (v1) with a bearer API key:
// services, deploys and logs. Every call goes through the one HTTP client
// with the toolkit's 90-second time-out; service and deploy ids reach the
// path only as encoded segments. A status outside 2xx, or a body that is not
// JSON, throws ToolkitError naming the operation, the status and the
// vendor's own words (logged first).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/framework/answer_items.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/http_calls.h"
#include "core/framework/processor.h"

namespace morvane::toolkit {

//! What a log listing asks for besides the service.
struct RenderLogQuery {
  //! ISO 8601 texts or epoch seconds or milliseconds; empty: one hour ago and
  //! now.
  std::string start_time;
  std::string end_time;
  //! Sent when above 0.
  int64_t limit = 0;
  //! Filter key as the API names it (instance, host, statusCode, method,
  //! task, taskRun, level, type, text, path) to its values, each sent as one
  //! pair under the key.
  std::map<std::string, std::vector<std::string>> filters;
};

//! A time as the log API takes it, "%Y-%m-%dT%H:%M:%SZ" in UTC: an ISO 8601
//! text (no zone: UTC), else a number (above 10,000,000,000 epoch
//! milliseconds, else seconds); a text that is neither is given back as it is.
std::string render_log_time(std::string_view value);

//! A comma-separated filter's values, trimmed, empty parts dropped.
std::vector<std::string> render_filter_values(std::string_view text);

class RenderAPIProcessor : public Processor {
 public:
  static constexpr std::string_view kApiBase = "https://api.render.com/v1";
  static constexpr std::chrono::milliseconds kTimeout{90'000};
  //! Services asked for a page (Render's most).
  static constexpr size_t kServicePageSize = 100;

  explicit RenderAPIProcessor(std::string api_key);

  //! Every later request shares `deadline`: a task's requests (a log read's
  //! service and logs, a listing's pages) take at most its time together.
  void share_deadline(const CallDeadline& deadline) { deadline_ = deadline; }

  //! GET /services: true on 200 with a JSON list; throws "Render API
  //! connection failed: ..." (the status and what came) or "Network error:
  //! ...".
  bool test_connection() override;

  //! The service's deploys, read in place (a list of {deploy, cursor}).
  AnswerItems list_deploys(const std::string& service_id);
  Json get_deploy(const std::string& service_id, const std::string& deploy_id);
  //! Every service, page after page (kServicePageSize a page, by cursor), at
  //! most `bound`. With `include_previews`, asks for preview services too; a
  //! server that refuses that (400) is asked once more without. A failing
  //! first page throws; a later one, or the bound, ends the walk: with `cut`
  //! the services listed so far are returned and `cut` tells where the walk
  //! stopped, else it throws that text.
  Json list_services(bool include_previews = false, std::string* cut = nullptr,
                     size_t bound = extractors::kMaxExtractedItems);
  Json get_service(const std::string& service_id);
  //! Reads the service's owner, then its logs: the page read in place, its
  //! entries under `logs` (kLogsShapePath), at most the query's limit kept
  //! when it has one.
  AnswerItems fetch_logs(const std::string& service_id, const RenderLogQuery& query);
  //! Where a page of logs lists its entries.
  static inline const std::vector<std::string> kLogsShapePath = {"logs"};

 private:
  http::Url api(std::initializer_list<std::string_view> segments) const;
  http::Request request(http::Url url) const;
  //! One page of services after `cursor`, read in place with at most
  //! `room` of its items kept; `include_previews` turns off once the server
  //! refuses it.
  AnswerItems services_page(bool& include_previews, const std::string& cursor, size_t room) const;
  //! The JSON of Render's own answer (200, JSON that `shaped` accepts);
  //! anything else is logged as `logged` and thrown as `failure` with the
  //! status and what came instead of `expected`.
  Json get_json(http::Url url, const std::string& failure, const std::string& logged, std::string_view expected,
                const std::function<bool(const Json&)>& shaped) const;
  Json read_answer(const http::Expected<http::Response>& response, const std::string& failure,
                   const std::string& logged, std::string_view expected,
                   const std::function<bool(const Json&)>& shaped) const;
  //! read_answer for a listing (a list), read in place: at most `max_items`
  //! of its items kept, the rest only counted.
  AnswerItems read_listing(http::Expected<http::Response>&& response, const std::string& failure,
                           const std::string& logged, std::string_view expected,
                           size_t max_items = std::numeric_limits<size_t>::max()) const;

  std::string api_key_;
  std::optional<CallDeadline> deadline_;
};

}  // namespace morvane::toolkit
