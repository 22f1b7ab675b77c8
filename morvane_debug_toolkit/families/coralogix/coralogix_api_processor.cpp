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
    if (amount.empty() || error != std::errc() || end != amount.data() + amount.size() || count < 0 ||
        count > 100L * 365 * 86400) {
      cause = "not a relative time";
      return std::nullopt;
    }
    return now - count * unit;
  }
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
    if (!(seconds >= 0 && seconds < 1e11)) {
      cause = "epoch seconds out of range";
      return std::nullopt;
    }
    return static_cast<int64_t>(seconds);
  }
  return parse_iso8601(text, IsoNoZone::utc, cause);
}

std::string converted(const std::string& text, bool rfc3339) {
  std::string cause;
  const auto epoch = epoch_of(text, cause);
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

std::string masked_key(const std::string& key) {
  return key.size() >= 12 ? "*****" + key.substr(key.size() - 4) : std::string("*****");
}

Json coralogix_query_results(const std::string& body) {
  Json results = Json::array();
  std::string_view rest = body;
  size_t line_number = 0;
  // At least one line must be the query's own: its id, its results, or a
  // warning about them. JSON of another shape is no answer of "no logs".
  bool recognised = false;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    ++line_number;
    if (line.empty()) continue;
    auto parsed = http::parse_json(line);
    if (!parsed) {
      throw ToolkitError("Coralogix answered a line that is not JSON (line " + std::to_string(line_number) +
                         "): " + parsed.error());
    }
    if (parsed->is_object() &&
        (parsed->contains("queryId") || parsed->contains("result") || parsed->contains("results") ||
         parsed->contains("warning"))) {
      recognised = true;
    }
    const Json* found = nullptr;
    if (parsed->is_object() && parsed->contains("result") && (*parsed)["result"].is_object() &&
        (*parsed)["result"].contains("results")) {
      found = &(*parsed)["result"]["results"];
    } else if (parsed->is_object() && parsed->contains("results")) {
      found = &(*parsed)["results"];
    }
    if (found != nullptr && found->is_array()) {
      for (const auto& item : *found) results.push_back(item);
    }
  }
  if (!recognised) throw ToolkitError("no line is a query id or query results");
  return results;
}

CoralogixApiProcessor::CoralogixApiProcessor(std::string api_key, std::string endpoint, std::string ssl_verify)
    : api_key_(std::move(api_key)), endpoint_(std::move(endpoint)), ssl_verify_(std::move(ssl_verify)) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  verify_tls_ = ascii_lower(trim(ssl_verify_)) != "false";
}

Json CoralogixApiProcessor::connection() const {
  return {{"endpoint", endpoint_}, {"api_key", masked_key(api_key_)}, {"ssl_verify", ssl_verify_}};
}

std::string CoralogixApiProcessor::metrics_address() const {
  std::string address = endpoint_;
  const size_t at = address.find("api.");
  if (at != std::string::npos) address.replace(at, 4, "ng-api-http.");
  return address;
}

http::Request CoralogixApiProcessor::request(const std::string& base,
                                             std::initializer_list<std::string_view> segments,
                                             std::chrono::seconds timeout) const {
  http::Request request = http::Request::get(address_of(base, segments, kVendor));
  request.headers = {{"Authorization", "Bearer " + api_key_},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.total_timeout = timeout;
  request.verify_tls = verify_tls_;
  if (deadline_) request = deadline_->bound(std::move(request));
  return request;
}

http::Response CoralogixApiProcessor::post_query(const std::string& query, const std::string& from,
                                                 const std::string& to, const std::string& source,
                                                 std::optional<uint64_t> limit) const {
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
  const auto response = post_query("* | limit 1", "now-4h", "now", "logs", std::nullopt);
  // The query's answer opens with its query id: at least one line, each a
  // JSON object. A refused key is named before what Coralogix answered.
  try {
    (void)query_results(response, "Failed to connect with Coralogix");
  } catch (const ToolkitError&) {
    const std::string answered = vendor_unexpected_answer_text(kVendor, response, kQueryAnswer);
    if (response.status == 401) throw ToolkitError("Authentication failed: Invalid API key (" + answered + ")");
    if (response.status == 403) {
      throw ToolkitError("Access forbidden: API key lacks required permissions, " + answered);
    }
    throw;
  }
  return true;
}

Json CoralogixApiProcessor::query_results(const http::Response& response, const std::string& failed) {
  const std::string* body = nullptr;
  try {
    body = &vendor_body_or_throw(response, kVendor, kQueryAnswer);
  } catch (const ToolkitError& error) {
    throw ToolkitError(failed + ": " + error.what());
  }
  try {
    return coralogix_query_results(*body);
  } catch (const ToolkitError& error) {
    throw ToolkitError(failed + ": " + vendor_unexpected_answer_text(kVendor, response, kQueryAnswer) + " (" +
                       error.what() + ")");
  }
}

Json CoralogixApiProcessor::fetch_logs(const std::string& query, const std::string& from, const std::string& to,
                                       uint64_t limit) {
  Json results = query_results(post_query(query, from, to, "logs", limit), "Direct query endpoint failed");
  const size_t count = results.size();
  return {{"results", std::move(results)}, {"count", count}};
}

Json CoralogixApiProcessor::execute_lucene_query(const std::string& query, const std::string& from,
                                                 const std::string& to, const std::string& source) {
  Json results = query_results(post_query(query, from, to, source, std::nullopt), "Direct query failed");
  const size_t count = results.size();
  return {{"results", std::move(results)}, {"count", count}};
}

Json CoralogixApiProcessor::fetch_metrics(const std::string& query, const std::string& from, const std::string& to,
                                          const std::string& step) {
  http::Request call = request(metrics_address(), {"metrics", "api", "v1", "query_range"}, kQueryTimeout);
  call.url.query("query", query)
      .query("start", coralogix_epoch_text(from))
      .query("end", coralogix_epoch_text(to))
      .query("step", step);
  auto response = http::send(call);
  if (!response) throw ToolkitError(std::string(kVendor) + " could not be reached: " + response.error().text);
  // A range query's own answer holds its series under data.result.
  try {
    return vendor_answer_or_throw(*response, kVendor, "a range query result", [](const Json& answer) {
      return answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
             answer["data"].contains("result") && answer["data"]["result"].is_array();
    });
  } catch (const ToolkitError& error) {
    throw ToolkitError(std::string("Failed to fetch metrics: ") + error.what());
  }
}

Json CoralogixApiProcessor::fetch_label_values(const std::string& label, const std::string& metric,
                                               const std::string& from, const std::string& to) {
  http::Request call = request(metrics_address(), {"metrics", "api", "v1", "label", label, "values"}, kShortTimeout);
  call.url.query("start", coralogix_rfc3339(from)).query("end", coralogix_rfc3339(to));
  if (!metric.empty()) call.url.query("match[]", "{__name__=\"" + metric + "\"}");
  return *get_json_or_throw(call, "Coralogix label values", kVendor);
}

Json CoralogixApiProcessor::fetch_labels(const std::string& from, const std::string& to) {
  http::Request call = request(metrics_address(), {"metrics", "api", "v1", "labels"}, kShortTimeout);
  call.url.query("start", coralogix_rfc3339(from)).query("end", coralogix_rfc3339(to));
  return *get_json_or_throw(call, "Coralogix labels", kVendor);
}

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
  const long status = response->status;
  const std::string quoted = body_text(*response);
  // The listing holds its definitions under alertDefs; a bare list is read
  // in place too. The list of an organisation with many alerts is never
  // parsed into one tree.
  const std::string_view body = response->body;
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
