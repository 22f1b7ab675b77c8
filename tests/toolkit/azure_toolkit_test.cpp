// Azure against the loopback fake at its three fixed hosts: paging over
// nextLink (api-version on the first page only, foreign links refused), ids
// refused before any request, Log Analytics over the task's exact window and
// its failures, metrics shaping, resource-group filtering, and AKS objects
// through the admin kubeconfig's in-memory certificates.
#include <gtest/gtest.h>

#include "common/storage/base64.h"
#include "common/storage/read_file.h"
#include "families/azure/azure_api_processor.h"
#include "core/framework/source_facade.h"
#include "core/framework/task_results.h"
#include "families/azure/azure_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/failure_text.h"
#include "tests/support/azure_hosts.h"
#include "tests/support/fixed_host_test.h"
#include "tests/support/fixed_host_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

namespace azure_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeVendor;
using morvane::testing::FixedHostVendor;

constexpr const char* kSecret = "cl13nt~s3cret";
constexpr const char* kToken = "eyJ.management-token";
constexpr const char* kLaToken = "eyJ.log-analytics-token";
constexpr const char* kTenant = "72f988bf-tenant";
constexpr const char* kWorkspace = "4b2c1a9e-0d3f-4c55-9a61-2f7b8e0c1d23";
const std::string kSub = "/subscriptions/sub-1";

// Fixture whose loopback vendor answers the management, Log Analytics and login hosts by name, so
// the processor's real URLs reach it; each test calls start() once before any request.
class AzureTest : public morvane::testing::FixedHostTest<morvane::testing::azure_hosts> {
 protected:
  // fake_ is released before the scan so its own teardown cannot add lines after the check; every
  // captured log line is then searched for the client secret and both bearer tokens, and any line
  // holding one fails the test.
  void TearDown() override {
    fake_.reset();
    for (const auto& line : log_.lines()) {
      for (const char* secret : {kSecret, kToken, kLaToken}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  //! One fake answers all three hosts; its grants answer `token`.
  void start(Json routes, const char* token = kToken) {
    // The grant route is added to every route map, keyed by the tenant path, so a test lists only
    // the API routes it cares about; the token passed here is what every grant returns, whichever
    // scope was asked for.
    routes["POST /" + std::string(kTenant) + "/oauth2/v2.0/token"] = {
        {"json", {{"access_token", token}, {"expires_in", 3599}}}};
    // Assigning a new vendor replaces the previous one; a test that starts twice must reset fake_
    // first, as the error-answer test does.
    fake_ = std::make_unique<FixedHostVendor>(
        *ca_, morvane::testing::azure_hosts(), dir_.path(), routes);
  }
  // Builds an AZURE connector holding the same four credentials the direct processor uses, so
  // manager-level and processor-level calls sign in alike.
  Connector connector() const {
    Connector connector;
    connector.set_type(core::protos::AZURE);
    connector.mutable_name()->set_value("azure");
    for (const auto& [type, value] : {std::pair{core::protos::AZURE_CLIENT_ID, std::string("app-1")},
                                      std::pair{core::protos::AZURE_CLIENT_SECRET, std::string(kSecret)},
                                      std::pair{core::protos::AZURE_TENANT_ID, std::string(kTenant)},
                                      std::pair{core::protos::AZURE_SUBSCRIPTION_ID, std::string("sub-1")}}) {
      auto* entry = connector.add_keys();
      entry->set_key_type(type);
      entry->mutable_key()->set_value(value);
    }
    return connector;
  }
  static AzureApiProcessor processor() { return AzureApiProcessor("sub-1", kTenant, "app-1", kSecret); }
  //! Requests other than token grants: "METHOD url".
  std::vector<Json> api_requests() const {
    std::vector<Json> found;
    for (const auto& request : fake_->requests()) {
      if (request["url"].get<std::string>().find("/oauth2/") == std::string::npos) found.push_back(request);
    }
    return found;
  }
  // time_geq is the inclusive start and time_lt the exclusive end, both in epoch seconds; the Log
  // Analytics and metrics tests expect these exact bounds in the timespan they send.
  static TimeRange window(int64_t start, int64_t end) {
    TimeRange range;
    range.set_time_geq(start);
    range.set_time_lt(end);
    return range;
  }

  // Collects toolkit log output for the test; TearDown scans it for secrets and tests query it
  // with has().
  morvane::testing::ToolkitLogLines log_;
  // Default-built manager shared by most tests; the row-bound test builds its own with explicit
  // TableBounds.
  AzureSourceManager manager_;
};

TEST_F(AzureTest, ListingsFollowNextLinkWithTheApiVersionOnTheFirstPageOnly) {
  const std::string path = kSub + "/resourcegroups";
  // The link already carries api-version and an encoded skiptoken; the checks below require it to
  // be requested exactly as given, with no second api-version appended.
  const std::string next = "https://management.azure.com" + path + "?api-version=2021-04-01&%24skiptoken=";
  Json routes = Json::object();
  // Three answers served in turn to the same path: one, two and one group, so a complete walk
  // yields 4 items and the last is rg-d.
  routes["GET " + path] = Json::array(
      {{{"json", {{"value", {{{"name", "rg-a"}}}}, {"nextLink", next + "p2"}}}},
       {{"json", {{"value", {{{"name", "rg-b"}}, {{"name", "rg-c"}}}}, {"nextLink", next + "p3"}}}},
       {{"json", {{"value", {{{"name", "rg-d"}}}}}}}});
  start(routes);
  auto azure = processor();
  const auto groups = azure.list_resource_groups();
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 4u);
  EXPECT_EQ((*groups)[3]["name"], "rg-d");

  const auto sent = api_requests();
  // Three requests in all: the first page built by the processor, then each nextLink verbatim; a
  // fourth would mean the last page's missing nextLink was not taken as the end.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["url"], path + "?api-version=2021-04-01");
  EXPECT_EQ(sent[1]["url"], path + "?api-version=2021-04-01&%24skiptoken=p2");  // the link as given, nothing added
  EXPECT_EQ(sent[2]["url"], path + "?api-version=2021-04-01&%24skiptoken=p3");
  for (const auto& request : sent) {
    EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(request["headers"]["host"], "management.azure.com");
  }
  // One grant for the Resource Manager scope, the secret in its form body.
  const auto grants = fake_->requests().size() - sent.size();
  // Total requests minus API requests leaves the grants; one grant over three pages shows the
  // token is reused rather than fetched per page.
  EXPECT_EQ(grants, 1u);
}

TEST_F(AzureTest, ForeignNextLinksAndUnsafeIdsAreRefusedBeforeAnyRequest) {
  const std::string path = kSub + "/providers/Microsoft.Compute/virtualMachines";
  // Each link differs from the management origin in one way: a longer host suffix, userinfo before
  // another host, plain http, another host, a port, and no scheme.
  const std::vector<std::string> links = {
      "https://management.azure.com.evil.test/x",      "https://management.azure.com@evil.test/x",
      "http://management.azure.com" + path + "?p=2",  "https://evil.test" + path,
      "https://management.azure.com:8443" + path,     "//management.azure.com" + path,
  };
  // One page per link, each with a single item; the vendor serves them in order, so each listing
  // call below meets the next foreign link.
  Json pages = Json::array();
  for (const auto& link : links) {
    Json page = {{"value", Json::array({Json{{"id", "vm"}}})}, {"nextLink", link}};
    pages.push_back(Json{{"json", page}});
  }
  Json routes = Json::object();
  routes["GET " + path] = pages;
  start(routes);
  auto azure = processor();
  // The client-level call throws on the foreign link; status 0 marks a refusal made without any
  // HTTP answer behind it.
  for (const auto& link : links) {
    const std::string text =
        failure_text<AzureAPIError>([&] { azure.client().compute_list_vms(); });
    EXPECT_EQ(text, "Azure API Error (0): a nextLink outside https://management.azure.com was not followed") << link;
  }
  // Six calls, six requests: each first page was fetched and no link was ever requested.
  EXPECT_EQ(api_requests().size(), links.size());  // each first page, never a link
  // The processor keeps the page it read and tells why the rest was not.
  const auto kept = azure.compute_list_vms();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(azure.take_unread(), "a nextLink outside https://management.azure.com was not followed");

  // Snapshot of all requests, grants included, so the loops below can show that refused ids cause
  // neither a grant nor an API call.
  const size_t before = fake_->requests().size();
  // Each id breaks the plain path form in one way: a dot segment, userinfo, a full URL, an empty
  // segment, a query, a fragment, a trailing slash, no leading slash, or a root other than
  // /subscriptions/.
  for (const std::string id : {"/subscriptions/sub-1/../other", "/subscriptions/sub-1@evil.test/x",
                               "https://evil.test/subscriptions/x", "/subscriptions//x", "/subscriptions/s?x=1",
                               "/subscriptions/s#frag", "/subscriptions/s/", ".evil.test/x", "@evil.test/x",
                               "/providers/x"}) {
    const std::string text = failure_text<ToolkitError>([&] { azure.query_metrics(id, 0, 60, "Percentage CPU"); });
    EXPECT_NE(text.find("the resource id must be a path under /subscriptions/"), std::string::npos) << id << text;
  }
  // A path segment, a GUID one character short (35 characters), and userinfo; all must fail the
  // GUID check.
  for (const std::string workspace : {"../x", "4b2c1a9e-0d3f-4c55-9a61-2f7b8e0c1d2", "ws@evil.test"}) {
    const std::string text = failure_text<ToolkitError>([&] { azure.query_log_analytics(workspace, "T", 0, 60); });
    EXPECT_EQ(text, "Azure API Error (0): the workspace id must be a GUID") << workspace;
  }
  EXPECT_EQ(fake_->requests().size(), before);
}

TEST_F(AzureTest, LogAnalyticsGetsTheTaskWindowExactlyAndItsFailuresFailTheTask) {
  const std::string query_path = "/v1/workspaces/" + std::string(kWorkspace) + "/query";
  Json routes = Json::object();
  // Four answers served in turn to four calls: two rows, no tables, a 403 with an error body, and
  // a 200 that carries rows beside an error.
  routes["POST " + query_path] = Json::array(
      {{{"json", Json::parse(R"({"tables": [{"name": "PrimaryResult",
          "columns": [{"name": "TimeGenerated"}, {"name": "Level"}, {"name": "Count"}],
          "rows": [["2026-12-14T07:01:00Z", "Error", 3], ["2026-12-14T07:02:00Z", null, 1]]}]})")}},
       {{"json", Json::parse(R"({"tables": []})")}},
       {{"status", 403}, {"json", Json::parse(R"({"error": {"code": "InsufficientAccessError",
          "message": "The provided credentials have insufficient access"}})")}},
       // Rows and an error beside them: the query failed in part.
       {{"json", Json::parse(R"({"tables": [{"name": "PrimaryResult", "columns": [{"name": "Level"}],
          "rows": [["Error"]]}], "error": {"code": "PartialError",
          "message": "There were some errors when processing your query.",
          "details": [{"code": "EngineError", "message": "Query exceeded the memory limit"}]}})")}}});
  // Grants here return the Log Analytics token, so the bearer check below can tell which token
  // reached the query host.
  start(routes, kLaToken);
  const Connector azure = connector();
  AzureTask task;
  task.set_type(AzureTask::FILTER_LOG_EVENTS);
  task.mutable_filter_log_events()->mutable_workspace_id()->set_value(kWorkspace);
  task.mutable_filter_log_events()->mutable_filter_query()->set_value("AppExceptions | take 5");
  // A 90-minute window in the past: that past, whole.
  const int64_t start = 1'797'228'000;  // 2026-12-14T06:00:00Z
  // The rows arrive as one bulk text; fold_bulk_texts merges it into results so proto_to_dict can
  // read the logs.
  auto outcome = manager_.execute_filter_log_events(window(start, start + 5400), task, &azure);
  ASSERT_EQ(outcome.bulk_texts.size(), 1u);
  fold_bulk_texts(outcome);
  const Json logs = proto_to_dict(&outcome.results.at(0))["logs"];
  EXPECT_EQ(logs["raw_query"], std::string("Execute AppExceptions | take 5 on Azure Log Analytics workspace: ") + kWorkspace);
  // Counts are strings in the dict: two rows, including the one whose Level is null.
  EXPECT_EQ(logs["total_count"], "2");
  // The columns in the table's order.
  EXPECT_EQ(logs["rows"][0]["columns"][0]["name"], "PrimaryResult.TimeGenerated");
  EXPECT_EQ(logs["rows"][0]["columns"][1], (Json{{"name", "PrimaryResult.Level"}, {"value", "Error"}}));
  EXPECT_EQ(logs["rows"][0]["columns"][2]["value"], "3");

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["host"], "api.loganalytics.io");
  EXPECT_EQ(sent[0]["headers"]["authorization"], std::string("Bearer ") + kLaToken);
  // Request 0 is the grant, since a token is fetched before the first query; its form body must
  // ask for the Log Analytics scope.
  const std::string grant = fake_->requests().at(0)["body"];
  EXPECT_NE(grant.find("scope=https%3A%2F%2Fapi.loganalytics.io%2F.default"), std::string::npos) << grant;
  // No timespan field on the task: the whole window, start to start + 5400, is sent as an ISO
  // start/end pair.
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
            (Json{{"query", "AppExceptions | take 5"}, {"timespan", "2026-12-14T06:00:00Z/2026-12-14T07:30:00Z"}}));

  // `timespan` hours take the last hours of the window.
  task.mutable_filter_log_events()->mutable_timespan()->set_value("0.5");
  // timespan "0.5" is 1800 seconds, taken from the window's end: start + 3600 to start + 5400. The
  // second answer has no tables, so the result is the no-data text rather than logs.
  const auto empty = manager_.execute_filter_log_events(window(start, start + 5400), task, &azure);
  EXPECT_EQ(empty.results.at(0).text().output().value(),
            std::string("No data returned from Azure for workspace_id: ") + kWorkspace +
                " and query patter: AppExceptions | take 5");
  EXPECT_EQ(Json::parse(api_requests()[1]["body"].get<std::string>())["timespan"],
            "2026-12-14T07:00:00Z/2026-12-14T07:30:00Z");

  // The third answer's 403 surfaces its error.message under the status, wrapped as a task failure.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_filter_log_events(window(start, start + 60), task, &azure); }),
            "Error while executing Azure task: Azure API Error (403): The provided credentials have insufficient access");
  // The fourth answer has status 200 and rows, yet its error member fails the task; the text joins
  // code and message, then each detail's code and message.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_filter_log_events(window(start, start + 60), task, &azure); }),
            "Error while executing Azure task: Azure API Error (200): Azure answered the query with an error: "
            "PartialError: There were some errors when processing your query.: EngineError: Query exceeded the "
            "memory limit");
  // Without a connector the task fails before any request is made.
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_filter_log_events({}, task, nullptr); }),
            "Task execution Failed:: No Azure source found");
}

// Every row names its columns again: a page past the table's bounds keeps
// its first rows, in the same form, and tells the cut, also when no row fits.
TEST_F(AzureTest, LogAnalyticsRowsPastTheTableBoundsAreCutAndTheCutTold) {
  // Four rows whose cells have equal lengths, so each row costs the same as the first and row
  // costs scale linearly.
  const Json answer = Json::parse(R"({"tables": [{"name": "PrimaryResult",
      "columns": [{"name": "TimeGenerated"}, {"name": "Message"}],
      "rows": [["2026-12-14T07:01:00Z", "timeout 1"], ["2026-12-14T07:02:00Z", "timeout 2"],
               ["2026-12-14T07:03:00Z", "timeout 3"], ["2026-12-14T07:04:00Z", "timeout 4"]]}]})");
  // The first row as the manager builds it, used only to price a row through table_row_cost.
  const Row first = {{"PrimaryResult.TimeGenerated", "2026-12-14T07:01:00Z", std::nullopt},
                     {"PrimaryResult.Message", "timeout 1", std::nullopt}};
  struct Case {
    const char* what;
    TableBounds bounds;
    std::size_t kept;
  };
  // Row limit 2 keeps 2; a budget of three rows plus 10 keeps 3, since a fourth would exceed it; a
  // budget one below a single row keeps none.
  const std::vector<Case> cases = {
      {"past the most rows", {2, 1 << 20}, 2},
      {"past the cost of three rows", {10, 3 * table_row_cost(first) + 10}, 3},
      {"the first row alone past the cost", {10, table_row_cost(first) - 1}, 0},
  };
  Json routes = Json::object();
  // One identical answer per case, served in order.
  routes["POST /v1/workspaces/" + std::string(kWorkspace) + "/query"] =
      Json::array({{{"json", answer}}, {{"json", answer}}, {{"json", answer}}});
  start(routes, kLaToken);
  const Connector azure = connector();
  AzureTask task;
  task.set_type(AzureTask::FILTER_LOG_EVENTS);
  task.mutable_filter_log_events()->mutable_workspace_id()->set_value(kWorkspace);
  task.mutable_filter_log_events()->mutable_filter_query()->set_value("AppExceptions");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh manager per case with default endpoints and that case's bounds, so each cut comes
    // only from c.bounds.
    auto outcome = AzureSourceManager(AzureEndpoints{}, c.bounds).execute_filter_log_events(window(0, 60), task, &azure);
    fold_bulk_texts(outcome);
    const Json result = proto_to_dict(&outcome.results.at(0));
    ASSERT_TRUE(result.contains("logs")) << result.dump();
    EXPECT_EQ(result["logs"]["total_count"], std::to_string(c.kept));
    // With nothing kept the rows member may be absent, hence the empty-array default.
    const Json rows = result["logs"].value("rows", Json::array());
    ASSERT_EQ(rows.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i) {
      const std::string n = std::to_string(i + 1);
      EXPECT_EQ(rows[i]["columns"],
                (Json{{{"name", "PrimaryResult.TimeGenerated"}, {"value", "2026-12-14T07:0" + n + ":00Z"}},
                      {{"name", "PrimaryResult.Message"}, {"value", "timeout " + n}}}));
    }
    // The cut note always counts the answer's 4 rows; for example "the first 0 are returned" when
    // no row fits.
    EXPECT_EQ(result["metadata"]["cut"], "the answer listed 4 rows; the first " + std::to_string(c.kept) + " are returned");
  }
}

TEST_F(AzureTest, MetricsAreShapedPerMetricOverTheWindowAndGranularity) {
  // The resource group name contains a space; the route below shows it percent-encoded as %20 in
  // the request path.
  const std::string id = kSub + "/resourceGroups/My RG/providers/Microsoft.Compute/virtualMachines/vm-1";
  const std::string path = kSub + "/resourceGroups/My%20RG/providers/Microsoft.Compute/virtualMachines/vm-1" +
                           "/providers/microsoft.insights/metrics";
  Json routes = Json::object();
  // Three metrics: CPU with a full point, a null total, a point without timeStamp and a bare
  // string; Disk with no series; and one with no name.
  routes["GET " + path] = Json::parse(R"({"json": {"value": [
      {"name": {"value": "Percentage CPU"}, "timeseries": [{"data": [
         {"timeStamp": "2026-12-14T06:00:00Z", "total": 12.5, "average": 1},
         {"timeStamp": "2026-12-14T06:15:00Z", "total": null},
         {"total": 4},
         "odd"]}]},
      {"name": {"value": "Disk Read Bytes"}, "timeseries": []},
      {"timeseries": [{"data": [{"timeStamp": "2026-12-14T06:00:00Z", "total": 1}]}]}]}})");
  start(routes);
  const Connector azure = connector();
  AzureTask task;
  task.set_type(AzureTask::FETCH_METRICS);
  auto* fields = task.mutable_fetch_metrics();
  fields->mutable_resource_id()->set_value(id);
  // Leading and trailing spaces and a trailing comma: the URL carries the two names trimmed and
  // comma-joined, while metric_name echoes the raw text.
  fields->mutable_metric_names()->set_value(" Percentage CPU, Disk Read Bytes ,");
  fields->mutable_aggregation()->set_value("Total");
  // "15 minutes" is 900 seconds, sent as interval PT15M.
  fields->mutable_granularity()->set_value("15 minutes");
  const int64_t start = 1'797'228'000;  // 2026-12-14T06:00:00Z
  auto outcome = manager_.execute_fetch_metrics(window(start, start + 3600), task, &azure);
  fold_bulk_texts(outcome);
  const Json series = proto_to_dict(&outcome.results.at(0))["timeseries"];
  EXPECT_EQ(series["metric_name"], " Percentage CPU, Disk Read Bytes ,");
  // "Percentage CPU" and the nameless "Unknown"; the metric without series is left out.
  ASSERT_EQ(series["labeled_metric_timeseries"].size(), 2u);
  const Json points = series["labeled_metric_timeseries"][0]["datapoints"];
  ASSERT_EQ(points.size(), 3u);  // the non-mapping point skipped
  // Timestamps become epoch milliseconds as strings: 1797228000 seconds gives 1797228000000.
  EXPECT_EQ(points[0], (Json{{"timestamp", "1797228000000"}, {"value", 12.5}}));
  EXPECT_EQ(points[1].value("value", -1.0), 0.0);  // null read as 0.0 (a zero is left out of the dict)
  EXPECT_FALSE(points[2].contains("timestamp"));     // no timeStamp: 0
  EXPECT_TRUE(log_.has("Unexpected metric data format: \"odd\""));

  const std::string url = api_requests().at(0)["url"];
  // Every query part is percent-encoded, including the comma and the colons and slash of the
  // timespan.
  for (const char* part : {"api-version=2023-10-01", "metricnames=Percentage%20CPU%2CDisk%20Read%20Bytes",
                           "timespan=2026-12-14T06%3A00%3A00Z%2F2026-12-14T07%3A00%3A00Z", "aggregation=Total",
                           "interval=PT15M"}) {
    EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
  }

  // "2 minutes" is outside the accepted granularity texts and fails the task with the text as
  // given.
  fields->mutable_granularity()->set_value("2 minutes");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_metrics(window(start, start + 60), task, &azure); }),
            "Error while executing Azure task: Unsupported granularity: 2 minutes");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_fetch_metrics({}, task, nullptr); }),
            "Task execution Failed:: No Azure Resource found");
}

// The answer is read as it is parsed; what it keeps is what the whole
// answer gave: each metric's first series by name (the last of a name
// named twice), odd members read as missing, a point that is not an object
// logged and left out.
TEST_F(AzureTest, MetricsReadAsParsedKeepWhatTheWholeAnswerGave) {
  const std::string id = kSub + "/resourceGroups/rg/providers/Microsoft.Compute/virtualMachines/vm-1";
  const std::string route = "GET " + id + "/providers/microsoft.insights/metrics";
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::vector<double>> values;  // per series, in order; empty: "No data returned"
  };
  // First case: sorted a, b, c; a keeps its first series [1]; b keeps the later [3, 4]; c's series
  // is an object and its last entry empty, so c adds nothing.
  const std::vector<Case> cases = {
      {"sorted by name, the last of a name kept, a series list of another shape left out",
       R"({"value": [{"name": {"value": "b"}, "timeseries": [{"data": [{"total": 2}]}]},
                     {"name": {"value": "a"}, "timeseries": [{"data": [{"total": 1}]}, {"data": [{"total": 9}]}]},
                     {"name": {"value": "b"}, "timeseries": [{"data": [{"total": 3}, {"total": 4}]}]},
                     {"name": {"value": "c"}, "timeseries": {"data": [{"total": 5}]}},
                     {"name": {"value": "c"}, "timeseries": []}], "interval": "PT5M"})",
       {{1}, {3, 4}}},
      {"odd members read as missing (a name, a number); a list as a point logged",
       R"({"value": [{"name": "cpu", "timeseries": [{"data": [{"total": {"n": 1}, "timeStamp": 5},
                                                              [1, "two"], {"total": 7.5, "total": 8}]}]},
                     {"name": {"value": "z"}, "timeseries": [7]}, "not a metric"]})",
       {{0, 8}, {}}},
      {"no metric with series", R"({"value": [{"name": {"value": "a"}, "timeseries": []}]})", {}},
  };
  Json answers = Json::array();
  // Sent as raw text with a JSON content type so the duplicate "total" keys reach the parser
  // unmerged.
  for (const auto& one : cases) answers.push_back({{"body", one.answer}, {"headers", {{"Content-Type", "application/json"}}}});
  // Three more answers that fail the task: value as an object, a top-level array, and a body cut
  // off mid-number.
  answers.push_back({{"json", {{"value", {{"name", "x"}}}}}});
  answers.push_back({{"json", Json::array({1})}});
  answers.push_back({{"body", R"({"value": [{"timeseries": [{"data": [{"total": )"}, {"headers", {{"Content-Type", "application/json"}}}});
  Json routes = Json::object();
  routes[route] = answers;
  start(routes);
  const Connector azure = connector();
  AzureTask task;
  task.set_type(AzureTask::FETCH_METRICS);
  task.mutable_fetch_metrics()->mutable_resource_id()->set_value(id);
  task.mutable_fetch_metrics()->mutable_aggregation()->set_value("Total");
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    auto outcome = manager_.execute_fetch_metrics(window(0, 3600), task, &azure);
    fold_bulk_texts(outcome);
    const Json result = proto_to_dict(&outcome.results.at(0));
    if (one.values.empty()) {
      // The task sets no metric_names, so the message ends with an empty list.
      EXPECT_EQ(result["text"]["output"], "No data returned from Azure for resource_id: " + id + " and metric_names: ");
      continue;
    }
    std::vector<std::vector<double>> values;
    for (const auto& series : result["timeseries"]["labeled_metric_timeseries"]) {
      values.emplace_back();
      for (const auto& point : series.value("datapoints", Json::array())) values.back().push_back(point.value("value", 0.0));
    }
    EXPECT_EQ(values, one.values);
  }
  EXPECT_TRUE(log_.has("Unexpected metric data format: [1,\"two\"]"));
  // A list under another member, JSON of another kind and a cut answer fail the task.
  for (const char* told : {"not a list of metrics: {\"value\":{\"name\":\"x\"}}", "a body that is not JSON", "the text is not valid JSON"}) {
    const std::string text = failure_text<ToolkitError>([&] { manager_.execute_fetch_metrics(window(0, 3600), task, &azure); });
    EXPECT_NE(text.find(told), std::string::npos) << text;
  }
}

// Only the service's own answer, a JSON object, is a call's success: a
// sign-in page under a refusal is named as a page, a refusal that says
// nothing by its status, and JSON of another shape is no answer. An action
// accepted without a word stays done.
TEST_F(AzureTest, AnAnswerThatIsNotTheServicesJsonObjectFailsTheCall) {
  const std::string cluster = kSub + "/resourceGroups/rg/providers/Microsoft.ContainerService/managedClusters/aks-1";
  const std::string page = "<!DOCTYPE html><html><head><title>Sign in to continue</title></head></html>";
  // A 401 HTML page is named by its title; a 500 with an empty body by its status alone; a 200
  // JSON array is not the expected object.
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {{{"status", 401}, {"headers", {{"Content-Type", "text/html"}}}, {"body", page}},
       {"Azure API Error (401): Azure answered 401 with an HTML page: Sign in to continue"}},
      {{{"status", 500}, {"body", ""}}, {"Azure API Error (500): Azure answered 500"}},
      {{{"json", Json::array({{{"name", "aks-1"}}})}}, {"Azure API Error (200): Azure answered 200", "not JSON"}},
  };
  for (const auto& [answer, told] : cases) {
    Json routes = Json::object();
    routes["GET " + cluster] = answer;
    // A 202 with an empty body is an accepted action, so admin credentials come back as an empty
    // object, not a failure.
    routes["POST " + cluster + "/listClusterAdminCredential"] = {{"status", 202}, {"body", ""}};
    fake_.reset();  // the fake it replaces would take the hosts' routing with it
    start(routes);
    auto azure = processor();
    const std::string text = failure_text<AzureAPIError>([&] { azure.client().aks_get_cluster("rg", "aks-1"); });
    for (const auto& part : told) EXPECT_NE(text.find(part), std::string::npos) << part << " not in: " << text;
    EXPECT_EQ(azure.client().aks_get_admin_credentials("rg", "aks-1"), Json::object());
  }
}

// Seconds map to whole ISO units: 5400 gives PT1H, and 86400 stays PT24H rather than a day unit.
TEST(AzureIntervals, GranularityAndIntervalTexts) {
  const std::vector<std::pair<int64_t, std::string>> intervals = {
      {30, "PT30S"}, {60, "PT1M"}, {300, "PT5M"}, {5400, "PT1H"}, {7200, "PT2H"}, {86400, "PT24H"}};
  for (const auto& [seconds, text] : intervals) EXPECT_EQ(azure_iso_interval(seconds), text) << seconds;
  EXPECT_EQ(azure_granularity_seconds("1 day"), 86400);
  EXPECT_EQ(azure_granularity_seconds("5 minutes"), 300);
  // Granularity text is matched case-sensitively, so "5 Minutes" yields no value.
  EXPECT_FALSE(azure_granularity_seconds("5 Minutes"));
}

TEST_F(AzureTest, ResourceGroupFilterWorkspacesAndTheConnectionTest) {
  Json routes = Json::object();
  // "web" must match the group segment in either casing, resourceGroups or resourcegroups, but not
  // web2: a whole-segment match on the id.
  routes["GET " + kSub + "/providers/Microsoft.Cache/redis"] = Json::parse(R"({"json": {"value": [
      {"id": "/subscriptions/sub-1/resourceGroups/web/providers/Microsoft.Cache/redis/a"},
      {"id": "/subscriptions/sub-1/resourcegroups/web/providers/Microsoft.Cache/redis/b"},
      {"id": "/subscriptions/sub-1/resourceGroups/web2/providers/Microsoft.Cache/redis/c"}]}})");
  // Two answers: one workspace for the first connection test, then an empty list, so the second
  // test fails with no workspaces.
  routes["GET " + kSub + "/providers/Microsoft.OperationalInsights/workspaces"] = Json::array(
      {{{"json", Json::parse(R"({"value": [{"id": "/w/1", "name": "logs", "location": "westeurope",
          "properties": {"customerId": "4b2c", "provisioningState": "Succeeded", "sku": {"name": "PerGB2018"},
                         "retentionInDays": 30}, "tags": {"team": "sre"}}]})")}},
       {{"json", {{"value", Json::array()}}}}});
  start(routes);
  auto azure = processor();
  const auto caches = azure.redis_list_caches("web");
  ASSERT_TRUE(caches);
  ASSERT_EQ(caches->size(), 1u);
  EXPECT_EQ((*caches)[0]["id"].get<std::string>().back(), 'a');
  EXPECT_EQ(azure.redis_list_caches()->size(), 3u);

  const Connector connector = this->connector();
  EXPECT_TRUE(manager_.test_connector_processor(connector));
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.test_connector_processor(connector); }),
            "Azure Connection Error:: No Workspaces Found");
  // The constructor itself rejects an empty client id, before any request.
  EXPECT_EQ(failure_text<ToolkitError>([] { AzureApiProcessor("sub-1", kTenant, "", kSecret); }),
            "Azure Connection Error:: Missing client_id, client_secret, or tenant_id");
  EXPECT_NE(&source_facade().get_source_manager(core::protos::AZURE), nullptr);
}

TEST_F(AzureTest, WorkspacesAreReduced) {
  Json routes = Json::object();
  routes["GET " + kSub + "/providers/Microsoft.OperationalInsights/workspaces"] = Json::parse(R"({"json": {"value": [
      {"id": "/w/1", "name": "logs", "location": "westeurope", "tags": {"team": "sre"},
       "properties": {"customerId": "4b2c", "provisioningState": "Succeeded", "sku": {"name": "PerGB2018"},
                      "retentionInDays": 30, "features": {"x": 1}}}]}})");
  start(routes);
  auto azure = processor();
  // Reduction lifts customerId, provisioningState, sku.name and retentionInDays to the top level
  // under snake_case names and drops other properties such as features.
  EXPECT_EQ(azure.fetch_workspaces()->at(0),
            Json::parse(R"({"id": "/w/1", "name": "logs", "location": "westeurope", "customer_id": "4b2c",
                            "provisioning_state": "Succeeded", "sku": "PerGB2018", "retention_in_days": 30,
                            "tags": {"team": "sre"}})"));
}

TEST_F(AzureTest, AksObjectsComeThroughTheAdminKubeconfigsCertificatesInMemory) {
  // Reads PEM files stored beside the CA file; they are embedded base64 in the kubeconfig, so the
  // client must use them from memory.
  auto pem = [](const char* name) { return storage::read_file(ca_->ca_file().parent_path() / name).value(); };
  Json tls = ca_->tls();
  // Setting client_ca makes the cluster vendor require a client certificate signed by the test CA.
  tls["client_ca"] = ca_->ca_file().string();
  Json cluster_routes = Json::object();
  cluster_routes["GET /apis/apps/v1/namespaces/web/deployments"] = Json::parse(
      R"({"json": {"items": [{"metadata": {"name": "api", "namespace": "web"}}]}})");
  cluster_routes["GET /apis/apps/v1/deployments"] = Json::parse(
      R"({"json": {"items": [{"metadata": {"name": "api"}}, {"metadata": {"name": "dns"}}]}})");
  FakeVendor cluster(dir_.path(), {{"tls", tls}, {"routes", cluster_routes}}, true, "cluster");
  // A minimal admin kubeconfig whose server is the cluster vendor's https URL, with CA,
  // certificate and key given only as inline data.
  const std::string kubeconfig =
      "apiVersion: v1\nkind: Config\ncurrent-context: aks-1-admin\n"
      "clusters:\n- name: aks-1\n  cluster:\n    server: " + cluster.url("", "https") +
      "\n    certificate-authority-data: " + base64_encode(pem("ca.pem")) +
      "\ncontexts:\n- name: aks-1-admin\n  context: {cluster: aks-1, user: clusterAdmin}\n"
      "users:\n- name: clusterAdmin\n  user:\n    client-certificate-data: " + base64_encode(pem("client.pem")) +
      "\n    client-key-data: " + base64_encode(pem("client.key")) + "\n";
  Json routes = Json::object();
  // The admin credential action returns the kubeconfig base64-encoded under kubeconfigs, as the
  // processor expects to decode it.
  routes["POST " + kSub + "/resourceGroups/rg-k8s/providers/Microsoft.ContainerService/managedClusters/aks-1/"
         "listClusterAdminCredential"] = {
      {"json", {{"kubeconfigs", {{{"name", "clusterAdmin"}, {"value", base64_encode(kubeconfig)}}}}}}};
  start(routes);
  auto azure = processor();
  const auto in_namespace = azure.aks_list_deployments("rg-k8s", "aks-1", "web");
  ASSERT_TRUE(in_namespace) << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(in_namespace->size(), 1u);
  // With no namespace argument the cluster-wide deployments route is used, giving both items.
  EXPECT_EQ(azure.aks_list_deployments("rg-k8s", "aks-1")->size(), 2u);
  // Each cluster request presented the client certificate from the kubeconfig, whose name the
  // vendor records.
  for (const auto& request : cluster.requests()) EXPECT_EQ(request["client"], "morvane-test-client");
  // No credential route exists for "missing", so the management host answers 404 and the listing
  // returns an empty optional.
  EXPECT_FALSE(azure.aks_list_namespaces("rg-k8s", "missing"));  // 404 from Azure: logged, nothing
}

}  // namespace
}  // namespace azure_toolkit_test
