/*
 * Talks to the Coralogix HTTP API. It posts Lucene log queries to the dataprime query path and
 * reads query_range, labels and label values from a metrics host derived from the endpoint. It
 * also reads management paths as JSON for dashboards, index mappings and alert definitions. Each
 * call is built by request(), which adds the bearer key, JSON headers, a total time-out and the
 * TLS choice. Time texts such as "now", "now-15m", epoch seconds or ISO 8601 become RFC 3339 or
 * epoch seconds before they are sent. Query answers are JSON Lines that coralogix_query_items
 * splits and reads line by line into AnswerItems under one shared item budget.
 */
#include "families/coralogix/coralogix_api_processor.h"

#include <charconv>
#include <utility>

#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

constexpr std::string_view kVendor = "Coralogix";
//! What a query answers: JSON Lines, its query id first.
constexpr std::string_view kQueryAnswer = "JSON Lines";

//! Epoch seconds of a Coralogix time text, or the cause it cannot be read.
std::optional<int64_t> epoch_of(const std::string& given, std::string& cause) {
  const std::string text(trim(given));
  const int64_t now = current_milli_time() / 1000;
  if (text == "now") return now;
  // A relative time counts back from now, and a number with no unit letter means hours: "now-2" is
  // now minus 7200, and "now-15m" is now minus 900.
  if (text.rfind("now-", 0) == 0) {
    std::string_view amount = std::string_view(text).substr(4);
    int64_t unit = 3600;
    if (!amount.empty()) {
      switch (amount.back()) {
        case 'h': unit = 3600; amount.remove_suffix(1); break;
        case 'm': unit = 60; amount.remove_suffix(1); break;
        case 'd': unit = 86400; amount.remove_suffix(1); break;
        case 's': unit = 1; amount.remove_suffix(1); break;
        default: break;
      }
    }
    int64_t count = 0;
    const auto [end, error] = std::from_chars(amount.data(), amount.data() + amount.size(), count);
    // The count is capped at 3,153,600,000 whatever its unit. from_chars accepts a leading minus,
    // so "now--5" is refused here as negative. "now-" with nothing after it, or "now-h", is
    // refused as empty.
    if (amount.empty() || error != std::errc() || end != amount.data() + amount.size() || count < 0 ||
        count > 100L * 365 * 86400) {
      cause = "not a relative time";
      return std::nullopt;
    }
    return now - count * unit;
  }
  // Plain numbers are epoch seconds: the whole text must parse, and fractions are dropped, so
  // "1700000000.9" gives 1700000000. NaN, negatives and anything from 1e11 up are refused.
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
    if (!(seconds >= 0 && seconds < 1e11)) {
      cause = "epoch seconds out of range";
      return std::nullopt;
    }
    return static_cast<int64_t>(seconds);
  }
  // Anything else is read as ISO 8601, with IsoNoZone::utc passed for texts that carry no zone; a
  // failure fills cause.
  return parse_iso8601(text, IsoNoZone::utc, cause);
}

std::string converted(const std::string& text, bool rfc3339) {
  std::string cause;
  const auto epoch = epoch_of(text, cause);
  // An unreadable time is no error here: it is logged and sent on unchanged, so Coralogix itself
  // judges it.
  if (!epoch) {
    log_warning("Failed to parse time string '" + cut_for_log(text, 200) + "', using as-is: " + cause);
    return text;
  }
  return rfc3339 ? format_utc(*epoch, "%Y-%m-%dT%H:%M:%SZ") : std::to_string(*epoch);
}

std::string body_text(const http::Response& response) { return cut_for_log(response.body, http::kMaxQuotedAnswer); }

}  // namespace

std::string coralogix_rfc3339(const std::string& text) { return converted(text, true); }
std::string coralogix_epoch_text(const std::string& text) { return converted(text, false); }

// Only keys of 12 or more characters show their last four, so "abcdefghijkl" becomes "*****ijkl".
// Shorter keys give a bare "*****", which hides their length as well.
std::string masked_key(const std::string& key) {
  return key.size() >= 12 ? "*****" + key.substr(key.size() - 4) : std::string("*****");
}

namespace {

bool has_member(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

}  // namespace

QueryResults coralogix_query_items(std::string body, std::size_t max_items) {
  struct Line {
    std::size_t at;
    std::size_t length;
    std::size_t number;
  };
  std::vector<Line> lines;
  std::size_t longest = 0;
  {
    const std::string_view all = body;
    std::size_t start = 0;
    std::size_t number = 0;
    // Lines are split on '\n' and trimmed. Blank lines are dropped but still counted, so a line's
    // number is its place in the raw body.
    while (start < all.size()) {
      const std::size_t newline = all.find('\n', start);
      const std::size_t end = newline == std::string_view::npos ? all.size() : newline;
      ++number;
      const std::string_view line = trim(all.substr(start, end - start));
      if (!line.empty()) {
        // Ties keep the first of the longest lines, since only a strictly longer line moves
        // longest.
        if (!lines.empty() && line.size() > lines[longest].length) longest = lines.size();
        lines.push_back({static_cast<std::size_t>(line.data() - all.data()), line.size(), number});
      }
      start = end == all.size() ? all.size() : end + 1;
    }
  }
  // The longest line (a page of results) stays where it stands in the body;
  // the others (the query id, warnings, more results) are copied out.
  std::vector<std::string> texts(lines.size());
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index != longest) texts[index] = body.substr(lines[index].at, lines[index].length);
  }
  if (!lines.empty()) {
    // Cutting the body down to that one line, tail first and then head, reuses its buffer instead
    // of copying the largest line once more.
    body.resize(lines[longest].at + lines[longest].length);
    body.erase(0, lines[longest].at);
    texts[longest] = std::move(body);
  }
  // Swapping with an empty string releases whatever the moved-from body still holds before the
  // lines are parsed.
  std::string().swap(body);

  QueryResults results;
  // At least one line must be the query's own: its id, its results, or a
  // warning about them. JSON of another shape is no answer of "no logs".
  bool recognised = false;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // room is the part of max_items that earlier lines have not kept, and both shapes get it as
    // this line's limit.
    const std::size_t room = max_items - results.kept;
    // A line's results stand under result.results when its result holds
    // them, else under its own results: the first of the two that leads to
    // a list is read in place, wherever it stands in the line (a line's own
    // results are only measured while its result is looked into).
    const std::vector<ItemsShape> shapes = {{{"result", "results"}, room, {{"results"}}}, {{"results"}, room}};
    http::Response line;
    line.status = 200;
    line.body = std::move(texts[index]);
    std::size_t read = 0;
    AnswerItems items;
    try {
      items = vendor_items_or_whole(std::move(line), kVendor, kQueryAnswer, shapes, read);
    } catch (const ToolkitError&) {
      // The parser's own words, as every answer that is not JSON tells them.
      auto parsed = http::parse_json(line.body);
      if (parsed) throw;
      // The number counts every line of the raw body, blank ones included.
      throw ToolkitError("Coralogix answered a line that is not JSON (line " + std::to_string(lines[index].number) +
                         "): " + parsed.error());
    }
    const Json& rest = items.rest();
    // A line counts as the query's own when what remains of it has any of these four members, even
    // when it carries no list.
    if (has_member(rest, "queryId") || has_member(rest, "result") || has_member(rest, "results") ||
        has_member(rest, "warning")) {
      recognised = true;
    }
    // Results under a result that holds them in another form are none.
    if (!items.has_list() || (read == 1 && has_member(rest, "result") && has_member(rest["result"], "results"))) {
      continue;
    }
    // listed adds every item the line held, and kept adds only the items stored, which is what
    // room is taken from.
    results.listed += items.listed();
    results.kept += items.size();
    results.lines.push_back(std::move(items));
  }
  // An empty body, or one whose lines are all JSON of other shapes, fails here instead of reading
  // as no logs.
  if (!recognised) throw ToolkitError("no line is a query id or query results");
  return results;
}

// Flattens every kept item into one array, line by line in body order, under the default item
// budget.
Json coralogix_query_results(const std::string& body) {
  QueryResults read = coralogix_query_items(body);
  Json results = Json::array();
  for (AnswerItems& line : read.lines) line.for_each([&](Json& item) { results.push_back(std::move(item)); });
  return results;
}

CoralogixApiProcessor::CoralogixApiProcessor(std::string api_key, std::string endpoint, std::string ssl_verify)
    : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)), ssl_verify_(std::move(ssl_verify)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // Verification is off only for the text "false", in any letter case and with any spaces around
  // it; an empty or any other text keeps it on.
  verify_tls_ = ascii_lower(trim(ssl_verify_)) != "false";
}

Json CoralogixApiProcessor::connection() const {
  return {{"endpoint", endpoint_}, {"api_key", masked_key(api_key_)}, {"ssl_verify", ssl_verify_}};
}

// Replaces the first "api." in the endpoint with "ng-api-http." to reach the metrics host; an
// endpoint without "api." is used as it is.
std::string CoralogixApiProcessor::metrics_address() const {
  std::string address = endpoint_;
  const size_t at = address.find("api.");
  if (at != std::string::npos) address.replace(at, 4, "ng-api-http.");
  return address;
}

http::Request CoralogixApiProcessor::request(const std::string& base,
                                             std::initializer_list<std::string_view> segments,
                                             std::chrono::seconds timeout) const {
  // Every call starts as a GET; callers change the method, body or query afterwards.
  http::Request request = http::Request::get(address_of(base, segments, kVendor));
  request.headers = {{"Authorization", "Bearer " + api_key_},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.total_timeout = timeout;
  request.verify_tls = verify_tls_;
  // When a deadline is set, the request passes through its bound last, after the time-out above is
  // set.
  if (deadline_) request = deadline_->bound(std::move(request));
  return request;
}

http::Response CoralogixApiProcessor::post_query(const std::string& query, const std::string& from,
                                                 const std::string& to, const std::string& source,
                                                 std::optional<uint64_t> limit) const {
  // Both ends go through coralogix_rfc3339, so "now-4h" is sent as an RFC 3339 instant. The limit
  // key is present only when a limit is given.
  Json metadata = {{"tier", "TIER_FREQUENT_SEARCH"},
                   {"syntax", "QUERY_SYNTAX_LUCENE"},
                   {"startDate", coralogix_rfc3339(from)},
                   {"endDate", coralogix_rfc3339(to)},
                   {"defaultSource", source}};
  if (limit) metadata["limit"] = *limit;
  http::Request call = request(endpoint_, {"api", "v1", "dataprime", "query"}, kQueryTimeout);
  call.method = "POST";
  call.body = http::Body::json({{"query", query}, {"metadata", metadata}});
  auto response = http::send(call);
  // Only a failure to get any answer throws here; an answer with any HTTP status is returned for
  // the caller to judge.
  if (!response) {
    // The client's own text says how long it waited and why it could not connect.
    if (response.error().kind == http::ErrorKind::timeout || response.error().kind == http::ErrorKind::idle) {
      throw ToolkitError("Connection timeout: Coralogix API did not respond: " + response.error().text);
    }
    if (response.error().kind == http::ErrorKind::connect) {
      throw ToolkitError("Connection error: Unable to reach Coralogix endpoint " + endpoint_ + ": " +
                         response.error().text);
    }
    throw ToolkitError(std::string(kVendor) + " could not be reached: " + response.error().text);
  }
  return std::move(*response);
}

bool CoralogixApiProcessor::test_connection() {
  // The connection test is a query for one result over the last four hours of logs.
  http::Response response = post_query("* | limit 1", "now-4h", "now", "logs", std::nullopt);
  // The query's answer opens with its query id: at least one line, each a
  // JSON object; its results are counted, never kept. A refused key is
  // named before what Coralogix answered.
  const long status = response.status;
  const std::string answered = vendor_unexpected_answer_text(kVendor, response, kQueryAnswer);
  try {
    (void)query_results(std::move(response), "Failed to connect with Coralogix", 0);
  } catch (const ToolkitError&) {
    // Only 401 and 403 get their own text; any other failure is rethrown as query_results worded
    // it.
    if (status == 401) throw ToolkitError("Authentication failed: Invalid API key (" + answered + ")");
    if (status == 403) throw ToolkitError("Access forbidden: API key lacks required permissions, " + answered);
    throw;
  }
  return true;
}

QueryResults CoralogixApiProcessor::query_results(http::Response&& response, const std::string& failed,
                                                  std::size_t max_items) {
  // A refused answer is prefixed with the caller's words, such as "Direct query failed: ", before
  // any line is read.
  try {
    (void)vendor_body_or_throw(response, kVendor, kQueryAnswer);
  } catch (const ToolkitError& error) {
    throw ToolkitError(failed + ": " + error.what());
  }
  // Told when a line cannot be read; the body itself is read in place.
  const std::string unexpected = vendor_unexpected_answer_text(kVendor, response, kQueryAnswer);
  try {
    return coralogix_query_items(std::move(response.body), max_items);
  } catch (const ToolkitError& error) {
    throw ToolkitError(failed + ": " + unexpected + " (" + error.what() + ")");
  }
}

QueryResults CoralogixApiProcessor::fetch_logs(const std::string& query, const std::string& from,
                                               const std::string& to, uint64_t limit) {
  // limit is both sent to Coralogix and used as the item budget across all lines.
  return query_results(post_query(query, from, to, "logs", limit), "Direct query endpoint failed",
                       static_cast<std::size_t>(limit));
}

Json CoralogixApiProcessor::execute_lucene_query(const std::string& query, const std::string& from,
                                                 const std::string& to, const std::string& source) {
  QueryResults read = query_results(post_query(query, from, to, source, std::nullopt), "Direct query failed");
  Json results = Json::array();
  for (AnswerItems& line : read.lines) line.for_each([&](Json& item) { results.push_back(std::move(item)); });
  // count is the number of items flattened here, not a figure Coralogix reported.
  const size_t count = results.size();
  return {{"results", std::move(results)}, {"count", count}};
}

AnswerItems CoralogixApiProcessor::fetch_metrics(const std::string& query, const std::string& from,
                                                const std::string& to, const std::string& step) {
  // Metric reads send start and end as epoch seconds and the step as given, while the label reads
  // below send RFC 3339.
  http::Request call = request(metrics_address(), {"metrics", "api", "v1", "query_range"}, kQueryTimeout);
  call.url.query("query", query)
      .query("start", coralogix_epoch_text(from))
      .query("end", coralogix_epoch_text(to))
      .query("step", step);
  auto response = http::send(call);
  // A transport failure is not prefixed with "Failed to fetch metrics"; only a refused answer is.
  if (!response) throw ToolkitError(std::string(kVendor) + " could not be reached: " + response.error().text);
  // A range query's own answer holds its series under data.result, read
  // one series at a time.
  try {
    return vendor_items_or_throw(std::move(*response), kVendor, "a range query result", {{"data", "result"}});
  } catch (const ToolkitError& error) {
    throw ToolkitError(std::string("Failed to fetch metrics: ") + error.what());
  }
}

Json CoralogixApiProcessor::fetch_label_values(const std::string& label, const std::string& metric,
                                               const std::string& from, const std::string& to) {
  http::Request call = request(metrics_address(), {"metrics", "api", "v1", "label", label, "values"}, kShortTimeout);
  call.url.query("start", coralogix_rfc3339(from)).query("end", coralogix_rfc3339(to));
  // With a metric, the values are narrowed by a match[] selector on its __name__; an empty metric
  // sends no match[].
  if (!metric.empty()) call.url.query("match[]", "{__name__=\"" + metric + "\"}");
  return *get_json_or_throw(call, "Coralogix label values", kVendor);
}

Json CoralogixApiProcessor::fetch_labels(const std::string& from, const std::string& to) {
  http::Request call = request(metrics_address(), {"metrics", "api", "v1", "labels"}, kShortTimeout);
  call.url.query("start", coralogix_rfc3339(from)).query("end", coralogix_rfc3339(to));
  return *get_json_or_throw(call, "Coralogix labels", kVendor);
}

// Shared by the dashboard, health and index-mapping reads. Any JSON object or array is accepted; a
// refused answer is logged with its status and the cut body, then rethrown unchanged.
std::optional<Json> CoralogixApiProcessor::management_json(std::initializer_list<std::string_view> segments,
                                                           std::chrono::seconds timeout, const char* what) const {
  auto response = http::send(request(endpoint_, segments, timeout));
  if (!response) {
    log_error(std::string(what) + " failed: " + response.error().text);
    throw ToolkitError(std::string(kVendor) + " could not be reached: " + response.error().text);
  }
  try {
    return vendor_answer_or_throw(*response, kVendor, "JSON", [](const Json& answer) {
      return answer.is_object() || answer.is_array();
    });
  } catch (const ToolkitError& error) {
    log_error(std::string(what) + " answered " + std::to_string(response->status) + ", body: " + body_text(*response));
    throw;
  }
}

std::optional<Json> CoralogixApiProcessor::get_health_status() {
  // Health is a read of the dashboard folders listing, under the short time-out.
  return management_json({"mgmt", "openapi", "v1", "dashboards", "folders"}, kShortTimeout, "Coralogix health");
}

std::optional<Json> CoralogixApiProcessor::fetch_dashboards() {
  return management_json({"mgmt", "openapi", "v1", "dashboards", "catalog"}, kQueryTimeout, "Coralogix dashboards");
}

std::optional<Json> CoralogixApiProcessor::fetch_dashboard_details(const std::string& dashboard_id) {
  return management_json({"mgmt", "openapi", "v1", "dashboards", "dashboards", dashboard_id}, kQueryTimeout,
                         "Coralogix dashboard details");
}

std::optional<Json> CoralogixApiProcessor::fetch_dashboard_widgets(const std::string& dashboard_id) {
  return management_json({"mgmt", "openapi", "v1", "dashboards", dashboard_id, "widgets"}, kQueryTimeout,
                         "Coralogix dashboard widgets");
}

std::optional<Json> CoralogixApiProcessor::fetch_index_mappings(const std::string& index_pattern) {
  return management_json({"data", "os-api", index_pattern, "_mapping"}, kQueryTimeout, "Coralogix index mappings");
}

AnswerItems CoralogixApiProcessor::fetch_alert_defs() {
  http::Request call = request(endpoint_, {"mgmt", "openapi", "v3", "alert-defs"}, kShortTimeout);
  auto response = http::send(call);
  if (!response) {
    throw ToolkitError("Failed to fetch alert definitions from Coralogix: " + std::string(kVendor) +
                       " could not be reached: " + response.error().text);
  }
  // The status and the quoted body are kept before the response is moved into the reader.
  const long status = response->status;
  const std::string quoted = body_text(*response);
  // The listing holds its definitions under alertDefs; a bare list is read
  // in place too. The list of an organisation with many alerts is never
  // parsed into one tree.
  const std::string_view body = response->body;
  // Only a first non-space '[' reads the body as a bare list; an empty or whitespace-only body is
  // looked at under alertDefs.
  const size_t first = body.find_first_not_of(" \t\r\n");
  ItemsShape shape;
  if (first == std::string_view::npos || body[first] != '[') shape.path = {"alertDefs"};
  try {
    return vendor_items_or_whole(std::move(*response), kVendor, "JSON", shape, [](const Json& answer) {
      return answer.is_object() || answer.is_array();
    });
  } catch (const ToolkitError& error) {
    log_error("Coralogix alert definitions answered " + std::to_string(status) + ", body: " + quoted);
    throw ToolkitError(std::string("Failed to fetch alert definitions from Coralogix: ") + error.what());
  }
}

}  // namespace morvane::toolkit
