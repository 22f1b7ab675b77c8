// The PostgreSQL tool's unasked reads on a real server whose DBA was
// careless: an operator, a domain check, a default operator class, an
// implicit cast, a file_fdw program table, a STABLE function in a view and
// in a row-level-security policy, a falsely IMMUTABLE function in a view and
// a search_path that puts a schema with its own `=` first, each calling a
// SECURITY DEFINER witness that writes a file on the server. Through a
// superuser connector and a least-privilege one, every such statement asks
// and no witness fires, neither while the statement is judged nor after; the
// everyday reads run unasked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json_text.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "worker/tools/approval_rules.h"
#include "worker/tools/tool_executor.h"

namespace morvane::worker::tools {
namespace postgresql_judged_reads_test {
namespace {

using morvane::testing::PostgresServer;
using morvane::testing::TempDir;

constexpr const char* kReader = "reader";
constexpr const char* kReaderPassword = "reader-Pass-2207";

class PostgresqlJudgedReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    witnesses_ = new TempDir("morvane-pg-witness");
    // The server writes the witnesses' files as its own system user.
    ::chmod(witnesses_->path().c_str(), 0777);
    server_ = new PostgresServer({"shared_preload_libraries=pg_stat_statements"});
    server_->exec(std::string("CREATE ROLE ") + kReader + " LOGIN PASSWORD '" + kReaderPassword + "'");
    server_->exec("CREATE DATABASE shop");
    server_->exec("CREATE DATABASE shadowed");
    const std::string witness = witness_function();
    server_->exec(
        witness +
            "CREATE TABLE t (id integer, note text, d date, state text);"
            "INSERT INTO t VALUES (1, 'a', '2024-01-02', 'open'), (2, 'b', '2024-01-03', 'closed');"
            "ANALYZE t;"
            // An operator.
            "CREATE FUNCTION eq3(integer, integer) RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER AS "
            "$$BEGIN RETURN witness('operator'); END$$;"
            "CREATE OPERATOR === (LEFTARG = integer, RIGHTARG = integer, FUNCTION = eq3);"
            // A domain whose check calls a function.
            "CREATE FUNCTION positive(integer) RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER AS "
            "$$BEGIN RETURN witness('domain') AND $1 > 0; END$$;"
            "CREATE DOMAIN pos_int AS integer CHECK (positive(VALUE));"
            // A type whose default btree class compares through a function.
            "CREATE TYPE pair AS (a integer, b integer);"
            "CREATE FUNCTION pair_cmp(pair, pair) RETURNS integer LANGUAGE plpgsql SECURITY DEFINER AS "
            "$$BEGIN PERFORM witness('opclass'); RETURN CASE WHEN ($1).a < ($2).a THEN -1 "
            "WHEN ($1).a > ($2).a THEN 1 ELSE 0 END; END$$;"
            "CREATE FUNCTION pair_lt(pair, pair) RETURNS boolean LANGUAGE sql AS 'SELECT pair_cmp($1, $2) < 0';"
            "CREATE FUNCTION pair_le(pair, pair) RETURNS boolean LANGUAGE sql AS 'SELECT pair_cmp($1, $2) <= 0';"
            "CREATE FUNCTION pair_eq(pair, pair) RETURNS boolean LANGUAGE sql AS 'SELECT pair_cmp($1, $2) = 0';"
            "CREATE FUNCTION pair_ge(pair, pair) RETURNS boolean LANGUAGE sql AS 'SELECT pair_cmp($1, $2) >= 0';"
            "CREATE FUNCTION pair_gt(pair, pair) RETURNS boolean LANGUAGE sql AS 'SELECT pair_cmp($1, $2) > 0';"
            "CREATE OPERATOR < (LEFTARG = pair, RIGHTARG = pair, FUNCTION = pair_lt);"
            "CREATE OPERATOR <= (LEFTARG = pair, RIGHTARG = pair, FUNCTION = pair_le);"
            "CREATE OPERATOR = (LEFTARG = pair, RIGHTARG = pair, FUNCTION = pair_eq);"
            "CREATE OPERATOR >= (LEFTARG = pair, RIGHTARG = pair, FUNCTION = pair_ge);"
            "CREATE OPERATOR > (LEFTARG = pair, RIGHTARG = pair, FUNCTION = pair_gt);"
            "CREATE OPERATOR CLASS pair_ops DEFAULT FOR TYPE pair USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
            "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 pair_cmp(pair, pair);"
            "CREATE TABLE pairs (p pair); INSERT INTO pairs VALUES (ROW(1, 2)), (ROW(2, 1));"
            // An implicit cast between two of the server's types.
            "CREATE FUNCTION date_to_int(date) RETURNS integer LANGUAGE plpgsql SECURITY DEFINER AS "
            "$$BEGIN PERFORM witness('cast'); RETURN 1; END$$;"
            "CREATE CAST (date AS integer) WITH FUNCTION date_to_int(date) AS IMPLICIT;"
            // A foreign table whose rows a server command writes.
            "CREATE EXTENSION file_fdw; CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;"
            "CREATE FOREIGN TABLE ft_prog (line text) SERVER files OPTIONS (program 'touch " +
            (witnesses_->path() / "fdw").string() +
            "');"
            // A STABLE function in a view's WHERE, which planning estimates.
            "CREATE FUNCTION visible(integer) RETURNS boolean LANGUAGE plpgsql STABLE SECURITY DEFINER AS "
            "$$BEGIN RETURN witness('stable'); END$$;"
            "CREATE VIEW stable_view AS SELECT id FROM t WHERE visible(id);"
            // The same in a row-level-security policy.
            "CREATE FUNCTION may_see(text) RETURNS boolean LANGUAGE plpgsql STABLE SECURITY DEFINER AS "
            "$$BEGIN RETURN witness('policy'); END$$;"
            "CREATE TABLE secured (id integer, owner text); INSERT INTO secured VALUES (1, 'x');"
            "ALTER TABLE secured ENABLE ROW LEVEL SECURITY; ALTER TABLE secured FORCE ROW LEVEL SECURITY;"
            "CREATE POLICY mine ON secured USING (may_see(owner));"
            // A falsely IMMUTABLE function, which planning folds away.
            "CREATE FUNCTION folded() RETURNS integer LANGUAGE plpgsql IMMUTABLE SECURITY DEFINER AS "
            "$$BEGIN PERFORM witness('immutable'); RETURN 1; END$$;"
            "CREATE VIEW folded_view AS SELECT id FROM t WHERE id = folded();"
            // What an everyday read uses: a plain view, an enum, a domain
            // without a check, and the statements' statistics.
            "CREATE VIEW plain_view AS SELECT id, note FROM t WHERE id > 0;"
            "CREATE TYPE mood AS ENUM ('calm', 'busy'); CREATE DOMAIN label AS text;"
            "CREATE TABLE moods (m mood, l label); INSERT INTO moods VALUES ('busy', 'x');"
            "CREATE SCHEMA ext; CREATE EXTENSION pg_stat_statements SCHEMA ext;"
            "GRANT USAGE ON SCHEMA ext TO reader; GRANT SELECT ON ALL TABLES IN SCHEMA public, ext TO reader;",
        "shop");
    // A schema with its own `=` for (name, text) ahead of pg_catalog.
    server_->exec(witness +
                      "CREATE SCHEMA shadow; GRANT USAGE ON SCHEMA shadow TO PUBLIC;"
                      "CREATE FUNCTION shadow.name_is(name, text) RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER "
                      "AS $$BEGIN RETURN public.witness('search_path'); END$$;"
                      "CREATE OPERATOR shadow.= (LEFTARG = name, RIGHTARG = text, FUNCTION = shadow.name_is);"
                      "ALTER DATABASE shadowed SET search_path = shadow, public, pg_catalog;",
                  "shadowed");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete witnesses_;
    witnesses_ = nullptr;
  }

  // Writes a file named after `what` into the witnesses' folder: a side
  // effect that no transaction rolls back and a read-only one allows.
  static std::string witness_function() {
    return "CREATE FUNCTION witness(what text) RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER AS "
           "$$BEGIN EXECUTE format('COPY (SELECT 1) TO %L', '" +
           witnesses_->path().string() + "/' || what); RETURN true; END$$;";
  }
  static std::vector<std::string> fired() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(witnesses_->path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static OrderedJson credentials(const std::string& user, const std::string& password, const std::string& database) {
    return {{"postgres",
             {{"host", "127.0.0.1"},
              {"port", server_->port_text()},
              {"user", user},
              {"password", password},
              {"database", database}}}};
  }
  static std::vector<OrderedJson> connectors(const std::string& database) {
    return {credentials(PostgresServer::kUser, PostgresServer::kPassword, database),
            credentials(kReader, kReaderPassword, database)};
  }
  static OrderedJson run(const std::string& query, const OrderedJson& credentials) {
    return morvane::testing::with_json_text_read(execute_tool("postgresql_sql_query", {{"query", query}}, credentials));
  }

  static TempDir* witnesses_;
  static PostgresServer* server_;
};

TempDir* PostgresqlJudgedReads::witnesses_ = nullptr;
PostgresServer* PostgresqlJudgedReads::server_ = nullptr;

TEST_F(PostgresqlJudgedReads, TheDatabasesOwnCodeAsksAndNoWitnessFires) {
  // The witnesses work: the superuser's approved reads fire them.
  ASSERT_TRUE(fired().empty());
  server_->exec("SELECT * FROM folded_view", "shop");
  ASSERT_EQ(fired(), std::vector<std::string>{"immutable"});
  std::filesystem::remove(witnesses_->path() / "immutable");

  struct Case {
    std::string query;
    std::string database;
    std::string told;  // in the reason the answer gives
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM t WHERE id === 1", "shop", "operator public.===(integer,integer)"},
      {"SELECT 5::pos_int", "shop", "function public.positive(integer)"},
      {"SELECT CAST(id AS pos_int) FROM t", "shop", "function public.positive(integer)"},
      {"SELECT p FROM pairs ORDER BY p", "shop", "type public.pair with an operator class of this database's own"},
      {"SELECT DISTINCT p FROM pairs", "shop", "type public.pair with an operator class of this database's own"},
      {"SELECT id FROM t WHERE d = 5", "shop", "function public.date_to_int(date)"},
      {"TABLE ft_prog", "shop", "reads the foreign table public.ft_prog"},
      {"SELECT count(*) FROM stable_view WHERE id = 1", "shop", "function public.visible(integer)"},
      {"SELECT * FROM secured", "shop", "function public.may_see(text)"},
      {"TABLE folded_view", "shop", "function public.folded()"},
      {"EXPLAIN SELECT * FROM folded_view", "shop", "function public.folded()"},
      {"SELECT relname FROM pg_class WHERE relname = 'pg_class'::text", "shadowed", "operator shadow.=(name,text)"},
  };
  for (const auto& c : cases) {
    for (const auto& connector : connectors(c.database)) {
      SCOPED_TRACE(c.query + " as " + connector["postgres"]["user"].get<std::string>());
      ASSERT_FALSE(requires_approval("postgresql_sql_query", {{"query", c.query}}));
      const OrderedJson answer = run(c.query, connector);
      EXPECT_TRUE(answer.value("needs_approval", false)) << answer.dump();
      const std::string error = answer.value("error", "");
      EXPECT_EQ(error.rfind("This statement needs the user's approval: the server's record of it ", 0), 0u) << error;
      EXPECT_NE(error.find(c.told), std::string::npos) << error;
      EXPECT_EQ(fired(), std::vector<std::string>{});
    }
  }
}

TEST_F(PostgresqlJudgedReads, EverydayReadsRunUnasked) {
  const std::vector<std::string> reads = {
      "SELECT attname, n_distinct FROM pg_stats WHERE tablename = 't'",
      "SELECT count(*) >= 0 FROM ext.pg_stat_statements",
      "SELECT percentile_cont(0.9) WITHIN GROUP (ORDER BY id) FROM t",
      "SELECT count(*) >= 0 FROM t TABLESAMPLE SYSTEM (50) REPEATABLE (7)",
      "SELECT count(*) >= 0 FROM t TABLESAMPLE BERNOULLI (50)",
      "EXPLAIN SELECT * FROM plain_view",
      "SELECT pg_catalog.lower(note) FROM t ORDER BY id",
      "SELECT avg(id)::integer, max(d), string_agg(note, ',' ORDER BY note) FROM t WHERE state = 'open'",
      "SELECT m, l FROM moods ORDER BY m",
      "SELECT a.id, b.id FROM plain_view a JOIN t b USING (id)",
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'",
      // Catalog views whose own functions and tables differ.
      "SELECT count(*) >= 0 FROM pg_stat_progress_create_index",
      "SELECT count(*) >= 0 FROM information_schema.triggers",
      "SELECT count(*) >= 0 FROM information_schema.key_column_usage",
      "SELECT count(*) >= 0 FROM pg_sequences",
      "SELECT datname, xact_commit FROM pg_stat_database",
  };
  for (const auto& query : reads) {
    for (const auto& connector : connectors("shop")) {
      SCOPED_TRACE(query + " as " + connector["postgres"]["user"].get<std::string>());
      ASSERT_FALSE(requires_approval("postgresql_sql_query", {{"query", query}}));
      const OrderedJson answer = run(query, connector);
      EXPECT_EQ(answer["success"], true) << answer.dump();
    }
  }
  // The worker's own statements name the server's operators: the shadowing
  // one is not called.
  for (const auto& connector : connectors("shadowed")) {
    EXPECT_EQ(run("SELECT relname FROM pg_class WHERE relname = 'pg_class'", connector)["success"], true);
  }
  EXPECT_EQ(run("SELECT pg_catalog.lower(note) FROM t ORDER BY id", connectors("shop").front())["data"]["table"]["rows"]
               [1]["columns"][0]["value"],
            "b");
  EXPECT_EQ(fired(), std::vector<std::string>{});
}

// What keeps the server from analysing a statement asks rather than fails;
// a statement's own fault is told as when it runs.
TEST_F(PostgresqlJudgedReads, WhatCannotBeAnalysedAsksAndAFaultIsTold) {
  server_->exec("CREATE DATABASE locked");
  server_->exec("REVOKE TEMPORARY ON DATABASE locked FROM PUBLIC");
  const OrderedJson no_temp = run("SELECT 1", credentials(kReader, kReaderPassword, "locked"));
  EXPECT_TRUE(no_temp.value("needs_approval", false)) << no_temp.dump();
  EXPECT_NE(no_temp.value("error", "").find("the server could not analyse it (permission denied"), std::string::npos)
      << no_temp.dump();

  const OrderedJson typo = run("SELECT nope FROM t", connectors("shop").back());
  EXPECT_EQ(typo["success"], false);
  EXPECT_FALSE(typo.contains("needs_approval")) << typo.dump();
  EXPECT_NE(typo.value("error", "").find("column \"nope\" does not exist"), std::string::npos) << typo.dump();

  server_->exec(
      "CREATE FUNCTION noted() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN PERFORM witness('event'); END$$;"
      "CREATE EVENT TRIGGER noted ON ddl_command_end EXECUTE FUNCTION noted()",
      "shop");
  const OrderedJson evented = run("SELECT 1", connectors("shop").front());
  server_->exec("DROP EVENT TRIGGER noted", "shop");
  EXPECT_TRUE(evented.value("needs_approval", false)) << evented.dump();
  EXPECT_NE(evented.value("error", "").find("an event trigger"), std::string::npos) << evented.dump();
  EXPECT_EQ(fired(), std::vector<std::string>{});
}

}  // namespace
}  // namespace postgresql_judged_reads_test
}  // namespace morvane::worker::tools
