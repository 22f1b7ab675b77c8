/*
 * Signs and sends AWS API calls for one client type over two protocols: form-encoded query calls
 * with XML answers, and JSON calls chosen by an X-Amz-Target header. The constructor settles the
 * credentials, either a key pair or a role chain. signed_request then applies the time limit, the
 * answer cap and the SigV4 signature. query_call and json_answer send the call and turn failures
 * into AwsUnanswered or AwsCallError. The service helpers above them follow page tokens up to a
 * page bound. sibling lends these credentials to ECS and Logs calls, and the permission tests send
 * minimal calls where an expected not-found or validation refusal still counts as a pass.
 */
#include "families/aws/aws_boto3_api_processor.h"

#include "core/framework/answer_items.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "common/http/client.h"
#include "common/text.h"
#include "core/utils/toolkit_log.h"
#include "core/utils/vendor_failure.h"
#include "core/framework/http_calls.h"
#include "core/errors.h"

namespace morvane::toolkit {

namespace {

//! The part of the service's host and the signing name for a client type.
std::string service_name(const std::string& client_type) {
  // The "cloudwatch" client type maps to "monitoring"; every other type is used as it is, so "ecs"
  // stays "ecs".
  if (client_type == "cloudwatch") return "monitoring";
  return client_type;
}

// Gives an empty string for a non-object, a missing member or a non-string member, so {"queryId":
// 5} reads as "".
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
  // Valid credentials need either both keys or at least one role ARN; a lone access key without
  // its secret and no role fails here.
  const bool key_pair = !aws_access_key.empty() && !aws_secret_key.empty();
  if (!key_pair && aws_assumed_role_arn.empty() && aws_mrv_cloud_role_arn.empty()) {
    throw ToolkitError("Received invalid AWS Credentials");
  }
  credentials_ = {std::move(aws_access_key), std::move(aws_secret_key), ""};
  // With an assumed role, the chained result replaces the key pair entirely, and the chain's
  // failure text becomes the thrown error.
  if (!aws_assumed_role_arn.empty()) {
    auto chained = auth::generate_aws_access_secret_session_key(aws_assumed_role_arn, aws_mrv_cloud_role_arn,
                                                                options_.role_chain, now());
    if (!chained) throw ToolkitError(chained.error());
    credentials_ = *chained;
  }
}

std::chrono::system_clock::time_point AWSBoto3ApiProcessor::now() const {
  // An injected clock, when set, drives signing times, query windows and the Logs polling limit.
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::string AWSBoto3ApiProcessor::signing_service() const { return service_name(client_type_); }

std::string AWSBoto3ApiProcessor::endpoint() const {
  if (!options_.endpoint.empty()) return options_.endpoint;
  return "https://" + signing_service() + "." + region_ + ".amazonaws.com/";
}

std::chrono::milliseconds AWSBoto3ApiProcessor::call_timeout() const {
  // The time left before the shared deadline caps each call: with 3 s left, the call gets the
  // smaller of 3 s and kCallTimeout. When no time is left, the call is refused before it is sent.
  if (!options_.deadline) return kCallTimeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options_.deadline -
                                                                          std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) throw AwsUnanswered("the deadline passed before the call was sent");
  return std::min<std::chrono::milliseconds>(left, kCallTimeout);
}

http::Request AWSBoto3ApiProcessor::signed_request(http::Request request) {
  // Every field of the request must be final before signing, so the timeout and answer cap are set
  // first and the signature is applied last.
  if (!credentials_.complete()) throw ToolkitError("Received invalid AWS Credentials");
  request.total_timeout = call_timeout();
  request.max_answer_bytes = kMaxAnswerBytes;
  if (auto signed_ok = auth::sigv4_sign(request, credentials_, region_, signing_service(), now()); !signed_ok) {
    throw ToolkitError(signed_ok.error());
  }
  return request;
}

namespace {

http::Url url_of(const std::string& text) {
  // An endpoint text that does not parse stops the call with a ToolkitError before anything is
  // sent.
  auto url = http::Url::parse(text);
  if (!url) throw ToolkitError("The AWS address cannot be used");
  return *url;
}

//! Throws the failure of a call that got no answer: AwsUnanswered when the
//! service stayed silent past the time allowed, else a ToolkitError.
[[noreturn]] void unanswered(const std::string& operation, const http::Error& error) {
  // Only a total-time or idle timeout counts as no answer in time; refused connections and other
  // transport errors become a plain ToolkitError.
  if (error.kind == http::ErrorKind::timeout || error.kind == http::ErrorKind::idle) {
    throw AwsUnanswered(operation + " got no answer in time: " + error.cause);
  }
  throw ToolkitError(operation + " failed: " + error.cause);
}

//! Throws the refusal of `operation`: its status, the error code and
//! message AWS gave (else the answer's own words), and, for a throttled call,
//! that the rate limit was reached.
[[noreturn]] void refused(const std::string& operation, const http::Response& answer, const std::string& code,
                          const std::string& message) {
  // A call counts as throttled on status 429 or on a code containing "Throttl" or naming a request
  // limit. The answer's own text is used only when AWS gave neither a code nor a message.
  const bool throttled = answer.status == 429 || code.find("Throttl") != std::string::npos ||
                         code == "TooManyRequestsException" || code == "RequestLimitExceeded";
  std::string said = code;
  const std::string words = message.empty() && code.empty() ? vendor_answer_text(answer) : message;
  if (!words.empty()) said += (said.empty() ? "" : " - ") + words;
  // Code "Throttling", message "Rate exceeded" and status 400 give "<op> failed (400): the rate
  // limit was reached: Throttling - Rate exceeded".
  std::string text = operation + " failed (" + std::to_string(answer.status) + ")";
  if (throttled) text += ": the rate limit was reached";
  if (const auto location = answer.header("Location"); location && answer.status / 100 == 3) {
    text += ": a redirect to " + cut_for_log(*location, 200) + ", which is not followed";
  }
  if (!said.empty()) text += ": " + said;
  throw AwsCallError(text, answer.status, code, message);
}

}  // namespace

Json AWSBoto3ApiProcessor::query_call(const std::string& action, const std::string& version,
                                      std::vector<std::pair<std::string, std::string>> parameters) {
  // Action and Version go first, ahead of the caller's parameters, in the form body.
  parameters.insert(parameters.begin(), {{"Action", action}, {"Version", version}});
  const auto request = signed_request(http::Request::post(url_of(endpoint()), http::Body::form(parameters)));
  auto answer = http::send(request);
  if (!answer) unanswered(action, answer.error());
  auto parsed = auth::aws_xml_to_json(answer->body);
  if (!answer->success()) {
    // An error body that is not XML leaves error null, so the code and message read as empty and
    // refused falls back to the answer text.
    Json error = parsed ? parsed->value("ErrorResponse", Json::object()).value("Error", Json::object()) : Json();
    refused(action, *answer, text_of(error, "Code"), text_of(error, "Message"));
  }
  // AWS's own answer to `action` is <ActionResponse>; a sign-in page, an
  // empty body or any other body is told as what came instead.
  if (!parsed || !parsed->is_object() || !parsed->contains(action + "Response")) {
    throw ToolkitError(vendor_unexpected_answer_text("AWS", *answer, "the XML answer of " + action));
  }
  return *parsed;
}

http::Response AWSBoto3ApiProcessor::json_answer(const std::string& target, const Json& body) {
  auto request = http::Request::post(url_of(endpoint()), http::Body::raw("application/x-amz-json-1.1", body.dump()));
  // The target header is added before signed_request, so the signature covers it.
  request.headers.emplace_back("X-Amz-Target", target);
  request = signed_request(std::move(request));
  auto answer = http::send(request);
  // The operation name is the part after the first dot: "Logs_20140328.StartQuery" gives
  // "StartQuery". A target without a dot yields the whole target, because npos plus one is zero.
  const std::string operation = target.substr(target.find('.') + 1);
  if (!answer) unanswered(operation, answer.error());
  if (!answer->success()) {
    // Only a refusal is read here, for its code and words; a success is
    // read once, by its caller.
    auto parsed = http::parse_json(answer->body.empty() ? "{}" : answer->body);
    std::string code = parsed ? text_of(*parsed, "__type") : std::string();
    // An error type of the form "prefix#Name" is cut to "Name"; one without "#" is kept whole.
    if (const size_t hash = code.find('#'); hash != std::string::npos) code = code.substr(hash + 1);
    std::string message = parsed ? text_of(*parsed, "message") : std::string();
    // Some services spell the member "message" and others "Message"; the lowercase form is tried
    // first.
    if (message.empty() && parsed) message = text_of(*parsed, "Message");
    refused(operation, *answer, code, message);
  }
  return std::move(*answer);
}

Json AWSBoto3ApiProcessor::json_call(const std::string& target, const Json& body) {
  const http::Response answer = json_answer(target, body);
  // A successful answer must be a JSON object, or vendor_answer_or_throw reports it as unexpected.
  return vendor_answer_or_throw(answer, "AWS", "the answer of " + target.substr(target.find('.') + 1), is_json_object);
}

Json AWSBoto3ApiProcessor::cloudwatch_get_metric_statistics(
    const std::string& name_space, const std::string& metric_name, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end, int64_t period_seconds, const std::vector<std::string>& statistics,
    const std::vector<std::pair<std::string, std::string>>& dimensions) {
  // Formats times as UTC to the second with a trailing Z, the form the query API takes for
  // StartTime and EndTime.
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
  // The list members are numbered from 1: two statistics give Statistics.member.1 and
  // Statistics.member.2.
  for (size_t at = 0; at < statistics.size(); ++at) {
    parameters.emplace_back("Statistics.member." + std::to_string(at + 1), statistics[at]);
  }
  // Each dimension takes two parameters, Dimensions.member.N.Name and Dimensions.member.N.Value,
  // with N counting from 1.
  for (size_t at = 0; at < dimensions.size(); ++at) {
    const std::string prefix = "Dimensions.member." + std::to_string(at + 1);
    parameters.emplace_back(prefix + ".Name", dimensions[at].first);
    parameters.emplace_back(prefix + ".Value", dimensions[at].second);
  }
  Json answer = query_call("GetMetricStatistics", "2010-08-01", std::move(parameters));
  Json result = answer.value("GetMetricStatisticsResponse", Json::object()).value("GetMetricStatisticsResult", Json::object());
  if (!result.is_object()) result = Json::object();
  // Callers can always iterate Datapoints, because a missing or non-array value is replaced by an
  // empty array.
  if (!result.value("Datapoints", Json()).is_array()) result["Datapoints"] = Json::array();
  return result;
}

AnswerItems AWSBoto3ApiProcessor::logs_filter_events(const std::string& log_group, const std::string& query,
                                                     int64_t start_epoch, int64_t end_epoch, std::size_t max_rows) {
  // Starts the query, then polls GetQueryResults until it reports Complete, a failed status, or
  // the time limit measured from the first poll.
  const Json started = json_call("Logs_20140328.StartQuery", {{"logGroupName", log_group},
                                                               {"startTime", start_epoch},
                                                               {"endTime", end_epoch},
                                                               {"queryString", query}});
  const std::string query_id = text_of(started, "queryId");
  if (query_id.empty()) throw ToolkitError("StartQuery answered without a query id");
  const auto started_at = now();
  while (true) {
    // The rows are read in place, one at a time by the caller; the status
    // and statistics beside them are the answer's rest.
    AnswerItems results =
        vendor_items_or_whole(json_answer("Logs_20140328.GetQueryResults", {{"queryId", query_id}}), "AWS",
                              "the answer of GetQueryResults", ItemsShape{{"results"}, max_rows}, is_json_object);
    const std::string status = text_of(results.rest(), "status");
    if (status == "Complete") {
      // Only the query's own list of rows (empty or not) is an answer.
      if (!results.has_list()) {
        throw ToolkitError("GetQueryResults answered a complete query without its list of results");
      }
      return results;
    }
    // A query that failed, was cancelled or timed out is a failure, never
    // "no logs"; so is an answer that names no status.
    if (status.empty()) throw ToolkitError("GetQueryResults answered without the query's status");
    if (status != "Running" && status != "Scheduled") {
      throw ToolkitError("The CloudWatch Logs query ended with status " + cut_for_log(status, 64));
    }
    // The limit is checked only after a non-complete answer, so at least one poll always happens.
    // The query is stopped on the server before the error is thrown.
    if (now() - started_at > kLogsQueryLimit) {
      log_info("Query took too long to complete. Aborting...");
      const Json stopped = json_call("Logs_20140328.StopQuery", {{"queryId", query_id}});
      log_info("Query stopped with response: " + stopped.dump());
      throw ToolkitError("The CloudWatch Logs query did not complete within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLogsQueryLimit).count()) +
                         " s and was stopped");
    }
    log_info("Waiting for query to complete...");
    // An injected sleep replaces the real pause between polls.
    if (options_.sleep) {
      options_.sleep(kLogsPollPause);
    } else {
      std::this_thread::sleep_for(kLogsPollPause);
    }
  }
}

namespace {

// JSON target prefixes; target() joins one with an operation, such as kLogs and "StartQuery".
constexpr std::string_view kEcs = "AmazonEC2ContainerServiceV20141113.";
constexpr std::string_view kLogs = "Logs_20140328.";
constexpr std::string_view kCostExplorer = "AWSInsightsIndexService.";
constexpr std::string_view kPerformanceInsights = "PerformanceInsightsv20180227.";
constexpr std::string_view kCloudwatchVersion = "2010-08-01";

std::string target(std::string_view prefix, std::string_view operation) {
  return std::string(prefix) + std::string(operation);
}

// Turns a missing or non-array member into an empty array, so the loops over answers never need a
// type check.
Json array_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }

std::string lower_text(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string first_chars(const std::string& text, size_t count) { return text.substr(0, count); }

// Formats a time as "YYYY-MM-DD" in UTC, the form Cost Explorer's time period takes.
std::string date_text(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// Gives whole seconds since the epoch, rounding toward zero, for the JSON calls that take epoch
// seconds.
int64_t epoch_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

// Lists all alarms by leaving both filters empty, so neither AlarmNamePrefix nor StateValue is
// sent.
Json AWSBoto3ApiProcessor::cloudwatch_describe_all_alarms() { return cloudwatch_describe_alarms_filtered("", ""); }

std::vector<std::string> AWSBoto3ApiProcessor::ecs_list_all(const std::string& operation, Json request,
                                                           const std::string& list_key, int max_pages) {
  std::vector<std::string> arns;
  std::set<std::string> tokens;
  // Follows nextToken for at most max_pages pages, skipping non-string entries; the request's
  // other members stay the same on each page.
  for (int page = 0; page < max_pages; ++page) {
    const Json answer = json_call(target(kEcs, operation), request);
    for (const auto& arn : array_or_empty(answer.value(list_key, Json()))) {
      if (arn.is_string()) arns.push_back(arn.get<std::string>());
    }
    const std::string token = text_of(answer, "nextToken");
    // A token that comes round again would read the same pages until the bound.
    if (token.empty() || !tokens.insert(token).second) break;
    request["nextToken"] = token;
  }
  return arns;
}

Json AWSBoto3ApiProcessor::ecs_describe_in_batches(const std::string& operation, Json request,
                                                   const std::string& key, const std::vector<std::string>& arns) {
  Json described = Json::array();
  // Describes the ARNs in batches of 100: 250 ARNs take three calls of 100, 100 and 50. Each call
  // carries the same other request members.
  for (size_t at = 0; at < arns.size(); at += 100) {
    request[key] = std::vector<std::string>(arns.begin() + static_cast<long>(at),
                                            arns.begin() + static_cast<long>(std::min(arns.size(), at + 100)));
    const Json answer = json_call(target(kEcs, operation), request);
    for (const auto& item : array_or_empty(answer.value(key, Json()))) described.push_back(item);
  }
  return described;
}

Json AWSBoto3ApiProcessor::list_all_clusters() {
  // Lists every cluster ARN first, then describes the ARNs in batches.
  return ecs_describe_in_batches("DescribeClusters", Json::object(), "clusters",
                                 ecs_list_all("ListClusters", Json::object(), "clusterArns"));
}

// Rewrites, anywhere in the tree, each number under a key ending in "At", "Time" or "Timestamp" as
// UTC ISO text ending "+00:00". Non-numbers under such keys are left as they are.
void convert_datetime_recursive(Json& value) {
  if (value.is_array()) {
    for (auto& item : value) convert_datetime_recursive(item);
    return;
  }
  if (!value.is_object()) return;
  const auto ends_with = [](const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  for (auto& [key, member] : value.items()) {
    if (member.is_number() && (ends_with(key, "At") || ends_with(key, "Time") || ends_with(key, "Timestamp"))) {
      const double seconds = member.get<double>();
      const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
      const std::time_t whole = std::chrono::system_clock::to_time_t(at);
      std::tm utc{};
      gmtime_r(&whole, &utc);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
      // Milliseconds are padded through 1000 + ms: 5 ms gives "1005", then ".005", and 250 ms
      // gives ".250". A whole second gets no fraction at all.
      const int64_t millis = static_cast<int64_t>(seconds * 1000) % 1000;
      member = std::string(text) + (millis > 0 ? "." + std::to_string(1000 + millis).substr(1) : "") + "+00:00";
    } else {
      convert_datetime_recursive(member);
    }
  }
}

Json AWSBoto3ApiProcessor::list_tasks_in_cluster(const std::string& cluster_arn) {
  std::vector<std::string> arns;
  // Tasks are gathered for both desired statuses and described together in batches.
  for (const char* status : {"RUNNING", "STOPPED"}) {
    const auto page = ecs_list_all("ListTasks", {{"cluster", cluster_arn}, {"desiredStatus", status}}, "taskArns");
    arns.insert(arns.end(), page.begin(), page.end());
  }
  return ecs_describe_in_batches("DescribeTasks", {{"cluster", cluster_arn}}, "tasks", arns);
}

Json AWSBoto3ApiProcessor::pi_get_long_running_queries(const std::string& resource_uri,
                                                       std::chrono::system_clock::time_point end) {
  try {
    // Looks at the hour before end in 300-second periods, grouped by tokenized SQL statement, with
    // two per-call averages as extra metrics.
    const int64_t until = epoch_of(end);
    const Json answer = json_call(
        target(kPerformanceInsights, "DescribeDimensionKeys"),
        {{"ServiceType", "RDS"},
         {"Identifier", resource_uri},
         {"StartTime", until - 3600},
         {"EndTime", until},
         {"Metric", "db.load.avg"},
         {"PeriodInSeconds", 300},
         {"GroupBy",
          {{"Group", "db.sql_tokenized"},
           {"Dimensions", {"db.sql_tokenized.id", "db.sql_tokenized.statement"}}}},
         {"AdditionalMetrics",
          {"db.sql_tokenized.stats.sum_timer_wait_per_call.avg", "db.sql_tokenized.stats.sum_rows_examined_per_call.avg"}}});
    Json queries = Json::array();
    for (const auto& key : array_or_empty(answer.value("Keys", Json()))) {
      const Json dimensions = key.value("Dimensions", Json::object());
      const Json metrics = key.value("AdditionalMetrics", Json::object());
      // A missing metric, or one that is not a number, reads as 0.0, so every row has both
      // numbers.
      const auto number = [&](const char* name) {
        const Json value = metrics.is_object() ? metrics.value(name, Json()) : Json();
        return value.is_number() ? value.get<double>() : 0.0;
      };
      queries.push_back({{"sql", dimensions.is_object() ? dimensions.value("db.sql_tokenized.statement", "Unknown") : "Unknown"},
                         {"total_query_time_ms", number("db.sql_tokenized.stats.sum_timer_wait_per_call.avg")},
                         {"total_rows_examined", number("db.sql_tokenized.stats.sum_rows_examined_per_call.avg")}});
    }
    // Rows are sorted by the per-call wait average, largest first; stable_sort keeps the service's
    // order among equal values.
    std::stable_sort(queries.begin(), queries.end(), [](const Json& a, const Json& b) {
      return a["total_query_time_ms"].get<double>() > b["total_query_time_ms"].get<double>();
    });
    return queries;
  } catch (const std::exception& error) {
    log_error(std::string("Error fetching long-running queries: ") + error.what());
    return Json::array();
  }
}

S3FileText AWSBoto3ApiProcessor::download_file_contents_from_s3(const std::string& bucket, const std::string& key,
                                                                std::chrono::seconds expiry) {
  if (bucket.empty() || key.empty()) throw ToolkitError("Bucket name and object key are required");
  auto url = url_of(options_.endpoint.empty() ? "https://s3." + region_ + ".amazonaws.com/" : options_.endpoint);
  // The bucket and each "/"-separated part of the key become their own path segments: "a/b/c"
  // gives three segments, and "a/" ends with an empty one.
  url.segment(bucket);
  size_t start = 0;
  while (start <= key.size()) {
    const size_t slash = key.find('/', start);
    url.segment(key.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!url.problem().empty()) throw ToolkitError("The S3 object key cannot be used: " + url.problem());
  if (!credentials_.complete()) throw ToolkitError("Received invalid AWS Credentials");
  // The presigned address carries the signature in its query, so the GET itself is sent unsigned,
  // with expiry as the signature's lifetime.
  auto presigned = auth::sigv4_presign_get(url, credentials_, region_, "s3", expiry, now());
  if (!presigned) throw ToolkitError(presigned.error());
  auto request = http::Request::get(url_of(*presigned));
  request.total_timeout = kCallTimeout;
  S3FileText file;
  // Keeps at most kMaxS3FileBytes. With a cap of 10, chunks of 6 and 6 store 6, then 4 more, then
  // set cut and stop the stream.
  auto answer = http::stream(request, [&](std::string_view chunk) {
    const size_t room = kMaxS3FileBytes - file.text.size();
    file.text.append(chunk.substr(0, room));
    if (chunk.size() >= room && file.text.size() >= kMaxS3FileBytes) {
      file.cut = true;
      return false;
    }
    return true;
  });
  // A cut file is returned before the answer is checked, since stopping the stream early need not
  // give a complete answer.
  if (file.cut) return file;
  if (!answer) throw ToolkitError("GetObject failed: " + answer.error().cause);
  if (!answer->success()) {
    auto parsed = auth::aws_xml_to_json(answer->body);
    // S3 errors come as an XML document with an "Error" root, unlike the query API's
    // ErrorResponse.
    const Json error = parsed ? parsed->value("Error", Json::object()) : Json();
    refused("GetObject", *answer, text_of(error, "Code"), text_of(error, "Message"));
  }
  return file;
}

Json AWSBoto3ApiProcessor::ce_get_cost_and_usage(const Json& request) {
  return json_call(target(kCostExplorer, "GetCostAndUsage"), request);
}

bool AWSBoto3ApiProcessor::test_cloudwatch_list_metrics_permission() {
  // Each of these checks passes only when the call succeeds; any refusal or transport failure
  // propagates as thrown.
  query_call("ListMetrics", std::string(kCloudwatchVersion), {});
  return true;
}

bool AWSBoto3ApiProcessor::test_logs_describe_log_groups_permission() {
  json_call(target(kLogs, "DescribeLogGroups"), {{"limit", 1}});
  return true;
}

bool AWSBoto3ApiProcessor::test_logs_start_query_permission() {
  const int64_t end = epoch_of(now());
  try {
    // Starts a tiny query on a group that the check does not expect to exist; a query that did
    // start is stopped again.
    const Json started = json_call(target(kLogs, "StartQuery"), {{"logGroupName", "test-log-group"},
                                                                  {"startTime", end - 300},
                                                                  {"endTime", end},
                                                                  {"queryString", "fields @timestamp | limit 1"}});
    if (const std::string id = text_of(started, "queryId"); !id.empty()) {
      json_call(target(kLogs, "StopQuery"), {{"queryId", id}});
    }
    return true;
  } catch (const AwsCallError& error) {
    const std::string message = lower_text(error.message);
    // An access refusal is rethrown as a ToolkitError with the check's own text, so callers no
    // longer see it as an AwsCallError.
    if (error.code == "AccessDeniedException" || error.code == "AccessDenied" ||
        message.find("accessdenied") != std::string::npos || message.find("forbidden") != std::string::npos) {
      log_warning(std::string("CloudWatch Logs StartQuery permission check failed due to access denied/forbidden: ") +
                  error.what());
      throw ToolkitError(std::string("CloudWatch Logs StartQuery permission check failed due to access "
                                     "denied/forbidden: ") + error.what());
    }
    // A not-found refusal shows that the caller could reach StartQuery, so it counts as a pass.
    if (error.code == "ResourceNotFoundException" || error.code == "ResourceNotFound" || error.status == 404 ||
        message.find("resource not found") != std::string::npos) {
      log_info("CloudWatch Logs StartQuery permission check passed (ignoring resource not found: " + error.code +
               " - " + first_chars(error.message, 100) + "...)");
      return true;
    }
    // Any other refusal, such as throttling, propagates unchanged.
    throw;
  }
}

bool AWSBoto3ApiProcessor::test_ecs_list_clusters_permission() {
  json_call(target(kEcs, "ListClusters"), {{"maxResults", 1}});
  return true;
}

bool AWSBoto3ApiProcessor::test_cloudwatch_list_dashboards_permission() {
  query_call("ListDashboards", std::string(kCloudwatchVersion), {});
  return true;
}

bool AWSBoto3ApiProcessor::test_s3_get_object_permission() {
  auto url = url_of(options_.endpoint.empty() ? "https://s3." + region_ + ".amazonaws.com/" : options_.endpoint);
  // Asks for a bucket and key that the check expects not to find; being allowed to ask is the
  // permission under test.
  url.segments({"mrv-permission-test-bucket-non-existent", "permission-test-key"});
  http::Request head = http::Request::get(url);
  // HEAD keeps the answer bodiless, so it is signed as a GET request with its method changed
  // before signing.
  head.method = "HEAD";
  auto answer = http::send(signed_request(std::move(head)));
  if (!answer) unanswered("HeadObject", answer.error());
  if (answer->success()) return true;
  // A HEAD answer has no body: its code, when any, comes in a header.
  const std::string code = answer->header("x-amz-error-code").value_or("");
  const std::string message = answer->header("x-amz-error-message").value_or("");
  // A 404 or a no-such-bucket or no-such-key code counts as a pass; the log says "HTTP 404" when
  // no code header came.
  if (code == "NoSuchBucket" || code == "NoSuchKey" || answer->status == 404) {
    log_info("S3 GetObject permission check passed (ignoring resource not found: " +
             (code.empty() ? std::string("HTTP 404") : code) + " - " + first_chars(message, 100) + "...)");
    return true;
  }
  log_warning("S3 GetObject permission check failed: " + std::to_string(answer->status) + " " + code);
  // Any other status fails through refused, which never returns; a 403 without a code header is
  // reported with the code "Forbidden".
  refused("HeadObject", *answer, code.empty() ? (answer->status == 403 ? "Forbidden" : "") : code, message);
}

bool AWSBoto3ApiProcessor::test_pi_describe_dimension_keys_permission() {
  const auto end = now();
  try {
    // Sends a made-up identifier over a five-minute window, so validation or not-found refusals
    // are the expected outcome of a permitted call.
    json_call(target(kPerformanceInsights, "DescribeDimensionKeys"),
              {{"ServiceType", "RDS"},
               {"Identifier", "db-ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
               {"StartTime", epoch_of(end) - 300},
               {"EndTime", epoch_of(end)},
               {"Metric", "db.load.avg"},
               {"GroupBy", {{"Group", "db"}}}});
    return true;
  } catch (const AwsCallError& error) {
    const std::string message = lower_text(error.message);
    if (error.code == "AccessDeniedException" || message.find("access denied") != std::string::npos ||
        message.find("forbidden") != std::string::npos) {
      log_warning(std::string("PI DescribeDimensionKeys permission check failed: ") + error.what());
      throw;
    }
    if (error.code == "InvalidArgumentException" || error.code == "ValidationException" ||
        message.find("validation") != std::string::npos) {
      log_info("PI DescribeDimensionKeys permission check passed (validation error is expected with mock ARN)");
      return true;
    }
    if (error.code == "InvalidIdentifier" || error.code == "ResourceNotFound" ||
        error.code == "ResourceNotFoundException") {
      log_info("PI DescribeDimensionKeys permission check passed (resource not found is expected)");
      return true;
    }
    throw;
  }
}

bool AWSBoto3ApiProcessor::test_cost_explorer_permission() {
  const auto today = now();
  try {
    // Asks for one day of daily unblended cost grouped by service, the smallest request the check
    // uses.
    ce_get_cost_and_usage({{"TimePeriod", {{"Start", date_text(today - std::chrono::hours(24))}, {"End", date_text(today)}}},
                           {"Granularity", "DAILY"},
                           {"Metrics", {"UnblendedCost"}},
                           {"GroupBy", Json::array({{{"Type", "DIMENSION"}, {"Key", "SERVICE"}}})}});
    return true;
  } catch (const AwsCallError& error) {
    const std::string message = lower_text(error.message);
    if (error.code == "AccessDeniedException" || error.code == "UnauthorizedOperation" ||
        message.find("access denied") != std::string::npos || message.find("unauthorized") != std::string::npos) {
      log_warning(std::string("Cost Explorer permission check failed: ") + error.what());
      throw;
    }
    // Only access refusals fail the check; any other AwsCallError passes, while timeouts and
    // transport failures still propagate.
    log_info(std::string("Cost Explorer permission check passed (ignoring non-permission error: ") + error.what() +
             ")");
    return true;
  }
}


AWSBoto3ApiProcessor AWSBoto3ApiProcessor::sibling(const std::string& client_type) const {
  // Copies the type, region, credentials and options into a default-constructed processor, so no
  // credential check or role chain runs again.
  AWSBoto3ApiProcessor other;
  other.client_type_ = client_type;
  other.region_ = region_;
  other.credentials_ = credentials_;
  other.options_ = options_;
  return other;
}

Json AWSBoto3ApiProcessor::cloudwatch_describe_alarms_filtered(const std::string& name_prefix,
                                                                const std::string& state) {
  Json metric = Json::array(), composite = Json::array();
  std::string token;
  // Pages through the alarms with NextToken for at most kMaxPages pages, collecting metric and
  // composite alarms separately. A result that is not an object ends the walk.
  for (int page = 0; page < kMaxPages; ++page) {
    std::vector<std::pair<std::string, std::string>> parameters;
    if (!name_prefix.empty()) parameters.emplace_back("AlarmNamePrefix", name_prefix);
    if (!state.empty()) parameters.emplace_back("StateValue", state);
    if (!token.empty()) parameters.emplace_back("NextToken", token);
    const Json answer = query_call("DescribeAlarms", std::string(kCloudwatchVersion), parameters);
    const Json result =
        answer.value("DescribeAlarmsResponse", Json::object()).value("DescribeAlarmsResult", Json::object());
    if (!result.is_object()) break;
    for (const auto& alarm : array_or_empty(result.value("MetricAlarms", Json()))) metric.push_back(alarm);
    for (const auto& alarm : array_or_empty(result.value("CompositeAlarms", Json()))) composite.push_back(alarm);
    token = text_of(result, "NextToken");
    if (token.empty()) break;
  }
  return {{"MetricAlarms", metric}, {"CompositeAlarms", composite}};
}

Json AWSBoto3ApiProcessor::cloudwatch_list_metrics(const std::string& name_space, const std::string& token) {
  // Reads a single page; the caller passes the token from the previous result's NextToken to get
  // the next one.
  std::vector<std::pair<std::string, std::string>> parameters;
  if (!name_space.empty()) parameters.emplace_back("Namespace", name_space);
  if (!token.empty()) parameters.emplace_back("NextToken", token);
  const Json answer = query_call("ListMetrics", std::string(kCloudwatchVersion), parameters);
  Json result = answer.value("ListMetricsResponse", Json::object()).value("ListMetricsResult", Json::object());
  if (!result.is_object()) result = Json::object();
  // Metrics is always present as an array, even when AWS returned none.
  result["Metrics"] = array_or_empty(result.value("Metrics", Json()));
  return result;
}

namespace {

//! Runs a listing; a failure is logged as "Exception occurred while
//! <what> with error: <e>" and gives nothing.
template <class Body>
auto listed(const std::string& what, Body body) -> std::optional<decltype(body())> {
  try {
    return body();
  } catch (const std::exception& error) {
    log_error("Exception occurred while " + what + " with error: " + error.what());
    return std::nullopt;
  }
}

// Keeps what follows the last "/": ".../task/c/abc" gives "abc". Text with no "/" is kept whole,
// because npos plus one is zero.
std::string last_segment(const std::string& arn) { return arn.substr(arn.rfind('/') + 1); }

}  // namespace

std::optional<std::vector<std::string>> AWSBoto3ApiProcessor::logs_describe_log_groups() {
  // Collects non-empty group names over at most kMaxPages pages; a failure on any page loses the
  // names already gathered.
  return listed("describing log groups", [&] {
    std::vector<std::string> names;
    Json request = Json::object();
    for (int page = 0; page < kMaxPages; ++page) {
      const Json answer = json_call(target(kLogs, "DescribeLogGroups"), request);
      for (const auto& group : array_or_empty(answer.value("logGroups", Json()))) {
        if (const std::string name = text_of(group, "logGroupName"); !name.empty()) names.push_back(name);
      }
      const std::string token = text_of(answer, "nextToken");
      if (token.empty()) break;
      request["nextToken"] = token;
    }
    return names;
  });
}

std::optional<Json> AWSBoto3ApiProcessor::logs_describe_log_group_queries() {
  // Gathers query definitions across pages as they come, with no filter in the request.
  return listed("describing log group queries", [&] {
    Json queries = Json::array();
    Json request = Json::object();
    for (int page = 0; page < kMaxPages; ++page) {
      const Json answer = json_call(target(kLogs, "DescribeQueries"), request);
      for (const auto& query : array_or_empty(answer.value("queries", Json()))) queries.push_back(query);
      const std::string token = text_of(answer, "nextToken");
      if (token.empty()) break;
      request["nextToken"] = token;
    }
    return queries;
  });
}

std::optional<Json> AWSBoto3ApiProcessor::cloudwatch_list_dashboards() {
  // Collects dashboard entries across NextToken pages; a result that is not an object stops the
  // walk early.
  return listed("listing CloudWatch dashboards", [&] {
    Json entries = Json::array();
    std::string token;
    for (int page = 0; page < kMaxPages; ++page) {
      std::vector<std::pair<std::string, std::string>> parameters;
      if (!token.empty()) parameters.emplace_back("NextToken", token);
      const Json answer = query_call("ListDashboards", std::string(kCloudwatchVersion), parameters);
      const Json result =
          answer.value("ListDashboardsResponse", Json::object()).value("ListDashboardsResult", Json::object());
      if (!result.is_object()) break;
      for (const auto& entry : array_or_empty(result.value("DashboardEntries", Json()))) entries.push_back(entry);
      token = text_of(result, "NextToken");
      if (token.empty()) break;
    }
    return entries;
  });
}

std::optional<Json> AWSBoto3ApiProcessor::cloudwatch_get_dashboard(const std::string& dashboard_name) {
  // A dashboard that cannot be read is logged and gives nothing, rather than an error.
  return listed("getting CloudWatch dashboard " + dashboard_name, [&] {
    const Json answer = query_call("GetDashboard", std::string(kCloudwatchVersion), {{"DashboardName", dashboard_name}});
    Json result = answer.value("GetDashboardResponse", Json::object()).value("GetDashboardResult", Json::object());
    return result.is_object() ? result : Json::object();
  });
}

Json AWSBoto3ApiProcessor::rds_describe_instances(const std::string& identifier) {
  // The instances come 100 to a page; a Marker in the answer asks for the
  // next one.
  Json result = Json::object();
  Json instances = Json::array();
  std::string marker;
  std::set<std::string> markers;
  // A marker seen before ends the walk as well, so a repeated marker cannot loop until the page
  // bound.
  for (int page = 0; page < kMaxPages; ++page) {
    std::vector<std::pair<std::string, std::string>> parameters;
    if (!identifier.empty()) parameters.emplace_back("DBInstanceIdentifier", identifier);
    if (!marker.empty()) parameters.emplace_back("Marker", marker);
    const Json answer = query_call("DescribeDBInstances", "2014-10-31", parameters);
    result =
        answer.value("DescribeDBInstancesResponse", Json::object()).value("DescribeDBInstancesResult", Json::object());
    if (!result.is_object()) result = Json::object();
    // Each instance comes as <DBInstance> inside the list.
    const Json listed_instances = result.value("DBInstances", Json());
    // XML turned into JSON gives an object whose DBInstance member is an array for several
    // instances and a single object for one instance. Both shapes are flattened into one list.
    if (listed_instances.is_object()) {
      const Json one = listed_instances.value("DBInstance", Json());
      if (one.is_array()) {
        for (const auto& instance : one) instances.push_back(instance);
      } else if (one.is_object()) {
        instances.push_back(one);
      }
    } else {
      for (const auto& instance : array_or_empty(listed_instances)) instances.push_back(instance);
    }
    marker = text_of(result, "Marker");
    if (marker.empty() || !markers.insert(marker).second) break;
  }
  // The result keeps the last page's other members, drops its Marker and carries every instance
  // gathered.
  result.erase("Marker");
  result["DBInstances"] = instances;
  return result;
}

Json AWSBoto3ApiProcessor::pi_describe_db_dimension_keys(const std::string& resource_uri, const std::string& metric) {
  // Looks back 24 hours and keeps each distinct db.name once, in the order first seen.
  const int64_t until = epoch_of(now());
  const Json answer = json_call(target(kPerformanceInsights, "DescribeDimensionKeys"),
                                {{"ServiceType", "RDS"},
                                 {"Identifier", resource_uri},
                                 {"StartTime", until - 86400},
                                 {"EndTime", until},
                                 {"Metric", metric},
                                 {"GroupBy", {{"Group", "db"}}}});
  Json names = Json::array();
  for (const auto& key : array_or_empty(answer.value("Keys", Json()))) {
    const Json dimensions = key.is_object() ? key.value("Dimensions", Json::object()) : Json::object();
    const std::string name = text_of(dimensions, "db.name");
    if (!name.empty() && std::find(names.begin(), names.end(), Json(name)) == names.end()) names.push_back(name);
  }
  return names;
}

Json AWSBoto3ApiProcessor::pi_list_dimension_details(const std::string& resource_uri,
                                                     const std::vector<std::string>& metric_types) {
  // Returns the service's answer unchanged for the given metric types.
  return json_call(target(kPerformanceInsights, "ListAvailableResourceMetrics"),
                   {{"ServiceType", "RDS"}, {"Identifier", resource_uri}, {"MetricTypes", metric_types}});
}

std::optional<Json> AWSBoto3ApiProcessor::get_task_definition(const std::string& arn) {
  return listed("describing ECS task definition " + arn, [&] {
    // Always uses an ECS sibling, whatever this processor's own client type is.
    const Json answer = sibling("ecs").json_call(target(kEcs, "DescribeTaskDefinition"), {{"taskDefinition", arn}});
    return answer.value("taskDefinition", Json::object());
  });
}

std::optional<Json> AWSBoto3ApiProcessor::list_services_in_cluster(const std::string& cluster_arn) {
  // For each page of service ARNs, describes them before following nextToken, so the services come
  // out in listing order.
  return listed("listing ECS services", [&] {
    AWSBoto3ApiProcessor ecs = sibling("ecs");
    Json services = Json::array();
    Json request = {{"cluster", cluster_arn}};
    for (int page = 0; page < kMaxPages; ++page) {
      const Json answer = ecs.json_call(target(kEcs, "ListServices"), request);
      std::vector<std::string> arns;
      for (const auto& arn : array_or_empty(answer.value("serviceArns", Json()))) {
        if (arn.is_string()) arns.push_back(arn.get<std::string>());
      }
      // DescribeServices takes at most 10 services a call.
      for (size_t at = 0; at < arns.size(); at += 10) {
        const Json described = ecs.json_call(
            target(kEcs, "DescribeServices"),
            {{"cluster", cluster_arn},
             {"services", std::vector<std::string>(arns.begin() + static_cast<long>(at),
                                                   arns.begin() + static_cast<long>(std::min(arns.size(), at + 10)))}});
        for (const auto& service : array_or_empty(described.value("services", Json()))) services.push_back(service);
      }
      const std::string token = text_of(answer, "nextToken");
      if (token.empty()) break;
      request["nextToken"] = token;
    }
    return services;
  });
}

std::vector<std::string> AWSBoto3ApiProcessor::task_log_arns(const std::string& cluster) {
  std::vector<std::string> arns;
  for (const char* status : {"RUNNING", "STOPPED"}) {
    const auto page =
        ecs_list_all("ListTasks", {{"cluster", cluster}, {"desiredStatus", status}}, "taskArns", kMaxTaskLogPages);
    arns.insert(arns.end(), page.begin(), page.end());
  }
  return arns;
}

std::optional<Json> AWSBoto3ApiProcessor::get_task_definitions_map(const std::string& cluster) {
  // Maps each task id to the last segment of its definition ARN, such as "family:3", or to
  // "unknown" when the task names no definition.
  return listed("mapping ECS tasks to task definitions", [&] {
    AWSBoto3ApiProcessor ecs = sibling("ecs");
    Json map = Json::object();
    const auto arns = ecs.task_log_arns(cluster);
    if (arns.empty()) return map;
    for (const auto& task : ecs.ecs_describe_in_batches("DescribeTasks", {{"cluster", cluster}}, "tasks", arns)) {
      const std::string definition = text_of(task, "taskDefinitionArn");
      map[last_segment(text_of(task, "taskArn"))] = definition.empty() ? "unknown" : last_segment(definition);
    }
    return map;
  });
}

Json AWSBoto3ApiProcessor::get_task_logs(const std::string& cluster, int64_t max_lines) {
  try {
    AWSBoto3ApiProcessor ecs = sibling("ecs");
    AWSBoto3ApiProcessor logs = sibling("logs");
    const auto arns = ecs.task_log_arns(cluster);
    if (arns.empty()) return {{"error", "No running tasks found in cluster: " + cluster}};
    const Json tasks = ecs.ecs_describe_in_batches("DescribeTasks", {{"cluster", cluster}}, "tasks", arns);
    if (tasks.empty()) return {{"error", "Could not retrieve task details."}};
    const int64_t end_ms = epoch_of(now()) * 1000;
    // The window covers the last 14 days in milliseconds; the int64_t literal keeps 14 * 24 * 3600
    // * 1000 = 1,209,600,000 in 64-bit arithmetic.
    const int64_t start_ms = end_ms - int64_t{14} * 24 * 3600 * 1000;
    Json found = Json::object();
    // Tasks of one service share their definition: it is described once.
    std::map<std::string, Json> definitions;
    for (const auto& task : tasks) {
      const std::string task_id = last_segment(text_of(task, "taskArn"));
      const std::string definition_arn = text_of(task, "taskDefinitionArn");
      // The definition cache is keyed by ARN, so tasks sharing a definition cost one
      // DescribeTaskDefinition call.
      auto known = definitions.find(definition_arn);
      if (known == definitions.end()) {
        known = definitions
                    .emplace(definition_arn, ecs.json_call(target(kEcs, "DescribeTaskDefinition"),
                                                           {{"taskDefinition", definition_arn}})
                                                 .value("taskDefinition", Json::object()))
                    .first;
      }
      const Json& definition = known->second;
      Json containers = Json::object();
      for (const auto& container : array_or_empty(definition.value("containerDefinitions", Json()))) {
        const std::string name = text_of(container, "name");
        const Json configuration = container.value("logConfiguration", Json::object());
        // Only containers logging through "awslogs" are read; the others get an error entry under
        // their name.
        if (text_of(configuration, "logDriver") != "awslogs") {
          containers[name] = {{"error", "Logs not configured to use CloudWatch. Check ECS task definition."}};
          continue;
        }
        const Json options = configuration.value("options", Json::object());
        const std::string group = text_of(options, "awslogs-group");
        const std::string prefix = text_of(options, "awslogs-stream-prefix");
        if (group.empty() || prefix.empty()) {
          containers[name] = {{"error", "Missing log group or stream prefix."}};
          continue;
        }
        // Tries three stream-name forms in order; the first that gives at least one message wins.
        // A container whose forms all fail or come back empty is left out of the result.
        for (const auto& stream :
             {prefix + "/" + name + "/" + task_id, prefix + "/" + task_id + "/" + name, name + "/" + task_id}) {
          try {
            const Json events = logs.json_call(target(kLogs, "GetLogEvents"), {{"logGroupName", group},
                                                                              {"logStreamName", stream},
                                                                              {"limit", max_lines},
                                                                              {"startTime", start_ms},
                                                                              {"endTime", end_ms}});
            Json lines = Json::array();
            for (const auto& event : array_or_empty(events.value("events", Json()))) {
              if (event.is_object() && event.contains("message")) lines.push_back(text_of(event, "message"));
            }
            if (lines.empty()) continue;
            containers[name] = {{"logGroup", group}, {"logStream", stream}, {"logs", lines}};
            break;
          } catch (const std::exception&) {
            // A stream that does not exist: try the next form.
          }
        }
      }
      found[task_id] = containers;
    }
    return found;
  } catch (const std::exception& error) {
    return {{"error", std::string("Failed to fetch logs: ") + error.what()}};
  }
}

}  // namespace morvane::toolkit
