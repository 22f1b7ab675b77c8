/*
 * Talks to the Datadog HTTP API for one site and one set of keys. api_request builds each call's
 * URL, auth headers, timeout and retry policy. send applies any deadline and turns a transport
 * failure into ToolkitError. shaped_json and the vendor helpers accept only statuses 200/201/202
 * and the expected shape of answer. On these rest the reads of logs, spans, metrics, dashboards,
 * monitors, service maps and integrations, the monitor writes, and paged walks that can keep what
 * was read before a failure.
 */
#include "families/datadog/datadog_api_processor.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "core/utils/time_utils.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"

namespace morvane::toolkit {

namespace {

constexpr size_t kMaxSiteLength = 253;

// Accepts only ASCII letters, digits, dots and hyphens, at most kMaxSiteLength bytes, with no
// empty label and no dot or hyphen at either end. "datadoghq.eu" passes; "my_site.com" fails on
// the underscore.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxSiteLength) return false;
  if (host.front() == '.' || host.back() == '.' || host.front() == '-' || host.back() == '-') return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (const char c : host) {
    // isalnum on a negative char is undefined, so each byte is widened as unsigned char first.
    const auto byte = static_cast<unsigned char>(c);
    if (!std::isalnum(byte) && c != '.' && c != '-') return false;
  }
  return true;
}

// The span and log-stream widget searches send their bounds as text made here, whereas fetch_logs
// sends epoch milliseconds.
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
  // A blank or slash-only domain falls back to the default site and does not fail.
  if (text.empty()) return std::string(kDatadogDefaultSite);
  if (!is_host_name(text)) {
    throw ToolkitError("Invalid Datadog API domain: it must be a bare site host name such as datadoghq.com");
  }
  return ascii_lower(text);
}

// The site is cleaned at construction, so a bad domain throws here and every later URL is built
// from the cleaned host.
DatadogApiProcessor::DatadogApiProcessor(std::string dd_app_key, std::string dd_api_key, std::string dd_api_domain,
                                         std::string dd_auth_token)
    : app_key_(std::move(dd_app_key)),
      api_key_(std::move(dd_api_key)),
      site_(clean_datadog_site(dd_api_domain)),
      auth_token_(std::move(dd_auth_token)) {}

std::string DatadogApiProcessor::web_base() const {
  return site_.rfind("app.", 0) == 0 ? "https://" + site_ : "https://app." + site_;
}

http::Request DatadogApiProcessor::api_request(std::string_view method,
                                               std::initializer_list<std::string_view> segments,
                                               std::chrono::milliseconds timeout) const {
  auto base = http::Url::parse("https://api." + site_);
  if (!base) throw ToolkitError("Invalid Datadog API domain");
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(*base);
  // The segments become the path, for example {"api","v1","validate"} gives /api/v1/validate.
  request.url.segments(segments);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"DD-API-KEY", api_key_}};
  // A non-empty bearer token replaces the application key header; the API key header is sent in
  // both cases.
  if (auth_token_.empty()) {
    request.headers.emplace_back("DD-APPLICATION-KEY", app_key_);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + auth_token_);
  }
  // Every request starts with kMaxRetries retries and no retry on connect failure. The widget
  // queries and fetch_query_results set max_retries to 0 afterwards.
  request.total_timeout = timeout;
  request.retry.max_retries = http::kMaxRetries;
  request.retry.on_connect_failure = false;
  return request;
}

http::Response DatadogApiProcessor::send(http::Request request) const {
  // When a deadline is set, it bounds the request before it is sent.
  if (deadline_) request = deadline_->bound(std::move(request));
  auto response = http::send(request);
  // Only a failure to get any response throws here. HTTP error statuses come back as responses,
  // for callers to judge (as the 429 check in fetch_query_results does).
  if (!response) throw ToolkitError(response.error().text);
  return std::move(*response);
}

// Accepts any JSON at all, as long as the status is allowed.
Json DatadogApiProcessor::json_of(const http::Response& response, std::string_view what) const {
  return shaped_json(response, what, "JSON", [](const Json&) { return true; });
}

Json DatadogApiProcessor::shaped_json(const http::Response& response, std::string_view what, std::string_view expected,
                                      const std::function<bool(const Json&)>& shaped) const {
  // Datadog answers its reads 200 and its creations 200 or 201; a 404 is a
  // wrong site or path, never an empty answer.
  return vendor_answer_or_throw(response, what, expected, shaped, {200, 201, 202});
}

namespace {

//! A v1 metric query's answer: Datadog's own list of series, where an
//! answer with `status: "error"` is the query's failure in Datadog's words
//! (its `error`), never an empty list.
Json metric_query_answer(const http::Response& response, std::string_view what,
                         const std::function<Json(const http::Response&)>& shaped) {
  Json answer = shaped(response);
  // An answer with status "error" throws, naming the HTTP status and at most kMaxQuotedAnswer of
  // Datadog's error text. A missing, non-string or empty error adds no words.
  if (answer.value("status", Json()) == "error") {
    const Json words = answer.value("error", Json());
    throw ToolkitError(std::string(what) + " answered " + std::to_string(response.status) + " with an error" +
                       (words.is_string() && !words.get<std::string>().empty()
                            ? ": " + cut_for_log(words.get<std::string>(), http::kMaxQuotedAnswer)
                            : std::string()));
  }
  return answer;
}

}  // namespace

// Returns the shaped JSON for statuses 200, 201 or 202, so the optional it returns is never empty.
// Any failure is logged and then rethrown unchanged.
std::optional<Json> DatadogApiProcessor::json_on_200(const http::Response& response, std::string_view what) const {
  try {
    return shaped_json(response, what, "JSON", [](const Json&) { return true; });
  } catch (const std::exception& error) {
    log_error(error.what());
    throw;
  }
}

// True only for a 404 whose body parses as a JSON object and is not HTML. Callers then report the
// item as absent (nullopt) instead of failing.
bool DatadogApiProcessor::names_missing_one(const http::Response& response) {
  // Datadog's own "no such one" is a 404 of its API in JSON; a page or
  // text answered 404 is a wrong site or path.
  if (response.status != 404 || is_html_answer(response)) return false;
  const auto parsed = http::parse_json(response.body);
  return parsed && parsed->is_object();
}

bool DatadogApiProcessor::test_connection() {
  Json answer;
  // The predicate requires an object with a boolean "valid"; a 200 without one throws the shape
  // failure, which is logged and rethrown.
  try {
    // Only the vendor's own answer counts: {"valid": true|false}.
    answer = shaped_json(send(api_request("GET", {"api", "v1", "validate"}, kShortTimeout)), "Datadog validate",
                         "the key's validation", [](const Json& validation) {
                           return validation.is_object() && validation.contains("valid") &&
                                  validation["valid"].is_boolean();
                         });
  } catch (const std::exception& error) {
    log_error(std::string("Exception when calling AuthenticationApi->validate: ") + error.what());
    throw;
  }
  // A valid: false answer throws as well, so this method never returns false.
  if (answer["valid"].get<bool>()) return true;
  throw ToolkitError("Datadog API connection is not valid. Check API Key");
}

std::optional<Json> DatadogApiProcessor::fetch_metric_timeseries(const core::protos::TimeRange& range,
                                                                 const Json& queries,
                                                                 const std::vector<std::string>& formulas,
                                                                 int64_t interval_ms) {
  // Each query's name and query are copied; a missing one is sent as an empty string.
  Json metric_queries = Json::array();
  for (const auto& query : queries) {
    metric_queries.push_back({{"data_source", "metrics"}, {"name", query.value("name", "")},
                              {"query", query.value("query", "")}});
  }
  Json formula_list = Json::array();
  for (const auto& formula : formulas) {
    // Every formula asks for the top 10 series in descending order.
    formula_list.push_back({{"formula", formula}, {"limit", {{"count", 10}, {"order", "desc"}}}});
  }
  // The range is in seconds and is sent in milliseconds: time_geq 120 becomes 120000.
  Json attributes = {{"from", range.time_geq() * 1000},
                     {"to", range.time_lt() * 1000},
                     {"interval", interval_ms},
                     {"queries", metric_queries}};
  if (!formula_list.empty()) attributes["formulas"] = formula_list;
  auto request = api_request("POST", {"api", "v2", "query", "timeseries"});
  request.body = http::Body::json({{"data", {{"type", "timeseries_request"}, {"attributes", attributes}}}});
  // Only Datadog's own timeseries answer is one; an empty list of series
  // in it is no data.
  const Json answer = shaped_json(send(std::move(request)), "Datadog timeseries query", "a timeseries answer",
                                  [](const Json& shaped) {
                                    return shaped.is_object() && shaped.contains("data") &&
                                           shaped["data"].is_object() && shaped["data"].contains("attributes") &&
                                           shaped["data"]["attributes"].is_object();
                                  });
  const Json& found = answer["data"]["attributes"];
  const auto series = found.find("series");
  // A missing, non-array or empty series list is no data (nullopt); otherwise the whole attributes
  // object is returned.
  if (series == found.end() || !series->is_array() || series->empty()) return std::nullopt;
  return found;
}

std::optional<Json> DatadogApiProcessor::widget_query_timeseries_points_api(const core::protos::TimeRange& range,
                                                                            const Json& queries, const Json& formulas,
                                                                            std::string_view response_kind,
                                                                            std::optional<int64_t> interval_ms) {
  // Any response_kind other than "timeseries" goes to the scalar endpoint, and the interval is
  // sent only for timeseries.
  const bool timeseries = response_kind == "timeseries";
  Json attributes = {{"queries", queries.is_array() ? queries : Json::array()},
                     {"formulas", formulas.is_array() ? formulas : Json::array()},
                     {"from", range.time_geq() * 1000},
                     {"to", range.time_lt() * 1000}};
  if (timeseries && interval_ms) attributes["interval"] = *interval_ms;
  auto request = api_request("POST", {"api", "v2", "query", timeseries ? "timeseries" : "scalar"});
  // Widget queries are never retried.
  request.retry.max_retries = 0;
  request.body = http::Body::json(
      {{"data", {{"attributes", attributes}, {"type", timeseries ? "timeseries_request" : "scalar_request"}}}});
  return json_on_200(send(std::move(request)), "Datadog widget query");
}

std::optional<Json> DatadogApiProcessor::widget_query_logs_stream_api(const core::protos::TimeRange& range,
                                                                      const std::string& query, int64_t limit) {
  auto request = api_request("POST", {"api", "v2", "logs", "events", "search"});
  request.retry.max_retries = 0;
  // This search sends its bounds as formatted timestamps, not the millisecond strings that
  // fetch_logs uses.
  request.body = http::Body::json({{"filter",
                                    {{"from", iso_of(range.time_geq())},
                                     {"to", iso_of(range.time_lt())},
                                     {"query", query}}},
                                   {"sort", "desc"},
                                   {"page", {{"limit", limit}}}});
  return json_on_200(send(std::move(request)), "Datadog log stream widget query");
}

AnswerItems DatadogApiProcessor::fetch_logs(const std::string& query, const core::protos::TimeRange& range,
                                            int64_t limit, std::string* partial) {
  auto request = api_request("POST", {"api", "v2", "logs", "events", "search"});
  request.body = http::Body::json({{"filter",
                                    {{"query", query},
                                     {"from", std::to_string(range.time_geq() * 1000)},
                                     {"to", std::to_string(range.time_lt() * 1000)}}},
                                   {"sort", "-timestamp"},
                                   {"page", {{"limit", limit}}}});
  // Logs are read under "data", capped at `limit`; a non-positive limit means no cap (SIZE_MAX). A
  // failure is logged and rethrown.
  AnswerItems logs = [&] {
    try {
      // The vendor's own empty answer lists no logs under `data`; the logs
      // are read in place, at most the page's limit of them.
      return vendor_items_or_throw(send(std::move(request)), "Datadog log search", "a list of logs",
                                   {{"data"}, limit > 0 ? static_cast<std::size_t>(limit) : SIZE_MAX}, nullptr,
                                   {200, 201, 202});
    } catch (const std::exception& error) {
      log_error(std::string("Exception when calling LogsApi->list_logs: ") + error.what());
      throw;
    }
  }();
  // A search cut short says so in its meta: "timeout", and its warnings.
  static const PartialAnswerSigns kLogSearchSigns = [] {
    PartialAnswerSigns signs;
    signs.status_at = "/meta/status";
    signs.cut_statuses = {"timeout"};
    signs.warnings_at = "/meta/warnings";
    return signs;
  }();
  // A search cut short (meta status "timeout" or warnings) that found no logs throws that text.
  // Otherwise the text goes to *partial when a pointer is given, and the logs are returned.
  const PartialAnswer told = partial_answer("Datadog", logs.rest(), kLogSearchSigns);
  if (!told.whole() && logs.empty()) throw ToolkitError(told.text);
  if (partial != nullptr) *partial = told.text;
  return logs;
}

std::optional<Json> DatadogApiProcessor::search_spans(std::optional<int64_t> start, std::optional<int64_t> end,
                                                      const std::string& query, const std::string& cursor,
                                                      int64_t limit) {
  // The cursor is sent only when non-empty. A missing start or end defaults to the current second,
  // and an empty query becomes "*".
  Json page = {{"limit", limit}};
  if (!cursor.empty()) page["cursor"] = cursor;
  const int64_t now = epoch_now();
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
  return json_on_200(send(std::move(request)), "Datadog span search");
}

std::optional<Json> DatadogApiProcessor::execute_raw_query(int64_t start, int64_t end, const std::string& query,
                                                           std::optional<int64_t> interval) {
  auto request = api_request("GET", {"api", "v1", "query"});
  // start and end are passed as given, without the millisecond conversion used by the v2 calls.
  request.url.query("from", std::to_string(start)).query("to", std::to_string(end)).query("query", query);
  if (interval) request.url.query("interval", std::to_string(*interval));
  // The vendor's own empty answer lists no series; anything else is a failure.
  try {
    // The answer must first be an object with a "series" list, and then must not carry status
    // "error". Either failure is logged and rethrown.
    return metric_query_answer(send(std::move(request)), "Datadog metric query", [&](const http::Response& response) {
      return shaped_json(response, "Datadog metric query", "a list of series", object_with_list("series"));
    });
  } catch (const std::exception& error) {
    log_error(error.what());
    throw;
  }
}

Json DatadogApiProcessor::fetch_dashboards() {
  return json_of(send(api_request("GET", {"api", "v1", "dashboard"})), "Datadog dashboard listing");
}

std::optional<Json> DatadogApiProcessor::fetch_dashboard_details(const std::string& id) {
  const auto response = send(api_request("GET", {"api", "v1", "dashboard", id}));
  // A JSON 404 means no such dashboard; any other failing answer throws through json_of.
  if (names_missing_one(response)) return std::nullopt;
  return json_of(response, "Datadog dashboard");
}

std::optional<Json> DatadogApiProcessor::get_dashboard_variable_values(const std::string& id,
                                                                      const std::string& variable_name) {
  // A missing dashboard, or a details answer that is not an object, gives nullopt. An empty
  // variable_name keeps every template variable and reports the name as null. A given name keeps
  // only the object entries with that name, possibly none.
  auto details = fetch_dashboard_details(id);
  if (!details || !details->is_object()) return std::nullopt;
  Json variables = Json::array();
  if (const auto found = details->find("template_variables"); found != details->end() && found->is_array()) {
    for (const auto& variable : *found) {
      if (variable_name.empty() || (variable.is_object() && variable.value("name", "") == variable_name)) {
        variables.push_back(variable);
      }
    }
  }
  return Json{{"template_variables", variables},
              {"dashboard_id", id},
              {"variable_name", variable_name.empty() ? Json(nullptr) : Json(variable_name)}};
}

AnswerItems DatadogApiProcessor::fetch_monitors(const std::optional<std::string>& monitor_tags) {
  auto request = api_request("GET", {"api", "v1", "monitor"});
  // An empty tag string is not sent at all.
  if (monitor_tags && !monitor_tags->empty()) request.url.query("monitor_tags", *monitor_tags);
  // The answer is the list itself; an organisation's many monitors are read
  // one at a time, never as a tree of the whole answer.
  return vendor_items_or_throw(send(std::move(request)), "Datadog monitor listing", "a list of monitors", {}, nullptr,
                               {200, 201, 202});
}

Json DatadogApiProcessor::all_monitors(std::string* unread) {
  if (unread != nullptr) unread->clear();
  Json items = Json::array();
  // The walk bounds how many monitors are admitted. walk.cut() ends the walk by way of the catch
  // below, which keeps the monitors already read.
  extractors::WalkBound walk("items");
  try {
    // Pages are numbered from 0, and a page shorter than kMonitorListPageSize is the last one.
    // When the total is an exact multiple of the page size, one more request returns an empty
    // page, which ends the walk.
    for (int page = 0;; ++page) {
      const Json listed = walk.read_page([&] {
        auto request = api_request("GET", {"api", "v1", "monitor"});
        request.url.query("page", std::to_string(page)).query("page_size", std::to_string(kMonitorListPageSize));
        try {
          return shaped_json(send(std::move(request)), "Datadog monitor listing", "a list of monitors", is_json_list);
        } catch (const std::exception& error) {
          log_error(std::string("Error listing datadog monitors: ") + error.what());
          throw;
        }
      });
      for (const auto& monitor : listed) {
        if (!walk.admit()) walk.cut();
        items.push_back(monitor);
      }
      if (listed.size() < static_cast<size_t>(kMonitorListPageSize)) return items;
    }
  } catch (const std::exception& error) {
    // A failed page or the bound: what was read before stays.
    if (unread == nullptr) throw;
    *unread = error.what();
    // Without `unread` the failure propagates and the gathered items are lost. With it, the error
    // text is stored and the partial list is returned.
    return items;
  }
}

std::optional<Json> DatadogApiProcessor::fetch_monitor_details(uint64_t id) {
  const auto response = send(api_request("GET", {"api", "v1", "monitor", std::to_string(id)}));
  if (names_missing_one(response)) return std::nullopt;
  return json_of(response, "Datadog monitor");
}

// Runs each query of each group in turn. The result holds one object per group, mapping each
// query's text to its series answer, a no-data wrapper or an error entry.
Json DatadogApiProcessor::fetch_query_results(int64_t start, int64_t end,
                                              const std::vector<std::vector<std::string>>& groups,
                                              int64_t interval_ms) {
  Json results = Json::array();
  for (const auto& group : groups) {
    Json outcome = Json::object();
    for (size_t index = 0; index < group.size(); ++index) {
      const std::string& query = group[index];
      // There is a 100 ms pause between queries within a group, but none between groups.
      if (index > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto request = api_request("GET", {"api", "v1", "query"});
      request.url.query("from", std::to_string(start))
          .query("to", std::to_string(end))
          .query("query", query)
          .query("interval", std::to_string(interval_ms));
      // Retries are off so that a 429 reaches the check below at once.
      request.retry.max_retries = 0;
      const auto response = send(std::move(request));
      // A 429 stops the whole run. Earlier groups are returned, along with the current group's
      // finished queries if there are any, and later queries are never sent.
      if (response.status == 429) {
        log_warning("Rate limit exceeded for query: " + query + ". Exiting task immediately.");
        if (auto reset = response.header("x-ratelimit-reset")) {
          log_warning("Rate limit will reset in " + cut_for_log(*reset, 32) + " seconds");
        }
        if (!outcome.empty()) results.push_back(std::move(outcome));
        return results;
      }
      // Only Datadog's own list of series is an answer; an empty list is
      // no data, anything else the query's failure in Datadog's words.
      try {
        Json answer = metric_query_answer(response, "Datadog metric query", [&](const http::Response& answered) {
          return shaped_json(answered, "Datadog metric query", "a list of series", object_with_list("series"));
        });
        // Any other failing answer becomes that query's error entry and does not stop the run. An
        // empty series list is wrapped with a "No data available" message, keeping the answer
        // under "data".
        outcome[query] = answer["series"].empty() ? Json{{"message", "No data available"}, {"data", answer}} : answer;
      } catch (const std::exception& error) {
        outcome[query] = {{"error", error.what()}};
      }
    }
    results.push_back(std::move(outcome));
  }
  return results;
}

Json DatadogApiProcessor::query_monitors(const std::string& query, const std::string& sort) {
  // An empty query lists every monitor through fetch_monitors. Otherwise the search endpoint is
  // paged, up to kMaxMonitorPages pages.
  if (query.empty()) {
    Json monitors = fetch_monitors().take_list();
    const auto total = monitors.size();
    return {{"monitors", std::move(monitors)}, {"counts", {{"total", total}}}};
  }
  Json all = Json::array();
  for (int page = 0; page < kMaxMonitorPages; ++page) {
    auto request = api_request("GET", {"api", "v1", "monitor", "search"});
    request.url.query("query", query).query("page", std::to_string(page)).query("per_page",
                                                                                std::to_string(kMonitorPageSize));
    if (!sort.empty()) request.url.query("sort", sort);
    const auto response = send(std::move(request));
    // A query Datadog cannot parse (400) fails here in Datadog's words, as
    // every other refusal does: never a search that found no monitor.
    const Json answer =
        shaped_json(response, "Datadog monitor search", "a list of monitors", object_with_list("monitors"));
    const Json& monitors = answer["monitors"];
    if (monitors.empty()) break;
    for (const auto& monitor : monitors) all.push_back(monitor);
    // Datadog's total is read from metadata.total_count, falling back to counts.total. The loop
    // stops once that many monitors are collected, but the total returned below counts only the
    // monitors actually gathered.
    const Json total = answer.value("/metadata/total_count"_json_pointer, answer.value("/counts/total"_json_pointer, Json()));
    if (total.is_number() && all.size() >= total.get<size_t>()) break;
    // A short page is taken as the last one.
    if (monitors.size() < static_cast<size_t>(kMonitorPageSize)) break;
  }
  const auto total = all.size();
  return {{"monitors", std::move(all)}, {"counts", {{"total", total}}}};
}

Json DatadogApiProcessor::create_monitor(const Json& definition) {
  auto request = api_request("POST", {"api", "v1", "monitor"});
  request.body = http::Body::json(definition);
  try {
    // Any failure, transport or answer, is rethrown prefixed "Failed to create monitor: ".
    return shaped_json(send(std::move(request)), "Datadog", "the created monitor", is_json_object);
  } catch (const std::exception& error) {
    throw ToolkitError(std::string("Failed to create monitor: ") + error.what());
  }
}

Json DatadogApiProcessor::update_monitor(uint64_t id, const Json& definition) {
  auto request = api_request("PUT", {"api", "v1", "monitor", std::to_string(id)});
  request.body = http::Body::json(definition);
  try {
    return shaped_json(send(std::move(request)), "Datadog", "the updated monitor", is_json_object);
  } catch (const std::exception& error) {
    throw ToolkitError("Failed to update monitor " + std::to_string(id) + ": " + error.what());
  }
}

Json DatadogApiProcessor::delete_monitor(uint64_t id) {
  // The answer body is only checked for an allowed status and valid JSON, then discarded; success
  // is reported as a fixed object.
  json_of(send(api_request("DELETE", {"api", "v1", "monitor", std::to_string(id)})), "Datadog monitor deletion");
  return {{"success", true}, {"deleted_monitor_id", id}};
}

std::optional<Json> DatadogApiProcessor::fetch_service_map(const std::string& env, std::optional<int64_t> start,
                                                           std::optional<int64_t> end) {
  auto request = api_request("GET", {"api", "v1", "service_dependencies"});
  request.url.query("env", env);
  // start and end are sent only when both are given.
  if (start && end) request.url.query("start", std::to_string(*start)).query("end", std::to_string(*end));
  return json_on_200(send(std::move(request)), "Datadog service map");
}

Json DatadogApiProcessor::fetch_metrics(const std::string& filter_tags) {
  auto request = api_request("GET", {"api", "v2", "metrics"});
  if (!filter_tags.empty()) request.url.query("filter[tags]", filter_tags);
  return json_of(send(std::move(request)), "Datadog metric listing");
}

Json DatadogApiProcessor::fetch_metric_tags(const std::string& metric_name) {
  return json_of(send(api_request("GET", {"api", "v2", "metrics", metric_name, "all-tags"})), "Datadog metric tags");
}

Json DatadogApiProcessor::fetch_integrations(std::string_view provider) {
  http::Request request;
  // Each provider maps to its own path: "confluent" goes to "confluent-cloud"; azure and gcp use
  // their own name under v1. An unknown provider throws before any request is sent.
  if (provider == "aws") {
    request = api_request("GET", {"api", "v1", "integration", "aws"});
  } else if (provider == "aws_logs") {
    request = api_request("GET", {"api", "v1", "integration", "aws", "logs"});
  } else if (provider == "azure" || provider == "gcp") {
    request = api_request("GET", {"api", "v1", "integration", provider});
  } else if (provider == "cloudflare" || provider == "fastly") {
    request = api_request("GET", {"api", "v2", "integrations", provider, "accounts"});
  } else if (provider == "confluent") {
    request = api_request("GET", {"api", "v2", "integrations", "confluent-cloud", "accounts"});
  } else {
    throw ToolkitError("Unknown Datadog integration: " + std::string(provider));
  }
  return json_of(send(std::move(request)), "Datadog integration listing");
}

Json DatadogApiProcessor::fetch_logs_for_field_extraction(int64_t start, int64_t end, int64_t limit,
                                                          std::string* unread) {
  if (unread != nullptr) unread->clear();
  Json gathered = Json::array();
  // The sample's size is the walk's bound: reaching it is the end, not a cut.
  extractors::WalkBound walk("logs", static_cast<size_t>(std::max<int64_t>(limit, 0)));
  std::set<std::string> cursors;
  std::string cursor;
  try {
    while (!walk.reached()) {
      // Each request asks only for what is still wanted, up to kMaxLogBatch. For example, with a
      // cap of 1000, a limit of 2500 and 2000 logs kept, the batch is 500.
      const int64_t batch = std::min<int64_t>(kMaxLogBatch, limit - static_cast<int64_t>(walk.kept()));
      Json page = {{"limit", batch}};
      if (!cursor.empty()) page["cursor"] = cursor;
      auto request = api_request("POST", {"api", "v2", "logs", "events", "search"});
      request.body = http::Body::json({{"filter",
                                        {{"query", "*"},
                                         {"from", std::to_string(start * 1000)},
                                         {"to", std::to_string(end * 1000)}}},
                                       {"sort", "-timestamp"},
                                       {"page", page}});
      const Json answer = walk.read_page([&] {
        return shaped_json(send(std::move(request)), "Datadog log search", "a list of logs", object_with_list("data"));
      });
      const Json& data = answer["data"];
      // The walk ends on an empty page, a missing or empty next cursor, or a cursor seen before;
      // the last of these keeps a repeating cursor from looping forever.
      if (data.empty()) break;
      for (const auto& log : data) {
        if (!walk.admit()) break;
        gathered.push_back(log);
      }
      const Json after = answer.value("/meta/page/after"_json_pointer, Json());
      if (!after.is_string() || after.get<std::string>().empty()) break;
      if (!cursors.insert(after.get<std::string>()).second) break;
      cursor = after.get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (const std::exception& error) {
    // A failed page: what was gathered before stays.
    log_error(std::string("Reading logs for field extraction stopped: ") + error.what());
    // As in all_monitors: without `unread` the failure propagates; with it, the logs gathered so
    // far are returned.
    if (unread == nullptr) throw;
    *unread = error.what();
  }
  return gathered;
}

Json format_results_as_entries(const Json& results) {
  Json entries = Json::array();
  // A non-array `results` gives no entries, and entries that are not objects are skipped.
  for (const auto& result : results.is_array() ? results : Json::array()) {
    if (!result.is_object()) continue;
    Json downstream = Json::array();
    const std::string joined = result.value("downstream", "");
    size_t start = 0;
    // The `<=` test reads the piece after the last comma, and min clamps npos to the end. Empty
    // pieces are dropped: "a, ,b," gives ["a","b"].
    while (start <= joined.size()) {
      const size_t comma = std::min(joined.find(',', start), joined.size());
      const auto name = trim(std::string_view(joined).substr(start, comma - start));
      if (!name.empty()) downstream.push_back(std::string(name));
      start = comma + 1;
    }
    entries.push_back({{"service_name", result.value("service_name", "")}, {"downstream_services", downstream}});
  }
  return {{"entries", entries}};
}

Json extract_services_and_downstream(DatadogApiProcessor& processor) {
  static constexpr std::string_view kEnvironments[] = {"prod",           "production",             "prd",
                                                       "prod_env",       "production_env",         "production_environment",
                                                       "prod_environment"};
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> calls;
  // Each environment name is queried in turn and the maps are merged. A failed environment is only
  // logged, so if every call fails the result is an empty entry list.
  for (const auto env : kEnvironments) {
    std::optional<Json> map;
    try {
      map = processor.fetch_service_map(std::string(env));
    } catch (const std::exception& error) {
      log_warning("Reading the Datadog service map for env " + std::string(env) + " failed: " + error.what());
    }
    // Services keep the order in which they were first seen, and each downstream list keeps
    // first-seen order with no duplicates.
    if (!map || !map->is_object()) continue;
    for (const auto& [service, entry] : map->items()) {
      if (!calls.count(service)) order.push_back(service);
      auto& downstream = calls[service];
      const Json called = entry.is_object() ? entry.value("calls", Json::array()) : Json::array();
      for (const auto& name : called.is_array() ? called : Json::array()) {
        if (!name.is_string()) continue;
        const std::string text = name.get<std::string>();
        if (std::find(downstream.begin(), downstream.end(), text) == downstream.end()) downstream.push_back(text);
      }
    }
  }
  Json results = Json::array();
  for (const auto& service : order) {
    std::string joined;
    // Downstream names are joined with commas into the form that format_results_as_entries splits
    // apart again.
    for (const auto& name : calls[service]) joined += (joined.empty() ? "" : ",") + name;
    results.push_back({{"service_name", service}, {"downstream", joined}});
  }
  return format_results_as_entries(results);
}

}  // namespace morvane::toolkit
