// AWS's REST APIs for one region, signed with Signature Version 4 on the one
// HTTP client: CloudWatch metrics and alarms (query protocol), CloudWatch
// Logs Insights, ECS and Cost Explorer (JSON 1.1), S3 objects (presigned GET)
// and the permission probes of the connection test. Keys given directly, or temporary keys from the role
// chain. Keys, secrets and session tokens never reach a log or an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/client.h"
#include "common/json.h"
#include "core/errors.h"
#include "core/framework/answer_items.h"
#include "core/framework/processor.h"
#include "families/aws/aws_sigv4.h"

namespace morvane::toolkit {

//! A call AWS answered outside 2xx: its status, error code and message.
class AwsCallError : public ToolkitError {
 public:
  AwsCallError(const std::string& text, long status, std::string code, std::string message)
      : ToolkitError(text), status(status), code(std::move(code)), message(std::move(message)) {}
  long status;
  std::string code;
  std::string message;
};

//! A call the service did not answer in the time allowed (or that was not
//! sent because a deadline had passed): nothing was learnt from it.
class AwsUnanswered : public ToolkitError {
 public:
  using ToolkitError::ToolkitError;
};

//! An S3 object's text, cut at a limit.
struct S3FileText {
  std::string text;
  bool cut = false;
};

//! Numbers under keys that name a time (ending "At", "Time" or "Timestamp",
//! as the JSON protocols send epoch seconds) become ISO 8601 text, at every depth.
void convert_datetime_recursive(Json& value);

class AWSBoto3ApiProcessor : public Processor {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  static constexpr auto kLogsQueryLimit = std::chrono::milliseconds(60'000);
  static constexpr auto kLogsPollPause = std::chrono::milliseconds(1'000);
  static constexpr auto kCallTimeout = std::chrono::seconds(90);
  static constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxS3FileBytes = 10 * 1024 * 1024;
  //! Pages read at most by the listings that read every page.
  static constexpr int kMaxPages = 1000;
  //! Pages of tasks (100 a page) of each state that the task logs and their
  //! definition map read at most: every task read costs calls of its own.
  static constexpr int kMaxTaskLogPages = 10;

  struct Options {
    //! Replaces https://<service>.<region>.amazonaws.com (tests).
    std::string endpoint;
    //! The signing time and the Logs Insights limit; the system clock when empty.
    Clock clock;
    //! The pause between Logs Insights polls; a real sleep when empty.
    Sleep sleep;
    //! Where the role chain starts; the worker ships no keys of its own.
    auth::RoleChainSettings role_chain;
    //! When set, every signed call ends by then (a call that would start
    //! later throws AwsUnanswered): the calls a user waits on share it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  //! Throws "Received invalid AWS Credentials" without a key pair, an
  //! assumed-role ARN or a cloud-role ARN; with an assumed-role ARN the keys
  //! come from the role chain (its failure throws).
  AWSBoto3ApiProcessor(std::string client_type, std::string region, std::string aws_access_key,
                       std::string aws_secret_key, std::string aws_assumed_role_arn = {},
                       std::string aws_mrv_cloud_role_arn = {}, Options options = {});

  const std::string& client_type() const { return client_type_; }
  const std::string& region() const { return region_; }

  //! The GetMetricStatisticsResult: {Label, Datapoints: [{Timestamp, <stat>, Unit}]}.
  Json cloudwatch_get_metric_statistics(const std::string& name_space, const std::string& metric_name,
                                        std::chrono::system_clock::time_point start,
                                        std::chrono::system_clock::time_point end, int64_t period_seconds,
                                        const std::vector<std::string>& statistics,
                                        const std::vector<std::pair<std::string, std::string>>& dimensions);

  //! Logs Insights: starts the query, polls its results once a second while
  //! it is Running or Scheduled, and stops it once 60 s have passed. The
  //! result rows ([{field, value}]) of the complete query; a query that did
  //! not complete (failed, cancelled, timed out, stopped) throws. The
  //! rows are read in place, one at a time, at most `max_rows` of them.
  AnswerItems logs_filter_events(const std::string& log_group, const std::string& query, int64_t start_epoch,
                                 int64_t end_epoch,
                                 std::size_t max_rows = std::numeric_limits<std::size_t>::max());

  //! DescribeAlarms without filters: {MetricAlarms, CompositeAlarms}.
  Json cloudwatch_describe_all_alarms();
  //! Every cluster's description (ListClusters over all pages, then
  //! DescribeClusters in batches of 100).
  Json list_all_clusters();
  //! The cluster's task descriptions: ListTasks over every page with desired
  //! status RUNNING, then STOPPED, then DescribeTasks in batches of 100.
  Json list_tasks_in_cluster(const std::string& cluster_arn);
  //! Performance Insights: the top SQL statements of the hour before `end`
  //! as [{sql, total_query_time_ms, total_rows_examined}], slowest first.
  Json pi_get_long_running_queries(const std::string& resource_uri, std::chrono::system_clock::time_point end);
  //! The object's text over a presigned GET (valid `expiry`), cut at 10 MB.
  S3FileText download_file_contents_from_s3(const std::string& bucket, const std::string& key,
                                            std::chrono::seconds expiry = std::chrono::seconds(3600));
  //! GetCostAndUsage with the given request body.
  Json ce_get_cost_and_usage(const Json& request);

  //! DescribeAlarms with an alarm-name prefix and a state (OK, ALARM,
  //! INSUFFICIENT_DATA) when given, every page: {MetricAlarms, CompositeAlarms}.
  Json cloudwatch_describe_alarms_filtered(const std::string& name_prefix, const std::string& state);

  // Listings for the asset extractors. Those that answer "none on failure"
  // log the failure and give nothing; the others throw.

  //! ListMetrics of a namespace (every namespace when empty), one page from
  //! `token`: the ListMetricsResult {Metrics, NextToken}.
  Json cloudwatch_list_metrics(const std::string& name_space, const std::string& token = {});
  //! Every log group's name (DescribeLogGroups, all pages); none on failure.
  std::optional<std::vector<std::string>> logs_describe_log_groups();
  //! Every Logs Insights query (DescribeQueries, all pages); none on failure.
  std::optional<Json> logs_describe_log_group_queries();
  //! Every dashboard entry {DashboardName, DashboardArn, ...} (ListDashboards,
  //! all pages); none on failure.
  std::optional<Json> cloudwatch_list_dashboards();
  //! GetDashboard: {DashboardName, DashboardArn, DashboardBody}; none on failure.
  std::optional<Json> cloudwatch_get_dashboard(const std::string& dashboard_name);
  //! DescribeDBInstances of one instance (all when empty), every page
  //! (Marker, at most kMaxPages): the result {DBInstances: [...]}.
  Json rds_describe_instances(const std::string& identifier = {});
  //! The distinct `db.name` values the database was loaded by over the last
  //! day (DescribeDimensionKeys grouped by "db").
  Json pi_describe_db_dimension_keys(const std::string& resource_uri, const std::string& metric = "db.load.avg");
  //! ListAvailableResourceMetrics of the database for the metric types.
  Json pi_list_dimension_details(const std::string& resource_uri, const std::vector<std::string>& metric_types);
  //! DescribeTaskDefinition: its `taskDefinition`; none on failure.
  std::optional<Json> get_task_definition(const std::string& arn);
  //! Every service of the cluster (ListServices per page, DescribeServices of
  //! each page's ARNs); none on failure.
  std::optional<Json> list_services_in_cluster(const std::string& cluster_arn);
  //! {task id: task definition name} of the RUNNING and STOPPED tasks
  //! (task_log_arns; "unknown" without a definition); none on failure.
  std::optional<Json> get_task_definitions_map(const std::string& cluster);
  //! The cluster's task logs from CloudWatch Logs (the tasks of
  //! task_log_arns): {task id: {container: {logGroup, logStream, logs} or
  //! {error}}}, or {error}. Uses this processor's keys for ECS and for Logs
  //! alike.
  Json get_task_logs(const std::string& cluster, int64_t max_lines = 100);

  //! The permission probes: true, or a ToolkitError naming what failed.
  bool test_cloudwatch_list_metrics_permission();
  bool test_logs_describe_log_groups_permission();
  bool test_logs_start_query_permission();
  bool test_ecs_list_clusters_permission();
  bool test_cloudwatch_list_dashboards_permission();
  bool test_s3_get_object_permission();
  bool test_pi_describe_dimension_keys_permission();
  bool test_cost_explorer_permission();

  //! One query-protocol call: the answer as JSON (see aws_xml_to_json).
  Json query_call(const std::string& action, const std::string& version,
                  std::vector<std::pair<std::string, std::string>> parameters);
  //! One JSON 1.1 call with X-Amz-Target `target`; a refusal throws AwsCallError.
  Json json_call(const std::string& target, const Json& body);
  //! The same call's successful answer, its body unread (a listing read in
  //! place); a refusal throws AwsCallError.
  http::Response json_answer(const std::string& target, const Json& body);

 private:
  std::chrono::system_clock::time_point now() const;
  //! kCallTimeout, or less to keep within the options' deadline.
  std::chrono::milliseconds call_timeout() const;
  //! The same keys and options for another AWS service in this region.
  AWSBoto3ApiProcessor sibling(const std::string& client_type) const;
  //! The cluster's RUNNING, then STOPPED task ARNs, each over its pages (at
  //! most kMaxTaskLogPages of each).
  std::vector<std::string> task_log_arns(const std::string& cluster);
  std::string signing_service() const;
  std::string endpoint() const;
  http::Request signed_request(http::Request request);
  //! An ECS listing's ARNs over every page (at most `max_pages`; a repeated
  //! token ends it).
  std::vector<std::string> ecs_list_all(const std::string& operation, Json request, const std::string& list_key,
                                        int max_pages = kMaxPages);
  //! An ECS describe call per 100 ARNs, sent and answered under `key`.
  Json ecs_describe_in_batches(const std::string& operation, Json request, const std::string& key,
                               const std::vector<std::string>& arns);

  AWSBoto3ApiProcessor() = default;

  std::string client_type_;
  std::string region_;
  auth::AwsCredentials credentials_;
  Options options_;
};

}  // namespace morvane::toolkit
