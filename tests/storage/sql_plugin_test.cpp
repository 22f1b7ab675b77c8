// plugin:sql|load, execute, select and close through the shell, on a real
// assets.db: numbered parameters, value types, the interface's write and
// schema rules, and the one database address there is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/app/setup.h"
#include "tests/shell/test_support.h"
#include "tests/storage/sql_test_support.h"
#include "tests/support/temp_dir.h"

namespace shell::sql {
namespace sql_plugin_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::TempDir;
using platform::CommandOutcome;
using platform::Json;
using testing::RawConnection;

// The only address the plugin accepts; OnlyTheAssetsDatabaseCanBeAddressed shows that any other
// spelling, case or path form is refused.
constexpr const char* kDb = "sqlite:assets.db";

// Each test gets its own temporary root, and the App's data directory sits under it. RawConnection
// opens the same file through file() to look at what the plugin wrote.
class SqlPlugin : public ::testing::Test {
 protected:
  // The app is built at once, so a test can call the plugin straight away. A test that needs a
  // different statement time limit calls make_app again.
  SqlPlugin() { make_app(); }

  // app_ is reset before the new App is made, so the old App is destroyed first and two never
  // exist at once over the same data directory. The 30 s default is replaced by 1 s only in
  // AnEndlessQueryIsStoppedAtTheTimeLimitAndTheConnectionGoesOn.
  void make_app(std::chrono::milliseconds time_limit = std::chrono::seconds(30)) {
    app_.reset();
    platform::AppOptions options;
    options.data_dir = root_.path() / "data";
    options.sql_statement_time_limit = time_limit;
    app_ = std::make_unique<platform::App>(std::move(options));
    set_up_app(*app_, "");
  }

  // Prefixes the command with "plugin:sql|", runs it through the shell test helper and hands back
  // its outcome.
  CommandOutcome call(const std::string& command, const Json& args) {
    return shell::testing::call(*app_, "plugin:sql|" + command, args);
  }
  // load, execute and select always address kDb. Values default to an empty JSON array, so a
  // statement without parameters still sends "values": [].
  CommandOutcome load() { return call("load", {{"db", kDb}}); }
  CommandOutcome execute(const std::string& query, const Json& values = Json::array()) {
    return call("execute", {{"db", kDb}, {"query", query}, {"values", values}});
  }
  CommandOutcome select(const std::string& query, const Json& values = Json::array()) {
    return call("select", {{"db", kDb}, {"query", query}, {"values", values}});
  }
  // The path where the plugin's database lands: <root>/data/assets.db.
  fs::path file() const { return root_.path() / "data" / "assets.db"; }

  // root_ is declared before app_, so members are destroyed in reverse order: the App goes away
  // before the temporary directory is removed.
  TempDir root_;
  std::unique_ptr<platform::App> app_;
};

// With values [4, "orders-db", 11], $1 binds 4 to connector_type. $2 binds "orders-db" both to
// model_uid and inside metadata as "orders-db!". ?3 binds 11 to model_type, so the SQL text's
// order of parameters does not matter.
TEST_F(SqlPlugin, NumberedParametersAreBoundByTheirNumberNotTheirPlace) {
  ASSERT_TRUE(load().ok());
  auto inserted = execute(
      "INSERT INTO connector_assets (model_uid, connector_type, model_type, metadata, created_at, updated_at) "
      "VALUES ($2, $1, ?3, $2 || '!', 't', 't')",
      Json::array({4, "orders-db", 11}));
  ASSERT_TRUE(inserted.ok()) << inserted.error();
  // The execute answer is [rows affected, last inserted id]: one row went into an empty table and
  // received id 1.
  EXPECT_EQ(inserted.value(), Json::array({1, 1}));

  auto rows = select(
      "SELECT connector_type, model_type, model_uid, metadata FROM connector_assets WHERE model_uid = $2 "
      "AND connector_type = $1",
      Json::array({4, "orders-db"}));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // model_uid holds the string from $2 and connector_type the integer from $1, even though the
  // WHERE clause names $2 before $1.
  EXPECT_EQ(rows.value(), Json::parse(R"([{"connector_type":4,"model_type":11,"model_uid":"orders-db",
                                           "metadata":"orders-db!"}])"));

  // A statement may leave values unused; it may not name one that is missing,
  // or a parameter without a number.
  EXPECT_TRUE(select("SELECT $2 AS second", Json::array({"unused", "used"})).ok());
  // One refused call: the query, the values sent with it and the exact error text expected.
  struct Case {
    const char* query;
    Json values;
    const char* error;
  };
  // The count in each message is the number of values given, with "values" plural for 0. The last
  // case sends 18446744073709551615 (2^64 − 1), which is above the largest 64-bit signed integer
  // (9223372036854775807), so binding refuses it.
  const Case cases[] = {
      {"SELECT $3", Json::array({1, 2}), "The query uses $3 but 2 values were given"},
      {"SELECT $1", Json::array(), "The query uses $1 but 0 values were given"},
      {"SELECT ?", Json::array({1}), "Parameter ? is not numbered: use $1, $2, ..."},
      {"SELECT :name", Json::array({1}), "Parameter :name is not numbered: use $1, $2, ..."},
      {"SELECT $id", Json::array({1}), "Parameter $id is not numbered: use $1, $2, ..."},
      {"SELECT $1", Json::array({18446744073709551615u}), "Value $1 is out of the range of a 64-bit integer"},
  };
  // Every case must fail with exactly its message. SCOPED_TRACE labels any failure with the query
  // that caused it.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.query);
    auto outcome = select(test.query, test.values);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), test.error);
  }
}

// Each column checks how one SQLite storage class, or one bound JSON type, comes back as JSON.
TEST_F(SqlPlugin, SelectAnswersEachSqliteTypeAsItsJsonValue) {
  ASSERT_TRUE(load().ok());
  auto rows = select(
      "SELECT 42 AS integer, -9007199254740993 AS big, 1.5 AS real, 'grüße ✓' AS text, NULL AS missing, "
      "x'00ff10' AS blob, x'' AS empty_blob, $1 AS bound_true, $2 AS bound_object, $3 AS bound_null, $4 AS bound_real",
      Json::array({true, {{"a", 1}}, nullptr, 0.25}));
  ASSERT_TRUE(rows.ok()) << rows.error();
  // A SELECT without FROM yields exactly one row.
  ASSERT_EQ(rows->size(), 1u);
  const Json& row = rows.value()[0];
  EXPECT_TRUE(row["integer"].is_number_integer());
  EXPECT_EQ(row["integer"], 42);
  // 2^53 is 9007199254740992, so this value cannot be held exactly in a double. Reading it as
  // int64_t checks that it comes back exact.
  EXPECT_EQ(row["big"].get<int64_t>(), -9007199254740993);
  EXPECT_TRUE(row["real"].is_number_float());
  EXPECT_EQ(row["real"], 1.5);
  EXPECT_EQ(row["text"], "grüße ✓");
  EXPECT_TRUE(row["missing"].is_null());
  // A blob comes back as an array of its byte values: x'00ff10' gives [0, 255, 16].
  EXPECT_EQ(row["blob"], Json::array({0, 255, 16}));
  EXPECT_EQ(row["empty_blob"], Json::array());
  // A bound true comes back as the integer 1, since SQLite has no boolean type.
  EXPECT_EQ(row["bound_true"], 1);
  // A bound JSON object is stored as its serialized text, not as an object.
  EXPECT_EQ(row["bound_object"], R"({"a":1})");
  EXPECT_TRUE(row["bound_null"].is_null());
  EXPECT_EQ(row["bound_real"], 0.25);

  // A query with no matching rows answers an empty array, not null.
  EXPECT_EQ(select("SELECT * FROM connector_assets").value(), Json::array());
}

TEST_F(SqlPlugin, ExecuteAnswersRowsAffectedAndTheLastInsertedId) {
  ASSERT_TRUE(load().ok());
  const char* insert = "INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES ($1, $2, $3, 't', 't')";
  // The first insert yields [1, 1] and the second [1, 2]: one row each, with ids 1 and 2.
  EXPECT_EQ(execute(insert, Json::array({1, 2, "a"})).value(), Json::array({1, 1}));
  EXPECT_EQ(execute(insert, Json::array({1, 2, "b"})).value(), Json::array({1, 2}));
  // The update touches both rows. The last inserted id stays 2, because no insert happened in this
  // call.
  EXPECT_EQ(execute("UPDATE connector_assets SET metadata = $1", Json::array({"{}"})).value(), Json::array({2, 2}));

  // A repeat of (1, 2, "a") breaks the unique key over connector_type, model_type and model_uid.
  // SQLite's message is passed through unchanged.
  auto duplicate = execute(insert, Json::array({1, 2, "a"}));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error(),
            "UNIQUE constraint failed: connector_assets.connector_type, connector_assets.model_type, "
            "connector_assets.model_uid");

  // Several statements in one text, each bound by the numbers it uses.
  auto batch = execute(
      "BEGIN; DELETE FROM connector_assets WHERE model_uid = $1; "
      "INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (3, 3, $2, 't', 't'); COMMIT;",
      Json::array({"a", "c"}));
  ASSERT_TRUE(batch.ok()) << batch.error();
  // The 2 counts the deleted row "a" plus the inserted row "c" across the whole batch. The 3 is
  // the id of "c", which follows ids 1 and 2.
  EXPECT_EQ(batch.value(), Json::array({2, 3}));
  // A separate connection confirms the COMMIT reached the file. Ordered by id, "b" (id 2) comes
  // before "c" (id 3).
  RawConnection raw(file());
  EXPECT_EQ(raw.rows("SELECT model_uid FROM connector_assets ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"b"}, {"c"}}));
}

TEST_F(SqlPlugin, AFailedCallRollsBackTheTransactionItOpened) {
  ASSERT_TRUE(load().ok());
  const std::string insert =
      "INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) "
      "VALUES (1, 1, $1, 't', 't');";
  struct Case {
    const char* name;
    std::string failing;  // runs after a good insert inside the call's transaction
    Json values;
    const char* error;
  };
  // The NUL case builds its std::string with an explicit length of 20, so the '\0' after "SELECT
  // 1;" is kept; a plain const char* would end there. The missing-value case expects the singular
  // "1 value".
  const Case cases[] = {
      {"constraint", "INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) "
                     "VALUES (1, 1, NULL, 't', 't');",
       Json::array({"lost"}), "NOT NULL constraint failed: connector_assets.model_uid"},
      {"refused write", "DELETE FROM explorer_chats;", Json::array({"lost"}),
       "Not allowed: writing to table explorer_chats (only connector_assets may be written)"},
      {"missing value", "SELECT $2;", Json::array({"lost"}), "The query uses $2 but 1 value was given"},
      {"syntax", "INSERT INTO;", Json::array({"lost"}), "near \";\": syntax error"},
      {"NUL character", std::string("SELECT 1;\0 SELECT 2;", 20), Json::array({"lost"}), "The query holds a NUL character"},
  };
  // One outside connection is kept open for the whole loop, so it sees every case's effect on the
  // same file.
  RawConnection worker(file());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The failing statement sits between the good insert and COMMIT, so the error arrives while
    // the transaction this call opened is still open.
    auto failed = execute("BEGIN IMMEDIATE; " + insert + test.failing + " COMMIT;", test.values);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), test.error);
    // No "lost" row survives: the good insert was undone together with the failed statement.
    EXPECT_EQ(worker.scalar("SELECT count(*) FROM connector_assets WHERE model_uid = 'lost'"), "0");
    // The next call opens its own transaction, and another connection may write again.
    auto next = execute("BEGIN IMMEDIATE; " + insert + " COMMIT;", Json::array({std::string("kept-") + test.name}));
    // This call opens BEGIN IMMEDIATE again. In SQLite that fails inside a transaction that is
    // still open, so success shows the failed call ended its own transaction.
    ASSERT_TRUE(next.ok()) << next.error();
    // The worker's BEGIN IMMEDIATE needs the write lock. With RawConnection's 60 s busy timeout it
    // would stall here if the plugin still held that lock.
    worker.exec("BEGIN IMMEDIATE; DELETE FROM explorer_chats; COMMIT");
  }
  // Each of the five cases kept one "kept-<name>" row.
  EXPECT_EQ(worker.scalar("SELECT count(*) FROM connector_assets"), "5");

  // A transaction that an earlier call opened and left open on purpose is
  // the caller's: a failing statement inside it does not end it.
  ASSERT_TRUE(execute("BEGIN; " + insert, Json::array({"open"})).ok());
  // The second "open" row breaks the unique key and fails, but the transaction the earlier call
  // opened stays open.
  EXPECT_FALSE(execute(insert, Json::array({"open"})).ok());
  // This COMMIT succeeds only because that transaction was still open.
  ASSERT_TRUE(execute("COMMIT").ok());
  // The first "open" row was kept despite the failure inside its transaction.
  EXPECT_EQ(worker.scalar("SELECT count(*) FROM connector_assets WHERE model_uid = 'open'"), "1");
}

TEST_F(SqlPlugin, TheInterfaceMayReadEverythingButWriteOnlyConnectorAssets) {
  ASSERT_TRUE(load().ok());
  RawConnection raw(file());
  // A chat row is placed from outside, so the refused UPDATE and DELETE statements would have a
  // row to change.
  raw.exec("INSERT INTO explorer_chats (investigation_id, created_at, updated_at) VALUES ('inv-1', 't', 't')");
  // The whole schema text is captured here and compared after the refused statements have run.
  const std::string schema_before = raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master");
  const fs::path elsewhere = root_.path() / "elsewhere.db";

  const std::string kSchema = "Not allowed: changing the database schema (only the application's migrations may)";
  const std::string kAttach = "Not allowed: attaching or detaching databases";
  // Builds the refusal text for a write to any table other than connector_assets.
  auto write_to = [](const std::string& table) {
    return "Not allowed: writing to table " + table + " (only connector_assets may be written)";
  };
  struct Case {
    std::string query;
    std::string error;
  };
  // VACUUM, with or without INTO, is refused with the attach message. The messages for
  // sqlite_master, sqlite_schema and sqlite_temp_master are SQLite's own and have no "Not
  // allowed:" prefix. The last text runs an allowed insert before its refused DELETE.
  const std::vector<Case> refused = {
      {"ATTACH DATABASE '" + elsewhere.string() + "' AS other", kAttach},
      {"DETACH DATABASE other", kAttach},
      {"VACUUM INTO '" + elsewhere.string() + "'", kAttach},
      {"VACUUM", kAttach},
      {"CREATE TABLE notes (x)", kSchema},
      {"CREATE TEMP TABLE scratch (x)", kSchema},
      {"CREATE VIEW everything AS SELECT * FROM explorer_chats", kSchema},
      {"CREATE INDEX idx_uid ON connector_assets(model_uid)", kSchema},
      {"CREATE TRIGGER t AFTER INSERT ON connector_assets BEGIN DELETE FROM explorer_chats; END", kSchema},
      {"DROP TABLE explorer_chats", kSchema},
      {"DROP INDEX idx_assets_model_type", kSchema},
      {"ALTER TABLE connector_assets ADD COLUMN extra TEXT", kSchema},
      {"ALTER TABLE explorer_chats RENAME TO old_chats", kSchema},
      {"ANALYZE", kSchema},
      {"REINDEX", kSchema},
      {"PRAGMA journal_mode = DELETE", "Not allowed: PRAGMA journal_mode may only be read"},
      {"PRAGMA user_version = 7", "Not allowed: PRAGMA user_version may only be read"},
      {"PRAGMA writable_schema = ON", "Not allowed: PRAGMA writable_schema may only be read"},
      {"PRAGMA main.foreign_keys = OFF", "Not allowed: PRAGMA foreign_keys may only be read"},
      {"PRAGMA wal_checkpoint", "Not allowed: PRAGMA wal_checkpoint may only be read"},
      {"INSERT INTO explorer_chats (investigation_id, created_at, updated_at) VALUES ('x', 't', 't')",
       write_to("explorer_chats")},
      {"REPLACE INTO explorer_chats (id, investigation_id, created_at, updated_at) VALUES (1, 'x', 't', 't')",
       write_to("explorer_chats")},
      {"UPDATE explorer_chats SET user_message = 'changed'", write_to("explorer_chats")},
      {"DELETE FROM explorer_chats", write_to("explorer_chats")},
      {"WITH doomed AS (SELECT id FROM explorer_chats) DELETE FROM explorer_chats WHERE id IN doomed",
       write_to("explorer_chats")},
      {"UPDATE _morvane_migrations SET checksum = 'x'", write_to("_morvane_migrations")},
      {"UPDATE sqlite_sequence SET seq = 0 WHERE name = 'explorer_chats'", write_to("sqlite_sequence")},
      {"DELETE FROM sqlite_sequence", write_to("sqlite_sequence")},
      {"UPDATE sqlite_master SET sql = 'CREATE TABLE x (y)' WHERE name = 'explorer_chats'",
       "table sqlite_master may not be modified"},
      {"DELETE FROM sqlite_schema", "table sqlite_master may not be modified"},
      {"INSERT INTO sqlite_temp_master VALUES ('table', 't', 't', 0, 'CREATE TABLE t (x)')",
       "table sqlite_temp_master may not be modified"},
      {"DELETE FROM _morvane_migrations", write_to("_morvane_migrations")},
      {"INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) SELECT 1, 1, 'x', 't', 't'; "
       "DELETE FROM explorer_chats",
       write_to("explorer_chats")},
  };
  for (const auto& test : refused) {
    SCOPED_TRACE(test.query);
    // Each refused text is sent alone, with no values.
    auto outcome = execute(test.query);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), test.error);
  }
  // Nothing changed: schema, rows, settings, and no other file was written.
  EXPECT_EQ(raw.scalar("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  // The chat row placed at the start is still the only one.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM explorer_chats"), "1");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM _morvane_migrations"), "2");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "0");
  EXPECT_FALSE(fs::exists(elsewhere));
  // The statement before the refused one in the last text did run.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM connector_assets"), "1");

  const char* allowed[] = {
      "SELECT * FROM explorer_chats",
      "SELECT version, checksum FROM _morvane_migrations",
      "SELECT name FROM sqlite_master",
      "PRAGMA table_info(connector_assets)",
      "SELECT name FROM pragma_table_info('explorer_chats')",
      "PRAGMA journal_mode",
      "PRAGMA foreign_keys",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) SELECT i FROM n",
      "BEGIN; UPDATE connector_assets SET metadata = 'm'; DELETE FROM connector_assets WHERE model_uid = 'none'; "
      "COMMIT",
      "SAVEPOINT s; INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (2, 2, 'y', 't', 't'); RELEASE s",
      "INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (2, 2, 'y', 't', 't') "
      "ON CONFLICT (connector_type, model_type, model_uid) DO UPDATE SET metadata = excluded.model_uid",
      "REPLACE INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (2, 2, 'y', 't', 't')",
  };
  for (const char* query : allowed) {
    SCOPED_TRACE(query);
    auto outcome = execute(query);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
  }
  EXPECT_EQ(select("SELECT count(*) AS n FROM pragma_table_info('explorer_chats')").value()[0]["n"], 12);
}

TEST_F(SqlPlugin, OnlyTheAssetsDatabaseCanBeAddressed) {
  // The trailing space, the upper-case name, the empty string and the bare file name are all
  // refused, just like other files and paths.
  const char* addresses[] = {"sqlite:other.db", "sqlite:../assets.db", "sqlite:/tmp/assets.db", "sqlite::memory:",
                             "assets.db",       "sqlite:ASSETS.db",    "sqlite:assets.db ",     ""};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    const std::string error =
        std::string("Database \"") + address + "\" is not available: only \"sqlite:assets.db\" can be loaded";
    // All four commands run the same address check, each with the same message.
    for (const char* command : {"load", "select", "execute", "close"}) {
      auto outcome = call(command, {{"db", address}, {"query", "SELECT 1"}, {"values", Json::array()}});
      ASSERT_FALSE(outcome.ok()) << command;
      EXPECT_EQ(outcome.error(), error) << command;
    }
  }
  // Nothing touched the disk: not even the data directory was created.
  EXPECT_FALSE(fs::exists(root_.path() / "data"));
  EXPECT_FALSE(fs::exists(root_.path() / "assets.db"));
  EXPECT_FALSE(fs::exists("/tmp/assets.db"));
}

// Both statement commands refuse before load and again after close, with the same message.
TEST_F(SqlPlugin, StatementsNeedALoadedDatabaseAndCloseUnloadsIt) {
  EXPECT_EQ(select("SELECT 1").error(), "Database sqlite:assets.db is not loaded");
  EXPECT_EQ(execute("SELECT 1").error(), "Database sqlite:assets.db is not loaded");

  ASSERT_TRUE(load().ok());
  EXPECT_EQ(select("SELECT 1 AS one").value(), Json::parse(R"([{"one":1}])"));
  EXPECT_EQ(call("close", {{"db", kDb}}).value(), true);
  EXPECT_EQ(select("SELECT 1").error(), "Database sqlite:assets.db is not loaded");
  // close without a db argument, on a database that is already closed, still answers true.
  EXPECT_EQ(call("close", Json::object()).value(), true);

  ASSERT_TRUE(load().ok());
  EXPECT_TRUE(select("SELECT 1").ok());
  // close with no db argument also unloads a loaded database.
  EXPECT_EQ(call("close", Json::object()).value(), true);
  EXPECT_EQ(select("SELECT 1").error(), "Database sqlite:assets.db is not loaded");

  // Arguments are checked before anything runs.
  EXPECT_EQ(call("select", {{"db", kDb}, {"query", 5}}).error(),
            "invalid args `query` for command `plugin:sql|select`: expected a string, found a number");
}

TEST_F(SqlPlugin, AFileThatCannotBeOpenedFailsTheLoadAndALaterLoadTriesAgain) {
  // A directory at the database path makes the open fail.
  fs::create_directories(file());
  auto refused = load();
  ASSERT_FALSE(refused.ok());
  // rfind starting at position 0 returns 0 only when the error begins with this prefix; the rest
  // of the text varies.
  EXPECT_EQ(refused.error().rfind("Failed to open database sqlite:assets.db: ", 0), 0u) << refused.error();

  // With the directory gone, a second load succeeds, so the earlier failure left nothing behind
  // that blocks it.
  fs::remove(file());
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
}

TEST_F(SqlPlugin, AWriteWaitsForAnotherConnectionsTransaction) {
  ASSERT_TRUE(load().ok());
  // The worker's connection holds the write lock when the interface writes.
  RawConnection worker(file());
  // BEGIN IMMEDIATE takes the write lock for the worker's connection before the plugin's insert is
  // sent.
  worker.exec("BEGIN IMMEDIATE");
  worker.exec("INSERT INTO explorer_chats (investigation_id, created_at, updated_at) VALUES ('inv-2', 't', 't')");

  std::promise<CommandOutcome> reply;
  // invoke returns before the outcome is ready. The callback fills the promise, so the test can
  // keep going while the write waits.
  app_->invoke(0, "plugin:sql|execute",
               {{"db", kDb},
                {"query", "INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) VALUES (1, 1, 'w', 't', 't')"},
                {"values", Json::array()}},
               [&reply](CommandOutcome outcome) { reply.set_value(std::move(outcome)); });
  // Give the write time to start waiting; it succeeds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Committing releases the lock, letting the waiting insert finish.
  worker.exec("COMMIT");
  // Blocks until the plugin's callback has delivered the outcome.
  auto outcome = reply.get_future().get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(worker.scalar("SELECT count(*) FROM connector_assets"), "1");
  // Both writes are in the file: the worker's chat row and the plugin's asset row.
  EXPECT_EQ(worker.scalar("SELECT count(*) FROM explorer_chats"), "1");
}

TEST_F(SqlPlugin, AnEndlessQueryIsStoppedAtTheTimeLimitAndTheConnectionGoesOn) {
  // Short enough for the test; long enough for every ordinary statement.
  make_app(std::chrono::seconds(1));
  ASSERT_TRUE(load().ok());
  ASSERT_TRUE(execute("INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, updated_at) "
                      "VALUES (1, 1, 'kept', 't', 't')")
                  .ok());
  // Both recursive CTEs have no stopping condition, so only the time limit ends them.
  const std::string endless[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
      // The same inside a write: stopped, and nothing of it is kept.
      "UPDATE connector_assets SET metadata = (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT count(*) FROM c)",
  };
  for (const auto& query : endless) {
    SCOPED_TRACE(query);
    // The UPDATE goes through execute and the SELECT through select, so both commands are covered.
    auto stopped = query.starts_with("UPDATE") ? execute(query) : select(query);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "The statement was stopped: it ran longer than the time limit of 1 s");
    // The same connection answers the next statement.
    auto next = select("SELECT model_uid, metadata FROM connector_assets");
    ASSERT_TRUE(next.ok()) << next.error();
    // metadata is still null: the stopped UPDATE kept nothing, and the connection answers normally
    // afterwards.
    EXPECT_EQ(next.value(), (Json::array({{{"model_uid", "kept"}, {"metadata", nullptr}}})));
  }
}

// Masks with 07777 to keep the permission bits plus setuid, setgid and sticky. If stat fails, the
// EXPECT records it and the zeroed info gives mode 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(SqlPlugin, TheDatabaseFilesArePrivate) {
  // Under umask 022, new files would get 0644, so finding 0600 shows the plugin sets the modes
  // itself.
  const mode_t previous_umask = ::umask(022);
  struct Case {
    const char* name;
    bool existing;  // the files are there already, readable by others
  };
  for (const Case& c : {Case{"new files", false}, Case{"files left readable", true}}) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data directory.
    fs::remove_all(root_.path() / "data");
    if (c.existing) {
      fs::create_directories(root_.path() / "data");
      { RawConnection earlier(file()); earlier.exec("PRAGMA journal_mode=WAL"); }
      // An empty -shm file is created; the -wal file is not made ahead of time.
      std::ofstream(file().string() + "-shm");
      // Both existing files are opened up to 0644, so the test can check the plugin tightens them.
      for (const char* suffix : {"", "-shm"}) ::chmod((file().string() + suffix).c_str(), 0644);
    }
    ASSERT_TRUE(load().ok());
    ASSERT_TRUE(execute("INSERT INTO connector_assets (connector_type, model_type, model_uid, created_at, "
                        "updated_at) VALUES (1, 1, 'p', 't', 't')")
                    .ok());
    // After a load and one write in WAL mode, all three files exist and must be 0600.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      ASSERT_TRUE(fs::exists(file().string() + suffix));
      EXPECT_EQ(mode_of(file().string() + suffix), 0600u);
    }
    // Closing releases the files before the next case removes the directory.
    ASSERT_TRUE(call("close", {{"db", kDb}}).ok());
  }
  ::umask(previous_umask);
}

}  // namespace
}  // namespace sql_plugin_test
}  // namespace shell::sql
