/*
 * Signs and sends AWS calls for one region and client type over one shared path. query_call posts
 * form parameters and turns the XML answer into JSON, while json_call posts a JSON body named by
 * an X-Amz-Target header. Both check the credentials, resolve the endpoint, cap time and answer
 * size, sign with SigV4 at now(), and turn transport failures, error statuses and unparsable
 * answers into ToolkitError. The constructor fixes the credentials once, and the metric and Logs
 * Insights methods build on these two calls, with the injectable clock and sleep driving signing
 * time and polling.
 */
#include "core/integrations/source_api_processors/aws_boto3_api_processor.h"

#include <ctime>
#include <thread>

#include "common/http/client.h"
#include "core/utils/toolkit_log.h"
#include "core/errors.h"

namespace morvane::toolkit {

namespace {

//! The part of the service's host and the signing name for a client type.
std::string service_name(const std::string& client_type) {
  // CloudWatch is the one client type whose host and signing name differ from it; e.g.
  // "cloudwatch" gives monitoring.<region>.amazonaws.com, while "logs" stays "logs".
  if (client_type == "cloudwatch") return "monitoring";
  return client_type;
}

// Gives an empty string when value is not an object, lacks the member or holds a non-string there,
// so error fields can be read from any parsed answer without further checks.
std::string text_of(const Json& value, const char* name) {
  if (!value.is_object()) return {};
  auto at = value.find(name);
  return at != value.end() && at->is_string() ? at->get<std::string>() : std::string();
}

}  // namespace

AWSBoto3ApiProcessor::AWSBoto3ApiProcessor(std::string client_type, std::string region, std::string aws_access_key,
                                           std::string aws_secret_key, std::string aws_assumed_role_arn,
                                           std::string aws_mrv_cloud_role_arn, Options options)
    : client_type_(std::move(client_type)), region_(std::move(region)), options_(std::move(options)) {
  // A key pair counts only when both halves are non-empty; a lone access key is treated as no keys
  // at all.
  const bool key_pair = !aws_access_key.empty() && !aws_secret_key.empty();
  // At least one of the three sources is required; a cloud-role ARN alone passes this check
  // without setting any keys here.
  if (!key_pair && aws_assumed_role_arn.empty() && aws_mrv_cloud_role_arn.empty()) {
    throw ToolkitError("Received invalid AWS Credentials");
  }
  // Starts from the given keys with an empty session token; the role chain below replaces all
  // three when an assumed-role ARN is given.
  credentials_ = {std::move(aws_access_key), std::move(aws_secret_key), ""};
  if (!aws_assumed_role_arn.empty()) {
    // now() is passed in, so an injected test clock also reaches the role chain.
    auto chained = auth::generate_aws_access_secret_session_key(aws_assumed_role_arn, aws_mrv_cloud_role_arn,
                                                                options_.role_chain, now());
    if (!chained) throw ToolkitError(chained.error());
    credentials_ = *chained;
  }
}

std::chrono::system_clock::time_point AWSBoto3ApiProcessor::now() const {
  // An empty std::function means no test clock was configured.
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::string AWSBoto3ApiProcessor::signing_service() const { return service_name(client_type_); }

std::string AWSBoto3ApiProcessor::endpoint() const {
  // A configured endpoint is used verbatim, so it must carry its own scheme and path.
  if (!options_.endpoint.empty()) return options_.endpoint;
  return "https://" + signing_service() + "." + region_ + ".amazonaws.com/";
}

Json AWSBoto3ApiProcessor::query_call(const std::string& action, const std::string& version,
                                      std::vector<std::pair<std::string, std::string>> parameters) {
  // Checked on every call because construction can succeed without usable keys.
  if (!credentials_.complete()) throw ToolkitError("Received invalid AWS Credentials");
  auto url = http::Url::parse(endpoint());
  if (!url) throw ToolkitError("The AWS address cannot be used");
  // Action and Version are placed ahead of the caller's parameters.
  parameters.insert(parameters.begin(), {{"Action", action}, {"Version", version}});
  auto request = http::Request::post(*url, http::Body::form(parameters));
  request.total_timeout = kCallTimeout;
  request.max_answer_bytes = kMaxAnswerBytes;
  // Signing happens after the body, timeout and size cap are set, and a signing failure aborts the
  // call before anything is sent.
  if (auto signed_request = auth::sigv4_sign(request, credentials_, region_, signing_service(), now());
      !signed_request) {
    throw ToolkitError(signed_request.error());
  }
  auto answer = http::send(request);
  if (!answer) throw ToolkitError(action + " failed: " + answer.error().cause);
  // The body is parsed before the status is checked so that an error answer's Code and Message can
  // be quoted.
  auto parsed = auth::aws_xml_to_json(answer->body);
  if (!answer->success()) {
    // Error details sit at ErrorResponse.Error; e.g. status 400 with Code Throttling and Message
    // Rate exceeded throws "GetMetricStatistics failed (400): Throttling - Rate exceeded", and an
    // unparsable body leaves the code empty.
    Json error = parsed ? parsed->value("ErrorResponse", Json::object()).value("Error", Json::object()) : Json();
    throw ToolkitError(action + " failed (" + std::to_string(answer->status) + "): " + text_of(error, "Code") +
                       (text_of(error, "Message").empty() ? "" : " - " + text_of(error, "Message")));
  }
  // Only reached on a success status.
  if (!parsed) throw ToolkitError(action + " answered something other than XML: " + parsed.error());
  return *parsed;
}

Json AWSBoto3ApiProcessor::json_call(const std::string& target, const Json& body) {
  if (!credentials_.complete()) throw ToolkitError("Received invalid AWS Credentials");
  auto url = http::Url::parse(endpoint());
  if (!url) throw ToolkitError("The AWS address cannot be used");
  auto request = http::Request::post(*url, http::Body::raw("application/x-amz-json-1.1", body.dump()));
  request.headers.emplace_back("X-Amz-Target", target);
  request.total_timeout = kCallTimeout;
  request.max_answer_bytes = kMaxAnswerBytes;
  if (auto signed_request = auth::sigv4_sign(request, credentials_, region_, signing_service(), now());
      !signed_request) {
    throw ToolkitError(signed_request.error());
  }
  auto answer = http::send(request);
  // The operation is the text after the first dot; e.g. Logs_20140328.StartQuery gives StartQuery,
  // and a target with no dot is kept whole because npos + 1 wraps to 0.
  const std::string operation = target.substr(target.find('.') + 1);
  if (!answer) throw ToolkitError(operation + " failed: " + answer.error().cause);
  // An empty body is parsed as an empty object, so a successful call without content returns {}.
  auto parsed = http::parse_json(answer->body.empty() ? "{}" : answer->body);
  if (!answer->success()) {
    std::string code = parsed ? text_of(*parsed, "__type") : std::string();
    // Keeps only what follows the '#' in __type; e.g. "svc#LimitExceededException" gives
    // "LimitExceededException", and a code without '#' stays as it is.
    code = code.substr(code.find('#') == std::string::npos ? 0 : code.find('#') + 1);
    std::string message = parsed ? text_of(*parsed, "message") : std::string();
    // The message may be spelled in lower or upper case, so both are tried in that order.
    if (message.empty() && parsed) message = text_of(*parsed, "Message");
    throw ToolkitError(operation + " failed (" + std::to_string(answer->status) + "): " + code +
                       (message.empty() ? "" : " - " + message));
  }
  if (!parsed) throw ToolkitError(operation + " answered something other than JSON");
  return *parsed;
}

Json AWSBoto3ApiProcessor::cloudwatch_get_metric_statistics(
    const std::string& name_space, const std::string& metric_name, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end, int64_t period_seconds, const std::vector<std::string>& statistics,
    const std::vector<std::pair<std::string, std::string>>& dimensions) {
  // Formats in UTC to whole seconds, dropping any sub-second part of the time point.
  const auto iso = [](std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text);
  };
  std::vector<std::pair<std::string, std::string>> parameters = {
      {"Namespace", name_space}, {"MetricName", metric_name}, {"StartTime", iso(start)},
      {"EndTime", iso(end)},     {"Period", std::to_string(period_seconds)}};
  // Members are numbered from 1; e.g. {Average, Maximum} becomes Statistics.member.1=Average and
  // Statistics.member.2=Maximum.
  for (size_t at = 0; at < statistics.size(); ++at) {
    parameters.emplace_back("Statistics.member." + std::to_string(at + 1), statistics[at]);
  }
  for (size_t at = 0; at < dimensions.size(); ++at) {
    // Each dimension yields a Name and a Value parameter under the same member number.
    const std::string prefix = "Dimensions.member." + std::to_string(at + 1);
    parameters.emplace_back(prefix + ".Name", dimensions[at].first);
    parameters.emplace_back(prefix + ".Value", dimensions[at].second);
  }
  Json answer = query_call("GetMetricStatistics", "2010-08-01", std::move(parameters));
  Json result = answer.value("GetMetricStatisticsResponse", Json::object()).value("GetMetricStatisticsResult", Json::object());
  if (!result.is_object()) result = Json::object();
  // Callers always get a Datapoints array, empty when the answer carries none.
  if (!result.value("Datapoints", Json()).is_array()) result["Datapoints"] = Json::array();
  return result;
}

std::optional<Json> AWSBoto3ApiProcessor::logs_filter_events(const std::string& log_group, const std::string& query,
                                                             int64_t start_epoch, int64_t end_epoch) {
  const Json started = json_call("Logs_20140328.StartQuery", {{"logGroupName", log_group},
                                                               {"startTime", start_epoch},
                                                               {"endTime", end_epoch},
                                                               {"queryString", query}});
  const std::string query_id = text_of(started, "queryId");
  // Without an id there is nothing to poll or stop.
  if (query_id.empty()) throw ToolkitError("StartQuery answered without a query id");
  // The limit is measured from after StartQuery answered, through now(), so a test clock can
  // trigger it.
  const auto started_at = now();
  while (true) {
    const Json results = json_call("Logs_20140328.GetQueryResults", {{"queryId", query_id}});
    const std::string status = text_of(results, "status");
    if (status == "Complete") return results.value("results", Json::array());
    // Any status other than the three named ends the wait with no result and without StopQuery.
    if (status != "Running" && status != "Scheduled") return std::nullopt;
    // The limit is checked after the Complete test, so a query that finishes on the poll crossing
    // the limit is still returned.
    if (now() - started_at > kLogsQueryLimit) {
      log_info("Query took too long to complete. Aborting...");
      // A StopQuery failure throws rather than returning nullopt.
      const Json stopped = json_call("Logs_20140328.StopQuery", {{"queryId", query_id}});
      log_info("Query stopped with response: " + stopped.dump());
      return std::nullopt;
    }
    log_info("Waiting for query to complete...");
    // An injected sleep lets tests run the loop without waiting.
    if (options_.sleep) {
      options_.sleep(kLogsPollPause);
    } else {
      std::this_thread::sleep_for(kLogsPollPause);
    }
  }
}

}  // namespace morvane::toolkit
