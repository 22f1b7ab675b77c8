// The PostgreSQL executor and processor against a real server: rows and their
// shape, where the database comes from, one statement only, the read-only
// session, time-outs that leave nothing running, the size cap, and listings
// of awkward names; the JSON path that reads rows straight into the table's
// JSON, against the protobuf table it stands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "families/sql/postgres_db_processor.h"
#include "core/framework/store_text.h"
#include "families/sql/postgres_source_manager.h"
#include "families/sql/sql_task.h"
#include "core/utils/credential_utils.h"
#include "core/utils/proto_utils.h"
#include "tests/support/json_text.h"
#include "tests/support/postgres_server.h"
#include "tests/support/toolkit_log_lines.h"

namespace morvane::toolkit {
namespace postgres_executor_test {
namespace {

using morvane::testing::PostgresServer;
using sql::SqlDataFetch;

// Checks the SQL task helpers and the PostgreSQL source manager and processor against a live
// server that is started once for the whole suite. The plain helper tests come first: query
// cleanup, the default time-out, and hiding secrets in driver texts. The fixture then creates a
// shop database and fills it, and the tests build a Connector and a SqlDataFetch through the
// fixture's helpers and run them through PostgresSourceManager or PostgresDBProcessor. They check
// the table's shape, the exact failure texts, and the server's own state afterwards. All tests
// share one database, so those that try to write end by checking that orders still counts three
// rows. In this first test, "SELECT 1;;" keeps one semicolon and "SELECT ';'" keeps its quoted
// one, which shows that only a single final semicolon is removed.
TEST(SqlTaskSteps, QueryIsTrimmedAndLosesOneFinalSemicolon) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 1;", "SELECT 1"},
      {"  SELECT 1; \n", "SELECT 1"},
      {"SELECT ';'", "SELECT ';'"},
      {"SELECT 1;;", "SELECT 1;"},
      {";", ""},
  };
  // The streamed `given` names the failing case in the test output.
  for (const auto& [given, expected] : cases) EXPECT_EQ(sql::clean_query(given), expected) << given;
}

TEST(SqlTaskSteps, UnsetOrZeroTimeoutIsTheDefault) {
  // Zero and negative values both fall back to 120 seconds.
  for (const int64_t timeout : {int64_t{0}, int64_t{-3}}) {
    SqlDataFetch task;
    task.mutable_sql_query()->mutable_timeout()->set_value(timeout);
    EXPECT_EQ(sql::read_sql_query_task(task).timeout_seconds, 120);
  }
  // A task whose timeout field was never set also gets 120. A positive value such as 7 is used as
  // it is.
  SqlDataFetch task;
  EXPECT_EQ(sql::read_sql_query_task(task).timeout_seconds, 120);
  task.mutable_sql_query()->mutable_timeout()->set_value(7);
  EXPECT_EQ(sql::read_sql_query_task(task).timeout_seconds, 7);
}

TEST(SqlTaskSteps, SecretsAreHiddenEverywhereInDriverTexts) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  // The empty secret in the first case inserts no marks, and "nothing-here" does not occur in its
  // text, so it changes nothing.
  const Case cases[] = {
      {"bad pw for pw: pw", {"pw", ""}, "bad [hidden] for [hidden]: [hidden]"},
      // A secret found again inside the mark that replaced it is not chased.
      {"login *** failed", {"***"}, "login [hidden] failed"},
      {"[hidden] and [hidden]", {"[hidden]"}, "[hidden] and [hidden]"},
      {"user ada, password s3cret", {"s3cret", "nothing-here"}, "user ada, password [hidden]"},
  };
  for (const auto& one : cases) EXPECT_EQ(hide_secrets(one.text, one.secrets), one.expected) << one.text;
}

// The server is a static shared by every test in the suite and lives from SetUpTestSuite to
// TearDownTestSuite. Rows a test changes stay changed for the tests after it.
class PostgresExecutor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PostgresServer();
    server_->exec("CREATE DATABASE shop");
    // The second argument runs these statements inside shop. The quoted table and its spaced
    // column give the listing test awkward names to read.
    server_->exec(
        "CREATE TABLE orders (id integer, note text, amount numeric);"
        "INSERT INTO orders VALUES (1, 'first', 10.5), (2, NULL, 3), (3, 'third', 0);"
        "CREATE TABLE \"o'brien\" (id integer, \"given name\" text);",
        "shop");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The connector has account id 42, which the log line in the first table test checks. Because
  // add skips empty values, passing "" for database leaves no database key at all, and that is how
  // tests get a connector without a database.
  static Connector connector(const std::string& database, const std::string& password = PostgresServer::kPassword) {
    Connector built;
    built.set_type(protos::POSTGRES);
    built.mutable_account_id()->set_value(42);
    auto add = [&](protos::SourceKeyType type, const std::string& value) {
      if (value.empty()) return;
      auto* key = built.add_keys();
      key->set_key_type(type);
      key->mutable_key()->set_value(value);
    };
    add(protos::POSTGRES_HOST, "127.0.0.1");
    add(protos::POSTGRES_PORT, server_->port_text());
    add(protos::POSTGRES_USER, PostgresServer::kUser);
    add(protos::POSTGRES_PASSWORD, password);
    add(protos::POSTGRES_DATABASE, database);
    return built;
  }

  // An empty database and a zero timeout leave those fields unset, so the manager's own rules pick
  // the database and the default time-out.
  static SqlDataFetch task(const std::string& query, const std::string& database = {}, int64_t timeout = 0) {
    SqlDataFetch built;
    built.set_type(SqlDataFetch::SQL_QUERY);
    built.mutable_sql_query()->mutable_query()->set_value(query);
    if (!database.empty()) built.mutable_sql_query()->mutable_database()->set_value(database);
    if (timeout != 0) built.mutable_sql_query()->mutable_timeout()->set_value(timeout);
    return built;
  }

  // Returns the thrown text, or the marker "(no failure)", so that tests can compare exact
  // messages and failures from both paths.
  static std::string failure_of(const SqlDataFetch& task, const Connector* connector, bool read_only = false) {
    try {
      PostgresSourceManager().run_sql_query(task, connector, read_only);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "(no failure)";
  }

  // The failure text of the JSON path, as failure_of gives the table's.
  static std::string json_failure_of(const SqlDataFetch& task, const Connector* connector, bool read_only = false) {
    try {
      PostgresSourceManager().run_sql_query_json(task, connector, read_only);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "(no failure)";
  }

  // Reads the count through the server's own connection. "3" means the fixture's rows are intact.
  static std::string orders_count() { return server_->exec("SELECT count(*) FROM orders", "shop"); }

  static PostgresServer* server_;
};

PostgresServer* PostgresExecutor::server_ = nullptr;

TEST_F(PostgresExecutor, RowsComeBackAsATableWithTheirColumnsInOrder) {
  testing::ToolkitLogLines log;
  // The trailing space and semicolon are in the query on purpose: raw_query below shows the
  // cleaned form.
  auto query = task("SELECT id, note FROM orders ORDER BY id ; ", "shop");
  query.mutable_sql_query()->mutable_limit()->set_value(5);
  // This connector names no database, so shop comes from the task.
  const Connector postgres = connector("");
  const TimeRange window;
  const auto outcome = PostgresSourceManager().execute_sql_query(window, query, &postgres);
  ASSERT_EQ(outcome.results.size(), 1u);
  const Json shaped = proto_to_dict(&outcome.results[0]);
  EXPECT_EQ(shaped["type"], "TABLE");
  EXPECT_EQ(shaped["source"], "POSTGRES");
  const Json& table = shaped["table"];
  EXPECT_EQ(table["raw_query"], "Execute SELECT id, note FROM orders ORDER BY id on shop");
  // total_count is the number of rows returned. The limit of 5 is above the 3 rows, so nothing is
  // cut.
  EXPECT_EQ(table["total_count"], "3");
  EXPECT_EQ(table["limit"], "5");
  ASSERT_EQ(table["rows"].size(), 3u);
  EXPECT_EQ(table["rows"][0]["columns"][0]["name"], "id");
  EXPECT_EQ(table["rows"][0]["columns"][1]["name"], "note");
  EXPECT_EQ(table["rows"][0]["columns"][1]["value"], "first");
  // An SQL NULL comes back as the text "NULL".
  EXPECT_EQ(table["rows"][1]["columns"][1]["value"], "NULL");
  // Metadata is absent when nothing was truncated.
  EXPECT_FALSE(shaped.contains("metadata"));
  EXPECT_TRUE(log.has("Playbook Task Downstream Request: Type -> Postgres, Account -> 42, Query -> SELECT id, note "
                      "FROM orders ORDER BY id"));
}

TEST_F(PostgresExecutor, DatabaseComesFromTheTaskElseTheConnectorElseFails) {
  const Connector on_shop = connector("shop");
  const Connector on_postgres = connector("postgres");
  const Connector without = connector("");
  // The connector's database serves when the task names none.
  const auto from_connector = PostgresSourceManager().run_sql_query(task("SELECT current_database()"), &on_shop, false);
  EXPECT_EQ(proto_to_dict(&from_connector.results[0])["table"]["rows"][0]["columns"][0]["value"], "shop");
  // The task's database wins over the connector's.
  const auto from_task =
      PostgresSourceManager().run_sql_query(task("SELECT current_database()", "shop"), &on_postgres, false);
  EXPECT_EQ(proto_to_dict(&from_task.results[0])["table"]["rows"][0]["columns"][0]["value"], "shop");
  // A connector without a database key and no connector at all fail with different texts.
  EXPECT_EQ(failure_of(task("SELECT 1"), &without), "Task execution Failed:: No Postgres database found");
  EXPECT_EQ(failure_of(task("SELECT 1"), nullptr), "Task execution Failed:: No Postgres source found");
}

TEST_F(PostgresExecutor, FailuresNameTheCauseButNeverThePassword) {
  const Connector wrong_password = connector("shop", "not-the-Secret-99");
  const std::string auth = failure_of(task("SELECT 1"), &wrong_password);
  // An rfind at position 0 returning 0 means the text starts with the prefix.
  EXPECT_EQ(auth.rfind("Error while executing Postgres task: ", 0), 0u) << auth;
  EXPECT_NE(auth.find("password authentication failed"), std::string::npos) << auth;
  // The server's authentication error is passed on, but the wrong password itself must not appear
  // in it.
  EXPECT_EQ(auth.find("not-the-Secret-99"), std::string::npos) << auth;

  const Connector shop = connector("shop");
  EXPECT_EQ(failure_of(task("SELECT * FROM missing_table"), &shop),
            "Error while executing Postgres task: relation \"missing_table\" does not exist");
}

TEST_F(PostgresExecutor, OnlyOneStatementEverRunsEvenWithoutTheReadOnlySession) {
  const Connector shop = connector("shop");
  // The server rejects two commands in one query even though the session is not read-only.
  const std::string failure = failure_of(task("SELECT 1; DROP TABLE orders"), &shop, false);
  EXPECT_NE(failure.find("cannot insert multiple commands"), std::string::npos) << failure;
  // The DROP never ran.
  EXPECT_EQ(orders_count(), "3");
}

TEST_F(PostgresExecutor, ReadOnlySessionRefusesEveryWriteForm) {
  const Connector shop = connector("shop");
  // Each form hides a write in a different place: a data-modifying CTE, a DO block, EXPLAIN
  // ANALYZE, and a plain UPDATE.
  const std::vector<std::string> writes = {
      "WITH gone AS (DELETE FROM orders RETURNING id) SELECT count(*) FROM gone",
      "DO $$ BEGIN DELETE FROM orders; END $$",
      "EXPLAIN ANALYZE DELETE FROM orders",
      "UPDATE orders SET note = 'x'",
  };
  for (const auto& write : writes) {
    const std::string failure = failure_of(task(write), &shop, true);
    EXPECT_NE(failure.find("read-only transaction"), std::string::npos) << write << ": " << failure;
  }
  EXPECT_EQ(orders_count(), "3");
  // The UPDATE left no trace.
  EXPECT_EQ(server_->exec("SELECT count(*) FROM orders WHERE note = 'x'", "shop"), "0");
}

TEST_F(PostgresExecutor, ATimedOutQueryIsCancelledOnTheServer) {
  const Connector shop = connector("shop");
  // A one-second limit against a five-second sleep. The text names the function and the seconds.
  EXPECT_EQ(failure_of(task("SELECT pg_sleep(5)", "", 1), &shop),
            "Error while executing Postgres task: Function 'execute_sql_query' exceeded the timeout of 1 seconds");
  // The cancel was answered before the executor returned: nothing is left.
  EXPECT_EQ(server_->active_queries_with("pg_sleep(5)"),
            "0");
}

TEST_F(PostgresExecutor, RowsPastTheByteCapAreCutAndTheResultSaysSo) {
  PostgresDBProcessor processor("127.0.0.1", PostgresServer::kUser, PostgresServer::kPassword, "shop",
                                server_->port_text());
  PostgresDBProcessor::QueryOptions options;
  // The series has a million rows, so the 1000-byte cap must cut it.
  options.byte_cap = 1000;
  const auto result = processor.get_query_result("SELECT lpad(g::text, 10, '0') FROM generate_series(1, 1000000) g",
                                                 options);
  EXPECT_TRUE(result.truncated);
  // Each row costs 32, its cell 32 and the 4 bytes of "lpad" beside the
  // 10 of its value: 78 bytes, 12 rows in 1000.
  EXPECT_EQ(result.rows.size(), 12u);
  // The last kept value is the 12th in order: 12 rows cost 936 bytes, and a 13th would bring the
  // total to 1014, past 1000.
  EXPECT_EQ(result.rows.back()[0], "0000000012");
  // Builds the table from the cut result, without any query or task.
  const auto table = sql::table_of(protos::POSTGRES, "q", {}, result);
  const Json shaped = proto_to_dict(&table);
  // total_count counts the rows kept, not the million rows the query would give.
  EXPECT_EQ(shaped["table"]["total_count"], "12");
  EXPECT_EQ(shaped["metadata"]["truncated"], true);
  EXPECT_NE(shaped["metadata"]["message"].get<std::string>().find("cut at"), std::string::npos);
  // The rest was cancelled, not left to stream.
  EXPECT_EQ(server_->active_queries_with("generate_series(1, 1000000)"),
            "0");
}

TEST_F(PostgresExecutor, ListingsReadAwkwardNamesAsValues) {
  PostgresDBProcessor processor("127.0.0.1", PostgresServer::kUser, PostgresServer::kPassword, "postgres",
                                server_->port_text());
  EXPECT_TRUE(processor.test_connection());
  const auto databases = processor.fetch_databases();
  EXPECT_NE(std::find(databases.begin(), databases.end(), "shop"), databases.end());
  // template1 is left out of the listing.
  EXPECT_EQ(std::find(databases.begin(), databases.end(), "template1"), databases.end());

  // A database that does not exist is missing from the map rather than failing the whole listing.
  const auto listing = processor.fetch_tables({"shop", "no_such_db"});
  EXPECT_EQ(listing.count("no_such_db"), 0u);
  ASSERT_EQ(listing.count("shop"), 1u);
  const auto& tables = listing.at("shop");
  // A table name that contains a quote is read back as a plain value.
  ASSERT_EQ(tables.count("o'brien"), 1u);
  const auto& columns = tables.at("o'brien");
  ASSERT_EQ(columns.size(), 2u);
  // The columns come in table order, so "given name" is the second one.
  EXPECT_EQ(columns[1]["column_name"], "given name");
  EXPECT_EQ(columns[1]["data_type"], "text");
  EXPECT_EQ(tables.at("orders").size(), 3u);

  // With an empty database name, test_connection throws. The inner catch checks the text and
  // rethrows, so that EXPECT_THROW still sees the ToolkitError type.
  PostgresDBProcessor without_database("127.0.0.1", PostgresServer::kUser, PostgresServer::kPassword, "",
                                       server_->port_text());
  EXPECT_THROW(
      {
        try {
          without_database.test_connection();
        } catch (const ToolkitError& failure) {
          EXPECT_STREQ(failure.what(), "Database name is required to connect to postgres");
          throw;
        }
      },
      ToolkitError);
}

// The JSON path must give, byte for byte, what the protobuf table gives once
// made into JSON: values the server writes in many forms, names that repeat,
// no rows, no columns, and text that is not UTF-8 (a SQL_ASCII database).
TEST_F(PostgresExecutor, TheJsonPathGivesWhatTheTableGivesForAwkwardValues) {
  // A SQL_ASCII database copied from template0 can hold bytes that are not UTF-8, which the last
  // case needs.
  server_->exec("CREATE DATABASE raw_bytes ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  struct Case {
    const char* name;
    std::string query;
    std::string database;
    size_t rows;
  };
  // Each case ends with the row count the JSON output must hold.
  const std::vector<Case> cases = {
      {"null, empty and blank", "SELECT NULL::text AS a, '' AS b, ' ' AS c, 'NULL' AS d", "shop", 1},
      {"unicode", "SELECT 'é ü 漢字 🙂' AS \"名前\", E'line\\nbreak\\t\"q\" \\\\ end' AS v, U&'\\2028' AS sep",
       "shop", 1},
      {"numbers and booleans",
       "SELECT 1::int, -2::bigint, 3.14159::numeric(10, 5), 'NaN'::float8, 1e300::float8, true, false", "shop", 1},
      {"json, bytea and arrays",
       "SELECT '{\"a\": [1, 2, {\"b\": null}]}'::json, '{\"z\": 1, \"a\": 2}'::jsonb, '\\x00ff10'::bytea, "
       "ARRAY[1, NULL, 3], ARRAY['x y', '']",
       "shop", 1},
      {"times", "SELECT TIMESTAMP '2024-02-29 23:59:59.123456', TIMESTAMPTZ '2024-01-01 00:00:00+05:30', "
       "DATE '0001-01-01', INTERVAL '1 day 02:03:04', '00000000-0000-0000-0000-000000000001'::uuid", "shop", 1},
      {"repeated names", "SELECT 1 AS x, 2 AS x, 3, 4", "shop", 1},
      {"no rows", "SELECT id, note FROM orders WHERE false", "shop", 0},
      {"no columns", "SELECT FROM generate_series(1, 3)", "shop", 3},
      {"the fixture's table", "SELECT * FROM orders ORDER BY id;", "shop", 3},
      {"many rows", "SELECT g, md5(g::text), g % 7 = 0 FROM generate_series(1, 2000) g", "shop", 2000},
      {"not UTF-8", "SELECT E'ab\\xffcd' AS \"na\xffme\", E'\\xc3' AS cut", "raw_bytes", 1},
  };
  // The connector names postgres, but every case names its own database, and the task's database
  // wins.
  const Connector postgres = connector("postgres");
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    auto query = task(one.query, one.database);
    // Both paths receive the same limit and offset. The "many rows" case still expects 2000 rows,
    // so the limit does not cut rows here.
    query.mutable_sql_query()->mutable_limit()->set_value(10);
    query.mutable_sql_query()->mutable_offset()->set_value(0);
    const auto outcome = PostgresSourceManager().run_sql_query(query, &postgres, true);
    ASSERT_EQ(outcome.results.size(), 1u);
    // OrderedJson keeps key order, so comparing the two dumps checks order and bytes, not only
    // content.
    const OrderedJson from_table(proto_to_dict(&outcome.results[0]));
    const OrderedJson direct =
        morvane::testing::with_json_text_read(PostgresSourceManager().run_sql_query_json(query, &postgres, true));
    EXPECT_EQ(direct.dump(), from_table.dump());
    // The no-rows case may have no rows key, so the missing key counts as an empty array.
    EXPECT_EQ(direct["table"].value("rows", OrderedJson::array()).size(), one.rows) << direct.dump();
  }
}

TEST_F(PostgresExecutor, TheJsonPathCutsAndFailsAsTheTableDoes) {
  PostgresDBProcessor processor("127.0.0.1", PostgresServer::kUser, PostgresServer::kPassword, "shop",
                                server_->port_text());
  PostgresDBProcessor::QueryOptions options;
  options.byte_cap = 1000;
  const std::string query = "SELECT lpad(g::text, 10, '0'), NULL FROM generate_series(1, 1000000) g";
  const auto result = processor.get_query_result(query, options);
  // The sink gets the same cap and receives rows streamed by read_query, the path that the JSON
  // output is built on.
  sql::TableRowsSink rows(options.byte_cap);
  processor.read_query(query, options, rows);
  // The NULL cell costs its overhead and its column's name: 118 bytes a row.
  EXPECT_EQ(rows.row_count(), 8u);
  EXPECT_TRUE(rows.truncated());
  // The table comes from get_query_result and the JSON from the sink, and the two must dump
  // identically.
  const auto table = sql::table_of(protos::POSTGRES, "q", {}, result);
  EXPECT_EQ(morvane::testing::with_json_text_read(sql::table_json(protos::POSTGRES, "q", {}, rows)).dump(),
            OrderedJson(proto_to_dict(&table)).dump());
  EXPECT_EQ(server_->active_queries_with("generate_series(1, 1000000)"),
            "0");

  const Connector shop = connector("shop");
  const Connector without = connector("");
  const Connector wrong_password = connector("shop", "not-the-Secret-99");
  // Each failing pair is run read-only through both paths. The cases cover a server error, two
  // statements, a write, no database, no connector, and a wrong password.
  const std::vector<std::pair<SqlDataFetch, const Connector*>> failures = {
      {task("SELECT * FROM missing_table"), &shop},
      {task("SELECT 1; DROP TABLE orders"), &shop},
      {task("UPDATE orders SET note = 'x'"), &shop},
      {task("SELECT 1"), &without},
      {task("SELECT 1"), nullptr},
      {task("SELECT 1"), &wrong_password},
  };
  for (const auto& [failing, on] : failures) {
    const std::string expected = failure_of(failing, on, true);
    // Without this check, two "(no failure)" markers would compare equal and pass.
    EXPECT_NE(expected, "(no failure)") << failing.sql_query().query().value();
    EXPECT_EQ(json_failure_of(failing, on, true), expected) << failing.sql_query().query().value();
  }
  EXPECT_EQ(orders_count(), "3");
}

}  // namespace
}  // namespace postgres_executor_test
}  // namespace morvane::toolkit
