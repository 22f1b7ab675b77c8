// The ClickHouse processor and executor against a real ClickHouse server
// started for the test: queries paired with their column names, the
// listings over awkward names, time-outs ended by the server, and failures
// that never show the password.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "families/sql/clickhouse_db_processor.h"
#include "families/sql/clickhouse_source_manager.h"
#include "core/utils/proto_utils.h"
#include "tests/support/clickhouse_server.h"
#include "tests/support/failure_text.h"
#include "tests/support/toolkit_log_lines.h"

namespace clickhouse_toolkit_test {
namespace {

using namespace morvane;
using namespace morvane::toolkit;
using morvane::testing::ClickhouseServer;
using morvane::testing::failure_text;

// The password given to the test server and to every connector built here. TearDown and the
// failure table search log lines and error texts for it, so it must be a string that no expected
// output contains.
constexpr const char* kPassword = "ch-pass-5d2e81";

// Appends one more key entry of the given type. A second call with the same type adds a further
// entry rather than replacing the first.
void add_key(Connector& connector, core::protos::SourceKeyType type, const std::string& value) {
  auto* key = connector.add_keys();
  key->set_key_type(type);
  key->mutable_key()->set_value(value);
}

// Builds a CLICKHOUSE connector for the loopback address and the user "default". Every key value
// is text, so the port is turned into a string. The interface defaults to "http"; the failure
// table passes "native" to reach the refusal of an unsupported interface.
Connector clickhouse_connector(int port, const std::string& password, const std::string& interface = "http") {
  Connector connector;
  connector.set_type(core::protos::CLICKHOUSE);
  connector.mutable_name()->set_value("clickhouse");
  add_key(connector, core::protos::CLICKHOUSE_INTERFACE, interface);
  add_key(connector, core::protos::CLICKHOUSE_HOST, "127.0.0.1");
  add_key(connector, core::protos::CLICKHOUSE_PORT, std::to_string(port));
  add_key(connector, core::protos::CLICKHOUSE_USER, "default");
  add_key(connector, core::protos::CLICKHOUSE_PASSWORD, password);
  return connector;
}

// Builds a SQL_QUERY task with limit 10 and offset 0, which the first test reads back as the
// string "10". A timeout of zero or less leaves the timeout field unset. Only the
// server-time-limit case passes a positive value (1).
SqlDataFetchTask query_task(const std::string& query, const std::string& database, int64_t timeout = 0) {
  SqlDataFetchTask task;
  task.set_type(SqlDataFetchTask::SQL_QUERY);
  auto* fields = task.mutable_sql_query();
  fields->mutable_query()->set_value(query);
  fields->mutable_database()->set_value(database);
  if (timeout > 0) fields->mutable_timeout()->set_value(timeout);
  fields->mutable_limit()->set_value(10);
  fields->mutable_offset()->set_value(0);
  return task;
}

class ClickhouseTest : public ::testing::Test {
 protected:
  // Runs after each test. It passes only if no line the toolkit logged, on a success path or a
  // failure path, holds the password.
  void TearDown() override {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
  // A processor on the test server's HTTP port with the same user and password as the connectors.
  // The optional database is moved into the constructor.
  ClickhouseDBProcessor processor(std::optional<std::string> database = std::nullopt) const {
    return ClickhouseDBProcessor("http", "127.0.0.1", std::to_string(server_.http_port()), "default", kPassword,
                                 std::move(database));
  }

  // Members are built in declaration order, so the server is already running when log_ and
  // manager_ are created.
  ClickhouseServer server_{kPassword};
  morvane::testing::ToolkitLogLines log_;
  ClickhouseSourceManager manager_;
};

// The query names only "orders" while the task names the database "shop". The rows can therefore
// only come back if the task's database reaches the server.
TEST_F(ClickhouseTest, QueryRowsPairColumnNamesWithValuesInTheTaskDatabase) {
  server_.execute("CREATE DATABASE shop");
  server_.execute(
      "CREATE TABLE shop.orders (id UInt64, customer String, total Float64, note Nullable(String)) ENGINE = Memory");
  // The doubled quote in 'o''brien' is SQL escaping, so the stored value holds one quote. Row 2
  // stores a total of 3 and a NULL note.
  server_.execute("INSERT INTO shop.orders VALUES (1, 'ada', 12.5, 'vip'), (2, 'o''brien', 3, NULL)");
  const Connector connector = clickhouse_connector(server_.http_port(), kPassword);

  // A trailing blank then ";" is trimmed off; the table is named without
  // its database, so the task's database is the one queried.
  const auto outcome = manager_.execute_sql_query(
      {}, query_task("  SELECT id, customer, total, note FROM orders ORDER BY id; ", "shop"), &connector);
  // One task yields exactly one result.
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json result = proto_to_dict(&outcome.results[0]);
  EXPECT_EQ(result["type"], "TABLE");
  EXPECT_EQ(result["source"], "CLICKHOUSE");
  const Json& table = result["table"];
  // raw_query shows the query after trimming, with the leading blanks and the trailing "; " gone,
  // and it names the database the query ran on.
  EXPECT_EQ(table["raw_query"], "Execute ```SELECT id, customer, total, note FROM orders ORDER BY id``` on shop");
  // The row count and the limit come back as strings.
  EXPECT_EQ(table["total_count"], "2");
  EXPECT_EQ(table["limit"], "10");
  ASSERT_EQ(table["rows"].size(), 2u);
  // Each row is a list of columns that carry a name and a value, in the order of the SELECT list.
  const Json& second = table["rows"][1]["columns"];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0]["name"], "id");
  EXPECT_EQ(second[0]["value"], "2");
  EXPECT_EQ(second[1]["value"], "o'brien");
  EXPECT_EQ(second[2]["name"], "total");
  // The Float64 value 3 is expected as "3", with no decimal part.
  EXPECT_EQ(second[2]["value"], "3");
  // NULL reads as in the other SQL stores.
  EXPECT_EQ(second[3]["value"], "NULL");
  // The first row (id 1) keeps its non-NULL note.
  EXPECT_EQ(table["rows"][0]["columns"][3]["value"], "vip");

}

TEST_F(ClickhouseTest, ListingsQuoteAwkwardDatabaseAndTableNames) {
  // In the C++ literal, "\\\\" is two backslashes in the SQL text, and the doubled backquote
  // escapes a backquote. The server therefore stores the name we`ird\db, which is the form the
  // listings below expect.
  server_.execute("CREATE DATABASE `we``ird\\\\db`");
  server_.execute("CREATE TABLE `we``ird\\\\db`.`o'brien` (id UInt32, note Nullable(String)) ENGINE = Memory");
  server_.execute("CREATE DATABASE plain");
  auto clickhouse = processor();

  // The listing must hold both new databases and must leave out "system".
  const auto databases = clickhouse.fetch_databases();
  EXPECT_NE(std::find(databases.begin(), databases.end(), "we`ird\\db"), databases.end());
  EXPECT_NE(std::find(databases.begin(), databases.end(), "plain"), databases.end());
  EXPECT_EQ(std::find(databases.begin(), databases.end(), "system"), databases.end());

  // Database names are passed as stored, unquoted, so any quoting is done by the processor. A
  // database with no tables maps to an empty list rather than being absent.
  const auto tables = clickhouse.fetch_tables({"we`ird\\db", "plain"});
  EXPECT_EQ(tables.at("we`ird\\db"), std::vector<std::string>{"o'brien"});
  EXPECT_TRUE(tables.at("plain").empty());

  // The input maps a database to its table names. The output maps database, then table, to its
  // columns, each with a name and a type, in table order.
  const auto details = clickhouse.fetch_table_details({{"we`ird\\db", {"o'brien"}}});
  const auto& columns = details.at("we`ird\\db").at("o'brien");
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0]["name"], "id");
  EXPECT_EQ(columns[0]["type"], "UInt32");
  EXPECT_EQ(columns[1]["type"], "Nullable(String)");

  // A name that tries to close its quotes stays one (missing) name.
  const std::string attempt = "plain` ; DROP DATABASE plain; --";
  EXPECT_THROW(clickhouse.fetch_tables({attempt}), ToolkitError);
  const auto after = clickhouse.fetch_databases();
  EXPECT_NE(std::find(after.begin(), after.end(), "plain"), after.end());
  EXPECT_TRUE(clickhouse.fetch_tables({"plain"}).at("plain").empty());
}

TEST_F(ClickhouseTest, FailuresNameTheCauseButNeverThePassword) {
  const Connector good = clickhouse_connector(server_.http_port(), kPassword);
  const Connector wrong_password = clickhouse_connector(server_.http_port(), "wrong-pass-77a1");
  // Same port and password as good, but the "native" interface, which is refused with a text
  // naming http and https.
  const Connector native = clickhouse_connector(server_.http_port(), kPassword, "native");
  // expected_start must begin the failure text, and expected_part must occur anywhere in it. An
  // empty expected_part always matches, because find("") returns 0.
  struct Case {
    const char* name;
    const Connector* connector;
    SqlDataFetchTask task;
    std::string expected_start;
    std::string expected_part;
  };
  // The no-connector row passes nullptr. The time-limit row runs an endless count over
  // system.numbers with a 1-second timeout, so the server itself ends the query.
  const Case cases[] = {
      {"no connector", nullptr, query_task("SELECT 1", "default"),
       "Task execution Failed:: No Clickhouse source found", ""},
      {"syntax error", &good, query_task("SELEC 1", "default"), "Error while executing Clickhouse task: ",
       "Syntax error"},
      {"wrong password", &wrong_password, query_task("SELECT 1", "default"),
       "Error while executing Clickhouse task: ", "Wrong password"},
      {"native interface", &native, query_task("SELECT 1", "default"), "Error while executing Clickhouse task: ",
       "the supported interfaces are http and https"},
      {"server time limit", &good, query_task("SELECT count() FROM system.numbers", "default", 1),
       "Timeout error while executing Clickhouse task: ", "Timeout exceeded"},
  };
  for (const auto& one : cases) {
    // The checked text is that of the ToolkitError each call is expected to raise.
    const std::string text = failure_text<ToolkitError>([&] { manager_.execute_sql_query({}, one.task, one.connector); });
    // rfind(prefix, 0) == 0 holds only when the text starts with expected_start.
    EXPECT_EQ(text.rfind(one.expected_start, 0), 0u) << one.name << ": " << text;
    EXPECT_NE(text.find(one.expected_part), std::string::npos) << one.name << ": " << text;
    // Neither password may appear. This includes the wrong-password row, where the server rejects
    // the one that was sent.
    EXPECT_EQ(text.find(kPassword), std::string::npos) << one.name;
    EXPECT_EQ(text.find("wrong-pass-77a1"), std::string::npos) << one.name;
  }
  // After all the failures, the good connector still passes the manager's connection test.
  EXPECT_TRUE(manager_.test_connector_processor(good));
}

}  // namespace
}  // namespace clickhouse_toolkit_test
