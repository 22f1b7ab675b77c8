// Azure for the toolkit: workspaces and metric-producing resources, Log
// Analytics queries over the task's window, Azure Monitor metrics, AKS
// clusters and (through the admin kubeconfig, kept in memory) their
// Kubernetes objects, and the subscription's other listings. Listings log
// their failure and give nothing; queries raise "Azure API Error (<status>):
// …", so a task fails instead of reporting "No data".
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/framework/processor.h"
#include "families/azure/azure_rest_client.h"

namespace morvane::toolkit {

class AzureApiProcessor : public Processor {
 public:
  using Listing = std::optional<std::vector<Json>>;

  //! Throws "Azure Connection Error:: Missing client_id, client_secret, or
  //! tenant_id" without them.
  AzureApiProcessor(const std::string& subscription_id, const std::string& tenant_id, const std::string& client_id,
                    const std::string& client_secret, AzureEndpoints endpoints = {},
                    AzureRESTClient::Clock clock = {});

  //! True with at least one workspace; throws "Azure Connection Error:: No
  //! Workspaces Found" when Azure lists none, and "Azure Connection Error:: "
  //! with the failure's text (its status and words) for any other answer.
  //! Its calls (sign-in and pages) share one deadline of
  //! kConnectionTestDeadline; a sign-in that fails names the listing as not
  //! checked.
  bool test_connection() override;
  //! Why the last listing stopped before its end (a later page failed, or
  //! its bound), once; empty when it read everything or failed whole.
  std::string take_unread();
  //! Why the last listing that gave nothing failed (the service's words),
  //! once.
  std::string take_failure();
  Listing fetch_workspaces();
  //! The metric-producing resources, each with `available_metrics`.
  Listing fetch_resources();

  //! The first table of a query over [start, end) (epoch seconds), sent as
  //! an ISO 8601 interval: its columns' names, and its rows (each a list of
  //! values in the columns' order) read in place, those past `most_rows`
  //! counted, not parsed. Throws.
  struct LogTable {
    std::vector<std::string> columns;
    AnswerItems rows;
  };
  LogTable query_log_analytics(const std::string& workspace_id, const std::string& query, int64_t start, int64_t end,
                               std::size_t most_rows = std::numeric_limits<std::size_t>::max());
  //! One metric's points: (epoch milliseconds, value).
  using MetricPoints = std::vector<std::pair<int64_t, double>>;
  //! {metric name: points} over [start, end), by name ("Unknown" for a
  //! metric without one), each metric's first series; names split on ","
  //! and trimmed ("Percentage CPU" when none); `granularity_seconds` as an
  //! ISO 8601 duration. A point without a timestamp is at 0, one without
  //! the aggregation's number is 0; one that is not an object is logged and
  //! left out. The answer is read as it is parsed: its points alone are
  //! kept, 16 bytes each. Throws.
  std::map<std::string, MetricPoints> query_metrics(const std::string& resource_id, int64_t start, int64_t end, const std::string& metric_names,
                     const std::string& aggregation = "Average", int64_t granularity_seconds = 300);

  Listing aks_list_clusters();
  std::optional<Json> aks_get_cluster(const std::string& resource_group, const std::string& cluster);
  //! The first admin kubeconfig, decoded.
  std::optional<std::string> aks_get_credentials(const std::string& resource_group, const std::string& cluster);
  Listing aks_list_namespaces(const std::string& resource_group, const std::string& cluster);
  Listing aks_list_deployments(const std::string& resource_group, const std::string& cluster,
                               const std::string& namespace_name = {});
  Listing aks_list_services(const std::string& resource_group, const std::string& cluster,
                            const std::string& namespace_name = {});
  Listing aks_list_ingresses(const std::string& resource_group, const std::string& cluster,
                             const std::string& namespace_name = {});
  Listing aks_list_hpas(const std::string& resource_group, const std::string& cluster,
                        const std::string& namespace_name = {});
  Listing aks_list_statefulsets(const std::string& resource_group, const std::string& cluster,
                                const std::string& namespace_name = {});
  Listing aks_list_replicasets(const std::string& resource_group, const std::string& cluster,
                               const std::string& namespace_name = {});
  Listing aks_list_network_policies(const std::string& resource_group, const std::string& cluster,
                                    const std::string& namespace_name = {});
  //! Walks the cluster's objects of `resource` in the API group path `api`,
  //! in one namespace or all, through its admin kubeconfig, as one listing
  //! of `walk` (KubernetesRestClient::walk): each object goes to `keep` as
  //! its page arrives. Throws when the kubeconfig cannot be had (with
  //! Azure's words), when a page fails (its status and the cluster's
  //! words), and at the walk's bound.
  void aks_walk_objects(const std::string& resource_group, const std::string& cluster,
                        const std::string& namespace_name, const std::vector<std::string>& api,
                        const std::string& resource, extractors::WalkBound& walk,
                        const std::function<void(Json&&)>& keep);

  //! The subscription's listing; with a resource group only the items whose
  //! id holds "/resourceGroups/<rg>/" (case as given).
  Listing compute_list_vms(const std::string& resource_group = {});
  Listing compute_list_vmss(const std::string& resource_group = {});
  Listing storage_list_accounts(const std::string& resource_group = {});
  Listing sql_list_servers(const std::string& resource_group = {});
  Listing cosmos_list_accounts(const std::string& resource_group = {});
  Listing monitor_list_metric_alerts(const std::string& resource_group = {});
  Listing monitor_list_action_groups(const std::string& resource_group = {});
  Listing postgres_flexible_list_servers(const std::string& resource_group = {});
  Listing redis_list_caches(const std::string& resource_group = {});
  Listing storage_list_blob_containers(const std::string& resource_group, const std::string& account);
  Listing sql_list_databases(const std::string& resource_group, const std::string& server);
  Listing postgres_flexible_list_databases(const std::string& resource_group, const std::string& server);
  Listing list_resource_groups();
  std::optional<Json> compute_get_vm_instance_view(const std::string& resource_group, const std::string& vm_name);

  AzureRESTClient& client() { return client_; }

 private:
  Listing aks_objects(const std::string& resource_group, const std::string& cluster, const std::string& namespace_name,
                      const std::vector<std::string>& api, const std::string& resource, const std::string& action);
  Listing filtered(const std::string& action, const std::string& resource_group,
                   std::vector<Json> (AzureRESTClient::*list)());

  //! `list`'s items; a listing cut after its first page gives what it read
  //! and leaves why the rest was not for take_unread.
  std::vector<Json> walk(const std::function<std::vector<Json>()>& list);
  template <class Call>
  auto logged(const std::string& action, Call&& call) -> std::optional<decltype(call())>;

  AzureRESTClient client_;
  std::string unread_;
  std::string failure_;
};

//! "PT<n>S" below a minute, "PT<n>M" below an hour, else "PT<n>H".
std::string azure_iso_interval(int64_t seconds);

}  // namespace morvane::toolkit
