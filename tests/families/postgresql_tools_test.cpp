// The PostgreSQL tool through the tool executor with the shell's credentials
// entry, on a real server: rows and echo fields, where the database comes
// from, the three read-only guards (refused words, one statement, read-only
// session) with the table left intact, the approval rule, and no password in
// any answer or log line.
#include "families/sql/tools/postgresql_tools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/json_text.h"
#include "tests/support/local_server.h"
#include "tests/support/postgres_server.h"
#include "worker/json_encoding.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/tool_executor.h"
#include "worker/tools/tool_registry.h"

namespace morvane::worker::tools {
namespace postgresql_tools_test {
namespace {

using morvane::testing::PostgresServer;
using morvane::testing::SilentPort;

// The cases expect is_read_only_query to skip leading blanks, line comments and block comments,
// with block comments nesting as the server nests them, then to judge the first word alone.
// SELECT, WITH, EXPLAIN, SHOW, VALUES and TABLE pass in any case. "SELECTX" fails because the word
// must end there, and "(SELECT 1)" fails because its first token is a parenthesis. Empty text,
// blank text, text that is only a comment and an unclosed comment are all refused.
TEST(PostgresqlReadOnlyCheck, OnlyKnownReadingWordsPassAfterComments) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SELECT 1", true},
      {"  select * from t", true},
      {"-- why\nWITH a AS (SELECT 1) SELECT * FROM a", true},
      {"/* note */ EXPLAIN SELECT 1", true},
      {"show server_version", true},
      {"VALUES (1)", true},
      {"TABLE orders", true},
      {"/* outer /* inner */ still comment */ SELECT 1", true},
      // Nested comments are read as the server reads them: here the SELECT
      // is inside the comment and DROP is the first word.
      {"/* /* */ SELECT */ DROP TABLE t", false},
      {"-- SELECT\nDROP TABLE t", false},
      {"/* unclosed SELECT", false},
      {"-- only a comment", false},
      {"", false},
      {"   ", false},
      {"COPY t TO PROGRAM 'touch /tmp/x'", false},
      {"DO $$ BEGIN END $$", false},
      {"CALL p()", false},
      {"SET default_transaction_read_only = off", false},
      {"SELECTX 1", false},
      {"(SELECT 1)", false},
      {"DELETE FROM t", false},
  };
  // Each failure prints its query, so a failing case names itself.
  for (const auto& [query, expected] : cases) EXPECT_EQ(is_read_only_query(query), expected) << query;
}

// The rule is asked under both the dotted catalogue name and the underscored executor name, and
// both must give the same answer. A missing or null read_only lets the call through. These all ask
// for approval: false, the string "false", 0, arguments that are a JSON string (even one holding
// an object's text), text that is not JSON, and an array.
TEST(PostgresqlApproval, AWriteOrAnUnclearModeAsks) {
  const std::vector<std::pair<OrderedJson, bool>> cases = {
      {OrderedJson{{"query", "SELECT 1"}}, false},
      {OrderedJson{{"query", "SELECT 1"}, {"read_only", true}}, false},
      {OrderedJson{{"query", "SELECT 1"}, {"read_only", nullptr}}, false},
      {OrderedJson{{"query", "DELETE FROM t"}, {"read_only", false}}, true},
      {OrderedJson{{"query", "DELETE FROM t"}, {"read_only", "false"}}, true},
      {OrderedJson{{"query", "DELETE FROM t"}, {"read_only", 0}}, true},
      {OrderedJson("{\"query\": \"x\", \"read_only\": false}"), true},
      {OrderedJson("not json"), true},
      {OrderedJson::array(), true},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(requires_approval("postgresql.sql_query", args), expected) << args.dump();
    EXPECT_EQ(requires_approval("postgresql_sql_query", args), expected) << args.dump();
  }
}

class PostgresqlTool : public ::testing::Test {
 protected:
  // One server serves the whole suite. The shop database holds the two seeded orders rows that
  // orders() checks. raw_bytes uses SQL_ASCII with C collation, built from template0 because its
  // encoding differs from the default template, so it can hold bytes that are not UTF-8.
  static void SetUpTestSuite() {
    server_ = new PostgresServer();
    server_->exec("CREATE DATABASE shop");
    server_->exec("CREATE DATABASE raw_bytes ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    server_->exec("CREATE TABLE orders (id integer, note text); INSERT INTO orders VALUES (1, 'a'), (2, 'b');",
                  "shop");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // stderr is captured for every test, so TearDown can check that the password never reached a log
  // line.
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override {
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find(PostgresServer::kPassword), std::string::npos) << log;
  }

  // Builds the credentials object the executor reads under "postgres". Passing std::nullopt leaves
  // out the database, to test where the database comes from. The password parameter lets a case
  // supply a wrong one.
  static OrderedJson entry(std::optional<std::string> database = "shop", std::string password = PostgresServer::kPassword) {
    OrderedJson postgres = {{"host", "127.0.0.1"},
                     {"port", server_->port_text()},
                     {"user", PostgresServer::kUser},
                     {"password", password}};
    if (database) postgres["database"] = *database;
    return {{"postgres", postgres}};
  }
  // The answer as its reader sees it. The rows travel as JSON text: the
  // worker's texts of the answer must be those of the value it holds.
  static OrderedJson call(const OrderedJson& args, const OrderedJson& credentials = entry()) {
    // Runs the tool by its underscored name, with the shell's credentials entry.
    const OrderedJson answer = execute_tool("postgresql_sql_query", args, credentials);
    // Reads the answer back through its JSON text. Both encodings must match the original, so
    // escaped or odd row text cannot decode to a different value.
    OrderedJson read = morvane::testing::with_json_text_read(answer);
    EXPECT_EQ(encode_line(answer), encode_line(read));
    EXPECT_EQ(encode_indented(answer), encode_indented(read));
    // Every answer, successful or not, is checked for the password.
    EXPECT_EQ(read.dump().find(PostgresServer::kPassword), std::string::npos) << read.dump();
    return read;
  }
  // Gives the table as id:note pairs in id order joined by commas, e.g. "1:a,2:b" for the seeded
  // rows, so any changed, added or lost row shows in one string.
  static std::string orders() {
    return server_->exec("SELECT string_agg(id || ':' || note, ',' ORDER BY id) FROM orders", "shop");
  }

  static PostgresServer* server_;
};

// Stays null until SetUpTestSuite creates the server and again after TearDownTestSuite.
PostgresServer* PostgresqlTool::server_ = nullptr;

// The sql family must list exactly one tool, under its dotted name.
TEST_F(PostgresqlTool, TheCatalogueOffersTheTool) {
  const auto& registry = tool_catalog().family("sql").registry;
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0].name, "postgresql.sql_query");
}

// total_count arrives as the text "2". rows[1].columns[1] is the note of id 2, since rows follow
// ORDER BY id and columns follow the select list.
TEST_F(PostgresqlTool, AnswersRowsWithEchoFields) {
  const OrderedJson answer = call({{"query", "SELECT id, note FROM orders ORDER BY id;"}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["query"], "SELECT id, note FROM orders ORDER BY id;");
  EXPECT_EQ(answer["database"], "shop");
  const OrderedJson& table = answer["data"]["table"];
  EXPECT_EQ(table["total_count"], "2");
  EXPECT_EQ(table["rows"][1]["columns"][1]["value"], "b");
}

// Values whose text needs escapes, characters outside ASCII, SQL NULL, rows
// of no columns and text that is not UTF-8 (a SQL_ASCII database): call()
// compares the answer's texts with those of the value they hold.
TEST_F(PostgresqlTool, RowsOfEveryKindReadAsTheValueTheyHold) {
  // An empty first_value means the case checks only success and the round trip in call().
  struct Case {
    std::string query;
    std::string database;
    std::string first_value;
  };
  // The long case repeats a line separator and a quote 50000 times to push escaping over large
  // text. Further cases have duplicate and unnamed columns, rows with no columns, and no rows at
  // all. In the raw_bytes case the 0xff byte must come back replaced by the bytes shown, not raw.
  const std::vector<Case> cases = {
      {"SELECT 'é 漢字 🙂' AS \"名前\", NULL AS n", "shop", "é 漢字 🙂"},
      {"SELECT E'\"q\" \\\\ \\n\\t\\x01\\x7f' AS v", "shop", "\"q\" \\ \n\t\x01\x7f"},
      {"SELECT repeat(E'\\u2028\"', 50000) AS long_one", "shop", ""},
      {"SELECT '{\"a\": [1, {\"b\": null}]}'::jsonb, '\\x00ff'::bytea, ARRAY[1, NULL]", "shop",
       "{\"a\": [1, {\"b\": null}]}"},
      {"SELECT 1 AS x, 2 AS x, 3", "shop", "1"},
      {"SELECT FROM generate_series(1, 2)", "shop", ""},
      {"SELECT id FROM orders WHERE false", "shop", ""},
      {"SELECT E'ab\\xffcd' AS name", "raw_bytes", "ab\xef\xbf\xbd" "cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const OrderedJson answer = call({{"query", c.query}, {"database", c.database}});
    ASSERT_EQ(answer["success"], true) << answer.dump();
    if (c.first_value.empty()) continue;
    EXPECT_EQ(answer["data"]["table"]["rows"][0]["columns"][0]["value"], c.first_value);
  }
}

TEST_F(PostgresqlTool, DatabaseIsTheArgumentElseTheEntrysElseAFailure) {
  // The argument's database wins over the entry's shop, and the server itself confirms which
  // database it connected to.
  OrderedJson answer = call({{"query", "SELECT current_database()"}, {"database", "postgres"}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["database"], "postgres");
  EXPECT_EQ(answer["data"]["table"]["rows"][0]["columns"][0]["value"], "postgres");

  // With no database in the entry, the argument alone decides.
  answer = call({{"query", "SELECT current_database()"}, {"database", "shop"}}, entry(std::nullopt));
  ASSERT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(answer["database"], "shop");

  // With neither, the call fails with a fixed text and still echoes the query.
  answer = call({{"query", "SELECT 1"}}, entry(std::nullopt));
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], "Task execution Failed:: No Postgres database found");
  EXPECT_EQ(answer["query"], "SELECT 1");
}

TEST_F(PostgresqlTool, ReadOnlyCallsChangeNothingWhateverTheyTry) {
  // The marker is removed first, so its absence afterwards shows the COPY TO PROGRAM attempt never
  // ran.
  const std::string marker = (std::filesystem::temp_directory_path() / "morvane-pg-copy-marker").string();
  std::filesystem::remove(marker);
  // Each attempt must be stopped by a guard. DELETE, COPY and DO are refused words. The second
  // attempt holds two statements. The WITH that deletes begins with a reading word and is one
  // statement, so only the read-only session can stop it. The nested comment hides the DROP as the
  // first word.
  const std::vector<std::string> attempts = {
      "DELETE FROM orders",
      "COPY orders TO PROGRAM 'touch " + marker + "'",
      "DO $$ BEGIN DELETE FROM orders; END $$",
      "SELECT 1; DROP TABLE orders",
      "WITH gone AS (DELETE FROM orders RETURNING id) SELECT count(*) FROM gone",
      "/* /* */ SELECT */ DROP TABLE orders",
  };
  for (const auto& query : attempts) {
    const OrderedJson answer = call({{"query", query}});
    EXPECT_EQ(answer["success"], false) << query << ": " << answer.dump();
    EXPECT_EQ(answer["query"], query);
  }
  // After every attempt the seeded rows are still intact.
  EXPECT_EQ(orders(), "1:a,2:b");
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Refused before any connection, with the fixed text.
  EXPECT_EQ(call({{"query", "DELETE FROM orders"}})["error"],
            "Only read-only queries are allowed when read_only=True. Set read_only=False for write operations.");
}

TEST_F(PostgresqlTool, AWriteRunsItsOneStatementWhenReadOnlyIsFalse) {
  // Even with read_only false, two statements are refused, and the UPDATE in them leaves the rows
  // unchanged.
  OrderedJson answer = call({{"query", "SELECT 1; UPDATE orders SET note = 'x'"}, {"read_only", false}});
  EXPECT_EQ(answer["success"], false) << answer.dump();
  EXPECT_EQ(orders(), "1:a,2:b");

  // A single write now runs and changes the row with id 2.
  answer = call({{"query", "UPDATE orders SET note = 'z' WHERE id = 2"}, {"read_only", false}});
  EXPECT_EQ(answer["success"], true) << answer.dump();
  EXPECT_EQ(orders(), "1:a,2:z");
  // The note is restored because the server and its table are shared by every later test in the
  // suite.
  server_->exec("UPDATE orders SET note = 'b' WHERE id = 2", "shop");

  // Unlike the approval rule, which asks for approval on an unclear mode, the tool refuses a
  // read_only that is neither true nor false, with a fixed text.
  EXPECT_EQ(call({{"query", "SELECT 1"}, {"read_only", "no"}})["error"], "read_only must be true or false");
}


TEST_F(PostgresqlTool, FailuresAreAnswersWithTheQueryEchoed) {
  struct Case {
    const char* name;
    OrderedJson args;
    OrderedJson credentials;
    std::string error_start;
    std::string told;  // also in the text: the server's or the client library's own words
  };
  // Points at a free loopback port, which the case expects to refuse the connection.
  OrderedJson closed = entry();
  closed["postgres"]["port"] = std::to_string(morvane::testing::free_loopback_port());
  SilentPort silent;
  // Points at silent's port, which the case expects to end in a time-out rather than a refusal.
  OrderedJson stalled = entry();
  stalled["postgres"]["port"] = silent.port_text();
  // error_start must begin the error text and told must appear somewhere in it. An empty told
  // matches any text, since find("") returns 0.
  const std::vector<Case> cases = {
      {"query time-out", OrderedJson{{"query", "SELECT pg_sleep(5)"}, {"timeout_seconds", 1}}, entry(),
       "Error while executing Postgres task: Function 'execute_sql_query' exceeded the timeout of 1 seconds", ""},
      {"wrong password", OrderedJson{{"query", "SELECT 1"}}, entry("shop", "wrong-Password-1"),
       "Error while executing Postgres task: ", "password authentication failed"},
      {"unknown database", OrderedJson{{"query", "SELECT 1"}}, entry("nowhere"), "Error while executing Postgres task: ",
       "database \"nowhere\" does not exist"},
      {"query error", OrderedJson{{"query", "SELECT nope FROM orders"}}, entry(),
       "Error while executing Postgres task: column \"nope\"", "does not exist"},
      {"closed server", OrderedJson{{"query", "SELECT 1"}}, closed, "Error while executing Postgres task: ", "refused"},
      {"stalled server", OrderedJson{{"query", "SELECT 1"}, {"timeout_seconds", 2}}, stalled,
       "Error while executing Postgres task: ", "time"},
      {"bad time-out", OrderedJson{{"query", "SELECT 1"}, {"timeout_seconds", "soon"}}, entry(), "timeout_seconds must be",
       ""},
      {"no query", OrderedJson{{"database", "shop"}}, entry(), "query is required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OrderedJson answer = call(c.args, c.credentials);
    EXPECT_EQ(answer["success"], false) << answer.dump();
    const std::string error = answer.value("error", "");
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << answer.dump();
    EXPECT_NE(error.find(c.told), std::string::npos) << answer.dump();
    // The wrong password, like the right one, must never be echoed.
    EXPECT_EQ(answer.dump().find("wrong-Password-1"), std::string::npos) << answer.dump();
  }
  // No backend may still be running the timed-out pg_sleep(5), so the time-out must end the query
  // on the server too, not only in the client.
  EXPECT_EQ(server_->active_queries_with("pg_sleep(5)"),
            "0");

  // A query that finds nothing is an answer.
  const OrderedJson none = call({{"query", "SELECT id FROM orders WHERE false"}});
  // Zero rows is a success, not a failure.
  EXPECT_EQ(none["success"], true) << none.dump();
}

}  // namespace
}  // namespace postgresql_tools_test
}  // namespace morvane::worker::tools
