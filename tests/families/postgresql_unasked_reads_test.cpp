// What a read_only call of the PostgreSQL tool may do without the user's
// approval, on a real server whose connector signs in as a superuser, with a
// replication password in primary_conninfo, a large object, and views that
// hide a large-object removal and the password verifiers: nothing secret
// reaches an answer unasked and the large object stays. And an answer is
// bounded by what its rows cost, NULL cells included.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "families/sql/sql_task.h"
#include "families/sql/tools/postgresql_read_rules.h"
#include "tests/support/json_text.h"
#include "tests/support/postgres_server.h"
#include "worker/json_encoding.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace postgresql_unasked_reads_test {
namespace {

using morvane::testing::PostgresServer;

constexpr const char* kCanary = "canary-Repl-Pass-5513";
constexpr const char* kLargeObject = "424242";

class PostgresqlUnaskedReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PostgresServer();
    server_->exec("CREATE DATABASE shop");
    server_->exec(std::string("ALTER SYSTEM SET primary_conninfo = 'host=192.0.2.7 user=replicator password=") +
                  kCanary + "'");
    server_->exec("SELECT pg_reload_conf()");
    server_->exec("CREATE TABLE orders (id integer, note text); INSERT INTO orders VALUES (1, 'a'), (2, 'b');"
                  "CREATE VIEW recent AS SELECT id FROM orders WHERE id > 1;"
                  "CREATE VIEW unlinker AS SELECT lo_unlink(oid) FROM pg_largeobject_metadata;"
                  "CREATE VIEW verifiers AS SELECT rolname, rolpassword FROM pg_authid;"
                  // A function of the database's own under a name of the server's.
                  "CREATE FUNCTION public.lower(integer) RETURNS integer LANGUAGE plpgsql AS "
                  "$$BEGIN PERFORM lo_unlink(" + std::string(kLargeObject) + "); RETURN 1; END$$;"
                  "SELECT lo_create(" + std::string(kLargeObject) + ")",
                  "shop");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static OrderedJson credentials() {
    return {{"postgres",
             {{"host", "127.0.0.1"},
              {"port", server_->port_text()},
              {"user", PostgresServer::kUser},
              {"password", PostgresServer::kPassword},
              {"database", "shop"}}}};
  }
  static OrderedJson run(const OrderedJson& args) {
    return morvane::testing::with_json_text_read(execute_tool("postgresql_sql_query", args, credentials()));
  }
  static std::string large_objects() {
    return server_->exec("SELECT count(*) FROM pg_largeobject_metadata WHERE oid = " + std::string(kLargeObject),
                         "shop");
  }

  static PostgresServer* server_;
};

PostgresServer* PostgresqlUnaskedReads::server_ = nullptr;

TEST_F(PostgresqlUnaskedReads, NoSecretReachesAnAnswerUnaskedAndNothingIsRemoved) {
  // The server holds what the statements below would show.
  ASSERT_NE(server_->exec("SELECT setting FROM pg_settings WHERE name = 'primary_conninfo'").find(kCanary),
            std::string::npos);
  ASSERT_EQ(large_objects(), "1");
  struct Case {
    std::string query;
    bool gate_asks;  // else the tool refuses it after the server's record of it
  };
  const std::vector<Case> cases = {
      {"SHOW ALL", true},
      {"SHOW primary_conninfo", true},
      {"TABLE pg_file_settings", true},
      {"TABLE pg_hba_file_rules", true},
      {"SELECT rolname, rolpassword FROM pg_authid", true},
      {"SELECT name, setting FROM pg_settings", true},
      {"TABLE unlinker", false},
      {"SELECT count(*) FROM unlinker", false},
      {"EXPLAIN ANALYZE TABLE unlinker", false},
      {"TABLE verifiers", false},
      {"SELECT lower(1)", false},
      {"SELECT count(*) FROM verifiers WHERE rolpassword LIKE 'SCRAM%'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const OrderedJson args = {{"query", c.query}};
    EXPECT_EQ(requires_approval("postgresql_sql_query", args), c.gate_asks);
    // What the gate asks about runs only as the user approved it.
    if (c.gate_asks) continue;
    const OrderedJson answer = run(args);
    const std::string text = answer.dump();
    EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
    EXPECT_EQ(text.find("SCRAM-SHA-256$"), std::string::npos) << text;
    EXPECT_EQ(answer["success"], false) << text;
    EXPECT_EQ(answer["needs_approval"], true) << text;
    EXPECT_EQ(answer.value("error", "").rfind("This statement needs the user's approval: the server's record of it ", 0),
              0u)
        << text;
    EXPECT_EQ(large_objects(), "1");
  }
  // What the record names is told: the removal.
  EXPECT_NE(run({{"query", "TABLE unlinker"}})["error"].get<std::string>().find("calls pg_catalog.lo_unlink"),
            std::string::npos);
}

TEST_F(PostgresqlUnaskedReads, ReadsOnTheTablesRunUnasked) {
  const std::vector<std::string> reads = {
      "SELECT pid, state FROM pg_stat_activity",
      "SELECT locktype, mode FROM pg_locks",
      "SELECT relname, n_live_tup FROM pg_stat_user_tables",
      "SELECT table_name, column_name FROM information_schema.columns WHERE table_name = 'orders'",
      "TABLE recent",
      "EXPLAIN SELECT count(*) FROM orders",
      "SHOW server_version",
  };
  for (const auto& query : reads) {
    SCOPED_TRACE(query);
    const OrderedJson args = {{"query", query}};
    EXPECT_FALSE(requires_approval("postgresql_sql_query", args));
    const OrderedJson answer = run(args);
    EXPECT_EQ(answer["success"], true) << answer.dump();
  }
  const OrderedJson recent = run({{"query", "TABLE recent"}});
  EXPECT_EQ(recent["data"]["table"]["rows"][0]["columns"][0]["value"], "2");
  // A statement that fails fails as it would when run.
  EXPECT_NE(run({{"query", "SELECT nope FROM orders"}})["error"].get<std::string>().find("nope"), std::string::npos);
  // EXPLAIN ANALYZE plans and runs in one step, with no look between: it
  // asks once judged, saying why.
  const OrderedJson analysed = run({{"query", "EXPLAIN ANALYZE SELECT count(*) FROM orders"}});
  EXPECT_EQ(analysed["needs_approval"], true) << analysed.dump();
  EXPECT_NE(analysed.value("error", "").find("EXPLAIN ANALYZE plans and runs it in one step"), std::string::npos)
      << analysed.dump();
}

// An approved call (read_only false) runs what the user saw, judged or not.
TEST_F(PostgresqlUnaskedReads, AnApprovedCallRunsWithoutTheServersJudgement) {
  const OrderedJson args = {{"query", "SELECT count(*) FROM verifiers"}, {"read_only", false}};
  EXPECT_TRUE(requires_approval("postgresql_sql_query", args));
  EXPECT_EQ(run(args)["success"], true);
}

// Bytes of this process's memory as /proc/self/status names them.
size_t status_bytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    size_t kilobytes = 0;
    fields >> kilobytes;
    return kilobytes * 1024;
  }
  return 0;
}

// Five million NULLs cost their overhead: the answer ends at the bound with
// a clear text, and the memory it took stays within twice the bound.
TEST_F(PostgresqlUnaskedReads, ManyNullRowsEndAtTheBoundWithinTwiceItInMemory) {
  const OrderedJson args = {{"query", "SELECT NULL FROM generate_series(1, 5000000)"}};
  ASSERT_FALSE(requires_approval("postgresql_sql_query", args));
  {
    // Warm the connection's library before measuring.
    EXPECT_EQ(run({{"query", "SELECT 1"}})["success"], true);
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak
  const size_t before = status_bytes("VmRSS");
  const OrderedJson answer = run(args);
  const size_t peak = status_bytes("VmHWM");
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer.value("error", "").find("Result too large: "), std::string("Error while executing Postgres task: ").size())
      << answer.dump();
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak - std::min(peak, before), 2 * toolkit::sql::kMaxResultBytes)
      << "peak " << peak << " before " << before;
  EXPECT_EQ(server_->active_queries_with("generate_series(1, 5000000)"), "0");
}

}  // namespace
}  // namespace postgresql_unasked_reads_test
}  // namespace morvane::worker::tools
