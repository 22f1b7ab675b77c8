/*
 * Queries an Elasticsearch cluster and its Kibana over HTTP and reshapes the answers into the JSON
 * the toolkit's tasks return. Every cluster and Kibana call goes through send_call and call, which
 * attach the connection's headers, bound the request by the shared deadline and reject any answer
 * that is not the expected shape, so no failure turns into an empty result. APM methods build
 * aggregation bodies, search an index pattern through apm_search, and turn buckets into points and
 * summaries with the helpers in the anonymous namespace. Kibana listings page through saved
 * objects under one WalkBound, and dashboards turn Lens panels into widgets whose queries are
 * derived and run in turn.
 */
#include "families/elastic/elastic_search_api_processor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "common/storage/base64.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"
#include "families/elastic/result_shapes.h"
#include "core/utils/time_utils.h"
#include "core/settings.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

using elastic_search::at;
// Checked from the largest threshold down, so the first one the span reaches wins. For example,
// 700'000 seconds passes 2'592'001 only after failing it, meets 604'801 and gets "6h".
constexpr std::pair<int64_t, std::string_view> kIntervalThresholds[] = {
    {31'536'001, "1d"}, {2'592'001, "12h"}, {604'801, "6h"}, {86'401, "3h"}, {43'201, "1h"},
    {21'601, "30m"},    {3'601, "5m"},      {1'800, "2m"},   {1'200, "1m"},
};
// Spans below every threshold, such as 900 seconds, get this interval.
constexpr std::string_view kDefaultInterval = "30s";

// Walks the keys in order from the object. Each step goes through `at`, so a missing member part
// way along yields whatever `at` gives rather than throwing here.
const Json& path(const Json& object, std::initializer_list<std::string_view> keys) {
  const Json* current = &object;
  for (const auto key : keys) current = &at(*current, key);
  return *current;
}

// The static null gives callers a reference that outlives the call when the list is not an array
// or is empty.
const Json& first_of(const Json& list) {
  static const Json null_value;
  return list.is_array() && !list.empty() ? list.front() : null_value;
}

// Non-numbers, including null for missing members, count as the fallback, so absent aggregation
// values read as 0.
double number(const Json& value, double fallback = 0) { return value.is_number() ? value.get<double>() : fallback; }

// Strings come back as they are and null as "". Any other value is serialized, so the number 42
// gives "42" and a bucket key of any type can be compared as text.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// Rounds to two decimals, for example 3.14159 → 314.159 → 314 → 3.14.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Formats whole seconds as an ISO-8601 UTC stamp with zero milliseconds, the form the range
// clauses compare against.
std::string apm_time(int64_t epoch_seconds) { return format_utc(epoch_seconds, "%Y-%m-%dT%H:%M:%S.000Z"); }

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both bounds are inclusive (gte and lte), so a document stamped exactly at the end still counts.
Json range_clause(const std::string& start, const std::string& end) {
  return {{"range", {{"@timestamp", {{"gte", start}, {"lte", end}}}}}};
}

//! The APM points of a date histogram's buckets.
Json points_of(const Json& buckets, int64_t bucket_seconds) {
  // A missing or non-array bucket list yields an empty series rather than an error.
  Json points = Json::array();
  if (!buckets.is_array()) return points;
  for (const auto& bucket : buckets) {
    // The throughput value is the bucket's transaction count from apm_histogram's value_count, and
    // it becomes both the rate and total_requests.
    const double count = number(path(bucket, {"throughput", "value"}));
    double errors = 0;
    for (const auto& term : path(bucket, {"error_count", "buckets"})) {
      // Only the terms bucket keyed "error" adds to the errors, so other transaction results count
      // as successes.
      if (text_of(at(term, "key")) == "error") errors += number(at(term, "doc_count"));
    }
    // Throughput is count per second of the bucket, e.g. 600 transactions in a 60-second bucket
    // give 10.0. Latency is converted from microseconds to milliseconds, so 250000 gives 250.0.
    // The error rate is a percentage of the count, 0 for an empty bucket, and is left unrounded.
    points.push_back({
        {"timestamp", text_of(at(bucket, "key_as_string"))},
        {"throughput", round2(count / static_cast<double>(bucket_seconds))},
        {"error_rate", count > 0 ? errors / count * 100.0 : 0.0},
        {"latency_p95", round2(number(path(bucket, {"latency_p95", "values", "95.0"})) / 1000.0)},
        {"latency_p99", round2(number(path(bucket, {"latency_p99", "values", "99.0"})) / 1000.0)},
        {"total_requests", count},
    });
  }
  return points;
}

Json apm_histogram(const std::string& interval) {
  // min_doc_count 0 keeps empty buckets, so the series has a point for each interval. "missing": 0
  // lets transactions without a duration count as 0 in the percentiles.
  return {{"date_histogram", {{"field", "@timestamp"}, {"fixed_interval", interval}, {"min_doc_count", 0}}},
          {"aggs",
           {{"throughput", {{"value_count", {{"field", "transaction.id"}}}}},
            {"error_count", {{"terms", {{"field", "transaction.result"}, {"size", 10}}}}},
            {"latency_p95",
             {{"percentiles", {{"field", "transaction.duration.us"}, {"percents", {95}}, {"missing", 0}}}}},
            {"latency_p99",
             {{"percentiles", {{"field", "transaction.duration.us"}, {"percents", {99}}, {"missing", 0}}}}}}}};
}

//! The shared part of a trace summary: counts, durations and top names.
Json trace_summary(const Json& hits) {
  // The zeroed summary is what an empty or non-array hit list returns, so callers always get every
  // key.
  Json summary = {{"total_traces", 0},    {"error_count", 0},     {"success_count", 0},
                  {"error_rate", 0.0},    {"avg_duration_ms", 0.0}, {"p95_duration_ms", 0.0},
                  {"p99_duration_ms", 0.0}, {"top_transactions", Json::array()}};
  if (!hits.is_array() || hits.empty()) return summary;
  int64_t errors = 0;
  std::vector<double> durations;
  std::map<std::string, int64_t> names;
  for (const auto& hit : hits) {
    const Json& source = at(hit, "_source");
    // Every hit counts toward the total, but only a result of exactly "error" counts as an error.
    if (text_of(path(source, {"transaction", "result"})) == "error") ++errors;
    const double micros = number(path(source, {"transaction", "duration", "us"}));
    // Hits without a positive duration are left out of the duration statistics yet still counted
    // in the totals.
    if (micros > 0) durations.push_back(micros / 1000.0);
    std::string name = text_of(path(source, {"transaction", "name"}));
    // Transactions without a name are grouped under "Unknown".
    ++names[name.empty() ? "Unknown" : name];
  }
  const auto total = static_cast<int64_t>(hits.size());
  summary["total_traces"] = total;
  summary["error_count"] = errors;
  summary["success_count"] = total - errors;
  // total is at least one here because empty lists returned early, so the division is defined.
  summary["error_rate"] = round2(static_cast<double>(errors) / static_cast<double>(total) * 100.0);
  if (!durations.empty()) {
    std::sort(durations.begin(), durations.end());
    double sum = 0;
    for (double d : durations) sum += d;
    const auto n = durations.size();
    summary["avg_duration_ms"] = round2(sum / static_cast<double>(n));
    // The percentile is the sorted element at floor(n × 0.95), capped at the last index. For 20
    // durations 19 is picked, and for 10 durations 9.5 becomes 9.
    summary["p95_duration_ms"] = round2(durations[std::min(n - 1, static_cast<size_t>(n * 0.95))]);
    summary["p99_duration_ms"] = round2(durations[std::min(n - 1, static_cast<size_t>(n * 0.99))]);
  }
  std::vector<std::pair<std::string, int64_t>> ranked(names.begin(), names.end());
  // The map hands the names over in key order and the sort is stable, so equal counts stay in name
  // order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Only the ten most frequent names are reported.
  if (ranked.size() > 10) ranked.resize(10);
  for (const auto& [name, count] : ranked) summary["top_transactions"].push_back({{"name", name}, {"count", count}});
  return summary;
}

//! A member of a hit's `_source` by its path, whether the document nests
//! it ({"trace": {"id": ..}}) or names it with dots ({"trace.id": ..}).
const Json& source_member(const Json& source, std::initializer_list<std::string_view> keys) {
  // A missing nested member comes back null, which sends the lookup to the dotted key. For
  // example, {"trace.id": "abc"} with keys trace and id fails the nested path and then finds
  // "trace.id".
  const Json& nested = path(source, keys);
  if (!nested.is_null()) return nested;
  std::string dotted;
  for (const auto key : keys) dotted += (dotted.empty() ? "" : ".") + std::string(key);
  return at(source, dotted);
}

//! The filter on one service's transactions.
Json service_transactions(const std::string& service_name) {
  // The two term clauses are meant to be combined in a bool must, keeping only transaction events
  // of the named service.
  return Json::array({{{"term", {{"service.name", service_name}}}}, {{"term", {{"processor.event", "transaction"}}}}});
}

// The size and the sort field and order come straight from the query, so the caller's max_count
// caps the returned hits.
Json trace_search(const Json& must, const ElasticSearchApiProcessor::TraceQuery& query) {
  return {{"query", {{"bool", {{"must", must}}}}},
          {"size", query.max_count},
          {"sort", Json::array({{{query.sort_by, {{"order", query.sort_order}}}}})}};
}

//! The widget's axes from a Lens panel's attributes.
Json lens_widget(const Json& panel, const std::string& id) {
  // Columns live apart from the layers: each layer names a layerId, and its accessors are column
  // ids under datasourceStates.formBased.layers.<layerId>.columns.
  const Json& attributes = path(panel, {"embeddableConfig", "attributes"});
  const Json& state = at(attributes, "state");
  const Json& layers = path(state, {"visualization", "layers"});
  const Json& form_layers = path(state, {"datasourceStates", "formBased", "layers"});
  Json xaxis = Json::array(), yaxis = Json::array(), splits = Json::array();
  std::string first_split_field;
  // Resolves an accessor of a layer to its column description. A null or non-object result means
  // the column is absent, and callers skip it.
  auto column = [&](const Json& layer, const Json& accessor) -> const Json& {
    return path(form_layers, {text_of(at(layer, "layerId")), "columns", text_of(accessor)});
  };
  auto entry = [](const Json& accessor, const Json& col) {
    return Json{{"id", text_of(accessor)},
                {"label", text_of(at(col, "label"))},
                {"field", text_of(at(col, "sourceField"))},
                {"operation", text_of(at(col, "operationType"))}};
  };
  if (layers.is_array()) {
    for (const auto& layer : layers) {
      for (const auto& accessor : at(layer, "accessors")) {
        const Json& col = column(layer, accessor);
        // Accessors without a resolvable column are dropped rather than turned into empty entries.
        if (!col.is_object()) continue;
        Json y = entry(accessor, col);
        const Json& percentile = path(col, {"params", "percentile"});
        // A numeric percentile becomes text with ".0", e.g. 99 → "99.0", matching the percentile
        // keys Elasticsearch answers with.
        if (percentile.is_number()) y["percent"] = std::to_string(percentile.get<int>()) + ".0";
        yaxis.push_back(std::move(y));
      }
      if (const Json& x = at(layer, "xAccessor"); !x.is_null()) {
        if (const Json& col = column(layer, x); col.is_object()) xaxis.push_back(entry(x, col));
      }
      if (const Json& s = at(layer, "splitAccessor"); !s.is_null()) {
        if (const Json& col = column(layer, s); col.is_object()) {
          Json split = entry(s, col);
          // A split always carries a params object, {} when the column has none.
          split["params"] = at(col, "params").is_object() ? at(col, "params") : Json::object();
          // Only the first split's field is remembered, for the title fallback below.
          if (first_split_field.empty()) first_split_field = text_of(at(col, "sourceField"));
          splits.push_back(std::move(split));
        }
      }
    }
  }
  // The title falls back in order: the Lens attributes, the panel, "Chart of <first split field>",
  // and finally "Unnamed_<id>".
  std::string title = text_of(at(attributes, "title"));
  if (title.empty()) title = text_of(at(panel, "title"));
  if (title.empty() && !first_split_field.empty()) title = "Chart of " + first_split_field;
  if (title.empty()) title = "Unnamed_" + id;
  return {{"id", id},
          {"title", title},
          {"type", "lens"},
          {"configuration", {{"xaxis", xaxis}, {"yaxis", yaxis}, {"splits", splits}}}};
}

}  // namespace

// The shortened copy keeps error texts bounded for long names.
void check_index_name(std::string_view index) {
  const std::string shown = cut_for_log(index, 200);
  // A name made only of blanks is rejected here, which also guarantees that index.front() below
  // has a character to read.
  if (trim(index).empty()) throw ToolkitError("Invalid index name: it is empty");
  for (const char c : index) {
    // Any character at or below the space is refused, which covers blanks and control characters.
    // The listed characters could otherwise change the request path or query.
    if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '"' || static_cast<unsigned char>(c) <= ' ') {
      throw ToolkitError("Invalid index name '" + shown + "': it may not hold / \\ ? # \" or blanks");
    }
  }
  // The name may not start with "_" or "-", or begin with "..".
  if (index.front() == '_' || index.front() == '-' || index.substr(0, 2) == "..") {
    throw ToolkitError("Invalid index name '" + shown + "': it may not start with _, - or ..");
  }
}

// Maps a span in seconds to a histogram bucket size through kIntervalThresholds, e.g. 5000 seconds
// fails every threshold above 3'601, meets it and gives "5m".
std::string histogram_interval(int64_t seconds) {
  for (const auto& [threshold, interval] : kIntervalThresholds) {
    if (seconds >= threshold) return std::string(interval);
  }
  return std::string(kDefaultInterval);
}

// Parses "<digits><unit>" with a unit of s, m, h or d, e.g. "15m" → 900 and "2d" → 172800. A
// single character, a non-digit such as in "1.5h", zero, or an unknown unit gives nullopt.
std::optional<int64_t> interval_seconds(std::string_view interval) {
  if (interval.size() < 2) return std::nullopt;
  int64_t value = 0;
  for (const char c : interval.substr(0, interval.size() - 1)) {
    // Input is refused once the value passes 1'000'000'000 before another digit is added, which
    // keeps both the value and the later unit multiplication well within int64.
    if (c < '0' || c > '9' || value > 1'000'000'000) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return std::nullopt;
  switch (interval.back()) {
    case 's': return value;
    case 'm': return value * 60;
    case 'h': return value * 3600;
    case 'd': return value * 86400;
    default: return std::nullopt;
  }
}

// The connection is moved into the processor, whose methods all read it from connection_.
ElasticSearchApiProcessor::ElasticSearchApiProcessor(ElasticSearchConnection connection)
    : connection_(std::move(connection)) {
  // Missing parts default to https on port 9200. Any other explicit protocol is refused here,
  // before a URL is ever built.
  if (connection_.protocol.empty()) connection_.protocol = "https";
  if (connection_.port.empty()) connection_.port = "9200";
  if (connection_.protocol != "http" && connection_.protocol != "https") {
    throw ToolkitError("Elasticsearch protocol must be http or https");
  }
}

http::Url ElasticSearchApiProcessor::cluster_url() const {
  // The address is rebuilt from its parts on each call, so every request reflects the stored
  // connection.
  auto url = http::Url::parse(connection_.protocol + "://" + connection_.host + ":" + connection_.port);
  // A URL that parses but has no host gets its own "no host" message.
  if (!url || connection_.host.empty()) throw ToolkitError("Invalid Elasticsearch address: " + (url ? "no host" : url.error()));
  return std::move(*url);
}

http::Url ElasticSearchApiProcessor::kibana_url() const {
  auto url = http::Url::parse_host(connection_.kibana_host);
  if (!url) throw ToolkitError("Invalid Kibana address: " + url.error());
  return std::move(*url);
}

http::Headers ElasticSearchApiProcessor::cluster_headers() const {
  http::Headers headers = {{"Content-Type", "application/json"}};
  // An API key takes precedence over a username. With a key id, "id:key" is base64-encoded;
  // without one, the key is sent as given, taken to be already encoded.
  if (!connection_.api_key.empty()) {
    const std::string key = connection_.api_key_id.empty()
                                ? connection_.api_key
                                : base64_encode(connection_.api_key_id + ":" + connection_.api_key);
    headers.emplace_back("Authorization", "ApiKey " + key);
  } else if (!connection_.username.empty()) {
    // Basic credentials are sent only when no API key is set, and with none of either the request
    // goes unauthenticated.
    headers.emplace_back("Authorization",
                         "Basic " + base64_encode(connection_.username + ":" + connection_.password));
  }
  return headers;
}

http::Headers ElasticSearchApiProcessor::kibana_headers() const {
  http::Headers headers = cluster_headers();
  // Kibana's API takes the kbn-xsrf header on top of the cluster's headers and credentials.
  headers.emplace_back("kbn-xsrf", "true");
  return headers;
}

namespace {

// The phrase that names the expected answer in error texts for every saved-object search.
constexpr std::string_view kSavedObjects = "a page of saved objects";

//! Kibana's answer to a saved-object search: its objects under
//! `saved_objects`.
bool is_saved_objects(const Json& answer) {
  // Only the shape is checked: the objects inside are read with `at`, so a malformed object
  // degrades to empty fields.
  return answer.is_object() && answer.contains("saved_objects") && answer["saved_objects"].is_array();
}

//! The cluster's mapping answer: each matched index with its `mappings`
//! ({} when a pattern matches no index).
bool is_index_mapping(const Json& answer) {
  // An empty object passes, since all_of over no indices is true, which is how a pattern matching
  // nothing is accepted.
  if (!answer.is_object()) return false;
  return std::all_of(answer.begin(), answer.end(),
                     [](const Json& index) { return index.is_object() && at(index, "mappings").is_object(); });
}

}  // namespace

http::Response ElasticSearchApiProcessor::send_call(const std::string& method, http::Url url,
                                                    const http::Headers& headers, const std::optional<Json>& body,
                                                    std::string_view expected, std::string& described) const {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = headers;
  if (body) request.body = http::Body::json(*body);
  request.total_timeout = EXTERNAL_CALL_TIMEOUT;
  request.verify_tls = connection_.verify_certs;
  // The shared deadline, when set, may shorten the request's own timeout.
  if (deadline_) request = deadline_->bound(std::move(request));
  // The description is filled in before sending so that callers can prefix their own failures with
  // the same method and address.
  described = method + " " + request.url.describe();
  auto response = http::send(request);
  // A transport failure such as DNS, TLS or a timeout throws with the client's text. A non-success
  // status throws with the vendor's answer described.
  if (!response) throw ToolkitError(response.error().text);
  if (!response->success()) {
    throw ToolkitError(described + ": " + vendor_unexpected_answer_text("Elasticsearch", *response, expected));
  }
  return std::move(*response);
}

Json ElasticSearchApiProcessor::call(const std::string& method, http::Url url, const http::Headers& headers,
                                     const std::optional<Json>& body, std::string_view expected,
                                     const std::function<bool(const Json&)>& shaped) const {
  std::string described;
  const http::Response response = send_call(method, std::move(url), headers, body, expected, described);
  // The answer must parse and pass `shaped`, so an HTML page or a foreign JSON body fails instead
  // of being read as empty.
  Json answer = vendor_answer_or_throw(response, "Elasticsearch", expected, shaped, {response.status});
  // A success status can still carry failures that the answer itself reports, and those become
  // errors too.
  if (const std::string failure = elastic_search::search_answer_failure(answer, "Elasticsearch"); !failure.empty()) {
    throw ToolkitError(described + ": " + failure);
  }
  return answer;
}

bool ElasticSearchApiProcessor::test_connection() {
  // The test answers within its deadline whatever the cluster does.
  std::vector<std::string> indices;
  {
    // The inner block confines the test deadline to the fetch, so the empty check below runs
    // outside it.
    const ConnectionTestDeadline within_test(deadline_);
    indices = fetch_indices();
  }
  // A reachable cluster without indices still fails the test.
  if (indices.empty()) throw ToolkitError("Elasticsearch Connection Error:: No indices found in elasticsearch");
  return true;
}

std::vector<std::string> ElasticSearchApiProcessor::fetch_indices() {
  // Index name -> {"aliases": ...}; anything else is not the cluster's
  // answer (a proxy's, another service's), never "no indices".
  const Json aliases =
      call("GET", cluster_url().segment("_alias"), cluster_headers(), std::nullopt, "a list of indices",
           [](const Json& answer) {
             return answer.is_object() && std::all_of(answer.begin(), answer.end(), [](const Json& index) {
                      return index.is_object() && at(index, "aliases").is_object();
                    });
           });
  std::vector<std::string> names;
  // The index names are the top-level keys of the _alias answer, in the JSON object's iteration
  // order.
  for (auto item = aliases.begin(); item != aliases.end(); ++item) names.push_back(item.key());
  return names;
}

Json ElasticSearchApiProcessor::query(const std::string& index, const Json& body) {
  // The name is validated before any URL is built from it.
  check_index_name(index);
  try {
    return call("POST", cluster_url().segment(index).segment("_search"), cluster_headers(), body, "a search answer",
                [](const Json& answer) { return at(at(answer, "hits"), "hits").is_array(); });
  } catch (const ToolkitError& error) {
    const std::string text = error.what();
    // A missing index is matched on the error text and answered as an empty search with a total of
    // 0, so callers treat it as no hits. Every other failure is logged and rethrown.
    if (text.find("index_not_found_exception") != std::string::npos || text.find("no such index") != std::string::npos) {
      log_warning("Elasticsearch index '" + cut_for_log(index, 200) + "' not found: " + text);
      return {{"hits", {{"hits", Json::array()}, {"total", {{"value", 0}}}}}};
    }
    log_error("Exception occurred while fetching elasticsearch data with error: " + text);
    throw;
  }
}

AnswerItems ElasticSearchApiProcessor::query_hits(const std::string& index, const Json& body, std::size_t max_hits) {
  check_index_name(index);
  // Items are taken from hits.hits and capped at max_hits by the shape.
  const ItemsShape shape{{"hits", "hits"}, max_hits};
  try {
    std::string described;
    http::Response response =
        send_call("POST", cluster_url().segment(index).segment("_search"), cluster_headers(), body,
                  "a search answer", described);
    // The status is read before the response is moved into the item extraction.
    const long status = response.status;
    AnswerItems hits = vendor_items_or_throw(std::move(response), "Elasticsearch", "a search answer", shape, nullptr,
                                             {status});
    // Failures reported by the answer are checked on its part outside the items.
    if (const std::string failure = elastic_search::search_answer_failure(hits.rest(), "Elasticsearch");
        !failure.empty()) {
      throw ToolkitError(described + ": " + failure);
    }
    return hits;
  } catch (const ToolkitError& error) {
    const std::string text = error.what();
    if (text.find("index_not_found_exception") != std::string::npos || text.find("no such index") != std::string::npos) {
      log_warning("Elasticsearch index '" + cut_for_log(index, 200) + "' not found: " + text);
      // The empty answer is wrapped with the same shape, so callers see a missing index the way
      // query() shows it.
      return AnswerItems::of_tree({{"hits", {{"hits", Json::array()}, {"total", {{"value", 0}}}}}}, shape);
    }
    log_error("Exception occurred while fetching elasticsearch data with error: " + text);
    throw;
  }
}

Json ElasticSearchApiProcessor::get_cluster_health() {
  return call("GET", cluster_url().segments({"_cluster", "health"}), cluster_headers(), std::nullopt,
              "the cluster's health", [](const Json& answer) { return at(answer, "status").is_string(); });
}

Json ElasticSearchApiProcessor::get_nodes_stats(const std::string& node_id) {
  http::Url url = cluster_url().segment("_nodes");
  // Without a node id the path is _nodes/stats for every node; with one it is _nodes/<id>/stats.
  if (!node_id.empty()) url.segment(node_id);
  return call("GET", url.segment("stats"), cluster_headers(), std::nullopt, "the nodes' stats",
              [](const Json& answer) { return at(answer, "nodes").is_object(); });
}

Json ElasticSearchApiProcessor::get_cat_indices(const std::string& index_pattern) {
  http::Url url = cluster_url().segments({"_cat", "indices"});
  if (!index_pattern.empty()) {
    // The pattern is validated only when given; with none, every index is listed.
    check_index_name(index_pattern);
    url.segment(index_pattern);
  }
  // v and format=json make _cat answer with a JSON list instead of a text table.
  return call("GET", url.query("v", "true").query("format", "json"), cluster_headers(), std::nullopt,
              "a list of indices", is_json_list);
}

Json ElasticSearchApiProcessor::get_cat_thread_pool_search() {
  return call("GET", cluster_url().segments({"_cat", "thread_pool", "search"}).query("v", "true").query("format", "json"),
              cluster_headers(), std::nullopt, "a list of thread pools", is_json_list);
}

Json ElasticSearchApiProcessor::fetch_monitoring_cluster_stats(int64_t start, int64_t end,
                                                               const std::string& interval) {
  // The helpers build the aggregation pieces: max and sum of a field, and a per-second derivative
  // of a sibling metric by its bucket path.
  auto max_of = [](const char* field) { return Json{{"max", {{"field", field}}}}; };
  auto sum_of = [](const char* field) { return Json{{"sum", {{"field", field}}}}; };
  auto rate_of = [](const char* path_name) {
    return Json{{"derivative", {{"buckets_path", path_name}, {"unit", "second"}}}};
  };
  // Each bucket takes the largest cumulative counter seen, and the derivative turns the change
  // between buckets into a per-second rate. The range is in epoch seconds, with the start
  // inclusive and the end exclusive.
  const Json body = {
      {"size", 0},
      {"query", {{"range", {{"@timestamp", {{"gte", start}, {"lt", end}, {"format", "epoch_second"}}}}}}},
      {"aggs",
       {{"per_minute",
         {{"date_histogram", {{"field", "@timestamp"}, {"fixed_interval", interval}}},
          {"aggs",
           {{"query_total", max_of("indices_stats._all.total.search.query_total")},
            {"search_rate", rate_of("query_total")},
            {"index_total", max_of("indices_stats._all.total.indexing.index_total")},
            {"indexing_rate", rate_of("index_total")},
            {"index_primary", max_of("indices_stats._all.primaries.indexing.index_total")},
            {"indexing_rate_primary", rate_of("index_primary")},
            {"query_total_sum", sum_of("indices_stats._all.total.search.query_total")},
            {"query_time_sum", sum_of("indices_stats._all.total.search.query_time_in_millis")},
            {"index_primary_sum", sum_of("indices_stats._all.primaries.indexing.index_total")},
            {"index_time", sum_of("elasticsearch.index.primaries.indexing.index_time_in_millis")}}}}}}}};
  // Searches every monitoring index matched by the pattern, with call's default expectations.
  return call("POST", cluster_url().segment(".monitoring-es-*").segment("_search"), cluster_headers(), body);
}

Json ElasticSearchApiProcessor::apm_search(const std::string& index_pattern, const Json& body) const {
  check_index_name(index_pattern);
  return call("POST", cluster_url().segment(index_pattern).segment("_search"), cluster_headers(), body);
}

Json ElasticSearchApiProcessor::get_time_series_metrics(const std::string& service_name,
                                                        const std::string& time_window, std::optional<int64_t> start,
                                                        std::optional<int64_t> end, const std::string& interval,
                                                        const std::vector<std::string>& indices,
                                                        const std::string& transaction_type) {
  // A missing end means now, and a missing start is derived from time_window.
  const int64_t until = end ? *end : now_seconds();
  int64_t from = 0;
  if (start) {
    from = *start;
  } else {
    int64_t window = 3600;
    // Only windows ending in h or d are honoured, e.g. "2h" gives 7200 seconds before until. "30m"
    // or an unparsable value logs a warning and keeps the 3600-second default.
    const bool hours_or_days = !time_window.empty() && (time_window.back() == 'h' || time_window.back() == 'd');
    if (auto seconds = hours_or_days ? interval_seconds(time_window) : std::nullopt) {
      window = *seconds;
    } else {
      log_warning("Invalid time window format: " + time_window + ". Using default 1h window.");
    }
    from = until - window;
  }
  const auto bucket_seconds = interval_seconds(interval);
  // The interval must parse, since it divides each bucket's count into a throughput.
  if (!bucket_seconds) throw ToolkitError("Invalid interval: " + cut_for_log(interval, 100));
  Json must = Json::array({{{"term", {{"service.name", service_name}}}}, range_clause(apm_time(from), apm_time(until))});
  if (!transaction_type.empty()) must.push_back({{"term", {{"transaction.type", transaction_type}}}});
  const Json body = {{"size", 0},
                     {"query", {{"bool", {{"must", std::move(must)}}}}},
                     {"aggs", {{"time_series", apm_histogram(interval)}}}};
  // A pattern that fails is logged and the next tried; when none answered at
  // all, the last failure is the call's, never "no metrics".
  std::optional<std::string> failed;
  bool answered = false;
  for (const auto& pattern : indices) {
    try {
      const Json answer = apm_search(pattern, body);
      answered = true;
      // An answer without aggregations moves on to the next pattern. If every pattern answers that
      // way, the loop ends with an empty series.
      if (!at(answer, "aggregations").is_object()) continue;
      // The first pattern whose answer has aggregations wins, and later patterns are not searched.
      return points_of(path(answer, {"aggregations", "time_series", "buckets"}), *bucket_seconds);
    } catch (const std::exception& error) {
      log_error("Error querying metrics for index " + pattern + ": " + error.what());
      failed = error.what();
    }
  }
  // A failure is raised only when no pattern answered at all. One pattern answering without data
  // outweighs the others' failures.
  if (!answered && failed) throw ToolkitError(*failed);
  return Json::array();
}

Json ElasticSearchApiProcessor::get_service_metrics_by_transaction(const std::string& service_name, int64_t start,
                                                                   int64_t end, const std::string& interval,
                                                                   const std::string& index_pattern) {
  const auto bucket_seconds = interval_seconds(interval);
  // The bucket size is needed by points_of for each transaction's throughput.
  if (!bucket_seconds) throw ToolkitError("Invalid interval: " + cut_for_log(interval, 100));
  // Groups by the 50 most frequent transaction names within the range, each with its own date
  // histogram.
  const Json body = {
      {"size", 0},
      {"query",
       {{"bool",
         {{"must", Json::array({{{"term", {{"service.name", service_name}}}},
                                range_clause(apm_time(start), apm_time(end))})}}}}},
      {"aggs",
       {{"transactions",
         {{"terms", {{"field", "transaction.name"}, {"size", 50}}},
          {"aggs", {{"time_series", apm_histogram(interval)}}}}}}}};
  const Json answer = apm_search(index_pattern, body);
  Json transactions = Json::array();
  // Each name bucket carries its own time_series buckets, turned into points the same way as the
  // service-wide series.
  for (const auto& bucket : path(answer, {"aggregations", "transactions", "buckets"})) {
    transactions.push_back({{"transaction_name", text_of(at(bucket, "key"))},
                            {"series", points_of(path(bucket, {"time_series", "buckets"}), *bucket_seconds)}});
  }
  return transactions;
}

Json ElasticSearchApiProcessor::get_transaction_names_by_service(const std::string& service_name,
                                                                 std::optional<int64_t> start,
                                                                 std::optional<int64_t> end,
                                                                 const std::string& index_pattern) {
  // With no bounds given, the window is the 86400 seconds before until, and until defaults to now.
  const int64_t until = end ? *end : now_seconds();
  const int64_t from = start ? *start : until - 86400;
  const Json body = {
      {"size", 0},
      {"query",
       {{"bool",
         {{"must", Json::array({{{"term", {{"service.name", service_name}}}},
                                range_clause(apm_time(from), apm_time(until))})}}}}},
      {"aggs", {{"transaction_names", {{"terms", {{"field", "transaction.name"}, {"size", 1000}}}}}}}};
  const Json answer = apm_search(index_pattern, body);
  Json names = Json::array();
  std::set<std::string> seen;
  for (const auto& bucket : path(answer, {"aggregations", "transaction_names", "buckets"})) {
    std::string name = text_of(at(bucket, "key"));
    // Names already listed are skipped, so each name appears once with the count of its first
    // bucket.
    if (!seen.insert(name).second) continue;
    names.push_back({{"transaction_name", std::move(name)}, {"count", at(bucket, "doc_count")}});
  }
  return names;
}

Json ElasticSearchApiProcessor::get_traces_for_service(const TraceQuery& query) {
  Json must = Json::array({{{"term", {{"service.name", query.service_name}}}},
                           range_clause(apm_time(query.start), apm_time(query.end))});
  // The transaction name and the error-only filter narrow the search only when set.
  if (!query.transaction_name.empty()) must.push_back({{"term", {{"transaction.name", query.transaction_name}}}});
  if (query.error_only) must.push_back({{"term", {{"transaction.result", "error"}}}});
  Json answer = apm_search(query.index_pattern, trace_search(must, query));
  // The summary is computed from the returned hits, so it covers at most max_count traces, not
  // every match in the range.
  answer["summary"] = trace_summary(path(answer, {"hits", "hits"}));
  return answer;
}

Json ElasticSearchApiProcessor::get_traces_for_transaction(const TraceQuery& query) {
  Json must = Json::array({{{"term", {{"transaction.name", query.transaction_name}}}},
                           range_clause(apm_time(query.start), apm_time(query.end))});
  // Here the transaction name is required and the service is the optional filter, the reverse of
  // get_traces_for_service.
  if (!query.service_name.empty()) must.push_back({{"term", {{"service.name", query.service_name}}}});
  if (query.error_only) must.push_back({{"term", {{"transaction.result", "error"}}}});
  Json answer = apm_search(query.index_pattern, trace_search(must, query));
  const Json& hits = path(answer, {"hits", "hits"});
  Json summary = trace_summary(hits);
  struct Tally {
    int64_t total = 0, errors = 0;
  };
  std::map<std::string, Tally> services;
  std::map<std::string, int64_t> hours;
  if (hits.is_array()) {
    for (const auto& hit : hits) {
      const Json& source = at(hit, "_source");
      std::string service = text_of(path(source, {"service", "name"}));
      // Traces without a service name are tallied under "Unknown".
      Tally& tally = services[service.empty() ? "Unknown" : service];
      ++tally.total;
      if (text_of(path(source, {"transaction", "result"})) == "error") ++tally.errors;
      const std::string stamp = text_of(at(source, "@timestamp"));
      // Stamps of at least 13 characters are bucketed by hour: the first ten characters, a space,
      // characters 11–12 and ":00". Shorter stamps are left out of the distribution.
      if (stamp.size() >= 13) ++hours[stamp.substr(0, 10) + " " + stamp.substr(11, 2) + ":00"];
    }
  }
  std::vector<std::pair<std::string, Tally>> ranked(services.begin(), services.end());
  // Services are ranked by total, descending. The map's name order breaks ties, since the sort is
  // stable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
  Json breakdown = Json::array();
  for (const auto& [service, tally] : ranked) {
    breakdown.push_back({{"service", service},
                         {"total", tally.total},
                         {"errors", tally.errors},
                         {"success", tally.total - tally.errors},
                         {"error_rate", round2(static_cast<double>(tally.errors) / static_cast<double>(tally.total) * 100.0)}});
  }
  summary["services_breakdown"] = std::move(breakdown);
  Json distribution = Json::object();
  // Hour keys come from a std::map, so they are added to the distribution in text order.
  for (const auto& [hour, count] : hours) distribution[hour] = count;
  summary["time_distribution"] = std::move(distribution);
  answer["summary"] = std::move(summary);
  return answer;
}

Json ElasticSearchApiProcessor::get_dashboard_by_name(const std::string& dashboard_name) {
  http::Url url = kibana_url().segments({"api", "saved_objects", "_find"});
  // Asks for up to 1000 dashboards in one page, and only that page is searched for the name.
  url.query("type", "dashboard").query("fields", "title").query("fields", "panelsJSON").query("fields", "attributes");
  url.query("per_page", "1000");
  const Json answer = call("GET", std::move(url), kibana_headers(), std::nullopt, kSavedObjects, is_saved_objects);
  for (const auto& object : at(answer, "saved_objects")) {
    const Json& attributes = at(object, "attributes");
    // Titles must match exactly, and the first match is used.
    if (text_of(at(attributes, "title")) != dashboard_name) continue;
    Json widgets = Json::array();
    // panelsJSON is a JSON array stored as a string. If it fails to parse or is not an array, the
    // dashboard comes back with no widgets.
    auto panels = http::parse_json(text_of(at(attributes, "panelsJSON")));
    if (panels && panels->is_array()) {
      for (const auto& panel : *panels) {
        // The panel's index serves as its id, falling back to its own id.
        std::string id = text_of(at(panel, "panelIndex"));
        if (id.empty()) id = text_of(at(panel, "id"));
        const std::string type = text_of(at(panel, "type"));
        if (type == "lens") {
          widgets.push_back(lens_widget(panel, id));
        } else {
          std::string title = text_of(at(panel, "title"));
          // Non-Lens panels keep their type and title but get empty axes, since only Lens
          // attributes are read.
          widgets.push_back({{"id", id},
                             {"title", title.empty() ? "Unnamed_" + id : title},
                             {"type", type},
                             {"configuration",
                              {{"xaxis", Json::array()}, {"yaxis", Json::array()}, {"splits", Json::array()}}}});
        }
      }
    }
    return {{"id", at(object, "id")},
            {"title", dashboard_name},
            {"description", text_of(at(attributes, "description"))},
            {"widgets", std::move(widgets)}};
  }
  // An unknown dashboard name gives an empty object, not an error.
  return Json::object();
}

Json ElasticSearchApiProcessor::get_elasticsearch_query_for_widget(const Json& widget, int64_t start_ms,
                                                                   int64_t end_ms) {
  // Only the first split, x-axis and y-axis entries shape the query. Aggregations nest from the
  // terms split outward, then the date histogram, then the metric.
  const Json& configuration = at(widget, "configuration");
  Json query = {{"size", 0},
                {"query",
                 {{"range", {{"@timestamp", {{"gte", start_ms}, {"lt", end_ms}, {"format", "epoch_millis"}}}}}}},
                {"aggs", Json::object()}};
  const Json& split = first_of(at(configuration, "splits"));
  const Json& x = first_of(at(configuration, "xaxis"));
  const Json& y = first_of(at(configuration, "yaxis"));
  Json leaf = Json::object();
  if (y.is_object()) {
    const std::string operation = text_of(at(y, "operation"));
    std::string field = text_of(at(y, "field"));
    // The metric is named from the operation and field with dots replaced, e.g. "avg" on
    // "transaction.duration.us" gives "avg_transaction_duration_us".
    std::string name = operation + "_" + field;
    std::replace(name.begin(), name.end(), '.', '_');
    Json metric;
    // count becomes value_count, median a 50th percentile and percentile a 95th. The other listed
    // operations pass through as aggregation types with the field.
    if (operation == "count") metric = {{"value_count", {{"field", field}}}};
    else if (operation == "median") metric = {{"percentiles", {{"field", field}, {"percents", {50}}}}};
    else if (operation == "percentile") metric = {{"percentiles", {{"field", field}, {"percents", {95}}}}};
    else if (operation == "sum" || operation == "avg" || operation == "min" || operation == "max" ||
             operation == "cardinality" || operation == "terms" || operation == "date_histogram")
      metric = {{operation, {{"field", field}}}};
    // An operation outside the list adds no metric, so the leaf stays empty.
    if (!metric.is_null()) leaf[name] = std::move(metric);
  }
  Json inner = leaf;
  if (x.is_object() && text_of(at(x, "operation")) == "date_histogram") {
    const int64_t span = end_ms - start_ms;
    // The bucket size follows the span in milliseconds, e.g. a two-hour span of 7'200'000 is past
    // 3'600'000 and within 86'400'000, so it gets "5m".
    const char* interval = span <= 3'600'000 ? "30s" : span <= 86'400'000 ? "5m" : span <= 604'800'000 ? "1h" : "1d";
    // extended_bounds and min_doc_count 0 make the histogram cover the whole range with empty
    // buckets included.
    Json histogram = {{"date_histogram",
                       {{"field", text_of(at(x, "field"))},
                        {"fixed_interval", interval},
                        {"min_doc_count", 0},
                        {"extended_bounds", {{"min", start_ms}, {"max", end_ms}}},
                        {"format", "epoch_millis"}}}};
    if (!leaf.empty()) histogram["aggs"] = leaf;
    inner = {{"per_interval", std::move(histogram)}};
  }
  if (split.is_object() && text_of(at(split, "operation")) == "terms") {
    const Json& size = path(split, {"params", "size"});
    // The split's size is used when it is numeric; otherwise the ten most frequent terms are
    // taken.
    Json services = {{"terms", {{"field", text_of(at(split, "field"))}, {"size", size.is_number() ? size : Json(10)}}}};
    if (!inner.empty()) services["aggs"] = inner;
    query["aggs"] = {{"services", std::move(services)}};
  } else {
    // Without a terms split, the histogram or the bare metric is the query's aggregation.
    query["aggs"] = inner;
  }
  return query;
}

Json ElasticSearchApiProcessor::execute_elasticsearch_query(const Json& query) {
  try {
    // The search goes to _search with no index, so it covers whatever indices the cluster searches
    // by default.
    return call("POST", cluster_url().segment("_search"), cluster_headers(), query);
  } catch (const std::exception& error) {
    // A failure becomes an {"error": ...} object instead of an exception, so one widget's failure
    // leaves the others' data intact.
    return {{"error", error.what()}};
  }
}

Json ElasticSearchApiProcessor::get_dashboard_widget_data(const std::string& dashboard_name, int64_t start,
                                                          int64_t end) {
  const Json dashboard = get_dashboard_by_name(dashboard_name);
  Json widgets = Json::array();
  for (const auto& widget : at(dashboard, "widgets")) {
    if (text_of(at(widget, "type")) != "lens") continue;
    // Start and end are seconds here and milliseconds in the widget query, e.g. 1'700 becomes
    // 1'700'000.
    Json data = execute_elasticsearch_query(get_elasticsearch_query_for_widget(widget, start * 1000, end * 1000));
    // Each Lens widget is returned with its data attached; other widget types are left out.
    Json entry = widget;
    entry["data"] = std::move(data);
    widgets.push_back(std::move(entry));
  }
  return widgets;
}

Json ElasticSearchApiProcessor::saved_objects(const std::string& type, std::initializer_list<std::string_view> fields,
                                              int page_size, std::string* cut, size_t bound,
                                              const std::function<std::optional<Json>(const Json&)>& entry) {
  // Kibana pages its saved objects: the walk reads pages until it has the
  // total or a page comes back short, within one bound for the whole walk.
  extractors::WalkBound walk(type == "dashboard" ? "dashboards" : "index patterns", bound);
  // seen counts every object read, including those `entry` drops, so the stop test compares
  // Kibana's own count with its total.
  Json listed = Json::array();
  size_t seen = 0;
  std::optional<std::string> first_page_failure;
  try {
    for (int page = 1;; ++page) {
      // Each page is read through the walk, so the bound covers the whole listing, not each page.
      const Json answer = walk.read_page([&] {
        http::Url url = kibana_url().segments({"api", "saved_objects", "_find"});
        url.query("type", type);
        for (const auto field : fields) url.query("fields", field);
        url.query("per_page", std::to_string(page_size)).query("page", std::to_string(page));
        try {
          return call("GET", std::move(url), kibana_headers(), std::nullopt, kSavedObjects, is_saved_objects);
        } catch (const std::exception& error) {
          // Only a first-page failure is remembered, so the catch below can tell a failed listing
          // from a failure after some pages.
          if (page == 1) first_page_failure = error.what();
          throw;
        }
      });
      const Json& objects = at(answer, "saved_objects");
      const Json& total = at(answer, "total");
      seen += objects.size();
      for (size_t i = 0; i < objects.size(); ++i) {
        auto item = entry(objects[i]);
        if (!item) continue;
        // When the walk admits no more items, the number still unlisted is reported from Kibana's
        // total, e.g. a total of 250 with 100 kept cuts 150.
        if (!walk.admit()) {
          if (total.is_number_unsigned() && total.get<size_t>() > walk.kept()) walk.cut(total.get<size_t>() - walk.kept());
          walk.cut();
        }
        listed.push_back(std::move(*item));
      }
      // The walk stops once Kibana's total is reached or a page comes back short of page_size,
      // whichever comes first.
      if ((total.is_number() && seen >= total.get<size_t>()) || objects.size() < static_cast<size_t>(page_size)) break;
    }
  } catch (const extractors::WalkPageFailed& failed) {
    // The first page failing is the listing's failure, in Kibana's words; a
    // later one keeps what was listed when the caller takes the cut.
    if (first_page_failure) throw ToolkitError(*first_page_failure);
    // Without a cut pointer the caller wants no partial list, so the failure propagates.
    if (cut == nullptr) throw;
    *cut = failed.what();
  } catch (const extractors::ExtractionCut& stopped) {
    // A bound that stops the walk is reported through cut when the caller takes one, keeping what
    // was listed so far.
    if (cut == nullptr) throw;
    *cut = stopped.what();
  }
  return listed;
}

Json ElasticSearchApiProcessor::list_all_dashboards(std::string* cut, size_t bound) {
  // Every dashboard is kept, since this entry never returns nullopt.
  try {
    return saved_objects("dashboard", {"title", "description"}, kDashboardPageSize, cut, bound,
                         [](const Json& object) -> std::optional<Json> {
                           const Json& attributes = at(object, "attributes");
                           return Json{{"id", at(object, "id")},
                                       {"title", text_of(at(attributes, "title"))},
                                       {"description", text_of(at(attributes, "description"))}};
                         });
  } catch (const std::exception& error) {
    // A refused key or a failing Kibana is the listing's failure, never "no
    // dashboards".
    log_error("Error listing Kibana dashboards: " + std::string(error.what()));
    throw;
  }
}

Json ElasticSearchApiProcessor::list_all_index_patterns(std::string* cut, size_t bound) {
  // Without a configured Kibana host the listing is empty and nothing is called.
  if (connection_.kibana_host.empty()) {
    log_warning("Kibana host not configured, cannot fetch index patterns");
    return Json::array();
  }
  try {
    Json patterns = saved_objects("index-pattern", {"title", "timeFieldName", "name"}, kIndexPatternPageSize, cut,
                                  bound, [](const Json& object) -> std::optional<Json> {
                                    const Json& attributes = at(object, "attributes");
                                    const std::string id = text_of(at(object, "id"));
                                    const std::string title = text_of(at(attributes, "title"));
                                    // Patterns missing an id or a title are dropped. Their time
                                    // field and name pass through as Kibana gives them, null
                                    // included.
                                    if (id.empty() || title.empty()) return std::nullopt;
                                    return Json{{"id", id},
                                                {"title", title},
                                                {"time_field_name", at(attributes, "timeFieldName")},
                                                {"name", at(attributes, "name")}};
                                  });
    log_info("Successfully fetched " + std::to_string(patterns.size()) + " index patterns from Kibana");
    return patterns;
  } catch (const std::exception& error) {
    log_error("Error fetching index patterns from Kibana: " + std::string(error.what()));
    throw;
  }
}

Json ElasticSearchApiProcessor::get_index_pattern_mapping(const std::string& index_pattern_title) {
  const std::string shown = cut_for_log(index_pattern_title, 200);
  check_index_name(index_pattern_title);
  // The request is built here rather than through call so that the body of a 404 can be inspected
  // before it counts as a failure.
  http::Request request =
      http::Request::get(cluster_url().segment(index_pattern_title).segment("_mapping"));
  // Kibana's headers carry the same credentials as the cluster's, plus kbn-xsrf.
  request.headers = kibana_headers();
  request.total_timeout = EXTERNAL_CALL_TIMEOUT;
  request.verify_tls = connection_.verify_certs;
  auto response = http::send(request);
  if (!response) {
    log_error("Error fetching mapping for index pattern '" + shown + "': " + response.error().text);
    throw ToolkitError(response.error().text);
  }
  // No index matches the pattern: nothing to map, which is no failure. Only
  // the cluster's own "no such index" counts: a 404 of another kind (a wrong
  // address, a proxy's page) is the failure below.
  if (response->status == 404 && response->body.find("index_not_found_exception") != std::string::npos) {
    log_warning("No indices found matching pattern '" + shown + "' (404 response)");
    return Json::object();
  }
  // An authentication refusal is only logged here and still fails below, since its body is not a
  // mapping.
  if (response->status == 401 || response->status == 403) {
    log_error("Authentication error for index pattern '" + shown + "': status " + std::to_string(response->status));
    log_error("Please check if the API key is valid and has the required permissions for accessing mappings");
  }
  // A refused key, a failing cluster, a page, an empty body or JSON of
  // another shape is a failure, never an empty mapping.
  try {
    // With no shape-check override, is_index_mapping accepts {} but refuses any body that is not
    // index-to-mappings.
    return vendor_answer_or_throw(*response, "Elasticsearch", "an index mapping", is_index_mapping);
  } catch (const ToolkitError& error) {
    log_error("Error fetching mapping for index pattern '" + shown + "': " + error.what());
    throw;
  }
}

Json ElasticSearchApiProcessor::list_all_services(const std::string& index_pattern) {
  try {
    // Lists up to 1000 service names with their document counts, over the whole index pattern with
    // no time range.
    const Json body = {{"size", 0}, {"aggs", {{"services", {{"terms", {{"field", "service.name"}, {"size", 1000}}}}}}}};
    const Json answer = apm_search(index_pattern, body);
    Json services = Json::array();
    for (const auto& bucket : path(answer, {"aggregations", "services", "buckets"})) {
      services.push_back({{"name", text_of(at(bucket, "key"))}, {"count", at(bucket, "doc_count")}});
    }
    return services;
  } catch (const std::exception& error) {
    log_error("Error listing APM services: " + std::string(error.what()));
    throw;
  }
}

Json ElasticSearchApiProcessor::get_document(const std::string& index, const std::string& doc_id) {
  check_index_name(index);
  // The id is checked to be non-empty; it is added as a path segment after _doc.
  if (doc_id.empty()) throw ToolkitError("Invalid document id: it is empty");
  http::Url url = cluster_url().segment(index).segment("_doc").segment(doc_id);
  // preference=_primary_first asks for the primary shard copy first.
  url.query("preference", "_primary_first");
  return call("GET", std::move(url), cluster_headers());
}

Json ElasticSearchApiProcessor::get_unique_url_paths_for_service(const std::string& service_name,
                                                                 const std::string& index_pattern) {
  try {
    // The 1000 most frequent url.path values among the service's transactions are listed, and an
    // empty key is skipped.
    const Json body = {{"size", 0},
                       {"query", {{"bool", {{"must", service_transactions(service_name)}}}}},
                       {"aggs", {{"unique_paths", {{"terms", {{"field", "url.path"}, {"size", 1000}}}}}}}};
    const Json answer = apm_search(index_pattern, body);
    Json paths = Json::array();
    for (const auto& bucket : path(answer, {"aggregations", "unique_paths", "buckets"})) {
      std::string url_path = text_of(at(bucket, "key"));
      if (!url_path.empty()) paths.push_back(std::move(url_path));
    }
    return paths;
  } catch (const std::exception& error) {
    log_error("Error fetching URL paths for service " + cut_for_log(service_name, 200) + ": " + error.what());
    throw;
  }
}

Json ElasticSearchApiProcessor::get_trace_ids_for_service_and_path(const std::string& service_name,
                                                                   const std::string& url_path, int64_t limit,
                                                                   const std::string& index_pattern) {
  // The limit also sets the search size, so it must lie in [1, kMaxTraceIds].
  if (limit < 1 || limit > kMaxTraceIds) {
    throw ToolkitError("limit must be between 1 and " + std::to_string(kMaxTraceIds));
  }
  Json must = service_transactions(service_name);
  must.push_back({{"term", {{"url.path", url_path}}}});
  // Only trace.id is fetched from each hit, to keep the answer small.
  const Json body = {{"size", limit},
                     {"_source", Json::array({"trace.id"})},
                     {"query", {{"bool", {{"must", std::move(must)}}}}}};
  try {
    const Json answer = apm_search(index_pattern, body);
    Json ids = Json::array();
    std::set<std::string> seen;
    for (const auto& hit : path(answer, {"hits", "hits"})) {
      std::string id = text_of(source_member(at(hit, "_source"), {"trace", "id"}));
      // Ids are kept in hit order, and each id appears once even when several transactions share a
      // trace.
      if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
    }
    return ids;
  } catch (const std::exception& error) {
    log_error("Error fetching trace ids for service " + cut_for_log(service_name, 200) + ": " + error.what());
    throw;
  }
}

Json ElasticSearchApiProcessor::get_downstream_calls_for_trace(const std::string& trace_id,
                                                               const std::string& index_pattern) {
  // Up to 1000 spans of the trace that have a destination are fetched, each with only the fields
  // read below.
  const Json body = {
      {"size", 1000},
      {"_source", Json::array({"span", "destination", "service.name", "url.original"})},
      {"query",
       {{"bool",
         {{"must", Json::array({{{"term", {{"trace.id", trace_id}}}},
                                {{"term", {{"processor.event", "span"}}}},
                                {{"exists", {{"field", "span.destination"}}}}})}}}}}};
  try {
    const Json answer = apm_search(index_pattern, body);
    using Call = std::array<std::string, 5>;  // service, type, name, resource, path
    // The set drops repeated calls and orders the list by service, then type, name, resource and
    // path.
    std::set<Call> calls;
    for (const auto& hit : path(answer, {"hits", "hits"})) {
      const Json& source = at(hit, "_source");
      const Json& destination = source_member(source, {"span", "destination", "service"});
      std::string type = text_of(at(destination, "type"));
      // The destination's own type is preferred, falling back to the span's type.
      if (type.empty()) type = text_of(source_member(source, {"span", "type"}));
      calls.insert({text_of(source_member(source, {"service", "name"})), std::move(type),
                    text_of(at(destination, "name")), text_of(at(destination, "resource")),
                    text_of(source_member(source, {"url", "original"}))});
    }
    Json list = Json::array();
    for (const auto& [service, type, name, resource, url_path] : calls) {
      list.push_back({{"service", service},
                      {"type", type},
                      {"name", name},
                      {"resource", resource},
                      {"path", url_path},
                      {"trace_id", trace_id}});
    }
    // Each entry repeats the trace id so that lists from several traces can be merged.
    return list;
  } catch (const std::exception& error) {
    log_error("Error fetching downstream calls for trace " + cut_for_log(trace_id, 200) + ": " + error.what());
    throw;
  }
}

}  // namespace morvane::toolkit
