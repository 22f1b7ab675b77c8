// AWS's family on CloudWatch: a metric with its offsets as a time series, a
// Logs Insights query as a logs table, alarms, ECS clusters, an S3 file and a
// cost analysis; the connection test runs every permission probe.
#pragma once

#include "core/integrations/source_api_processors/aws_boto3_api_processor.h"
#include "core/integrations/source_manager.h"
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

class CloudwatchSourceManager : public SourceManager {
 public:
  //! `options` reach every processor the manager builds (tests point them
  //! at a loopback endpoint and a fake clock).
  explicit CloudwatchSourceManager(AWSBoto3ApiProcessor::Options options = {});

  //! options: {"client_type": "cloudwatch", "region": the connector's}.
  std::unique_ptr<Processor> get_connector_processor(const Connector& connector,
                                                     const Json& options = Json::object()) const override;

  TaskOutcome execute_metric_execution(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                       const Connector* cloudwatch_connector) const;
  TaskOutcome execute_filter_log_events(const TimeRange& time_range, const CloudwatchTask& cloudwatch_task,
                                        const Connector* cloudwatch_connector) const;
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

  //! Runs every permission probe of the task table (each once); fails
  //! naming the first probe that failed.
  ConnectionTestOutcome test_connector(const Connector& connector) const override;

 private:
  std::unique_ptr<AWSBoto3ApiProcessor> processor_for(const Connector& connector, const std::string& client_type,
                                                      const std::string& region) const;

  AWSBoto3ApiProcessor::Options options_;
};

}  // namespace morvane::toolkit
