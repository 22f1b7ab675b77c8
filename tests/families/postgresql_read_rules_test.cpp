// Which read_only statements of the PostgreSQL tool run unasked: only reads
// that call side-effect-free functions. The text is read as the server reads
// it, so that names inside strings, comments and dollar quotes are no calls
// and a call cannot hide behind case, quotes, a schema or a comment.
#include "families/sql/tools/postgresql_read_rules.h"
#include "families/sql/tools/postgresql_uses.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "worker/tools/approval_rules.h"

namespace morvane::worker::tools {
namespace postgresql_read_rules_test {
namespace {

TEST(PostgresqlReadRules, CallsOutsideTheSideEffectFreeTableAsk) {
  const std::vector<std::string> asks = {
      // Large objects.
      "SELECT lo_from_bytea(0, 'secret')",
      "SELECT lo_put(16400, 0, 'x')",
      "SELECT lo_unlink(16400)",
      "SELECT lo_import('/etc/passwd')",
      "SELECT lo_export(16400, '/tmp/x')",
      "SELECT lo_create(0)",
      "SELECT loread(lo_open(16400, 262144), 100)",
      // Signals to other sessions and the server.
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = current_user",
      "SELECT pg_cancel_backend(4242)",
      "SELECT pg_reload_conf()",
      "SELECT pg_rotate_logfile()",
      // Other connections.
      "SELECT dblink_exec('dbname=shop', 'DELETE FROM orders')",
      "SELECT * FROM dblink('dbname=shop', 'SELECT 1') AS t(x int)",
      "SELECT dblink_connect('c', 'dbname=shop')",
      // Configuration, locks, sequences, files, sleeping, notifications.
      "SELECT set_config('default_transaction_read_only', 'off', false)",
      "SELECT current_setting('app.jwt_secret')",
      "SELECT pg_advisory_lock(1)",
      "SELECT pg_try_advisory_xact_lock(1)",
      "SELECT nextval('orders_id_seq')",
      "SELECT setval('orders_id_seq', 1)",
      "SELECT pg_read_file('/etc/passwd')",
      "SELECT pg_read_binary_file('postgresql.conf')",
      "SELECT * FROM pg_ls_dir('.')",
      "SELECT pg_stat_file('postgresql.conf')",
      "SELECT pg_sleep(10)",
      "SELECT pg_notify('c', 'x')",
      "SELECT query_to_xml('SELECT pg_terminate_backend(1)', true, true, '')",
      "SELECT txid_current()",
      // Unknown and user functions, also where a keyword might hide them.
      "SELECT my_cleanup()",
      "SELECT DISTINCT ON (id) lo_unlink(id) FROM t",
      "SELECT count(*) FROM t WHERE id IN (SELECT lo_unlink(oid) FROM pg_largeobject_metadata)",
      "SELECT x FROM t ORDER BY pg_sleep(1)",
      "SELECT * FROM unnest(ARRAY[1]) WITH ORDINALITY, lo_unlink(1)",
      "SELECT filter(x) FROM t",
      // A type of the database's own written with a modifier: the server
      // runs its modifier input function while it analyses the statement.
      "SELECT 5::tm(3)",
      "SELECT '5'::tm(3)[], ARRAY[1]::tm(3)[], ROW(1)::tm(3)",
      "SELECT CAST(x AS tm(3)) FROM t",
      "SELECT CAST(x AS \"Numeric\"(3)) FROM t",
      "SELECT tm(3) '5'",
      "SELECT x::public.tm(3), CAST(x AS public.numeric(3)) FROM t",
      "SELECT * FROM jsonb_to_record('{}') AS x(a tm(3))",
      "SELECT join(1)",
      "SELECT 1pg_sleep(1)",
      // Upper case, quoted and schema-qualified names, comments between.
      "SELECT LO_UNLINK(16400)",
      "SELECT \"lo_unlink\"(16400)",
      "SELECT \"COUNT\"(*) FROM t",
      "SELECT U&\"count\"(*) FROM t",
      "SELECT pg_catalog.lo_unlink(16400)",
      "SELECT public.count(*) FROM t",
      "SELECT orders.lower(note) FROM orders",
      "SELECT * FROM t TABLESAMPLE my_method (10)",
      "SELECT * FROM t TABLESAMPLE SYSTEM (10) REPEATABLE (lo_unlink(1))",
      "SELECT public . now ()",
      "SELECT lo_unlink /* a call all the same */ (16400)",
      "SELECT lo_unlink -- still a call\n(16400)",
      "SELECT OPERATOR(public.===)(1, 2)",
      // `join(` that is no JOIN before a subquery: a function of that name.
      "SELECT 1 WHERE 'a' LIKE join('x')",
      "SELECT * FROM a JOIN (b JOIN c ON true) ON true",
      // Writes and locks the read statement carries along.
      "WITH gone AS (DELETE FROM orders RETURNING id) SELECT count(*) FROM gone",
      "WITH x AS (INSERT INTO t VALUES (1) RETURNING 1) SELECT * FROM x",
      "SELECT * INTO copy_of_orders FROM orders",
      "SELECT * FROM orders FOR UPDATE",
      "SELECT * FROM orders FOR KEY SHARE",
      "EXPLAIN ANALYZE DELETE FROM orders",
      "EXPLAIN (ANALYZE) CREATE TABLE t2 AS SELECT 1",
      "EXPLAIN ANALYZE SELECT lo_unlink(1)",
      // Statements that are no read, more than one statement.
      "DELETE FROM orders",
      "DO $$ BEGIN PERFORM lo_unlink(1); END $$",
      "CALL p()",
      "SET default_transaction_read_only = off",
      "SELECT 1; SELECT lo_unlink(1)",
      "SELECT 1; DROP TABLE orders",
      "(SELECT 1)",
      // Text that cannot be read with certainty.
      "SELECT 'a\\'', lo_unlink(1) --'",  // ends elsewhere with standard_conforming_strings off
      "SELECT 'unclosed",
      "SELECT $tag$ unclosed",
      "SELECT \"unclosed",
      "SELECT 1 /* unclosed",
      "SELECT $1",
      "SELECT count(*) FROM t WHERE a = 1)",
      "SELECT ((1)",
      "SELECT 1 \\gexec",
      "SELECT {1}",
      "SELECT \"\"()",
      "",
      "-- only a comment",
      std::string("SELECT 1") + std::string(1, '\0'),
      "SELECT " + std::string(200, '(') + "1" + std::string(200, ')'),
      "SELECT 1 -- " + std::string(70 * 1024, 'x'),
  };
  for (const auto& query : asks) EXPECT_FALSE(is_known_read_query(query)) << query;

  const std::vector<std::string> reads = {
      "SELECT 1",
      "select id, note from orders order by id;",
      "SELECT count(*), max(created_at), avg(amount)::numeric(10, 2) FROM orders WHERE status = 'failed'",
      "SELECT NOW() - INTERVAL '1 day', date_trunc('hour', now()), EXTRACT(epoch FROM now())",
      "SELECT COALESCE(NULLIF(note, ''), 'none'), lower(note), upper(note), length(note) FROM orders",
      "SELECT substring(note FROM 1 FOR 3), position('a' IN note), trim(BOTH ' ' FROM note) FROM orders",
      "SELECT CAST(amount AS numeric(12, 2)), amount::varchar(10), x::character varying(5) FROM orders",
      "SELECT n FROM generate_series(1, 3) AS g(n)",
      // The server's own types with a modifier, as keywords, by their
      // names (screened) and qualified.
      "SELECT x::timestamp(3), x::time(0) with time zone, CAST(x AS interval(2)), x::bit varying(5), x::char(2), "
      "x::national character(3), x::dec(4, 1), x::float(10), interval(0) '1 day' FROM t",
      "SELECT x::timestamptz(0), x::pg_catalog.timetz(2), x::bpchar(3), CAST(x AS \"varchar\"(3)) FROM t",
      "SELECT date(created_at), count(*) FROM orders o LEFT JOIN refunds r ON r.id = o.id GROUP BY date(created_at)",
      "SELECT e.key, e.value FROM jsonb_each('{\"a\": 1}'::jsonb) AS e(key, value)",
      "SELECT u FROM unnest(ARRAY[1, 2]) WITH ORDINALITY AS t(u, i)",
      "SELECT payload->>'user', payload #> '{a,b}', jsonb_build_object('k', 1) FROM events",
      "SELECT pg_size_pretty(pg_total_relation_size('orders')), pg_database_size(current_database()), version()",
      "SELECT status, count(*) FILTER (WHERE amount > 10), rank() OVER (PARTITION BY status ORDER BY id) "
      "FROM orders GROUP BY status, id HAVING count(*) > 1",
      "SELECT percentile_cont(0.95) WITHIN GROUP (ORDER BY duration) FROM requests",
      // The server's own functions by their qualified names, and the
      // built-in sampling methods.
      "SELECT pg_catalog.count(*), \"pg_catalog\".\"now\"(), pg_catalog.lower(note) FROM t",
      "SELECT * FROM t TABLESAMPLE SYSTEM (10) REPEATABLE (42)",
      "SELECT count(*) FROM t TABLESAMPLE bernoulli (1.5)",
      "SELECT * FROM orders o JOIN (SELECT id FROM refunds) r ON r.id = o.id WHERE EXISTS (SELECT 1)",
      "SELECT * FROM orders WHERE id = ANY (ARRAY[1, 2]) AND id NOT IN (3, 4) AND (id BETWEEN 1 AND 9)",
      "WITH recent AS (SELECT * FROM orders WHERE created_at > now() - interval '1 hour') SELECT count(*) FROM recent",
      "WITH RECURSIVE t(n) AS (VALUES (1) UNION ALL SELECT n + 1 FROM t WHERE n < 5) SELECT sum(n) FROM t",
      "WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x",
      "SELECT * FROM orders ORDER BY id FETCH FIRST (2) ROWS ONLY",
      "SELECT a FROM t GROUP BY ROLLUP (a)",
      "SELECT now() AT TIME ZONE 'UTC'",
      "VALUES (1, 'a'), (2, 'b')",
      "TABLE orders",
      "SHOW server_version",
      "EXPLAIN SELECT * FROM orders",
      "EXPLAIN ANALYZE VERBOSE SELECT count(*) FROM orders",
      "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) SELECT 1",
      // Names of other functions inside strings, comments, dollar quotes and
      // quoted identifiers are no calls.
      "SELECT 'lo_unlink(1)', E'pg_terminate_backend(1) \\' still text', $$pg_sleep(1)$$, $body$lo_put(1)$body$",
      "SELECT 1 -- lo_unlink(1)\n",
      "SELECT /* pg_terminate_backend(1) /* nested */ still */ 1",
      "SELECT \"lo_unlink\" FROM t",
      "SELECT \"weird (name\" FROM t",
      "SELECT \"count\"(*) FROM t",
      "SELECT U&'\\0041', B'101', X'FF', N'text' FROM t",
      "SELECT 1e5, .5, 1.5e-3",
      "SELECT a$b FROM t",
      "  \n/* why */ -- and\n SELECT 1 ;  ",
  };
  for (const auto& query : reads) EXPECT_TRUE(is_known_read_query(query)) << query;
}

// SHOW names a setting on the harmless table, or asks; a catalog relation
// named in the statement is on the table of the views an investigation
// reads, or asks.
TEST(PostgresqlReadRules, SettingsAndCatalogRelationsOffTheTablesAsk) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SHOW server_version", true},
      {"show TIME ZONE", true},
      {"SHOW transaction isolation level", false},  // words after the setting
      {"SHOW work_mem;", true},
      {"SHOW ALL", false},
      {"SHOW primary_conninfo", false},
      {"SHOW archive_command", false},
      {"SHOW data_directory", false},
      {"SHOW \"server_version\"", false},
      {"SHOW my.secret_setting", false},
      {"SHOW", false},
      {"SELECT pid, state, query FROM pg_stat_activity WHERE state <> 'idle'", true},
      {"SELECT * FROM pg_catalog.pg_locks l JOIN pg_stat_activity a USING (pid)", true},
      {"SELECT relname, n_dead_tup FROM pg_stat_user_tables ORDER BY 2 DESC", true},
      {"SELECT table_name FROM information_schema.tables WHERE table_schema = 'public'", true},
      {"SELECT * FROM INFORMATION_SCHEMA.COLUMNS", true},
      {"SELECT * FROM information_schema.user_mapping_options", false},
      {"SELECT rolname, rolpassword FROM pg_authid", false},
      {"TABLE pg_authid", false},
      {"SELECT * FROM PG_CATALOG.PG_AUTHID", false},
      {"SELECT * FROM \"pg_authid\"", false},
      {"TABLE pg_file_settings", false},
      {"TABLE pg_hba_file_rules", false},
      {"TABLE pg_ident_file_mappings", false},
      {"SELECT * FROM pg_user_mappings", false},
      {"SELECT subconninfo FROM pg_subscription", false},
      {"SELECT * FROM pg_shadow", false},
      {"SELECT * FROM pg_settings WHERE name = 'primary_conninfo'", false},
      {"SELECT data FROM pg_largeobject", false},
      {"SELECT * FROM pg_stat_wal_receiver", false},
      {"SELECT count(*) FROM orders o WHERE EXISTS (SELECT 1 FROM pg_authid)", false},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(is_known_read_query(query), expected) << query;
}

TEST(PostgresqlReadRules, TheJudgedStatementIsTheOneThatRuns) {
  EXPECT_EQ(judged_statement("SELECT 1"), "SELECT 1");
  EXPECT_EQ(judged_statement("EXPLAIN ANALYZE TABLE v"), "TABLE v");
  EXPECT_EQ(judged_statement("explain (analyze, format json) /* c */ SELECT 1"), "SELECT 1");
  EXPECT_EQ(judged_statement("SHOW work_mem"), std::nullopt);
  // Which EXPLAIN runs what it explains.
  const std::vector<std::pair<std::string, bool>> runs = {
      {"EXPLAIN ANALYZE SELECT 1", true},
      {"explain verbose analyse TABLE v", true},
      {"EXPLAIN (FORMAT JSON, ANALYZE) SELECT 1", true},
      {"EXPLAIN (ANALYZE on, BUFFERS) SELECT 1", true},
      {"EXPLAIN (ANALYZE 1) SELECT 1", true},
      {"EXPLAIN (ANALYZE false) SELECT 1", false},
      {"EXPLAIN (analyze off, costs) SELECT 1", false},
      {"EXPLAIN SELECT analyze FROM t", false},
      {"EXPLAIN (COSTS off) SELECT 1", false},
      {"SELECT 1", false},
  };
  for (const auto& [query, expected] : runs) EXPECT_EQ(explain_runs_it(query), expected) << query;
}

// The server's record of what a statement uses, as uses_query answers it,
// one object at a time: the database's own code asks wherever it stands, the
// server's own passes only on the tables.
TEST(PostgresqlReadRules, WhatTheStatementUsesPassesOnlyWhenItIsTheServersOwnOnTheTables) {
  const auto answer = [](const std::string& object) {
    return R"j({"temp_file_limit": true, "look": "i s", "objects": [{"class": "relation", "judged": true, "own": false, )j"
           R"j("schema": "pg_temp_3", "name": "morvane_judged", "kind": "v"}, )j" +
           object + "]}";
  };
  struct Case {
    const char* name;
    std::string object;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"a table of the database", R"j({"class": "relation", "own": false, "schema": "public", "name": "orders", "kind": "r"})j",
       std::nullopt},
      {"a view of the database", R"j({"class": "relation", "own": false, "schema": "public", "name": "recent", "kind": "v"})j",
       std::nullopt},
      {"a foreign table", R"j({"class": "relation", "own": false, "schema": "public", "name": "ft", "kind": "f"})j",
       "reads the foreign table public.ft"},
      {"a catalog view named", R"j({"class": "relation", "own": true, "schema": "pg_catalog", "name": "pg_stats", "kind": "v"})j",
       std::nullopt},
      {"the settings view named",
       R"j({"class": "relation", "own": true, "schema": "pg_catalog", "name": "pg_settings", "kind": "v"})j",
       "reads pg_catalog.pg_settings"},
      {"pg_authid through the server's view",
       R"j({"class": "relation", "own": true, "from_own": true, "schema": "pg_catalog", "name": "pg_authid", "kind": "r"})j",
       std::nullopt},
      {"pg_authid through a view of the database",
       R"j({"class": "relation", "own": true, "schema": "pg_catalog", "name": "pg_authid", "kind": "r"})j",
       "reads pg_catalog.pg_authid"},
      {"a function of the database",
       R"j({"class": "function", "own": false, "schema": "public", "name": "audit", "language": "plpgsql", )j"
       R"j("described": "function public.audit(integer)"})j",
       "calls function public.audit(integer), a function of this database's own"},
      {"a side-effect-free function", R"j({"class": "function", "own": true, "schema": "pg_catalog", "name": "lower"})j",
       std::nullopt},
      {"a built-in cast", R"j({"class": "function", "own": true, "schema": "pg_catalog", "name": "int4", "cast": true})j",
       std::nullopt},
      {"a function with a side effect",
       R"j({"class": "function", "own": true, "schema": "pg_catalog", "name": "pg_terminate_backend"})j",
       "calls pg_catalog.pg_terminate_backend"},
      {"the known extension's reader",
       R"j({"class": "function", "own": false, "schema": "ext", "name": "pg_stat_statements", "language": "c", )j"
       R"j("library": "$libdir/pg_stat_statements", "extension": "pg_stat_statements"})j",
       std::nullopt},
      {"the known extension's name, replaced in plpgsql",
       R"j({"class": "function", "own": false, "schema": "ext", "name": "pg_stat_statements", "language": "plpgsql", )j"
       R"j("library": null, "extension": "pg_stat_statements", "described": "function ext.pg_stat_statements(boolean)"})j",
       "calls function ext.pg_stat_statements(boolean), a function of this database's own"},
      {"an operator of the database",
       R"j({"class": "operator", "own": false, "schema": "public", "name": "===", "described": "operator ===(integer,integer)"})j",
       "uses operator ===(integer,integer), an operator of this database's own"},
      {"a built-in operator in a family of the database",
       R"j({"class": "operator", "own": true, "schema": "pg_catalog", "name": "<", "family_of_its_own": true, )j"
       R"j("described": "operator <(integer[],integer[])"})j",
       "uses operator <(integer[],integer[]), which an operator family of this database's own also holds"},
      {"a built-in type with a default class of the database",
       R"j({"class": "type", "own": true, "schema": "pg_catalog", "name": "_int4", "family_of_its_own": true, )j"
       R"j("described": "type integer[]"})j",
       "orders or compares type integer[] with an operator class of this database's own"},
      {"a domain of the database", R"j({"class": "type", "own": false, "schema": "public", "name": "pos_int", "kind": "d"})j",
       std::nullopt},
      {"an enum of the database", R"j({"class": "type", "own": false, "schema": "public", "name": "state", "kind": "e"})j",
       std::nullopt},
      {"a base type of the database",
       R"j({"class": "type", "own": false, "schema": "public", "name": "blob", "kind": "b", "described": "type blob"})j",
       "uses type blob, a type of this database's own"},
      {"a policy or a check", R"j({"class": "policy", "own": false})j", std::nullopt},
      {"an index or statistics of the database, followed",
       R"j({"class": "relation", "own": false, "schema": "public", "name": "orders_idx", "kind": "i"})j", std::nullopt},
      {"a statistics object", R"j({"class": "statistics", "own": false})j", std::nullopt},
      {"a built-in immutable function, as an index holds",
       R"j({"class": "function", "own": true, "schema": "pg_catalog", "name": "hashtext", "immutable": true})j",
       std::nullopt},
      {"an operator class of the database",
       R"j({"class": "opclass", "own": false, "described": "operator class public.int_ops for access method btree"})j",
       "uses operator class public.int_ops for access method btree, an operator class of this database's own"},
      {"a built-in operator class whose family the database extended",
       R"j({"class": "opclass", "own": true, "family_of_its_own": true, )j"
       R"j("described": "operator class pg_catalog.int4_ops for access method btree"})j",
       "uses operator class pg_catalog.int4_ops for access method btree, whose operator family holds operators or "
       "functions of this database's own"},
      {"a built-in operator class", R"j({"class": "opclass", "own": true})j", std::nullopt},
      {"an access method of the database",
       R"j({"class": "access method", "own": false, "described": "access method columnar"})j",
       "uses access method columnar, an access method of this database's own"},
      {"another object of the database", R"j({"class": "other", "own": false, "described": "cast from date to integer"})j",
       "uses cast from date to integer, which this database defines"},
      {"an unreadable object", "5", "could not be read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_uses(answer(c.object)).refusal, c.refusal) << c.name;
  }
  EXPECT_TRUE(judge_uses(answer(cases.front().object)).may_bound_temp_files);
  EXPECT_EQ(judge_uses("not JSON").refusal, "could not be read");
  EXPECT_EQ(judge_uses(R"j({"objects": 1})j").refusal, "could not be read");
  EXPECT_EQ(judge_uses(R"j({"objects": []})j").refusal, "could not be read");
  // The look after planning is over the numbers found, as digits, and its
  // answer then is the walk's.
  const auto looked = judge_uses(R"j({"look": "i1 s", "objects": [)j"
                                 R"j({"class": "relation", "oid": 16400, "own": false, "judged": true, "kind": "v"}, )j"
                                 R"j({"class": "operator", "oid": "96", "own": true}]})j");
  EXPECT_EQ(looked.refusal, std::nullopt);
  EXPECT_EQ(looked.looked, "i1 s");
  EXPECT_NE(looked.look.find("'{16400}'::pg_catalog.oid[]"), std::string::npos);
  EXPECT_NE(looked.look.find("'{96}'::pg_catalog.oid[]"), std::string::npos);
  EXPECT_EQ(judge_uses(R"j({"look": "i", "objects": [{"class": "relation", "oid": "1; DROP", "own": false, )j"
                       R"j("judged": true, "kind": "v"}]})j")
                .refusal,
            "could not be read");
  EXPECT_EQ(judge_uses(std::string(kMaxUsesBytes + 1, ' ')).refusal, "uses too much to judge");
}

// Before the server analyses a statement, its names are screened when it
// holds a literal whose type the server infers: a quoted string of any form
// or NULL, not a number.
TEST(PostgresqlReadRules, NamesBesideLiteralsAreReadAsTheServerReadsThem) {
  struct Case {
    std::string query;
    bool literals;
    bool unreadable;
    std::vector<std::string> names;
    std::vector<std::string> searched_types = {};
  };
  const std::vector<Case> cases = {
      {"SELECT 5::pos_int FROM t", false, false, {"select", "pos_int", "from", "t"}},
      {"SELECT '{5}'::Pos_Int[]", true, false, {"select", "pos_int"}},
      {"SELECT $$(5,x)$$::\"Row\"", true, false, {"select", "x", "Row"}},
      {"SELECT E'a' || x FROM t -- 'no'", true, false, {"select", "x", "from", "t"}},
      {"SELECT NULL::t_row", true, false, {"select", "null", "t_row"}},
      {"SELECT U&\"d\\0061t\" FROM t WHERE a = 'x'", true, true, {"select", "U&d\\0061t", "from", "t", "where", "a"}},
      // Types written with a modifier and found through the search path;
      // not the grammar's keywords, a qualified name or an alias's columns.
      {"SELECT x::timestamptz(0), y::varchar(3), CAST(z AS \"numeric\"(2)), w::pg_catalog.timetz(1) FROM t",
       false,
       false,
       {"select", "x", "timestamptz", "y", "varchar", "cast", "z", "as", "numeric", "w", "pg_catalog", "timetz", "from",
        "t"},
       {"timestamptz", "numeric"}},
      // A string that holds a parenthesis may be parsed as a type with a
      // modifier (a regtype): its names too, as the server's lexer reads
      // them; a character given by its code cannot be read.
      {"SELECT 'Tm(3)'::regtype, E'\\n\"My Type\"(1)', $q$x.y(2)$q$, 'no names'",
       true,
       false,
       {"select", "tm", "regtype", "My Type", "x", "y"}},
      // Escapes decoded as the server decodes them: \x28 and \050 are
      // parentheses, \u0074 a letter.
      {"SELECT E'\\u0074m\\x28' || E'b\\0501' || U&'\\0063\\+000028' || E'\\n(\\'d'", true, false,
       {"select", "tm", "b", "c", "d"}},
      {"SELECT E'\\uD83D(' || 'a(1)'", true, true, {"select", "a"}},
      {"SELECT $$U&\"\\0074m\"(3)$$::regtype", true, true, {"select", "u", "\\0074m", "regtype"}},
      {"SELECT U&'!0074m(3)' UESCAPE '!'", true, true, {"select", "m", "uescape"}},
      {"SELECT * FROM f() AS x(a timestamptz(3), b numeric(2), c \"T\"(1)), lower(n) AS g(n) ORDER BY upper(n)",
       false,
       false,
       {"select", "from", "f", "as", "x", "a", "timestamptz", "b", "numeric", "c", "T", "lower", "n", "g", "order",
        "by", "upper"},
       {"timestamptz", "T"}},
  };
  for (const auto& c : cases) {
    const LiteralNames found = names_beside_literals(c.query);
    EXPECT_EQ(found.literals, c.literals) << c.query;
    EXPECT_EQ(found.unreadable, c.unreadable) << c.query;
    EXPECT_EQ(found.names, c.names) << c.query;
    EXPECT_EQ(found.searched_types, c.searched_types) << c.query;
  }
  EXPECT_EQ(names_parameter({"a", "b\"c", "d\\e"}), "{\"a\",\"b\\\"c\",\"d\\\\e\"}");
}

// The judged view names its columns c1, c2, ... and reads a pseudo-typed
// one (record, anyarray) as its text; the read stays inside a subquery.
TEST(PostgresqlReadRules, TheJudgedViewHoldsTheReadInASubquery) {
  EXPECT_EQ(judged_view_statement("SELECT a, a FROM t", {23, 2249}),
            "CREATE TEMPORARY VIEW morvane_judged (c1, c2) AS SELECT judged.c1, judged.c2::pg_catalog.text FROM (\n"
            "SELECT a, a FROM t\n) AS judged (c1, c2)");
  EXPECT_EQ(judged_view_statement("SELECT FROM t", {}),
            "CREATE TEMPORARY VIEW morvane_judged AS SELECT FROM (\nSELECT FROM t\n) AS judged");
  EXPECT_EQ(judged_read_statement(""), "SELECT * FROM pg_temp.morvane_judged");
  EXPECT_EQ(judged_read_statement("EXPLAIN (ANALYZE) "), "EXPLAIN (ANALYZE) SELECT * FROM pg_temp.morvane_judged");
}

// The gate judges the query the tool would run: under read_only an unknown
// call asks, a read passes, and what the tool refuses itself (no query, a
// statement that is no read) is not asked about.
TEST(PostgresqlReadRules, TheGateJudgesTheQueryUnderReadOnly) {
  const std::vector<std::pair<OrderedJson, bool>> cases = {
      {OrderedJson{{"query", "SELECT lo_from_bytea(0, 'x')"}}, true},
      {OrderedJson{{"query", "SELECT pg_terminate_backend(1)"}, {"read_only", true}}, true},
      {OrderedJson{{"query", "SELECT pg_terminate_backend(1)"}, {"read_only", nullptr}}, true},
      {OrderedJson{{"query", "SELECT count(*) FROM orders"}}, false},
      {OrderedJson{{"query", "DELETE FROM orders"}}, false},
      {OrderedJson{{"database", "shop"}}, false},
      {OrderedJson{{"query", 5}}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(requires_approval("postgresql_sql_query", args), expected) << args.dump();
  }
}

}  // namespace
}  // namespace postgresql_read_rules_test
}  // namespace morvane::worker::tools
