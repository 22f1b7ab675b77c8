// The six AWS tools through the tool executor, with the "aws" entry as the
// worker reads it: each reaches the family's tasks on a CLOUDWATCH connector
// at AWS's regional hosts, signed with the entry's keys (the fake recomputes
// every signature). Success and failure answers with their echo fields,
// refusals before any request, and no key in an answer or the log.
#include "families/aws/tools/aws_tools.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/http/url.h"
#include "tests/support/aws_test_connector.h"
#include "tests/support/family_tools_test.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/json_text.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace aws_tools_test {
namespace {

using morvane::testing::FamilyToolsTest;
using morvane::testing::FixedHostTest;
using morvane::testing::aws_form_fields;

// The entry the tools read and the fake share this access key and secret, so the fake can
// recompute each signature from them.
constexpr std::string_view kAccessKey = "AKIDTOOLSEXAMPLE";
// The secret holds '/', '+' and '=', characters that form and URL encoding change; call() checks
// that it appears in no answer.
constexpr std::string_view kSecret = "tools/Secret+Key=value";

// CloudWatch metrics, logs and ECS are in eu-west-1, while Cost Explorer is reached in us-east-1,
// where cost calls are signed.
std::vector<std::string> aws_hosts() {
  return {"monitoring.eu-west-1.amazonaws.com", "logs.eu-west-1.amazonaws.com", "ecs.eu-west-1.amazonaws.com",
          "ce.us-east-1.amazonaws.com"};
}

class AwsTools : public FamilyToolsTest<FixedHostTest<aws_hosts>> {
 protected:
  AwsTools() : FamilyToolsTest(std::string(kSecret)) {}
  //! Every AWS call goes to "POST /" (JSON 1.1 and query protocols alike):
  //! `answers` are given in turn.
  void start(OrderedJson answers) {
    // One route answers every call in turn; the sigv4 settings let the fake check each request's
    // signature against these keys.
    start_fake(OrderedJson{{"POST /", std::move(answers)}},
               OrderedJson{{"sigv4", {{"access_key", kAccessKey}, {"secret_key", kSecret}}}});
  }
  // Builds the "aws" entry in eu-west-1 with the given secret, so a test can pass a wrong one. The
  // test fails if that secret appears anywhere in the answer.
  OrderedJson call(std::string_view tool, const OrderedJson& own, std::string_view secret = kSecret) {
    const OrderedJson entry = {{"access_key", kAccessKey}, {"secret_key", std::string(secret)}, {"region", "eu-west-1"}};
    // Rows written as text are read back as the worker's reader reads them.
    OrderedJson answer = morvane::testing::with_json_text_read(execute_tool(tool, own, {{"aws", entry}}));
    EXPECT_EQ(answer.dump().find(secret), std::string::npos) << answer.dump();
    return answer;
  }
  // Before start() there is no fake, and so no requests.
  std::vector<morvane::Json> requests() const { return fake_ ? fake_->requests() : std::vector<morvane::Json>{}; }
  std::vector<std::string> targets() const {
    std::vector<std::string> names;
    for (const auto& request : requests()) {
      // JSON-protocol calls name their action in x-amz-target as "Service.Action", and
      // query-protocol calls carry Action in the form body. The part after the first '.' is kept.
      // A form Action has no '.', so find gives npos, npos + 1 wraps to 0, and the whole name is
      // kept.
      std::string target = request["headers"].value("x-amz-target", "");
      if (target.empty()) target = aws_form_fields(request["body"]).at("Action");
      names.push_back(target.substr(target.find('.') + 1));
    }
    return names;
  }
  //! A request's JSON body, keys sorted (the worker's JSON keeps their order).
  morvane::Json body(size_t at) const { return morvane::Json::parse(requests().at(at)["body"].get<std::string>()); }
};

TEST_F(AwsTools, MetricQueryFetchesTheMetricWithTheModelsDimensions) {
  // A query-protocol service answers in XML, given to the fake as a raw body.
  start(OrderedJson::array({{{"body",
                       "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints><member>"
                       "<Timestamp>2026-12-14T07:30:00Z</Timestamp><Maximum>91.5</Maximum><Unit>Percent</Unit>"
                       "</member></Datapoints></GetMetricStatisticsResult></GetMetricStatisticsResponse>"}}}));
  const OrderedJson ok = call("aws.cloudwatch_metric_query", {{"metric_name", "CPUUtilization"},
                                                       {"namespace", "AWS/ECS"},
                                                       {"dimensions", {{"ClusterName", "prod"}, {"ServiceName", "api"}}},
                                                       {"statistic", "Maximum"},
                                                       {"period", 60},
                                                       {"duration", "2h"}});
  // The tool's own arguments metric_name and namespace are echoed at the top level beside data.
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["metric_name"], "CPUUtilization");
  EXPECT_EQ(ok["namespace"], "AWS/ECS");
  const OrderedJson& series = ok["data"]["timeseries"]["labeled_metric_timeseries"][0];
  EXPECT_EQ(series["datapoints"][0]["value"], 91.5);
  // The series name joins namespace, metric, statistic and region, then adds one "where" clause
  // per dimension in the order given.
  EXPECT_EQ(ok["data"]["timeseries"]["metric_name"],
            "AWS/ECS.CPUUtilization (Maximum) for region eu-west-1 where ClusterName='prod' where ServiceName='api'");

  ASSERT_EQ(requests().size(), 1u);
  const auto sent = aws_form_fields(requests()[0]["body"]);
  EXPECT_EQ(sent.at("Action"), "GetMetricStatistics");
  EXPECT_EQ(sent.at("Period"), "60");
  EXPECT_EQ(sent.at("Statistics.member.1"), "Maximum");
  // "2h" ends at the tool's fixed now, 08:00 that day, and so starts at 06:00; both are sent as
  // UTC ISO texts.
  EXPECT_EQ(sent.at("StartTime"), "2026-12-14T06:00:00Z");
  EXPECT_EQ(sent.at("EndTime"), "2026-12-14T08:00:00Z");
  // Dimensions are numbered from 1 in the order of the mapping: ClusterName first, ServiceName
  // second.
  EXPECT_EQ(sent.at("Dimensions.member.1.Name"), "ClusterName");
  EXPECT_EQ(sent.at("Dimensions.member.2.Value"), "api");
  // Requests are signed at the real time, not at the tool's fixed "now": the
  // credential scope carries the day of the request's own X-Amz-Date.
  const std::string authorization = requests()[0]["headers"]["authorization"];
  const std::string amz_date = requests()[0]["headers"]["x-amz-date"];
  // X-Amz-Date has the basic form YYYYMMDDTHHMMSSZ, 16 characters. Its first 8 are the day that
  // must appear in the credential scope.
  ASSERT_EQ(amz_date.size(), 16u) << amz_date;
  const std::string scope = std::string(kAccessKey) + "/" + amz_date.substr(0, 8) + "/eu-west-1/monitoring/aws4_request";
  EXPECT_NE(authorization.find(scope), std::string::npos) << authorization;
}

TEST_F(AwsTools, LogQueryAnswersAtMostTheLimitAndFailsWithTheServicesError) {
  const OrderedJson row = OrderedJson::array({{{"field", "@message"}, {"value", "timeout calling payments"}}});
  // Answers in turn: StartQuery gives a query id, GetQueryResults returns three rows, and the next
  // StartQuery is refused with 400.
  start(OrderedJson::array({{{"json", {{"queryId", "q-1"}}}},
                     {{"json", {{"status", "Complete"}, {"results", {row, row, row}}}}},
                     {{"status", 400},
                      {"json", {{"__type", "com.amazonaws#ResourceNotFoundException"},
                                {"message", "The specified log group does not exist."}}}}}));
  const OrderedJson ok = call("aws.cloudwatch_log_query", {{"log_group_name", "/ecs/api"},
                                                    {"query", "fields @message | filter @message like /timeout/"},
                                                    {"limit", 2},
                                                    {"start_time", "2026-12-13T10:00:00Z"},
                                                    {"end_time", "2026-12-13T11:00:00Z"}});
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["log_group_name"], "/ecs/api");
  EXPECT_EQ(ok["query"], "fields @message | filter @message like /timeout/");
  // Three rows came back against a limit of 2. Two are returned, total_count keeps the full 3 as
  // text, and the metadata states the cut.
  EXPECT_EQ(ok["data"]["logs"]["rows"].size(), 2u);
  EXPECT_EQ(ok["data"]["logs"]["rows"][0]["columns"][0]["value"], "timeout calling payments");
  EXPECT_EQ(ok["data"]["logs"]["total_count"], "3");
  EXPECT_EQ(ok["data"]["logs"]["limit"], 2);
  EXPECT_EQ(ok["data"]["metadata"]["cut"], "the answer listed 3 logs; the first 2 are returned");
  EXPECT_EQ(body(0)["logGroupName"], "/ecs/api");
  // The ISO start and end are sent as epoch seconds, an hour (3600) apart.
  EXPECT_EQ(body(0)["startTime"], 1797156000);
  EXPECT_EQ(body(0)["endTime"], 1797159600);

  const OrderedJson failed = call("aws.cloudwatch_log_query", {{"log_group_name", "/ecs/gone"}, {"query", "fields @message"}});
  EXPECT_FALSE(failed["success"]);
  // The error nests the tool's prefix, the task's prefix, and the failed action with its status.
  // Then comes AWS's __type cut after the '#', with its message.
  EXPECT_EQ(failed["error"],
            "Error querying CloudWatch logs: Error while executing Cloudwatch task: StartQuery failed (400): "
            "ResourceNotFoundException - The specified log group does not exist.");
  EXPECT_EQ(failed["log_group_name"], "/ecs/gone");
  EXPECT_EQ(failed["query"], "fields @message");
  // The refused StartQuery led to no further request.
  EXPECT_EQ(targets(), (std::vector<std::string>{"StartQuery", "GetQueryResults", "StartQuery"}));
}

TEST_F(AwsTools, AlarmsAndClustersAreListedAndARefusedSignatureFails) {
  // Three answers in turn: the alarms in XML, then the cluster ARN listing, then the description
  // of those clusters.
  start(OrderedJson::array(
      {{{"body", "<DescribeAlarmsResponse><DescribeAlarmsResult><MetricAlarms><member><AlarmName>api-5xx</AlarmName>"
                 "<StateValue>ALARM</StateValue></member></MetricAlarms></DescribeAlarmsResult></DescribeAlarmsResponse>"}},
       {{"json", {{"clusterArns", {"arn:aws:ecs:eu-west-1:1:cluster/prod"}}}}},
       {{"json", {{"clusters", {{{"clusterName", "prod"}, {"status", "ACTIVE"}}}}}}}}));
  const OrderedJson alarms = call("aws.cloudwatch_fetch_alarms", {{"alarm_name_prefix", "api-"}, {"state_value", "ALARM"}});
  ASSERT_TRUE(alarms["success"]) << alarms.dump();
  const OrderedJson& found = alarms["data"]["api_response"]["response_body"];
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["alarms"]["MetricAlarms"][0]["AlarmName"], "api-5xx");
  const auto sent = aws_form_fields(requests()[0]["body"]);
  EXPECT_EQ(sent.at("AlarmNamePrefix"), "api-");
  EXPECT_EQ(sent.at("StateValue"), "ALARM");

  const OrderedJson clusters = call("aws.ecs_list_clusters", OrderedJson::object());
  ASSERT_TRUE(clusters["success"]) << clusters.dump();
  EXPECT_EQ(clusters["data"]["api_response"]["response_body"]["clusters"][0]["clusterName"], "prod");
  // The third request, describing clusters, asks for exactly the ARNs the listing returned.
  EXPECT_EQ(body(2)["clusters"], morvane::Json::array({"arn:aws:ecs:eu-west-1:1:cluster/prod"}));

  // The fake recomputes the signature with its own secret and refuses.
  const OrderedJson refused = call("aws.ecs_list_clusters", OrderedJson::object(), "another/secret");
  EXPECT_FALSE(refused["success"]);
  EXPECT_EQ(refused["error"].get<std::string>().rfind(
                "Error listing ECS clusters: Error while executing ECS list_clusters task: ListClusters failed (403): "
                "SignatureDoesNotMatch",
                0),
            0u)
      << refused.dump();
}

TEST_F(AwsTools, TaskLogsComeFromTheFirstStreamWithLinesForTheAskedTask) {
  const std::string task_arn = "arn:aws:ecs:eu-west-1:1:task/prod/0f3c";
  const OrderedJson task = {{"taskArn", task_arn}, {"taskDefinitionArn", "arn:aws:ecs:eu-west-1:1:task-definition/api:7"}};
  // Only the web container logs through awslogs, with a group and a stream prefix. Both
  // GetLogEvents requests below name web's streams, none envoy's.
  const OrderedJson definition = OrderedJson::parse(R"({"taskDefinition": {"containerDefinitions": [
      {"name": "web", "logConfiguration": {"logDriver": "awslogs",
        "options": {"awslogs-group": "/ecs/api", "awslogs-stream-prefix": "ecs"}}},
      {"name": "envoy", "logConfiguration": {"logDriver": "json-file"}}]}})");
  // Answers in turn: tasks listed as RUNNING then STOPPED, the task described, its definition, a
  // 400 for the first stream name and log events for the second. After that, the listing and
  // description repeat to map tasks to definitions.
  start(OrderedJson::array({
      {{"json", {{"taskArns", {task_arn}}}}},                 // RUNNING
      {{"json", {{"taskArns", OrderedJson::array()}}}},              // STOPPED
      {{"json", {{"tasks", {task}}}}},                        // DescribeTasks
      {{"json", definition}},                                 // DescribeTaskDefinition
      {{"status", 400}, {"json", {{"__type", "ResourceNotFoundException"}, {"message", "no stream"}}}},
      {{"json", {{"events", {{{"message", "GET /health 200"}}, {{"message", "panic: nil map"}}}}}}},
      {{"json", {{"taskArns", {task_arn}}}}},  // the task-definition map
      {{"json", {{"taskArns", OrderedJson::array()}}}},
      {{"json", {{"tasks", {task}}}}},
  }));
  const OrderedJson ok = call("aws.ecs_get_task_logs", {{"cluster_name", "prod"}, {"task_id", "0f3c"}, {"limit", 50}});
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["cluster_name"], "prod");
  EXPECT_EQ(ok["task_id"], "0f3c");
  // Logs are keyed by "api:7", the tail of the task's definition ARN after "task-definition/".
  const OrderedJson& logs = ok["data"]["api_response"]["response_body"]["logs"]["api:7"];
  EXPECT_EQ(logs["logGroup"], "/ecs/api");
  EXPECT_EQ(logs["logs"], OrderedJson::array({"GET /health 200", "panic: nil map"}));
  // The stream forms in turn: prefix/container/task, then prefix/task/container.
  EXPECT_EQ(body(4)["logStreamName"], "ecs/web/0f3c");
  EXPECT_EQ(body(5)["logStreamName"], "ecs/0f3c/web");
  // The asked limit of 50 is passed on to GetLogEvents.
  EXPECT_EQ(body(5)["limit"], 50);
  // The listing asks for RUNNING tasks first, then STOPPED ones.
  EXPECT_EQ(body(0)["desiredStatus"], "RUNNING");
  EXPECT_EQ(body(1)["desiredStatus"], "STOPPED");
}

// A cluster of more tasks than one ListTasks page: the asked task is on the
// second page, and the definition its tasks share is described once.
TEST_F(AwsTools, TaskLogsFindATaskOnALaterPageOfTheListing) {
  // Both tasks share one definition ARN, and DescribeTaskDefinition appears once among the
  // expected targets.
  const std::string first = "arn:aws:ecs:eu-west-1:1:task/prod/aa01";
  const std::string second = "arn:aws:ecs:eu-west-1:1:task/prod/bb02";
  const std::string definition_arn = "arn:aws:ecs:eu-west-1:1:task-definition/api:7";
  const OrderedJson tasks = {{{"taskArn", first}, {"taskDefinitionArn", definition_arn}},
                      {{"taskArn", second}, {"taskDefinitionArn", definition_arn}}};
  const OrderedJson definition = OrderedJson::parse(R"({"taskDefinition": {"containerDefinitions": [
      {"name": "web", "logConfiguration": {"logDriver": "awslogs",
        "options": {"awslogs-group": "/ecs/api", "awslogs-stream-prefix": "ecs"}}}]}})");
  // RUNNING's first page carries nextToken "n2"; the second page has none, which ends that
  // listing.
  const OrderedJson listing = OrderedJson::array({
      {{"json", {{"taskArns", {first}}, {"nextToken", "n2"}}}},  // RUNNING, page 1
      {{"json", {{"taskArns", {second}}}}},                      // RUNNING, page 2
      {{"json", {{"taskArns", OrderedJson::array()}}}},                 // STOPPED
  });
  OrderedJson answers = listing;
  answers.push_back({{"json", {{"tasks", tasks}}}});
  answers.push_back({{"json", definition}});
  answers.push_back({{"json", {{"events", {{{"message", "GET /health 200"}}}}}}});
  answers.push_back({{"json", {{"events", {{{"message", "panic: nil map"}}}}}}});
  // The map walk repeats the same three listing pages, then the description.
  for (const auto& page : listing) answers.push_back(page);  // the task-definition map
  answers.push_back({{"json", {{"tasks", tasks}}}});
  start(answers);

  const OrderedJson ok = call("aws.ecs_get_task_logs", {{"cluster_name", "prod"}, {"task_id", "bb02"}});
  ASSERT_TRUE(ok["success"]) << ok.dump();
  // Two GetLogEvents answers come in turn with one line each, and only the second, asked with
  // bb02's stream, is in the result.
  EXPECT_EQ(ok["data"]["api_response"]["response_body"]["logs"]["api:7"]["logs"], OrderedJson::array({"panic: nil map"}));
  EXPECT_EQ(targets(), (std::vector<std::string>{"ListTasks", "ListTasks", "ListTasks", "DescribeTasks",
                                                 "DescribeTaskDefinition", "GetLogEvents", "GetLogEvents",
                                                 "ListTasks", "ListTasks", "ListTasks", "DescribeTasks"}));
  // The second ListTasks request passes on the first page's token and still asks for RUNNING; the
  // map walk's second request does the same.
  EXPECT_EQ(body(1)["nextToken"], "n2");
  EXPECT_EQ(body(1)["desiredStatus"], "RUNNING");
  // DescribeTasks asks for the tasks of both pages together.
  EXPECT_EQ(body(3)["tasks"], OrderedJson::array({first, second}));
  EXPECT_EQ(body(6)["logStreamName"], "ecs/web/bb02");
  EXPECT_EQ(body(8)["nextToken"], "n2");
}

TEST_F(AwsTools, CostAnalysisTakesTheDurationsDatesAndEchoesThem) {
  start(OrderedJson::array({{{"json", OrderedJson::parse(R"({"ResultsByTime": [
      {"TimePeriod": {"Start": "2026-12-12"}, "Groups": [{"Keys": ["eu-west-1"], "Metrics": {"UnblendedCost": {"Amount": "12.345"}}}]},
      {"TimePeriod": {"Start": "2026-12-13"}, "Groups": [{"Keys": ["eu-west-1"], "Metrics": {"UnblendedCost": {"Amount": "1.001"}}}]}]})")}}}));
  // With now fixed on 2026-12-14, "2d" gives a start of 2026-12-12 and that day as the end. DAILY
  // is echoed as the granularity although none was asked.
  const OrderedJson ok = call("aws.cost_analysis",
                       {{"duration", "2d"}, {"group_by", {"REGION"}}, {"filter_service", "Amazon Elastic Container Service"}});
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["granularity"], "DAILY");
  EXPECT_EQ(ok["start_date"], "2026-12-12");
  EXPECT_EQ(ok["end_date"], "2026-12-14");
  // The total adds the amounts of both periods, 12.345 + 1.001 = 13.346, and is given as 13.35.
  EXPECT_EQ(ok["data"]["api_response"]["response_body"]["total_cost"], 13.35);
  const morvane::Json sent = body(0);
  EXPECT_EQ(sent["TimePeriod"], morvane::Json({{"Start", "2026-12-12"}, {"End", "2026-12-14"}}));
  // One group_by dimension becomes a DIMENSION grouping, and filter_service becomes a SERVICE
  // filter.
  EXPECT_EQ(sent["GroupBy"], morvane::Json::parse(R"([{"Type": "DIMENSION", "Key": "REGION"}])"));
  EXPECT_EQ(sent["Filter"], morvane::Json::parse(R"({"Dimensions": {"Key": "SERVICE", "Values": ["Amazon Elastic Container Service"]}})"));
  // Cost Explorer calls are signed for us-east-1 and the ce service, even though the entry's
  // region is eu-west-1.
  EXPECT_NE(requests()[0]["headers"]["authorization"].get<std::string>().find("/us-east-1/ce/"), std::string::npos);
}

TEST_F(AwsTools, BadArgumentsAndMissingKeysAreRefusedBeforeAnyRequest) {
  // The one queued answer is a 500, and the check at the end requires that no request was sent at
  // all.
  start(OrderedJson::array({{{"status", 500}}}));
  struct Case {
    const char* tool;
    OrderedJson args;
    std::string error;
    std::vector<const char*> echoed;
  };
  // Each case gives the tool, its arguments, the whole expected error and the keys the failure
  // must still echo. Some cost cases echo dates they were not given.
  const std::vector<Case> cases = {
      {"aws.cloudwatch_metric_query", {{"namespace", "AWS/EC2"}},
       "Error querying CloudWatch metrics: Missing required argument: metric_name", {"metric_name", "namespace"}},
      {"aws.cloudwatch_metric_query", {{"namespace", "AWS/EC2"}, {"metric_name", "CPU"}, {"dimensions", "a=b"}},
       "Error querying CloudWatch metrics: dimensions must be a mapping of name to value", {"metric_name"}},
      {"aws.cloudwatch_log_query", {{"log_group_name", "/g"}, {"query", "q"}, {"duration", "5x"}},
       "Error querying CloudWatch logs: Invalid duration format: 5x", {"log_group_name", "query"}},
      {"aws.cloudwatch_log_query", {{"query", "q"}},
       "Error querying CloudWatch logs: Missing required argument: log_group_name", {"log_group_name"}},
      {"aws.cloudwatch_fetch_alarms", {{"state_value", "BROKEN"}},
       "Error fetching CloudWatch alarms: Error executing fetch CloudWatch alarms task: state_value must be OK, "
       "ALARM or INSUFFICIENT_DATA, got: BROKEN", {}},
      {"aws.ecs_get_task_logs", {{"task_id", "0f3c"}},
       "Error getting ECS task logs: Missing required argument: cluster_name", {"cluster_name", "task_id"}},
      {"aws.cost_analysis", {{"granularity", "WEEKLY"}},
       "Error analyzing AWS costs: granularity must be DAILY, MONTHLY or HOURLY, got: WEEKLY", {"granularity"}},
      {"aws.cost_analysis", {{"group_by", {"SERVICE", "REGION"}}},
       "Error analyzing AWS costs: group_by takes one dimension, got 2", {"start_date", "end_date"}},
      // A TAG grouping needs a tag key, which the tool cannot give: nothing is sent.
      {"aws.cost_analysis", {{"group_by", "TAG"}, {"start_date", "2026-12-01"}, {"end_date", "2026-12-08"}},
       "Error analyzing AWS costs: group_by_tag_key is required when group_by_dimension=\"TAG\"",
       {"start_date", "end_date", "granularity"}},
  };
  for (const auto& c : cases) {
    const OrderedJson answer = call(c.tool, c.args);
    EXPECT_FALSE(answer["success"]) << c.tool << " " << answer.dump();
    EXPECT_EQ(answer["error"], c.error) << c.tool;
    for (const char* key : c.echoed) EXPECT_TRUE(answer.contains(key)) << key << " in " << answer.dump();
  }
  // An entry without secret_key is refused with its own message, not wrapped in the tool's prefix.
  const OrderedJson no_secret =
      execute_tool("aws.ecs_list_clusters", OrderedJson::object(), {{"aws", {{"access_key", kAccessKey}, {"region", "eu-west-1"}}}});
  EXPECT_FALSE(no_secret["success"]);
  EXPECT_EQ(no_secret["error"], "Missing AWS access key or secret key");
  EXPECT_TRUE(requests().empty()) << requests().size();
}

// A refused key, a throttled call, a server error and the rest are failures
// naming the status and AWS's words, never an empty answer; an empty answer
// stays an answer. The JSON services word an error as {__type, message}, the
// query services (CloudWatch metrics and alarms) as an XML ErrorResponse.
struct AwsTool {
  std::string name;
  OrderedJson args;
  OrderedJson empty;  // the answers of an empty result, in turn
  // Marks a query-protocol service: its failures are built as an XML ErrorResponse, and its
  // malformed-body case as broken XML.
  bool xml = false;
};

class AwsVendorFailures : public AwsTools {
 protected:
  void expect_told(const std::vector<AwsTool>& tools) {
    // The cases include a stalled call whose time-out is cut only when the HTTP test hooks are on;
    // without them the whole test is skipped.
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool.name);
      // The table's failure answers carry the case's words inside AWS-shaped bodies: an XML
      // ErrorResponse for query services and a {__type, message} object for JSON ones.
      auto cases = morvane::testing::vendor_failure_cases([&](const std::string& words) -> OrderedJson {
        if (tool.xml) {
          return "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>" + words +
                 "</Message></Error></ErrorResponse>";
        }
        return OrderedJson{{"__type", "com.amazonaws#UnrecognizedClientException"}, {"message", words}};
      });
      if (tool.xml) {
        for (auto& c : cases) {
          // For XML services the malformed-JSON case becomes a 200 answer with an unclosed XML
          // body.
          if (c.name == "malformed JSON") c = {"malformed XML", {{"status", 200}, {"body", "<Response><Unclosed"}}, {"XML"}};
        }
      }
      // Each case restarts the fake with its answers and runs the tool once; tool.empty is the
      // answer sequence of an empty result, which must stay an answer.
      morvane::testing::expect_vendor_failures_told(
          cases,
          [&](const OrderedJson& answer) {
            start(answer);
            return call(tool.name, tool.args);
          },
          tool.empty);
    }
  }
};

TEST_F(AwsVendorFailures, MetricAndLogQueries) {
  // An empty log query takes two answers: the started query, then Complete with no results.
  expect_told({{"aws.cloudwatch_metric_query",
                {{"metric_name", "CPUUtilization"}, {"namespace", "AWS/ECS"}},
                {{"body", "<GetMetricStatisticsResponse><GetMetricStatisticsResult><Datapoints></Datapoints>"
                          "</GetMetricStatisticsResult></GetMetricStatisticsResponse>"}},
                true},
               {"aws.cloudwatch_log_query",
                {{"log_group_name", "/ecs/api"}, {"query", "fields @message"}},
                OrderedJson::array({{{"json", {{"queryId", "q-1"}}}},
                             {{"json", {{"status", "Complete"}, {"results", OrderedJson::array()}}}}})}});
}

TEST_F(AwsVendorFailures, AlarmsAndCosts) {
  expect_told({{"aws.cloudwatch_fetch_alarms", OrderedJson::object(),
                {{"body", "<DescribeAlarmsResponse><DescribeAlarmsResult><MetricAlarms></MetricAlarms>"
                          "</DescribeAlarmsResult></DescribeAlarmsResponse>"}},
                true},
               {"aws.cost_analysis", {{"duration", "2d"}}, {{"json", {{"ResultsByTime", OrderedJson::array()}}}}}});
}

TEST_F(AwsVendorFailures, EcsClustersAndTaskLogs) {
  expect_told({{"aws.ecs_list_clusters", OrderedJson::object(), {{"json", {{"clusterArns", OrderedJson::array()}}}}},
               // A cluster without tasks is the task's own failure: no empty answer to check.
               {"aws.ecs_get_task_logs", {{"cluster_name", "prod"}}, OrderedJson()}});
}

}  // namespace
}  // namespace aws_tools_test
}  // namespace morvane::worker::tools
