#include "core/integrations/source_api_processors/datadog_api_processor.h"

#include <cctype>

#include "common/text.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

namespace {

// The longest host name accepted, in characters.
constexpr size_t kMaxSiteLength = 253;

// Accepts only letters, digits, dots and hyphens, with no empty label and no dot or hyphen at
// either end; e.g. us5.datadoghq.com passes, while datadoghq.com:443 and a..b fail.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxSiteLength) return false;
  if (host.front() == '.' || host.back() == '.' || host.front() == '-' || host.back() == '-') return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (const char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '.' && c != '-') return false;
  }
  return true;
}

// Span search filters take this text timestamp form rather than epoch numbers.
std::string iso_of(int64_t epoch_seconds) { return format_to_github_timestamp(epoch_seconds); }

int64_t epoch_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string clean_datadog_site(std::string_view site) {
  std::string_view text = trim(site);
  if (text.substr(0, 8) == "https://") text.remove_prefix(8);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::string(kDatadogDefaultSite);
  if (!is_host_name(text)) {
    throw ToolkitError("Invalid Datadog API domain: it must be a bare site host name such as datadoghq.com");
  }
  return ascii_lower(text);
}

// The body is cut to the quoted-answer limit both in the message and in body_, so neither grows
// with the answer.
DatadogStatusError::DatadogStatusError(std::string_view what, long status, std::string body)
    : ToolkitError(std::string(what) + " answered with status " + std::to_string(status) + ": " +
                   cut_for_log(body, http::kMaxQuotedAnswer)),
      status_(status),
      body_(cut_for_log(body, http::kMaxQuotedAnswer)) {}

DatadogApiProcessor::DatadogApiProcessor(std::string dd_app_key, std::string dd_api_key, std::string dd_api_domain)
    : app_key_(std::move(dd_app_key)), api_key_(std::move(dd_api_key)), site_(clean_datadog_site(dd_api_domain)) {}

std::string DatadogApiProcessor::web_base() const {
  return site_.rfind("app.", 0) == 0 ? "https://" + site_ : "https://app." + site_;
}

// Builds an unsent request on the API host with both keys and JSON headers; callers add the body
// or query parameters before passing it to send.
http::Request DatadogApiProcessor::api_request(std::string_view method,
                                               std::initializer_list<std::string_view> segments,
                                               std::chrono::milliseconds timeout) const {
  auto base = http::Url::parse("https://api." + site_);
  if (!base) throw ToolkitError("Invalid Datadog API domain");
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(*base);
  request.url.segments(segments);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"DD-API-KEY", api_key_},
                     {"DD-APPLICATION-KEY", app_key_}};
  request.total_timeout = timeout;
  // Failed requests may be retried up to kMaxRetries times, but not after a failure to connect.
  request.retry.max_retries = http::kMaxRetries;
  request.retry.on_connect_failure = false;
  return request;
}

http::Response DatadogApiProcessor::send(http::Request request) const {
  auto response = http::send(request);
  // Only transport failures throw here; every HTTP status comes back for the caller to judge.
  if (!response) throw ToolkitError(response.error().text);
  return std::move(*response);
}

Json DatadogApiProcessor::json_of(const http::Response& response, std::string_view what) const {
  // Any non-success status throws DatadogStatusError, which keeps the status and the cut body for
  // callers.
  if (!response.success()) throw DatadogStatusError(what, response.status, response.body);
  auto parsed = http::parse_json(response.body);
  if (!parsed) throw ToolkitError(std::string(what) + " answered with no JSON: " + parsed.error());
  return std::move(*parsed);
}

bool DatadogApiProcessor::test_connection() {
  Json answer;
  try {
    // Both transport errors and error statuses are logged with the API name and then rethrown
    // unchanged.
    answer = json_of(send(api_request("GET", {"api", "v1", "validate"}, kShortTimeout)), "Datadog validate");
  } catch (const std::exception& error) {
    log_error(std::string("Exception when calling AuthenticationApi->validate: ") + error.what());
    throw;
  }
  const auto valid = answer.find("valid");
  // Only a boolean valid that is true passes; a false, missing or non-boolean valid throws the key
  // message.
  if (answer.is_object() && valid != answer.end() && valid->is_boolean() && valid->get<bool>()) return true;
  throw ToolkitError("Datadog API connection is not valid. Check API Key");
}

std::optional<Json> DatadogApiProcessor::fetch_metric_timeseries(const core::protos::TimeRange& range,
                                                                 const Json& queries,
                                                                 const std::vector<std::string>& formulas,
                                                                 int64_t interval_ms) {
  Json metric_queries = Json::array();
  // Each query keeps only its name and query text, each defaulting to an empty string.
  for (const auto& query : queries) {
    metric_queries.push_back({{"data_source", "metrics"}, {"name", query.value("name", "")},
                              {"query", query.value("query", "")}});
  }
  Json formula_list = Json::array();
  for (const auto& formula : formulas) {
    // Every formula asks for the top 10 series in descending order.
    formula_list.push_back({{"formula", formula}, {"limit", {{"count", 10}, {"order", "desc"}}}});
  }
  // TimeRange bounds are seconds and the API wants milliseconds; e.g. 1,000 s is sent as
  // 1,000,000.
  Json attributes = {{"from", range.time_geq() * 1000},
                     {"to", range.time_lt() * 1000},
                     {"interval", interval_ms},
                     {"queries", metric_queries}};
  // The formulas member is sent only when formulas were given.
  if (!formula_list.empty()) attributes["formulas"] = formula_list;
  auto request = api_request("POST", {"api", "v2", "query", "timeseries"});
  request.body = http::Body::json({{"data", {{"type", "timeseries_request"}, {"attributes", attributes}}}});
  const Json answer = json_of(send(std::move(request)), "Datadog timeseries query");
  // Walks data.attributes without throwing on a differently shaped answer.
  const Json* found = nullptr;
  if (answer.is_object() && answer.contains("data") && answer["data"].is_object() &&
      answer["data"].contains("attributes")) {
    found = &answer["data"]["attributes"];
  }
  if (found == nullptr || !found->is_object()) return std::nullopt;
  const auto series = found->find("series");
  // A missing, non-array or empty series counts as no data and gives nullopt rather than an empty
  // result.
  if (series == found->end() || !series->is_array() || series->empty()) return std::nullopt;
  return *found;
}

Json DatadogApiProcessor::fetch_logs(const std::string& query, const core::protos::TimeRange& range, int64_t limit) {
  auto request = api_request("POST", {"api", "v2", "logs", "events", "search"});
  // Here the millisecond bounds are sent as strings, the newest entries come first, and at most
  // limit entries are asked for.
  request.body = http::Body::json({{"filter",
                                    {{"query", query},
                                     {"from", std::to_string(range.time_geq() * 1000)},
                                     {"to", std::to_string(range.time_lt() * 1000)}}},
                                   {"sort", "-timestamp"},
                                   {"page", {{"limit", limit}}}});
  Json answer;
  try {
    answer = json_of(send(std::move(request)), "Datadog log search");
  } catch (const std::exception& error) {
    log_error(std::string("Exception when calling LogsApi->list_logs: ") + error.what());
    throw;
  }
  const auto data = answer.is_object() ? answer.find("data") : answer.end();
  // A missing or non-array data member gives an empty array.
  return answer.is_object() && data != answer.end() && data->is_array() ? *data : Json::array();
}

std::optional<Json> DatadogApiProcessor::search_spans(std::optional<int64_t> start, std::optional<int64_t> end,
                                                      const std::string& query, const std::string& cursor,
                                                      int64_t limit) {
  Json page = {{"limit", limit}};
  // An empty cursor asks for the first page.
  if (!cursor.empty()) page["cursor"] = cursor;
  // Each missing bound becomes the current second.
  const int64_t now = epoch_now();
  // An empty query is sent as "*".
  Json body = {{"data",
                {{"type", "search_request"},
                 {"attributes",
                  {{"filter",
                    {{"from", iso_of(start.value_or(now))},
                     {"query", query.empty() ? "*" : query},
                     {"to", iso_of(end.value_or(now))}}},
                   {"options", {{"timezone", "UTC"}}},
                   {"page", page},
                   {"sort", "-timestamp"}}}}}};
  auto request = api_request("POST", {"api", "v2", "spans", "events", "search"});
  request.body = http::Body::json(body);
  const auto response = send(std::move(request));
  // Only status 200 is accepted; any other status, including other 2xx codes, is logged with a cut
  // body and gives nullopt, as does an unparsable body.
  if (response.status != 200) {
    log_error("Datadog span search answered status " + std::to_string(response.status) + ": " +
              cut_for_log(response.body, http::kMaxQuotedAnswer));
    return std::nullopt;
  }
  auto parsed = http::parse_json(response.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> DatadogApiProcessor::execute_raw_query(int64_t start, int64_t end, const std::string& query,
                                                           std::optional<int64_t> interval) {
  auto request = api_request("GET", {"api", "v1", "query"});
  // start and end are sent as given, and interval is added only when present.
  request.url.query("from", std::to_string(start)).query("to", std::to_string(end)).query("query", query);
  if (interval) request.url.query("interval", std::to_string(*interval));
  const auto response = send(std::move(request));
  if (response.status != 200) {
    log_error("Datadog metric query answered status " + std::to_string(response.status) + ": " +
              cut_for_log(response.body, http::kMaxQuotedAnswer));
    return std::nullopt;
  }
  auto parsed = http::parse_json(response.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Json DatadogApiProcessor::fetch_dashboards() {
  return json_of(send(api_request("GET", {"api", "v1", "dashboard"})), "Datadog dashboard listing");
}

std::optional<Json> DatadogApiProcessor::fetch_dashboard_details(const std::string& id) {
  const auto response = send(api_request("GET", {"api", "v1", "dashboard", id}));
  // A missing dashboard gives nullopt, while other error statuses still throw through json_of.
  if (response.status == 404) return std::nullopt;
  return json_of(response, "Datadog dashboard");
}

std::optional<Json> DatadogApiProcessor::get_dashboard_variable_values(const std::string& id,
                                                                      const std::string& variable_name) {
  // A 404 or a non-object dashboard gives nullopt, and other failures propagate.
  auto details = fetch_dashboard_details(id);
  if (!details || !details->is_object()) return std::nullopt;
  Json variables = Json::array();
  if (const auto found = details->find("template_variables"); found != details->end() && found->is_array()) {
    for (const auto& variable : *found) {
      // An empty variable_name keeps every variable; otherwise only objects with exactly that name
      // are kept.
      if (variable_name.empty() || (variable.is_object() && variable.value("name", "") == variable_name)) {
        variables.push_back(variable);
      }
    }
  }
  // variable_name is reported as null when empty, and a result is returned even when no variable
  // matched.
  return Json{{"template_variables", variables},
              {"dashboard_id", id},
              {"variable_name", variable_name.empty() ? Json(nullptr) : Json(variable_name)}};
}

Json DatadogApiProcessor::fetch_monitors(const std::optional<std::string>& monitor_tags) {
  auto request = api_request("GET", {"api", "v1", "monitor"});
  // Tags are sent only when present and non-empty.
  if (monitor_tags && !monitor_tags->empty()) request.url.query("monitor_tags", *monitor_tags);
  return json_of(send(std::move(request)), "Datadog monitor listing");
}

std::optional<Json> DatadogApiProcessor::fetch_monitor_details(uint64_t id) {
  const auto response = send(api_request("GET", {"api", "v1", "monitor", std::to_string(id)}));
  if (response.status == 404) return std::nullopt;
  return json_of(response, "Datadog monitor");
}

}  // namespace morvane::toolkit
