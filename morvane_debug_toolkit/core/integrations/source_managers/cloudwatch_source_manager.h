// AWS's family on CloudWatch: a metric with its offsets as a time series, and
// a Logs Insights query as a logs table.
#pragma once

#include "core/integrations/source_api_processors/aws_boto3_api_processor.h"
#include "core/integrations/source_manager.h"
#include "core/protos/playbooks/source_task_definitions/cloudwatch_task.pb.h"

namespace morvane::toolkit {

using CloudwatchTask = core::protos::playbooks::Cloudwatch;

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

 private:
  std::unique_ptr<AWSBoto3ApiProcessor> processor_for(const Connector& connector, const std::string& client_type,
                                                      const std::string& region) const;

  AWSBoto3ApiProcessor::Options options_;
};

}  // namespace morvane::toolkit
