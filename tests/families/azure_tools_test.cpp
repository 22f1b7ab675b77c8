// The two Azure tools through the tool executor, with the entry as the worker
// reads it from the credentials file: the model's arguments mapped onto the
// family's tasks (query as the filter, names joined, interval as the
// granularity), success and failure answers with their echo fields, and no
// secret in an answer or the log.
#include "families/azure/tools/azure_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/azure_hosts.h"
#include "tests/support/family_tools_test.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/json_text.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace azure_tools_test {
namespace {

using morvane::testing::FamilyToolsTest;
using morvane::testing::FixedHostTest;

constexpr std::string_view kSecret = "Qx8~azure-client-secret";
constexpr std::string_view kWorkspace = "4b2c1a9e-0d3f-4c55-9a61-2f7b8e0c1d23";
const std::string kVm = "/subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Compute/virtualMachines/vm-1";

class AzureTools : public FamilyToolsTest<FixedHostTest<morvane::testing::azure_hosts>> {
 protected:
  AzureTools() : FamilyToolsTest(std::string(kSecret)) {}
  // Every test starts its fake through this method, so each fake also answers the token request
  // for tenant-1, the tenant_id that call puts in the entry; without this route the tool would
  // fail at the token step before reaching the route under test.
  void start(morvane::Json routes) {
    routes["POST /tenant-1/oauth2/v2.0/token"] = {{"json", {{"access_token", "tok"}, {"expires_in", 3600}}}};
    start_fake(routes);
  }
  // Runs a tool with a complete credentials entry and fails the test if the secret text appears
  // anywhere in the answer's JSON, on success or on failure.
  OrderedJson call(std::string_view tool, const OrderedJson& own) {
    const OrderedJson entry = {{"subscription_id", "sub-1"},
                        {"tenant_id", "tenant-1"},
                        {"client_id", "app-1"},
                        {"client_secret", std::string(kSecret)}};
    // The entry sits under the "azure" key of the credentials object the executor is given.
    OrderedJson answer = execute_tool(tool, own, {{"azure", entry}});
    EXPECT_EQ(answer.dump().find(kSecret), std::string::npos) << answer.dump();
    return answer;
  }
  // Token requests are dropped so that index 0 is always the first API call, however many token
  // fetches the tool made before it.
  std::vector<morvane::Json> api_requests() const {
    std::vector<morvane::Json> found;
    for (const auto& request : fake_->requests()) {
      if (request["url"].get<std::string>().find("/oauth2/") == std::string::npos) found.push_back(request);
    }
    return found;
  }
};

TEST_F(AzureTools, LogQueryRunsTheLogTaskOverTheAskedWindow) {
  morvane::Json routes = morvane::Json::object();
  // The route holds two answers for the two calls of this test, taken in turn: the first gets a
  // table with one row, the second a 403 with Azure's message.
  routes["POST /v1/workspaces/" + std::string(kWorkspace) + "/query"] = morvane::Json::array(
      {{{"json", morvane::Json::parse(R"({"tables": [{"columns": [{"name": "Message"}], "rows": [["disk full"]]}]})")}},
       {{"status", 403}, {"json", {{"error", {{"message", "Forbidden for this workspace"}}}}}}});
  start(routes);
  const OrderedJson ok = morvane::testing::with_json_text_read(
      call("azure.log_query", {{"workspace_id", kWorkspace}, {"query", "Syslog | take 1"}, {"duration", "90m"}}));
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["workspace_id"], kWorkspace);
  EXPECT_EQ(ok["query"], "Syslog | take 1");
  // The single row's Message column comes back under data.logs.rows[0].columns[0].value.
  EXPECT_EQ(ok["data"]["logs"]["rows"][0]["columns"][0]["value"], "disk full");
  const auto body = morvane::Json::parse(api_requests().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["query"], "Syslog | take 1");
  // The query argument is sent unchanged as the filter, and "90m" becomes a timespan whose two
  // ends, joined by '/', are 90 minutes apart.
  EXPECT_EQ(body["timespan"], "2026-12-14T06:30:00Z/2026-12-14T08:00:00Z");

  // With start_time and end_time given, the timespan is exactly those two values joined by '/'.
  const OrderedJson refused = call("azure.log_query", {{"workspace_id", kWorkspace}, {"query", "Syslog"},
                                                {"start_time", "2026-12-13T00:00:00Z"},
                                                {"end_time", "2026-12-13T02:00:00Z"}});
  EXPECT_FALSE(refused["success"]);
  // The message nests the tool's prefix, the task's prefix and the API error with its status and
  // Azure's own words.
  EXPECT_EQ(refused["error"], "Error querying Azure logs: Error while executing Azure task: "
                              "Azure API Error (403): Forbidden for this workspace");
  // A failed answer still echoes the query it was given.
  EXPECT_EQ(refused["query"], "Syslog");
  EXPECT_EQ(morvane::Json::parse(api_requests().at(1)["body"].get<std::string>())["timespan"],
            "2026-12-13T00:00:00Z/2026-12-13T02:00:00Z");
}

TEST_F(AzureTools, FetchMetricsJoinsTheNamesAndTakesTheIntervalAsGranularity) {
  morvane::Json routes = morvane::Json::object();
  // The metrics path is the resource id itself followed by the provider path, so the id must stay
  // intact in the URL.
  routes["GET " + kVm + "/providers/microsoft.insights/metrics"] = morvane::Json::parse(R"({"json": {"value": [
      {"name": {"value": "Percentage CPU"}, "timeseries": [{"data": [{"timeStamp": "2026-12-14T07:55:00Z", "maximum": 97.5}]}]}]}})");
  start(routes);
  // The series come as the text the worker writes, read back here.
  const OrderedJson ok = morvane::testing::with_json_text_read(call("azure.fetch_metrics", {{"resource_id", kVm},
                                               {"metric_names", {"Percentage CPU", "Available Memory Bytes"}},
                                               {"aggregation", "Maximum"},
                                               {"interval", "PT5M"},
                                               {"duration", "1h"}}));
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["resource_id"], kVm);
  // The names are echoed as the list the model gave, while the request carries them joined.
  EXPECT_EQ(ok["metric_names"], OrderedJson::array({"Percentage CPU", "Available Memory Bytes"}));
  EXPECT_EQ(ok["data"]["timeseries"]["labeled_metric_timeseries"][0]["datapoints"][0]["value"], 97.5);
  const std::string url = api_requests().at(0)["url"];
  // The names are joined with a comma and URL-encoded (%20, %2C), and "1h" gives a timespan whose
  // ends are one hour apart, with ':' and '/' encoded.
  for (const char* part : {"metricnames=Percentage%20CPU%2CAvailable%20Memory%20Bytes", "aggregation=Maximum",
                           "interval=PT5M", "timespan=2026-12-14T07%3A00%3A00Z%2F2026-12-14T08%3A00%3A00Z"}) {
    EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
  }

  // Refused before any request, each with the call's echo fields.
  const size_t sent = fake_->requests().size();
  // Each case pairs the model's arguments with the exact error text; metric_names may be a single
  // string as well as a list.
  const std::vector<std::pair<OrderedJson, std::string>> failures = {
      {{{"metric_names", {"Percentage CPU"}}}, "resource_id is required"},
      {{{"resource_id", kVm}}, "metric_names is required"},
      {{{"resource_id", kVm}, {"metric_names", "Percentage CPU"}, {"interval", "PT2M"}},
       "Error fetching Azure metrics: Unsupported interval: PT2M (one of PT1M, PT5M, PT15M, PT30M, PT1H, PT6H, PT12H, P1D)"},
      {{{"resource_id", kVm}, {"metric_names", "Percentage CPU"}, {"duration", "5x"}},
       "Error fetching Azure metrics: Invalid duration format: 5x"},
      {{{"resource_id", "/subscriptions/sub-1/../../evil"}, {"metric_names", "Percentage CPU"}},
       "Error fetching Azure metrics: Error while executing Azure task: Azure API Error (0): the resource id must be a "
       "path under /subscriptions/ without '@', '?', '#', '//' or '..'"},
  };
  for (const auto& [args, error] : failures) {
    const OrderedJson answer = call("azure.fetch_metrics", args);
    EXPECT_FALSE(answer["success"]) << answer.dump();
    EXPECT_EQ(answer["error"], error);
    // Each refusal echoes both resource_id and metric_names, even when the call gave only one of
    // them.
    EXPECT_TRUE(answer.contains("resource_id") && answer.contains("metric_names")) << answer.dump();
  }
  // An unchanged request count shows that none of the five refusals reached the fake, not even its
  // token route.
  EXPECT_EQ(fake_->requests().size(), sent);
}

TEST_F(AzureTools, MissingCredentialsAreRefusedByTheExecutor) {
  // The executor is called directly so the entry holds only a subscription id; no fake is started,
  // and the refusal needs none.
  const OrderedJson answer = execute_tool("azure.fetch_metrics", {{"resource_id", kVm}, {"metric_names", "CPU"}},
                                   {{"azure", {{"subscription_id", "sub-1"}}}});
  EXPECT_FALSE(answer["success"]);
  EXPECT_NE(answer["error"].get<std::string>().find("Missing Azure credentials"), std::string::npos) << answer.dump();
}

// A refused token, a throttled call, a server error and the rest are failures
// naming the status and Azure's words, never an empty table; an empty answer
// stays an answer.
TEST_F(AzureTools, VendorFailuresAreFailuresNotEmptyAnswers) {
  // One vendor case stalls, and its time-out is only short enough with the test hooks on.
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
  // The cases are built with Azure's error body shape, with each case's words as the message.
  const auto cases = morvane::testing::vendor_failure_cases([](const std::string& words) {
    return OrderedJson{{"error", {{"code", "AuthenticationFailed"}, {"message", words}}}};
  });
  struct Tool {
    std::string name;
    OrderedJson args;
    std::string route;
    // The route answer of a successful call with no rows or series, which must stay a success.
    OrderedJson empty;
  };
  const std::vector<Tool> tools = {
      {"azure.log_query", {{"workspace_id", kWorkspace}, {"query", "Syslog"}},
       "POST /v1/workspaces/" + std::string(kWorkspace) + "/query",
       {{"json", {{"tables", {{{"columns", {{{"name", "Message"}}}}, {"rows", OrderedJson::array()}}}}}}}},
      {"azure.fetch_metrics", {{"resource_id", kVm}, {"metric_names", "Percentage CPU"}},
       "GET " + kVm + "/providers/microsoft.insights/metrics", {{"json", {{"value", OrderedJson::array()}}}}},
  };
  for (const auto& tool : tools) {
    // Failures are reported with the tool's name, since both tools run the same cases.
    SCOPED_TRACE(tool.name);
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const OrderedJson& answer) {
          // Each case starts the fake with only this tool's route answering that case, plus the
          // token route from start, so only the API call fails.
          start({{tool.route, answer}});
          return call(tool.name, tool.args);
        },
        tool.empty);
  }
}

}  // namespace
}  // namespace azure_tools_test
}  // namespace morvane::worker::tools
