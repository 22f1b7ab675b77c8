// The six search-cluster tools through the tool executor, with the entry as
// the worker reads it from the credentials file, against a loopback fake
// cluster over verified HTTPS: what each tool sends, its answer and echo
// fields, its failures, and that the key reaches no answer and no log.
#include "families/elastic/tools/elasticsearch_tools.h"

#include <gtest/gtest.h>

#include "worker/json_encoding.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "common/storage/base64.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vendor_failure_table.h"
#include "worker/tools/families/time_windows.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace elasticsearch_tools_test {
namespace {

using morvane::testing::FakeVendor;
using morvane::testing::TempDir;
using morvane::testing::TestCa;

// The key id and key that the tests send, and the key text that each answer and the captured
// stderr are searched for, so it has to be text that cannot turn up in the fixtures or the output
// by chance.
constexpr std::string_view kKeyId = "VuaCfGcBCdbkQm-e5aOx";
constexpr std::string_view kKey = "ui2lp2axTNmsyakw9tvNnw-NeverLogged";
// 2024-05-01T12:00:00Z.
constexpr int64_t kNow = 1714564800;

// Builds a route answer that tells the fake to serve a fixture file; the path starts with "../",
// so it is resolved from the directory the tests run in.
morvane::Json fixture(std::string_view name) {
  return {{"fixture", "../toolkit/fixtures/elastic_search/" + std::string(name)}};
}

// Routes are keyed by method and path, with the "*" of an index pattern percent-encoded as the
// tools send it: "logs-*" becomes "/logs-%2A/_search". The cat routes leave out the
// "?v=true&format=json" query that those requests carry, and the cat cases still succeed, so the
// fake matches on the path alone.
morvane::Json cluster_routes() {
  return {
      {"POST /logs-%2A/_search", fixture("search_hits.json")},
      {"POST /%2A/_search", fixture("search_hits.json")},
      {"POST /%2Aapm%2A/_search", fixture("apm_time_series.json")},
      {"GET /_cluster/health", fixture("cluster_health.json")},
      {"GET /_nodes/stats", {{"json", {{"nodes", {{"n1", {{"name", "es-data-0"}}}}}}}}},
      {"GET /_nodes/n1/stats", {{"json", {{"nodes", {{"n1", {{"name", "es-data-0"}}}}}}}}},
      {"GET /_cat/indices/logs-%2A",
       {{"json", morvane::Json::array({{{"health", "green"}, {"index", "logs-a"}, {"docs.count", "12"}}})}}},
      {"GET /_cat/thread_pool/search",
       {{"json", morvane::Json::array({{{"node_name", "es-data-0"}, {"active", "2"}, {"queue", "0"}}})}}},
  };
}

class ElasticsearchTools : public ::testing::Test {
 protected:
  // One CA serves the whole suite; the static raw pointer is deleted and reset in
  // TearDownTestSuite.
  static void SetUpTestSuite() { ca_ = new TestCa(); }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    // A skipped SetUp still runs TearDown. The variable makes the HTTP client verify against the
    // test CA, which is what lets the "server" certificate pass and the "self-signed" one fail.
    if (!http::test_hooks_enabled()) GTEST_SKIP() << "the test hooks exist in development builds only";
    ::setenv("MORVANE_TEST_CA_FILE", ca_->ca_file().c_str(), 1);
    // With the clock fixed at kNow, windows are exact: a "15m" duration gives gte (kNow - 900) *
    // 1000 and lt kNow * 1000, in milliseconds.
    set_clock_for_testing([] { return kNow; });
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    // Stderr is read before anything else is reset; GetCapturedStderr also ends the capture
    // started in SetUp.
    const std::string log = ::testing::internal::GetCapturedStderr();
    // An empty function puts the real clock back, so later suites are not left on the fixed time.
    set_clock_for_testing({});
    ::unsetenv("MORVANE_TEST_CA_FILE");
    // The check covers everything the tools logged during the test, not only what they answered.
    EXPECT_EQ(log.find(kKey), std::string::npos) << "the API key reached the log:\n" << log;
  }

  // Deleting the request log first means requests() sees only the calls made since this start.
  // start_or_replace swaps out any running fake, so the table tests can call start once per case.
  // The certificate name picks the TLS identity from the shared CA.
  void start(const morvane::Json& routes = cluster_routes(), std::string_view certificate = "server") {
    std::filesystem::remove(dir_.path() / "vendor-requests.jsonl");
    morvane::testing::start_or_replace(
        fake_, dir_.path(), OrderedJson{{"tls", ca_->tls(certificate)}, {"routes", routes}, {"idle_timeout_ms", 120000}});
  }

  // The entry as the interface saves it: https, the port, key id and key.
  OrderedJson entry() const {
    // The port is held as a string, as in the saved entry.
    return {{"protocol", "https"},
            {"host", "127.0.0.1"},
            {"port", std::to_string(fake_->port())},
            {"api_key_id", std::string(kKeyId)},
            {"api_key", std::string(kKey)}};
  }

  // The answer goes through encode_line and is parsed back, so the tests see what the worker
  // writes: a nested value in a row, such as service, arrives as JSON text. A given with_entry
  // replaces the default entry as a whole rather than being merged into it.
  OrderedJson call(std::string_view tool, OrderedJson own = OrderedJson::object(), std::optional<OrderedJson> with_entry = std::nullopt) {
    // As the worker writes it: rows may be held as JSON text.
    OrderedJson answer = OrderedJson::parse(
        morvane::worker::encode_line(execute_tool(tool, own, {{"elasticsearch", with_entry ? *with_entry : entry()}})));
    EXPECT_EQ(answer.dump().find(kKey), std::string::npos) << answer.dump();
    return answer;
  }

  std::vector<morvane::Json> requests() const { return fake_->requests(); }

  TempDir dir_{"morvane-elasticsearch-tools"};
  std::unique_ptr<FakeVendor> fake_;
  static TestCa* ca_;
};

TestCa* ElasticsearchTools::ca_ = nullptr;

// Also covers the trim: the answer echoes " level:error " with its spaces, while the body and
// raw_query carry "level:error".
TEST_F(ElasticsearchTools, QueryLogsSearchesTheWindowNewestFirstAndAnswersTheHitsAsRows) {
  start();
  const OrderedJson answer = call("elasticsearch.query_logs",
                           {{"query", " level:error "}, {"index_pattern", "logs-*"}, {"duration", "15m"}});
  ASSERT_TRUE(answer["success"]) << answer.dump();
  EXPECT_EQ(answer["query"], " level:error ");
  EXPECT_EQ(answer["index_pattern"], "logs-*");

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1U);
  // The "*" in "logs-*" reaches the cluster as %2A.
  EXPECT_EQ(sent[0]["url"], "/logs-%2A/_search");
  EXPECT_EQ(sent[0]["headers"]["authorization"],
            "ApiKey " + base64_encode(std::string(kKeyId) + ":" + std::string(kKey)));
  // The fake records the body as text, so it is parsed before fields are compared.
  const OrderedJson body = OrderedJson::parse(sent[0]["body"].get<std::string>());
  const OrderedJson must = body["query"]["bool"]["must"];
  EXPECT_EQ(must[0]["query_string"]["query"], "level:error");
  // 15m is 900 s: (1714564800 - 900) * 1000 = 1714563900000.
  EXPECT_EQ(must[1]["range"]["@timestamp"]["gte"], (kNow - 900) * 1000);
  EXPECT_EQ(must[1]["range"]["@timestamp"]["lt"], kNow * 1000);
  EXPECT_EQ(body["sort"], OrderedJson::parse(R"([{"@timestamp":"desc"},{"_score":"desc"}])"));
  EXPECT_EQ(body["size"], 100);

  const OrderedJson& logs = answer["data"]["logs"];
  EXPECT_EQ(logs["raw_query"], "Execute ```level:error``` on index logs-*");
  ASSERT_EQ(logs["rows"].size(), 2U);
  std::map<std::string, std::string> first;
  // The columns of the first row are folded into a name-to-value map so that their order does not
  // matter.
  for (const auto& column : logs["rows"][0]["columns"]) first[column["name"]] = column["value"];
  EXPECT_EQ(first["message"], "payment gateway timed out");
  EXPECT_EQ(first["_id"], "a1");
  // A nested field of _source becomes a column that holds JSON text, and _source itself is not a
  // column.
  EXPECT_EQ(first["service"], R"({"name":"checkout"})");
  EXPECT_EQ(first.count("_source"), 0U);
}

// With no index_pattern the tool uses "*". With no duration there is no bool/range wrapper, and
// the sort drops @timestamp.
TEST_F(ElasticsearchTools, QueryLogsWithoutPatternOrWindowSearchesEverythingWithoutRange) {
  start();
  const OrderedJson answer = call("elasticsearch.query_logs", {{"query", "checkout"}});
  ASSERT_TRUE(answer["success"]) << answer.dump();
  EXPECT_EQ(answer["index_pattern"], "*");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["url"], "/%2A/_search");
  const OrderedJson body = OrderedJson::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["query"], OrderedJson::parse(R"({"query_string":{"query":"checkout"}})"));
  EXPECT_EQ(body["sort"], OrderedJson::parse(R"([{"_score":"desc"}])"));
}

TEST_F(ElasticsearchTools, ClusterToolsReadTheirEndpoints) {
  start();
  struct Case {
    std::string tool;
    OrderedJson args;
    std::string url;
    std::string in_data;
    OrderedJson echo;
  };
  // For each case: the tool and its arguments, the URL it must hit, a text that must occur in the
  // dumped data, and the fields that must be echoed at the top level of the answer. node_stats
  // echoes node_id as null when none was given.
  const std::vector<Case> cases = {
      {"elasticsearch.check_cluster_health", OrderedJson::object(), "/_cluster/health",
       "⚠️ Cluster status is YELLOW - all data is available but some replicas are not allocated", OrderedJson::object()},
      {"elasticsearch.node_stats", OrderedJson::object(), "/_nodes/stats", "es-data-0", {{"node_id", nullptr}}},
      {"elasticsearch.node_stats", {{"node_id", "n1"}}, "/_nodes/n1/stats", "es-data-0", {{"node_id", "n1"}}},
      {"elasticsearch.cat_indices", {{"index_pattern", "logs-*"}}, "/_cat/indices/logs-%2A?v=true&format=json",
       "logs-a", {{"index_pattern", "logs-*"}}},
      {"elasticsearch.cat_thread_pool_search", OrderedJson::object(), "/_cat/thread_pool/search?v=true&format=json",
       "es-data-0", OrderedJson::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    // Restarting per case clears the request log, so the single request checked below belongs to
    // this case.
    start();
    const OrderedJson answer = call(c.tool, c.args);
    ASSERT_TRUE(answer["success"]) << answer.dump();
    EXPECT_NE(answer["data"].dump().find(c.in_data), std::string::npos) << answer.dump();
    // Only the keys listed in echo are checked; an empty echo checks nothing.
    for (auto item = c.echo.begin(); item != c.echo.end(); ++item) EXPECT_EQ(answer[item.key()], *item);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0]["url"], c.url);
  }
}

TEST_F(ElasticsearchTools, ClusterHealthTextListsEachIssue) {
  start();
  const OrderedJson answer = call("elasticsearch.check_cluster_health");
  ASSERT_TRUE(answer["success"]) << answer.dump();
  const std::string text = answer["data"]["text"]["output"];
  // rfind(prefix, 0) == 0 tests for a prefix. The fixture's 12 pending tasks and 87.5% active
  // shards both show up, in the summary and again as issues.
  EXPECT_EQ(text.rfind("## Elasticsearch Cluster Health\n\n- **Status**: yellow ⚠️\n"
                       "- **Number of Pending Tasks**: 12\n- **Active Shards Percent**: 87.5% \n\n"
                       "### Issues Detected:\n\n",
                       0),
            0U)
      << text;
  EXPECT_NE(text.find("- ⚠️ High number of pending tasks: 12\n- ⚠️ Low active shards percentage: 87.5%\n"),
            std::string::npos);
  // The raw health JSON follows as a fenced, pretty-printed block.
  EXPECT_NE(text.find("```json\n{\n  \"active_primary_shards\": 40"), std::string::npos) << text;
}

// Also checks that transaction_type adds a third term to the bool query after the service term and
// the range.
TEST_F(ElasticsearchTools, ApmQueryAnswersFiveSeriesOverTheWindowAndFiltersTheTransactionType) {
  start();
  const OrderedJson answer = call("elasticsearch.apm_query", {{"service_name", "checkout"},
                                                       {"start_time", "2024-05-01T10:00:00Z"},
                                                       {"end_time", "2024-05-01T12:00:00Z"},
                                                       {"transaction_type", "request"}});
  ASSERT_TRUE(answer["success"]) << answer.dump();
  EXPECT_EQ(answer["service_name"], "checkout");
  ASSERT_EQ(answer["data"].size(), 5U);
  const OrderedJson& throughput = answer["data"][0]["timeseries"];
  EXPECT_EQ(throughput["metric_name"], "Service Throughput - checkout");
  const OrderedJson& series = throughput["labeled_metric_timeseries"][0];
  EXPECT_EQ(series["unit"], "tps");
  // 600 requests in a 5-minute bucket (a two-hour window).
  EXPECT_EQ(series["datapoints"][0]["value"], 2.0);
  // The first bucket starts at the window start, 10:00Z, sent as a string of milliseconds:
  // 1714557600000.
  EXPECT_EQ(series["datapoints"][0]["timestamp"], "1714557600000");
  EXPECT_EQ(answer["data"][1]["timeseries"]["labeled_metric_timeseries"][0]["datapoints"][0]["value"], 5.0);
  EXPECT_EQ(answer["data"][2]["timeseries"]["labeled_metric_timeseries"][0]["datapoints"][0]["value"], 412.0);

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1U);
  const OrderedJson body = OrderedJson::parse(sent[0]["body"].get<std::string>());
  const OrderedJson must = body["query"]["bool"]["must"];
  EXPECT_EQ(must[0]["term"]["service.name"], "checkout");
  // An ISO bound is passed on with millisecond precision added.
  EXPECT_EQ(must[1]["range"]["@timestamp"]["gte"], "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(must[2]["term"]["transaction.type"], "request");
  EXPECT_EQ(body["aggs"]["time_series"]["date_histogram"]["fixed_interval"], "5m");
}

TEST_F(ElasticsearchTools, AuthorizationFollowsTheEntry) {
  struct Case {
    std::string name;
    OrderedJson entry_changes;
    std::string header;
  };
  // A null in entry_changes deletes that key from the entry, and any other value sets it.
  const std::vector<Case> cases = {
      {"key without id", {{"api_key_id", nullptr}}, "ApiKey " + std::string(kKey)},
      {"user and password",
       {{"api_key_id", nullptr}, {"api_key", nullptr}, {"username", "elastic"}, {"password", "pw"}},
       "Basic " + base64_encode("elastic:pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    OrderedJson with = entry();
    for (auto item = c.entry_changes.begin(); item != c.entry_changes.end(); ++item) {
      if (item->is_null()) with.erase(item.key());
      else with[item.key()] = *item;
    }
    ASSERT_TRUE(call("elasticsearch.check_cluster_health", OrderedJson::object(), with)["success"]);
    EXPECT_EQ(requests().at(0)["headers"]["authorization"], c.header);
  }
}

// The early refusals are checked together after the loop: none of them may reach the fake. Errors
// are compared by prefix, so any text after the expected message is allowed.
TEST_F(ElasticsearchTools, FailuresAnswerWithTheToolsTextAndSendNothingWhenRefusedEarly) {
  start();
  struct Case {
    std::string tool;
    OrderedJson args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"elasticsearch.query_logs", OrderedJson::object(), "query is required"},
      {"elasticsearch.apm_query", OrderedJson::object(), "service_name is required"},
      {"elasticsearch.query_logs", {{"query", "x"}, {"duration", "5x"}},
       "Error querying Elasticsearch logs: Invalid duration format: 5x"},
      {"elasticsearch.query_logs", {{"query", "x"}, {"index_pattern", "../_cluster"}},
       "Error querying Elasticsearch logs: Error while executing ElasticSearch task: Invalid index name"},
      {"elasticsearch.query_logs", {{"query", "x"}, {"index_pattern", "_all"}},
       "Error querying Elasticsearch logs: Error while executing ElasticSearch task: Invalid index name"},
      {"elasticsearch.cat_indices", {{"index_pattern", "a/b"}},
       "Error listing Elasticsearch indices: Error while fetching ElasticSearch cat indices: Invalid index name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    const OrderedJson answer = call(c.tool, c.args);
    EXPECT_FALSE(answer["success"]);
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error, 0), 0U) << answer.dump();
  }
  EXPECT_TRUE(requests().empty());

  // execute_tool is called directly because call() would add the host from entry(). The entry
  // holds only a key, and the error is matched exactly.
  const OrderedJson no_host = execute_tool("elasticsearch.check_cluster_health", OrderedJson::object(),
                                    {{"elasticsearch", {{"api_key", "k"}}}});
  EXPECT_EQ(no_host["error"], "Missing Elasticsearch host");
}

TEST_F(ElasticsearchTools, AnUntrustedCertificateIsRefused) {
  // The fake presents a certificate the test CA did not sign, so verification fails during the
  // handshake and the fake records no request.
  start(cluster_routes(), "self-signed");
  const OrderedJson answer = call("elasticsearch.check_cluster_health");
  EXPECT_FALSE(answer["success"]);
  EXPECT_EQ(answer["error"].get<std::string>().rfind("Error checking Elasticsearch cluster health: ", 0), 0U);
  EXPECT_TRUE(requests().empty());
}

TEST_F(ElasticsearchTools, AMissingIndexIsAnAnswerNotAFailure) {
  const OrderedJson missing = {{"error", {{"type", "index_not_found_exception"}, {"reason", "no such index [logs-*]"}}}};
  OrderedJson routes = OrderedJson::object();
  // Only the search route exists, and it answers 404 with the cluster's index_not_found_exception
  // body.
  routes["POST /logs-%2A/_search"] = {{"status", 404}, {"json", missing}};
  start(routes);
  const OrderedJson answer = call("elasticsearch.query_logs", {{"query", "x"}, {"index_pattern", "logs-*"}});
  // A missing index is a success whose text names the index and the query.
  ASSERT_TRUE(answer["success"]) << answer.dump();
  EXPECT_EQ(answer["data"]["text"]["output"],
            "Index 'logs-*' not found or no data returned from Elasticsearch for query: x. This could indicate that "
            "the index doesn't exist or contains no matching documents.");
}

// A refused key, a rate limit, a server error and the rest are failures that
// name the status and the cluster's words; an empty answer stays an answer.
TEST_F(ElasticsearchTools, VendorFailuresAreFailuresNotEmptyAnswers) {
  // The helper builds its failure cases with this function, so each error body has the cluster's
  // shape with the case's words as the reason.
  const auto cases = morvane::testing::vendor_failure_cases([](const std::string& words) {
    return OrderedJson{{"error", {{"type", "security_exception"}, {"reason", words}}}, {"status", 401}};
  });
  struct Tool {
    std::string name;
    OrderedJson args;
    std::string route;
    // The body that counts as an empty answer for each tool; the health tool passes null here.
    OrderedJson empty;
  } tools[] = {
      {"elasticsearch.query_logs", {{"query", "timeout"}, {"index_pattern", "logs-*"}}, "POST /logs-%2A/_search",
       {{"json", {{"hits", {{"total", {{"value", 0}}}, {"hits", OrderedJson::array()}}}}}}},
      {"elasticsearch.cat_indices", {{"index_pattern", "logs-*"}}, "GET /_cat/indices/logs-%2A",
       {{"json", OrderedJson::array()}}},
      {"elasticsearch.check_cluster_health", OrderedJson::object(), "GET /_cluster/health", nullptr},
  };
  for (const auto& tool : tools) {
    SCOPED_TRACE(tool.name);
    morvane::testing::expect_vendor_failures_told(
        cases,
        [&](const OrderedJson& answer) {
          OrderedJson routes = OrderedJson::object();
          routes[tool.route] = answer;
          start(routes);
          return call(tool.name, tool.args);
        },
        tool.empty);
  }
}

}  // namespace
}  // namespace elasticsearch_tools_test
}  // namespace morvane::worker::tools
