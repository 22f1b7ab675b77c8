// AWS's REST APIs for one region, signed with Signature Version 4 on the one
// HTTP client: CloudWatch metrics (query protocol) and CloudWatch Logs
// Insights (JSON 1.1). Keys given directly, or temporary keys from the role
// chain. Keys, secrets and session tokens never reach a log or an error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/integrations/processor.h"
#include "core/utils/auth/aws_sigv4.h"

namespace morvane::toolkit {

class AWSBoto3ApiProcessor : public Processor {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  static constexpr auto kLogsQueryLimit = std::chrono::milliseconds(60'000);
  static constexpr auto kLogsPollPause = std::chrono::milliseconds(1'000);
  static constexpr auto kCallTimeout = std::chrono::seconds(90);
  static constexpr size_t kMaxAnswerBytes = 64 * 1024 * 1024;

  struct Options {
    //! Replaces https://<service>.<region>.amazonaws.com (tests).
    std::string endpoint;
    //! The signing time and the Logs Insights limit; the system clock when empty.
    Clock clock;
    //! The pause between Logs Insights polls; a real sleep when empty.
    Sleep sleep;
    //! Where the role chain starts; the worker ships no keys of its own.
    auth::RoleChainSettings role_chain;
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
  //! result rows ([{field, value}]), or none when the query did not complete.
  std::optional<Json> logs_filter_events(const std::string& log_group, const std::string& query, int64_t start_epoch,
                                         int64_t end_epoch);

  //! One query-protocol call: the answer as JSON (see aws_xml_to_json).
  Json query_call(const std::string& action, const std::string& version,
                  std::vector<std::pair<std::string, std::string>> parameters);
  //! One JSON 1.1 call with X-Amz-Target `target`.
  Json json_call(const std::string& target, const Json& body);

 private:
  std::chrono::system_clock::time_point now() const;
  std::string signing_service() const;
  std::string endpoint() const;

  std::string client_type_;
  std::string region_;
  auth::AwsCredentials credentials_;
  Options options_;
};

}  // namespace morvane::toolkit
