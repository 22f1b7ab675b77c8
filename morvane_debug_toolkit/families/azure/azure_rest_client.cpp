/*
 * Sends Azure Resource Manager and Log Analytics requests for one subscription and reads their
 * answers. Addresses are built from the management endpoint, either under the subscription or from
 * a resource id, and each one carries an api-version taken from a fixed table. Requests carry a
 * bearer token from one of two token sources, one scoped to the management endpoint and one to Log
 * Analytics; if a deadline is set, it bounds every request. Only a JSON object counts as an
 * answer, and every failure becomes an AzureAPIError or AzureAuthError. Listings follow nextLink
 * pages under a WalkBound, which is either shared by the caller or the listing's own; a failure
 * after items were read becomes an AzureListingCut that carries those items.
 */
#include "families/azure/azure_rest_client.h"

#include <exception>
#include <utility>

#include "common/text.h"
#include "core/framework/extractor_helpers.h"
#include "core/framework/http_calls.h"
#include "core/framework/walk_bound.h"
#include "core/utils/vendor_failure.h"

namespace morvane::toolkit {

namespace {

// An area missing from the table throws ToolkitError before any request is built, so no address
// ever goes out without an api-version.
std::string version_of(std::string_view area) {
  const auto& versions = azure_api_versions();
  const auto found = versions.find(area);
  if (found == versions.end()) throw ToolkitError("No Azure api-version for " + std::string(area));
  return found->second;
}

// Status 0 in this error, as in every AzureAPIError thrown below with 0, marks a failure found
// before the service answered.
http::Url parse_base(const std::string& base) {
  auto url = http::Url::parse(base);
  if (!url) throw AzureAPIError(0, "the Azure address is not usable: " + url.error());
  return std::move(*url);
}

// This is run after the segments are appended, so a segment the address cannot carry stops the
// call here instead of reaching the network.
void check_usable(const http::Url& url, std::string_view what) {
  if (!url.problem().empty()) throw AzureAPIError(0, std::string(what) + " is not usable: " + url.problem());
}

}  // namespace

// The table is a function-local static, built once on first use; std::less<> lets version_of look
// an area up by string_view without building a string.
const std::map<std::string, std::string, std::less<>>& azure_api_versions() {
  static const std::map<std::string, std::string, std::less<>> versions = {
      {"resources", "2021-04-01"},       {"resource_groups", "2021-04-01"}, {"aks", "2024-01-01"},
      {"compute", "2024-03-01"},         {"storage", "2023-05-01"},         {"sql", "2021-11-01"},
      {"cosmos", "2023-11-15"},          {"monitor_alerts", "2018-03-01"},  {"action_groups", "2023-01-01"},
      {"log_analytics", "2022-10-01"},   {"postgres_flexible", "2022-12-01"}, {"redis", "2023-08-01"},
      {"metrics", "2023-10-01"},
  };
  return versions;
}

// what() reads "Azure API Error (<status>): <text>", while message keeps the text alone. response
// holds the decoded reply, or whatever the caller passed when there was none.
AzureAPIError::AzureAPIError(long status, std::string text, Json reply)
    : ToolkitError("Azure API Error (" + std::to_string(status) + "): " + text),
      status_code(status),
      message(std::move(text)),
      response(std::move(reply)) {}

// Ids longer than 2048 characters are refused. Refusing "//" rules out empty middle segments, and
// refusing ".." rules out a segment that would climb the path.
bool is_plain_azure_resource_id(std::string_view resource_id) {
  if (!resource_id.starts_with("/subscriptions/") || resource_id.size() > 2048) return false;
  for (const std::string_view bad : {"@", "?", "#", "//", ".."}) {
    if (resource_id.find(bad) != std::string_view::npos) return false;
  }
  // Every segment is encoded on its way into the address; an empty last one
  // would name the parent collection.
  return resource_id.back() != '/';
}

// Accepts only the 8-4-4-4-12 layout with hyphens at positions 8, 13, 18 and 23 and hex digits of
// either case everywhere else, so braces or surrounding spaces fail the 36-character check.
bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Both token sources use the same login endpoint, tenant, client and secret, clock and timeout;
// only the scope differs, the management endpoint plus "/.default" or the Log Analytics endpoint
// plus "/.default".
AzureRESTClient::AzureRESTClient(std::string subscription_id, const std::string& tenant_id,
                                 const std::string& client_id, const std::string& client_secret,
                                 std::chrono::seconds timeout, AzureEndpoints endpoints, Clock clock)
    : subscription_id_(std::move(subscription_id)),
      timeout_(timeout),
      endpoints_(std::move(endpoints)),
      management_tokens_(endpoints_.login, tenant_id, client_id, client_secret, endpoints_.management + "/.default",
                         {}, clock, timeout),
      log_analytics_tokens_(endpoints_.login, tenant_id, client_id, client_secret,
                            endpoints_.log_analytics + "/.default", "Log Analytics", clock, timeout) {}

// Adds the bearer and JSON headers, the total timeout and the answer size cap before the optional
// deadline bounds the request, so the deadline sees the request in its final form.
http::Response AzureRESTClient::send_for_answer(http::Request request, const std::string& token) {
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.total_timeout = timeout_;
  request.max_answer_bytes = kMaxAnswerBytes;
  if (deadline_) request = deadline_->bound(std::move(request));
  auto response = http::send(request);
  // A transport failure has no status and is reported as 0 with the network text.
  if (!response) throw AzureAPIError(0, "Network error: " + response.error().text);
  const long status = response->status;
  if (!response->success()) {
    // The service's words (its error.message), a rate limit or a redirect
    // named as such; a page, or a refusal with nothing said, as what came.
    const std::string detail = is_html_answer(*response) ? std::string() : vendor_failure_detail(*response);
    // A failing body that decodes as JSON is kept in the error for callers; anything else leaves
    // an empty object there.
    auto decoded = http::parse_json(response->body);
    throw AzureAPIError(status, detail.empty() ? vendor_unexpected_answer_text("Azure", *response, "JSON") : detail,
                        decoded ? std::move(*decoded) : Json::object());
  }
  return std::move(*response);
}

// An empty cause yields the generic "unexpected answer" text; otherwise the message names the
// cause of the JSON failure.
AzureAPIError AzureRESTClient::not_json_failure(const http::Response& response, const std::string& cause) {
  return AzureAPIError(response.status, cause.empty() ? vendor_unexpected_answer_text("Azure", response, "JSON")
                                                      : vendor_not_json_text("Azure", response, cause, "JSON"));
}

// Only a non-GET request whose answer is not required may come back with a blank body, which is
// read as an empty object.
Json AzureRESTClient::send(http::Request request, const std::string& token, bool answer_required) {
  const bool read = request.method == "GET";
  const http::Response response = send_for_answer(std::move(request), token);
  // An action the service took without a word to say (a POST answered 202)
  // is done; a read or a query always answers.
  if (!read && !answer_required && trim(response.body).empty()) return Json::object();
  // Only the service's own answer, a JSON object, counts: a sign-in page, a
  // proxy's answer or JSON of another shape is named as such, never read as
  // an empty one.
  try {
    // Statuses 200, 201 and 202 with a JSON object body are returned; any other outcome is
    // rethrown as an AzureAPIError with this response's status, so callers catch one type.
    return vendor_answer_or_throw(response, "Azure", "JSON", is_json_object, {200, 201, 202});
  } catch (const ToolkitError& error) {
    throw AzureAPIError(response.status, error.what());
  }
}

// The address is checked and the management token obtained before the request is built; a failing
// token throws AzureAuthError without sending anything.
Json AzureRESTClient::make_request(std::string_view method, http::Url url, const std::optional<Json>& json_body) {
  check_usable(url, "the Azure address");
  auto token = management_tokens_.access_token();
  if (!token) throw AzureAuthError(token.error());
  http::Request request;
  request.method = std::string(method);
  request.url = std::move(url);
  if (json_body) request.body = http::Body::json(*json_body);
  return send(std::move(request), *token);
}

std::vector<Json> AzureRESTClient::get_paginated_results(http::Url url, std::string_view value_key) {
  const std::string allowed_prefix = endpoints_.management + "/";
  // The walk's bound: the one a caller shares over several listings, else
  // this listing's own.
  extractors::WalkBound own("items", kMaxItems);
  // A shared walk lets one bound span several listings, such as one per parent resource, while the
  // local bound caps this listing alone.
  extractors::WalkBound& walk = walk_ != nullptr ? *walk_ : own;
  std::vector<Json> items;
  // Past the first page a failure keeps what was read and says so; the
  // bound is told as a cut even when this listing read nothing yet.
  const auto cut = [&](const AzureAPIError& cause, bool bound = false) -> std::vector<Json> {
    // With nothing read and no bound reached, the plain error propagates; otherwise the items read
    // so far travel inside the AzureListingCut, marked as a bound cut or not.
    if (items.empty() && !bound) throw cause;
    throw AzureListingCut(cause, std::move(items), bound);
  };
  // Opens a new listing on the walk so its per-listing state starts fresh, even when the walk is
  // shared.
  walk.begin_listing();
  for (;;) {
    std::exception_ptr failure;
    Json answer;
    try {
      answer = walk.read_page([&] {
        try {
          Json page = make_request("GET", url);
          const auto values = page.is_object() ? page.find(value_key) : page.end();
          // A page that is not an object or has no array under value_key is treated as a failure
          // with status 200, quoting at most 200 characters of the page.
          if (values == page.end() || !values->is_array()) {
            throw AzureAPIError(200, "Azure answered 200 with JSON that is not a list under " + std::string(value_key) +
                                         ": " + cut_for_log(page.dump(), 200));
          }
          return page;
        } catch (...) {
          failure = std::current_exception();
          throw;
        }
      });
    } catch (const extractors::ExtractionCut& bound) {
      // The walk refused another page because its bound was reached, which is told as a bound cut
      // even when this listing has no items.
      return cut(AzureAPIError(0, bound.what()), true);
    } catch (const extractors::WalkPageFailed& failed) {
      // Nothing of this listing was read: the failure is the listing's own.
      if (items.empty() && failure) std::rethrow_exception(failure);
      return cut(AzureAPIError(0, failed.what()));
    }
    const auto next = answer.find("nextLink");
    // A missing or null nextLink ends the walk after this page; a nextLink that is present but not
    // a string yields an empty link.
    const bool last = next == answer.end() || next->is_null();
    const std::string link = !last && next->is_string() ? next->get<std::string>() : std::string();
    // A page that repeats the one before, a run of empty pages that each
    // say more follow, or a nextLink given before goes round: the walk stops
    // there, told, with what it listed.
    try {
      walk.check_page(answer[std::string(value_key)], link);
    } catch (const extractors::WalkPageFailed& round) {
      return cut(AzureAPIError(0, round.what()));
    }
    for (auto& item : answer[std::string(value_key)]) {
      // admit() is asked once per item, so the bound can cut in the middle of a page; items
      // already pushed stay in the cut.
      if (!walk.admit()) return cut(AzureAPIError(0, extractors::walk_cut_text(walk.bound(), "items")), true);
      items.push_back(std::move(item));
    }
    // The last page's items are returned only after they pass admit(), so a final page can still
    // end in a bound cut.
    if (last) return items;
    try {
      walk.follow(link);
    } catch (const extractors::WalkPageFailed& round) {
      return cut(AzureAPIError(0, round.what()));
    }
    // Only the Resource Manager's own address, over its own scheme: the
    // bearer token must not travel anywhere else.
    auto parsed = http::Url::parse(link);
    // The prefix includes the trailing "/", so a host that merely begins with the management host
    // fails. '@' is refused in both the raw and the parsed form to stop user-info tricks, and '#'
    // is refused outright.
    if (!link.starts_with(allowed_prefix) || !parsed || parsed->describe().find('@') != std::string::npos ||
        link.find('@') != std::string::npos || link.find('#') != std::string::npos) {
      return cut(AzureAPIError(0, "a nextLink outside " + endpoints_.management + " was not followed"));
    }
    // The link replaces the whole address, query included, so later pages carry whatever
    // api-version the service put into the link.
    url = std::move(*parsed);
  }
}

// Builds management/subscriptions/<subscription id>/<segments…>, with each piece added as one
// encoded segment, so a resource group name cannot add path levels.
http::Url AzureRESTClient::subscription_url(std::initializer_list<std::string_view> segments) const {
  http::Url url = parse_base(endpoints_.management);
  url.segments({"subscriptions", subscription_id_});
  url.segments(segments);
  check_usable(url, "the Azure address");
  return url;
}

// The id is split on "/" after its leading slash: "/subscriptions/s/resourceGroups/rg" becomes the
// segments subscriptions, s, resourceGroups and rg, followed by the tail.
http::Url AzureRESTClient::resource_url(const std::string& resource_id,
                                        std::initializer_list<std::string_view> tail) const {
  if (!is_plain_azure_resource_id(resource_id)) {
    throw AzureAPIError(0, "the resource id must be a path under /subscriptions/ without '@', '?', '#', '//' or '..'");
  }
  http::Url url = parse_base(endpoints_.management);
  std::string_view rest(resource_id);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    url.segment(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  url.segments(tail);
  check_usable(url, "the resource id");
  return url;
}

// Every subscription-scope listing goes through here with its area's api-version and the default
// value key.
std::vector<Json> AzureRESTClient::listing(std::initializer_list<std::string_view> segments, std::string_view area) {
  http::Url url = subscription_url(segments);
  url.query("api-version", version_of(area));
  return get_paginated_results(std::move(url));
}

std::vector<Json> AzureRESTClient::list_resource_groups() { return listing({"resourcegroups"}, "resource_groups"); }

std::vector<Json> AzureRESTClient::list_resources(const std::string& filter) {
  http::Url url = subscription_url({"resources"});
  url.query("api-version", version_of("resources"));
  // An empty filter adds no $filter parameter, so every resource in the subscription is listed.
  if (!filter.empty()) url.query("$filter", filter);
  return get_paginated_results(std::move(url));
}

std::vector<Json> AzureRESTClient::list_workspaces() {
  return listing({"providers", "Microsoft.OperationalInsights", "workspaces"}, "log_analytics");
}
std::vector<Json> AzureRESTClient::aks_list_clusters() {
  return listing({"providers", "Microsoft.ContainerService", "managedClusters"}, "aks");
}
std::vector<Json> AzureRESTClient::compute_list_vms() {
  return listing({"providers", "Microsoft.Compute", "virtualMachines"}, "compute");
}
std::vector<Json> AzureRESTClient::compute_list_vmss() {
  return listing({"providers", "Microsoft.Compute", "virtualMachineScaleSets"}, "compute");
}
std::vector<Json> AzureRESTClient::storage_list_accounts() {
  return listing({"providers", "Microsoft.Storage", "storageAccounts"}, "storage");
}
// Containers are listed under the account's "default" blob service, one listing per account.
std::vector<Json> AzureRESTClient::storage_list_blob_containers(const std::string& resource_group,
                                                                const std::string& account) {
  return listing({"resourceGroups", resource_group, "providers", "Microsoft.Storage", "storageAccounts", account,
                  "blobServices", "default", "containers"},
                 "storage");
}
std::vector<Json> AzureRESTClient::sql_list_servers() { return listing({"providers", "Microsoft.Sql", "servers"}, "sql"); }
std::vector<Json> AzureRESTClient::sql_list_databases(const std::string& resource_group, const std::string& server) {
  return listing({"resourceGroups", resource_group, "providers", "Microsoft.Sql", "servers", server, "databases"},
                 "sql");
}
std::vector<Json> AzureRESTClient::cosmos_list_accounts() {
  return listing({"providers", "Microsoft.DocumentDB", "databaseAccounts"}, "cosmos");
}
std::vector<Json> AzureRESTClient::postgres_flexible_list_servers() {
  return listing({"providers", "Microsoft.DBforPostgreSQL", "flexibleServers"}, "postgres_flexible");
}
std::vector<Json> AzureRESTClient::postgres_flexible_list_databases(const std::string& resource_group,
                                                                    const std::string& server) {
  return listing({"resourceGroups", resource_group, "providers", "Microsoft.DBforPostgreSQL", "flexibleServers",
                  server, "databases"},
                 "postgres_flexible");
}
std::vector<Json> AzureRESTClient::redis_list_caches() { return listing({"providers", "Microsoft.Cache", "redis"}, "redis"); }
std::vector<Json> AzureRESTClient::monitor_list_metric_alerts() {
  return listing({"providers", "Microsoft.Insights", "metricAlerts"}, "monitor_alerts");
}
std::vector<Json> AzureRESTClient::monitor_list_action_groups() {
  return listing({"providers", "microsoft.insights", "actionGroups"}, "action_groups");
}

// A single GET of one cluster, not paged, answered by make_request as a JSON object.
Json AzureRESTClient::aks_get_cluster(const std::string& resource_group, const std::string& cluster) {
  http::Url url = subscription_url(
      {"resourceGroups", resource_group, "providers", "Microsoft.ContainerService", "managedClusters", cluster});
  url.query("api-version", version_of("aks"));
  return make_request("GET", std::move(url));
}

// A POST with no body; it runs through the same token and answer checks as the reads.
Json AzureRESTClient::aks_get_admin_credentials(const std::string& resource_group, const std::string& cluster) {
  http::Url url = subscription_url({"resourceGroups", resource_group, "providers", "Microsoft.ContainerService",
                                    "managedClusters", cluster, "listClusterAdminCredential"});
  url.query("api-version", version_of("aks"));
  return make_request("POST", std::move(url));
}

// Paged like the listings, but scoped to the given resource id, which must pass
// is_plain_azure_resource_id.
std::vector<Json> AzureRESTClient::monitor_list_metric_definitions(const std::string& resource_id) {
  http::Url url = resource_url(resource_id, {"providers", "microsoft.insights", "metricDefinitions"});
  url.query("api-version", version_of("metrics"));
  return get_paginated_results(std::move(url));
}

http::Url AzureRESTClient::metrics_url(const std::string& resource_id, const std::vector<std::string>& metric_names,
                                       const std::string& start, const std::string& end,
                                       const std::string& aggregation, const std::string& interval) const {
  http::Url url = resource_url(resource_id, {"providers", "microsoft.insights", "metrics"});
  std::string names;
  // Names are joined with commas: {"CPU", "Memory"} gives "CPU,Memory"; an empty list gives an
  // empty metricnames value.
  for (const auto& name : metric_names) names += (names.empty() ? "" : ",") + name;
  url.query("api-version", version_of("metrics"));
  url.query("metricnames", names);
  // The timespan is "<start>/<end>", passed exactly as the caller's strings.
  url.query("timespan", start + "/" + end);
  url.query("aggregation", aggregation);
  url.query("interval", interval);
  return url;
}

Json AzureRESTClient::monitor_query_metrics(const std::string& resource_id,
                                            const std::vector<std::string>& metric_names, const std::string& start,
                                            const std::string& end, const std::string& aggregation,
                                            const std::string& interval) {
  return make_request("GET", metrics_url(resource_id, metric_names, start, end, aggregation, interval));
}

// Returns the raw response instead of parsed JSON, after the same token and status handling as
// make_request but without reading the body as JSON here.
http::Response AzureRESTClient::monitor_query_metrics_answer(const std::string& resource_id,
                                                             const std::vector<std::string>& metric_names,
                                                             const std::string& start, const std::string& end,
                                                             const std::string& aggregation,
                                                             const std::string& interval) {
  http::Url url = metrics_url(resource_id, metric_names, start, end, aggregation, interval);
  check_usable(url, "the Azure address");
  auto token = management_tokens_.access_token();
  if (!token) throw AzureAuthError(token.error());
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  http::Response response = send_for_answer(std::move(request), *token);
  // As vendor_answer_or_throw tells them, before the body is read.
  if (response.status != 200 && response.status != 201 && response.status != 202) {
    throw AzureAPIError(response.status, vendor_unexpected_answer_text("Azure", response, "JSON"));
  }
  // A non-empty problem text from vendor_problem_text rejects the response with its own status.
  if (std::string problem = vendor_problem_text("Azure", response); !problem.empty()) {
    throw AzureAPIError(response.status, problem);
  }
  return response;
}

AnswerItems AzureRESTClient::query_log_analytics(const std::string& workspace_id, const std::string& query,
                                                 const std::string& timespan, std::size_t most_rows) {
  // The workspace id is checked before a token is requested, since it becomes a path segment of
  // the Log Analytics address.
  if (!is_guid(workspace_id)) throw AzureAPIError(0, "the workspace id must be a GUID");
  auto token = log_analytics_tokens_.access_token();
  if (!token) throw AzureAuthError(token.error());
  http::Url url = parse_base(endpoints_.log_analytics);
  url.segments({"v1", "workspaces", workspace_id, "query"});
  check_usable(url, "the Log Analytics address");
  // A query always answers its tables: an empty body is no answer. Only
  // the service's own answer, a JSON object, counts, as send() reads it.
  http::Response response = send_for_answer(
      http::Request::post(std::move(url), http::Body::json({{"query", query}, {"timespan", timespan}})), *token);
  // The status is saved first because the response is moved into vendor_items_or_whole, and the
  // catch below still needs it.
  const long status = response.status;
  try {
    // Items are read from tables[0].rows, capped at most_rows; as in send, only 200–202 with a
    // JSON object body are accepted, and any other failure is rethrown as an AzureAPIError.
    return vendor_items_or_whole(std::move(response), "Azure", "JSON", ItemsShape{{"tables", "[0]", "rows"}, most_rows},
                                 is_json_object, {200, 201, 202});
  } catch (const ToolkitError& error) {
    throw AzureAPIError(status, error.what());
  }
}

}  // namespace morvane::toolkit
