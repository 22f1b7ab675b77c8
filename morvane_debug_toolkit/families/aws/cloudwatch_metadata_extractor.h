// The AWS extractors. CloudwatchSourceMetadataExtractor reads one region of
// an account for the full refresh: metrics over a fixed list of namespaces,
// log groups and their saved queries, alarms, dashboards (their metric
// widgets parsed into metrics), RDS instances with their databases, and ECS
// clusters and tasks; each method builds the AWS processor of its service.
// AWSCloudWatchMetadataExtractor serves the individual refresh: the region's
// EC2 instances from one DescribeInstances call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/aws/aws_boto3_api_processor.h"
#include "core/framework/source_metadata_extractor.h"

namespace morvane::toolkit {

//! The metric namespaces extract_metric walks, in order (168 entries; a few
//! repeat, and a repeated one is read again).
const std::vector<std::string_view>& cloudwatch_metric_namespaces();

//! The metrics of a dashboard body's metric widgets: [{namespace,
//! metric_name, dimensions [{Name, Value}], statistic, period, region, unit,
//! widget_title}]. Widgets of other types and malformed entries are skipped
//! with a log line; `region` applies where a widget names none.
Json cloudwatch_dashboard_metrics(const Json& body, const std::string& dashboard_name, const std::string& region);

class CloudwatchSourceMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! `options.endpoint`, when set (tests, benchmarks), is the base under
  //! which each service is reached at a path of its own name
  //! ("<endpoint>cloudwatch/", "<endpoint>logs/", ...).
  CloudwatchSourceMetadataExtractor(std::string request_id, std::string connector_name, std::string region,
                                    std::string aws_access_key = {}, std::string aws_secret_key = {},
                                    std::string aws_assumed_role_arn = {}, std::string aws_mrv_cloud_role_arn = {},
                                    AWSBoto3ApiProcessor::Options options = {});

  //! uid = namespace, {<region>: {<metric>: {Dimensions: {<name>: [values]},
  //! DimensionNames}}}. A failure is stored with what was gathered and then
  //! passed on.
  CollectedModels extract_metric();
  //! One asset named by the region: {log_groups: [names]}.
  CollectedModels extract_log_groups();
  //! Per log group: {queries: [distinct saved query bodies]}.
  CollectedModels extract_log_group_queries();
  CollectedModels extract_alarms();
  CollectedModels extract_rds_instances();
  CollectedModels extract_dashboards();
  CollectedModels extract_ecs_clusters();
  CollectedModels extract_ecs_tasks();
  //! One dashboard's metadata as extract_dashboards builds it, not stored;
  //! {error} when it has no metric or cannot be read.
  Json extract_dashboard_by_name(const std::string& dashboard_name);

  const std::string& region() const { return region_; }

 private:
  AWSBoto3ApiProcessor processor(const std::string& service) const;
  //! The metadata of one dashboard; nullopt when it holds no metric.
  std::optional<Json> dashboard_metadata(AWSBoto3ApiProcessor& cloudwatch, const std::string& name,
                                         const std::string& arn);

  std::string region_;
  std::string aws_access_key_;
  std::string aws_secret_key_;
  std::string aws_assumed_role_arn_;
  std::string aws_mrv_cloud_role_arn_;
  AWSBoto3ApiProcessor::Options options_;
};

class AWSCloudWatchMetadataExtractor : public SourceMetadataExtractor {
 public:
  //! `options.endpoint` replaces EC2's regional address (tests).
  AWSCloudWatchMetadataExtractor(std::string request_id, std::string connector_name, std::string aws_access_key_id,
                                 std::string aws_secret_access_key, std::string aws_region,
                                 AWSBoto3ApiProcessor::Options options = {});

  //! The region's instances under UNKNOWN_MT (no EC2 kind exists), uid the
  //! instance id: {name (the Name tag, else the id), instance_id,
  //! instance_type, state, description, ..., tags {key: value}, region}.
  CollectedModels extract_ec2();

 private:
  std::string aws_access_key_id_;
  std::string aws_secret_access_key_;
  std::string aws_region_;
  AWSBoto3ApiProcessor::Options options_;
};

}  // namespace morvane::toolkit
