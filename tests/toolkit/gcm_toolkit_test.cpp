// Google Cloud Monitoring's query texts (the MQL window, the log filter's
// bounds, the Cloud Run query narrowed to one service), and the project
// listings' pager, the MQL task over its offsets, the dashboard widget,
// Google Sheets and the asset listings against the loopback vendor fake at
// Google's fixed hosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "families/gcp/gcm_api_processor.h"
#include "families/gcp/gcp_api_processor.h"
#include "families/gcp/gcm_source_manager.h"
#include "core/framework/task_results.h"
#include "core/utils/proto_utils.h"
#include "tests/support/google_fake.h"
#include "tests/support/toolkit_log_lines.h"

namespace gcm_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;

// 2026-12-14T07:00:00Z and 08:00:00Z.
constexpr uint64_t kStart = 1797231600;
// kEnd minus kStart is 3600, so the test window is exactly one hour.
constexpr uint64_t kEnd = 1797235200;
// The clause bounded_log_filter appends when the filter sets no bound of its own: both ends
// inclusive, seconds written with six fractional digits.
const std::string kWindow = R"(timestamp >= "2026-12-14T07:00:00.000000Z" AND timestamp <= "2026-12-14T08:00:00.000000Z")";

// The cases show without_within trimming outer whitespace and dropping a within stage in any
// letter case, with or without spaces around the pipe, whether it holds a duration or two d'...'
// times.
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
  // Each failing case prints the query that produced it.
  for (const auto& [query, expected] : cases) EXPECT_EQ(gcm::without_within(query), expected) << query;
}

// A timestamp comparison whose time parses is lifted out and replaces the matching window bound; >
// and < come back as >= and <=, and .25 is padded to .250000. The rest of the filter is wrapped in
// parentheses and joined to the bounds with AND, and an empty filter yields the window alone.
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
      // A byte outside ASCII is no name character; the sign before it stays.
      {"\xC3\xA9timestamp >= \"2026-12-14T06:00:00Z\"",
       "(\xC3\xA9) AND timestamp >= \"2026-12-14T06:00:00.000000Z\" AND timestamp <= \"2026-12-14T08:00:00.000000Z\""},
      {R"((timestamp >= "2026-12-14T06:00:00Z") AND severity=ERROR)",
       R"((() AND severity=ERROR) AND timestamp >= "2026-12-14T06:00:00.000000Z" AND timestamp <= "2026-12-14T08:00:00.000000Z")"},
      // A join left at the end of a line goes with the line break.
      {"severity=ERROR AND\ntimestamp >= \"2026-12-14T06:00:00Z\"",
       R"((severity=ERROR) AND timestamp >= "2026-12-14T06:00:00.000000Z" AND timestamp <= "2026-12-14T08:00:00.000000Z")"},
  };
  // Every case uses the same one-hour window, so any bound in the output that is not taken from
  // the filter equals kStart or kEnd.
  for (const auto& [filter, expected] : cases) EXPECT_EQ(gcm::bounded_log_filter(filter, kStart, kEnd), expected) << filter;
}

// cloud_run_query inserts service and location filters right after the metric stage, rewrites
// every minute period to the given count and appends the window as a within of two d'...' times
// unless the query already ends in its own.
TEST(GcmQueryText, CloudRunQueryIsNarrowedToTheServiceAlignedAndWindowed) {
  const std::string count = "fetch cloud_run_revision | metric 'run.googleapis.com/request_count' | align delta(1m) "
                            "| every 1m | group_by [resource.service_name], [value: sum(value.request_count)]";
  const std::string narrowed = "fetch cloud_run_revision | metric 'run.googleapis.com/request_count'"
                               " | filter resource.service_name = \"checkout\" | filter resource.location = \"us-central1\""
                               " | align delta(5m) | every 5m | group_by [resource.service_name], "
                               "[value: sum(value.request_count)] | within d'2026/12/14 07:00', d'2026/12/14 08:00'";
  // With 5 minutes, "align delta(1m) | every 1m" becomes "align delta(5m) | every 5m", and the
  // window lands after the group_by.
  EXPECT_EQ(gcm::cloud_run_query(count, "checkout", "us-central1", 5, kStart, kEnd), narrowed);

  const std::string instances = "fetch cloud_run_revision | metric 'run.googleapis.com/container/instance_count' "
                                "| group_by 1m, [value: max(value.instance_count)] | every 1m";
  const std::string built = gcm::cloud_run_query(instances, "api", "europe-west1", 15, kStart, kEnd);
  // A period in group_by is rewritten too: 1m becomes 15m in both group_by and every.
  EXPECT_NE(built.find("| group_by 15m, [value: max(value.instance_count)] | every 15m"), std::string::npos) << built;

  // Names are quoted literals: a quote or backslash cannot end them early,
  // and a name holding "within" still gets the window.
  const std::string odd = gcm::cloud_run_query(count, R"(a" | within 1d | "\)", "within-1", 1, kStart, kEnd);
  // The quote comes out as \" and the backslash as \\, so the whole name stays one string literal
  // and its "within" text is never read as a stage.
  EXPECT_NE(odd.find(R"(filter resource.service_name = "a\" | within 1d | \"\\")"), std::string::npos) << odd;
  EXPECT_NE(odd.find(R"(filter resource.location = "within-1")"), std::string::npos) << odd;
  EXPECT_TRUE(odd.ends_with(" | within d'2026/12/14 07:00', d'2026/12/14 08:00'")) << odd;

  // A table query that brings its own window keeps it.
  const std::string own = gcm::cloud_run_query(count + " | within 1h", "api", "us-east1", 1, kStart, kEnd);
  // The query's own "within 1h" is kept, and no window clause is added after it.
  EXPECT_TRUE(own.ends_with("| within 1h")) << own;
}

// Builds processors and connectors on the fake's credentials and reads back the requests the fake
// recorded.
class GoogleApis : public morvane::testing::GoogleFakeTest {
 protected:
  // A fresh processor each call, on kProject and the fake's service account, so no state carries
  // between calls within a test.
  GcpApiProcessor processor() const { return GcpApiProcessor(kProject, service_account_json()); }
  // rfind at position 0 is a starts-with test, so URLs that carry query strings after the path are
  // found as well.
  std::vector<std::string> urls_of(std::string_view path) const {
    std::vector<std::string> found;
    for (const auto& request : fake_->requests()) {
      const std::string url = request["url"];
      if (url.rfind(path, 0) == 0) found.push_back(url);
    }
    return found;
  }

  // A GCM connector holding the project id and the service account JSON as its two keys, the form
  // every source manager task here receives.
  static Connector gcm_connector() {
    Connector gcm;
    gcm.set_type(core::protos::GCM);
    gcm.mutable_name()->set_value("gcm");
    for (const auto& [type, value] :
         {std::pair{core::protos::GCM_PROJECT_ID, std::string(kProject)},
          std::pair{core::protos::GCM_SERVICE_ACCOUNT_JSON, service_account_json()}}) {
      auto* entry = gcm.add_keys();
      entry->set_key_type(type);
      entry->mutable_key()->set_value(value);
    }
    return gcm;
  }
  static TimeRange window() {
    TimeRange range;
    range.set_time_geq(kStart);
    range.set_time_lt(kEnd);
    return range;
  }
  // Selects requests by their Host header rather than their path, which tells apart calls to
  // different Google hosts.
  std::vector<std::string> urls_on(std::string_view host) const {
    std::vector<std::string> found;
    for (const auto& request : fake_->requests()) {
      if (request["headers"].value("host", "") == host) found.push_back(request["url"]);
    }
    return found;
  }

  // Captures the toolkit log for the whole test, which the checks read with has() and lines().
  morvane::testing::ToolkitLogLines log_;
};

const std::string kPolicies = "/v3/projects/acme-ops/alertPolicies";

TEST_F(GoogleApis, AlertPoliciesFollowEveryPageAndKeepWhatWasReadWhenOneFails) {
  Json routes = Json::object();
  // The route answers with the first page, which carries nextPageToken "p2", so the listing must
  // make a second request.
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
  // Shows the mapping: the name is cut to its last path segment, keys become snake_case, enabled
  // defaults to true, missing channels give an empty array, documentation becomes its content
  // string, and creationRecord.mutateTime becomes creation_time.
  EXPECT_EQ(all[0], Json::parse(R"({"name": "111", "display_name": "High CPU", "enabled": true, "combiner": "OR",
      "conditions": [{"name": "projects/acme-ops/alertPolicies/111/conditions/9", "display_name": "cpu > 90%"}],
      "notification_channels": [], "documentation": "Page the on-call", "labels": {"team": "core"},
      "creation_time": "2026-01-02T03:04:05Z"})"));
  EXPECT_EQ(all[1]["name"], "222");
  EXPECT_EQ(all[1]["enabled"], false);
  const auto sent = urls_of(kPolicies);
  ASSERT_EQ(sent.size(), 2u);
  // The filter is URL-encoded: = as %3D, quotes as %22 and the space as %20.
  EXPECT_NE(sent[0].find("filter=display_name%3D%22High%20CPU%22"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("pageToken=p2"), std::string::npos) << sent[1];
  // The second page's request repeats the filter alongside the page token.
  EXPECT_NE(sent[1].find("filter="), std::string::npos) << sent[1];

  // The second page fails: the listing keeps the first and says why in the
  // log, never throwing.
  routes["GET " + kPolicies + "?pageToken=p2"] = {{"status", 403}, {"json", {{"error", {{"message", "denied"}}}}}};
  start(routes);
  const Json partial = processor().monitoring_list_alert_policies();
  ASSERT_EQ(partial.size(), 1u) << partial.dump();
  EXPECT_EQ(partial[0]["name"], "111");
  // The failure is logged with the status and the API's error message, not thrown.
  EXPECT_TRUE(log_.has("Error listing alert policies: GCP API Error (403): denied")) << ::testing::PrintToString(log_.lines());
}

// Environment variables are kept only as their names; location comes from the name's locations
// segment, "60s" becomes 60, and the trigger kind comes from whether httpsTrigger or eventTrigger
// is present.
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
  // The variable's value must appear nowhere in the serialized listing.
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
  // The series of one answer are read one by one and their points merged,
  // oldest first; a point that cannot be read is left out.
  const Json several = Json::parse(R"({"timeSeriesDescriptor": {"labelDescriptors": [{"key": "pod"}]},
      "timeSeriesData": [
        {"labelValues": [{"stringValue": "a"}], "pointData": [
          {"timeInterval": {"endTime": "2026-12-14T07:30:00Z"}, "values": [{"doubleValue": 2.5}]},
          {"timeInterval": {"endTime": "2026-12-14T07:10:00Z"}, "values": [{"int64Value": "7"}]}]},
        "not a series",
        {"labelValues": [{"stringValue": "b"}], "pointData": [
          {"timeInterval": {"endTime": "2026-12-14T07:20:00Z"}, "values": [{"boolValue": true}]},
          {"timeInterval": {}, "values": [{"doubleValue": 1}]},
          {"timeInterval": {"endTime": "2026-12-14T07:00:00Z"}, "values": [{"doubleValue": 0.5}]}]}]})");
  Json routes = Json::object();
  // The three answers are used in turn by the three queries: the unshifted window gets several,
  // the hour-earlier window gets points, and the day-earlier window gets an empty object.
  routes["POST " + query_path] = Json::array({{{"json", several}}, {{"json", points}}, {{"json", Json::object()}}});
  start(routes);
  const Connector gcm = gcm_connector();
  GcmTask task;
  task.set_type(GcmTask::MQL_EXECUTION);
  // The surrounding spaces and the query's own within 6h are removed before each window's within
  // is added.
  task.mutable_mql_execution()->mutable_query()->set_value(" fetch k8s_container | within 6h ");
  task.mutable_mql_execution()->add_timeseries_offsets(3600);
  task.mutable_mql_execution()->add_timeseries_offsets(86400);
  auto outcome = GcmSourceManager().execute_mql_execution(window(), task, &gcm);
  fold_bulk_texts(outcome);

  std::vector<std::string> sent;
  for (const auto& body : bodies(query_path)) sent.push_back(body["query"]);
  // The unshifted window first, then the window moved back by 3600 and by 86400, each written as
  // local-form d'...' times.
  EXPECT_EQ(sent, (std::vector<std::string>{"fetch k8s_container | within d'2026/12/14 07:00', d'2026/12/14 08:00'",
                                            "fetch k8s_container | within d'2026/12/14 06:00', d'2026/12/14 07:00'",
                                            "fetch k8s_container | within d'2026/12/13 07:00', d'2026/12/13 08:00'"}));
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json timeseries = proto_to_dict(&outcome.results[0])["timeseries"];
  EXPECT_EQ(timeseries["metric_name"], "fetch k8s_container");
  // metric_name holds the query without its within, and metric_expression holds the project id.
  EXPECT_EQ(timeseries["metric_expression"], "acme-ops");
  const Json series = timeseries["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 2u) << series.dump();  // the empty day-old window adds none
  std::vector<std::pair<std::string, double>> merged;
  for (const auto& point : series[0]["datapoints"]) {
    merged.emplace_back(point["timestamp"].get<std::string>(), point.value("value", 0.0));
  }
  // Of five points only three stay: the boolean point and the one without an end time are gone.
  // Ordered oldest first, they are kStart*1000 (0.5), plus 600000 ms (7 from the int64 string) and
  // plus 1800000 ms (2.5).
  EXPECT_EQ(merged, (std::vector<std::pair<std::string, double>>{
                        {"1797231600000", 0.5}, {"1797232200000", 7}, {"1797233400000", 2.5}}));
  // The hour-earlier answer reads a distribution's mean as the value.
  EXPECT_EQ(series[1]["datapoints"][0]["value"], 2.5);
  const auto offset_of = [](const Json& one) {
    for (const auto& label : one["metric_label_values"]) {
      if (label["name"] == "offset_seconds") return label["value"].get<std::string>();
    }
    return std::string("none");
  };
  EXPECT_EQ(offset_of(series[0]), "0");
  EXPECT_EQ(offset_of(series[1]), "3600");
  EXPECT_TRUE(log_.has("No data returned from GCM for offset 86400 seconds"));

  // A null connector makes the task throw rather than answer as text.
  EXPECT_THROW(GcmSourceManager().execute_mql_execution(window(), task, nullptr), ToolkitError);
}

const std::string kDashboard = "/v1/projects/acme-ops/dashboards/ops";
const std::string kQueryPath = "/v3/projects/acme-ops/timeSeries:query";

// A dashboard with a widget in each of two layouts' shapes: a chart on a
// time-series filter, and one on MQL text that the widget task cannot read.
const char* kOpsDashboard = R"({"name": "projects/7/dashboards/ops", "displayName": "Ops", "etag": "e1",
  "mosaicLayout": {"tiles": [
    {"widget": {"title": "Latency", "xyChart": {"dataSets": [{"timeSeriesQuery": {"timeSeriesFilter": {
       "filter": "metric.type=\"run.googleapis.com/request_latencies\" resource.type=\"cloud_run_revision\"",
       "aggregation": {"alignmentPeriod": "60s"}}}}]}}},
    {"widget": {"title": "Errors", "xyChart": {"dataSets": [{"timeSeriesQuery": {
       "timeSeriesQueryLanguage": "fetch k8s_container | metric 'logging.googleapis.com/log_entry_count'"}}]}}}]}})";

// An empty widget name leaves widget_name unset, which sends the task down the console-link path.
GcmTask dashboard_task(const std::string& dashboard, const std::string& widget) {
  GcmTask task;
  task.set_type(GcmTask::DASHBOARD_VIEW);
  task.mutable_dashboard_view()->mutable_dashboard_id()->set_value(dashboard);
  if (!widget.empty()) task.mutable_dashboard_view()->mutable_widget_name()->set_value(widget);
  return task;
}

// at(0) throws if the outcome holds no result, so a missing result fails the test instead of
// reading past the end.
std::string text_of(const TaskOutcome& outcome) {
  return proto_to_dict(&outcome.results.at(0))["text"]["output"].get<std::string>();
}

TEST_F(GoogleApis, DashboardWidgetRunsItsMetricOverTheWindow) {
  Json routes = Json::object();
  routes["GET " + kDashboard] = {{"json", Json::parse(kOpsDashboard)}};
  routes["POST " + kQueryPath] = {{"json", Json::parse(R"({"timeSeriesData": [{"pointData": [
      {"timeInterval": {"endTime": "2026-12-14T07:31:00Z"}, "values": [{"doubleValue": 0.75}]},
      {"timeInterval": {"endTime": "2026-12-14T07:30:00Z"}, "values": [{"int64Value": "3"}]}]}]})")}};
  start(routes);
  const Connector gcm = gcm_connector();
  const GcmSourceManager manager;

  // Given by its full name, the dashboard is read by its id.
  const auto outcome = manager.execute_dashboard_view(window(), dashboard_task("projects/7/dashboards/ops", "Latency"), &gcm);
  // The chart's filter becomes a fetch of its metric.type alone (the resource type is not carried
  // over), with the window appended.
  const std::string mql = "fetch run.googleapis.com/request_latencies | within d'2026/12/14 07:00', d'2026/12/14 08:00'";
  ASSERT_EQ(bodies(kQueryPath).size(), 1u);
  EXPECT_EQ(bodies(kQueryPath)[0]["query"], mql);
  const Json timeseries = proto_to_dict(&outcome.results.at(0))["timeseries"];
  EXPECT_EQ(timeseries["metric_name"], "Latency");
  EXPECT_EQ(timeseries["metric_expression"], mql);
  const Json series = timeseries["labeled_metric_timeseries"];
  ASSERT_EQ(series.size(), 1u) << series.dump();
  EXPECT_EQ(series[0]["metric_label_values"], Json::parse(R"([{"name": "widget", "value": "Latency"},
      {"name": "metric", "value": "run.googleapis.com/request_latencies"}])"));
  // Points come back oldest first, 07:30 before 07:31, and the int64 string "3" is read as 3.0.
  EXPECT_EQ(series[0]["datapoints"], Json::parse(R"([{"timestamp": "1797233400000", "value": 3.0},
      {"timestamp": "1797233460000", "value": 0.75}])"));

  // A widget without a metric filter is described, not run.
  const std::string errors = text_of(manager.execute_dashboard_view(window(), dashboard_task("ops", "Errors"), &gcm));
  // The widget's query is MQL text, so the task answers with a description that carries the
  // widget's raw query; the unchanged request count shows nothing was run.
  EXPECT_TRUE(errors.starts_with("Unable to extract executable query from widget Errors in dashboard ops.\n"
                                 "Widget title: Errors\nQuery details: "))
      << errors;
  EXPECT_NE(errors.find("timeSeriesQueryLanguage"), std::string::npos) << errors;
  EXPECT_EQ(bodies(kQueryPath).size(), 1u);

  // Without a widget name: the console link of the dashboard's id over the
  // window, no request.
  const size_t before = fake_->requests().size();
  // The URL uses only the dashboard id's last segment, the project, and the window as a custom
  // range in UTC form.
  EXPECT_EQ(text_of(manager.execute_dashboard_view(window(), dashboard_task("projects/7/dashboards/ops", ""), &gcm)),
            "GCM Dashboard\nProject: acme-ops\nDashboard URL: https://console.cloud.google.com/monitoring/dashboards/"
            "builder/ops?project=acme-ops&timeRange=custom:2026-12-14T07:00:00Z:2026-12-14T08:00:00Z\n");
  EXPECT_EQ(fake_->requests().size(), before);

  try {
    manager.execute_dashboard_view(window(), dashboard_task("ops", "Throughput"), &gcm);
    ADD_FAILURE() << "an unknown widget must fail the task";
  } catch (const ToolkitError& error) {
    // The error's message wraps the cause in the GCM dashboard task prefix.
    EXPECT_STREQ(error.what(), "Error while executing GCM dashboard task: No widget named 'Throughput' in dashboard ops");
  }
}

const std::string kDriveFiles = "/drive/v3/files";

// Defaults to three rows and a name holding an apostrophe, so the Drive query's escaping is
// exercised; an empty format leaves output_format unset.
GcmTask sheets_task(const std::string& format, uint64_t max_rows = 3, const std::string& name = "On-call's roster") {
  GcmTask task;
  task.set_type(GcmTask::SHEETS_DATA_FETCH);
  task.mutable_sheets_data_fetch()->mutable_spreadsheet_name()->set_value(name);
  task.mutable_sheets_data_fetch()->mutable_sheet_name()->set_value("Roster");
  task.mutable_sheets_data_fetch()->mutable_max_rows()->set_value(max_rows);
  if (!format.empty()) task.mutable_sheets_data_fetch()->mutable_output_format()->set_value(format);
  return task;
}

class GoogleSheets : public GoogleApis {
 protected:
  // The header and four rows; the task asks for three, so the range holds four.
  void start_sheet(Json values) {
    Json routes = Json::object();
    routes["GET " + kDriveFiles] = {{"json", {{"files", {{{"id", "sheet-1"}, {"name", "On-call's roster"}}}}}}};
    // The range runs from row 1 to row 4: the header plus max_rows rows.
    routes["GET /v4/spreadsheets/sheet-1/values/%27Roster%27%211%3A4"] = {{"json", {{"values", values}}}};
    start(routes);
  }
  // Five rows against a four-row range: the first data row has a cell beyond the header's three,
  // and the second has only two.
  const Json kRows = Json::parse(R"([["name", "team", "phone"], ["ana", "core", "1", "extra"], ["bo", "edge"],
      ["cy", "core", "3"], ["di", "data", "4"]])");
};

TEST_F(GoogleSheets, JsonRowsAreShuffledBySeedAndLimited) {
  start_sheet(kRows);
  const Connector gcm = gcm_connector();
  // A fresh manager per seed, so each order depends only on that seed. The text starts with ten
  // characters before the JSON summary, and data + 8 skips the blank line and "Data: " to reach
  // the row array.
  const auto names_in = [&](uint64_t seed) {
    GcmSourceManager manager;
    manager.seed_row_shuffle(seed);
    const std::string text = text_of(manager.execute_sheets_data_fetch(window(), sheets_task(""), &gcm));
    const size_t data = text.find("\n\nData: ");
    EXPECT_NE(data, std::string::npos) << text;
    EXPECT_EQ(Json::parse(text.substr(10, data - 10)),
              Json::parse(R"({"spreadsheet_name": "On-call's roster", "sheet_name": "Roster", "total_rows": 3,
                  "row_limit": 3, "truncated": true})"));
    std::vector<std::string> names;
    for (const auto& row : Json::parse(text.substr(data + 8))) {
      // Cells beyond the header are dropped, short rows keep what they have.
      EXPECT_LE(row.size(), 3u) << row.dump();
      names.push_back(row["name"]);
      if (row["name"] == "ana") {
        EXPECT_EQ(row, Json::parse(R"({"name": "ana", "team": "core", "phone": "1"})"));
      }
    }
    return names;
  };
  const auto first = names_in(7);
  // The same seed gives the same order again.
  EXPECT_EQ(names_in(7), first);
  std::vector<std::vector<std::string>> orders = {first, names_in(8), names_in(9), names_in(10)};
  for (auto& order : orders) {
    std::vector<std::string> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"ana", "bo", "cy"}));  // the three rows under the header, no more
  }
  std::sort(orders.begin(), orders.end());
  // After sorting and removing duplicates, at least two different orders must remain among seeds 7
  // to 10.
  EXPECT_GT(std::unique(orders.begin(), orders.end()) - orders.begin(), 1) << "the seeds all gave one order";

  // Drive is asked for the spreadsheet by its exact name, quote escaped.
  const auto drive = urls_on("www.googleapis.com");
  ASSERT_FALSE(drive.empty());
  // The apostrophe is sent as \' inside the quoted name, and the query also asks for spreadsheets
  // only and excludes trashed files.
  EXPECT_NE(drive[0].find("q=name%20%3D%20%27On-call%5C%27s%20roster%27%20and%20mimeType%20%3D%20%27application%2F"
                          "vnd.google-apps.spreadsheet%27%20and%20trashed%20%3D%20false"),
            std::string::npos)
      << drive[0];
}

TEST_F(GoogleSheets, TableAndCsvKeepEveryCell) {
  start_sheet(Json::parse(R"([["name", "note"], ["ana", "says \"hi\", twice", "x"], ["bo", "ok"]])"));
  const Connector gcm = gcm_connector();
  GcmSourceManager manager;
  manager.seed_row_shuffle(1);

  const Json table = proto_to_dict(&manager.execute_sheets_data_fetch(window(), sheets_task("table"), &gcm).results.at(0))["table"];
  // raw_query names the spreadsheet, the sheet and the number of data rows, here 2.
  EXPECT_EQ(table["raw_query"], "Spreadsheet: On-call's roster, Sheet: Roster, Rows: 2");
  ASSERT_EQ(table["rows"].size(), 2u);
  for (const auto& row : table["rows"]) {
    if (row["columns"][0]["value"] != "ana") continue;
    std::vector<std::string> names;
    for (const auto& column : row["columns"]) names.push_back(column["name"]);
    // A cell beyond the header gets a name from its one-based position, Column3, instead of being
    // dropped as in the JSON output.
    EXPECT_EQ(names, (std::vector<std::string>{"name", "note", "Column3"}));
  }

  const std::string csv = text_of(manager.execute_sheets_data_fetch(window(), sheets_task("CSV"), &gcm));
  EXPECT_TRUE(csv.starts_with("name,note\r\n")) << csv;
  // CSV quoting: the field with a comma is quoted, inner quotes are doubled, and lines end in
  // CRLF.
  EXPECT_NE(csv.find("ana,\"says \"\"hi\"\", twice\",x\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("bo,ok\r\n"), std::string::npos) << csv;

  // An unknown format answers as text rather than failing the task.
  EXPECT_EQ(text_of(manager.execute_sheets_data_fetch(window(), sheets_task("XML"), &gcm)),
            "Data retrieved from On-call's roster, but could not format with output_format=XML");
}

TEST_F(GoogleSheets, MissingSheetsAndFailuresAnswerAsText) {
  const Connector gcm = gcm_connector();
  const GcmSourceManager manager;
  struct Case {
    Json routes;
    std::string expected;
  };
  // Three failures answer as text: Drive finds no file, the values reply holds no "values", and
  // Drive answers 403, whose message is wrapped in the Sheets task prefix.
  const std::vector<Case> cases = {
      {{{"GET " + kDriveFiles, {{"json", {{"files", Json::array()}}}}}}, "No spreadsheet found with name: On-call's roster"},
      {{{"GET " + kDriveFiles, {{"json", {{"files", {{{"id", "sheet-1"}}}}}}}},
        {"GET /v4/spreadsheets/sheet-1/values/%27Roster%27%211%3A4", {{"json", Json::object()}}}},
       "No data found in spreadsheet 'On-call's roster' in sheet 'Roster'"},
      {{{"GET " + kDriveFiles, {{"status", 403}, {"json", {{"error", {{"message", "Drive API has not been used"}}}}}}}},
       "Error while executing Google Sheets task: Google Sheets API Error (403): Drive API has not been used"},
  };
  for (const auto& one : cases) {
    start(one.routes);
    EXPECT_EQ(text_of(manager.execute_sheets_data_fetch(window(), sheets_task("JSON"), &gcm)), one.expected);
  }
  // Only a null connector throws; every failure above comes back as text.
  EXPECT_THROW(manager.execute_sheets_data_fetch(window(), sheets_task("JSON"), nullptr), ToolkitError);
}

TEST_F(GoogleApis, AssetListingsFollowPagesAndNameServicesByRegion) {
  Json routes = Json::object();
  const auto page = [](const char* text) { return Json{{"json", Json::parse(text)}}; };
  routes["GET /v1/projects/acme-ops/dashboards"] =
      page(R"({"dashboards": [{"name": "projects/7/dashboards/ops", "displayName": "Ops", "etag": "e1"}], "nextPageToken": "d2"})");
  routes["GET /v1/projects/acme-ops/dashboards?pageToken=d2"] =
      page(R"({"dashboards": [{"name": "projects/7/dashboards/db", "displayName": "DB", "etag": "e2"}]})");
  routes["GET " + kDashboard] = {{"json", Json::parse(kOpsDashboard)}};
  routes["GET /v2/projects/acme-ops/locations/-/services"] =
      page(R"({"services": [{"name": "projects/acme-ops/locations/us-central1/services/checkout"}], "nextPageToken": "s2"})");
  routes["GET /v2/projects/acme-ops/locations/-/services?pageToken=s2"] =
      page(R"({"services": [{"name": "projects/acme-ops/locations/europe-west1/services/api"}]})");
  start(routes);
  GcmApiProcessor gcm(kProject, service_account_json());

  const Json dashboards = gcm.fetch_dashboards_list();
  ASSERT_EQ(dashboards.size(), 2u) << dashboards.dump();
  EXPECT_EQ(dashboards[1]["displayName"], "DB");
  EXPECT_TRUE(gcm.fetch_dashboard("projects/7/dashboards/ops").contains("mosaicLayout"));
  // Each service name is split into its region, from the locations segment, and its last segment
  // as service_name.
  EXPECT_EQ(gcm.fetch_cloud_run_services(), Json::parse(R"([{"service_name": "checkout", "region": "us-central1"},
      {"service_name": "api", "region": "europe-west1"}])"));

  // A failed page fails the listing: the extractor sees the error.
  routes["GET /v2/projects/acme-ops/locations/-/services?pageToken=s2"] = {{"status", 500}, {"json", Json::object()}};
  start(routes);
  EXPECT_THROW(GcmApiProcessor(kProject, service_account_json()).fetch_cloud_run_services(), ToolkitError);
}

// A task's deadline bounds each of its calls: with nothing left of it, a
// call to a server that never answers ends at once as a time-out instead of
// waiting out the call's own time (no short cap is set here).
TEST_F(GoogleApis, ACallWaitsNoLongerThanWhatIsLeftOfItsDeadline) {
  // The stall route never answers, so only the deadline can end the call.
  start({{"GET /v3/projects/acme-ops/metricDescriptors", {{"stall", true}}}});
  auth::GoogleApi api("GCM", kProject, service_account_json(), {"cloud-platform"});
  // A zero-millisecond deadline leaves nothing to wait for from the first call.
  api.set_deadline(CallDeadline(std::chrono::milliseconds(0)));
  try {
    api.get(api.url("https://monitoring.googleapis.com/v3", {"projects", kProject, "metricDescriptors"}));
    ADD_FAILURE() << "a silent server answered";
  } catch (const std::exception& error) {
    // Any exception is accepted, as long as its message says "time-out".
    EXPECT_NE(std::string(error.what()).find("time-out"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace gcm_toolkit_test
