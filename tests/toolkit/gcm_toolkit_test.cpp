// Google Cloud Monitoring's query texts (the MQL window, the log filter's
// bounds, the Cloud Run query narrowed to one service), and the project
// listings' pager and the MQL task over its offsets against the loopback
// vendor fake at Google's fixed hosts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/integrations/source_api_processors/gcp_api_processor.h"
#include "core/integrations/source_managers/gcm_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/google_fake.h"
#include "tests/support/toolkit_log_lines.h"

namespace {

using namespace morvane;
using namespace morvane::toolkit;

// 2026-12-14T07:00:00Z and 08:00:00Z.
constexpr uint64_t kStart = 1797231600;
constexpr uint64_t kEnd = 1797235200;
const std::string kWindow = R"(timestamp >= "2026-12-14T07:00:00.000000Z" AND timestamp <= "2026-12-14T08:00:00.000000Z")";

TEST(GcmQueryText, WithinClauseIsCutFromTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  fetch gce_instance | metric 'compute.googleapis.com/instance/cpu/utilization'  ",
       "fetch gce_instance | metric 'compute.googleapis.com/instance/cpu/utilization'"},
      {"fetch gce_instance | every 1m | within 1h", "fetch gce_instance | every 1m"},
      {"fetch gce_instance|within d'2026/12/01 00:00', d'2026/12/02 00:00'", "fetch gce_instance"},
      {"fetch gce_instance | WITHIN 3h", "fetch gce_instance"},
      // A label that merely holds the word is no clause.
      {"fetch gce_instance | filter metadata.user.within_zone == 'a'",
       "fetch gce_instance | filter metadata.user.within_zone == 'a'"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(gcm::without_within(query), expected) << query;
}

TEST(GcmQueryText, LogFilterBoundsComeFromItsTimestampClausesElseTheWindow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kWindow},
      {"  severity>=ERROR ", "(severity>=ERROR) AND " + kWindow},
      // Only a start: the clause leaves, the end is the window's.
      {R"(timestamp >= "2026-12-14T06:30:00.25Z")",
       R"(timestamp >= "2026-12-14T06:30:00.250000Z" AND timestamp <= "2026-12-14T08:00:00.000000Z")"},
      {R"(severity=ERROR AND timestamp > "2026-12-14T06:00:00Z" AND resource.type="k8s_container" AND timestamp<"2026-12-14T06:10:00Z")",
       R"((severity=ERROR AND resource.type="k8s_container") AND timestamp >= "2026-12-14T06:00:00.000000Z" AND timestamp <= "2026-12-14T06:10:00.000000Z")"},
      {R"(timestamp <= "2026-12-14T07:45:00Z" AND severity=ERROR)",
       R"((severity=ERROR) AND timestamp >= "2026-12-14T07:00:00.000000Z" AND timestamp <= "2026-12-14T07:45:00.000000Z")"},
      // A time that does not read stays in the filter.
      {R"(timestamp >= "yesterday")", R"((timestamp >= "yesterday") AND )" + kWindow},
      // Another field that ends in "timestamp" is the user's own condition.
      {R"(jsonPayload.timestamp >= "2026-12-14T06:00:00Z")",
       R"((jsonPayload.timestamp >= "2026-12-14T06:00:00Z") AND )" + kWindow},
      {R"(labels.last_timestamp < "2026-12-14T06:00:00Z")",
       R"((labels.last_timestamp < "2026-12-14T06:00:00Z") AND )" + kWindow},
  };
  for (const auto& [filter, expected] : cases) EXPECT_EQ(gcm::bounded_log_filter(filter, kStart, kEnd), expected) << filter;
}

TEST(GcmQueryText, CloudRunQueryIsNarrowedToTheServiceAlignedAndWindowed) {
  const std::string count = "fetch cloud_run_revision | metric 'run.googleapis.com/request_count' | align delta(1m) "
                            "| every 1m | group_by [resource.service_name], [value: sum(value.request_count)]";
  const std::string narrowed = "fetch cloud_run_revision | metric 'run.googleapis.com/request_count'"
                               " | filter resource.service_name = \"checkout\" | filter resource.location = \"us-central1\""
                               " | align delta(5m) | every 5m | group_by [resource.service_name], "
                               "[value: sum(value.request_count)] | within d'2026/12/14 07:00', d'2026/12/14 08:00'";
  EXPECT_EQ(gcm::cloud_run_query(count, "checkout", "us-central1", 5, kStart, kEnd), narrowed);

  const std::string instances = "fetch cloud_run_revision | metric 'run.googleapis.com/container/instance_count' "
                                "| group_by 1m, [value: max(value.instance_count)] | every 1m";
  const std::string built = gcm::cloud_run_query(instances, "api", "europe-west1", 15, kStart, kEnd);
  EXPECT_NE(built.find("| group_by 15m, [value: max(value.instance_count)] | every 15m"), std::string::npos) << built;

  // Names are quoted literals: a quote or backslash cannot end them early,
  // and a name holding "within" still gets the window.
  const std::string odd = gcm::cloud_run_query(count, R"(a" | within 1d | "\)", "within-1", 1, kStart, kEnd);
  EXPECT_NE(odd.find(R"(filter resource.service_name = "a\" | within 1d | \"\\")"), std::string::npos) << odd;
  EXPECT_NE(odd.find(R"(filter resource.location = "within-1")"), std::string::npos) << odd;
  EXPECT_TRUE(odd.ends_with(" | within d'2026/12/14 07:00', d'2026/12/14 08:00'")) << odd;

  // A table query that brings its own window keeps it.
  const std::string own = gcm::cloud_run_query(count + " | within 1h", "api", "us-east1", 1, kStart, kEnd);
  EXPECT_TRUE(own.ends_with("| within 1h")) << own;
}

class GoogleApis : public morvane::testing::GoogleFakeTest {
 protected:
  GcpApiProcessor processor() const { return GcpApiProcessor(kProject, service_account_json()); }
  std::vector<std::string> urls_of(std::string_view path) const {
    std::vector<std::string> found;
    for (const auto& request : fake_->requests()) {
      const std::string url = request["url"];
      if (url.rfind(path, 0) == 0) found.push_back(url);
    }
    return found;
  }

  morvane::testing::ToolkitLogLines log_;
};

const std::string kPolicies = "/v3/projects/acme-ops/alertPolicies";

TEST_F(GoogleApis, AlertPoliciesFollowEveryPageAndKeepWhatWasReadWhenOneFails) {
  Json routes = Json::object();
  routes["GET " + kPolicies] = Json::array(
      {{{"json", Json::parse(R"({"nextPageToken": "p2", "alertPolicies": [{"name": "projects/acme-ops/alertPolicies/111",
          "displayName": "High CPU", "combiner": "OR", "userLabels": {"team": "core"},
          "conditions": [{"name": "projects/acme-ops/alertPolicies/111/conditions/9", "displayName": "cpu > 90%"}],
          "documentation": {"content": "Page the on-call"}, "creationRecord": {"mutateTime": "2026-01-02T03:04:05Z"}}]})")}}});
  routes["GET " + kPolicies + "?pageToken=p2"] =
      {{"json", Json::parse(R"({"alertPolicies": [{"name": "projects/acme-ops/alertPolicies/222", "enabled": false}]})")}};
  start(routes);

  const Json all = processor().monitoring_list_alert_policies("display_name=\"High CPU\"");
  ASSERT_EQ(all.size(), 2u) << all.dump();
  EXPECT_EQ(all[0], Json::parse(R"({"name": "111", "display_name": "High CPU", "enabled": true, "combiner": "OR",
      "conditions": [{"name": "projects/acme-ops/alertPolicies/111/conditions/9", "display_name": "cpu > 90%"}],
      "notification_channels": [], "documentation": "Page the on-call", "labels": {"team": "core"},
      "creation_time": "2026-01-02T03:04:05Z"})"));
  EXPECT_EQ(all[1]["name"], "222");
  EXPECT_EQ(all[1]["enabled"], false);
  const auto sent = urls_of(kPolicies);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("filter=display_name%3D%22High%20CPU%22"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("pageToken=p2"), std::string::npos) << sent[1];
  EXPECT_NE(sent[1].find("filter="), std::string::npos) << sent[1];

  // The second page fails: the listing keeps the first and says why in the
  // log, never throwing.
  routes["GET " + kPolicies + "?pageToken=p2"] = {{"status", 403}, {"json", {{"error", {{"message", "denied"}}}}}};
  start(routes);
  const Json partial = processor().monitoring_list_alert_policies();
  ASSERT_EQ(partial.size(), 1u) << partial.dump();
  EXPECT_EQ(partial[0]["name"], "111");
  EXPECT_TRUE(log_.has("Error listing alert policies: GCP API Error (403): denied")) << ::testing::PrintToString(log_.lines());
}

TEST_F(GoogleApis, FunctionsKeepTheirVariableNamesButNeverTheValues) {
  Json routes = Json::object();
  routes["GET /v1/projects/acme-ops/locations/-/functions"] = {{"json", Json::parse(R"({"functions": [{
      "name": "projects/acme-ops/locations/europe-west1/functions/resize", "status": "ACTIVE", "runtime": "python312",
      "entryPoint": "main", "availableMemoryMb": 256, "timeout": "60s", "httpsTrigger": {"url": "https://x"},
      "environmentVariables": {"DB_PASSWORD": "hunter2-secret", "MODE": "prod"}},
      {"name": "projects/acme-ops/locations/us-east1/functions/ingest", "eventTrigger": {"eventType": "google.pubsub.topic.publish"}}]})")}};
  start(routes);
  const Json functions = processor().functions_list();
  ASSERT_EQ(functions.size(), 2u) << functions.dump();
  EXPECT_EQ(functions.dump().find("hunter2-secret"), std::string::npos) << functions.dump();
  EXPECT_EQ(functions[0]["environment_variables"], Json::array({"DB_PASSWORD", "MODE"}));
  EXPECT_EQ(functions[0]["location"], "europe-west1");
  EXPECT_EQ(functions[0]["timeout"], 60);
  EXPECT_EQ(functions[0]["trigger_http"], true);
  EXPECT_EQ(functions[1]["environment_variables"], Json::array());
  EXPECT_EQ(functions[1]["trigger_http"], false);
  EXPECT_EQ(functions[1]["trigger_event"], "google.pubsub.topic.publish");
}

TEST_F(GoogleApis, MqlRunsOverTheWindowAndEachOffsetInPlaceOfItsOwnWithin) {
  const std::string query_path = "/v3/projects/acme-ops/timeSeries:query";
  const Json points = Json::parse(R"({"timeSeriesData": [{"pointData": [
      {"timeInterval": {"endTime": "2026-12-14T07:30:00Z"}, "values": [{"distributionValue": {"mean": 2.5}}]}]}]})");
  Json routes = Json::object();
  routes["POST " + query_path] = Json::array({{{"json", points}}, {{"json", points}}, {{"json", Json::object()}}});
  start(routes);
  Connector gcm;
  gcm.set_type(core::protos::GCM);
  gcm.mutable_name()->set_value("gcm");
  for (const auto& [type, value] :
       {std::pair{core::protos::GCM_PROJECT_ID, std::string("acme-ops")},
        std::pair{core::protos::GCM_SERVICE_ACCOUNT_JSON, service_account_json()}}) {
    auto* entry = gcm.add_keys();
    entry->set_key_type(type);
    entry->mutable_key()->set_value(value);
  }
  GcmTask task;
  task.set_type(GcmTask::MQL_EXECUTION);
  task.mutable_mql_execution()->mutable_query()->set_value(" fetch k8s_container | within 6h ");
  task.mutable_mql_execution()->add_timeseries_offsets(3600);
  task.mutable_mql_execution()->add_timeseries_offsets(86400);
  TimeRange window;
  window.set_time_geq(kStart);
  window.set_time_lt(kEnd);
  const auto outcome = GcmSourceManager().execute_mql_execution(window, task, &gcm);

  std::vector<std::string> sent;
  for (const auto& body : bodies(query_path)) sent.push_back(body["query"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"fetch k8s_container | within d'2026/12/14 07:00', d'2026/12/14 08:00'",
                                            "fetch k8s_container | within d'2026/12/14 06:00', d'2026/12/14 07:00'",
                                            "fetch k8s_container | within d'2026/12/13 07:00', d'2026/12/13 08:00'"}));
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json timeseries = proto_to_dict(&outcome.results[0])["timeseries"];
  EXPECT_EQ(timeseries["metric_name"], "fetch k8s_container");
  EXPECT_EQ(timeseries["metric_expression"], "acme-ops");
  const Json series = timeseries["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2u) << series.dump();  // the empty day-old window adds none
  EXPECT_EQ(series[0]["datapoints"][0]["value"], 2.5);
  const auto offset_of = [](const Json& one) {
    for (const auto& label : one["metric_label_values"]) {
      if (label["name"] == "offset_seconds") return label["value"].get<std::string>();
    }
    return std::string("none");
  };
  EXPECT_EQ(offset_of(series[0]), "0");
  EXPECT_EQ(offset_of(series[1]), "3600");
  EXPECT_TRUE(log_.has("No data returned from GCM for offset 86400 seconds"));

  EXPECT_THROW(GcmSourceManager().execute_mql_execution(window, task, nullptr), ToolkitError);
}

}  // namespace
