// The BigQuery processor and executor against the loopback vendor fake at
// the vendor's fixed host: the service-account token (its RS256 grant
// checked with the key's public half) on every call, a job polled until it
// completes, the wrapped limit, and the family's texts.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "families/gcp/big_query_api_processor.h"
#include "families/gcp/big_query_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/failure_text.h"
#include "tests/support/google_fake.h"
#include "tests/support/toolkit_log_lines.h"

namespace big_query_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;

const std::string kQueries = "/bigquery/v2/projects/acme-data/queries";

class BigQueryTest : public morvane::testing::GoogleFakeTest {
 protected:
  void TearDown() override {
    fake_.reset();
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    }
  }
  Connector connector() const {
    Connector connector;
    connector.set_type(core::protos::BIG_QUERY);
    connector.mutable_name()->set_value("big_query");
    for (const auto& [type, value] : {std::pair{core::protos::BIG_QUERY_PROJECT_ID, std::string("acme-data")},
                                      std::pair{core::protos::BIG_QUERY_SERVICE_ACCOUNT_JSON, service_account_json("acme-data")}}) {
      auto* entry = connector.add_keys();
      entry->set_key_type(type);
      entry->mutable_key()->set_value(value);
    }
    return connector;
  }
  static BigQueryTask task(const std::string& query, int64_t limit = 0) {
    BigQueryTask task;
    task.set_type(BigQueryTask::QUERY_TABLE);
    auto* fields = task.mutable_query_table();
    fields->mutable_dataset()->set_value("events");
    fields->mutable_table()->set_value("signups");
    fields->mutable_query()->set_value(query);
    if (limit > 0) fields->mutable_limit()->set_value(limit);
    return task;
  }
  std::vector<Json> sent_to(std::string_view path) const {
    std::vector<Json> found;
    for (const auto& request : fake_->requests()) {
      const std::string url = request["url"];
      if (url.substr(0, url.find('?')).rfind(path, 0) == 0) found.push_back(request);
    }
    return found;
  }

  morvane::testing::ToolkitLogLines log_;
  BigQuerySourceManager manager_;
};

TEST_F(BigQueryTest, AJobIsPolledUntilCompleteWithTheSignedInToken) {
  const Json running = Json::parse(R"({"jobComplete": false, "jobReference": {"jobId": "job/1", "location": "EU"}})");
  const Json done = Json::parse(R"({"jobComplete": true,
    "schema": {"fields": [{"name": "plan", "type": "STRING"}, {"name": "n", "type": "INTEGER"}]},
    "rows": [{"f": [{"v": "pro"}, {"v": "12"}]}, {"f": [{"v": "free"}, {"v": null}]}]})");
  Json routes = Json::object();
  routes["POST " + kQueries] = {{"json", running}};
  routes["GET " + kQueries + "/job%2F1"] = Json::array({{{"json", running}}, {{"json", done}}});
  start(routes);
  const Connector bq = connector();
  const auto outcome = manager_.execute_query_table({}, task("SELECT plan, count(*) n FROM events.signups LIMIT 5;", 50), &bq);
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json table = proto_to_dict(&outcome.results[0])["table"];
  const std::string sent_query = "SELECT * FROM (SELECT plan, count(*) n FROM events.signups LIMIT 5) LIMIT 50";
  EXPECT_EQ(table["raw_query"], "Execute ```" + sent_query + "``` on table signups");
  EXPECT_EQ(table["total_count"], "2");
  EXPECT_EQ(table["rows"][0]["columns"][0], (Json{{"name", "plan"}, {"value", "pro"}}));
  EXPECT_EQ(table["rows"][0]["columns"][1]["value"], "12");
  EXPECT_EQ(table["rows"][1]["columns"][1]["value"], "null");

  const auto posts = sent_to(kQueries);
  ASSERT_EQ(posts.size(), 3u);  // the query, then two polls
  EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>())["query"], sent_query);
  EXPECT_EQ(Json::parse(posts[0]["body"].get<std::string>())["useLegacySql"], false);
  EXPECT_NE(posts[1]["url"].get<std::string>().find("location=EU"), std::string::npos);
  for (const auto& call : posts) EXPECT_EQ(call["headers"]["authorization"], std::string("Bearer ") + kToken);

  // One grant for the whole call, its JWT signed by the key.
  const auto grants = sent_to("/token");
  ASSERT_EQ(grants.size(), 1u);
  const std::string body = grants[0]["body"];
  const size_t at = body.find("assertion=");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string jwt = body.substr(at + 10, body.find('&', at) - at - 10);
  const auto verified = key_->verify(jwt);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->claims["scope"], "https://www.googleapis.com/auth/bigquery");
  EXPECT_EQ(verified->claims["iss"], "reader@acme-data.iam.gserviceaccount.com");
}

TEST_F(BigQueryTest, EmptyAnswersFailuresAndTheConnectionTest) {
  Json routes = Json::object();
  routes["POST " + kQueries] = Json::array(
      {{{"json", Json::parse(R"({"jobComplete": true, "schema": {"fields": []}, "totalRows": "0"})")}},
       {{"status", 400}, {"json", Json::parse(R"({"error": {"message": "Syntax error: Unexpected keyword"}})")}}});
  routes["GET /bigquery/v2/projects/acme-data/datasets"] = Json::array(
      {{{"json", Json::parse(R"({"datasets": [{"datasetReference": {"datasetId": "events"}}]})")}},
       {{"json", Json::object()}}});
  start(routes);
  const Connector bq = connector();
  const auto empty = manager_.execute_query_table({}, task("SELECT 1"), &bq);
  EXPECT_EQ(empty.results.at(0).text().output().value(),
            "No data returned from Big Query for query: SELECT * FROM (SELECT 1) LIMIT 1000");
  const std::string refused = failure_text<ToolkitError>([&] { manager_.execute_query_table({}, task("SELEC"), &bq); });
  EXPECT_EQ(refused.rfind("Error while executing BigQuery task: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Syntax error"), std::string::npos) << refused;

  BigQueryTask no_table = task("SELECT 1");
  no_table.mutable_query_table()->mutable_table()->set_value("");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_query_table({}, no_table, &bq); }),
            "Task execution Failed:: No dataset or table found");
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.execute_query_table({}, task("SELECT 1"), nullptr); }),
            "Task execution Failed:: No BigQuery source found");

  EXPECT_TRUE(manager_.test_connector_processor(bq));
  EXPECT_EQ(failure_text<ToolkitError>([&] { manager_.test_connector_processor(bq); }),
            "BigQuery Connection Error:: No datasets found in BigQuery");
}

TEST_F(BigQueryTest, ResultPagesAreJoinedAndAFailingPageFailsTheQuery) {
  const Json first = Json::parse(R"({"jobComplete": true, "jobReference": {"jobId": "job-7", "location": "EU"},
    "schema": {"fields": [{"name": "plan"}]}, "rows": [{"f": [{"v": "pro"}]}], "pageToken": "p2"})");
  const Json not_ready = Json::parse(R"({"jobComplete": false})");
  const Json second = Json::parse(R"({"jobComplete": true, "rows": [{"f": [{"v": "team"}]}], "pageToken": "p3"})");
  const Json last = Json::parse(R"({"jobComplete": true, "rows": [{"f": [{"v": "free"}]}]})");
  Json routes = Json::object();
  routes["POST " + kQueries] = {{"json", first}};
  routes["GET " + kQueries + "/job-7"] =
      Json::array({{{"json", second}}, {{"json", not_ready}}, {{"json", last}}});
  start(routes);
  BigQueryApiProcessor processor("acme-data", service_account_json("acme-data"));
  const auto result = processor.query("SELECT plan FROM events.signups");
  EXPECT_EQ(result.columns, std::vector<std::string>{"plan"});
  ASSERT_EQ(result.rows.size(), 3u);
  EXPECT_EQ(result.rows[0]["plan"], "pro");
  EXPECT_EQ(result.rows[1]["plan"], "team");
  EXPECT_EQ(result.rows[2]["plan"], "free");
  // Each page asked for by the token the one before named; an answer not
  // ready yet is asked for again.
  const auto pages = sent_to(kQueries + "/job-7");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0]["url"].get<std::string>().find("pageToken=p2"), std::string::npos);
  EXPECT_NE(pages[1]["url"].get<std::string>().find("pageToken=p3"), std::string::npos);
  EXPECT_NE(pages[2]["url"].get<std::string>().find("pageToken=p3"), std::string::npos);
  EXPECT_NE(pages[0]["url"].get<std::string>().find("location=EU"), std::string::npos);

  // A second page the service refuses fails the whole query: no partial rows.
  routes["GET " + kQueries + "/job-7"] = {
      {"status", 500}, {"json", Json::parse(R"({"error": {"message": "Backend went away"}})")}};
  start(routes);
  const std::string failed = failure_text<ToolkitError>([&] { processor.query("SELECT plan FROM events.signups"); });
  EXPECT_NE(failed.find("Backend went away"), std::string::npos) << failed;
}

}  // namespace
}  // namespace big_query_toolkit_test
