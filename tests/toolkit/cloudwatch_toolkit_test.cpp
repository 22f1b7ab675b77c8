// CloudWatch metrics and Logs Insights through the manager, against a
// loopback endpoint that checks every request's AWS signature, with a fake
// clock that moves only when the processor pauses between polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/http/url.h"
#include "core/errors.h"
#include "families/aws/cloudwatch_source_manager.h"
#include "core/utils/proto_utils.h"
#include "core/utils/time_utils.h"
#include "tests/support/aws_test_connector.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"

namespace morvane::toolkit {
namespace cloudwatch_toolkit_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::aws_form_fields;
using morvane::testing::TempDir;

// The shared key pair that the connector signs with and that the fake vendor's sigv4 check
// expects. Several tests also assert that error texts never contain either value.
constexpr const char* kAccessKey = "AKIDCLOUDWATCH";
constexpr const char* kSecretKey = "cloudwatch/secret+key";
// 2026-12-14T08:00:00Z to 09:00:00Z.
constexpr uint64_t kStart = 1797235200;
// The window is exactly 3600 s long. The fixture's fake clock starts at kEnd, the window's end,
// rather than at kStart.
constexpr uint64_t kEnd = kStart + 3600;

// Only the secret varies, so the refused-signature test can sign with a wrong one while keeping
// the same access key. The region eu-west-1 is the one that appears in the logs raw_query and in
// dashboard widgets that name no region of their own.
Connector connector(const std::string& secret = kSecretKey) {
  return morvane::testing::aws_test_connector(core::protos::CLOUDWATCH, kAccessKey, secret, "eu-west-1");
}

// The logs test checks that StartQuery sends these two bounds unchanged as startTime and endTime.
// The metric tests check that GetMetricStatistics sends them as StartTime and EndTime.
TimeRange hour() {
  TimeRange range;
  range.set_time_geq(kStart);
  range.set_time_lt(kEnd);
  return range;
}

// Each test gets a fresh temp dir, connector, fake vendor and fake clock. start() or a direct
// assignment must set fake_ before manager() or options() is called, because options()
// dereferences fake_.
class CloudwatchTest : public ::testing::Test {
 protected:
  // Every answer goes to the single "POST /" route, and an array is served one entry per request
  // in order. The logs timeout and alarms tests show that the last entry keeps being served once
  // the list runs out. Calling start again replaces the fake, so its record of requests starts
  // over.
  void start(Json answers) {
    fake_ = std::make_unique<FakeVendor>(
        dir_.path(), Json{{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
                          {"routes", {{"POST /", std::move(answers)}}}});
  }
  // A new manager is built on each call, but every one shares the fixture's clock, sleep hook and
  // fake. The dashboard test passes an asset callback; other tests get empty assets.
  CloudwatchSourceManager manager(CloudwatchSourceManager::DashboardAssets assets = {}) {
    return CloudwatchSourceManager(options(), std::move(assets));
  }
  // The processor's clock and sleep are redirected, so no wall time passes. Each pause is recorded
  // in pauses_ and added to now_, which is the only way the clock moves.
  AWSBoto3ApiProcessor::Options options() {
    AWSBoto3ApiProcessor::Options options;
    options.endpoint = fake_->url("/");
    // Both lambdas capture this, so any manager or processor built from these options must not
    // outlive the fixture.
    options.clock = [this] { return now_; };
    options.sleep = [this](std::chrono::milliseconds pause) {
      pauses_.push_back(pause);
      now_ += pause;
    };
    return options;
  }
  // Lists the x-amz-target header of each recorded request in order. Requests without that header,
  // such as form-encoded query-API calls, contribute an empty string.
  std::vector<std::string> targets() const {
    std::vector<std::string> names;
    for (const auto& request : fake_->requests()) names.push_back(request["headers"].value("x-amz-target", ""));
    return names;
  }

  TempDir dir_;
  const Connector aws_ = connector();
  std::unique_ptr<FakeVendor> fake_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(kEnd)};
  std::vector<std::chrono::milliseconds> pauses_;
};

// Wraps datapoint members in a GetMetricStatistics XML envelope whose Label is CPUUtilization. An
// empty argument gives an answer with no datapoints.
std::string metric_answer(const std::string& points) {
  return "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Label>CPUUtilization</Label><Datapoints>" +
         points + "</Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>";
}

// Builds a task with one InstanceId dimension in region us-east-2. Each offset adds one more fetch
// of the window shifted back by that many seconds; for example, offset 86400 moves EndTime back by
// a day, as the first test's third request shows.
CloudwatchTask metric_task(const std::string& statistic, std::vector<uint32_t> offsets) {
  CloudwatchTask task;
  task.set_type(CloudwatchTask::METRIC_EXECUTION);
  auto* metric = task.mutable_metric_execution();
  metric->mutable_namespace_()->set_value("AWS/EC2");
  metric->mutable_metric_name()->set_value("CPUUtilization");
  metric->mutable_region()->set_value("us-east-2");
  metric->mutable_statistic()->set_value(statistic);
  auto* dimension = metric->add_dimensions();
  dimension->mutable_name()->set_value("InstanceId");
  dimension->mutable_value()->set_value("i-0abc");
  for (const auto offset : offsets) metric->add_timeseries_offsets(offset);
  return task;
}

// The three answers are served in request order: first the base window, then offset 3600 (which is
// empty), then offset 86400. Because "p99" is not a statistic the processor knows, Average is
// requested and used in the name.
TEST_F(CloudwatchTest, AMetricWithAnUnknownStatisticUsesAverageAndFetchesEachOffset) {
  start(Json::array(
      {{{"body", metric_answer("<member><Timestamp>2026-12-14T08:05:00Z</Timestamp><Average>7.5</Average>"
                               "<Unit>Percent</Unit></member><member><Timestamp>2026-12-14T08:00:00Z</Timestamp>"
                               "<Average>2</Average><Unit>Percent</Unit></member>")}},
       {{"body", metric_answer("")}},
       {{"body", metric_answer("<member><Timestamp>2026-12-13T08:00:00Z</Timestamp><Average>1</Average></member>")}}}));
  // outcome.results has one timeseries that carries the base series plus each offset series that
  // returned points.
  const auto outcome = manager().execute_metric_execution(hour(), metric_task("p99", {3600, 86400}), &aws_);
  ASSERT_EQ(outcome.results.size(), 1u);
  const auto& result = outcome.results[0].timeseries();
  EXPECT_EQ(result.metric_name().value(), "AWS/EC2.CPUUtilization (Average) for region us-east-2 where InstanceId='i-0abc'");
  EXPECT_EQ(result.metric_expression().value(), "CPUUtilization");
  // The empty hour-back offset is dropped; the day-back one stays.
  ASSERT_EQ(result.labeled_metric_timeseries_size(), 2);
  const auto& base = result.labeled_metric_timeseries(0);
  ASSERT_EQ(base.datapoints_size(), 2);
  // The fake lists the later point first. The first datapoint being kStart in milliseconds
  // (seconds × 1000) shows that points are ordered by time and converted from seconds to
  // milliseconds.
  EXPECT_EQ(base.datapoints(0).timestamp(), static_cast<int64_t>(kStart) * 1000);
  EXPECT_EQ(base.datapoints(1).value().value(), 7.5);
  EXPECT_EQ(base.unit().value(), "Percent");
  // The label at index 2 of the second series holds its offset as a string, which tells it apart
  // from the base series.
  EXPECT_EQ(result.labeled_metric_timeseries(1).metric_label_values(2).value().value(), "86400");

  const auto requests = fake_->requests();
  // One request per window: the base window plus each of the two offsets. The empty 3600 offset is
  // still fetched even though its series is dropped.
  ASSERT_EQ(requests.size(), 3u);
  const auto first = aws_form_fields(requests[0]["body"]);
  EXPECT_EQ(first.at("Action"), "GetMetricStatistics");
  EXPECT_EQ(first.at("Statistics.member.1"), "Average");
  EXPECT_EQ(first.at("Dimensions.member.1.Name"), "InstanceId");
  EXPECT_EQ(first.at("Dimensions.member.1.Value"), "i-0abc");
  EXPECT_EQ(first.at("StartTime"), "2026-12-14T08:00:00Z");
  // The period is the bucket size that calculate_timeseries_bucket_size picks for a 3600 s window.
  EXPECT_EQ(first.at("Period"), std::to_string(calculate_timeseries_bucket_size(3600)));
  // The third request is the 86400 offset, so its EndTime is kEnd moved back by one day.
  EXPECT_EQ(aws_form_fields(requests[2]["body"]).at("EndTime"), "2026-12-13T09:00:00Z");
  // The signature's credential scope uses the task's region and the monitoring service, not the
  // connector's eu-west-1.
  EXPECT_NE(requests[0]["headers"]["authorization"].get<std::string>().find("/us-east-2/monitoring/"), std::string::npos);
}

// An empty base window ends the task at once with a text answer. That is why only one request is
// recorded even though offset 3600 is configured.
TEST_F(CloudwatchTest, NoDataAtTheBaseWindowAnswersTextWithoutTryingTheOffsets) {
  start({{"body", metric_answer("")}});
  const auto outcome = manager().execute_metric_execution(hour(), metric_task("Maximum", {3600}), &aws_);
  EXPECT_EQ(outcome.results.at(0).text().output().value(),
            "No data returned from Cloudwatch for ns: AWS/EC2, metric: CPUUtilization, dims: [InstanceId:i-0abc], "
            "stat: Maximum");
  EXPECT_EQ(fake_->requests().size(), 1u);
}

// No region is set on the task, so the connector's eu-west-1 is the one quoted in the table's
// raw_query.
CloudwatchTask logs_task() {
  CloudwatchTask task;
  task.set_type(CloudwatchTask::FILTER_LOG_EVENTS);
  auto* logs = task.mutable_filter_log_events();
  logs->mutable_log_group_name()->set_value("/aws/lambda/checkout");
  logs->mutable_filter_query()->set_value("fields @timestamp, @message | limit 2");
  return task;
}

// The answers are StartQuery returning q-1, three Running polls, then Complete. The first poll
// follows StartQuery with no pause, and each later poll waits 1000 ms on the fake clock, so four
// polls make three pauses.
TEST_F(CloudwatchTest, LogsInsightsPollsOnceASecondUntilTheQueryCompletes) {
  const Json running = {{"json", {{"status", "Running"}, {"results", Json::array()}}}};
  // A row that is not a list of fields is none; the statistics after the
  // rows are the answer's own.
  const Json rows = Json::array({Json::array({{{"field", "@timestamp"}, {"value", "2026-12-14 08:10:00.000"}},
                                              {{"field", "@message"}, {"value", "payment failed"}}}),
                                 "not a row"});
  start(Json::array({{{"json", {{"queryId", "q-1"}}}}, running, running, running,
                     {{"json", {{"status", "Complete"}, {"results", rows}, {"statistics", {{"recordsMatched", 2}}}}}}}));
  auto outcome = manager().execute_filter_log_events(hour(), logs_task(), &aws_);
  // The logs table first arrives in bulk_texts; fold_bulk_texts is called before results.at(0) is
  // read.
  ASSERT_EQ(outcome.bulk_texts.size(), 1u);
  fold_bulk_texts(outcome);
  const auto& table = outcome.results.at(0).logs();
  ASSERT_EQ(table.rows_size(), 1);
  // total_count counts the one row kept, not the answer's recordsMatched of 2.
  EXPECT_EQ(table.total_count().value(), 1u);
  // Column 1 is @message, matching the field order of the row.
  EXPECT_EQ(table.rows(0).columns(1).value().value(), "payment failed");
  EXPECT_EQ(table.raw_query().value(),
            "Execute ```fields @timestamp, @message | limit 2``` on log group /aws/lambda/checkout in region eu-west-1");
  EXPECT_EQ(targets(), (std::vector<std::string>{"Logs_20140328.StartQuery", "Logs_20140328.GetQueryResults",
                                                 "Logs_20140328.GetQueryResults", "Logs_20140328.GetQueryResults",
                                                 "Logs_20140328.GetQueryResults"}));
  // Three 1000 ms pauses correspond to the four GetQueryResults calls listed above.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
  const Json started = Json::parse(fake_->requests()[0]["body"].get<std::string>());
  // The range bounds are sent in seconds, exactly as hour() set them.
  EXPECT_EQ(started["startTime"], kStart);
  EXPECT_EQ(started["endTime"], kEnd);
}

// A query stopped for taking too long is a failure, never "no logs".
TEST_F(CloudwatchTest, ALogsInsightsQueryThatNeverCompletesIsStoppedAfterSixtySeconds) {
  // After q-2 is returned, every later poll is answered Running, because the fake keeps serving
  // its last entry.
  start(Json::array({{{"json", {{"queryId", "q-2"}}}}, {{"json", {{"status", "Running"}}}}}));
  // The text compared is that of the ToolkitError thrown by the call inside the lambda.
  EXPECT_EQ(morvane::testing::failure_text<ToolkitError>(
                [&] { (void)manager().execute_filter_log_events(hour(), logs_task(), &aws_); }),
            "Error while executing Cloudwatch task: The CloudWatch Logs query did not complete within 60 s and was "
            "stopped");
  const auto names = targets();
  ASSERT_FALSE(names.empty());
  // StopQuery is sent after the poll that passed the limit, and it is the last request made.
  EXPECT_EQ(names.back(), "Logs_20140328.StopQuery");
  // Polls at 0, 1, ..., 61 seconds: the last one is past the limit.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Logs_20140328.GetQueryResults"), 62);
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(61, std::chrono::milliseconds(1000)));
}

// Only a complete query's own list of rows is an answer: a query that
// failed, was cancelled or timed out, or an answer without its status or
// rows, is the task's failure; a complete query without rows is no logs.
TEST_F(CloudwatchTest, ALogsInsightsQueryThatDoesNotCompleteIsAFailure) {
  // Each case pairs the answer to the single GetQueryResults call with the expected message after
  // the common prefix. Timeout fails even though it carries an empty results list.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"status", "Failed"}}, "The CloudWatch Logs query ended with status Failed"},
      {{{"status", "Cancelled"}}, "The CloudWatch Logs query ended with status Cancelled"},
      {{{"status", "Timeout"}, {"results", Json::array()}}, "The CloudWatch Logs query ended with status Timeout"},
      {Json::object(), "GetQueryResults answered without the query's status"},
      {{{"status", "Complete"}}, "GetQueryResults answered a complete query without its list of results"},
  };
  for (const auto& [answer, told] : cases) {
    // Restarting the fake for each case means that the case's answer is the one served to the
    // first poll.
    start(Json::array({{{"json", {{"queryId", "q-3"}}}}, {{"json", answer}}}));
    EXPECT_EQ(morvane::testing::failure_text<ToolkitError>(
                  [&] { (void)manager().execute_filter_log_events(hour(), logs_task(), &aws_); }),
              "Error while executing Cloudwatch task: " + told)
        << answer.dump();
  }
  // Complete with an empty results list is the only case that yields the no-logs text instead of
  // throwing.
  start(Json::array({{{"json", {{"queryId", "q-4"}}}}, {{"json", {{"status", "Complete"}, {"results", Json::array()}}}}}));
  EXPECT_EQ(manager().execute_filter_log_events(hour(), logs_task(), &aws_).results.at(0).text().output().value(),
            "No logs returned from Cloudwatch for query: fields @timestamp, @message | limit 2 on log group: "
            "/aws/lambda/checkout");
}

// The fake is set up with the right secret, so a connector signed with another secret gets a 403
// SignatureDoesNotMatch on StartQuery. The error must quote neither the wrong secret nor the
// access key.
TEST_F(CloudwatchTest, ARefusedSignatureFailsTheTaskWithoutQuotingTheKeys) {
  start({{"json", {{"queryId", "never"}}}});
  try {
    const Connector wrong = connector("a-wrong-secret");
    manager().execute_filter_log_events(hour(), logs_task(), &wrong);
    // This line is reached only if the refused StartQuery did not throw.
    FAIL() << "a refused request succeeded";
  } catch (const ToolkitError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("Error while executing Cloudwatch task: StartQuery failed (403): SignatureDoesNotMatch"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("a-wrong-secret"), std::string::npos);
    EXPECT_EQ(text.find(kAccessKey), std::string::npos);
  }
}

// The six answers are served in the order of the calls noted beside them. RUNNING is listed over
// two pages before STOPPED, and all three task ARNs go to a single DescribeTasks.
TEST_F(CloudwatchTest, EcsTasksAreReadOverEveryPageOfBothStatesAndGroupedByDefinition) {
  const std::string cluster_arn = "arn:aws:ecs:eu-west-1:1:cluster/prod";
  // Passing an empty definition leaves out taskDefinitionArn, which sends that task to the
  // "unknown" group.
  const auto task = [](const std::string& id, const std::string& definition) {
    Json item = {{"taskArn", "arn:aws:ecs:eu-west-1:1:task/prod/" + id}, {"createdAt", 1797235200.5}};
    if (!definition.empty()) item["taskDefinitionArn"] = "arn:aws:ecs:eu-west-1:1:task-definition/" + definition;
    return item;
  };
  start(Json::array({
      {{"json", {{"clusterArns", {cluster_arn}}}}},                                              // ListClusters
      {{"json", {{"clusters", {{{"clusterName", "prod"}, {"clusterArn", cluster_arn}}}}}}},      // DescribeClusters
      {{"json", {{"taskArns", {"t1"}}, {"nextToken", "n2"}}}},                                   // RUNNING, page 1
      {{"json", {{"taskArns", {"t2"}}}}},                                                        // RUNNING, page 2
      {{"json", {{"taskArns", {"t3"}}}}},                                                        // STOPPED
      {{"json", {{"tasks", {task("t1", "web:7"), task("t2", "web:7"), task("t3", "")}}}}},       // DescribeTasks
  }));
  CloudwatchTask list;
  list.set_type(CloudwatchTask::ECS_LIST_TASKS);
  list.mutable_ecs_list_tasks()->mutable_cluster_name()->set_value("prod");
  // The grouped listing comes back as an api_response, whose response_body is read here as JSON.
  const Json body = proto_to_dict(&manager().ecs_list_tasks(hour(), list, &aws_).results.at(0))["api_response"]["response_body"];
  ASSERT_EQ(body["web:7"].size(), 2u);
  EXPECT_EQ(body["web:7"][0]["taskDefinition"], "web:7");
  // The fractional createdAt of .5 s is rendered with millisecond precision as .500 and a +00:00
  // offset.
  EXPECT_EQ(body["web:7"][0]["createdAt"], "2026-12-14T08:00:00.500+00:00");
  EXPECT_EQ(body["unknown"].size(), 1u);

  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 6u);
  const auto body_of = [&](size_t at) { return Json::parse(requests[at]["body"].get<std::string>()); };
  // Request 3 is the second RUNNING page, which carries page 1's nextToken.
  EXPECT_EQ(body_of(3)["nextToken"], "n2");
  EXPECT_EQ(body_of(4)["desiredStatus"], "STOPPED");
  // DescribeTasks receives the ARNs from both states in the order they were listed.
  EXPECT_EQ(body_of(5)["tasks"], (Json{"t1", "t2", "t3"}));

  // A cluster name that is not among the described clusters yields a text answer rather than an
  // exception.
  CloudwatchTask missing = list;
  missing.mutable_ecs_list_tasks()->mutable_cluster_name()->set_value("staging");
  EXPECT_EQ(manager().ecs_list_tasks(hour(), missing, &aws_).results.at(0).text().output().value(),
            "Cluster 'staging' not found");
}

// A full key pair is accepted, and so is a cloud role on its own. Half a pair or no credentials at
// all is refused, and an assumed role chained on a cloud role is refused with text naming
// AWS_ACCESS_KEY_ID. Failures are matched as substrings of what().
TEST(AWSBoto3ApiProcessor, AcceptsAKeyPairOrARoleAndRefusesNeither) {
  struct Case {
    const char* access;
    const char* secret;
    const char* assumed;
    const char* cloud;
    const char* failure;  // nullptr: accepted
  } cases[] = {
      {"AKID", "secret", "", "", nullptr},
      {"", "", "", "arn:aws:iam::1:role/cloud", nullptr},
      {"AKID", "", "", "", "Received invalid AWS Credentials"},
      {"", "", "", "", "Received invalid AWS Credentials"},
      // The worker ships no keys of its own, so the chain cannot start.
      {"", "", "arn:aws:iam::2:role/customer", "arn:aws:iam::1:role/cloud", "AWS_ACCESS_KEY_ID"},
  };
  for (const auto& c : cases) {
    try {
      // Constructor arguments in order: client, region, access key, secret, assumed role, cloud
      // role. Validation happens at construction.
      AWSBoto3ApiProcessor processor("cloudwatch", "us-east-1", c.access, c.secret, c.assumed, c.cloud);
      // This reports a case that should have been refused but was accepted instead.
      EXPECT_EQ(c.failure, nullptr) << "accepted: " << c.access << "/" << c.assumed;
    } catch (const ToolkitError& error) {
      ASSERT_NE(c.failure, nullptr) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.failure), std::string::npos) << error.what();
    }
  }
}


//! The processor of `client` against a fake that answers `routes`, signature checked.
struct ProbeSetup {
  // Members are destroyed in reverse order of declaration, so the processor goes first, then the
  // fake, then its directory.
  TempDir dir;
  std::unique_ptr<FakeVendor> fake;
  std::unique_ptr<AWSBoto3ApiProcessor> processor;
  ProbeSetup(const std::string& client, const Json& routes) {
    fake = std::make_unique<FakeVendor>(
        dir.path(), Json{{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}}, {"routes", routes}});
    AWSBoto3ApiProcessor::Options options;
    options.endpoint = fake->url("/");
    // This processor uses the correct key pair in us-east-1 and overrides only the endpoint,
    // keeping the default clock and sleep.
    processor = std::make_unique<AWSBoto3ApiProcessor>(client, "us-east-1", kAccessKey, kSecretKey, "", "", options);
  }
};

// Builds a JSON error answer: the HTTP status, a __type of the code prefixed with
// "com.amazonaws#", and a message.
Json aws_error(int status, const std::string& code, const std::string& message = "details") {
  return {{"status", status}, {"json", {{"__type", "com.amazonaws#" + code}, {"message", message}}}};
}

// Each probe is called through a member pointer. Missing resources, invalid arguments and
// unavailable data count as a pass, while denials, throttling and an unauthorized validation error
// count as a failure.
TEST(AwsPermissionProbes, PassOnMissingResourcesAndFailOnRefusals) {
  using Probe = bool (AWSBoto3ApiProcessor::*)();
  // This is the fixed bucket and key that the S3 probe sends its HEAD request to; 404 passes and
  // 403 fails.
  const std::string head = "HEAD /mrv-permission-test-bucket-non-existent/permission-test-key";
  const std::string xml = "<ListMetricsResponse><ListMetricsResult><Metrics/></ListMetricsResult></ListMetricsResponse>";
  struct Case {
    const char* what;
    const char* client;
    Probe probe;
    Json routes;
    bool passes;
  } cases[] = {
      {"start query", "logs", &AWSBoto3ApiProcessor::test_logs_start_query_permission,
       {{"POST /", Json::array({{{"json", {{"queryId", "q"}}}}, {{"json", {{"success", true}}}}})}}, true},
      {"start query, no group", "logs", &AWSBoto3ApiProcessor::test_logs_start_query_permission,
       {{"POST /", aws_error(400, "ResourceNotFoundException")}}, true},
      {"start query, denied", "logs", &AWSBoto3ApiProcessor::test_logs_start_query_permission,
       {{"POST /", aws_error(400, "AccessDeniedException")}}, false},
      {"start query, throttled", "logs", &AWSBoto3ApiProcessor::test_logs_start_query_permission,
       {{"POST /", aws_error(400, "ThrottlingException")}}, false},
      {"s3, no bucket", "s3", &AWSBoto3ApiProcessor::test_s3_get_object_permission, {{head, {{"status", 404}}}}, true},
      {"s3, forbidden", "s3", &AWSBoto3ApiProcessor::test_s3_get_object_permission, {{head, {{"status", 403}}}}, false},
      {"pi, mock identifier", "pi", &AWSBoto3ApiProcessor::test_pi_describe_dimension_keys_permission,
       {{"POST /", aws_error(400, "InvalidArgumentException")}}, true},
      {"pi, denied", "pi", &AWSBoto3ApiProcessor::test_pi_describe_dimension_keys_permission,
       {{"POST /", aws_error(400, "AccessDeniedException")}}, false},
      {"cost explorer, no data", "ce", &AWSBoto3ApiProcessor::test_cost_explorer_permission,
       {{"POST /", aws_error(400, "DataUnavailableException")}}, true},
      {"cost explorer, unauthorized", "ce", &AWSBoto3ApiProcessor::test_cost_explorer_permission,
       {{"POST /", aws_error(400, "ValidationException", "User is unauthorized to call this")}}, false},
      {"list metrics", "cloudwatch", &AWSBoto3ApiProcessor::test_cloudwatch_list_metrics_permission,
       {{"POST /", {{"body", xml}}}}, true},
      {"list metrics, denied", "cloudwatch", &AWSBoto3ApiProcessor::test_cloudwatch_list_metrics_permission,
       {{"POST /", {{"status", 403}, {"body", "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"}}}},
       false},
  };
  for (const auto& c : cases) {
    ProbeSetup setup(c.client, c.routes);
    bool passed = false;
    try {
      // A probe that throws leaves passed false, so a thrown error counts as a failed probe.
      passed = ((*setup.processor).*(c.probe))();
    } catch (const ToolkitError& error) {
      // Even a failing probe's error text must not contain the secret key.
      EXPECT_EQ(std::string(error.what()).find(kSecretKey), std::string::npos);
    }
    EXPECT_EQ(passed, c.passes) << c.what;
  }
}

// The probes run side by side; the failure names the first of the table's
// order that failed and counts the others.
TEST_F(CloudwatchTest, TheConnectionTestRunsEveryProbeAndNamesTheFirstThatFailed) {
  // The fake is assigned directly because this test needs both a HEAD route and a POST route,
  // while start() only sets up POST. Every probe is refused.
  fake_ = std::make_unique<FakeVendor>(
      dir_.path(),
      Json{{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
           {"routes",
            {{"HEAD /mrv-permission-test-bucket-non-existent/permission-test-key", {{"status", 403}}},
             {"POST /", aws_error(400, "AccessDeniedException")}}}});
  // rfind with position 0 can only match at offset 0, so comparing its result with 0 checks that
  // the text starts with the first failure in table order. "(and 7 more)" means 8 probes failed.
  try {
    manager().test_connector(aws_);
    FAIL() << "the connection test passed";
  } catch (const ToolkitError& error) {
    const std::string text = error.what();
    EXPECT_EQ(text.rfind("AWS permission check test_ecs_list_clusters_permission failed: ListClusters failed (400): "
                         "AccessDeniedException - details (and 7 more)",
                         0),
              0u)
        << text;
  }
  // Eight requests, one per probe, show that each probe ran even after the first one failed.
  EXPECT_EQ(fake_->requests().size(), 8u);
}

// filter_values has stray spaces and a trailing comma; the first test's request shows it trimmed
// to two values with the empty piece dropped.
CloudwatchTask cost_task(const std::string& group_by, const std::string& tag_key = {}) {
  CloudwatchTask task;
  task.set_type(CloudwatchTask::COST_ANALYSIS);
  auto* cost = task.mutable_cost_analysis();
  cost->mutable_group_by_dimension()->set_value(group_by);
  cost->mutable_group_by_tag_key()->set_value(tag_key);
  cost->mutable_filter_dimension()->set_value("REGION");
  cost->mutable_filter_values()->set_value(" us-east-1 , eu-west-1,");
  return task;
}

// Two pages are served, the first ending with NextPageToken p2. Figures are summed per key and per
// day across pages and come out at cents, e.g. EC2 10.004 + 2.001 gives 12.01, and the first day
// 10.004 + 1.5 gives 11.5.
TEST_F(CloudwatchTest, CostAnalysisSumsEveryPagePerKeyAndDayAndNeedsATagKeyToGroupByTag) {
  const auto group = [](const std::string& key, const std::string& amount) {
    return Json{{"Keys", {key}}, {"Metrics", {{"UnblendedCost", {{"Amount", amount}, {"Unit", "USD"}}}}}};
  };
  const auto period = [](const std::string& day, Json groups) {
    return Json{{"TimePeriod", {{"Start", day}, {"End", day}}}, {"Groups", std::move(groups)}};
  };
  start(Json::array(
      {{{"json", {{"ResultsByTime", {period("2026-12-13", {group("EC2", "10.004"), group("S3", "1.5")})}},
                  {"NextPageToken", "p2"}}}},
       {{"json", {{"ResultsByTime", {period("2026-12-14", {group("EC2", "2.001")})}}}}}}));
  const auto outcome = manager().execute_cost_analysis(hour(), cost_task("SERVICE"), &aws_);
  const Json body = proto_to_dict(&outcome.results.at(0))["api_response"]["response_body"];
  EXPECT_EQ(body["cost_breakdown"], (Json{{"EC2", 12.01}, {"S3", 1.5}}));
  EXPECT_EQ(body["total_cost"], 13.51);
  EXPECT_EQ(body["daily_costs"], Json::array({{{"date", "2026-12-13"}, {"cost", 11.5}}, {{"date", "2026-12-14"}, {"cost", 2.0}}}));
  // Both ends of hour() fall on the same day, so the reported period's start and end are the same
  // date.
  EXPECT_EQ(body["period"], (Json{{"start", "2026-12-14"}, {"end", "2026-12-14"}}));
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json first = Json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(first["Filter"], (Json{{"Dimensions", {{"Key", "REGION"}, {"Values", {"us-east-1", "eu-west-1"}}}}}));
  // The second request carries the token from the first page.
  EXPECT_EQ(Json::parse(requests[1]["body"].get<std::string>())["NextPageToken"], "p2");
  // Cost Explorer is signed for us-east-1 even though the connector's region is eu-west-1.
  EXPECT_NE(requests[0]["headers"]["authorization"].get<std::string>().find("/us-east-1/ce/"), std::string::npos);

  // Grouping by TAG without a tag key answers with an error in the body before any request is
  // sent, which is why the request count stays at 2.
  const auto tag = manager().execute_cost_analysis(hour(), cost_task("TAG"), &aws_);
  EXPECT_EQ(proto_to_dict(&tag.results.at(0))["api_response"]["response_body"]["error"],
            "group_by_tag_key is required when group_by_dimension=\"TAG\"");
  EXPECT_EQ(fake_->requests().size(), 2u);
}

// Builds an S3 fetch task for an object in the "reports" bucket.
CloudwatchTask s3_task(const std::string& key) {
  CloudwatchTask task;
  task.set_type(CloudwatchTask::FETCH_S3_FILE);
  task.mutable_fetch_s3_file()->mutable_bucket_name()->set_value("reports");
  task.mutable_fetch_s3_file()->mutable_object_key()->set_value(key);
  return task;
}

// The huge route serves 16 bytes repeated 700000 times, which is 11,200,000 bytes and over the
// cap. The 403 answer's error must not leak the presigned signature or the access key.
TEST_F(CloudwatchTest, AnS3FileComesOverAPresignedAddressAndIsCutAtTenMegabytes) {
  fake_ = std::make_unique<FakeVendor>(
      dir_.path(), Json{{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecretKey}}},
                        {"routes",
                         {{"GET /reports/daily/2026-12-14%20final.csv", {{"body", "service,errors\ncheckout,12\n"}}},
                          {"GET /reports/huge.log", {{"repeat", "0123456789abcdef"}, {"times", 700000}}},
                          {"GET /reports/secret.txt", {{"status", 403}, {"body", "<Error><Code>AccessDenied</Code></Error>"}}}}}});
  // The space in the key is percent-encoded as %20 in the request path, which is what this route
  // matches.
  EXPECT_EQ(manager().execute_fetch_s3_file(hour(), s3_task("daily/2026-12-14 final.csv"), &aws_)
                .results.at(0).text().output().value(),
            "service,errors\ncheckout,12\n");
  const std::string huge =
      manager().execute_fetch_s3_file(hour(), s3_task("huge.log"), &aws_).results.at(0).text().output().value();
  EXPECT_EQ(huge.find("0123456789abcdef"), 0u);
  // The notice starts exactly at kMaxS3FileBytes, so exactly that many bytes of the file come
  // before it.
  EXPECT_EQ(huge.find("\n\n[The file"), AWSBoto3ApiProcessor::kMaxS3FileBytes);
  EXPECT_NE(huge.find("only its first 10 MB are shown"), std::string::npos);
  try {
    manager().execute_fetch_s3_file(hour(), s3_task("secret.txt"), &aws_);
    FAIL() << "a refused object was read";
  } catch (const ToolkitError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("GetObject failed (403): AccessDenied"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Amz-Signature"), std::string::npos);
    EXPECT_EQ(text.find(kAccessKey), std::string::npos);
  }
}

// The first call reads two pages, following NextToken t2. The second call gets the 403, which is
// reported as an error entry with count 0 rather than thrown.
TEST_F(CloudwatchTest, AlarmsReadEveryPageAndAFailureAnswersAnErrorMapping) {
  // Builds one DescribeAlarms XML page; an empty token string makes it the last page.
  const auto page = [](const std::string& alarms, const std::string& token) {
    return Json{{"body", "<DescribeAlarmsResponse><DescribeAlarmsResult><MetricAlarms>" + alarms +
                             "</MetricAlarms><CompositeAlarms/>" + token +
                             "</DescribeAlarmsResult></DescribeAlarmsResponse>"}};
  };
  start(Json::array({page("<member><AlarmName>cpu-high</AlarmName></member>", "<NextToken>t2</NextToken>"),
                     page("<member><AlarmName>5xx</AlarmName></member>", ""),
                     {{"status", 403}, {"body", "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"}}}));
  const Json body = proto_to_dict(&manager().execute_fetch_alarms(hour(), {}, &aws_).results.at(0))["api_response"]["response_body"];
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["alarms"]["MetricAlarms"][1]["AlarmName"], "5xx");
  const Json failed = proto_to_dict(&manager().execute_fetch_alarms(hour(), {}, &aws_).results.at(0))["api_response"]["response_body"];
  EXPECT_EQ(failed["count"], 0);
  EXPECT_NE(failed["error"].get<std::string>().find("Error executing fetch CloudWatch alarms task: DescribeAlarms failed (403): AccessDenied"), std::string::npos);
}

// Of the three widgets, the one with an empty namespace is skipped and is never requested. A
// dimension without a Value is not sent, which is why there is no member.2. A widget without a
// region uses the connector's eu-west-1.
TEST_F(CloudwatchTest, ADashboardFetchesEachWidgetInItsRegionAtAtLeastSixtySeconds) {
  start(Json::array({{{"body", metric_answer("<member><Timestamp>2026-12-14T08:10:00Z</Timestamp><Maximum>88</Maximum>"
                                             "</member>")}},
                     {{"body", metric_answer("")}}}));
  const Json assets = Json::parse(R"([{"dashboard_name": "Other", "widgets": []},
      {"dashboard_name": "Prod API", "widgets": [
        {"namespace": "AWS/ECS", "metric_name": "CPUUtilization", "statistic": "Maximum", "widget_title": "CPU",
         "dimensions": [{"Name": "ClusterName", "Value": "prod"}, {"Name": "ServiceName"}]},
        {"namespace": "", "metric_name": "Orphan"},
        {"namespace": "AWS/RDS", "metric_name": "ReadLatency", "region": "us-east-2"}]}])");
  // The callback ignores the connector and always returns the same two dashboards.
  const auto cloudwatch = manager([&](const Connector&) { return assets; });
  const auto task = [](const std::string& name, uint64_t step) {
    CloudwatchTask dashboard;
    dashboard.set_type(CloudwatchTask::FETCH_DASHBOARD);
    dashboard.mutable_fetch_dashboard()->mutable_dashboard_name()->set_value(name);
    // A step of 0 leaves the field unset.
    if (step > 0) dashboard.mutable_fetch_dashboard()->mutable_step()->set_value(step);
    return dashboard;
  };
  // The name matches without regard to case; a 30 s step is raised to 60 s.
  const auto outcome = cloudwatch.execute_fetch_dashboard(hour(), task("prod api", 30), &aws_);
  // is_list is true and holds only widgets that returned data; the RDS answer was empty.
  ASSERT_TRUE(outcome.is_list);
  ASSERT_EQ(outcome.results.size(), 1u);  // the RDS widget had no data
  EXPECT_EQ(outcome.results[0].timeseries().metric_name().value(), "CPU (Maximum) ClusterName='prod' [eu-west-1]");
  EXPECT_EQ(outcome.results[0].timeseries().metric_expression().value(), "CPUUtilization");
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(aws_form_fields(request["body"]).at("Period"), "60");
  EXPECT_EQ(aws_form_fields(requests[0]["body"]).count("Dimensions.member.2.Name"), 0u);
  EXPECT_NE(requests[0]["headers"]["authorization"].get<std::string>().find("/eu-west-1/monitoring/"), std::string::npos);
  EXPECT_NE(requests[1]["headers"]["authorization"].get<std::string>().find("/us-east-2/monitoring/"), std::string::npos);

  // None of these cases sends a request: a dashboard absent from the assets, an empty name, and a
  // dashboard with no widgets.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Missing", "Could not find dashboard asset information for 'Missing'. Please ensure metadata extraction ran "
                  "successfully."},
      {"", "Configuration Error: Dashboard name is required for FETCH_DASHBOARD task"},
      {"Other", "No metric data could be fetched for any widget in dashboard 'Other'."},
  };
  for (const auto& [name, text] : texts) {
    const auto answer = cloudwatch.execute_fetch_dashboard(hour(), task(name, 0), &aws_);
    ASSERT_EQ(answer.results.size(), 1u);
    EXPECT_EQ(answer.results[0].text().output().value(), text) << name;
  }
  // The request count stays at the two made by the first dashboard.
  EXPECT_EQ(fake_->requests().size(), 2u);
}

// The answers, in order, are SERVICE costs, a REGION failure, GetTags, costs for tag team, and a
// failure for tag env. TAG in dimensions_to_check produces no dimensions entry of its own.
TEST_F(CloudwatchTest, DimensionDiscoveryKeepsTheCostliestValuesAndRecordsWhatFailed) {
  const auto groups = [](const Json& costs) {
    Json found = Json::array();
    for (const auto& [key, amount] : costs.items()) {
      found.push_back({{"Keys", {key}}, {"Metrics", {{"UnblendedCost", {{"Amount", amount}}}}}});
    }
    return Json{{"json", {{"ResultsByTime", {{{"Groups", found}}}}}}};
  };
  // In the SERVICE answer the blank key is dropped despite its 9, Lambda is below the 1.0
  // threshold, and EC2 survives the cap of one value. truncated is true because S3 also qualified.
  start(Json::array({groups({{"EC2", "5"}, {"S3", "3"}, {" ", "9"}, {"Lambda", "0.5"}}),
                     {{"status", 400}, {"json", {{"__type", "ValidationException"}, {"message", "bad region"}}}},
                     {{"json", {{"Tags", {"team", {{"Key", "env"}}}}}}},
                     groups({{"team$payments", "2"}, {"team$", "4"}}),  // the untagged share is left out
                     {{"status", 400}, {"json", {{"__type", "LimitExceededException"}, {"message", "slow down"}}}}}));
  CloudwatchTask task;
  task.set_type(CloudwatchTask::DISCOVER_DIMENSIONS);
  auto* fields = task.mutable_discover_dimensions();
  fields->mutable_start_date()->set_value("2026-12-01");
  fields->mutable_end_date()->set_value("2026-12-08");
  fields->mutable_dimensions_to_check()->set_value("SERVICE, TAG, REGION");
  fields->mutable_max_values_per_dimension()->set_value(1);
  fields->mutable_min_cost_threshold()->set_value(1.0);
  fields->mutable_filter_by_service()->set_value("Amazon EC2");
  const auto outcome = manager().execute_discover_dimensions(hour(), task, &aws_);
  const Json found = proto_to_dict(&outcome.results.at(0))["api_response"]["response_body"];
  EXPECT_EQ(found["dimensions"]["SERVICE"],
            Json::parse(R"({"values": ["EC2"], "costs": {"EC2": 5.0}, "count": 1, "total_cost": 5.0, "truncated": true})"));
  EXPECT_EQ(found["dimensions"]["REGION"]["error"], "GetCostAndUsage failed (400): ValidationException - bad region");
  EXPECT_FALSE(found["dimensions"].contains("TAG"));
  // A tag given as a plain string and one given as an object with a Key are both listed.
  EXPECT_EQ(found["tags"]["available_tag_keys"], Json::array({"team", "env"}));
  // The empty value after "team$" is left out, and env's failed request leaves env without a cost
  // entry.
  EXPECT_EQ(found["tags"]["tag_keys_with_cost_data"],
            Json::parse(R"({"team": {"total_cost": 2.0, "unique_values": ["payments"], "value_count": 1}})"));
  EXPECT_EQ(found["discovery_settings"]["max_values_per_dimension"], 1);

  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto sent = [&](size_t at) { return Json::parse(requests[at]["body"].get<std::string>()); };
  // The service filter narrows every dimension but SERVICE itself.
  EXPECT_FALSE(sent(0).contains("Filter"));
  EXPECT_EQ(sent(1)["Filter"], Json::parse(R"({"Dimensions": {"Key": "SERVICE", "Values": ["Amazon EC2"]}})"));
  EXPECT_EQ(sent(1)["GroupBy"][0]["Key"], "REGION");
  // Request 2 is the GetTags call, made after the dimension queries and before the per-tag cost
  // queries.
  EXPECT_EQ(requests[2]["headers"]["x-amz-target"], "AWSInsightsIndexService.GetTags");
  EXPECT_EQ(sent(3)["GroupBy"][0], Json::parse(R"({"Type": "TAG", "Key": "team"})"));
}

// The answers are consumed in the order the processor's methods are called below; the final 403
// goes to cloudwatch_get_dashboard.
TEST_F(CloudwatchTest, ListingsReadEveryPageAndAnswerNothingOnFailure) {
  const Json arns12 = [] {
    Json arns = Json::array();
    for (int at = 0; at < 12; ++at) arns.push_back("arn:aws:ecs:eu-west-1:1:service/prod/s" + std::to_string(at));
    return arns;
  }();
  start(Json::array({
      {{"json", {{"logGroups", {{{"logGroupName", "/ecs/api"}}}}, {"nextToken", "t2"}}}},
      {{"json", {{"logGroups", {{{"logGroupName", "/ecs/worker"}}}}}}},
      {{"body", "<ListDashboardsResponse><ListDashboardsResult><DashboardEntries><member><DashboardName>Prod</DashboardName>"
                "</member></DashboardEntries><NextToken>d2</NextToken></ListDashboardsResult></ListDashboardsResponse>"}},
      {{"body", "<ListDashboardsResponse><ListDashboardsResult><DashboardEntries><member><DashboardName>Stage</DashboardName>"
                "</member></DashboardEntries></ListDashboardsResult></ListDashboardsResponse>"}},
      {{"json", {{"serviceArns", arns12}}}},
      {{"json", {{"services", Json::array({{{"serviceName", "s0"}}})}}}},
      {{"json", {{"services", Json::array({{{"serviceName", "s10"}}})}}}},
      {{"json", {{"taskArns", {"arn:aws:ecs:eu-west-1:1:task/prod/aa"}}}}},
      {{"json", {{"taskArns", {"arn:aws:ecs:eu-west-1:1:task/prod/bb"}}}}},
      {{"json", {{"tasks", {{{"taskArn", "arn:aws:ecs:eu-west-1:1:task/prod/aa"},
                             {"taskDefinitionArn", "arn:aws:ecs:eu-west-1:1:task-definition/api:3"}},
                            {{"taskArn", "arn:aws:ecs:eu-west-1:1:task/prod/bb"}}}}}}},
      {{"json", {{"Keys", {{{"Dimensions", {{"db.name", "orders"}}}}, {{"Dimensions", {{"db.name", "orders"}}}},
                           {{"Dimensions", {{"db.name", "users"}}}}}}}}},
      {{"status", 403}, {"body", "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"}},
  }));
  // All services share the fake endpoint, so one processor built with the fixture's options can
  // call each of them.
  AWSBoto3ApiProcessor processor("logs", "eu-west-1", kAccessKey, kSecretKey, "", "", options());
  EXPECT_EQ(processor.logs_describe_log_groups(), (std::vector<std::string>{"/ecs/api", "/ecs/worker"}));
  const auto dashboards = processor.cloudwatch_list_dashboards();
  ASSERT_TRUE(dashboards);
  EXPECT_EQ((*dashboards)[1]["DashboardName"], "Stage");
  // Twelve ARNs are described in batches of 10 and 2, and each batch returns one service, giving
  // two in total.
  const auto services = processor.list_services_in_cluster("prod");
  ASSERT_TRUE(services);
  EXPECT_EQ(services->size(), 2u);
  // Task IDs are keyed from the ARN's last segment; bb has no definition and maps to "unknown".
  EXPECT_EQ(processor.get_task_definitions_map("prod"), Json({{"aa", "api:3"}, {"bb", "unknown"}}));
  // The duplicate "orders" key appears once in the result.
  EXPECT_EQ(processor.pi_describe_db_dimension_keys("db-ABC"), Json::array({"orders", "users"}));
  // A refused GetDashboard gives nullopt rather than throwing.
  EXPECT_EQ(processor.cloudwatch_get_dashboard("Prod"), std::nullopt);

  const auto requests = fake_->requests();
  const auto sent = [&](size_t at) { return Json::parse(requests[at]["body"].get<std::string>()); };
  EXPECT_EQ(sent(1)["nextToken"], "t2");
  EXPECT_EQ(aws_form_fields(requests[3]["body"]).at("NextToken"), "d2");
  // DescribeServices takes ten services a call.
  EXPECT_EQ(sent(5)["services"].size(), 10u);
  EXPECT_EQ(sent(6)["services"].size(), 2u);
  // Request 10 is the PI call, grouped by db over an 86400 s window.
  EXPECT_EQ(sent(10)["GroupBy"]["Group"], "db");
  EXPECT_EQ(sent(10)["EndTime"].get<int64_t>() - sent(10)["StartTime"].get<int64_t>(), 86400);
}

}  // namespace
}  // namespace cloudwatch_toolkit_test
}  // namespace morvane::toolkit
