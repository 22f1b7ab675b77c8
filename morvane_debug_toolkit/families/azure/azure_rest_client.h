// A small client of Azure's Resource Manager, Azure Monitor and Log Analytics
// REST APIs for one subscription: client-credentials sign-in (a token per
// scope, cached), JSON calls, and `nextLink` paging that never leaves the
// Resource Manager host. Ids from outside reach addresses only as encoded
// path segments: a resource id must be a plain path under /subscriptions/,
// a workspace id a GUID. Neither the secret nor a token reaches a log or an
// error text. Not shared between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/errors.h"
#include "core/framework/answer_items.h"
#include "core/framework/walk_bound.h"
#include "families/azure/azure_token.h"

namespace morvane::toolkit {

inline constexpr std::string_view AZURE_LOGIN_URL = "https://login.microsoftonline.com";
inline constexpr std::string_view AZURE_MANAGEMENT_URL = "https://management.azure.com";
//! The Log Analytics host; its API lives under "/v1".
inline constexpr std::string_view AZURE_LOG_ANALYTICS_URL = "https://api.loganalytics.io";

//! The `api-version` per area.
const std::map<std::string, std::string, std::less<>>& azure_api_versions();

//! Sign-in failed; a plain message.
class AzureAuthError : public ToolkitError {
 public:
  using ToolkitError::ToolkitError;
};

//! "Azure API Error (<status>): <message>"; status 0 is a network failure
//! (or an address refused before any request).
class AzureAPIError : public ToolkitError {
 public:
  AzureAPIError(long status_code, std::string message, Json response = Json());
  long status_code;
  std::string message;
  Json response;
};

//! A listing that stopped before its end: a later page failed, or the walk
//! reached its bound. What was read before stays in `gathered`; the text
//! says why the rest was not read.
class AzureListingCut : public AzureAPIError {
 public:
  AzureListingCut(const AzureAPIError& cause, std::vector<Json> read, bool bound)
      : AzureAPIError(cause.status_code, cause.message, cause.response), gathered(std::move(read)), at_bound(bound) {}
  std::vector<Json> gathered;
  //! The walk reached its bound (the message says so); else a page failed.
  bool at_bound;
  //! Why the rest was not read: the bound's words, or the failed page's
  //! (its number, what was listed before, and the service's words).
  std::string unread() const { return message; }
};

//! The three endpoints; the public cloud's unless a caller points them
//! elsewhere (benchmarks on loopback).
struct AzureEndpoints {
  std::string login{AZURE_LOGIN_URL};
  std::string management{AZURE_MANAGEMENT_URL};
  std::string log_analytics{AZURE_LOG_ANALYTICS_URL};
};

//! Whether `resource_id` is a path under "/subscriptions/" without "@",
//! "?", "#", "//" or "..", and without a trailing "/".
bool is_plain_azure_resource_id(std::string_view resource_id);
//! Whether `text` is a GUID (8-4-4-4-12 hexadecimal digits).
bool is_guid(std::string_view text);

class AzureRESTClient {
 public:
  using Clock = auth::AzureTokenSource::Clock;
  static constexpr std::chrono::seconds kDefaultTimeout{90};
  //! Items of one walk read at most.
  static constexpr size_t kMaxItems = 5000;
  static constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

  AzureRESTClient(std::string subscription_id, const std::string& tenant_id, const std::string& client_id,
                  const std::string& client_secret, std::chrono::seconds timeout = kDefaultTimeout,
                  AzureEndpoints endpoints = {}, Clock clock = {});

  //! The time each call (sign-in included) may take from now on.
  void set_timeout(std::chrono::seconds timeout) {
    timeout_ = timeout;
    management_tokens_.set_timeout(timeout);
    log_analytics_tokens_.set_timeout(timeout);
  }
  //! A walk whose bound every later listing shares (several listings of one
  //! extraction); nullptr: each listing has a bound of its own.
  void set_walk(extractors::WalkBound* walk) { walk_ = walk; }
  //! One deadline shared by every later call, sign-ins included; nothing:
  //! each call has its own time-out again.
  void set_deadline(const std::optional<CallDeadline>& deadline) {
    deadline_ = deadline;
    management_tokens_.set_deadline(deadline);
    log_analytics_tokens_.set_deadline(deadline);
  }

  //! The JSON object of a 200, 201 or 202 ({} for an action other than a
  //! read answered with an empty body); else AzureAPIError with the
  //! service's `error.message` (or its text), or what came instead of JSON.
  Json make_request(std::string_view method, http::Url url, const std::optional<Json>& json_body = std::nullopt);
  //! Every item of `value_key` over the first page and each `nextLink`
  //! (sent as given, without further parameters), to the walk's bound. A
  //! page that is not a list under `value_key` fails as the vendor's
  //! failure. A `nextLink` outside the Resource Manager's https address fails
  //! before it is requested. A failure after the first page, and the bound,
  //! throw AzureListingCut with what was read.
  std::vector<Json> get_paginated_results(http::Url url, std::string_view value_key = "value");

  std::vector<Json> list_resource_groups();
  std::vector<Json> list_resources(const std::string& filter = {});
  std::vector<Json> list_workspaces();
  std::vector<Json> aks_list_clusters();
  std::vector<Json> compute_list_vms();
  std::vector<Json> compute_list_vmss();
  std::vector<Json> storage_list_accounts();
  std::vector<Json> storage_list_blob_containers(const std::string& resource_group, const std::string& account);
  std::vector<Json> sql_list_servers();
  std::vector<Json> sql_list_databases(const std::string& resource_group, const std::string& server);
  std::vector<Json> cosmos_list_accounts();
  std::vector<Json> postgres_flexible_list_servers();
  std::vector<Json> postgres_flexible_list_databases(const std::string& resource_group, const std::string& server);
  std::vector<Json> redis_list_caches();
  std::vector<Json> monitor_list_metric_alerts();
  std::vector<Json> monitor_list_action_groups();
  Json aks_get_cluster(const std::string& resource_group, const std::string& cluster);
  Json aks_get_admin_credentials(const std::string& resource_group, const std::string& cluster);
  std::vector<Json> monitor_list_metric_definitions(const std::string& resource_id);
  //! `start`/`end` are ISO 8601 texts.
  Json monitor_query_metrics(const std::string& resource_id, const std::vector<std::string>& metric_names,
                             const std::string& start, const std::string& end,
                             const std::string& aggregation = "Average", const std::string& interval = "PT5M");
  //! monitor_query_metrics's answer with its body unread: the service's own
  //! success (200, 201 or 202, not a problem report), else AzureAPIError as
  //! make_request throws it. The caller reads the body (a large one in
  //! place) and tells a body that is not a JSON object by
  //! not_json_failure.
  http::Response monitor_query_metrics_answer(const std::string& resource_id,
                                              const std::vector<std::string>& metric_names, const std::string& start,
                                              const std::string& end, const std::string& aggregation = "Average",
                                              const std::string& interval = "PT5M");
  //! The failure make_request throws for `response`, a success whose body is
  //! not a JSON object: `cause` the parser's words, or empty for JSON of
  //! another kind.
  static AzureAPIError not_json_failure(const http::Response& response, const std::string& cause);
  //! `timespan` is an ISO 8601 duration or interval. The rows of the
  //! answer's first table are read in place (tables[0].rows); the rest of
  //! the answer, its columns and any error, is a small tree. Rows past
  //! `most_rows` are counted, never parsed.
  AnswerItems query_log_analytics(const std::string& workspace_id, const std::string& query,
                                  const std::string& timespan = "PT4H",
                                  std::size_t most_rows = std::numeric_limits<std::size_t>::max());

 private:
  //! "<management>/subscriptions/<id>" followed by `segments`, each encoded.
  http::Url subscription_url(std::initializer_list<std::string_view> segments) const;
  //! "<management>" followed by the resource id's segments, each encoded.
  http::Url resource_url(const std::string& resource_id, std::initializer_list<std::string_view> tail) const;
  std::vector<Json> listing(std::initializer_list<std::string_view> segments, std::string_view area);
  //! `answer_required`: an empty body fails whatever the method (a read, a
  //! query).
  Json send(http::Request request, const std::string& token, bool answer_required = false);
  //! send's request and its failures but the reading of a success's body.
  http::Response send_for_answer(http::Request request, const std::string& token);
  http::Url metrics_url(const std::string& resource_id, const std::vector<std::string>& metric_names,
                        const std::string& start, const std::string& end, const std::string& aggregation,
                        const std::string& interval) const;

  std::string subscription_id_;
  std::chrono::seconds timeout_;
  std::optional<CallDeadline> deadline_;
  extractors::WalkBound* walk_ = nullptr;
  AzureEndpoints endpoints_;
  auth::AzureTokenSource management_tokens_;
  auth::AzureTokenSource log_analytics_tokens_;
};

}  // namespace morvane::toolkit
