// The four Google Cloud tools through the tool executor, with the entry as the
// worker reads it from the credentials file, against the loopback vendor fake
// at Google's fixed hosts: the model's arguments mapped onto the monitoring
// and logging calls, success and failure answers with their echo fields, and
// the key never in an answer or the log.
#include "families/gcp/tools/gcp_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/client.h"
#include "tests/support/family_tools_test.h"
#include "tests/support/google_fake.h"
#include "tests/support/json_text.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace gcp_tools_test {
namespace {

// Each path serves twice: with a method in front it is a route, and on its own it reads back the
// request bodies sent to it.
const std::string kQuery = "/v3/projects/acme-ops/timeSeries:query";
const std::string kEntries = "/v2/entries:list";

class GcpTools : public morvane::testing::FamilyToolsTest<morvane::testing::GoogleFakeTest> {
 protected:
  // "PRIVATE KEY" is the same text that call() makes sure no answer contains.
  GcpTools() : FamilyToolsTest("PRIVATE KEY") {}
  OrderedJson call(std::string_view tool, const OrderedJson& own) {
    // Each call sends the project and the service-account JSON from the fixture base as the gcp
    // entry.
    const OrderedJson entry = {{"project_id", kProject}, {"service_account_json", service_account_json()}};
    OrderedJson answer = execute_tool(tool, own, {{"gcp", entry}});
    EXPECT_EQ(answer.dump().find("PRIVATE KEY"), std::string::npos) << answer.dump();
    return answer;
  }
};

// Two points, newest first: a double, and an int64 carried as a string. The tool answers them
// oldest first, reading "42" as 42.0.
const OrderedJson kPoints = OrderedJson::parse(R"({"timeSeriesData": [{"pointData": [
    {"timeInterval": {"endTime": "2026-12-14T07:46:00Z"}, "values": [{"doubleValue": 0.5}]},
    {"timeInterval": {"endTime": "2026-12-14T07:45:00Z"}, "values": [{"int64Value": "42"}]}]}]})");

TEST_F(GcpTools, MqlQueryRunsOverTheAskedWindowInPlaceOfItsOwn) {
  OrderedJson routes = OrderedJson::object();
  // An array route answers successive calls in order: the first query gets the points and the
  // second gets the 400.
  routes["POST " + kQuery] = OrderedJson::array(
      {{{"json", kPoints}},
       {{"status", 400}, {"json", OrderedJson::parse(R"({"error": {"message": "Line 1: Table 'gce_instanc' not found"}})")}}});
  start(routes);
  // The query's own "within 1d" is dropped, and the asked 30m window, 07:30 to 08:00, is put in
  // its place.
  const std::string query = "fetch gce_instance | metric 'compute.googleapis.com/instance/cpu/utilization' | within 1d";
  // The series come as the text the worker writes, read back here.
  const OrderedJson ok =
      morvane::testing::with_json_text_read(call("gcp.mql_query", {{"query", query}, {"duration", "30m"}}));
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["query"], query);
  EXPECT_EQ(bodies(kQuery).at(0)["query"],
            "fetch gce_instance | metric 'compute.googleapis.com/instance/cpu/utilization'"
            " | within d'2026/12/14 07:30', d'2026/12/14 08:00'");
  const OrderedJson series = ok["data"]["timeseries"]["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 1u) << ok.dump();
  EXPECT_EQ(series[0]["datapoints"][0], (OrderedJson{{"timestamp", "1797234300000"}, {"value", 42.0}})) << series.dump();
  EXPECT_EQ(series[0]["datapoints"][1]["value"], 0.5);

  // A query with no "within" of its own gets one from start_time and end_time. The 400 message
  // reaches the error text through two prefixes, and the query is still echoed.
  const OrderedJson refused = call("gcp.mql_query", {{"query", "fetch gce_instanc"},
                                              {"start_time", "2026-12-13T00:00:00Z"}, {"end_time", "2026-12-13T02:00:00Z"}});
  EXPECT_FALSE(refused["success"]);
  EXPECT_EQ(refused["error"], "Error executing GCP MQL query: Error while executing GCM task: "
                              "GCM API Error (400): Line 1: Table 'gce_instanc' not found");
  EXPECT_EQ(refused["query"], "fetch gce_instanc");
  EXPECT_EQ(bodies(kQuery).at(1)["query"], "fetch gce_instanc | within d'2026/12/13 00:00', d'2026/12/13 02:00'");
}

TEST_F(GcpTools, LogQueryTakesItsBoundsFromTheFilterAndDropsTheLeaseNoise) {
  OrderedJson routes = OrderedJson::object();
  routes["POST " + kEntries] = {{"json", OrderedJson::parse(R"({"entries": [
      {"jsonPayload": {"message": "failed to acquire lease gke-managed-filestorecsi/filestore-csi-storage-gke-io-node"}},
      {"severity": "ERROR", "textPayload": "OOMKilled", "timestamp": "2026-12-14T07:55:00Z"}]})")}};
  start(routes);
  // The filter's own lower bound becomes the window start, and 08:00 is added as the upper bound;
  // both are rewritten with microseconds and the filter is wrapped in parentheses.
  const std::string filter = R"(severity=ERROR AND timestamp >= "2026-12-14T07:50:00Z")";
  const OrderedJson ok = call("gcp.log_query", {{"filter_query", filter}, {"limit", 5},
                                         {"resource_names", {"projects/acme-ops", "organizations/1"}}});
  ASSERT_TRUE(ok["success"]) << ok.dump();
  EXPECT_EQ(ok["filter_query"], filter);
  const OrderedJson sent = bodies(kEntries).at(0);
  const std::string bounded =
      R"((severity=ERROR) AND timestamp >= "2026-12-14T07:50:00.000000Z" AND timestamp <= "2026-12-14T08:00:00.000000Z")";
  EXPECT_EQ(sent["filter"], bounded);
  EXPECT_EQ(sent["pageSize"], 5);
  EXPECT_EQ(sent["orderBy"], "timestamp desc");
  EXPECT_EQ(sent["resourceNames"], OrderedJson::array({"projects/acme-ops", "organizations/1"}));
  const OrderedJson table = ok["data"]["table"];
  EXPECT_EQ(table["raw_query"], bounded);
  // The lease message entry is dropped, which leaves one row, and total_count is the string "1".
  ASSERT_EQ(table["rows"].size(), 1u) << table.dump();
  EXPECT_EQ(table["total_count"], "1");

  // Without filter_query the call still fails with the argument named, and the failure answer
  // still has a filter_query field.
  const OrderedJson missing = call("gcp.log_query", {{"limit", 5}});
  EXPECT_FALSE(missing["success"]);
  EXPECT_EQ(missing["error"], "Error querying GCP logs: Missing required argument: filter_query");
  EXPECT_TRUE(missing.contains("filter_query")) << missing.dump();
}

TEST_F(GcpTools, AlertPoliciesAndCloudRunMetricsForOneService) {
  OrderedJson routes = OrderedJson::object();
  routes["GET /v3/projects/acme-ops/alertPolicies"] = {{"json", OrderedJson::parse(
      R"({"alertPolicies": [{"name": "projects/acme-ops/alertPolicies/7", "displayName": "5xx rate"}]})")}};
  routes["POST " + kQuery] = {{"json", kPoints}};
  start(routes);
  const OrderedJson policies = call("gcp.list_alert_policies", {{"filter_query", "enabled=true"}});
  ASSERT_TRUE(policies["success"]) << policies.dump();
  // A policy name is cut to its last path part, "projects/acme-ops/alertPolicies/7" becoming "7".
  EXPECT_EQ(policies["data"][0]["name"], "7");
  EXPECT_EQ(policies["data"][0]["display_name"], "5xx rate");

  // The metric name in another case is the table's; every query is narrowed
  // to the asked service and region.
  const OrderedJson metrics = call("gcp.cloudrun_metrics", {{"service_name", "checkout"}, {"region", "us-central1"},
                                                     {"metric_types", {"request COUNT"}}, {"duration", "1h"}});
  ASSERT_TRUE(metrics["success"]) << metrics.dump();
  EXPECT_EQ(metrics["service_name"], "checkout");
  EXPECT_EQ(metrics["region"], "us-central1");
  EXPECT_EQ(metrics["data"]["timeseries"]["metric_name"], "Request count") << metrics.dump();
  const auto sent = bodies(kQuery);
  ASSERT_EQ(sent.size(), 1u);
  const std::string mql = sent[0]["query"];
  EXPECT_NE(mql.find(R"(| filter resource.service_name = "checkout" | filter resource.location = "us-central1")"),
            std::string::npos) << mql;
  EXPECT_TRUE(mql.ends_with("| within d'2026/12/14 07:00', d'2026/12/14 08:00'")) << mql;

  // Without a metric: the list of metrics, and no query.
  const OrderedJson listing = call("gcp.cloudrun_metrics", {{"service_name", "checkout"}, {"region", "us-central1"}});
  ASSERT_TRUE(listing["success"]) << listing.dump();
  const std::string text = listing["data"]["text"]["output"];
  EXPECT_EQ(text.rfind("Cloud Run Service: 'checkout' in region 'us-central1'\n\nAvailable metrics:\n1. ", 0), 0u) << text;
  EXPECT_NE(text.find("10. Maximum concurrent requests\n"), std::string::npos) << text;
  EXPECT_EQ(bodies(kQuery).size(), 1u);

  // Missing credentials stop before any call.
  const size_t before = fake_->requests().size();
  // The entry has a project but no service_account_json, so the tool stops before any call.
  const OrderedJson unconfigured = execute_tool("gcp.mql_query", {{"query", "fetch x"}}, {{"gcp", {{"project_id", "acme-ops"}}}});
  EXPECT_FALSE(unconfigured["success"]);
  EXPECT_NE(unconfigured.dump().find("Missing GCP project_id or service_account_json"), std::string::npos)
      << unconfigured.dump();
  EXPECT_EQ(fake_->requests().size(), before);
}

// A refused key, a rate limit, a server error and the rest are failures
// naming the status and Google's words, never an empty list; an empty answer
// stays an answer.
TEST_F(GcpTools, VendorFailuresAreFailuresNotEmptyAnswers) {
  if (!http::test_hooks_enabled()) GTEST_SKIP() << "the stalled call's time-out is cut in development builds only";
  // Each case's body has Google's error shape, with the case's words as the message.
  const auto cases = morvane::testing::vendor_failure_cases([](const std::string& words) {
    return OrderedJson{{"error", {{"code", 401}, {"message", words}, {"status", "UNAUTHENTICATED"}}}};
  });
  struct Tool {
    std::string name;
    OrderedJson args;
    std::string route;
    OrderedJson empty;
  };
  // An empty series list is the empty answer for both metric tools.
  const OrderedJson no_series = {{"json", {{"timeSeriesData", OrderedJson::array()}}}};
  const std::vector<Tool> tools = {
      {"gcp.mql_query", {{"query", "fetch gce_instance"}}, "POST " + kQuery, no_series},
      {"gcp.log_query", {{"filter_query", "severity=ERROR"}}, "POST " + kEntries,
       {{"json", {{"entries", OrderedJson::array()}}}}},
      {"gcp.list_alert_policies", OrderedJson::object(), "GET /v3/projects/acme-ops/alertPolicies",
       {{"json", {{"alertPolicies", OrderedJson::array()}}}}},
      {"gcp.cloudrun_metrics",
       {{"service_name", "checkout"}, {"region", "us-central1"}, {"metric_types", {"request count"}}},
       "POST " + kQuery, no_series},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const OrderedJson& answer) {
          // Each case starts a fake that serves only the tool's route, with that case's answer.
          start({{tool.route, answer}});
          return call(tool.name, tool.args);
        },
        tool.empty);
  }
}

}  // namespace
}  // namespace gcp_tools_test
}  // namespace morvane::worker::tools
