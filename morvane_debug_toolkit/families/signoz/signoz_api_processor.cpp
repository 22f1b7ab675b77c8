/*
 * Wraps the SigNoz HTTP API. Every call goes through request, which joins the trimmed base URL
 * with path segments, sets JSON headers, adds the API key when one was given and applies a
 * per-call timeout. Listings and query-range answers are read row by row where their shape allows,
 * and whole otherwise. Depending on the method, a failure comes back as a thrown ToolkitError or
 * as an error object inside the answer. Time windows are built from relative or ISO texts measured
 * against signoz_now, whose clock tests can replace. Log and trace fetches run inside told_rows,
 * which adds a status head.
 */
#include "families/signoz/signoz_api_processor.h"

#include <charconv>
#include <functional>
#include <limits>
#include <mutex>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

// The name failures give the server.
constexpr std::string_view kVendor = "SigNoz";
// Health checks get 20 s and ordinary reads 30 s; the services listing gets 120 s. Windows default
// to the last 3 hours.
constexpr std::chrono::milliseconds kHealthTimeout{20'000};
constexpr std::chrono::milliseconds kReadTimeout{30'000};
constexpr std::chrono::milliseconds kServicesTimeout{120'000};
constexpr int64_t kDefaultHours = 3;
// A dashboard's details (its panels, queries and variables) are some
// kilobytes to a megabyte; past this they are refused, not parsed.
constexpr std::size_t kMaxDashboardBytes = 8 * 1024 * 1024;
// No window reaches further back than ten years.
constexpr int64_t kMaxSpanSeconds = int64_t{3653} * 86400;

// A function-local static, so the override exists before its first use. It is shared by the whole
// process and stays empty unless a test sets it.
std::function<int64_t()>& clock_override() {
  static std::function<int64_t()> clock;
  return clock;
}

// Parses a count followed by one unit letter taken from units: "15m" gives 900, "2h" gives 7200
// and "1d" gives 86400. A sign, blanks, a missing count or a bare unit give nothing.
std::optional<int64_t> digits_then_unit(std::string_view text, std::string_view units) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  if (units.find(unit) == std::string_view::npos) return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - 1);
  int64_t amount = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), amount);
  if (error != std::errc() || end != digits.data() + digits.size() || amount < 0) return std::nullopt;
  // Any unit other than s, m or h is read as days, so units should offer no other letter.
  const int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
  // Dividing the cap by the scale rejects spans over ten years before the multiplication can
  // overflow: "3653d" passes and "3654d" fails.
  if (amount > kMaxSpanSeconds / scale) return std::nullopt;
  return amount * scale;
}

// The error of a query-range answer as plain text: a text as it is, a v5
// error object by its message.
std::string error_text(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    const auto message = error.find("message");
    if (message != error.end() && message->is_string()) return message->get<std::string>();
  }
  // Any other shape is dumped and cut to the quoted-answer size.
  return cut_for_log(error.dump(), http::kMaxQuotedAnswer);
}

Json payload_window(const SignozWindow& window) { return Json{{"start", window.start * 1000}, {"end", window.end * 1000}}; }

//! A query's answer read in place and the query it tells back.
struct AskedRows {
  AnswerItems answer;
  std::string query;
};

//! Runs `ask` and tells its answer, read in place: its head {status
//! "success", message, query} beside the answer; an error answer or a thrown
//! error gives {status "error", message `failure` followed by the cause} and
//! no answer.
SignozRows told_rows(std::string_view failure, const std::string& message, const std::function<AskedRows()>& ask) {
  try {
    AskedRows asked = ask();
    const Json& rest = asked.answer.rest();
    // A 200 answer can still carry an error member. It is checked here, so callers receive either
    // rows or an error head, never both.
    if (rest.is_object() && rest.contains("error")) {
      return {Json{{"status", "error"}, {"message", std::string(failure) + error_text(rest["error"])}}, {}};
    }
    return {Json{{"status", "success"}, {"message", message}, {"query", asked.query}}, std::move(asked.answer)};
  } catch (const std::exception& error) {
    return {Json{{"status", "error"}, {"message", std::string(failure) + error.what()}}, {}};
  }
}

//! The most rows a query of `limit` keeps: SigNoz answers no more.
std::size_t row_bound(int64_t limit) {
  // A limit of zero or below keeps every row.
  return limit > 0 ? static_cast<std::size_t>(limit) : std::numeric_limits<std::size_t>::max();
}

//! The JSON of SigNoz's own answer (an object or a list on 200), else the
//! failure's text: the status and SigNoz's words, an HTML page, an empty
//! body, or the parser's words for broken JSON.
Result<Json> signoz_answer(const http::Response& response) {
  try {
    // The thrown failure is caught and returned as a Failure, so the caller can put its text into
    // the answer.
    return vendor_answer_or_throw(response, kVendor, "JSON",
                                  [](const Json& answer) { return answer.is_object() || answer.is_array(); });
  } catch (const std::exception& error) {
    return Failure{error.what()};
  }
}

}  // namespace

int64_t signoz_now() {
  // Seconds since the epoch; a test clock, when one is set, replaces the system clock.
  if (clock_override()) return clock_override()();
  return current_milli_time() / 1000;
}

void set_signoz_clock_for_testing(std::function<int64_t()> clock) { clock_override() = std::move(clock); }

std::optional<int64_t> signoz_parse_time(std::string_view text, int64_t now) {
  const std::string_view trimmed = trim(text);
  // Accepts "now", "now-" followed by a count and one of s, m, h or d, and ISO 8601 times, which
  // are read as UTC when they carry no zone. With now = 10000, "now-1h" gives 6400. Anything else
  // is logged and yields nothing.
  if (trimmed == "now") return now;
  if (trimmed.substr(0, 4) == "now-") {
    if (auto seconds = digits_then_unit(trimmed.substr(4), "smhd")) return now - *seconds;
  } else {
    std::string cause;
    if (auto seconds = parse_iso8601(trimmed, IsoNoZone::utc, cause)) return seconds;
  }
  log_warning("_parse_time: Exception parsing '" + cut_for_log(trimmed, 200) + "'");
  return std::nullopt;
}

// Durations take only d, h and m, not seconds: "30m" gives 1800, while "30s" gives nothing.
std::optional<int64_t> signoz_parse_duration(std::string_view text) { return digits_then_unit(trim(text), "dhm"); }

SignozWindow signoz_window(const std::optional<std::string>& start_time, const std::optional<std::string>& end_time,
                           const std::optional<std::string>& duration, int64_t default_hours, int64_t now) {
  // Explicit bounds win only when both parse. Otherwise the window falls back to the duration,
  // then to default_hours. With now = 100000 and default_hours 3, an unparsable duration gives
  // {89200, 100000}.
  if (start_time && end_time) {
    const auto start = signoz_parse_time(*start_time, now);
    const auto end = signoz_parse_time(*end_time, now);
    if (start && end) return {*start, *end};
  }
  const int64_t fallback = default_hours * 3600;
  if (duration) return {now - signoz_parse_duration(*duration).value_or(fallback), now};
  return {now - fallback, now};
}

SignozApiProcessor::SignozApiProcessor(std::string signoz_api_url, std::string signoz_api_token)
    : api_token_(std::move(signoz_api_token)) {
  std::string_view url = trim(signoz_api_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Trailing slashes are removed so segments join without a doubled slash. A URL made only of
  // blanks or slashes is refused at construction.
  if (url.empty()) throw ToolkitError("SignozApiProcessor: API URL cannot be empty");
  api_url_ = std::string(url);
}

http::Request SignozApiProcessor::request(std::string method, std::initializer_list<std::string_view> segments,
                                          std::chrono::milliseconds timeout) const {
  // The request is built as a GET and then given the real method, so POST calls share the same
  // header and timeout setup.
  http::Request request = http::Request::get(address_of(api_url_, segments, "Signoz"));
  request.method = std::move(method);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // The key header is sent only when a token was given.
  if (!api_token_.empty()) request.headers.push_back({"SIGNOZ-API-KEY", api_token_});
  request.total_timeout = timeout;
  return request;
}

std::optional<Json> SignozApiProcessor::get_json(std::initializer_list<std::string_view> segments,
                                                 std::string_view what, bool missing_is_none) const {
  return get_json_or_throw(request("GET", segments, kReadTimeout), what, kVendor, missing_is_none);
}

bool SignozApiProcessor::test_connection() {
  // The health endpoint answers {"status": "ok"}; its own {"status":
  // "error", ...} is a failure, told with its words.
  (void)test_vendor_answer(request("GET", {"api", "v1", "health"}, kHealthTimeout), "Signoz", "a health status of ok",
                           [](const Json& answer) { return answer.is_object() && answer.value("status", Json()) == "ok"; });
  // test_vendor_answer's result is discarded; the method returns true whenever that call returns.
  return true;
}

AnswerItems SignozApiProcessor::get_items(std::initializer_list<std::string_view> segments, std::string_view what,
                                          const std::vector<std::string>& path) const {
  auto response = http::send(request("GET", segments, kReadTimeout));
  // Transport failures are logged and thrown here, whereas the query-range methods fold them into
  // the answer.
  if (!response) {
    log_error(std::string(what) + " failed: " + response.error().text);
    throw ToolkitError(std::string(kVendor) + " could not be read: " + response.error().text);
  }
  const long status = response->status;
  const std::string quoted = cut_for_log(response->body, http::kMaxQuotedAnswer);
  const std::string_view body = response->body;
  const size_t first = body.find_first_not_of(" \t\r\n");
  ItemsShape shape;
  // A body starting with "[" is a bare list read from the top. Any other body, including an empty
  // one, is read under path, such as data for dashboards.
  if (first == std::string_view::npos || body[first] != '[') shape.path = path;
  try {
    return vendor_items_or_whole(std::move(*response), kVendor, "JSON", shape, [](const Json&) { return true; });
  } catch (const std::exception& error) {
    // status and the quoted body were copied before the response was moved into the reader, so
    // they are still available for this log line.
    log_error(std::string(what) + " answered " + std::to_string(status) + ", body: " + quoted);
    throw ToolkitError(error.what());
  }
}

AnswerItems SignozApiProcessor::fetch_dashboards() {
  return get_items({"api", "v1", "dashboards"}, "Exception occurred while fetching signoz dashboards", {"data"});
}

std::optional<Json> SignozApiProcessor::fetch_dashboard_details(const std::string& dashboard_id) {
  // One dashboard is one object read whole: its answer is held far below
  // the bound of a listing, so that its tree stays small.
  http::Request call = request("GET", {"api", "v1", "dashboards", dashboard_id}, kReadTimeout);
  call.max_answer_bytes = kMaxDashboardBytes;
  auto answer = get_json_or_throw(call, "Exception occurred while fetching signoz dashboard details", kVendor, true);
  // An absent dashboard or an answer without data gives nothing; otherwise only the data member is
  // returned.
  if (!answer || !answer->is_object() || !answer->contains("data")) return std::nullopt;
  return (*answer)["data"];
}

std::optional<Json> SignozApiProcessor::fetch_alerts() {
  return get_json({"api", "v1", "alerts"}, "Exception occurred while fetching signoz alerts");
}

std::optional<Json> SignozApiProcessor::fetch_alert_details(const std::string& alert_id) {
  return get_json({"api", "v1", "alerts", alert_id}, "Exception occurred while fetching signoz alert details", true);
}

AnswerItems SignozApiProcessor::fetch_alert_rules() {
  return get_items({"api", "v1", "rules"}, "Exception occurred while fetching signoz alert rules", {"data", "rules"});
}

AnswerItems SignozApiProcessor::fetch_services(const std::optional<std::string>& start_time,
                                        const std::optional<std::string>& end_time,
                                        const std::optional<std::string>& duration) {
  // Services default to a 24-hour window rather than the three hours the other fetches use.
  const SignozWindow window = signoz_window(start_time, end_time, duration, 24, signoz_now());
  // Appending nine zeros turns seconds into nanoseconds as text, so 1700 becomes "1700000000000"
  // without any arithmetic.
  const Json payload = {{"start", std::to_string(window.start) + "000000000"},
                        {"end", std::to_string(window.end) + "000000000"},
                        {"tags", Json::array()}};
  http::Request call = request("POST", {"api", "v1", "services"}, kServicesTimeout);
  call.body = http::Body::json(payload);
  auto response = http::send(call);
  // A transport failure is returned as an error tree with no rows instead of being thrown.
  if (!response) return AnswerItems::of_tree(Json{{"status", "error"}, {"message", response.error().text}}, {});
  const std::string details = cut_for_log(response->body, http::kMaxQuotedAnswer);
  // The services of a large estate are read one at a time: a bare list, or
  // an envelope that lists them under data.
  const std::string_view body = response->body;
  const size_t first = body.find_first_not_of(" \t\r\n");
  ItemsShape shape;
  if (first == std::string_view::npos || body[first] != '[') shape.path = {"data"};
  try {
    return vendor_items_or_whole(std::move(*response), kVendor, "JSON", shape,
                                 [](const Json& answer) { return answer.is_object() || answer.is_array(); });
  } catch (const std::exception& error) {
    // The quoted body travels with the error as details.
    return AnswerItems::of_tree(
        Json{{"status", "error"}, {"message", std::string("Failed to fetch services: ") + error.what()}, {"details", details}},
        {});
  }
}

AnswerItems SignozApiProcessor::query_range_v5_rows(const Json& payload, std::size_t max_rows) const {
  http::Request call = request("POST", {"api", "v5", "query_range"}, kReadTimeout);
  call.body = http::Body::json(payload);
  auto response = http::send(call);
  // Transport and read failures both become an error member in the tree, which told_rows checks
  // through rest().
  if (!response) return AnswerItems::of_tree(Json{{"error", "Exception: " + response.error().text}}, {});
  const std::string raw = cut_for_log(response->body, http::kMaxQuotedAnswer);
  // A page of rows is read one row at a time; an answer of another shape
  // (a scalar, an error inside a 200) is read whole.
  try {
    // max_rows caps how many rows the reader keeps from the rows found at kSignozRowsPath.
    return vendor_items_or_whole(std::move(*response), kVendor, "JSON", ItemsShape{kSignozRowsPath, max_rows},
                                 [](const Json& answer) { return answer.is_object() || answer.is_array(); });
  } catch (const std::exception& error) {
    return AnswerItems::of_tree(Json{{"error", error.what()}, {"raw_response", raw}}, {});
  }
}

signoz::SeriesAnswer SignozApiProcessor::query_range_v4_series(const Json& payload,
                                                               std::chrono::milliseconds timeout) {
  http::Request call = request("POST", {"api", "v4", "query_range"}, timeout);
  call.body = http::Body::json(payload);
  auto response = http::send(call);
  if (!response) throw ToolkitError(response.error().text);
  // SigNoz's own success (no problem report) is read as it is parsed.
  if (response->status == 200 && vendor_problem_text(kVendor, *response).empty()) {
    auto read = signoz::read_series_answer(response->body);
    // A parse that yields neither an object nor an array falls through to the whole-answer path
    // below.
    if (read && (read->rest.is_object() || read->rest.is_array())) {
      // Swapping with an empty string releases the body's memory, so the text and the parsed
      // series are not held together.
      std::string().swap(response->body);
      return std::move(*read);
    }
  }
  // Every other answer is read whole, as before, for its words.
  const std::string raw = cut_for_log(response->body, http::kMaxQuotedAnswer);
  auto answer = signoz_answer(*response);
  std::string().swap(response->body);
  // A read failure is returned as an error tree with no series; only transport failures throw.
  if (!answer) return {Json{{"error", answer.error()}, {"raw_response", raw}}, {}};
  return signoz::series_answer_of_tree(std::move(*answer));
}

AnswerItems SignozApiProcessor::query_range_v4_items(const Json& payload, const std::vector<ItemsShape>& shapes,
                                                     std::size_t& shape_read, std::chrono::milliseconds timeout) {
  http::Request call = request("POST", {"api", "v4", "query_range"}, timeout);
  call.body = http::Body::json(payload);
  auto response = http::send(call);
  if (!response) throw ToolkitError(response.error().text);
  const std::string raw = cut_for_log(response->body, http::kMaxQuotedAnswer);
  try {
    return vendor_items_or_whole(std::move(*response), kVendor, "JSON", shapes, shape_read,
                                 [](const Json& answer) { return answer.is_object() || answer.is_array(); });
  } catch (const std::exception& error) {
    // When the answer could not be read at all, shape_read is set one past the last index of
    // shapes.
    shape_read = shapes.size();
    return AnswerItems::of_tree(Json{{"error", error.what()}, {"raw_response", raw}}, {});
  }
}

SignozRows SignozApiProcessor::fetch_logs_with_filter(const std::optional<std::string>& filter_expression,
                                                      const std::optional<std::string>& start_time,
                                                      const std::optional<std::string>& end_time,
                                                      const std::optional<std::string>& duration, int64_t limit) {
  // An absent filter becomes empty. The filter member is then left out, and the empty text still
  // ends the message.
  const std::string filter = filter_expression.value_or("");
  return told_rows("Failed to fetch logs with filter: ", "Fetched logs with filter: " + filter, [&] {
    const SignozWindow window = signoz_window(start_time, end_time, duration, kDefaultHours, signoz_now());
    // Rows are ordered newest first by timestamp, with id breaking ties.
    Json spec = {{"name", "A"},
                 {"signal", "logs"},
                 {"order", Json::array({Json{{"key", {{"name", "timestamp"}}}, {"direction", "desc"}},
                                        Json{{"key", {{"name", "id"}}}, {"direction", "desc"}}})},
                 {"offset", 0},
                 {"limit", limit}};
    if (!filter.empty()) spec["filter"] = Json{{"expression", filter}};
    Json payload = payload_window(window);
    payload["requestType"] = "raw";
    payload["variables"] = Json::object();
    payload["compositeQuery"] = {{"queries", Json::array({Json{{"type", "builder_query"}, {"spec", spec}}})}};
    // row_bound keeps the reader from holding more rows than limit asked for.
    return AskedRows{query_range_v5_rows(payload, row_bound(limit)), "builder_query"};
  });
}

SignozRows SignozApiProcessor::fetch_traces_with_filters(const std::optional<std::string>& filter_expression,
                                                         const std::optional<std::string>& start_time,
                                                         const std::optional<std::string>& end_time,
                                                         const std::optional<std::string>& duration, int64_t limit) {
  const std::string filter = filter_expression.value_or("");
  return told_rows("Failed to fetch traces with filters: ", "Fetched traces with filter: " + filter, [&] {
    const SignozWindow window = signoz_window(start_time, end_time, duration, kDefaultHours, signoz_now());
    // The window bounds are seconds passed to toDateTime64 with precision 9. The range is
    // half-open: start is included and end is excluded.
    std::string sql =
        "SELECT traceID, spanID, serviceName, name, durationNano, statusCode, timestamp, httpMethod, httpUrl "
        "FROM signoz_traces.distributed_signoz_index_v3 WHERE timestamp >= toDateTime64(" +
        std::to_string(window.start) + ", 9) AND timestamp < toDateTime64(" + std::to_string(window.end) + ", 9)";
    if (!filter.empty()) sql += " AND " + filter;
    // Rows are sorted by trace, then by time, so the spans of one trace stay together.
    sql += " ORDER BY traceID, timestamp LIMIT " + std::to_string(limit);
    const Json payload = {
        {"start", window.start * 1000},
        {"end", window.end * 1000},
        {"requestType", "trace"},
        {"compositeQuery",
         {{"queries", Json::array({Json{{"type", "clickhouse_sql"}, {"spec", {{"name", "A"}, {"query", sql}}}}})}}}};
    // The SQL itself is told back as the query in the status head.
    return AskedRows{query_range_v5_rows(payload, row_bound(limit)), sql};
  });
}

AnswerItems SignozApiProcessor::query_clickhouse_rows(const std::string& query, int64_t start_ms, int64_t end_ms,
                                                      const std::string& request_type) {
  const Json payload = {
      {"start", start_ms},
      {"end", end_ms},
      {"requestType", request_type == "logs" ? "raw" : "trace"},
      {"compositeQuery",
       {{"queries", Json::array({Json{{"type", "clickhouse_sql"}, {"spec", {{"name", "A"}, {"query", query}}}}})}}}};
  // No row cap is applied: every row the server sends is kept.
  return query_range_v5_rows(payload, std::numeric_limits<std::size_t>::max());
}

SignozRows SignozApiProcessor::fetch_logs_for_trace_id(const std::string& trace_id, int64_t limit) {
  // An empty trace ID is refused before any request is made.
  if (trace_id.empty()) return {Json{{"status", "error"}, {"message", "Trace ID is required"}}, {}};
  return told_rows("Failed to fetch logs for trace: ", "Fetched logs for trace ID: " + trace_id, [&] {
    const int64_t now = signoz_now();
    const Json filter_item = {
        {"key", {{"key", "trace_id"}, {"dataType", "string"}, {"isColumn", false}, {"type", "attribute"}}},
        {"op", "="},
        {"value", trace_id}};
    const Json query = {
        {"dataSource", "logs"},
        {"queryName", "A"},
        {"aggregateOperator", "noop"},
        {"aggregateAttribute", {{"id", "------false"}, {"dataType", ""}, {"key", ""}, {"isColumn", false},
                                {"type", ""}, {"isJSON", false}}},
        {"timeAggregation", "rate"},
        {"spaceAggregation", "sum"},
        {"functions", Json::array()},
        {"filters", {{"items", Json::array({filter_item})}, {"op", "AND"}}},
        {"expression", "A"},
        {"disabled", false},
        {"stepInterval", 60},
        {"having", Json::array()},
        {"limit", nullptr},
        {"orderBy", Json::array({Json{{"columnName", "timestamp"}, {"order", "desc"}},
                                 Json{{"columnName", "id"}, {"order", "desc"}}})},
        {"groupBy", Json::array()},
        {"legend", ""},
        {"reduceTo", "avg"},
        {"offset", 0},
        {"pageSize", limit}};
    // Logs for a trace are searched over the last 24 hours, whatever window the other fetches use.
    Json payload = payload_window({now - 24 * 3600, now});
    payload["step"] = 60;
    payload["variables"] = Json::object();
    payload["compositeQuery"] = {{"queryType", "builder"},
                                 {"panelType", "list"},
                                 {"fillGaps", false},
                                 {"builderQueries", {{"A", query}}}};
    std::size_t shape_read = 0;
    // The v4 list answer is read under kSignozListPath with at most limit rows.
    return AskedRows{query_range_v4_items(payload, {ItemsShape{kSignozListPath, row_bound(limit)}}, shape_read),
                     "builder_query"};
  });
}

}  // namespace morvane::toolkit
