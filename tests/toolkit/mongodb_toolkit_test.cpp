// The MongoDB processor and executor on libmongoc against a loopback fake
// that speaks the wire protocol: the find command as the server receives it
// (filter, projection, sort, limit, maxTimeMS), documents read back as
// relaxed extended JSON, the sort literal reader and the failure texts.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "families/mongodb/mongodb_processor.h"
#include "families/mongodb/mongodb_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_node_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/toolkit_log_lines.h"

#ifndef MORVANE_FAKE_MONGODB
#error "MORVANE_FAKE_MONGODB must name tests/fakes/fake_mongodb.mjs"
#endif
#ifndef MORVANE_MONGODB_FIXTURES
#error "MORVANE_MONGODB_FIXTURES must name tests/toolkit/fixtures/mongodb"
#endif

namespace mongodb_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::failure_text;
using morvane::testing::FakeNodeServer;
using morvane::testing::TempDir;

// Password embedded in uri(); TearDown and every failure case check that it never appears in a log
// line or a failure text.
constexpr const char* kPassword = "mongo-pw-81c3fe";

// Reads the whole fixture file into one string and parses it; the result is the script that
// start() hands to the fake server.
Json fixture(const std::string& name) {
  std::ifstream in(std::string(MORVANE_MONGODB_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Builds a connector whose only key is the connection string, which is where the manager gets the
// URI it connects with.
Connector mongodb_connector(const std::string& uri) {
  Connector connector;
  connector.set_type(core::protos::MONGODB);
  connector.mutable_name()->set_value("mongodb");
  auto* key = connector.add_keys();
  key->set_key_type(core::protos::MONGODB_CONNECTION_STRING);
  key->mutable_key()->set_value(uri);
  return connector;
}

// Each argument fills one data-fetch field on a fixed shop.orders target; projection and sort are
// passed as raw text for the toolkit to parse.
MongoDBTask find_task(const std::string& filters, const std::string& projection, const std::string& sort,
                      int64_t limit = 10, int64_t timeout = 0) {
  MongoDBTask task;
  task.set_type(MongoDBTask::DATA_FETCH);
  auto* fields = task.mutable_data_fetch();
  fields->mutable_database()->set_value("shop");
  fields->mutable_collection()->set_value("orders");
  fields->mutable_filters()->set_value(filters);
  fields->mutable_projection()->set_value(projection);
  fields->mutable_order_by_field()->set_value(sort);
  fields->mutable_limit()->set_value(limit);
  // A zero timeout leaves the field unset, and the second test shows the find then carries
  // maxTimeMS 120000.
  if (timeout > 0) fields->mutable_timeout()->set_value(timeout);
  return task;
}

class MongoTest : public ::testing::Test {
 protected:
  // Must run before uri() or open_uri(), since both read the fake's port; the fake appends each
  // received command as one JSON line to commands.jsonl.
  void start(Json script) {
    server_ = std::make_unique<FakeNodeServer>(MORVANE_FAKE_MONGODB, dir_.path() / "script.json", script.dump(),
                                               (dir_.path() / "commands.jsonl").string());
  }
  // Runs after every test, so any log line written during it that contains the password fails that
  // test.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
  // Signs in with PLAIN credentials; the failure test expects the fake to refuse this sign-in.
  std::string uri() const {
    return "mongodb://reader:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(server_->port()) +
           "/?authMechanism=PLAIN&directConnection=true";
  }
  // No credentials, so the fake accepts it; the successful cases use this URI.
  std::string open_uri() const {
    return "mongodb://127.0.0.1:" + std::to_string(server_->port()) + "/?directConnection=true";
  }
  //! The commands the fake received, without the session bookkeeping.
  std::vector<Json> commands(const std::string& name) const {
    std::vector<Json> found;
    for (const auto& line : FakeNodeServer::record_lines(dir_.path() / "commands.jsonl")) {
      Json command = Json::parse(line);
      // A command is kept when its name is a top-level key, such as "find" or "count", which
      // leaves out the session lines.
      if (command.contains(name)) found.push_back(std::move(command));
    }
    return found;
  }

  TempDir dir_{"morvane-mongodb"};
  morvane::testing::ToolkitLogLines log_;
  std::unique_ptr<FakeNodeServer> server_;
  MongoDBSourceManager manager_;
};

TEST_F(MongoTest, FindSendsTheTaskAsTheServerExpectsAndReadsDocumentsAsRelaxedJson) {
  start(fixture("orders.json"));
  const Connector connector = mongodb_connector(open_uri());
  // Traced: limit 2 becomes limit 2 and timeout 7 becomes maxTimeMS 7000; projection "null" sends
  // no projection; the sort literal mixes a tuple, a list and a trailing comma.
  const auto outcome = manager_.execute_mongo_query(
      {}, find_task(R"({"total": {"$gt": 1}, "placed": {"$gte": {"$date": "2024-01-01T00:00:00Z"}}})", "null",
                    "[('placed', -1), [\"customer\", 1],]", 2, 7),
      &connector);
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json result = proto_to_dict(&outcome.results[0]);
  EXPECT_EQ(result["type"], "LOGS");
  const Json& logs = result["logs"];
  // The count is a string and matches the limit of 2 rather than the number of stored documents.
  EXPECT_EQ(logs["total_count"], "2");
  // rfind at position 0 is a prefix check: the raw query starts with "Execute ```" followed by the
  // filter text as given.
  EXPECT_EQ(logs["raw_query"].get<std::string>().rfind("Execute ```{\"total\": {\"$gt\": 1}", 0), 0u);
  const Json& first = logs["rows"][0]["columns"];
  std::map<std::string, std::string> cells;
  for (const auto& column : first) cells[column["name"]] = column["value"];
  // ObjectIds and dates stay as extended JSON objects, plain numbers become bare text and nested
  // arrays are compact JSON.
  EXPECT_EQ(cells["_id"], R"({"$oid":"65a1f0c2e4b0a1b2c3d4e5f6"})");
  EXPECT_EQ(cells["customer"], "ada");
  EXPECT_EQ(cells["count"], "3");
  EXPECT_EQ(cells["placed"], R"({"$date":"2024-01-12T10:00:00Z"})");
  EXPECT_EQ(cells["items"], R"([{"qty":2,"sku":"a-1"}])");

  const auto finds = commands("find");
  ASSERT_EQ(finds.size(), 1u);
  const Json& find = finds[0];
  EXPECT_EQ(find["db"], "shop");
  EXPECT_EQ(find["find"], "orders");
  EXPECT_EQ(find["filter"]["total"], (Json{{"$gt", 1}}));
  EXPECT_EQ(find["filter"]["placed"]["$gte"], (Json{{"$date", "2024-01-01T00:00:00Z"}}));
  EXPECT_FALSE(find.contains("projection"));
  EXPECT_EQ(find["limit"], 2);
  EXPECT_EQ(find["maxTimeMS"], 7000);
  // The sort keeps its order: an object dumped in key order would hide it.
  std::string line;
  // Raw text is scanned because parsing into Json would reorder the sort keys; the last line
  // mentioning "find" is kept.
  for (const auto& one : FakeNodeServer::record_lines(dir_.path() / "commands.jsonl")) {
    if (one.find("\"find\"") != std::string::npos) line = one;
  }
  EXPECT_NE(line.find(R"("sort":{"placed":-1,"customer":1})"), std::string::npos) << line;
}

TEST_F(MongoTest, DefaultsLeaveOutWhatTheTaskLeavesEmpty) {
  start(fixture("orders.json"));
  const Connector connector = mongodb_connector(open_uri());
  // Empty filters, empty sort and limit 0 should each leave their field out of the command, or
  // send an empty filter.
  manager_.execute_mongo_query({}, find_task("", R"({"customer": 1, "_id": 0})", "", 0), &connector);
  const Json find = commands("find").at(0);
  EXPECT_EQ(find["filter"], Json::object());
  EXPECT_EQ(find["projection"], (Json{{"customer", 1}, {"_id", 0}}));
  EXPECT_FALSE(find.contains("sort"));
  EXPECT_FALSE(find.contains("limit"));
  // With no task timeout, maxTimeMS is 120000, that is 120 seconds.
  EXPECT_EQ(find["maxTimeMS"], 120000);

  MongoDBProcessor processor(open_uri());
  // The count command carries the filter under "query"; two stored orders match customer "ada".
  EXPECT_EQ(processor.get_query_result_count("shop", "orders", {{"customer", "ada"}}), 2);
  EXPECT_EQ(commands("count").at(0)["query"], (Json{{"customer", "ada"}}));
  EXPECT_TRUE(processor.test_connection());
}

TEST_F(MongoTest, SortLiteralsAreReadNeverEvaluated) {
  struct Case {
    const char* text;
    MongoSort expected;
    bool valid;
  };
  // Pairs may be tuples or lists, with single or double quotes, extra spaces and a +1 direction;
  // directions other than ±1, expressions, unclosed lists, dicts and escaped quotes must all
  // throw.
  const Case cases[] = {
      {"", {}, true},
      {"[]", {}, true},
      {"[('a', 1)]", {{"a", 1}}, true},
      {" [ ( \"a.b\" , -1 ) , ['c', +1] ] ", {{"a.b", -1}, {"c", 1}}, true},
      {"[('a', 2)]", {}, false},
      {"[('a', 1)] + []", {}, false},
      {"[(__import__('os').system('id'), 1)]", {}, false},
      {"[('a', 1), ('b', -1)", {}, false},
      {"{'a': 1}", {}, false},
      {"[('a\\'', 1)]", {}, false},
  };
  for (const auto& one : cases) {
    if (one.valid) {
      // The import case only passes if the text is parsed, never run.
      EXPECT_EQ(parse_sort_literal(one.text), one.expected) << one.text;
    } else {
      EXPECT_THROW(parse_sort_literal(one.text), ToolkitError) << one.text;
    }
  }
}

TEST_F(MongoTest, FailuresUseTheFamilyTextsWithoutThePassword) {
  Json script = fixture("orders.json");
  // The fake answers every find with code 50, which the toolkit must report as a timeout naming
  // the task's own limit of 3 seconds.
  script["errors"]["find"] = {{"code", 50}, {"errmsg", "operation exceeded time limit"}};
  start(script);
  const Connector timed_out = mongodb_connector(open_uri());
  const Connector with_password = mongodb_connector(uri());
  const Connector broken = mongodb_connector(std::string("mongo://user:") + kPassword + "@127.0.0.1/");
  MongoDBTask no_collection = find_task("{}", "null", "");
  // Only the collection is cleared, so the database alone is not enough.
  no_collection.mutable_data_fetch()->mutable_collection()->set_value("");
  struct Case {
    const char* name;
    const Connector* connector;
    MongoDBTask task;
    std::string expected;
  };
  const Case cases[] = {
      {"no connector", nullptr, find_task("{}", "null", ""), "Task execution Failed:: No MongoDB source found"},
      {"no collection", &timed_out, no_collection, "Task execution Failed:: Database and Collection are required"},
      {"server time limit", &timed_out, find_task("{}", "null", "", 10, 3),
       "Timeout error while executing MongoDB task: Function 'execute_mongo_query' exceeded the timeout of 3 "
       "seconds"},
      {"filters not JSON", &timed_out, find_task("{total: 1}", "null", ""),
       "Error while executing MongoDB task: filters must be JSON"},
      {"bad sort", &timed_out, find_task("{}", "null", "[('a', 'desc')]"),
       "Error while executing MongoDB task: order_by_field must be"},
      {"unparsable URI", &broken, find_task("{}", "null", ""),
       "Error while executing MongoDB task: Invalid MongoDB connection string"},
      {"refused sign-in", &with_password, find_task("{}", "null", ""), "Error while executing MongoDB task: "},
  };
  for (const auto& one : cases) {
    // failure_text returns the ToolkitError message; expectations are prefixes, so the refused
    // sign-in case checks only the family text because the driver's detail can vary.
    const std::string text = failure_text<ToolkitError>([&] { manager_.execute_mongo_query({}, one.task, one.connector); });
    EXPECT_EQ(text.rfind(one.expected, 0), 0u) << one.name << ": " << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << one.name << ": " << text;
  }
  // The test names its cause in the driver's words.
  const std::string refused = failure_text<ToolkitError>([&] { MongoDBProcessor(uri()).test_connection(); });
  EXPECT_EQ(refused.rfind("MongoDB Connection Error:: the server could not be read: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find(kPassword), std::string::npos) << refused;
}

}  // namespace
}  // namespace mongodb_toolkit_test
