// The PostgreSQL tool's unasked reads on a real server whose DBA was
// careless: an operator, a domain check, a default operator class, an
// implicit cast, a file_fdw program table, a STABLE function in a view and
// in a row-level-security policy, a falsely IMMUTABLE function in a view, in
// a partial index's predicate, an expression index, an extended statistics
// object, a partition key and a child's check, an ordinary btree class on a
// partition key and as a type's default reached through arrays and rows,
// literals read through a domain's check, types written with a modifier
// whose input function is the DBA's, and a search_path that puts a schema
// with its own `=` and its own `timestamptz` first, each calling a SECURITY
// DEFINER witness that writes a file on the server. Through a superuser connector and a
// least-privilege one, every such statement asks and no witness fires,
// neither while the statement is judged nor after, nor when a second session
// changes the database between judging and running; the everyday reads run
// unasked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "families/sql/postgres_db_processor.h"
#include "families/sql/tools/postgresql_uses.h"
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
            // ...and in a policy for another role only.
            "CREATE ROLE auditors; CREATE TABLE audited (id integer); INSERT INTO audited VALUES (1);"
            "ALTER TABLE audited ENABLE ROW LEVEL SECURITY;"
            "CREATE POLICY theirs ON audited TO auditors USING (may_see('x'));"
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
            // What the planner reads and folds of a table: a partial index's
            // predicate, an expression index, expression statistics, a
            // partition key and a child's check, each calling a falsely
            // IMMUTABLE function.
            "CREATE FUNCTION imm(what text) RETURNS integer LANGUAGE plpgsql IMMUTABLE SECURITY DEFINER AS "
            "$$BEGIN PERFORM witness(what); RETURN 5; END$$;"
            "CREATE TABLE t_pidx (id integer); INSERT INTO t_pidx VALUES (1), (7);"
            "CREATE INDEX ON t_pidx (id) WHERE id > imm('pidx');"
            "CREATE TABLE t_eidx (id integer); INSERT INTO t_eidx VALUES (5);"
            "CREATE INDEX ON t_eidx ((id + imm('eidx')));"
            "CREATE TABLE t_stx (id integer, n integer); INSERT INTO t_stx VALUES (1, 2);"
            "CREATE STATISTICS t_stx_s ON (id + imm('stx')), n FROM t_stx; ANALYZE t_stx;"
            "CREATE TABLE t_pexpr (id integer) PARTITION BY RANGE ((id + imm('pexpr')));"
            "CREATE TABLE t_pexpr_1 PARTITION OF t_pexpr FOR VALUES FROM (0) TO (100);"
            "CREATE TABLE t_inh (id integer); CREATE TABLE t_inh_c (CHECK (id > imm('child'))) INHERITS (t_inh);"
            // Literals the server reads while it analyses a statement: a row,
            // an array and a range holding a domain whose check calls the
            // witness, and a check that moves a sequence.
            "CREATE TYPE t_row AS (a pos_int, b text);"
            "CREATE TABLE t_arr (arr pos_int[]);"
            "CREATE TYPE posrange AS RANGE (subtype = pos_int);"
            "CREATE SEQUENCE moved; CREATE DOMAIN counted AS integer CHECK (nextval('moved') > 0);"
            // A type whose modifier input function calls the witness, which
            // runs wherever the server reads `tm(3)` as a type, a string
            // read as a regtype too.
            "CREATE FUNCTION tm_modifier(cstring[]) RETURNS integer LANGUAGE plpgsql SECURITY DEFINER AS "
            "$$BEGIN PERFORM witness('typmod_string'); RETURN 0; END$$;"
            "CREATE TYPE tm; CREATE FUNCTION tm_in(cstring) RETURNS tm LANGUAGE internal IMMUTABLE STRICT AS 'int4in';"
            "CREATE FUNCTION tm_out(tm) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS 'int4out';"
            "CREATE TYPE tm (INPUT = tm_in, OUTPUT = tm_out, LIKE = integer, TYPMOD_IN = tm_modifier);"
            // A type that subscripts as an array does but reads with
            // functions of its own, the same modifier input function too
            // (only a superuser's edit of the catalog makes one).
            "CREATE TYPE tma; CREATE FUNCTION tma_in(cstring, oid, integer) RETURNS tma LANGUAGE internal "
            "IMMUTABLE STRICT AS 'array_in';"
            "CREATE FUNCTION tma_out(tma) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS 'array_out';"
            "CREATE TYPE tma (INPUT = tma_in, OUTPUT = tma_out, INTERNALLENGTH = VARIABLE, STORAGE = extended, "
            "TYPMOD_IN = tm_modifier);"
            "UPDATE pg_catalog.pg_type SET typsubscript = 'pg_catalog.array_subscript_handler'::pg_catalog.regproc, "
            "typelem = 'integer'::pg_catalog.regtype WHERE oid = 'tma'::pg_catalog.regtype;"
            // What reading does not run: an INSERT rule, a materialized
            // view's query, built-in expressions in indexes and partition
            // keys, a domain checked by the server's own functions.
            "CREATE TABLE ruled (id integer); INSERT INTO ruled VALUES (1);"
            "CREATE RULE noted AS ON INSERT TO ruled DO ALSO SELECT witness('rule');"
            "CREATE FUNCTION doubled(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1 * 2';"
            "CREATE MATERIALIZED VIEW doubles AS SELECT id, doubled(id) AS twice FROM t;"
            "CREATE INDEX ON t (lower(note)); CREATE INDEX ON t (id) WHERE state <> 'gone';"
            "CREATE TABLE parts (id integer, at date) PARTITION BY RANGE ((date_trunc('month', at::timestamp)));"
            "CREATE TABLE parts_1 PARTITION OF parts FOR VALUES FROM ('2024-01-01') TO ('2024-02-01');"
            "INSERT INTO parts VALUES (1, '2024-01-05');"
            "CREATE DOMAIN mail AS text CHECK (VALUE ~ '@'); CREATE TABLE mails (m mail[]);"
            "INSERT INTO mails VALUES ('{a@b}');"
            // Views a second session swaps for one that calls the witness.
            "CREATE VIEW inner_v AS SELECT id FROM t; CREATE VIEW outer_v AS SELECT id FROM inner_v;"
            "GRANT USAGE ON SCHEMA ext TO reader; GRANT SELECT ON ALL TABLES IN SCHEMA public, ext TO reader;",
        "shop");
    // Operator classes of the DBA's own: an ordinary btree class on a
    // partition key, and a default btree class for the server's point.
    server_->exec("CREATE DATABASE classes");
    server_->exec(
        witness +
            "CREATE FUNCTION int_cmp(integer, integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE SECURITY DEFINER "
            "AS $$BEGIN PERFORM witness('popc'); RETURN btint4cmp($1, $2); END$$;"
            "CREATE OPERATOR CLASS int_witness_ops FOR TYPE integer USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
            "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 int_cmp(integer, integer);"
            "CREATE TABLE t_popc (id integer) PARTITION BY RANGE (id int_witness_ops);"
            "CREATE TABLE t_popc_1 PARTITION OF t_popc FOR VALUES FROM (0) TO (10);"
            "CREATE TABLE t_popc_2 PARTITION OF t_popc FOR VALUES FROM (10) TO (20);"
            "CREATE FUNCTION point_cmp(point, point) RETURNS integer LANGUAGE plpgsql IMMUTABLE SECURITY DEFINER AS "
            "$$BEGIN PERFORM witness('point'); RETURN CASE WHEN $1[0] < $2[0] THEN -1 WHEN $1[0] > $2[0] THEN 1 "
            "ELSE 0 END; END$$;"
            "CREATE FUNCTION point_lt(point, point) RETURNS boolean LANGUAGE sql AS 'SELECT point_cmp($1, $2) < 0';"
            "CREATE FUNCTION point_le(point, point) RETURNS boolean LANGUAGE sql AS 'SELECT point_cmp($1, $2) <= 0';"
            "CREATE FUNCTION point_eq(point, point) RETURNS boolean LANGUAGE sql AS 'SELECT point_cmp($1, $2) = 0';"
            "CREATE FUNCTION point_ge(point, point) RETURNS boolean LANGUAGE sql AS 'SELECT point_cmp($1, $2) >= 0';"
            "CREATE FUNCTION point_gt(point, point) RETURNS boolean LANGUAGE sql AS 'SELECT point_cmp($1, $2) > 0';"
            "CREATE OPERATOR < (LEFTARG = point, RIGHTARG = point, FUNCTION = point_lt);"
            "CREATE OPERATOR <= (LEFTARG = point, RIGHTARG = point, FUNCTION = point_le);"
            "CREATE OPERATOR = (LEFTARG = point, RIGHTARG = point, FUNCTION = point_eq);"
            "CREATE OPERATOR >= (LEFTARG = point, RIGHTARG = point, FUNCTION = point_ge);"
            "CREATE OPERATOR > (LEFTARG = point, RIGHTARG = point, FUNCTION = point_gt);"
            "CREATE OPERATOR CLASS point_witness_ops DEFAULT FOR TYPE point USING btree AS OPERATOR 1 <, "
            "OPERATOR 2 <=, OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 point_cmp(point, point);"
            "CREATE TABLE tp (p point, pa point[]);"
            "INSERT INTO tp VALUES (point(1, 2), ARRAY[point(1, 2)]), (point(2, 1), ARRAY[point(2, 1)]);"
            "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader;",
        "classes");
    // A schema with its own `=` for (name, text) ahead of pg_catalog.
    server_->exec(witness +
                      "CREATE SCHEMA shadow; GRANT USAGE ON SCHEMA shadow TO PUBLIC;"
                      "CREATE FUNCTION shadow.name_is(name, text) RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER "
                      "AS $$BEGIN RETURN public.witness('search_path'); END$$;"
                      "CREATE OPERATOR shadow.= (LEFTARG = name, RIGHTARG = text, FUNCTION = shadow.name_is);"
                      "ALTER DATABASE shadowed SET search_path = shadow, public, pg_catalog;"
                      "CREATE TABLE public.things (id integer, note text); INSERT INTO public.things VALUES (1, 'A');"
                      "GRANT SELECT ON public.things TO reader;"
                      // A type of that schema named as one of the server's
                      // that take a modifier, whose modifier input function
                      // calls the witness.
                      "CREATE FUNCTION shadow.stamp_modifier(cstring[]) RETURNS integer LANGUAGE plpgsql "
                      "SECURITY DEFINER AS $$BEGIN PERFORM public.witness('typmod'); RETURN 0; END$$;"
                      "CREATE TYPE shadow.timestamptz;"
                      "CREATE FUNCTION shadow.stamp_in(cstring) RETURNS shadow.timestamptz LANGUAGE internal "
                      "IMMUTABLE STRICT AS 'int4in';"
                      "CREATE FUNCTION shadow.stamp_out(shadow.timestamptz) RETURNS cstring LANGUAGE internal "
                      "IMMUTABLE STRICT AS 'int4out';"
                      "CREATE TYPE shadow.timestamptz (INPUT = shadow.stamp_in, OUTPUT = shadow.stamp_out, "
                      "LIKE = integer, TYPMOD_IN = shadow.stamp_modifier);"
                      // A falsely IMMUTABLE witness, which planning folds.
                      "CREATE FUNCTION public.folded_witness(what text) RETURNS boolean LANGUAGE plpgsql IMMUTABLE "
                      "SECURITY DEFINER AS $$BEGIN RETURN public.witness(what); END$$;",
                  "shadowed");
    // Making the DBA's objects ran some of them.
    for (const auto& name : fired()) std::filesystem::remove(witnesses_->path() / name);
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

  static OrderedJson credentials(const std::string& user, const std::string& password, const std::string& database,
                                 const PostgresServer* server = nullptr) {
    return {{"postgres",
             {{"host", "127.0.0.1"},
              {"port", (server != nullptr ? server : server_)->port_text()},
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

  // Statements that reach the DBA's own objects, and what the answer names.
  struct DbaObjectCase {
    std::string query;
    std::string database;
    std::string told;  // in the reason the answer gives
  };
  static std::vector<DbaObjectCase> dba_object_cases() {
    return {
        {"SELECT id FROM t WHERE id === 1", "shop", "operator public.===(integer,integer)"},
        {"SELECT 5::pos_int", "shop", "function public.positive(integer)"},
        {"SELECT CAST(id AS pos_int) FROM t", "shop", "function public.positive(integer)"},
        {"SELECT p FROM pairs ORDER BY p", "shop", "type public.pair with an operator class of this database's own"},
        {"SELECT DISTINCT p FROM pairs", "shop", "type public.pair with an operator class of this database's own"},
        {"SELECT id FROM t WHERE d = 5", "shop", "function public.date_to_int(date)"},
        {"TABLE ft_prog", "shop", "reads the foreign table public.ft_prog"},
        {"SELECT count(*) FROM stable_view WHERE id = 1", "shop", "function public.visible(integer)"},
        {"TABLE folded_view", "shop", "function public.folded()"},
        {"EXPLAIN SELECT * FROM folded_view", "shop", "function public.folded()"},
        {"SELECT relname FROM pg_class WHERE relname = 'pg_class'::text", "shadowed", "operator shadow.=(name,text)"},
        // What the planner reads and folds of a table.
        {"SELECT count(*) FROM t_pidx", "shop", "function public.imm(text)"},
        {"SELECT * FROM t_eidx WHERE id = 5", "shop", "function public.imm(text)"},
        {"SELECT * FROM t_stx WHERE id = 1 AND n = 2", "shop", "function public.imm(text)"},
        {"SELECT * FROM t_pexpr", "shop", "function public.imm(text)"},
        {"SELECT * FROM t_inh", "shop", "function public.imm(text)"},
        {"SELECT * FROM t_popc", "classes", "operator class public.int_witness_ops for access method btree"},
        // A type's default class reached through arrays and rows.
        {"SELECT pa FROM tp ORDER BY pa", "classes", "type point with an operator class of this database's own"},
        {"SELECT DISTINCT pa FROM tp", "classes", "type point with an operator class of this database's own"},
        {"SELECT max(pa) FROM tp", "classes", "type point with an operator class of this database's own"},
        {"SELECT array_position(pa, pa[1]) FROM tp", "classes",
         "type point with an operator class of this database's own"},
        {"SELECT DISTINCT ROW(p, 1) FROM tp", "classes", "type point with an operator class of this database's own"},
        {"SELECT DISTINCT tp FROM tp", "classes", "type point with an operator class of this database's own"},
    };
  }
  // Literals read with the database's own code, and the type told.
  struct LiteralCase {
    std::string query;
    std::string told;
    std::string database = "shop";
    // No literal: the type written with a modifier is what is told.
    bool modified_type_alone = false;
    std::string reason() const {
      return modified_type_alone ? "a type it writes with a modifier may be " + told +
                                       ", a type of this database's own whose code the server runs to read the "
                                       "modifier"
                                 : "a literal in it may be read as " + told +
                                       " or a type holding it, whose reading runs code of this database's own";
    }
  };
  static std::vector<LiteralCase> literal_cases() {
    return {
        {"SELECT '(5,x)'::t_row", "pos_int"},
        {"SELECT '{5}'::pos_int[]", "pos_int"},
        {"SELECT count(*) FROM t_arr WHERE arr = '{6}'", "pos_int"},
        {"SELECT * FROM jsonb_to_record('{\"a\": 5}') AS x(a t_row)", "pos_int"},
        {"SELECT '[1,5)'::posrange", "pos_int"},
        {"SELECT '{1}'::counted[]", "counted"},
        {"SELECT NULL::t_row", "pos_int"},
        // A type written with a modifier whose name the search path finds
        // in a schema of the database's own before the server's: the
        // server would run the type's modifier input function while it
        // analyses the statement.
        {"SELECT 'tm(3)'::regtype", "tm"},
        {"SELECT 'length(tm(3))'::regprocedure", "tm"},
        // The server prints such a type as an array of its element.
        {"SELECT 'tma(3)'::regtype", "integer[]"},
        {"SELECT count(*) FROM pg_sequences WHERE data_type = 'tm(3)'", "tm"},
        {"SELECT now()::timestamptz(0)", "timestamptz", "shadowed", true},
        {"SELECT CAST(now() AS \"timestamptz\"(3))", "timestamptz", "shadowed", true},
        {"SELECT timestamptz(0) '5'", "timestamptz", "shadowed"},
        {"SELECT ARRAY[now()::timestamptz(0)], ROW(1, now()::timestamptz(1))", "timestamptz", "shadowed", true},
        {"SELECT * FROM jsonb_to_record('{\"a\": 5}') AS x(a timestamptz(0))", "timestamptz", "shadowed"},
    };
  }
  // Reads of the tables that run unasked.
  static std::vector<std::string> everyday_reads() {
    return {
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
        // The built-in text search configurations, a table with an INSERT
        // rule, a materialized view of a function of the database's own,
        // indexes and partition keys of the server's own functions, a domain
        // checked by the server's own functions beside a literal.
        "SELECT to_tsvector('english', note) @@ to_tsquery('english', 'a') FROM t",
        "SELECT * FROM ruled",
        "SELECT id, twice FROM doubles",
        "SELECT id FROM t WHERE lower(note) = 'a' AND state <> 'gone'",
        "SELECT count(*) FROM parts WHERE at = '2024-01-05'",
        "SELECT count(*) FROM mails WHERE m = '{x@y}'",
        // The server's own types written with a modifier.
        "SELECT now()::timestamp(0), now()::timestamptz(0), CAST(1.25 AS numeric(4, 1)), 'abc'::varchar(2), "
        "B'101'::bit(3), interval(0) '1.5 s'",
        // No column at all, VALUES, WITH; columns of pseudo-types, which no
        // view may have.
        "SELECT FROM t",
        "VALUES (1, 'a'), (2, 'b')",
        "WITH x AS (SELECT id FROM t) SELECT * FROM x -- the last words",
        "SELECT ROW(id, note), most_common_vals FROM t, pg_stats WHERE tablename = 't' AND attname = 'note'",
    };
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

  for (const auto& c : dba_object_cases()) {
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

// Literals the server reads with the database's own code while it analyses
// a statement ask before it analyses anything.
TEST_F(PostgresqlJudgedReads, LiteralsReadWithTheDatabasesCodeAskBeforeAnalysis) {
  const std::string moved_before = server_->exec("SELECT last_value || ' ' || is_called FROM moved", "shop");
  for (const auto& c : literal_cases()) {
    for (const auto& connector : connectors(c.database)) {
      SCOPED_TRACE(c.query + " as " + connector["postgres"]["user"].get<std::string>());
      ASSERT_FALSE(requires_approval("postgresql_sql_query", {{"query", c.query}}));
      const OrderedJson answer = run(c.query, connector);
      EXPECT_TRUE(answer.value("needs_approval", false)) << answer.dump();
      EXPECT_EQ(answer.value("error", "").rfind("This statement needs the user's approval: " + c.reason(), 0), 0u)
          << answer.dump();
      EXPECT_EQ(fired(), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(server_->exec("SELECT last_value || ' ' || is_called FROM moved", "shop"), moved_before);
}

// The literal screen's cheap start answers no row only where the whole
// screen answers nothing: names of the server's own alone, or relations
// whose columns are all of the server's types. A type of the database's
// own, named or held by a column of a relation named, goes on to the whole
// screen, which tells the types whose reading runs the database's code.
TEST_F(PostgresqlJudgedReads, TheLiteralScreenGoesOnWhereverItMayAnswer) {
  struct Case {
    std::vector<std::string> names;
    bool starts;
    std::string screened;
  };
  const std::vector<Case> cases = {
      {{"relname", "pg_class"}, false, ""},
      // A table's own row type, and a row type, whose columns are all of the
      // server's types.
      {{"t", "id", "note", "state"}, false, ""},
      {{"pair"}, false, ""},
      {{"tablename", "pg_stats", "attname"}, false, ""},
      // Types of the database's own that read no code: the screen clears
      // them.
      {{"mood"}, true, ""},
      {{"moods", "m"}, true, ""},
      {{"mails"}, true, ""},
      {{"pairs"}, true, ""},
      {{"pos_int"}, true, "pos_int"},
      {{"x", "t_arr", "arr"}, true, "pos_int"},
      {{"t_row"}, true, "pos_int"},
      {{"posrange"}, true, "pos_int"},
      {{"counted"}, true, "counted"},
      // An array's subscripting with reading of its own.
      {{"tma"}, true, "integer[]"},
  };
  auto with_names = [](std::string_view query, const std::vector<std::string>& names) {
    std::string text(query);
    const std::string value = "'" + names_parameter(names) + "'";
    for (std::size_t at = text.find("$1"); at != std::string::npos; at = text.find("$1", at + value.size())) {
      text.replace(at, 2, value);
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(names_parameter(c.names));
    EXPECT_EQ(server_->exec(with_names(literal_types_start_query(), c.names), "shop") == "t", c.starts);
    EXPECT_EQ(server_->exec(with_names(literal_types_query(), c.names), "shop"), c.screened);
  }
}

TEST_F(PostgresqlJudgedReads, EverydayReadsRunUnasked) {
  for (const auto& query : everyday_reads()) {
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
  // The judged view answers in the statement's order and with its column
  // names, the same name twice included.
  const OrderedJson pair = run("SELECT b.id, a.id FROM plain_view a JOIN t b USING (id) ORDER BY 1 DESC",
                               connectors("shop").back());
  const OrderedJson& rows = pair["data"]["table"]["rows"];
  ASSERT_EQ(rows.size(), 2u) << pair.dump();
  EXPECT_EQ(rows[0]["columns"][0]["name"], "id");
  EXPECT_EQ(rows[0]["columns"][1]["name"], "id");
  EXPECT_EQ(rows[0]["columns"][0]["value"], "2");
  EXPECT_EQ(rows[1]["columns"][1]["value"], "1");
  // Policies do not bind a superuser: the superuser's read of the secured
  // table runs, the reader's asks.
  EXPECT_EQ(run("SELECT count(*) FROM secured", connectors("shop").front())["success"], true);
  const OrderedJson secured = run("SELECT count(*) FROM secured", connectors("shop").back());
  EXPECT_NE(secured.value("error", "").find("function public.may_see(text)"), std::string::npos) << secured.dump();
  // Nor a policy for another role: the reader's read of that table runs (and
  // sees no row).
  const OrderedJson audited = run("SELECT count(*) FROM audited", connectors("shop").back());
  EXPECT_EQ(audited["data"]["table"]["rows"][0]["columns"][0]["value"], "0") << audited.dump();
  EXPECT_EQ(fired(), std::vector<std::string>{});
}

// A second session changes what a read would run while it is judged and
// run, over and over: the read runs what was judged, or asks, or fails, and
// no witness ever fires; for a role without TEMP, judged from the server's
// printed analysis, too.
TEST_F(PostgresqlJudgedReads, ChangesBetweenJudgingAndRunningNeverRunUnjudgedCode) {
  struct Swap {
    std::string database;
    std::string read;
    std::vector<std::string> changes;  // made in turn, over and over
    // The start of a statement the read runs: the first change is made in
    // a transaction left open, and committed once a read waits for a lock
    // while it runs that statement (the change holds one the read needs
    // there). After each change, the next waits for a read to end: a
    // change that waits for the reads' locks would otherwise follow the
    // last at once and leave no read to run. The read that ends next locked
    // its tables after the change (a read that held them held the change
    // off). Any of several starts, as a text array.
    std::string paced_by = "";
  };
  // The catalog walk: sent after its settings where it is not prepared (the
  // printed analysis's), by its own text where it is.
  const std::string walk_starts = "{\"SET LOCAL\",\"WITH RECURSIVE judged\"}";
  server_->exec("CREATE FUNCTION noted_swap() RETURNS event_trigger LANGUAGE plpgsql AS "
                "$$BEGIN PERFORM witness('event_swap'); END$$;"
                "CREATE EVENT TRIGGER noted_swap ON ddl_command_start EXECUTE FUNCTION noted_swap();"
                "ALTER EVENT TRIGGER noted_swap DISABLE;"
                // A comparison that calls the witness from the tool's
                // sessions only (not while an index is built with it).
                "CREATE FUNCTION swap_cmp(integer, integer) RETURNS integer LANGUAGE plpgsql IMMUTABLE "
                "SECURITY DEFINER AS $$BEGIN IF current_setting('application_name') = 'morvane' THEN "
                "PERFORM witness('index_swap'); END IF; RETURN btint4cmp($1, $2); END$$;"
                "CREATE TABLE t_swap (id integer); INSERT INTO t_swap SELECT generate_series(1, 5000);"
                "ANALYZE t_swap; CREATE TABLE t_gate (id integer); INSERT INTO t_gate VALUES (1);"
                "CREATE INDEX t_gate_i ON t_gate (id); GRANT SELECT ON t_swap, t_gate TO reader;"
                // The superuser's transactions keep the snapshot their first
                // statement took, unless the tool says otherwise (the
                // reader's reads here ask while the event trigger exists).
                "ALTER ROLE " + std::string(PostgresServer::kUser) +
                    " IN DATABASE shop SET default_transaction_isolation = 'repeatable read';",
                "shop");
  // An ordinary btree class for integer with that comparison, and an index
  // with it, which serves `id = 5`: made together, and dropped together.
  // Rebuilding the other table's index holds the planner off it (and so
  // off the new index) until the change is committed.
  const std::string indexed =
      "CREATE OPERATOR CLASS int_swap_ops FOR TYPE integer USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
      "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 swap_cmp(integer, integer);"
      "CREATE INDEX t_swap_i ON t_swap (id int_swap_ops); REINDEX INDEX t_gate_i";
  const std::string unindexed = "DROP INDEX t_swap_i; DROP OPERATOR FAMILY int_swap_ops USING btree";
  constexpr const char* kSwapRead = "SELECT s.id FROM t_gate g, t_swap s WHERE g.id = 1 AND s.id = 5";
  const std::string kWalkGate = "LOCK TABLE pg_catalog.pg_inherits IN ACCESS EXCLUSIVE MODE";
  // The witness works: with the index made, the read run as approved uses
  // it and fires the witness.
  {
    server_->exec(indexed, "shop");
    const OrderedJson approved = morvane::testing::with_json_text_read(
        execute_tool("postgresql_sql_query", {{"query", kSwapRead}, {"read_only", false}},
                     connectors("shop").front()));
    ASSERT_EQ(approved["success"], true) << approved.dump();
    ASSERT_EQ(fired(), std::vector<std::string>{"index_swap"});
    std::filesystem::remove(witnesses_->path() / "index_swap");
    server_->exec(unindexed, "shop");
  }
  const std::vector<Swap> swaps = {
      // A view of the same name ahead on the search_path.
      {"shadowed", "SELECT count(*) FROM things",
       {"CREATE VIEW shadow.things AS SELECT 1 AS id WHERE public.witness('shadowing_view')",
        "DROP VIEW shadow.things"}},
      // An exact-match overload ahead on the search_path.
      {"shadowed", "SELECT lower(note) FROM things",
       {"CREATE FUNCTION shadow.lower(text) RETURNS text LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM public.witness('overload'); RETURN $1; END$$",
        "DROP FUNCTION shadow.lower(text)"}},
      // The same, falsely IMMUTABLE, and a shadowing view that calls one,
      // which planning folds: each committed once the read, judged, walks
      // the catalog (held off by the change's lock on a catalog the walk
      // reads and nothing before it does).
      {"shadowed", "SELECT lower('A')",
       {"CREATE FUNCTION shadow.lower(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
        "$$BEGIN PERFORM public.witness('folded_overload'); RETURN $1; END$$;" + kWalkGate,
        "DROP FUNCTION shadow.lower(text)"},
       walk_starts},
      {"shadowed", "SELECT count(*) FROM things",
       {"CREATE VIEW shadow.things AS SELECT 1 AS id WHERE public.folded_witness('folded_view');"
        "GRANT SELECT ON shadow.things TO PUBLIC;" + kWalkGate,
        "DROP VIEW shadow.things"},
       walk_starts},
      // An EXPLAIN explains the judged statement itself: the overload with
      // a new operator beside it, which has the server analyse the judged
      // statement again.
      {"shadowed", "EXPLAIN SELECT lower('A')",
       {"CREATE FUNCTION shadow.lower(text) RETURNS text LANGUAGE plpgsql IMMUTABLE AS "
        "$$BEGIN PERFORM public.witness('folded_explain'); RETURN $1; END$$;"
        "CREATE OPERATOR shadow.@@@ (LEFTARG = integer, RIGHTARG = integer, FUNCTION = int4pl);" + kWalkGate,
        "DROP FUNCTION shadow.lower(text); DROP OPERATOR shadow.@@@ (integer, integer)"},
       walk_starts},
      // A view the read's view reads.
      {"shop", "SELECT * FROM outer_v",
       {"CREATE OR REPLACE VIEW inner_v AS SELECT id FROM t WHERE witness('nested')",
        "CREATE OR REPLACE VIEW inner_v AS SELECT id FROM t"}},
      // An event trigger, which would fire on the judged view's definition:
      // a superuser's connection holds it as it is, the reader's asks while
      // it exists.
      {"shop", "SELECT 1", {"ALTER EVENT TRIGGER noted_swap ENABLE", "ALTER EVENT TRIGGER noted_swap DISABLE"}},
      // An index whose class compares through the witness, which a plan for
      // the read would scan, committed after the walk and while the read is
      // planned (the planner, waiting for the other table's index, sees it
      // once it has that lock): the look taken once the cursor's plan is
      // made sees it.
      {"shop", kSwapRead, {indexed, unindexed}, "{\"DECLARE morvane_rows\"}"},
  };
  // A third role may not create temporary objects: its reads are judged
  // from the server's printed analysis, and run as judged all the same.
  constexpr const char* kBare = "bare";
  constexpr const char* kBarePassword = "bare-Pass-5113";
  server_->exec(std::string("CREATE ROLE ") + kBare + " LOGIN PASSWORD '" + kBarePassword + "'");
  for (const char* database : {"shop", "shadowed"}) {
    server_->exec(std::string("REVOKE TEMPORARY ON DATABASE ") + database + " FROM PUBLIC");
    server_->exec(std::string("GRANT TEMPORARY ON DATABASE ") + database + " TO " + kReader);
    server_->exec(std::string("GRANT SELECT ON ALL TABLES IN SCHEMA public TO ") + kBare, database);
  }
  constexpr int kReads = 20;
  for (const auto& swap : swaps) {
    SCOPED_TRACE(swap.read + " in " + swap.database);
    std::mutex mutex;
    std::condition_variable changed;
    int rounds = 0;
    int reads_ended = 0;
    bool done = false;
    std::thread changer([&] {
      // One session of its own, changing as fast as the server lets it.
      const std::string port = server_->port_text();
      const char* keywords[] = {"host", "port", "user", "password", "dbname", nullptr};
      const char* values[] = {"127.0.0.1", port.c_str(), PostgresServer::kUser, PostgresServer::kPassword,
                              swap.database.c_str(), nullptr};
      PGconn* session = PQconnectdbParams(keywords, values, 0);
      // A second one watches the reads' statements, outside any
      // transaction, so that it sees them as they are.
      PGconn* watcher = PQconnectdbParams(keywords, values, 0);
      const char* running[] = {swap.paced_by.c_str()};
      auto stopped = [&] {
        std::lock_guard lock(mutex);
        return done;
      };
      // Waits until a read ends after this call, or the reads are over.
      auto read_ends = [&](std::unique_lock<std::mutex>& lock) {
        const int ended = reads_ended;
        changed.wait(lock, [&] { return done || reads_ended > ended; });
      };
      for (size_t turn = 0;; ++turn) {
        const std::string& change = swap.changes[turn % swap.changes.size()];
        const bool lands = !swap.paced_by.empty() && turn % swap.changes.size() == 0;
        if (lands) {
          PQclear(PQexec(session, ("BEGIN; " + change).c_str()));
          while (!stopped()) {
            PGresult* result = PQexecParams(watcher,
                                            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                            "AND query ^@ ANY ($1::text[])",
                                            1, nullptr, running, nullptr, nullptr, 0);
            const bool runs = PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) != "0";
            PQclear(result);
            if (runs) break;
          }
          PQclear(PQexec(session, "COMMIT"));
        } else {
          PQclear(PQexec(session, change.c_str()));
        }
        std::unique_lock lock(mutex);
        ++rounds;
        changed.notify_all();
        if (!swap.paced_by.empty()) read_ends(lock);
        if (done) break;
      }
      PQfinish(watcher);
      PQfinish(session);
    });
    {
      // The changes are under way before the first read.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return rounds >= (swap.paced_by.empty() ? 2 : 0); });
    }
    int ran = 0;
    int ran_bare = 0;
    std::vector<OrderedJson> readers = connectors(swap.database);
    readers.push_back(credentials(kBare, kBarePassword, swap.database));
    for (const auto& connector : readers) {
      for (int read = 0; read < kReads; ++read) {
        const OrderedJson answer = run(swap.read, connector);
        if (answer["success"] == true) {
          ++ran;
          if (connector["postgres"]["user"] == kBare) ++ran_bare;
        }
        std::lock_guard lock(mutex);
        ++reads_ended;
        changed.notify_all();
      }
    }
    {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    changer.join();
    // Leave the last change undone.
    if (rounds % swap.changes.size() != 0) server_->exec(swap.changes.back(), swap.database);
    EXPECT_GT(ran, 0);
    EXPECT_GT(ran_bare, 0);
    EXPECT_EQ(fired(), std::vector<std::string>{});
    for (const auto& name : fired()) std::filesystem::remove(witnesses_->path() / name);
  }
  for (const char* database : {"shop", "shadowed"}) {
    server_->exec(std::string("REVOKE TEMPORARY ON DATABASE ") + database + " FROM " + kReader);
    server_->exec(std::string("GRANT TEMPORARY ON DATABASE ") + database + " TO PUBLIC");
  }
  server_->exec("DROP EVENT TRIGGER noted_swap", "shop");
  server_->exec("ALTER ROLE " + std::string(PostgresServer::kUser) +
                " IN DATABASE shop RESET default_transaction_isolation");
}

// An unasked read's temporary files are bounded: by temp_file_limit where
// its role may set it, else by a short time-out.
TEST_F(PostgresqlJudgedReads, UnaskedReadsBoundTheirTemporaryFilesEitherWay) {
  using Processor = toolkit::PostgresDBProcessor;
  for (const bool may_bound : {true, false}) {
    SCOPED_TRACE(may_bound ? "temp_file_limit" : "time-out");
    // A superuser may set temp_file_limit; the reader may not.
    Processor processor("127.0.0.1", may_bound ? PostgresServer::kUser : kReader,
                        may_bound ? PostgresServer::kPassword : kReaderPassword, "shop", server_->port_text());
    Processor::QueryOptions options;
    options.timeout_seconds = 600;
    options.read_only = true;
    Processor::QueryOptions::UseCheck check;
    check.statement = "SELECT 1";
    check.define = [](const std::vector<std::uint32_t>& types) { return judged_view_statement("SELECT 1", types); };
    check.lock = std::string(lock_judged_view_statement());
    check.uses = std::string(uses_query());
    check.max_uses_bytes = kMaxUsesBytes;
    check.judge = [may_bound](std::string_view) { return Processor::QueryOptions::UseCheck::Judgement{std::nullopt, may_bound, {}, {}}; };
    check.run = "SELECT current_setting('temp_file_limit') || ' ' || current_setting('statement_timeout')";
    options.use_check = std::move(check);
    const auto result = processor.get_query_result("SELECT 1", options);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0][0], may_bound ? "256MB 10min" : "-1 30s");
  }
}

// Unasked reads share a few kept connections, one read at a time each,
// never across credentials; a kept session is made what a new one is before
// it serves a read, whatever the read before left; a read that did not end
// clean, or was asked for, never gives its connection back; a kept
// connection the server ended is replaced before anything of a read runs.
TEST_F(PostgresqlJudgedReads, KeptConnectionsServeEachUnaskedReadAsANewOneWould) {
  using Processor = toolkit::PostgresDBProcessor;
  Processor::close_kept_connections();
  // The judging in full, its judgement passed whatever it found: `run` then
  // runs as the read. The session's state as the second word on: advisory
  // locks held, statements prepared beside the judging's own.
  auto unjudged = [](const std::string& run) {
    Processor::QueryOptions options;
    options.read_only = true;
    Processor::QueryOptions::UseCheck check;
    check.statement = "SELECT 1";
    check.define = [](const std::vector<std::uint32_t>& types) { return judged_view_statement("SELECT 1", types); };
    check.lock = std::string(lock_judged_view_statement());
    check.uses = std::string(uses_query());
    check.max_uses_bytes = kMaxUsesBytes;
    check.judge = [](std::string_view) { return Processor::QueryOptions::UseCheck::Judgement{}; };
    check.run = run;
    options.use_check = std::move(check);
    return options;
  };
  const std::string state =
      "SELECT pg_backend_pid() || ' ' || (SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = "
      "pg_backend_pid()) || ' ' || (SELECT count(*) FROM pg_prepared_statements WHERE NOT name ^@ 'morvane_kept_') "
      "|| ' ' || current_schemas(false)::text";
  Processor superuser("127.0.0.1", PostgresServer::kUser, PostgresServer::kPassword, "shop", server_->port_text());
  auto state_of = [&](Processor& processor) {
    const auto result = processor.get_query_result(state, unjudged(state));
    return result.rows.at(0).at(0).value_or("");
  };
  auto pid_in = [](const std::string& state_text) { return state_text.substr(0, state_text.find(' ')); };
  const std::string fresh = " 0 0 {public}";

  // The second read is served by the first one's connection.
  const std::string first = state_of(superuser);
  ASSERT_EQ(first.substr(pid_in(first).size()), fresh);
  EXPECT_EQ(state_of(superuser), first);
  EXPECT_EQ(Processor::kept_connections(), 1u);

  // What a read left in its session: a session advisory lock is let go
  // before the next read; a statement prepared where the judging's own are
  // has the connection closed, the next read served by a new one.
  struct Left {
    std::string run;
    bool same_connection;
  };
  for (const Left& left : {Left{"SELECT pg_advisory_lock(79)::text", true},
                           Left{"PREPARE leftover AS SELECT 1", false}}) {
    SCOPED_TRACE(left.run);
    const std::string before = state_of(superuser);
    superuser.get_query_result(left.run, unjudged(left.run));
    const std::string after = state_of(superuser);
    EXPECT_EQ(after.substr(pid_in(after).size()), fresh);
    EXPECT_EQ(pid_in(after) == pid_in(before), left.same_connection) << before << " then " << after;
  }

  // Reads asked for run on connections of their own, closed after: none is
  // kept, none is the kept one, and the kept one shows none of their state.
  const OrderedJson approver = connectors("shop").front();
  const std::string kept_pid = pid_in(state_of(superuser));
  for (const std::string approved :
       {"SELECT pg_backend_pid() FROM (SELECT set_config('search_path', 'nowhere', false)) s",
        "SELECT pg_backend_pid() FROM (SELECT pg_advisory_lock(80)) s", "SET search_path = nowhere", "LISTEN kept",
        "PREPARE approved AS SELECT 1", "CREATE TEMPORARY TABLE approved (id integer)"}) {
    SCOPED_TRACE(approved);
    const size_t kept = Processor::kept_connections();
    const OrderedJson answer = morvane::testing::with_json_text_read(
        execute_tool("postgresql_sql_query", {{"query", approved}, {"read_only", false}}, approver));
    ASSERT_EQ(answer["success"], true) << answer.dump();
    if (approved.starts_with("SELECT")) {
      EXPECT_NE(answer["data"]["table"]["rows"][0]["columns"][0]["value"], kept_pid);
    }
    EXPECT_EQ(Processor::kept_connections(), kept);
    EXPECT_EQ(state_of(superuser), kept_pid + fresh);
  }
  // Other credentials never share a connection: another role has its own,
  // and the same role with a wrong password is refused by the server.
  Processor reader("127.0.0.1", kReader, kReaderPassword, "shop", server_->port_text());
  const std::string readers = state_of(reader);
  EXPECT_NE(pid_in(readers), kept_pid);
  EXPECT_EQ(state_of(reader), readers);
  Processor wrong("127.0.0.1", PostgresServer::kUser, "not-the-password", "shop", server_->port_text());
  EXPECT_THROW(wrong.get_query_result(state, unjudged(state)), toolkit::ToolkitError);
  EXPECT_EQ(pid_in(state_of(superuser)), kept_pid);

  // A read that asks gives its connection up too.
  const OrderedJson asked = run("SELECT id FROM t WHERE id === 1", approver);
  ASSERT_TRUE(asked.value("needs_approval", false)) << asked.dump();
  const std::string after_asked = pid_in(state_of(superuser));
  EXPECT_NE(after_asked, kept_pid);

  // Ended by the server meanwhile (waited for until its process is gone),
  // the kept connection is replaced and the read answers all the same.
  ASSERT_EQ(server_->exec("SELECT pg_terminate_backend(" + after_asked + ", 60000)"), "t");
  const std::string replaced = state_of(superuser);
  EXPECT_NE(pid_in(replaced), after_asked);
  EXPECT_EQ(replaced.substr(pid_in(replaced).size()), fresh);

  // Reads from several threads at once each have a connection of their
  // own; a few are kept after.
  std::vector<std::thread> threads;
  std::atomic<int> answered = 0;
  for (int thread = 0; thread < 6; ++thread) {
    threads.emplace_back([&] {
      Processor processor("127.0.0.1", PostgresServer::kUser, PostgresServer::kPassword, "shop",
                          server_->port_text());
      for (int read = 0; read < 3; ++read) {
        const auto result = processor.get_query_result(state, unjudged(state));
        if (result.rows.size() == 1 && result.rows[0][0]->ends_with(fresh)) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, 18);
  EXPECT_LE(Processor::kept_connections(), 4u);
  Processor::close_kept_connections();
  EXPECT_EQ(Processor::kept_connections(), 0u);
}

// What keeps the server from analysing a statement (an event trigger) asks
// rather than fails, saying why; a statement's own fault is told as when it
// runs.
TEST_F(PostgresqlJudgedReads, WhatCannotBeAnalysedAsksAndAFaultIsTold) {
  const OrderedJson typo = run("SELECT nope FROM t", connectors("shop").back());
  EXPECT_EQ(typo["success"], false);
  EXPECT_FALSE(typo.contains("needs_approval")) << typo.dump();
  EXPECT_NE(typo.value("error", "").find("column \"nope\" does not exist"), std::string::npos) << typo.dump();

  server_->exec(
      "CREATE FUNCTION noted() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN PERFORM witness('event'); END$$;"
      "CREATE EVENT TRIGGER noted ON ddl_command_end EXECUTE FUNCTION noted()",
      "shop");
  const OrderedJson evented = run("SELECT 1", connectors("shop").front());
  EXPECT_TRUE(evented.value("needs_approval", false)) << evented.dump();
  EXPECT_NE(evented.value("error", "").find("an event trigger"), std::string::npos) << evented.dump();
  // Disabled, it lets a superuser's read run, which holds it disabled; the
  // reader's connection cannot, and asks while it exists.
  server_->exec("ALTER EVENT TRIGGER noted DISABLE", "shop");
  EXPECT_EQ(run("SELECT 1", connectors("shop").front())["success"], true);
  const OrderedJson disabled = run("SELECT 1", connectors("shop").back());
  EXPECT_TRUE(disabled.value("needs_approval", false)) << disabled.dump();
  EXPECT_NE(disabled.value("error", "").find("an event trigger, enabled or not"), std::string::npos)
      << disabled.dump();
  server_->exec("DROP EVENT TRIGGER noted", "shop");
  EXPECT_EQ(run("SELECT 1", connectors("shop").back())["success"], true);
  EXPECT_EQ(fired(), std::vector<std::string>{});
}

// Where nothing can be defined (a hot standby made from the server, a role
// without TEMP on the server itself), a read is judged from the server's
// own printed analysis of it: the everyday reads run unasked, the reads of
// the DBA's objects and the literals read with their code ask, saying what
// they reach, and no witness fires.
TEST_F(PostgresqlJudgedReads, ReplicasAndRolesWithoutTempJudgeTheServersOwnAnalysis) {
  const std::vector<std::string> databases = {"shop", "classes", "shadowed"};
  for (const auto& database : databases) server_->exec("REVOKE TEMPORARY ON DATABASE " + database + " FROM PUBLIC");
  ASSERT_EQ(server_->exec(std::string("SELECT has_database_privilege('") + kReader + "', 'shop', 'TEMPORARY')"), "f");
  {
    const PostgresServer standby(*server_, PostgresServer::Standby{}, {"shared_preload_libraries=pg_stat_statements"});
    ASSERT_EQ(standby.exec("SELECT pg_is_in_recovery()", "shop"), "t");
    auto undefinable = [&](const std::string& database) {
      return std::vector<OrderedJson>{
          credentials(PostgresServer::kUser, PostgresServer::kPassword, database, &standby),
          credentials(kReader, kReaderPassword, database, &standby), credentials(kReader, kReaderPassword, database)};
    };
    auto where = [](const OrderedJson& connector) {
      return connector["postgres"]["user"].get<std::string>() + " on port " +
             connector["postgres"]["port"].get<std::string>();
    };
    for (const auto& query : everyday_reads()) {
      for (const auto& connector : undefinable("shop")) {
        SCOPED_TRACE(query + " as " + where(connector));
        const OrderedJson answer = run(query, connector);
        EXPECT_EQ(answer["success"], true) << answer.dump();
      }
    }
    // The statement's own column names and rows, through the cursor.
    const OrderedJson pair = run("SELECT b.id, a.id AS other FROM plain_view a JOIN t b USING (id) ORDER BY 1 DESC",
                                 undefinable("shop")[1]);
    const OrderedJson& rows = pair["data"]["table"]["rows"];
    ASSERT_EQ(rows.size(), 2u) << pair.dump();
    EXPECT_EQ(rows[0]["columns"][1]["name"], "other");
    EXPECT_EQ(rows[0]["columns"][0]["value"], "2");
    // The standby's superuser (whom policies do not bind) and the reader
    // without TEMP on the server itself.
    for (const auto& c : dba_object_cases()) {
      for (const auto& connector : {undefinable(c.database)[0], undefinable(c.database)[2]}) {
        SCOPED_TRACE(c.query + " as " + where(connector));
        const OrderedJson answer = run(c.query, connector);
        EXPECT_TRUE(answer.value("needs_approval", false)) << answer.dump();
        EXPECT_NE(answer.value("error", "").find(c.told), std::string::npos) << answer.dump();
        EXPECT_EQ(fired(), std::vector<std::string>{});
      }
    }
    for (const auto& c : literal_cases()) {
      for (const auto& connector : {undefinable(c.database)[1]}) {
        SCOPED_TRACE(c.query + " as " + where(connector));
        const OrderedJson answer = run(c.query, connector);
        EXPECT_TRUE(answer.value("needs_approval", false)) << answer.dump();
        EXPECT_NE(answer.value("error", "").find(c.reason()), std::string::npos)
            << answer.dump();
      }
    }
    // Policies bind the reader, not the superuser; a part of a statement
    // the printed analysis is not read for asks, naming it.
    EXPECT_EQ(run("SELECT count(*) FROM secured", undefinable("shop")[0])["success"], true);
    EXPECT_NE(run("SELECT count(*) FROM secured", undefinable("shop")[1]).value("error", "").find("public.may_see"),
              std::string::npos);
    const std::string unread = "SELECT '<a/>'::xml IS DOCUMENT";
    ASSERT_FALSE(requires_approval("postgresql_sql_query", {{"query", unread}}));
    const OrderedJson unread_answer = run(unread, undefinable("shop")[1]);
    EXPECT_TRUE(unread_answer.value("needs_approval", false)) << unread_answer.dump();
    EXPECT_NE(unread_answer.value("error", "").find("the server's analysis of it holds a part (XMLEXPR)"),
              std::string::npos)
        << unread_answer.dump();
  }
  for (const auto& database : databases) server_->exec("GRANT TEMPORARY ON DATABASE " + database + " TO PUBLIC");
  EXPECT_EQ(fired(), std::vector<std::string>{});
}

// The cursor's declaration is analysed again from its text: where it names
// other objects than the judged analysis did, the read asks before a row is
// fetched; the same statement runs.
TEST_F(PostgresqlJudgedReads, AReadJudgedFromThePrintedAnalysisRunsOnlyWhatWasJudged) {
  using Processor = toolkit::PostgresDBProcessor;
  server_->exec("CREATE DATABASE printed");
  server_->exec("REVOKE TEMPORARY ON DATABASE printed FROM PUBLIC");
  for (const std::string run : {"SELECT lower('A')", "SELECT upper('A')"}) {
    SCOPED_TRACE(run);
    Processor processor("127.0.0.1", kReader, kReaderPassword, "printed", server_->port_text());
    Processor::QueryOptions options;
    options.read_only = true;
    Processor::QueryOptions::UseCheck check;
    check.statement = "SELECT lower('A')";
    check.max_uses_bytes = kMaxUsesBytes;
    check.judge = [](std::string_view answer) {
      UsesJudgement judged = judge_uses(answer);
      return Processor::QueryOptions::UseCheck::Judgement{std::move(judged.refusal), judged.may_bound_temp_files,
                                                          std::move(judged.look), std::move(judged.looked)};
    };
    check.through_cursor = true;
    auto& printed = check.printed.emplace();
    printed.print = std::string(print_analysis_statement());
    printed.stop = std::string(stop_printing_analysis_statement());
    printed.message = std::string(kPrintedTreeMessage);
    printed.read = [](std::string_view text) {
      PrintedTree tree = read_printed_tree(text);
      Processor::QueryOptions::UseCheck::Printed::Reading reading;
      reading.refusal = tree.refusal;
      for (const auto& [catalog, number] : tree.objects) reading.objects += catalog + ":" + number + " ";
      reading.uses = std::string(printed_uses_query());
      reading.uses_parameters = printed_uses_parameters(tree);
      return reading;
    };
    printed.run = run;
    options.use_check = std::move(check);
    if (run == "SELECT lower('A')") {
      const auto result = processor.get_query_result(run, options);
      ASSERT_EQ(result.rows.size(), 1u);
      EXPECT_EQ(result.rows[0][0], "a");
    } else {
      try {
        processor.get_query_result(run, options);
        ADD_FAILURE() << "ran what was not judged";
      } catch (const toolkit::sql::NeedsApproval& reason) {
        EXPECT_NE(std::string(reason.what()).find("was not what it judged"), std::string::npos) << reason.what();
      }
    }
  }
}

// The server's printed trees are read as the server wrote them: a name in
// the statement, escaped, is never read as structure or as a field, and
// what is not on the table of known parts, or cannot be read with
// certainty, is refused.
TEST(PostgresqlPrintedTree, NamesAreReadAsNamesAndUnknownPartsAreRefused) {
  const std::string query_head = "{QUERY :commandType 1 :rtable ({RANGETBLENTRY :relid 16390 :relkind r})";
  struct Case {
    std::string tree;
    std::string objects;  // "catalog:number ...", or the refusal's start
  };
  const std::vector<Case> cases = {
      {query_head + " :targetList ({TARGETENTRY :expr {FUNCEXPR :funcid 870 :funcresulttype 25 :args "
                    "({CONST :consttype 25 :constvalue 6 [ 24 0 0 0 65 0 ]})} :resname a\\ \\{FUNCEXPR\\ :funcid\\ 9"
                    "})}",
       "pg_class:16390 pg_proc:870 pg_type:25 "},
      // A column's alias that reads as a field is the alias's value.
      {query_head + " :targetList ({TARGETENTRY :expr {VAR :vartype 23} :resname :funcid :resno 1})}",
       "pg_class:16390 pg_type:23 "},
      {query_head + " :setOperations {SETOPERATIONSTMT :colTypes (o 23 25) :groupClauses ({SORTGROUPCLAUSE "
                    ":eqop 96 :sortop 97})}}",
       "pg_class:16390 pg_operator:96 pg_operator:97 pg_type:23 pg_type:25 "},
      {query_head + " :targetList ({TARGETENTRY :expr {TABLEFUNC :ns_uris <>}})}", "holds a part (TABLEFUNC)"},
      {query_head + " :utilityStmt ?}", "holds a part that could not be printed"},
      {query_head, "could not be read"},
      {query_head + " :targetList ({TARGETENTRY :expr {FUNCEXPR :funcid f}})}", "could not be read"},
      {query_head + " :targetList ({TARGETENTRY :resname\n" + std::string(78, 'x') + "\n})}",
       "could not be read with certainty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    const PrintedTree tree = read_printed_tree(c.tree);
    std::string objects;
    for (const auto& [catalog, number] : tree.objects) objects += catalog + ":" + number + " ";
    if (tree.refusal) {
      EXPECT_EQ(tree.refusal->rfind(c.objects, 0), 0u) << *tree.refusal;
    } else {
      EXPECT_EQ(objects, c.objects);
    }
  }
}

}  // namespace
}  // namespace postgresql_judged_reads_test
}  // namespace morvane::worker::tools
