/*
 * Implements the basic-auth REST processor for an OpenSearch cluster. The constructor fixes a base
 * URL, and each call re-parses it in url(). fetch adds path segments and, for _cat listings,
 * format=json. make_request hands the request to send_checked, which adds headers, auth, the
 * time-out and any deadline, then throws on transport failure or a non-2xx status. make_request
 * then checks the decoded answer's shape and any in-body search failure. query_hits takes the same
 * path but reads hits in place, keeping at most max_hits. Each layer logs its failure and rethrows
 * the original exception.
 */
#include "families/elastic/open_search_api_processor.h"

#include <utility>

#include "common/storage/base64.h"
#include "common/text.h"
#include "core/errors.h"
#include "core/framework/http_calls.h"
#include "core/utils/vendor_failure.h"
#include "families/elastic/elastic_search_api_processor.h"
#include "families/elastic/result_shapes.h"
#include "core/settings.h"
#include "core/utils/toolkit_log.h"

namespace morvane::toolkit {

// Passing check_index_name is not enough for a delete. Any '*' or ',' anywhere in the name, or the
// name "_all", also throws. For example, "logs-*" and "a,b" both fail. The message cuts the name
// to 200 characters.
void check_single_index(std::string_view index) {
  check_index_name(index);
  if (index.find_first_of("*,") != std::string_view::npos || index == "_all") {
    throw ToolkitError("Refusing to delete '" + cut_for_log(index, 200) +
                       "': name exactly one index, without wildcards or lists");
  }
}

OpenSearchApiProcessor::OpenSearchApiProcessor(std::string protocol, std::string host, std::string username,
                                               std::string password, bool verify_certs, std::string port)
    : username_(std::move(username)), password_(std::move(password)), verify_certs_(verify_certs) {
  if (protocol.empty()) protocol = "https";
  if (protocol != "http" && protocol != "https") throw ToolkitError("OpenSearch protocol must be http or https");
  base_url_ = protocol + "://" + host + (port.empty() ? "" : ":" + port);
  if (!verify_certs_) log_warning("OpenSearch: TLS certificates are not verified for " + base_url_);
}

// The base URL is parsed on every call rather than stored. A malformed host therefore throws at
// the first request, not in the constructor.
http::Url OpenSearchApiProcessor::url() const {
  auto parsed = http::Url::parse(base_url_);
  if (!parsed) throw ToolkitError("Invalid OpenSearch address: " + parsed.error());
  return std::move(*parsed);
}

http::Response OpenSearchApiProcessor::send_checked(const std::string& method, http::Url address,
                                                    const std::optional<Json>& body, const CallDeadline* deadline,
                                                    std::string& described) const {
  http::Request request;
  request.method = method;
  request.url = std::move(address);
  request.headers = {{"Content-Type", "application/json"}};
  // The Authorization header is added only when a username is set, so a password on its own is
  // never sent. The header value is the base64 of "user:pass".
  if (!username_.empty()) {
    request.headers.emplace_back("Authorization", "Basic " + base64_encode(username_ + ":" + password_));
  }
  if (body) request.body = http::Body::json(*body);
  request.total_timeout = EXTERNAL_CALL_TIMEOUT;
  request.verify_tls = verify_certs_;
  // The deadline is applied last, after the default total time-out and TLS setting are already on
  // the request.
  if (deadline != nullptr) request = deadline->bound(std::move(request));
  // described is filled before sending and handed back through the out-parameter. Callers use it
  // to prefix failures found after a 2xx answer.
  described = method + " " + request.url.describe();
  auto response = http::send(request);
  // A transport failure throws only the client's error text, without the method or address.
  if (!response) throw ToolkitError(response.error().text);
  // A non-2xx answer throws text such as "GET <address>: status 404: <detail>". The ": <detail>"
  // part is dropped when vendor_failure_detail finds nothing.
  if (!response->success()) {
    const std::string detail = vendor_failure_detail(*response);
    throw ToolkitError(described + ": status " + std::to_string(response->status) +
                       (detail.empty() ? std::string() : ": " + detail));
  }
  return std::move(*response);
}

Json OpenSearchApiProcessor::make_request(const std::string& method, http::Url address, const std::optional<Json>& body,
                                          std::string_view expected, const std::function<bool(const Json&)>& shaped,
                                          const CallDeadline* deadline) const {
  try {
    std::string described;
    const http::Response response = send_checked(method, std::move(address), body, deadline, described);
    Json answer = vendor_answer_or_throw(response, "OpenSearch", expected, shaped, {response.status});
    // A 2xx answer that passed the shape check can still report a failure in its body. Non-empty
    // failure text throws, prefixed with described.
    if (const std::string failure = elastic_search::search_answer_failure(answer, "OpenSearch"); !failure.empty()) {
      throw ToolkitError(described + ": " + failure);
    }
    return answer;
  } catch (const std::exception& error) {
    log_error("OpenSearchApiProcessor._make_request:: Error making request to OpenSearch: " +
              std::string(error.what()));
    throw;
  }
}

Json OpenSearchApiProcessor::fetch(std::string_view operation, std::string_view what,
                                   std::initializer_list<std::string_view> segments, bool cat_json,
                                   std::string_view expected, const std::function<bool(const Json&)>& shaped,
                                   const CallDeadline* deadline) const {
  try {
    http::Url address = url().segments(segments);
    // The _cat endpoints need format=json to answer JSON rows instead of plain text.
    if (cat_json) address.query("format", "json");
    return make_request("GET", std::move(address), std::nullopt, expected, shaped, deadline);
  } catch (const std::exception& error) {
    log_error("OpenSearchApiProcessor." + std::string(operation) + ":: Exception occurred while fetching " +
              std::string(what) + " for host: " + base_url_ + " with error: " + error.what());
    throw;
  }
}

bool OpenSearchApiProcessor::test_connection() {
  // The cluster's own answer is a list of index rows; the test answers
  // within its deadline whatever the cluster does.
  const CallDeadline deadline(kConnectionTestDeadline);
  const Json indices =
      fetch("test_connection", "indices", {"_cat", "indices"}, true, "a list of indices",
            [](const Json& answer) { return answer.is_array(); }, &deadline);
  // The shape check has already required an array, so this line rejects only an empty listing. A
  // reachable cluster with no indices therefore fails the test.
  if (indices.is_array() && !indices.empty()) return true;
  throw ToolkitError("OpenSearchApiProcessor.test_connection:: Connection Error. No indices found for host: " +
                     base_url_);
}

Json OpenSearchApiProcessor::query(const std::string& index, const Json& body) {
  // The name is checked before the try, so an invalid name throws without this method's log line.
  check_index_name(index);
  try {
    // A list of hits, empty or not, is the cluster's answer; anything else
    // (a proxy's, another service's) is no "no data".
    return make_request("POST", url().segment(index).segment("_search"), body, "a search answer",
                        [](const Json& answer) {
                          return elastic_search::at(elastic_search::at(answer, "hits"), "hits").is_array();
                        });
  } catch (const std::exception& error) {
    log_error("OpenSearchApiProcessor.query:: Exception occurred while querying index for host: " + base_url_ +
              " with error: " + error.what());
    throw;
  }
}

AnswerItems OpenSearchApiProcessor::query_hits(const std::string& index, const Json& body, std::size_t max_hits) {
  check_index_name(index);
  try {
    std::string described;
    try {
      // No deadline is passed, so only the default external-call time-out bounds the search.
      http::Response response = send_checked("POST", url().segment(index).segment("_search"), body, nullptr, described);
      // The status is saved first because the response is moved into vendor_items_or_throw below.
      const long status = response.status;
      // A list of hits, empty or not, is the cluster's answer, read in place.
      AnswerItems hits = vendor_items_or_throw(std::move(response), "OpenSearch", "a search answer",
                                               ItemsShape{{"hits", "hits"}, max_hits}, nullptr, {status});
      // The in-body failure check runs on hits.rest(), the answer apart from the hits read in
      // place.
      if (const std::string failure = elastic_search::search_answer_failure(hits.rest(), "OpenSearch");
          !failure.empty()) {
        throw ToolkitError(described + ": " + failure);
      }
      return hits;
    } catch (const std::exception& error) {
      log_error("OpenSearchApiProcessor._make_request:: Error making request to OpenSearch: " +
                std::string(error.what()));
      throw;
    }
  } catch (const std::exception& error) {
    log_error("OpenSearchApiProcessor.query:: Exception occurred while querying index for host: " + base_url_ +
              " with error: " + error.what());
    throw;
  }
}

Json OpenSearchApiProcessor::get_node_stats() { return fetch("get_node_stats", "node stats", {"_nodes", "stats"}); }
Json OpenSearchApiProcessor::get_index_stats() { return fetch("get_index_stats", "index stats", {"_stats"}); }

std::vector<std::string> OpenSearchApiProcessor::fetch_indices() {
  // Index name -> {"aliases": ...}; anything else is not the cluster's
  // answer, never "no indices".
  const Json aliases = fetch("fetch_indices", "indices", {"_alias"}, false, "a list of indices", is_json_object);
  std::vector<std::string> names;
  // Only the keys, which are the index names, are kept, in the answer object's iteration order.
  // The alias values are dropped.
  for (auto item = aliases.begin(); item != aliases.end(); ++item) names.push_back(item.key());
  return names;
}

Json OpenSearchApiProcessor::delete_index(const std::string& index) {
  // A refused name throws before the try, so it is not logged as a delete failure.
  check_single_index(index);
  try {
    // The default shape check accepts any JSON body on a 2xx answer.
    return make_request("DELETE", url().segment(index));
  } catch (const std::exception& error) {
    log_error("OpenSearchApiProcessor.delete_index:: Exception occurred while deleting index for host: " + base_url_ +
              " with error: " + error.what());
    throw;
  }
}

Json OpenSearchApiProcessor::get_cluster_health() {
  // A health answer counts as the cluster's only when it carries a string "status".
  return fetch("get_cluster_health", "cluster health", {"_cluster", "health"}, false, "the cluster's health",
               [](const Json& answer) { return elastic_search::at(answer, "status").is_string(); });
}
Json OpenSearchApiProcessor::get_cluster_settings() {
  return fetch("get_cluster_settings", "cluster settings", {"_cluster", "settings"});
}
Json OpenSearchApiProcessor::get_cluster_stats() {
  return fetch("get_cluster_stats", "cluster stats", {"_cluster", "stats"});
}
Json OpenSearchApiProcessor::get_index_and_shard_recoveries() {
  return fetch("get_index_and_shard_recoveries", "index and shard recoveries", {"_recovery"});
}
Json OpenSearchApiProcessor::get_pending_tasks() {
  return fetch("get_pending_tasks", "pending tasks", {"_cluster", "pending_tasks"});
}
Json OpenSearchApiProcessor::get_tasks() { return fetch("get_tasks", "tasks", {"_tasks"}); }
Json OpenSearchApiProcessor::get_indices() {
  // The _cat rows are wrapped under "api_response". get_shards wraps its rows the same way.
  return {{"api_response", fetch("get_indices", "indices", {"_cat", "indices"}, true)}};
}
Json OpenSearchApiProcessor::get_shards() {
  return {{"api_response", fetch("get_shards", "shards", {"_cat", "shards"}, true)}};
}

}  // namespace morvane::toolkit
