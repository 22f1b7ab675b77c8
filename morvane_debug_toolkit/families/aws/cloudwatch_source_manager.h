// AWS's family on CloudWatch: a metric with its offsets as a time series, a
// Logs Insights query as a logs table, alarms, ECS clusters, an S3 file and a
// cost analysis; the connection test runs every permission probe.
#pragma once

#include <chrono>

#include <functional>

#include "families/aws/aws_boto3_api_processor.h"
#include "core/framework/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/cloudwatch_task.pb.h"

namespace morvane::toolkit {

using CloudwatchTask = core::protos::playbooks::Cloudwatch;

//! A Cost Explorer question, comma lists already split.
struct CostAnalysisRequest {
  std::string start_date, end_date;
  std::string group_by_dimension = "SERVICE";
  std::string group_by_tag_key;
  std::string filter_dimension;
  std::vector<std::string> filter_values;
  std::string filter_tag_key;
  std::vector<std::string> filter_tag_values;
  std::string granularity = "DAILY";
  std::vector<std::string> metrics = {"UnblendedCost"};
};

//! GetCostAndUsage over every page, summed per group key and per day; an
//! incomplete TAG grouping or filter answers {"error"} without a call.
Json aws_cost_get_cost_analysis(AWSBoto3ApiProcessor& processor, const CostAnalysisRequest& asked);

//! A cost dimension discovery, comma lists already split.
struct DiscoverDimensionsRequest {
  std::string start_date, end_date;
  //! SERVICE, USAGE_TYPE, INSTANCE_TYPE, AZ, LINKED_ACCOUNT, REGION when empty.
  std::vector<std::string> dimensions;
  int64_t max_values_per_dimension = 50;
  double min_cost_threshold = 0.01;
  bool include_tags = true;
  bool sample_only = false;
  std::string filter_by_service;
  std::string region_filter;
};

//! GetCostAndUsage per dimension (and per tag key for the first five tags):
//! the values at or above the threshold, costliest first; a failing
//! dimension or tag is recorded, not fatal.
Json aws_cost_discover_dimensions(AWSBoto3ApiProcessor& processor, const DiscoverDimensionsRequest& asked);

class CloudwatchSourceManager : public SourceManager {
 public:
  //! The connector's stored CLOUDWATCH_DASHBOARD assets: a list of
  //! {dashboard_name, widgets: [{namespace, metric_name, dimensions: [{Name,
  //! Value}], statistic, region, widget_title}]}.
  using DashboardAssets = std::function<Json(const Connector&)>;
  //! The connection test's permission checks all end by then, side by side.
  static constexpr std::chrono::seconds kConnectionTestDeadline{50};

  //! `options` reach every processor the manager builds (tests point them
  //! at a loopback endpoint and a fake clock). Dashboard assets come from
  //! the hosted asset service unless `dashboard_assets` is given.
  explicit CloudwatchSourceManager(AWSBoto3ApiProcessor::Options options = {}, DashboardAssets dashboard_assets = {});

  //! options: {"client_type": "cloudwatch", "region": the connector's}.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_metric_execution(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                       const Connector* cloudwatch_connector) const;
  TaskOutcome execute_filter_log_events(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                        const Connector* cloudwatch_connector) const;
  //! The same with at most `max_rows` rows: the rows past it are counted,
  //! never read, and the result tells the cut.
  TaskOutcome filter_log_events(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                const Connector* cloudwatch_connector, std::size_t max_rows) const;
  TaskOutcome execute_fetch_alarms(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                   const Connector* cloudwatch_connector) const;
  TaskOutcome ecs_list_clusters(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                const Connector* cloudwatch_connector) const;
  TaskOutcome ecs_list_tasks(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                             const Connector* cloudwatch_connector) const;
  TaskOutcome execute_rds_get_sql_query_performance_stats(const TimeRange& time_range,
                                                          const CloudwatchTask& cloudwatch_task,
                                                          const Connector* cloudwatch_connector) const;
  TaskOutcome execute_fetch_s3_file(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                    const Connector* cloudwatch_connector) const;
  TaskOutcome execute_cost_analysis(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                    const Connector* cloudwatch_connector) const;
  TaskOutcome ecs_get_task_logs(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                const Connector* cloudwatch_connector) const;
  TaskOutcome execute_fetch_dashboard(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                      const Connector* cloudwatch_connector) const;
  TaskOutcome execute_discover_dimensions(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                          const Connector* cloudwatch_connector) const;

  //! Runs every permission probe of the task table (each once); fails
  //! naming the first probe that failed.
  ConnectionTestOutcome test_connector(const Connector& connector) const override;

 private:
  std::unique_ptr<AWSBoto3ApiProcessor> processor_for(const Connector& connector, const std::string& client_type,
                                                      const std::string& region) const;

  AWSBoto3ApiProcessor::Options options_;
  DashboardAssets dashboard_assets_;
};

}  // namespace morvane::toolkit
